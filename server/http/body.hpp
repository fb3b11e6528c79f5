#pragma once
// Bodies that travel piece by piece instead of whole: a request body that a
// handler reads while the client still sends it, and a reply body that is
// produced while it is sent. Both sides pull: each `next` gives one chunk of
// bytes, the end, or an error that cuts the transfer off.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace http {

// A chunk (never empty), the end (none), or the text of a failure.
using Piece = std::expected<std::optional<std::string>, std::string>;

class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual boost::asio::awaitable<Piece> next() = 0;
};

// A body that ends at once (the reply to HEAD keeps its announced length).
class EmptyBody final : public BodySource {
 public:
  boost::asio::awaitable<Piece> next() override { co_return std::nullopt; }
};

}  // namespace http
