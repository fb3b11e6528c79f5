#pragma once
// The blocking pool seen from plain code, without the asynchronous headers:
// a blocking job that wants helpers on other threads hands them over here.

#include <functional>

namespace rt {

// The processor cores this process may run on (at least 1).
unsigned usable_cores();

// Queues `job` on the blocking pool of the runtime whose thread runs the
// caller and gives true; outside a runtime leaves `job` as it is and gives false.
bool submit_to_current_pool(std::move_only_function<void()>& job);

}  // namespace rt
