#pragma once
// Which app last switched a laser on or started a jog, so that its going away
// can stop the jog and turn the laser off.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace native::owners {

struct ManualOutputs {
  std::optional<std::string> laser;
  // A timed laser test switches the laser off by itself: its app owns the
  // laser only until then (milliseconds since the epoch).
  std::optional<std::int64_t> laser_until;
  std::optional<std::string> jog;

  // For every command that passed the guard, before it reaches the controller.
  void attribute(std::string_view socket_id, std::string_view command) {
    if (command == "lasertest:on" || command == "laserpointer:on") {
      laser = std::string(socket_id);
      laser_until.reset();
    } else if (command == "lasertest:off" || command == "laserpointer:off") {
      laser.reset();
      laser_until.reset();
    } else if (command == "jog:start") {
      jog = std::string(socket_id);
    } else if (command == "jog:stop" || command == "jogCancel") {
      jog.reset();
    }
  }

  // The laser the app at `socket_id` still has on by its own command at
  // `now`: a timed test whose time is up has ended.
  bool owns_laser(std::string_view socket_id, std::int64_t now) const {
    return laser == socket_id && (!laser_until || now < *laser_until);
  }

  // A run takes the machine over: the program decides the laser from then on.
  void run_started() {
    laser.reset();
    laser_until.reset();
  }
};

}  // namespace native::owners
