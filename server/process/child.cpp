#include "server/process/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#if defined(__APPLE__)
#include <sys/event.h>
#else
#include <sys/syscall.h>
#endif

extern char** environ;

namespace process {

namespace child_detail {

std::string os_error_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

const char* signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    default: return nullptr;
  }
}

// A pipe whose two ends close on exec; the child's end is put in place by
// the spawn's file actions, which clear the flag on the copy.
support::Result<std::pair<Fd, Fd>> make_pipe() {
  int fds[2];
#if defined(__APPLE__)
  if (::pipe(fds) != 0) return support::fail(support::Error(os_error_text(errno)));
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) return support::fail(support::Error(os_error_text(errno)));
#endif
  return std::pair<Fd, Fd>{Fd(fds[0]), Fd(fds[1])};
}

// A descriptor that becomes readable once `pid` has exited.
support::Result<Fd> exit_descriptor(pid_t pid) {
#if defined(__APPLE__)
  Fd kq(::kqueue());
  if (!kq) return support::fail(support::Error(os_error_text(errno)));
  ::fcntl(kq.get(), F_SETFD, FD_CLOEXEC);
  struct kevent change;
  EV_SET(&change, pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  // A child that is already gone (a zombie) cannot be watched; the waits
  // then find it reaped at once through waitid.
  if (::kevent(kq.get(), &change, 1, nullptr, 0, nullptr) != 0 && errno != ESRCH)
    return support::fail(support::Error(os_error_text(errno)));
  return kq;
#else
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return support::fail(support::Error(os_error_text(errno)));
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return Fd(static_cast<int>(fd));
#endif
}

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [k, v] : set) replaced = replaced || name == k;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [k, v] : set) out.push_back(k + "=" + v);
  return out;
}

}  // namespace child_detail

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string ExitStatus::text() const {
  if (code) return fmt::format("exit status: {}", *code);
  if (signal) {
    if (const char* name = child_detail::signal_name(*signal)) return fmt::format("signal: {} ({})", *signal, name);
    return fmt::format("signal: {}", *signal);
  }
  return "unknown exit status";
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      exit_fd_(std::move(other.exit_fd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(std::move(other.status_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    reset();
    pid_ = std::exchange(other.pid_, -1);
    exit_fd_ = std::move(other.exit_fd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_ = std::move(other.status_);
  }
  return *this;
}

Child::~Child() { reset(); }

void Child::reset() {
  if (pid_ > 0 && !status_) {
    (void)kill();
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  status_.reset();
}

support::Result<Child> Child::spawn(const Command& command) {
  using namespace child_detail;
  // Every end the child gets, opened here (close-on-exec) so that a failure
  // is told before anything starts; the spawn's file actions put them in place.
  std::optional<std::pair<Fd, Fd>> in, out, err;
  Fd null_in, file_out;
  if (command.input == Stdio::pipe) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    in = std::move(*p);
  }
  const bool null_out = !command.output_file && command.output == Stdio::null;
  if (command.input == Stdio::null || null_out) {
    null_in = Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_in) return support::fail(support::Error(os_error_text(errno)));
  }
  if (command.output_file) {
    file_out = Fd(::open(command.output_file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
    if (!file_out) return support::fail(support::Error(os_error_text(errno)));
  } else if (command.output == Stdio::pipe) {
    auto o = make_pipe();
    if (!o) return std::unexpected(o.error());
    out = std::move(*o);
    auto e = make_pipe();
    if (!e) return std::unexpected(e.error());
    err = std::move(*e);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in ? in->first.get() : null_in.get(), 0);
  if (file_out) {
    posix_spawn_file_actions_adddup2(&actions, file_out.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, file_out.get(), 2);
  } else if (out) {
    posix_spawn_file_actions_adddup2(&actions, out->second.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err->second.get(), 2);
  } else {
    posix_spawn_file_actions_adddup2(&actions, null_in.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, null_in.get(), 2);
  }

  // Nothing else of this server goes to the child: a descriptor opened
  // without close-on-exec (the listening socket among them) would otherwise
  // stay open in it, and a child that outlives the server (the update
  // helper) would keep the server's port taken from the new version.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group; every signal as by default and none blocked, not
  // as this server has them.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
    sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (command.new_session) {
    flags |= POSIX_SPAWN_SETSID;  // also a group of its own, led by the child
  } else {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;  // only the three put in place above stay
#endif
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> argv_text{command.program};
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_text = environment_with(command.env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return support::fail(support::Error(os_error_text(rc)));

  Child child;
  child.pid_ = pid;
  if (in) child.stdin_ = std::move(in->second);
  if (out) child.stdout_ = std::move(out->first);
  if (err) child.stderr_ = std::move(err->first);
  auto watch = exit_descriptor(pid);
  if (!watch) return std::unexpected(watch.error());  // the handle goes: the child is killed and reaped
  child.exit_fd_ = std::move(*watch);
  return child;
}

std::optional<ExitStatus> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  // Look without reaping first: while the exited child is not reaped its
  // process group id cannot be taken by anyone else, so what the child left
  // running in its group can be killed safely.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno == EINTR) return std::nullopt;
    status_ = ExitStatus{};  // ECHILD: reaped elsewhere; nothing left to wait for
    return status_;
  }
  if (info.si_pid == 0) return std::nullopt;
  (void)::kill(-pid_, SIGKILL);
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  ExitStatus s;
  if (r == pid_ && WIFEXITED(st)) s.code = WEXITSTATUS(st);
  if (r == pid_ && WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  status_ = s;
  return status_;
}

support::Result<void> Child::kill() {
  if (pid_ <= 0 || status_) return {};
  if (::kill(-pid_, SIGKILL) == 0) return {};
  if (errno == ESRCH && ::kill(pid_, SIGKILL) == 0) return {};
  if (errno == ESRCH) return {};
  return support::fail(support::Error(child_detail::os_error_text(errno)));
}

void Child::detach() {
  if (pid_ > 0 && !status_) {
    const pid_t pid = pid_;
    std::thread([pid] {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  pid_ = -1;
  status_.reset();
  exit_fd_ = Fd();
  stdin_ = Fd();
  stdout_ = Fd();
  stderr_ = Fd();
}

boost::asio::awaitable<support::Result<ExitStatus>> Child::wait() {
  namespace asio = boost::asio;
  for (;;) {
    if (auto s = try_wait()) co_return *s;
    if (!exit_fd_) co_return support::fail(support::Error("no child to wait for"));
    const int copy = ::dup(exit_fd_.get());
    if (copy < 0) co_return support::fail(support::Error(child_detail::os_error_text(errno)));
    asio::posix::stream_descriptor watch(co_await asio::this_coro::executor, copy);
    auto [ec] = co_await watch.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return support::fail(support::Error::from(ec));
  }
}

boost::asio::awaitable<std::optional<support::Result<ExitStatus>>> Child::wait_for(
    std::chrono::steady_clock::duration limit) {
  namespace asio = boost::asio;
  // Looked at in short steps up to the limit: a bounded wait must end at its
  // limit whatever becomes of a cancelled wait on the exit descriptor.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (auto s = try_wait()) co_return support::Result<ExitStatus>(*s);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return std::nullopt;
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(10)));
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace process
