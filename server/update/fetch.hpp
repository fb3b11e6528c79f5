#pragma once
// The updater's only way to the update service: HTTPS GETs with its user
// agent, a small body read whole within a limit, and a component file
// streamed to its ".part" file with resume. Redirects are not followed.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "server/http/https.hpp"

namespace update::fetch {

class FetchError {
 public:
  enum class Kind : std::uint8_t { status, too_large, io, other };

  static FetchError status(std::uint16_t code);
  static FetchError too_large();
  static FetchError io(const std::error_code& code);
  static FetchError other(std::string text);

  Kind kind() const { return kind_; }
  std::uint16_t code() const { return code_; }
  // "the update server answered 404", "the update server sent more than expected", ...
  const std::string& text() const { return text_; }

 private:
  FetchError(Kind kind, std::uint16_t code, std::string text) : kind_(kind), code_(code), text_(std::move(text)) {}
  Kind kind_;
  std::uint16_t code_ = 0;
  std::string text_;
};

struct Timeouts {
  // From sending the request (connection and TLS included) to the answer head.
  std::chrono::steady_clock::duration head = std::chrono::seconds(30);
  // Between two pieces of a body.
  std::chrono::steady_clock::duration piece = std::chrono::seconds(60);
};

// Where a download starts: the part file's length when it is between 0 and
// the expected size (exclusive), else nothing (the whole file).
std::optional<std::uint64_t> resume_offset(std::uint64_t held, std::uint64_t size);

// The value of a 206 answer's Content-Range: where its bytes start, when it
// reads "bytes N-M/T" or "bytes N-M/*".
std::optional<std::uint64_t> range_start(std::string_view content_range);

class HttpClient {
 public:
  // Over the system's certificate store and the built-in roots.
  static HttpClient make_default(Timeouts timeouts = {});
  explicit HttpClient(https::ClientConfig tls, Timeouts timeouts = {});

  // The whole body of a 200 answer of at most `limit` bytes.
  boost::asio::awaitable<std::expected<std::string, FetchError>> get_bytes(std::string url, std::size_t limit) const;

  // Streams the file into `part` until it holds exactly `size` bytes, resuming
  // a shorter part file with a range request.
  boost::asio::awaitable<std::expected<void, FetchError>> download(std::string url, std::filesystem::path part,
                                                                   std::uint64_t size) const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace update::fetch
