/*
 * Runs real shell and sleep processes through Child to check how they are started, waited for,
 * killed and detached. The tests take the pipe ends out of the handle and talk to the child
 * through them, while the asynchronous waits are driven to their end on a local io_context.
 * Process ids printed by the children let the tests follow grandchildren, which this process
 * cannot reap itself. Their end is therefore polled for with a generous limit.
 */
#include "server/process/child.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace child_test {

using process::Child;
using process::Command;
using process::ExitStatus;

// End of file comes once no process holds the write end any more, so a background process that
// inherited it keeps this waiting. Read errors end it the same way. The descriptor is taken by
// value and closed on return.
std::string read_all(process::Fd fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

void write_all(const process::Fd& fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    ASSERT_GT(n, 0);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Whether a process of this id still runs (a zombie does not).
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return ::kill(pid, 0) == 0;
  std::string line;
  std::getline(stat, line);
  // The state letter follows the name in parentheses, and the name may itself hold ")", so the
  // last one counts. In "123 (sh) S 1" it is at index 7 and the state at 9.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Polls every 5 ms for up to 30 seconds. The condition is tested before the clock, so one that
// holds at once never fails on time.
template <class Pred>
bool eventually(Pred done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  // An io_context that ran out of work stays stopped; without the restart, a second task on the
  // same one would never run.
  io.restart();
  io.run();
  return f.get();
}

TEST(ChildProcess, PipesArgumentsEnvironmentAndExit) {
  ::setenv("VANTREL_CHILD_TEST_KEEP", "kept", 1);
  ::setenv("VANTREL_CHILD_TEST_SET", "old", 1);
  // After the script, sh takes the next argument as $0, so "argv0" fills that place and "a b"
  // becomes $1, its space intact.
  Command cmd{"sh",
              {"-c", "printf '%s|%s|%s\\n' \"$1\" \"$VANTREL_CHILD_TEST_KEEP\" \"$VANTREL_CHILD_TEST_SET\"; "
                     "echo oops >&2; read line; echo \"got $line\"; exit 3",
               "argv0", "a b"},
              {{"VANTREL_CHILD_TEST_SET", "new"}}};
  auto child = Child::spawn(cmd);
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_TRUE(child->running());
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  write_all(in, "hello\n");
  in = process::Fd();
  // Reading this stream to its end first cannot block the child: the few bytes it writes to
  // standard error fit in the pipe.
  EXPECT_EQ(read_all(std::move(out)), "a b|kept|new\ngot hello\n");
  EXPECT_EQ(read_all(std::move(err)), "oops\n");
  boost::asio::io_context io;
  auto status = run(io, child->wait());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 3);
  EXPECT_EQ(status->text(), "exit status: 3");
  EXPECT_FALSE(child->running());
  // The status stays.
  EXPECT_EQ(child->try_wait()->code, 3);
}

TEST(ChildProcess, StartFailureNamesTheSystemError) {
  auto missing = Child::spawn(Command{"/nonexistent/vantrel-driver", {}, {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  auto empty = Child::spawn(Command{"", {}, {}});
  EXPECT_FALSE(empty);
}

TEST(ChildProcess, DestructionKillsTheWholeGroup) {
  pid_t pid = -1;
  pid_t grandchild = -1;
  {
    // The shell prints the id of its background sleep, then exec turns the shell itself into a
    // sleep under the same id. Both would run on for 300 seconds unless killed.
    auto child = Child::spawn(Command{"sh", {"-c", "sleep 300 & echo $!; exec sleep 300"}, {}});
    ASSERT_TRUE(child);
    pid = child->pid();
    EXPECT_EQ(::getpgid(pid), pid);  // a group of its own
    auto out = child->take_stdout();
    std::string line;
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    // The line was read byte by byte up to its newline, because both sleeps hold the pipe open and
    // its end would not come.
    grandchild = std::stoi(line);
    EXPECT_TRUE(alive(grandchild));
  }
  // No polling needed: the destructor has already reaped the child. The grandchild was only sent
  // the signal, so its end may take a moment longer.
  EXPECT_FALSE(alive(pid));
  EXPECT_TRUE(eventually([&] { return !alive(grandchild); }));
}

TEST(ChildProcess, AnExitedChildTakesItsGroupAlong) {
  auto child = Child::spawn(Command{"sh", {"-c", "sleep 300 & echo $!; exit 0"}, {}});
  ASSERT_TRUE(child);
  auto out = child->take_stdout();
  std::string line;
  char c;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  const pid_t grandchild = std::stoi(line);
  boost::asio::io_context io;
  // The shell is gone but its sleep still runs in the group; try_wait kills the group before it
  // reaps the shell.
  auto status = run(io, child->wait());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_TRUE(eventually([&] { return !alive(grandchild); }));
}

TEST(ChildProcess, WaitForGivesUpAndKillIsReported) {
  auto child = Child::spawn(Command{"sleep", {"300"}, {}});
  ASSERT_TRUE(child);
  boost::asio::io_context io;
  // The limit of 50 ms passes long before the sleep ends, so the result is empty and the child is
  // left running.
  auto early = run(io, child->wait_for(std::chrono::milliseconds(50)));
  EXPECT_FALSE(early);
  EXPECT_TRUE(child->running());
  ASSERT_TRUE(child->kill());
  auto late = run(io, child->wait_for(std::chrono::seconds(30)));
  // The outer optional tells whether the time sufficed, the inner result whether the wait itself
  // worked.
  ASSERT_TRUE(late && *late);
  EXPECT_EQ((*late)->signal, SIGKILL);
  EXPECT_EQ((*late)->text(), "signal: 9 (SIGKILL)");
}

TEST(ChildProcess, NullInputOutputFileSessionAndDetach) {
  char tmpl[] = "/tmp/child-test-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string log = dir + "/out.log";
  { std::ofstream(log) << "before\n"; }
  // cat ends at once on the null device. The last echo prints the shell's own id and its session
  // id for the comparison below.
  Command cmd{"sh", {"-c", "cat; echo out; echo err >&2; echo \"$$ $(ps -o sid= -p $$)\" ; sleep 0.2"}, {}};
  cmd.input = process::Stdio::null;
  cmd.output_file = log;
  cmd.new_session = true;
  auto child = Child::spawn(cmd);
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_FALSE(child->take_stdout());  // no pipes: the file has both streams
  const pid_t pid = child->pid();
  child->detach();
  EXPECT_FALSE(child->running());
  // Detached, it runs on and is reaped by no one but its own reaper.
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
  // Read only after the child has ended, so the log holds its full output. "before" is still there
  // because the file is opened for appending.
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(text.starts_with("before\nout\nerr\n")) << text;
  std::istringstream ids(text.substr(std::string("before\nout\nerr\n").size()));
  long me = 0, sid = 0;
  ids >> me >> sid;
  EXPECT_EQ(me, sid);  // the leader of a session of its own

  Command unwritable{"true", {}, {}};
  // The parent folders are missing, so opening the log fails and "true" is never started.
  unwritable.output_file = dir + "/no/such/folder/log";
  EXPECT_FALSE(Child::spawn(unwritable));
  std::filesystem::remove_all(dir);
}


// A descriptor of this process without close-on-exec (as a listening socket
// of the server is) does not reach the child; its standard streams do.
TEST(ChildProcess, OnlyTheStandardStreamsAreInherited) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // no close-on-exec
  const std::string n = std::to_string(fds[1]);
  // The shell tries to write to the descriptor by its number; the redirection fails if that number
  // is not open in the child. The braces let 2>/dev/null hide the shell's own message about it.
  Command cmd{"sh", {"-c", "if { echo x >&" + n + "; } 2>/dev/null; then echo open; else echo closed; fi"}, {}};
  auto child = Child::spawn(cmd);
  ::close(fds[1]);
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(read_all(child->take_stdout()), "closed\n");
  ::close(fds[0]);
  boost::asio::io_context io;
  auto status = run(io, child->wait());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

}  // namespace child_test
