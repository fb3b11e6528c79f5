/*
 * Turns controller, feeder, sender and probe reports into the JSON the apps read, and reads JSON
 * from the apps back into setting changes, axis values and expression objects. Outgoing numbers
 * held as doubles pass through `number`, so whole values are written as integers and non-finite
 * ones as null. Incoming settings are checked key by key, and the first problem ends the reading
 * with a sentence for the user. `to_expression` and `context` call each other to convert nested
 * values. Nothing here keeps state between calls.
 */
#include "server/native/json.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/write.hpp"

namespace native::json {

namespace cc = cnc_controller;
namespace expr = cnc_gcode::expression;

namespace {

// Below this bound a double holds each whole number exactly, so turning one into an integer loses
// nothing.
constexpr double kSafeInteger = 9007199254740992.0;  // 2^53
// Serves both as the set of valid axis letters and as their order, in which the linear axes come
// before A, B and C, so sorting by position here is not alphabetical.
constexpr std::string_view kAxisOrder = "XYZABC";

// Null tells the apps that the value is not known, which differs from false.
Value optional_bool(const std::optional<bool>& b) { return b ? Value(*b) : Value(nullptr); }

// Gives null when there is no list at all and an empty object when the list is there but empty.
// Flags are written directly, since `number` would take them as doubles and turn true into 1.
template <class Entry>
Value per_axis(const std::optional<std::vector<Entry>>& entries) {
  if (!entries) return Value(nullptr);
  Value out = Value::object();
  for (const auto& e : *entries) {
    if constexpr (std::is_same_v<decltype(e.value), bool>) {
      out[std::string(1, e.axis)] = e.value;
    } else {
      out[std::string(1, e.axis)] = number(e.value);
    }
  }
  return out;
}

// The rank of a key in axis order: 0 to 5 for the axes in either case, 6 for
// everything else.
std::size_t axis_rank(std::u32string_view key) {
  // The range check has to come before `toupper` and the cast to char. Without it a character such
  // as U+0158, whose low byte is 0x58, could be taken for X.
  if (key.size() != 1 || key[0] > 0x7F) return kAxisOrder.size();
  auto pos = kAxisOrder.find(static_cast<char>(std::toupper(static_cast<int>(key[0]))));
  return pos == std::string_view::npos ? kAxisOrder.size() : pos;
}

// The code points of a key, or nothing when it holds more than one.
std::optional<char32_t> only_character(std::string_view key) {
  if (key.empty()) return std::nullopt;
  auto c = static_cast<unsigned char>(key[0]);
  // The lead byte tells how many bytes the UTF-8 sequence has, and a key of any other length is
  // not a single character.
  std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (key.size() != len) return std::nullopt;
  if (len == 1) return static_cast<char32_t>(c);
  // The mask keeps the payload bits of the lead byte, and each following byte adds six more. For
  // the bytes C3 A9 the length is 2, C3 & 1F gives 3, and 3 << 6 | 29 gives E9, the code point of
  // é.
  char32_t cp = c & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(key[i]) & 0x3F);
  return cp;
}

// Converts recursively: arrays item by item here, objects through `context`, which calls back for
// each member. Integers become doubles, so those beyond 2^53 may be rounded. JSON kinds without a
// counterpart, such as binary, become null.
expr::Value to_expression(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return expr::Value::null();
    case Value::value_t::boolean: return expr::Value::boolean(v.get<bool>());
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return expr::Value::number(v.get<double>());
    case Value::value_t::string: return expr::Value::string(v.get<std::string>());
    case Value::value_t::array: {
      expr::value::Array items;
      items.reserve(v.size());
      for (const auto& item : v) items.push_back(to_expression(item));
      return expr::Value::array(std::move(items));
    }
    case Value::value_t::object: return expr::Value::object(context(v));
    default: return expr::Value::null();
  }
}

