#pragma once
// A plain HTTP/1.1 client to the driver program on 127.0.0.1, with
// keep-alive connections pooled per port; an idle pooled connection is not
// used again after 90 s. Every request is bounded by a deadline that covers
// connecting, sending and the answer's head (and its body when asked for).
//
// Thread safety: distinct objects: safe; a shared object: safe, requests may
// be made from any number of tasks at once (copies share the pool).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/error.hpp"

namespace driver {
class IdlePool;
}  // namespace driver

namespace driver::loopback {

struct Answer {
  unsigned status = 0;
  std::string reason;  // the standard reason phrase of the status
  std::string body;    // empty unless the body was asked for
};

struct Request {
  std::string method = "GET";
  std::uint16_t port = 0;
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Read the whole body (at most `body_limit` bytes) before answering.
  bool read_body = true;
  std::size_t body_limit = 1u << 20;
};

class Client {
 public:
  Client();
  boost::asio::awaitable<support::Result<Answer>> send(Request request,
                                                       std::chrono::steady_clock::time_point deadline) const;

 private:
  std::shared_ptr<IdlePool> pool_;
};

}  // namespace driver::loopback
