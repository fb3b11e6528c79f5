/*
 * Renders parsed replies as one line of text. describe() takes the label from kind_name(), visits
 * the payload and joins the two, and the PrintTo overloads write the same renderings to a stream.
 * The local helpers show an absent field as "-", which keeps it apart from a zero or an empty
 * list.
 */
#include "cnc-controller/dialect/grbl/response.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <ostream>

namespace cnc_controller::dialect {
namespace {

// A present empty string prints as nothing, so "acc=" and "acc=-" mean different things.
template <class T>
std::string opt(const std::optional<T>& v) {
  if (!v) return "-";
  return fmt::format("{}", *v);
}

// A present list without entries prints as "[]".
std::string texts(const std::optional<std::vector<std::string>>& v) {
  if (!v) return "-";
  return fmt::format("[{}]", fmt::join(*v, ","));
}

// State and pins are plain strings, so when empty they leave nothing after their equals sign.
std::string describe_status(const StatusReport& r) {
  std::string overrides = r.overrides ? fmt::format("[{}]", fmt::join(*r.overrides, ",")) : "-";
  return fmt::format(
      "state={} sub={} mpos={} wpos={} wco={} planner={} rx={} line={} feed={} speed={} pins={} "
      "ov={} acc={} tool={} sd={} homed={}",
      r.state, r.sub_state, texts(r.mpos), texts(r.wpos), texts(r.wco), opt(r.planner_blocks),
      opt(r.rx_bytes), opt(r.line_number), opt(r.feed), opt(r.speed), r.pins, overrides,
      opt(r.accessories), opt(r.tool_text), opt(r.sd_text), opt(r.homed));
}

// The final std::get is reached only when the value is a Probe; a further alternative added to the
// variant would throw there.
std::string describe_parameter(const ParameterValue& v) {
  if (auto* c = std::get_if<parameter::Coordinates>(&v)) {
    return fmt::format("coordinates [{}]", fmt::join(c->values, ","));
  }
  if (auto* t = std::get_if<parameter::Text>(&v)) return fmt::format("text {}", t->value);
  const auto& p = std::get<parameter::Probe>(v);
  return fmt::format("probe [{}] success={}", fmt::join(p.coordinates, ","), p.success);
}

}  // namespace

// The views point at string literals, so they stay valid for the whole run.
std::string_view kind_name(ResponseKind kind) {
  switch (kind) {
    case ResponseKind::Ok: return "Ok";
    case ResponseKind::Error: return "Error";
    case ResponseKind::Alarm: return "Alarm";
    case ResponseKind::Status: return "Status";
    case ResponseKind::ParserState: return "ParserState";
    case ResponseKind::Parameter: return "Parameter";
    case ResponseKind::Message: return "Message";
    case ResponseKind::Setting: return "Setting";
    case ResponseKind::Banner: return "Banner";
    case ResponseKind::Help: return "Help";
    case ResponseKind::Version: return "Version";
    case ResponseKind::Options: return "Options";
    case ResponseKind::Echo: return "Echo";
    case ResponseKind::Unrecognized: return "Unrecognized";
  }
  // Reached only by a number outside the list, such as 255, which kind() gives for a variant left
  // without a value.
  return "Unrecognized";
}

std::string describe(const Response& response) {
  using namespace reply;
  // The decay strips const and the reference from the visited type, without which no is_same test
  // would match.
  std::string body = std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Error> || std::is_same_v<T, Alarm>) {
          return fmt::format("text={} code={}", r.text, opt(r.code));
        } else if constexpr (std::is_same_v<T, Status>) {
          return describe_status(*r.report);
        } else if constexpr (std::is_same_v<T, reply::ParserState>) {
          // The test above spells out reply:: because the plain name would be ambiguous with
          // dialect::ParserState.
          std::string out;
          for (const auto& g : r.state.modal) out += fmt::format("{}=[{}] ", g.name, fmt::join(g.words, ","));
          return out + fmt::format("tool={} feed={} speed={}", opt(r.state.tool), opt(r.state.feed),
                                   opt(r.state.speed));
        } else if constexpr (std::is_same_v<T, Parameter>) {
          return fmt::format("{} {}", r.name, describe_parameter(r.value));
        } else if constexpr (std::is_same_v<T, Setting>) {
          return fmt::format("key={} value={} description={}", r.key, r.value, r.description);
        } else if constexpr (std::is_same_v<T, Banner>) {
          return fmt::format("firmware={} version={} info={}", r.firmware, r.version, r.info);
        } else if constexpr (std::is_same_v<T, Message> || std::is_same_v<T, Help> ||
                             std::is_same_v<T, Version> || std::is_same_v<T, Options> ||
                             std::is_same_v<T, Echo>) {
          return r.text;
        } else {
          // Ok and Unrecognized end here, having no payload.
          return {};
        }
      },
      response.value);
  std::string name(kind_name(response.kind()));
  // An empty body adds no trailing blank.
  return body.empty() ? name : name + " " + body;
}

// GoogleTest finds these by argument-dependent lookup, so they must stay in the namespace of their
// types.
void PrintTo(const Response& response, std::ostream* os) { *os << describe(response); }
void PrintTo(const StatusReport& report, std::ostream* os) { *os << describe_status(report); }

}  // namespace cnc_controller::dialect
