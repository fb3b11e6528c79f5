#pragma once
// The update routes under /api/update: the updater's status, settings changes
// and a check on request, for paired devices.

#include <memory>

#include "server/http/router.hpp"
#include "server/http/state.hpp"

namespace http::update {

// Patterns relative to /api/update.
Router routes(std::shared_ptr<const AppState> state);

}  // namespace http::update
