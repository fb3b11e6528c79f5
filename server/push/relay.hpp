#pragma once
// The relay protocol: the payload encryption, the bodies of POST /v1/push and
// POST /v1/activity, and the HTTPS client that sends them.
//
// The client speaks HTTP/1.1 with keep-alive; idle connections are pooled per
// relay host and shared by every copy of a client. It sends to https URLs
// only, trusts the system's certificate store (and the built-in web roots),
// never follows a redirect (a 3xx is an answer like any other) and bounds
// every request, connection, head and body together, by 10 s.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/http/https.hpp"
#include "server/push/types.hpp"

namespace push {

// AES-256-GCM of `plaintext` under the 32-byte key in padded standard Base64,
// with a fresh random 12-byte nonce: Base64 of nonce, ciphertext and tag.
// None when the key is not canonical Base64 of 32 bytes or no random bytes came.
std::optional<std::string> encrypt(std::string_view key, std::string_view plaintext);

std::string push_body(const Ticket& ticket, std::string_view ciphertext, const std::optional<std::string>& collapse_id);
std::string activity_body(const ActivitySend& send);
// The answer's text from a relay's response body: "reason", else "error", else empty.
std::string answer_text(std::string_view body);

class RelayClient {
 public:
  // Over `https::relay_connector()`.
  static RelayClient make_default();
  explicit RelayClient(https::ClientConfig tls, std::chrono::steady_clock::duration limit = std::chrono::seconds(10));

  boost::asio::awaitable<Answer> push(Ticket ticket, std::string ciphertext, std::optional<std::string> collapse_id) const;
  boost::asio::awaitable<Answer> activity(ActivitySend send) const;
  boost::asio::awaitable<Answer> send(std::string relay_url, std::string path, std::string body) const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace push
