#pragma once
// What the push service, the Live Activities and the relay client hand each
// other: where a device's messages go, what a relay answered, a notification
// before encryption, and one Live Activity message for one device.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/fwd.hpp"
#include "json/value.hpp"

namespace push {

// A device's relay and the ticket that relay issued to it.
struct Ticket {
  std::string relay_url;
  std::string ticket;

  // From a stored registration: an object with string "relayUrl" and "ticket",
  // taken as they are; none otherwise.
  static std::optional<Ticket> from_registration(const json::Value& registration);
  friend bool operator==(const Ticket&, const Ticket&) = default;
};

// The outcome of one relay request: the HTTP status, or 0 when no response
// came, and the relay's reason or a sentence on the local failure.
struct Answer {
  std::uint16_t status = 0;
  std::string text;
};

struct Notification {
  std::string title;
  std::string body;
  std::string event;
  std::vector<std::pair<std::string, json::Value>> extra;
  std::optional<std::string> collapse_id;

  // {"title","body","event", then every extra member in order}, compact.
  std::string plaintext() const;
};

enum class Phase : std::uint8_t { running, paused, alarm, finished, stopped };
enum class Tool : std::uint8_t { spindle, laser };
const char* phase_text(Phase phase);

struct ContentState {
  Phase phase = Phase::running;
  double progress = 0;
  std::optional<std::int64_t> estimated_end;
  std::optional<std::string> reason;
  Tool tool = Tool::spindle;
  std::optional<std::uint32_t> piece;
  std::optional<std::uint32_t> piece_count;

  friend bool operator==(const ContentState&, const ContentState&) = default;
};

enum class ActivityEvent : std::uint8_t { start, update, end };
enum class TicketKind : std::uint8_t { start, update };
const char* event_text(ActivityEvent event);
const char* kind_text(TicketKind kind);

struct ActivityMessage {
  ContentState content_state;
  ActivityEvent event = ActivityEvent::update;
  std::optional<bool> urgent;
  std::optional<std::int64_t> stale_date;
  std::optional<std::int64_t> dismissal_date;

  friend bool operator==(const ActivityMessage&, const ActivityMessage&) = default;
};

struct ActivitySend {
  ActivityMessage message;
  std::string device_id;
  Ticket ticket;
  TicketKind kind = TicketKind::update;

  friend bool operator==(const ActivitySend&, const ActivitySend&) = default;
};

}  // namespace push
