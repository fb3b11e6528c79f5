/*
 * Turns a machine event into the alert shown to the user, or into nothing for events that need no
 * attention. One pass picks wording, event name and collapse id by the kind of event; a shared
 * tail then adds the machine name, the extras and the port. Missing or mistyped payload members
 * fall back to general wording, zero or an empty port, so a poor payload still gives an alert.
 */
#include "server/jobs/alerts.hpp"

#include <fmt/format.h>

namespace jobs {

namespace {

// An optional text member that is present and not empty.
std::optional<std::string> present(const json::Value& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::uint32_t number(const json::Value& payload, const char* key) {
  if (!payload.is_object()) return 0;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_number_integer()) return 0;
  // A negative number counts as 0, so -1 never wraps round to a huge piece number.
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return 0;
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

}  // namespace

std::optional<JobAlert> JobAlert::of(const DriverEvent& event, const std::string& machine) {
  const auto* m = std::get_if<MachineEvent>(&event);
  if (!m) return std::nullopt;
  const json::Value& p = m->payload;
  push::Notification n;
  // Held back until the end so that the extras keep a fixed order: machine, then the text, then
  // the piece numbers.
  std::optional<std::pair<std::string, std::string>> text_extra;
  std::string base;
  if (m->name == "job.paused") {
    auto message = present(p, "message");
    base = "Action needed";
    n.body = message ? fmt::format("{}. Press \u25B6 in the app to continue.", *message)
                     : "The program is paused. Press \u25B6 in the app to continue.";
    if (message) text_extra.emplace("message", *message);
    n.event = "paused";
    // Pauses share one collapse id and finished pieces another; completions and alarms carry none.
    n.collapse_id = "paused";
  } else if (m->name == "job.completed") {
    auto name = present(p, "name");
    base = "Job finished";
    n.body = name ? fmt::format("{} is done.", *name) : "The program ran to its last line.";
    if (name) text_extra.emplace("name", *name);
    n.event = "completed";
  } else if (m->name == "job.pieceCompleted") {
    const auto piece = number(p, "piece");
    base = fmt::format("Piece {} done", piece);
    // Widened before adding one, so a piece of 4294967295 is followed by 4294967296 and not by 0.
    n.body = fmt::format("Next: piece {} of {}.", std::uint64_t{piece} + 1, number(p, "pieceCount"));
    n.event = "pieceCompleted";
    n.collapse_id = "piece";
  } else if (m->name == "job.alarm") {
    auto message = present(p, "message");
    base = "Machine alarm";
    n.body = message ? *message : "The machine stopped in alarm.";
    if (message) text_extra.emplace("message", *message);
    n.event = "alarm";
  } else {
    return std::nullopt;
  }
  // Without a machine name the title loses its "on ..." part and no machine extra is added.
  n.title = machine.empty() ? base : fmt::format("{} on {}", base, machine);
  if (!machine.empty()) n.extra.emplace_back("machine", json::Value(machine));
  if (text_extra) n.extra.emplace_back(text_extra->first, json::Value(text_extra->second));
  if (n.event == "pieceCompleted") {
    n.extra.emplace_back("piece", json::Value(number(p, "piece")));
    n.extra.emplace_back("pieceCount", json::Value(number(p, "pieceCount")));
  }
  JobAlert alert;
  if (p.is_object())
    if (auto it = p.find("port"); it != p.end() && it->is_string()) alert.port = it->get<std::string>();
  alert.notification = std::move(n);
  return alert;
}

json::Value JobAlert::app_event() const {
  json::Value v = json::Value::object();
  v["event"] = notification.event;
  v["port"] = port;
  v["title"] = notification.title;
  v["body"] = notification.body;
  return v;
}

}  // namespace jobs
