#pragma once
// The bodies of PUT /api/pair/devices/me/push and PUT
// /api/pair/devices/me/activity: strict checks, and the forms in which the
// registrations are stored in the device's record ("push", "activity").
// Pure functions of JSON values; nothing is sent or kept here.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/fwd.hpp"

namespace http::registration {

// One change of the stored Live Activity registrations: "start" or "update",
// with the new stored value, or none to remove it.
using ActivityChange = std::pair<std::string, std::optional<json::Value>>;

// The stored push registration, or none when the body is refused.
std::optional<json::Value> parse_push_registration(const json::Value& body);
// The changes to apply, in the order "start", "update"; none when refused.
std::optional<std::vector<ActivityChange>> parse_activity_registration(const json::Value& body);
// The ASCII serialisation of the origin of an absolute "https" URL parsed as
// browsers do (the WHATWG URL Standard); none for anything else.
std::optional<std::string> relay_origin(const json::Value& url);
// The same for a text.
std::optional<std::string> https_origin(std::string_view url);
// `object` with "events" added when the body's "events" gives at least one switch.
json::Value with_events(json::Value object, const json::Value& body);

}  // namespace http::registration
