#pragma once
// One reply line of a Grbl-family controller, parsed. Numbers the controller
// reports as positions, offsets, pins, tools and file progress stay in the
// controller's own text; only counters and rates are read as numbers.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "cnc-controller/boxed.hpp"

namespace cnc_controller::dialect {

// Every field of one status report; an absent field was not in the report.
struct StatusReport {
  std::optional<double> planner_blocks;  // Buf, or the first value of Bf
  std::optional<double> rx_bytes;        // RX, or the second value of Bf
  std::optional<double> line_number;     // Ln
  std::optional<double> feed;            // F, or the first value of FS
  std::optional<double> speed;           // the second value of FS
  std::string state;                     // Idle, Run, Hold, ... (may be empty)
  std::optional<std::vector<std::string>> mpos;
  std::optional<std::vector<std::string>> wpos;
  std::optional<std::vector<std::string>> wco;
  std::string pins;                                // Pn letters, or the Lim mask as letters
  std::optional<std::vector<double>> overrides;    // Ov; an unreadable value is NaN
  std::optional<std::string> accessories;          // A letters
  std::optional<std::string> tool_text;            // T
  std::optional<std::string> sd_text;              // SD, whole
  std::uint32_t sub_state = 0;                     // the number after the state word
  std::optional<bool> homed;                       // H

  friend bool operator==(const StatusReport&, const StatusReport&) = default;
};

// One modal group of a parser-state report: its name ("motion", "wcs",
// "plane", "units", "distance", "feedrate", "program", "spindle", "coolant")
// and its words in the order received.
struct ModalGroup {
  std::string name;
  std::vector<std::string> words;

  friend bool operator==(const ModalGroup&, const ModalGroup&) = default;
};

// The modal state from a $G reply.
struct ParserState {
  std::vector<ModalGroup> modal;  // in the order of each group's first word
  std::optional<std::string> tool;   // T word without its letter
  std::optional<std::string> feed;   // F word without its letter
  std::optional<std::string> speed;  // S word without its letter

  friend bool operator==(const ParserState&, const ParserState&) = default;
};

namespace parameter {
// G54 to G59, G28, G30, G92: the coordinates as texts.
struct Coordinates {
  std::vector<std::string> values;
  friend bool operator==(const Coordinates&, const Coordinates&) = default;
};
// TLO: the tool length offset as text.
struct Text {
  std::string value;
  friend bool operator==(const Text&, const Text&) = default;
};
// PRB: where the probe stopped and whether it touched.
struct Probe {
  std::vector<std::string> coordinates;
  bool success = false;
  friend bool operator==(const Probe&, const Probe&) = default;
};
}  // namespace parameter

using ParameterValue = std::variant<parameter::Coordinates, parameter::Text, parameter::Probe>;

// The payload of each kind of reply.
namespace reply {
struct Ok {
  friend bool operator==(const Ok&, const Ok&) = default;
};
struct Error {
  std::string text;
  std::optional<std::uint32_t> code;
  friend bool operator==(const Error&, const Error&) = default;
};
struct Alarm {
  std::string text;
  std::optional<std::uint32_t> code;
  friend bool operator==(const Alarm&, const Alarm&) = default;
};
struct Status {
  Boxed<StatusReport> report;
  friend bool operator==(const Status&, const Status&) = default;
};
struct ParserState {
  dialect::ParserState state;
  friend bool operator==(const ParserState&, const ParserState&) = default;
};
struct Parameter {
  std::string name;  // G54 .. G59, G28, G30, G92, TLO, PRB
  ParameterValue value;
  friend bool operator==(const Parameter&, const Parameter&) = default;
};
struct Message {
  std::string text;
  friend bool operator==(const Message&, const Message&) = default;
};
struct Setting {
  std::string key;  // "$" and the name: $110, $N0
  std::string value;
  std::string description;
  friend bool operator==(const Setting&, const Setting&) = default;
};
struct Banner {
  std::string firmware;  // Grbl, GrblHAL, ...
  std::string version;   // 1.1h, 3.7.8, ...
  std::string info;      // the rest after the version when it holds a bracketed part
  friend bool operator==(const Banner&, const Banner&) = default;
};
struct Help {
  std::string text;
  friend bool operator==(const Help&, const Help&) = default;
};
struct Version {
  std::string text;
  friend bool operator==(const Version&, const Version&) = default;
};
struct Options {
  std::string text;
  friend bool operator==(const Options&, const Options&) = default;
};
struct Echo {
  std::string text;
  friend bool operator==(const Echo&, const Echo&) = default;
};
struct Unrecognized {
  friend bool operator==(const Unrecognized&, const Unrecognized&) = default;
};
}  // namespace reply

// The kind of a reply; its number is its place in this list.
enum class ResponseKind : std::uint8_t {
  Ok = 0,
  Error = 1,
  Alarm = 2,
  Status = 3,
  ParserState = 4,
  Parameter = 5,
  Message = 6,
  Setting = 7,
  Banner = 8,
  Help = 9,
  Version = 10,
  Options = 11,
  Echo = 12,
  Unrecognized = 13,
};

std::string_view kind_name(ResponseKind kind);

struct Response;
// A one-line description of a reply with every field, for logs and test output.
std::string describe(const Response& response);
// Lets test frameworks print replies.
void PrintTo(const Response& response, std::ostream* os);
void PrintTo(const StatusReport& report, std::ostream* os);

// One parsed controller reply line.
struct Response {
  using Value = std::variant<reply::Ok, reply::Error, reply::Alarm, reply::Status, reply::ParserState,
                             reply::Parameter, reply::Message, reply::Setting, reply::Banner,
                             reply::Help, reply::Version, reply::Options, reply::Echo,
                             reply::Unrecognized>;

  Value value = reply::Unrecognized{};

  Response() = default;
  template <class T>
    requires std::is_constructible_v<Value, T&&>
  Response(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose

  static Response help(std::string text) { return reply::Help{std::move(text)}; }
  static Response version(std::string text) { return reply::Version{std::move(text)}; }
  static Response options(std::string text) { return reply::Options{std::move(text)}; }
  static Response echo(std::string text) { return reply::Echo{std::move(text)}; }

  ResponseKind kind() const { return static_cast<ResponseKind>(value.index()); }

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value);
  }

  // The status report of a Status reply, else null.
  const StatusReport* status() const {
    auto* s = std::get_if<reply::Status>(&value);
    return s ? &*s->report : nullptr;
  }

  friend bool operator==(const Response&, const Response&) = default;
};

}  // namespace cnc_controller::dialect
