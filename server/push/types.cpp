/*
 * Gives the push types their text: a notification becomes one compact JSON object, and enum values
 * become fixed words.
 */
#include "server/push/types.hpp"

#include "json/write.hpp"

namespace push {

std::string Notification::plaintext() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("title");
  w.string(title);
  w.key("body");
  w.string(body);
  w.key("event");
  w.string(event);
  for (const auto& [key, value] : extra) {
    w.key(key);
    w.value(value);
  }
  w.end_object();
  return out;
}

const char* phase_text(Phase phase) {
  switch (phase) {
    case Phase::running: return "running";
    case Phase::paused: return "paused";
    case Phase::alarm: return "alarm";
    case Phase::finished: return "finished";
    case Phase::stopped: return "stopped";
  }
  // Reached only by a value that is no enumerator.
  return "running";
}

const char* event_text(ActivityEvent event) {
  switch (event) {
    case ActivityEvent::start: return "start";
    case ActivityEvent::update: return "update";
    case ActivityEvent::end: return "end";
  }
  return "update";
}

// These words are also the member names under a device's "activity" registration, so changing one
// would keep stored tickets from being found.
const char* kind_text(TicketKind kind) { return kind == TicketKind::start ? "start" : "update"; }

}  // namespace push
