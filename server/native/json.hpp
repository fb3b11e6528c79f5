#pragma once
// The JSON views of the machine that the hub sends to the apps, and the
// readers of what the apps send back: per-axis values, checked setting
// changes, raw setting changes and expression contexts. Pure functions.
//
// Every number written follows one rule: NaN and the infinities become null,
// a float equal to an integer below 2^53 in magnitude becomes that integer
// (-0 becomes 0), and any other float keeps its shortest form. Objects list
// their keys in ascending byte order.

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cnc-controller/controller.hpp"
#include "cnc-controller/dialect/grbl/response.hpp"
#include "cnc-controller/hold.hpp"
#include "cnc-controller/machine_state.hpp"
#include "cnc-controller/sender.hpp"
#include "cnc-controller/settings.hpp"
#include "cnc-gcode/expression/value.hpp"
#include "json/fwd.hpp"

namespace native::json {

using Value = ::json::Value;

// One float by the number rule.
Value number(double value);
// {"x": texts[0], "y": ..., "c": texts[5]}; texts past the sixth are dropped.
Value axes(const std::vector<std::string>& texts);

Value controller_state(const cnc_controller::state::Status& status,
                       const cnc_controller::dialect::ParserState& parser);
Value settings(const std::string& version, const cnc_controller::state::Parameters& parameters,
               const cnc_controller::state::Settings& settings);
// The destructive commands come with the capabilities, in their order.
Value capabilities(const cnc_controller::normalized::Capabilities& capabilities);
Value hold_reason(const std::optional<cnc_controller::controller::HoldReason>& reason);
Value feeder_status(const cnc_controller::sender::FeederReport& feeder);
Value sender_status(const cnc_controller::sender::SenderReport& sender, const Value& context);
Value homing(bool homing, bool homed);
Value probe_reports(const std::vector<cnc_controller::controller::ProbeReport>& reports);

// (the key's only character, or U'?' for a longer key, number) in axis order: X, Y, Z, A, B, C (any case),
// then the other keys, each group in key order. Not an object: empty.
std::vector<std::pair<char32_t, double>> axis_values(const Value& value);

// The checked settings change, or the sentence that tells the app what is wrong.
std::expected<cnc_controller::normalized::SettingChanges, std::string> setting_changes(
    const Value& value);

// One (name, value) pair of texts per element: an array gives its first two
// items, anything else two empty texts.
std::vector<std::pair<std::string, std::string>> raw_setting_changes(
    const std::vector<Value>& values);

// The variables of an expression context: one per key of an object, in key
// order; any other value gives none.
cnc_gcode::expression::Object context(const Value& value);

}  // namespace native::json