// The type is tested first because `get<double>` throws on a string. Negative zero passes, as it
// compares equal to 0, which is why callers add 0.0 before storing the value.
bool is_sized(const Value& v) { return v.is_number() && std::isfinite(v.get<double>()) && v.get<double>() >= 0; }

// The per-axis reading shared by three settings: the entries in axis order,
// keys upper-cased, or the error sentence.
std::expected<std::vector<std::pair<std::string, const Value*>>, std::string> read_axes(
    const Value& v, const std::string& key) {
  // The returned pointers refer to values inside `v`, so `v` must outlive the result. Given
  // {"a":1,"x":2} the entries come back as X then A. If both "x" and "X" are present, both stay in
  // the list as X.
  if (!v.is_object()) return std::unexpected(key + " must give a value per axis.");
  std::vector<std::pair<std::string, const Value*>> out;
  for (const auto& [axis, value] : v.items()) {
    std::string upper = axis;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper.size() != 1 || kAxisOrder.find(upper[0]) == std::string_view::npos)
      return std::unexpected(key + " has no axis " + axis + ".");
    out.emplace_back(upper, &value);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return kAxisOrder.find(a.first[0]) < kAxisOrder.find(b.first[0]);
  });
  return out;
}

// An explicit null counts the same as a missing key, so an app can send either to leave a setting
// out. The value must already be known to be an object.
bool absent(const Value& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null();
}

// Strings are taken as they are, without quotes, and anything else as its compact JSON, so both 10
// and "10" give the text 10.
std::string item_text(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  return ::json::to_compact(v);
}

}  // namespace

// JSON has no form for NaN or infinity, hence the null. 2.0 becomes the integer 2, 2.5 stays a
// double, and -0.0 becomes 0 through the integer cast. The size test must precede that cast,
// because converting a double outside the 64-bit range is undefined.
Value number(double value) {
  if (!std::isfinite(value)) return Value(nullptr);
  if (value == std::trunc(value) && std::fabs(value) < kSafeInteger)
    return Value(static_cast<std::int64_t>(value) + 0);
  return Value(value);
}

// Names positions, not letters: the first text is x, the second y. A machine reporting three axes
// gets only x, y and z, and texts past the sixth are dropped. The values stay strings, so the
// digits remain as reported.
Value axes(const std::vector<std::string>& texts) {
  static constexpr std::string_view names[] = {"x", "y", "z", "a", "b", "c"};
  Value out = Value::object();
  for (std::size_t i = 0; i < texts.size() && i < std::size(names); ++i)
    out[std::string(names[i])] = texts[i];
  return out;
}

// Builds the "status" and "parserstate" halves separately. In the status half a value that was not
// reported has no key at all, while in the parser half feedrate, spindle and tool are always
// there, empty when unknown.
Value controller_state(const cc::state::Status& status, const cc::dialect::ParserState& parser) {
  Value s = Value::object();
  if (status.accessories) s["accessoryState"] = *status.accessories;
  s["activeState"] = status.state;
  // "buf" appears when at least one of its two counts is known, and then holds just the known
  // ones.
  if (status.planner_blocks || status.rx_bytes) {
    Value buf = Value::object();
    if (status.planner_blocks) buf["planner"] = number(*status.planner_blocks);
    if (status.rx_bytes) buf["rx"] = number(*status.rx_bytes);
    s["buf"] = std::move(buf);
  }
  if (status.feed) s["feedrate"] = number(*status.feed);
  if (status.line_number) s["ln"] = number(*status.line_number);
  s["mpos"] = axes(status.mpos);
  Value ov = Value::array();
  for (double o : status.overrides) ov.push_back(number(o));
  s["ov"] = std::move(ov);
  s["pinState"] = status.pins;
  if (status.speed) s["spindle"] = number(*status.speed);
  s["subState"] = static_cast<std::uint64_t>(status.sub_state);
  if (status.wco) s["wco"] = axes(*status.wco);
  s["wpos"] = axes(status.wpos);

  Value p = Value::object();
  p["feedrate"] = parser.feed.value_or("");
  Value modal = Value::object();
  for (const auto& group : parser.modal) {
    // A group with one word is written as a plain string and any other count as an array, so
    // readers must accept both forms.
    if (group.words.size() == 1) {
      modal[group.name] = group.words.front();
    } else {
      Value words = Value::array();
      for (const auto& w : group.words) words.push_back(w);
      modal[group.name] = std::move(words);
    }
  }
  p["modal"] = std::move(modal);
  p["spindle"] = parser.speed.value_or("");
  p["tool"] = parser.tool.value_or("");

  Value out = Value::object();
  out["parserstate"] = std::move(p);
  out["status"] = std::move(s);
  return out;
}

