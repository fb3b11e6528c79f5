#pragma once
// Why a program or the feeder holds, and who waits for the answer to a
// feeder line.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace cnc_controller::controller {

struct HoldReason {
  std::string reason;   // "M0", "M1", "M6", "%wait", "single-block" or empty
  std::string message;
  bool error = false;   // from an error reply or an unreadable program
  friend bool operator==(const HoldReason&, const HoldReason&) = default;
};

namespace requester {
struct None {
  friend bool operator==(const None&, const None&) = default;
};
// The line answers an app request.
struct Request {
  std::uint64_t id = 0;
  friend bool operator==(const Request&, const Request&) = default;
};
// A settings write: on "ok" the settings are read again.
struct Settings {
  std::optional<std::uint64_t> id;
  friend bool operator==(const Settings&, const Settings&) = default;
};
// The last line of a probing run.
struct ProbeEnd {
  friend bool operator==(const ProbeEnd&, const ProbeEnd&) = default;
};
}  // namespace requester

using Requester =
    std::variant<requester::None, requester::Request, requester::Settings, requester::ProbeEnd>;

}  // namespace cnc_controller::controller
