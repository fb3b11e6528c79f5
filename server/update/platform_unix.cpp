/*
 * Runs outside commands to their end or to a deadline, and waits for given processes to vanish. A
 * tool call goes from run to run_program, which picks standard output or an error text from what
 * execute returns. execute spawns the child, hands each output pipe to a thread running drain,
 * polls for the exit and collects the texts through futures. wait_gone works apart from this path,
 * on pids its caller supplies.
 */
#include "server/update/platform_unix.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace update::platform_unix {

namespace platform_unix_detail {

// Reads the descriptor to its end; output that is not UTF-8 gives nothing.
std::string drain(process::Fd fd) {
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // A signal can interrupt read before a byte arrives, so that case tries again; end of file and
    // other errors leave the loop with the text so far.
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  // Checked on the whole text, because a multi-byte character may be split between two reads.
  if (!support::valid_utf8(text)) return {};
  return text;
}

// " bad\n" gives b = 1 and e = 3, so three characters from 1: "bad". Text of blanks alone returns
// early, before npos could enter the arithmetic.
std::string trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// Cuts towards zero: 1500 ms is shown as 1.
long long whole_seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace platform_unix_detail

using namespace platform_unix_detail;

// For display only: blanks inside an argument are not quoted, and execute hands the child the
// untouched arguments.
std::string command_text(std::string_view program, const std::vector<std::string>& args) {
  std::string text = support::lossy_utf8(program);
  for (const auto& a : args) {
    text += ' ';
    text += support::lossy_utf8(a);
  }
  return text;
}

std::string status_text(const process::ExitStatus& status) { return status.text(); }

std::expected<Finished, std::string> execute(const std::filesystem::path& program, std::string_view display,
                                             const std::vector<std::string>& args,
                                             std::chrono::nanoseconds timeout) {
  const std::string command = command_text(display, args);
  process::Command cmd;
  cmd.program = program.string();
  cmd.args = args;
  cmd.input = process::Stdio::null;
  auto child = process::Child::spawn(cmd);
  if (!child) return std::unexpected(fmt::format("{}: {}", command, child.error().message()));

  // One reader per pipe, so that a child writing much cannot block on a full
  // pipe while it is polled. Each owns its descriptor: a reader left behind
  // at a time-out ends on its own when the pipe closes.
  auto out_task = std::packaged_task<std::string(process::Fd)>(drain);
  auto err_task = std::packaged_task<std::string(process::Fd)>(drain);
  // The futures must be taken before the tasks move into the threads, as a moved-from task has no
  // result to ask for.
  auto out_future = out_task.get_future();
  auto err_future = err_task.get_future();
  std::thread out_reader(std::move(out_task), child->take_stdout());
  std::thread err_reader(std::move(err_task), child->take_stderr());

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<process::ExitStatus> status;
  for (;;) {
    // Polled before the deadline is tested, so a child that has already exited counts as finished
    // even with a zero timeout.
    status = child->try_wait();
    if (status) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)child->kill();
      (void)child->try_wait();
      // At most 100 rounds of 10 ms, about a second, for the killed child to be reaped.
      for (int i = 0; i < 100 && child->running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        (void)child->try_wait();
      }
      // A grandchild may still hold the pipes open, so a join could block; destroying the threads
      // while joinable would end the process.
      out_reader.detach();
      err_reader.detach();
      return std::unexpected(fmt::format("{} did not finish within {}s", command, whole_seconds(timeout)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  out_reader.join();
  err_reader.join();
  Finished f;
  f.status = *status;
  // get rethrows what drain threw, such as a failed allocation; the text then stays empty and the
  // exit status is still reported.
  try {
    f.out = out_future.get();
  } catch (...) {
  }
  try {
    f.err = err_future.get();
  } catch (...) {
  }
  return f;
}

std::expected<std::string, std::string> run_program(const std::filesystem::path& program, std::string_view display,
                                                    const std::vector<std::string>& args,
                                                    std::chrono::nanoseconds timeout) {
  auto done = execute(program, display, args, timeout);
  if (!done) return std::unexpected(std::move(done.error()));
  if (done->status.success()) return std::move(done->out);
  return std::unexpected(
      fmt::format("{} failed ({}): {}", command_text(display, args), status_text(done->status), trimmed(done->err)));
}

std::expected<std::string, std::string> run(tools::Tool tool, const std::vector<std::string>& args,
                                            std::chrono::nanoseconds timeout) {
  return run_program(tools::path(tool), tools::name(tool), args, timeout);
}

// One deadline covers the whole list: if the first pid takes 3 s of 5 s, the others share the
// remaining 2 s.
bool wait_gone(const std::vector<pid_t>& pids, std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (pid_t pid : pids) {
    if (pid <= 0) continue;  // 0 would probe our own group
    for (;;) {
      // Signal 0 only tests for existence. A child that has exited but is not yet reaped still
      // counts as there.
      if (::kill(pid, 0) != 0 && errno != EPERM) break;  // gone
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  return true;
}

}  // namespace update::platform_unix
