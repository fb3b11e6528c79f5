// vantrel-simulator-pty: the simulated Grbl machine behind a pseudo-terminal.
// Prints the terminal's device path, then serves until SIGINT or SIGTERM.
//
//   vantrel-simulator-pty [--time-scale 1.0] [--link /tmp/grbl] [--log wire.log]
//   socat READLINE FILE:/tmp/grbl,raw,echo=0
//
// Lines end with a line feed; a carriage return alone ends nothing (a
// terminal program whose Enter sends CR needs it mapped to CR LF).
//
// With --log every byte that crosses the terminal is written down as the
// machine sees it, one record a line, each starting with the wall-clock time
// in microseconds since the Unix epoch:
//   <time> host <line>        a line the host wrote (without its line feed)
//   <time> host \x85          a real-time byte (also ?, ! and ~)
//   <time> machine <line>     a line the machine answered
//   <time> unanswered <n>     a new peak of bytes held in the receive buffer
// Bytes outside printable ASCII are written as \xNN. The receive buffer is
// counted the way a Grbl fills its 128-byte serial buffer: every byte of a
// line, its line feed included, from its arrival until its "ok" or "error:"
// leaves; real-time bytes never enter it, and a reset empties it.

#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "server/simulator/pty_bridge.hpp"
#include "server/simulator/simulated.hpp"

namespace {
namespace transport = cnc_controller::transport;

bool is_realtime(unsigned char byte) {
  return byte == 0x18 || byte == '!' || byte == '?' || byte == '~' || byte >= 0x80;
}

std::string escaped(std::string_view bytes) {
  std::string out;
  for (char ch : bytes) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out.push_back(ch);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      out += hex;
    }
  }
  return out;
}

// The record of one conversation, shared by the two halves.
class WireLog {
 public:
  explicit WireLog(std::FILE* file) : file_(file) {}
  ~WireLog() { std::fclose(file_); }

  // Hands the bytes to the machine and writes them down under one lock, so
  // that the machine's answer to them is never counted before them.
  transport::IoResult<std::size_t> write_from_host(transport::Writer& machine, std::span<const char> bytes) {
    std::lock_guard lock(mutex_);
    auto n = machine.write(bytes);
    if (n && *n > 0) from_host(std::string_view(bytes.data(), *n));
    return n;
  }

  void from_machine(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    for (char ch : bytes) {
      if (ch == '\r') continue;
      if (ch != '\n') {
        machine_line_.push_back(ch);
        continue;
      }
      record("machine", escaped(machine_line_));
      if (machine_line_ == "ok" || machine_line_.starts_with("error:")) {
        if (!held_lines_.empty()) held_lines_.pop_front();
      } else if (machine_line_.starts_with("ALARM:")) {
        // The simulated machine drops the lines it had not taken yet.
        held_lines_.clear();
      }
      machine_line_.clear();
    }
    std::fflush(file_);
  }

 private:
  void from_host(std::string_view bytes) {
    for (char ch : bytes) {
      const auto byte = static_cast<unsigned char>(ch);
      if (is_realtime(byte)) {
        record("host", escaped(std::string_view(&ch, 1)));
        if (byte == 0x18) {
          held_lines_.clear();
          partial_ = 0;
          host_line_.clear();
        }
        continue;
      }
      ++partial_;
      if (ch == '\n') {
        held_lines_.push_back(partial_);
        partial_ = 0;
        record("host", escaped(host_line_));
        host_line_.clear();
      } else {
        host_line_.push_back(ch);
      }
      note_peak();
    }
    std::fflush(file_);
  }

  void record(const char* who, const std::string& what) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    std::fprintf(file_, "%lld %s %s\n", static_cast<long long>(us), who, what.c_str());
  }
  void note_peak() {
    std::size_t held = partial_;
    for (std::size_t n : held_lines_) held += n;
    if (held <= peak_) return;
    peak_ = held;
    record("unanswered", std::to_string(held));
  }

  std::mutex mutex_;
  std::FILE* file_;
  std::deque<std::size_t> held_lines_;  // bytes of each line not yet answered
  std::size_t partial_ = 0;             // bytes of the line still arriving
  std::size_t peak_ = 0;
  std::string host_line_;
  std::string machine_line_;
};

class LoggedReader final : public transport::Reader {
 public:
  LoggedReader(std::unique_ptr<transport::Reader> inner, std::shared_ptr<WireLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  transport::IoResult<std::size_t> read(std::span<char> dest) override {
    auto n = inner_->read(dest);
    if (n && *n > 0) log_->from_machine(std::string_view(dest.data(), *n));
    return n;
  }

 private:
  std::unique_ptr<transport::Reader> inner_;
  std::shared_ptr<WireLog> log_;
};

class LoggedWriter final : public transport::Writer {
 public:
  LoggedWriter(std::unique_ptr<transport::Writer> inner, std::shared_ptr<WireLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  transport::IoResult<std::size_t> write(std::span<const char> bytes) override {
    return log_->write_from_host(*inner_, bytes);
  }
  transport::IoResult<void> flush() override { return inner_->flush(); }

 private:
  std::unique_ptr<transport::Writer> inner_;
  std::shared_ptr<WireLog> log_;
};

// The simulated machine with every byte both ways written down.
class Logged final : public transport::Transport {
 public:
  Logged(std::unique_ptr<transport::Transport> inner, std::shared_ptr<WireLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  transport::IoResult<transport::Halves> split() override {
    auto halves = inner_->split();
    if (!halves) return halves;
    return transport::Halves{std::make_unique<LoggedReader>(std::move(halves->reader), log_),
                             std::make_unique<LoggedWriter>(std::move(halves->writer), log_)};
  }

 private:
  std::unique_ptr<transport::Transport> inner_;
  std::shared_ptr<WireLog> log_;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The simulated Grbl 1.1 machine on a pseudo-terminal"};
  double time_scale = 1.0;
  std::string link;
  std::string log_path;
  app.add_option("--time-scale", time_scale, "Simulated seconds per real second (0 stops time)")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--link", link, "Also reach the terminal through this symbolic link");
  app.add_option("--log", log_path, "Write down every byte both ways, and the receive buffer's peaks, in this file");
  CLI11_PARSE(app, argc, argv);

  // Signals are taken by sigwait below, not by the copying threads.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::unique_ptr<transport::Transport> machine = simulator::Simulated::create(time_scale);
  if (!log_path.empty()) {
    std::FILE* file = std::fopen(log_path.c_str(), "a");
    if (!file) {
      std::fprintf(stderr, "Error: cannot write %s: %s\n", log_path.c_str(), std::strerror(errno));
      return 1;
    }
    machine = std::make_unique<Logged>(std::move(machine), std::make_shared<WireLog>(file));
  }
  auto bridge = simulator::PtyBridge::open(std::move(machine));
  if (!bridge) {
    std::fprintf(stderr, "%s\n", bridge.error().report().c_str());
    return 1;
  }
  if (!link.empty()) {
    std::error_code ec;
    std::filesystem::remove(link, ec);
    std::filesystem::create_symlink((*bridge)->device(), link, ec);
    if (ec) {
      std::fprintf(stderr, "Error: cannot link %s to %s: %s\n", link.c_str(), (*bridge)->device().c_str(),
                   ec.message().c_str());
      return 1;
    }
  }
  std::printf("%s\n", (*bridge)->device().c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop_signals, &signal);
  bridge->reset();
  if (!link.empty()) {
    std::error_code ec;
    std::filesystem::remove(link, ec);
  }
  return 0;
}
