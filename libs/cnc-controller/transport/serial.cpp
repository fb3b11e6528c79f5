/*
 * Opens a serial device, puts it in raw mode at the wanted baud rate and hands it out as a reader
 * and a writer that wait a bounded time. Serial::open configures the descriptor, claims it
 * exclusively and then sets the modem lines; split later moves the descriptor into the two halves,
 * after which the Serial holds nothing. The descriptor stays non-blocking throughout, so poll does
 * the waiting for reads and writes. Failed system calls come back as IoError values built from
 * errno, which has to be read before another call can change it.
 */
#include "cnc-controller/transport/serial.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#if defined(__linux__)
// termios2 carries any baud rate; it cannot share a unit with <termios.h>.
#include <asm/termbits.h>
#else
#include <termios.h>
#if defined(__APPLE__)
#include <IOKit/serial/ioss.h>
#endif
#endif

namespace cnc_controller::transport::serial {
namespace {

constexpr int kTimeoutMs = static_cast<int>(kSerialTimeout.count());

// Waits for the descriptor to become ready for `events`; a TimedOut error
// when it does not within the serial time-out.
IoResult<void> wait_ready(int fd, short events, const char* what) {
  pollfd p{fd, events, 0};
  for (;;) {
    // A positive result can also mean a hang-up or an error condition on the port; the read or
    // write that follows then reports it.
    int r = ::poll(&p, 1, kTimeoutMs);
    if (r > 0) return {};
    if (r == 0) return io_fail(ErrorKind::TimedOut, std::string(what) + " timed out");
    if (errno == EINTR) return std::unexpected(IoError::from_errno(EINTR));
    return std::unexpected(IoError::from_errno(errno));
  }
}

class PortReader final : public Reader {
 public:
  // Takes ownership of the descriptor and closes it on destruction, so it cannot share one
  // descriptor number with the writer.
  explicit PortReader(int fd) : fd_(fd) {}
  ~PortReader() override { ::close(fd_); }
  IoResult<std::size_t> read(std::span<char> dest) override {
    // An empty buffer returns at once; otherwise the call would wait for input it has no room to
    // store.
    if (dest.empty()) return 0;
    if (auto ready = wait_ready(fd_, POLLIN, "serial read"); !ready)
      return std::unexpected(ready.error());
    ssize_t n = ::read(fd_, dest.data(), dest.size());
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    // Can be fewer bytes than `dest` holds, since poll returns as soon as some input is there.
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_;
};

class PortWriter final : public Writer {
 public:
  explicit PortWriter(int fd) : fd_(fd) {}
  ~PortWriter() override { ::close(fd_); }
  IoResult<std::size_t> write(std::span<const char> bytes) override {
    if (bytes.empty()) return 0;
    if (auto ready = wait_ready(fd_, POLLOUT, "serial write"); !ready)
      return std::unexpected(ready.error());
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      // A full output queue (CTS held low) after poll said ready.
      if (errno == EAGAIN) return io_fail(ErrorKind::TimedOut, "serial write timed out");
      return std::unexpected(IoError::from_errno(errno));
    }
    // May be less than was offered when the output queue has little room; the caller has to send
    // the rest.
    return static_cast<std::size_t>(n);
  }
  // Waits until the output queue has gone out, at most the serial time-out: a
  // port whose CTS stays low would otherwise hold the writing thread for ever
  // (what tcdrain does). A queue still not empty is a TimedOut error.
  IoResult<void> flush() override {
    const auto deadline = std::chrono::steady_clock::now() + kSerialTimeout;
    for (;;) {
      int queued = 0;
      // The queue is looked at before the deadline, so one that empties during the last sleep
      // still counts as success. At 115200 baud, with 10 bits on the line per byte, about 1152
      // bytes can go out in the 100 ms.
      if (::ioctl(fd_, TIOCOUTQ, &queued) != 0) return std::unexpected(IoError::from_errno(errno));
      if (queued <= 0) return {};
      if (std::chrono::steady_clock::now() >= deadline)
        return io_fail(ErrorKind::TimedOut, "serial flush timed out");
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

 private:
  int fd_;
};

// TIOCMBIS raises and TIOCMBIC lowers just the bits passed in, so changing DTR leaves RTS as it
// was.
IoResult<void> set_modem_line(int fd, int line, bool level) {
  int bits = line;
  if (::ioctl(fd, level ? TIOCMBIS : TIOCMBIC, &bits) != 0)
    return std::unexpected(IoError::from_errno(
        errno, line == TIOCM_DTR ? "cannot set DTR" : "cannot set RTS"));
  return {};
}

// Borrows the descriptor without closing it: the Serial made in Serial::open stays the owner.
class PortLines final : public LineControl {
 public:
  explicit PortLines(int fd) : fd_(fd) {}
  IoResult<void> set_dtr(bool level) override { return set_modem_line(fd_, TIOCM_DTR, level); }
  IoResult<void> set_rts(bool level) override { return set_modem_line(fd_, TIOCM_RTS, level); }
  void pause(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }

 private:
  int fd_;
};

IoResult<void> configure(int fd, const SerialOptions& o) {
#if defined(__linux__)
  termios2 t{};
  if (::ioctl(fd, TCGETS2, &t) != 0) return std::unexpected(IoError::from_errno(errno, "not a serial port"));
  // Left on, these flags would alter the byte stream: ICRNL turns a carriage return into a
  // newline, and IXON swallows the stop and start characters.
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                      IXON | IXOFF | IXANY | INPCK);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // The speed bits are cleared for output and, shifted by IBSHIFT, for input, because BOTHER must
  // replace them whole. BOTHER makes the driver take the rate from c_ospeed and c_ispeed, so
  // 250000 needs no speed constant. CLOCAL ignores the carrier line, which many devices leave
  // unconnected.
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= CS8 | CLOCAL | CREAD | BOTHER | (BOTHER << IBSHIFT);
  if (o.rtscts) t.c_cflag |= CRTSCTS;
  t.c_ispeed = o.baud_rate;
  t.c_ospeed = o.baud_rate;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (::ioctl(fd, TCSETS2, &t) != 0)
    return std::unexpected(IoError::from_errno(errno, "cannot set the line settings"));
#else
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return std::unexpected(IoError::from_errno(errno, "not a serial port"));
  ::cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  if (o.rtscts) t.c_cflag |= CRTSCTS;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &t) != 0)
    return std::unexpected(IoError::from_errno(errno, "cannot set the line settings"));
#if defined(__APPLE__)
  speed_t speed = o.baud_rate;
  if (::ioctl(fd, IOSSIOSPEED, &speed) != 0)
    return std::unexpected(IoError::from_errno(errno, "cannot set the baud rate"));
#else
  if (::cfsetspeed(&t, o.baud_rate) != 0 || ::tcsetattr(fd, TCSANOW, &t) != 0)
    return std::unexpected(IoError::from_errno(errno, "cannot set the baud rate"));
#endif
#endif
  return {};
}

}  // namespace