Value settings(const std::string& version, const cc::state::Parameters& parameters,
               const cc::state::Settings& settings) {
  Value params = Value::object();
  // The kind of each parameter decides its shape: an object of axes, a text, or for a probe the
  // axes plus a "result" of 1 or 0. A parameter of none of these kinds gets no key.
  for (const auto& [name, value] : parameters) {
    if (const auto* c = std::get_if<cc::dialect::parameter::Coordinates>(&value)) {
      params[name] = axes(c->values);
    } else if (const auto* t = std::get_if<cc::dialect::parameter::Text>(&value)) {
      params[name] = t->value;
    } else if (const auto* p = std::get_if<cc::dialect::parameter::Probe>(&value)) {
      Value probe = axes(p->coordinates);
      probe["result"] = p->success ? 1 : 0;
      params[name] = std::move(probe);
    }
  }
  Value set = Value::object();
  for (const auto& [name, value] : settings) set[name] = value;
  Value out = Value::object();
  out["parameters"] = std::move(params);
  out["settings"] = std::move(set);
  out["version"] = version;
  return out;
}

// Every key is always present, with null where the controller has not told the value, so the apps
// can tell "off" from "unknown".
Value capabilities(const cc::normalized::Capabilities& c) {
  Value out = Value::object();
  Value destructive = Value::array();
  for (const auto& d : c.destructive_commands) {
    Value entry = Value::object();
    entry["explanation"] = d.explanation;
    entry["prefix"] = d.command;
    destructive.push_back(std::move(entry));
  }
  out["destructiveCommands"] = std::move(destructive);
  out["firmware"] = "Grbl";
  out["hardLimits"] = optional_bool(c.hard_limits);
  out["homingDirectionInverted"] = per_axis(c.homing_direction_inverted);
  out["homingEnabled"] = optional_bool(c.homing_enabled);
  out["laserMode"] = optional_bool(c.laser_mode);
  out["maxTravel"] = per_axis(c.max_travel);
  // The outer test asks whether the units are known and the inner one which they are: true means
  // inches. `setting_changes` reads the same mapping back.
  out["reportedUnits"] = c.reported_units ? Value(*c.reported_units ? "in" : "mm") : Value(nullptr);
  out["softLimits"] = optional_bool(c.soft_limits);
  if (c.spindle) {
    Value spindle = Value::object();
    spindle["max"] = number(c.spindle->max);
    spindle["min"] = number(c.spindle->min);
    out["spindle"] = std::move(spindle);
  } else {
    out["spindle"] = nullptr;
  }
  out["stepsPerMM"] = per_axis(c.steps_per_mm);
  return out;
}

// "data" and "err" are left out when empty or false, so a plain hold carries only "msg".
Value hold_reason(const std::optional<cc::controller::HoldReason>& reason) {
  if (!reason) return Value(nullptr);
  Value out = Value::object();
  if (!reason->reason.empty()) out["data"] = reason->reason;
  if (reason->error) out["err"] = true;
  out["msg"] = reason->message;
  return out;
}

Value feeder_status(const cc::sender::FeederReport& feeder) {
  Value out = Value::object();
  out["hold"] = feeder.hold;
  // The reason is passed on only while the feeder holds, so one still in the report after the hold
  // ended is not shown.
  out["holdReason"] = hold_reason(feeder.hold ? std::optional(feeder.hold_reason) : std::nullopt);
  out["pending"] = feeder.pending;
  out["queue"] = feeder.queue;
  return out;
}

