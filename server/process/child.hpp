#pragma once
// A child program with its three standard streams piped to this process.
//
// The child runs in a process group of its own, so that it and whatever it
// starts are signalled together and a terminal's signals do not reach it.
// Waiting is asynchronous: on Linux through a pidfd, on macOS through a
// kqueue watching the process; both are descriptors that become readable
// once the child has exited. The handle never leaves a zombie or an orphan:
// when the child is found exited, what is left of its process group is
// killed before the child is reaped, and destroying a handle whose child
// still runs kills the group and reaps the child.
//
// Thread safety: distinct objects: safe; a shared object: unsafe, a Child
// belongs to one task at a time.

#include <sys/types.h>

#include <cstdint>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/error.hpp"

namespace process {

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// How a child ended.
struct ExitStatus {
  std::optional<int> code;    // exited with this status
  std::optional<int> signal;  // ended by this signal
  bool success() const { return code == 0; }
  // "exit status: 1", "signal: 9 (SIGKILL)".
  std::string text() const;
};

// Where a standard stream of the child goes.
enum class Stdio : std::uint8_t {
  pipe,  // a pipe whose other end this process holds
  null,  // the null device
};

struct Command {
  // A path, or a bare name looked up in the search path of this process's
  // environment. Programs of the system are given by absolute path (the tool
  // table), so a planted program of the same name is never run instead.
  std::string program;
  std::vector<std::string> args;
  // Set in the child's environment, replacing inherited values.
  std::vector<std::pair<std::string, std::string>> env;
  Stdio input = Stdio::pipe;
  // Standard output and error; `output_file`, when set, takes both instead:
  // the file is opened for appending (created with mode 0666 before the
  // umask) before the child starts, and a failure to open it is the start's.
  Stdio output = Stdio::pipe;
  std::optional<std::filesystem::path> output_file;
  // A new session (setsid) instead of a process group of its own: the child
  // then outlives this process's terminal and its process group.
  bool new_session = false;
};

class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  // Starts the program. Fails with the system's text and error number,
  // "No such file or directory (os error 2)".
  static support::Result<Child> spawn(const Command& command);

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_; }

  // The parent's ends of the pipes, each taken once.
  Fd take_stdin() { return std::move(stdin_); }
  Fd take_stdout() { return std::move(stdout_); }
  Fd take_stderr() { return std::move(stderr_); }

  // Waits until the child has exited and gives how; cancellable, and may be
  // awaited again after a cancelled wait. The status is kept: later waits
  // give it at once.
  boost::asio::awaitable<support::Result<ExitStatus>> wait();
  // The same, at most `limit`: none when the time passed first.
  boost::asio::awaitable<std::optional<support::Result<ExitStatus>>> wait_for(std::chrono::steady_clock::duration limit);
  // Reaps the child if it has exited; none while it runs.
  std::optional<ExitStatus> try_wait();

  // SIGKILL to the child's whole process group. Fails only when the
  // system refuses.
  support::Result<void> kill();

  // Lets the child run on after this handle: a thread of its own reaps it
  // whenever it ends, so it never stays a zombie, and nothing kills it. The
  // handle is empty afterwards; the pipe ends it still holds are closed.
  void detach();

 private:
  void reset();

  pid_t pid_ = -1;
  Fd exit_fd_;  // pidfd or kqueue: readable once the child has exited
  Fd stdin_, stdout_, stderr_;
  std::optional<ExitStatus> status_;
};

}  // namespace process
