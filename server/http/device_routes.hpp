#pragma once
// The routes through which a paired device manages the paired devices and its
// own notification targets, patterns relative to /api/pair; every one needs a
// device token.

#include <memory>

#include "server/http/router.hpp"
#include "server/http/state.hpp"

namespace pair {

http::Router device_routes(std::shared_ptr<const http::AppState> state);

}  // namespace pair
