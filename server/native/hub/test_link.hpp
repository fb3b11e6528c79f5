#pragma once
// For the hub's tests: a controller link that keeps every request it is
// given, and the apps the tests connect.

#include <memory>
#include <vector>

#include "server/native/controller.hpp"
#include "server/native/hub/client.hpp"

namespace native::hub::testing {

struct Sent {
  std::vector<std::unique_ptr<native::controller::ControllerRequest>> requests;
  int closes = 0;
};

class FakeLink final : public native::controller::Link {
 public:
  explicit FakeLink(Sent& sent) : sent_(sent) {}
  native::controller::RequestOutcome request(std::unique_ptr<native::controller::ControllerRequest> r) override {
    sent_.requests.push_back(std::move(r));
    return native::controller::RequestOutcome::sent;
  }
  void close() override { ++sent_.closes; }

 private:
  Sent& sent_;
};

inline const Client kA{"a", "dev-a", "Phone"};
inline const Client kB{"b", "dev-b", "Tablet"};

}  // namespace native::hub::testing
