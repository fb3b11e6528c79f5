#include "server/simulator/pty_bridge.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>

namespace simulator {
namespace transport = cnc_controller::transport;

namespace {
constexpr auto kIdle = std::chrono::milliseconds(50);
constexpr int kPollMs = 100;
}  // namespace

support::Result<std::unique_ptr<PtyBridge>> PtyBridge::open(std::unique_ptr<transport::Transport> t) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) return support::fail(support::Error::from_errno(errno).context("cannot open a pseudo-terminal"));
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  auto fail = [master](std::string what) {
    auto e = support::Error::from_errno(errno).context(std::move(what));
    ::close(master);
    return support::fail(std::move(e));
  };
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) return fail("cannot unlock the pseudo-terminal");
  char name[128];
  if (::ptsname_r(master, name, sizeof name) != 0) return fail("cannot name the pseudo-terminal");
  // Raw mode on the terminal side: no echo, no line editing, no CR/LF
  // mapping, no flow-control bytes; every byte passes as it is. Closing it
  // again leaves the master in its hung-up state until a program opens it.
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return fail(std::string("cannot open ") + name);
  termios tio{};
  if (::tcgetattr(slave, &tio) == 0) {
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    ::tcsetattr(slave, TCSANOW, &tio);
  }
  ::close(slave);
  auto halves = t->split();
  if (!halves) {
    ::close(master);
    return support::fail(halves.error().to_error().context("cannot split the transport"));
  }
  return std::unique_ptr<PtyBridge>(new PtyBridge(master, name, std::move(*halves)));
}

PtyBridge::PtyBridge(int master, std::string device, transport::Halves halves)
    : master_(master), device_(std::move(device)), halves_(std::move(halves)) {
  from_terminal_ = std::thread([this] { from_terminal(); });
  to_terminal_ = std::thread([this] { to_terminal(); });
}

PtyBridge::~PtyBridge() {
  stop_ = true;
  from_terminal_.join();
  halves_.writer.reset();  // closes the simulator: its reader ends
  to_terminal_.join();
  ::close(master_);
}

bool PtyBridge::terminal_open() const {
  pollfd p{master_, 0, 0};
  return ::poll(&p, 1, 0) >= 0 && (p.revents & POLLHUP) == 0;
}

void PtyBridge::from_terminal() {
  char buf[4096];
  while (!stop_) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    if (p.revents & POLLIN) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) {
        if (!halves_.writer->write_all(std::string_view(buf, static_cast<std::size_t>(n)))) return;
        continue;
      }
    }
    // Nobody has the terminal open (or a read failed): look again shortly.
    std::this_thread::sleep_for(kIdle);
  }
}

void PtyBridge::to_terminal() {
  char buf[4096];
  std::string_view pending;
  while (!stop_ || !pending.empty()) {
    if (pending.empty()) {
      if (stop_) break;
      // Output stays in the simulator until a program listens.
      if (!terminal_open()) {
        std::this_thread::sleep_for(kIdle);
        continue;
      }
      auto n = halves_.reader->read(buf);
      if (!n) {
        if (n.error().retryable()) continue;
        return;
      }
      if (*n == 0) return;  // the simulator closed
      pending = std::string_view(buf, *n);
    }
    pollfd p{master_, POLLOUT, 0};
    if (::poll(&p, 1, kPollMs) <= 0) {
      if (stop_) return;
      continue;
    }
    ssize_t w = ::write(master_, pending.data(), pending.size());
    if (w > 0) {
      pending.remove_prefix(static_cast<std::size_t>(w));
    } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
      // The program closed the terminal while bytes were on their way.
      if (stop_) return;
      std::this_thread::sleep_for(kIdle);
    }
  }
}

}  // namespace simulator