// A failed DTR change returns before RTS is touched and without the closing pause.
IoResult<void> apply_line_levels(LineControl& lines, std::optional<bool> dtr,
                                 std::optional<bool> rts) {
  if (!dtr && !rts) return {};
  lines.pause(std::chrono::milliseconds(100));
  if (dtr)
    if (auto r = lines.set_dtr(*dtr); !r) return r;
  if (rts)
    if (auto r = lines.set_rts(*rts); !r) return r;
  lines.pause(std::chrono::milliseconds(100));
  return {};
}

IoResult<std::unique_ptr<Serial>> Serial::open(const SerialOptions& o) {
  // O_NOCTTY keeps the port from becoming the controlling terminal of the process, and O_NONBLOCK
  // keeps the open from waiting for a carrier signal.
  int fd = ::open(o.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, o.path));
  // From here the Serial owns the descriptor, so each early return below also closes it.
  std::unique_ptr<Serial> port(new Serial(fd));
  auto with_path = [&](IoError e) {
    e.message = o.path + ": " + e.message;
    return std::unexpected(std::move(e));
  };
  if (auto r = configure(fd, o); !r) return with_path(r.error());
  // Nobody else may open the port while we drive the machine through it.
  if (::ioctl(fd, TIOCEXCL) != 0) return with_path(IoError::from_errno(errno, "cannot lock the port"));
  // apply_line_levels reaches DTR only after its first 100 ms pause. Setting it here as well
  // brings the line to the wanted level without that delay.
  if (o.dtr)
    if (auto r = set_modem_line(fd, TIOCM_DTR, *o.dtr); !r) return with_path(r.error());
  PortLines lines(fd);
  if (auto r = apply_line_levels(lines, o.dtr, o.rts); !r) return with_path(r.error());
  return port;
}

Serial::~Serial() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult<Halves> Serial::split() {
  if (fd_ < 0) return io_fail(ErrorKind::Other, "the port was split already");
  // Each half closes its own descriptor, so they can be destroyed in either order and the port
  // stays open until both are gone. If duplication fails, this object still owns the port.
  int dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return std::unexpected(IoError::from_errno(errno, "cannot duplicate the port"));
  Halves h{std::make_unique<PortReader>(dup), std::make_unique<PortWriter>(fd_)};
  fd_ = -1;
  return h;
}

IoResult<std::uint32_t> Serial::baud_rate() const {
#if defined(__linux__)
  termios2 t{};
  // After split `fd_` is -1, so this call fails and the caller gets an error instead of a rate.
  if (::ioctl(fd_, TCGETS2, &t) != 0) return std::unexpected(IoError::from_errno(errno));
  return t.c_ospeed;
#else
  termios t{};
  if (::tcgetattr(fd_, &t) != 0) return std::unexpected(IoError::from_errno(errno));
  return static_cast<std::uint32_t>(::cfgetospeed(&t));
#endif
}

}  // namespace cnc_controller::transport::serial
