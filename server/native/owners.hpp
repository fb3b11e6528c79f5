#pragma once
// Which app last switched a laser on or started a jog, so that its going away
// can stop the jog and turn the laser off.

#include <optional>
#include <string>
#include <string_view>

namespace native::owners {

struct ManualOutputs {
  std::optional<std::string> laser;
  std::optional<std::string> jog;

  // For every command that passed the guard, before it reaches the controller.
  void attribute(std::string_view socket_id, std::string_view command) {
    if (command == "lasertest:on" || command == "laserpointer:on") {
      laser = std::string(socket_id);
    } else if (command == "lasertest:off" || command == "laserpointer:off") {
      laser.reset();
    } else if (command == "jog:start") {
      jog = std::string(socket_id);
    } else if (command == "jog:stop" || command == "jogCancel") {
      jog.reset();
    }
  }
};

}  // namespace native::owners