Value sender_status(const cc::sender::SenderReport& s, const Value& context) {
  Value out = Value::object();
  out["context"] = context;
  out["elapsedTime"] = s.elapsed;
  out["finishTime"] = s.finished_at;
  // The flag and the reason come from the same optional, so "hold" is true exactly when
  // "holdReason" is not null.
  out["hold"] = s.hold.has_value();
  out["holdReason"] = hold_reason(s.hold);
  out["name"] = s.name;
  out["received"] = s.received;
  out["remainingTime"] = s.remaining;
  out["sent"] = s.sent;
  out["size"] = s.size;
  out["sp"] = 1;
  out["startLine"] = s.start_line;
  out["startTime"] = s.started_at;
  out["stoppedLine"] = s.stopped_line;
  out["total"] = s.total;
  return out;
}

// Both arguments are bools, so a swapped call would still compile: homing in progress comes first,
// homed second.
Value homing(bool homing, bool homed) {
  Value out = Value::object();
  out["homed"] = homed;
  out["homing"] = homing;
  return out;
}

// Coordinates go through `number`, so a non-finite one is sent as null. Without reports the list
// is empty but still there.
Value probe_reports(const std::vector<cc::controller::ProbeReport>& reports) {
  Value list = Value::array();
  for (const auto& r : reports) {
    Value entry = Value::object();
    entry["succeeded"] = r.success;
    entry["x"] = number(r.x);
    entry["y"] = number(r.y);
    entry["z"] = number(r.z);
    list.push_back(std::move(entry));
  }
  Value out = Value::object();
  out["reports"] = std::move(list);
  return out;
}

std::vector<std::pair<char32_t, double>> axis_values(const Value& value) {
  std::vector<std::pair<char32_t, double>> out;
  if (!value.is_object()) return out;
  std::vector<std::size_t> ranks;
  for (const auto& [key, v] : value.items()) {
    // A key that is not exactly one character becomes '?', which ranks after all axes. With keys
    // "feed", "y" and "X" the result is X, y, ?, each axis letter in the case it was sent.
    auto c = only_character(key).value_or(U'?');
    out.emplace_back(c, to_expression(v).to_number());
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    // Each view covers just the one code point inside its pair and is used only during the
    // comparison. Equal ranks keep the order in which they were read.
    return axis_rank(std::u32string_view(&a.first, 1)) < axis_rank(std::u32string_view(&b.first, 1));
  });
  return out;
}

