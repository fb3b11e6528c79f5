#pragma once
// `vantrel-core pair`: opens a pairing window on the server that runs on this
// computer, through the loopback client, and tells how long it stays open.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/local/client.hpp"
#include "support/error.hpp"

namespace local {

// The standard reason phrase of an HTTP status code; "<unknown status code>"
// for a code that has none.
std::string_view reason_phrase(unsigned status);

// What the user is told of the pairing-window route's answer: the one line
// (without its newline) for a 2xx answer, else the error "the server refused: "
// with the code and its reason phrase (the body is not shown).
support::Result<std::string> pairing_line(const Reply& reply);

// POST /api/pair/window/open on the port; on success prints the line of
// `pairing_line` on standard output, on failure prints nothing and gives the
// error (the request's own, unchanged, or the refusal).
boost::asio::awaitable<support::Result<void>> pair(std::uint16_t port);

}  // namespace local
