#pragma once
// Test helper: a route table served on a free loopback port by the real
// listener (plain TCP, HTTP/1.1 and HTTP/2 by prior knowledge), and curl as
// the client.

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "server/http/serve.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/testing.hpp"
#include "server/runtime/watch.hpp"

namespace http::testing {

class Served {
 public:
  Served(rt::Runtime& runtime, std::shared_ptr<const Router> table, ServeLimits limits = {})
      : runtime_(runtime), shutdown_(rt::watch::channel(false).first) {
    namespace asio = boost::asio;
    asio::ip::tcp::acceptor acceptor(runtime.executor(),
                                     asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    loop_.emplace(runtime.spawn(serve(std::move(acceptor), std::move(table), nullptr, shutdown_.subscribe(), limits)));
  }
  ~Served() {
    shutdown_.send_replace(true);
    auto stop = [this]() -> boost::asio::awaitable<void> { (void)co_await loop_->join_for(std::chrono::seconds(5)); };
    runtime_.block_on(stop());
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  unsigned short port() const { return port_; }

 private:
  rt::Runtime& runtime_;
  rt::watch::Sender<bool> shutdown_;
  unsigned short port_ = 0;
  std::optional<rt::JoinHandle<void>> loop_;
};

struct CurlResult {
  int exit_code = -1;
  std::string out;  // what curl wrote to its standard output
};

// Runs a shell command; its standard output and exit code.
inline CurlResult run(const std::string& cmd) {
  CurlResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 65536> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int status = ::pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Runs curl with the given arguments (already quoted for the shell), its
// standard input fed by the shell command `input` when one is given.
inline CurlResult curl(const std::string& args, const std::string& input = "") {
  return run((input.empty() ? "" : input + " | ") + "curl -s " + args + " 2>/dev/null");
}

// The HTTP versions every test runs over.
inline const char* version_flag(bool http2) { return http2 ? "--http2-prior-knowledge" : "--http1.1"; }

}  // namespace http::testing