// Only settings that are present and not null are set in the result. The checks run in a fixed
// order, not that of the input, so with several bad settings the same one is named each time, and
// nothing read before the error is returned.
std::expected<cc::normalized::SettingChanges, std::string> setting_changes(const Value& value) {
  using std::unexpected;
  if (!value.is_object()) return unexpected("These are not machine settings.");
  static constexpr std::string_view known[] = {
      "spindle",    "laserMode",     "maxTravel",      "softLimits",
      "hardLimits", "stepsPerMM",    "reportedUnits",  "homingEnabled",
      "homingDirectionInverted"};
  // Unknown keys are refused before any value is read, so a misspelled setting gives an error
  // instead of being silently ignored, even when its value is null.
  for (const auto& [key, v] : value.items()) {
    if (std::find(std::begin(known), std::end(known), key) == std::end(known))
      return unexpected("\"" + key + "\" is not a machine setting.");
  }
  cc::normalized::SettingChanges out;

  if (!absent(value, "homingDirectionInverted")) {
    auto entries = read_axes(value["homingDirectionInverted"], "homingDirectionInverted");
    if (!entries) return unexpected(entries.error());
    std::vector<cc::normalized::AxisFlagChange> flags;
    for (const auto& [axis, v] : *entries) {
      if (!v->is_boolean()) return unexpected("homingDirectionInverted must be true or false per axis.");
      flags.push_back({axis, v->get<bool>()});
    }
    out.homing_direction_inverted = std::move(flags);
  }

  if (!absent(value, "reportedUnits")) {
    const auto& units = value["reportedUnits"];
    // Comparing a JSON value of another type with a string is simply false, so a number or a bool
    // ends in the error below without a type check.
    if (units == "mm") out.reported_units = false;
    else if (units == "in") out.reported_units = true;
    else return unexpected("reportedUnits must be \"mm\" or \"in\".");
  }

  if (!absent(value, "spindle")) {
    const auto& spindle = value["spindle"];
    if (!spindle.is_object()) return unexpected("spindle must give a min and a max.");
    cc::normalized::SpindleChange change;
    // Either end may be left out, and the change then carries only the other one.
    for (const char* end : {"min", "max"}) {
      if (absent(spindle, end)) continue;
      const auto& v = spindle[end];
      if (!is_sized(v)) return unexpected("spindle." + std::string(end) + " must be a number of 0 or more.");
      double d = v.get<double>() + 0.0;  // -0 counts as 0
      (std::string_view(end) == "min" ? change.min : change.max) = d;
    }
    out.spindle = change;
  }

  // Pairs each key with the member it fills, so one loop handles all four flags. A further on/off
  // setting needs a row here and its name in `known`, or it is refused earlier.
  const std::pair<const char*, std::optional<bool> cc::normalized::SettingChanges::*> flags[] = {
      {"laserMode", &cc::normalized::SettingChanges::laser_mode},
      {"homingEnabled", &cc::normalized::SettingChanges::homing_enabled},
      {"softLimits", &cc::normalized::SettingChanges::soft_limits},
      {"hardLimits", &cc::normalized::SettingChanges::hard_limits},
  };
  for (const auto& [key, field] : flags) {
    if (absent(value, key)) continue;
    const auto& v = value[key];
    if (!v.is_boolean()) return unexpected(std::string(key) + " must be true or false.");
    out.*field = v.get<bool>();
  }

  using Numbers = std::optional<std::vector<cc::normalized::AxisNumberChange>>;
  const std::pair<const char*, Numbers cc::normalized::SettingChanges::*> numbers[] = {
      {"stepsPerMM", &cc::normalized::SettingChanges::steps_per_mm},
      {"maxTravel", &cc::normalized::SettingChanges::max_travel},
  };
  for (const auto& [key, field] : numbers) {
    if (absent(value, key)) continue;
    auto entries = read_axes(value[key], key);
    if (!entries) return unexpected(entries.error());
    std::vector<cc::normalized::AxisNumberChange> list;
    for (const auto& [axis, v] : *entries) {
      if (!is_sized(*v)) return unexpected(std::string(key) + " must be a number of 0 or more.");
      // Adding 0.0 turns -0 into 0, as for the spindle, so no negative zero is passed on.
      list.push_back({axis, v->get<double>() + 0.0});
    }
    out.*field = std::move(list);
  }
  return out;
}

// Gives exactly one pair for each input, in the same order, so positions still match. ["$110",
// 500] becomes "$110" and "500", while an entry that is not an array becomes two empty texts.
// Missing items are empty and those past the second are ignored.
std::vector<std::pair<std::string, std::string>> raw_setting_changes(const std::vector<Value>& values) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    if (!v.is_array()) {
      out.emplace_back();
      continue;
    }
    out.emplace_back(v.size() > 0 ? item_text(v[0]) : std::string(),
                     v.size() > 1 ? item_text(v[1]) : std::string());
  }
  return out;
}

// Anything but an object gives an empty result rather than an error, so callers can pass null when
// there is no context.
expr::Object context(const Value& value) {
  expr::Object out;
  if (!value.is_object()) return out;
  for (const auto& [key, v] : value.items()) out.set(key, to_expression(v));
  return out;
}

}  // namespace native::json
