#pragma once
// Whether the client of a request is still there. A route that waits long for
// something else (the pairing request waits up to a minute for a decision)
// asks for it in its options; the connection then tells, while the handler
// runs, when the client goes away (its connection ends, or it resets its
// HTTP/2 stream), so that the wait ends with it instead of running on for
// nobody.

#include <boost/asio/awaitable.hpp>

#include "server/runtime/watch.hpp"

namespace http {

class ClientPresence {
 public:
  ClientPresence() : gone_(rt::watch::channel<bool>(false)) {}

  // The client went away; any thread, any number of times.
  void left() {
    gone_.first.send_if_modified([](bool& gone) {
      if (gone) return false;
      gone = true;
      return true;
    });
  }
  bool has_left() const { return gone_.second.borrow(); }
  // A receiver of its own: it sees the departure, or the end of this
  // presence (the request is over) as a closed watch.
  rt::watch::Receiver<bool> receiver() const { return gone_.second; }

  // Completes once the client has gone; never while it stays.
  boost::asio::awaitable<void> gone() {
    auto rx = gone_.second;
    (void)co_await rx.wait_for([](const bool& gone) { return gone; });
  }

 private:
  std::pair<rt::watch::Sender<bool>, rt::watch::Receiver<bool>> gone_;
};

}  // namespace http
