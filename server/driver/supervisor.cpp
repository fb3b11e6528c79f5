/*
 * Keeps one driver child process running: it starts the child on a free loopback port, probes its
 * health over HTTP, stops it when it must go, and starts it again after a delay that grows with
 * repeated failures. run() is the outer loop; it calls start() to spawn the child and wire up its
 * three standard streams, then supervise(), which waits on several events at once until one of
 * them ends this child. The outcome supervise() returns decides whether run() ends, restarts at
 * once or backs off first. Readers elsewhere see the result through two watch values, the driver
 * status and the job-active flag. Restart requesters wait in restart_waiters_ until the next start
 * is attempted.
 */
#include "server/driver/supervisor.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "json/text.hpp"
#include "server/driver/channel/session.hpp"
#include "server/logging/logging.hpp"
#include "server/runtime/select.hpp"
#include "server/runtime/task.hpp"
#include "server/runtime/time.hpp"
#include "support/utf8.hpp"

#if defined(__APPLE__)
#include <arpa/inet.h>
#include <libproc.h>
#include <sys/proc_info.h>
#endif

namespace driver {

namespace supervisor_detail {

namespace asio = boost::asio;
constexpr const char* kSupervisorLog = "vantrel_core::driver::supervisor";
// The probe period until the first good answer; after that supervise() changes to health_interval.
constexpr auto kEarlyProbe = std::chrono::milliseconds(250);
// Six times the early period, so one slow probe can leave the next tick already due. That is why
// supervise() looks at the other events before it waits on the timer.
constexpr auto kProbeDeadline = std::chrono::milliseconds(1500);
// How long a driver whose channel ended is given to be seen exiting.
constexpr auto kExitAfterClose = std::chrono::seconds(1);

// Drops the fraction, so 2500 ms gives 2. It is used for log text only, not for timing decisions.
long long whole_seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// A free TCP port on 127.0.0.1, closed again at once.
support::Result<std::uint16_t> free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  // Port 0 asks the system to choose a free port; the number it chose is read back from
  // local_endpoint() after the bind.
  const asio::ip::tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.bind(at, ec);
  if (ec) return support::fail(support::Error::from(ec));
  auto local = acceptor.local_endpoint(ec);
  if (ec) return support::fail(support::Error::from(ec));
  return local.port();
}

#if !defined(__APPLE__)
// The inodes of the listening sockets that take connections to
// 127.0.0.1:`port`.
std::set<std::string> loopback_listeners(std::uint16_t port) {
  // Gathers inodes from the IPv4 and IPv6 tables together, since a socket in either one can
  // receive the connection. An unreadable table adds nothing, and the set is empty when nobody
  // listens.
  std::set<std::string> out;
  char port_hex[8];
  // The tables write ports as four upper-case hex digits, so 8080 must become "1F90" for the text
  // comparison below to match.
  std::snprintf(port_hex, sizeof port_hex, "%04X", static_cast<unsigned>(port));
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      // The inode is the tenth column, so the ones before it are read just to reach it. A row too
      // short to have one is skipped.
      if (!(fields >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      if (st != "0A") continue;  // listening
      const auto colon = local.find(':');
      if (colon == std::string::npos || local.substr(colon + 1) != port_hex) continue;
      const std::string address = local.substr(0, colon);
      const bool takes_loopback = address == "0100007F" || address == "00000000" ||
                                  address == "00000000000000000000000000000000" ||
                                  address == "0000000000000000FFFF00000100007F";
      if (takes_loopback) out.insert(inode);
    }
  }
  return out;
}

// The process group of `pid`, taken from its stat line, or nothing when the process is gone or the
// line cannot be parsed.
std::optional<pid_t> group_of(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The command name stands in parentheses and may itself contain spaces or ')', so fields are
  // counted from the last one. For "42 (a) b) S 1 40" the rest is " S 1 40", which gives group 40.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long ppid = 0, pgrp = 0;
  if (!(rest >> state >> ppid >> pgrp)) return std::nullopt;
  return static_cast<pid_t>(pgrp);
}
#endif

}  // namespace supervisor_detail

// Tells whether the listener on `port` belongs to process group `group`. The Apple branch walks
// the sockets of the group's processes and answers true at the first TCP listener on the port. The
// other branch starts from the listeners and strikes out those the group holds, so a single
// listener left over makes the answer false.
bool port_held_by_group(std::uint16_t port, pid_t group) {
#if defined(__APPLE__)
  const int count = proc_listpgrppids(group, nullptr, 0);
  if (count <= 0) return false;
  // The first call only sizes the buffer; 16 spare entries leave room for processes that join the
  // group before the second call. The descriptor list below is read in the same two steps.
  std::vector<pid_t> pids(static_cast<std::size_t>(count) + 16);
  const int got = proc_listpgrppids(group, pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  if (got <= 0) return false;
  pids.resize(std::min(pids.size(), static_cast<std::size_t>(got)));
  for (pid_t pid : pids) {
    const int size = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
    if (size <= 0) continue;
    std::vector<proc_fdinfo> fds(static_cast<std::size_t>(size) / sizeof(proc_fdinfo) + 8);
    const int filled = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, fds.data(), static_cast<int>(fds.size() * sizeof(proc_fdinfo)));
    if (filled <= 0) continue;
    fds.resize(static_cast<std::size_t>(filled) / sizeof(proc_fdinfo));
    for (const auto& fd : fds) {
      if (fd.proc_fdtype != PROX_FDTYPE_SOCKET) continue;
      socket_fdinfo info{};
      // A descriptor closed since the list was taken does not fill the whole structure and is
      // passed over.
      if (proc_pidfdinfo(pid, fd.proc_fd, PROC_PIDFDSOCKETINFO, &info, sizeof info) != sizeof info) continue;
      if (info.psi.soi_kind != SOCKINFO_TCP) continue;
      const auto& tcp = info.psi.soi_proto.pri_tcp;
      // The local port is kept in network byte order, hence ntohs before comparing.
      if (tcp.tcpsi_state == TSI_S_LISTEN && ntohs(static_cast<std::uint16_t>(tcp.tcpsi_ini.insi_lport)) == port)
        return true;
    }
  }
  return false;
#else
  auto wanted = supervisor_detail::loopback_listeners(port);
  // Without this check a port with no listener would reach the final wanted.empty() and count as
  // held.
  if (wanted.empty()) return false;
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  while (dirent* entry = ::readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    // A process that ended during the scan has no group, which compares unequal to `group`, so it
    // is skipped as well.
    if (supervisor_detail::group_of(pid) != group) continue;
    const std::string fd_dir = "/proc/" + pid + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;
    while (dirent* fd = ::readdir(fds)) {
      char target[128];
      const std::string link = fd_dir + "/" + fd->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      // readlink fails on "." and "..", which are not links, and on descriptors closed meanwhile.
      // It adds no terminator, so the length n bounds the text.
      if (n <= 0) continue;
      const std::string_view t(target, static_cast<std::size_t>(n));
      // Cuts the inode out of the link text: "socket:[12345]" has 14 characters, so substr(8, 5)
      // gives "12345". Erasing an inode that is not wanted does nothing.
      if (t.starts_with("socket:[") && t.ends_with("]")) wanted.erase(std::string(t.substr(8, t.size() - 9)));
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  // Every listener that takes the driver's connections is the driver's own.
  return wanted.empty();
#endif
}

Supervisor::Supervisor(SupervisorSettings settings, rt::watch::Sender<DriverStatus> status,
                       rt::watch::Sender<bool> job_active, rt::mpsc::Receiver<RestartReply> restart,
                       channel::DriverChannel channel)
    : settings_(std::move(settings)),
      status_(std::move(status)),
      job_active_(std::move(job_active)),
      restart_(std::move(restart)),
      channel_(std::move(channel)) {}

// Spawns one driver process and attaches its streams: stderr to the log, stdin and stdout to a
// channel session. It returns once the tasks are spawned, without waiting for the driver to
// answer; readiness is found by supervise(). An error means run() treats the attempt as a failed
// start and backs off.
support::Result<RunningDriver> Supervisor::start() {
  using namespace supervisor_detail;
  auto port = free_port();
  if (!port) return std::unexpected(port.error());
  process::Command command;
  command.program = settings_.command.program;
  command.args = settings_.command.args;
  // The configured arguments come first, then the supervisor's own, with the chosen port last.
  command.args.insert(command.args.end(), settings_.driver_args.begin(), settings_.driver_args.end());
  command.args.push_back("--port");
  command.args.push_back(std::to_string(*port));
  command.env = {{"VANTREL_DRIVER_KEY", settings_.key},
                 {"VANTREL_SERVER_VERSION", std::string(kServerVersion)},
                 {"FORCE_COLOR", "0"}};
  auto child = process::Child::spawn(command);
  if (!child) return std::unexpected(child.error());
  if (auto err = child->take_stderr()) rt::spawn(log_output(std::move(err))).detach();
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  if (!in || !out) return support::fail(support::Error("the machine driver's standard streams are not piped"));
  // This number ties the reader task to this process. supervise() compares it with the link's
  // session to tell this driver's channel from another's.
  const std::uint64_t session = channel_.next_session();
  auto [queue_tx, queue_rx] = rt::mpsc::channel<std::string>(channel::kWriterQueue);
  auto [stop_tx, stop_rx] = rt::oneshot::channel<bool>();
  rt::spawn(channel::session::write(std::move(in), std::move(queue_rx), std::move(stop_rx))).detach();
  rt::spawn(channel::session::read(std::move(out), channel_, std::move(queue_tx), session)).detach();
  // The run number rises only here, after the spawn and the stream checks succeeded. Port and
  // process stay 0 until a good probe publishes them, so up_port() yields nothing yet.
  status_.send_replace(DriverStatus{State::starting, 0, ++runs_});
  LOG_INFO(kSupervisorLog, "machine driver started (pid {}) on 127.0.0.1:{}", child->pid(), *port);
  RunningDriver running;
  running.child = std::move(*child);
  running.port = *port;
  running.session = session;
  // The writer task holds the receiving end, so whoever ends this driver signals the writer
  // through this sender.
  running.stop.emplace(std::move(stop_tx));
  return running;
}

// Asks the driver for its health. Good means a 2xx reply whose body is a JSON object with "status"
// equal to "ok"; a failed request, a body that does not parse or anything else is a bad probe, not
// an error.
boost::asio::awaitable<Supervisor::Probe> Supervisor::probe(std::uint16_t port) {
  loopback::Request request;
  request.port = port;
  request.target = "/api/health";
  auto answer = co_await client_.send(std::move(request), std::chrono::steady_clock::now() + supervisor_detail::kProbeDeadline);
  if (!answer) co_return Probe{false};
  auto body = json::parse(answer->body);
  if (!body) co_return Probe{false};
  const auto* object = body->is_object() ? &*body : nullptr;
  bool active = false;
  if (object) {
    auto it = object->find("jobActive");
    if (it != object->end() && it->is_boolean()) active = it->get<bool>();
  }
  // Published for any body that parses, even when the probe then counts as bad, so a driver
  // reporting trouble can still report its job. With no answer or unparsable text the previous
  // value stays.
  job_active_.send_replace(active);
  if (answer->status < 200 || answer->status > 299 || !object) co_return Probe{false};
  auto status = object->find("status");
  co_return Probe{status != object->end() && status->is_string() && status->get_ref<const std::string&>() == "ok"};
}

// Ends the child in steps: the session writer is told to stop, the child gets stop_grace to exit,
// and only then is it killed. The last wait makes sure the process has ended before the caller
// goes on to start another.
boost::asio::awaitable<void> Supervisor::stop_child(RunningDriver& driver) {
  using namespace supervisor_detail;
  if (driver.stop) {
    (void)driver.stop->send(true);
    // Clearing the sender keeps run() from signalling the same writer again after supervise()
    // returns.
    driver.stop.reset();
  }
  LOG_DEBUG(kSupervisorLog, "stopping the machine driver (pid {})", driver.child.pid());
  auto exited = co_await driver.child.wait_for(settings_.timings.stop_grace);
  if (exited) co_return;
  LOG_WARN(kSupervisorLog, "machine driver did not exit in {}s, killing it", whole_seconds(settings_.timings.stop_grace));
  (void)driver.child.kill();
  (void)co_await driver.child.wait();
}

// Watches one driver until something ends its run, and returns what that was. An exit returns
// directly, as no process is left to stop; the other outcomes leave the loop and pass through
// stop_child() first.
boost::asio::awaitable<Supervisor::Outcome> Supervisor::supervise(RunningDriver& driver,
                                                                  rt::watch::Receiver<bool>& shutdown) {
  using namespace supervisor_detail;
  using namespace boost::asio::experimental::awaitable_operators;
  const auto& t = settings_.timings;
  const auto began = std::chrono::steady_clock::now();
  // Set by the same branch that sets `ready`, so it holds a value whenever `ready` is true.
  std::optional<std::chrono::steady_clock::time_point> last_good;
  bool ready = false;
  bool owner_checked = false;
  auto link = channel_.link();
  rt::Interval timer(kEarlyProbe);
  std::optional<Outcome> outcome;
  while (!outcome) {
    // Each wait is awaited whole by this loop; the losers are cancelled and
    // kept for the next round (a tick stays due, a value stays queued).
    auto exit = driver.child.wait();
    auto stop = shutdown.changed();
    auto tick = timer.tick();
    auto session = link.changed();
    std::variant<support::Result<process::ExitStatus>, std::expected<void, rt::watch::RecvError>,
                 std::optional<RestartReply>, rt::Clock::time_point, std::expected<void, rt::watch::RecvError>>
        event;
    // What is ready already is taken before the probe timer, whose ticks are
    // due at once again when probes are slow: they never hide an exit, a
    // shutdown, a restart request or a change of the channel.
    bool ready_now = true;
    // The order of these checks is the priority: exit, shutdown, restart request, channel change.
    // An error from shutdown.has_changed() is treated as a shutdown too.
    if (auto status = driver.child.try_wait()) {
      event.emplace<0>(*status);
    } else if (auto changed = shutdown.has_changed(); !changed || *changed) {
      event.emplace<1>(std::expected<void, rt::watch::RecvError>{});
    } else if (auto request = restart_open_ ? restart_.try_recv()
                                            : std::expected<RestartReply, rt::mpsc::TryRecvError>(
                                                  std::unexpected(rt::mpsc::TryRecvError::empty));
               request || request.error() == rt::mpsc::TryRecvError::closed) {
      if (request)
        event.emplace<2>(std::move(*request));
      else
        event.emplace<2>(std::nullopt);
    } else if (auto moved = link.has_changed(); moved && *moved) {
      (void)link.borrow_and_update();
      // The change was marked as seen just before, so the next round does not report it again.
      event.emplace<4>(std::expected<void, rt::watch::RecvError>{});
    } else {
      ready_now = false;
    }
    if (ready_now) {
    } else if (restart_open_) {
      auto request = restart_.recv();
      auto r = co_await rt::first_of(std::move(exit), std::move(stop), std::move(request), std::move(tick),
                                     std::move(session));
      // The five waits are passed in the order of the variant's alternatives, so the result can be
      // assigned whole.
      event = std::move(r);
    } else {
      auto r = co_await rt::first_of(std::move(exit), std::move(stop), std::move(tick), std::move(session));
      // With the request wait left out, the tick comes back as index 2 and the session as 3; they
      // are moved to slots 3 and 4, which the switch below expects.
      switch (r.index()) {
        case 0: event.emplace<0>(std::move(std::get<0>(r))); break;
        case 1: event.emplace<1>(std::get<1>(r)); break;
        case 2: event.emplace<3>(std::get<2>(r)); break;
        default: event.emplace<4>(std::get<3>(r)); break;
      }
    }
    switch (event.index()) {
      case 0: {
        auto& status = std::get<0>(event);
        LOG_WARN(kSupervisorLog, "machine driver exited: {}", status ? status->text() : status.error().message());
        co_return Outcome::exited;
      }
      case 1:
        LOG_DEBUG(kSupervisorLog, "shutting the machine driver down");
        outcome = Outcome::shutdown;
        break;
      case 2: {
        auto& request = std::get<2>(event);
        if (!request) {
          // A closed request channel would be ready in every round and keep the loop from ever
          // waiting, so it is left out from now on. The driver itself keeps running.
          restart_open_ = false;
          break;
        }
        restart_waiters_.push_back(std::move(*request));
        outcome = Outcome::restart_requested;
        break;
      }
      case 3: {
        auto result = co_await probe(driver.port);
        // The check is repeated on each good answer until it passes once. Until then the probe
        // counts as bad, so `ready` stays false and a port held by another process ends in the
        // ready timeout.
        if (result.good && !owner_checked) {
          // The driver must hold its port before it is sent anything secret.
          if (port_held_by_group(driver.port, driver.child.pid())) {
            owner_checked = true;
          } else {
            LOG_WARN(kSupervisorLog, "port {} is held by a process other than the machine driver", driver.port);
            result.good = false;
          }
        }
        const auto now = std::chrono::steady_clock::now();
        if (result.good) {
          if (!ready) {
            LOG_INFO(kSupervisorLog, "machine driver ready");
            timer = rt::Interval(t.health_interval);
            ready = true;
          }
          last_good = now;
          // Published on every good probe, which also brings a degraded driver back to running.
          status_.send_replace(DriverStatus{State::running, driver.port, runs_, driver.child.pid()});
        } else if (!ready) {
          if (now - began >= t.ready_timeout) {
            LOG_ERROR(kSupervisorLog, "machine driver not ready after {}s", whole_seconds(t.ready_timeout));
            outcome = Outcome::unhealthy;
          }
        } else {
          // Silence is measured from the last good probe, and the longer limit is tested first so
          // that the degraded branch cannot hide it. With the default timings and a last good
          // probe at 100 s, a bad probe from 120 s marks the driver degraded and one from 160 s
          // ends it. Before 120 s the status stays running.
          const auto quiet = now - *last_good;
          if (quiet >= t.restart_after) {
            LOG_ERROR(kSupervisorLog, "machine driver stopped answering");
            outcome = Outcome::unhealthy;
          } else if (quiet >= t.degraded_after) {
            status_.send_replace(DriverStatus{State::degraded, driver.port, runs_, driver.child.pid()});
          }
        }
        break;
      }
      default: {
        if (!std::get<4>(event)) break;
        const auto state = link.borrow();
        // The link may belong to no session simply because this driver has not connected yet;
        // was_connected() separates that case, which is ignored, from a session that has ended.
        if (state.session != driver.session) {
          // An ended session of this process leaves the link to no session.
          if (channel_.was_connected(driver.session) && state.kind == channel::ChannelState::Kind::disconnected) {
            // A driver that exits closes its output a moment before its exit
            // can be seen: it is given that moment, so that its exit status
            // is told rather than a closed channel.
            if (auto status = co_await driver.child.wait_for(kExitAfterClose)) {
              LOG_WARN(kSupervisorLog, "machine driver exited: {}",
                       *status ? (*status)->text() : status->error().message());
              co_return Outcome::exited;
            }
            LOG_ERROR(kSupervisorLog, "the machine driver closed its channel");
            outcome = Outcome::unhealthy;
          }
          break;
        }
        // Of the states this driver's own session can be in, only a refusal ends the run.
        if (state.kind == channel::ChannelState::Kind::refused) outcome = Outcome::unhealthy;
        break;
      }
    }
  }
  // Published before the stop, which can take the whole grace period, so up_port() offers no port
  // while the old process is going down. On a shutdown run() replaces it with stopped afterwards.
  status_.send_replace(DriverStatus{State::restarting, 0, runs_});
  co_await stop_child(driver);
  co_return *outcome;
}

// Runs the supervisor until shutdown. The coroutine owns `self`, so the object lives as long as
// the loop that uses it.
boost::asio::awaitable<void> Supervisor::run(std::unique_ptr<Supervisor> self, rt::watch::Receiver<bool> shutdown) {
  using namespace supervisor_detail;
  using namespace boost::asio::experimental::awaitable_operators;
  const auto& t = self->settings_.timings;
  std::uint32_t attempts = 0;
  std::vector<RestartReply> taken;
  for (;;) {
    const auto attempt_began = std::chrono::steady_clock::now();
    auto running = self->start();
    // Requests gathered so far are answered by this start. They are moved out so that ones
    // arriving later wait for the start after it.
    taken = std::move(self->restart_waiters_);
    self->restart_waiters_.clear();
    Outcome outcome = Outcome::exited;
    if (!running) {
      LOG_ERROR(kSupervisorLog, "cannot start the machine driver: {}", running.error().message());
    } else {
      for (auto& reply : taken) (void)reply.send(true);
      taken.clear();
      outcome = co_await self->supervise(*running, shutdown);
      // Needed when the driver exited by itself, since supervise() then returns without calling
      // stop_child() and the writer has not been told to stop.
      if (running->stop) (void)running->stop->send(true);
      running->stop.reset();
    }
    running = support::fail(support::Error("done"));  // the child handle goes
    const auto flag = shutdown.has_changed();
    // A shutdown sender that is gone counts as a shutdown, and so does a flag already set while
    // supervise() was ending for another reason.
    if (outcome == Outcome::shutdown || !flag || shutdown.borrow()) break;
    if (outcome == Outcome::restart_requested) {
      LOG_INFO(kSupervisorLog, "machine driver restarting on request");
      // A requested restart is no failure: the count starts over and the next start follows
      // without delay.
      attempts = 0;
      continue;
    }
    // A driver that lasted stable_after counts as a first failure again, however many came before.
    if (std::chrono::steady_clock::now() - attempt_began >= t.stable_after)
      attempts = 1;
    else
      ++attempts;
    // Both branches above leave attempts at 1 or more, so the subtraction cannot wrap.
    const unsigned k = std::min<std::uint32_t>(attempts - 1, 16);
    auto delay = t.backoff_base;
    // Doubling stops once the cap is reached. With a base of 2 s and a cap of 30 s, attempts 1 to
    // 5 wait 2, 4, 8, 16 and 30 s, the last cut down from 32.
    for (unsigned i = 0; i < k && delay < t.backoff_cap; ++i) delay *= 2;
    delay = std::min(delay, t.backoff_cap);
    self->status_.send_replace(DriverStatus{State::restarting, 0, self->runs_});
    // No driver is running now, so the last probe's answer must not linger through the wait.
    self->job_active_.send_replace(false);
    LOG_WARN(kSupervisorLog, "machine driver restarting in {}s", whole_seconds(delay));
    // A fixed end time lets the wait resume when the request channel closes, without starting the
    // delay over.
    const auto until = std::chrono::steady_clock::now() + delay;
    bool end = false;
    for (;;) {
      auto stop = shutdown.changed();
      auto sleeping = rt::sleep_until(until);
      if (self->restart_open_) {
        auto request = self->restart_.recv();
        auto r = co_await rt::first_of(std::move(sleeping), std::move(stop), std::move(request));
        if (r.index() == 1) end = true;
        if (r.index() == 2) {
          auto& reply = std::get<2>(r);
          if (!reply) {
            self->restart_open_ = false;
            continue;
          }
          // A request cuts the wait short and is answered by the next start. The attempt count is
          // kept, so another failure still backs off further.
          self->restart_waiters_.push_back(std::move(*reply));
        }
      } else {
        auto r = co_await (std::move(sleeping) || std::move(stop));
        if (r.index() == 1) end = true;
      }
      break;
    }
    taken.clear();  // requesters of a failed start learn it now
    if (end) break;
  }
  // Replies are still held here when a start failed and shutdown was already set; dropping them
  // tells the requesters.
  taken.clear();
  self->status_.send_replace(DriverStatus{State::stopped, 0, self->runs_});
  self->job_active_.send_replace(false);
}

// Logs the driver's stderr line by line until the stream ends or fails. It takes over the
// descriptor and runs as a detached task, so it can outlast the start() call that spawned it.
boost::asio::awaitable<void> log_output(process::Fd stream) {
  namespace asio = boost::asio;
  asio::posix::stream_descriptor err(co_await asio::this_coro::executor, stream.release());
  std::string line;
  char buffer[8192];
  auto emit = [](std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    LOG_WARN("driver", "{}", support::lossy_utf8(text));
  };
  for (;;) {
    auto [ec, n] = co_await err.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
    std::string_view chunk(buffer, n);
    while (!chunk.empty()) {
      const auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        // A line is logged whole up to a bound; what passes it is dropped.
        if (line.size() < channel::kMaxLine) line.append(chunk.substr(0, channel::kMaxLine - line.size()));
        break;
      }
      // Completes a line that may have begun in earlier chunks: "ab" followed by "c\nd" logs "abc"
      // and leaves "d" for the next round. Past the bound the text is dropped, but the newline
      // still ends the line.
      if (line.size() < channel::kMaxLine) line.append(chunk.substr(0, std::min(nl, channel::kMaxLine - line.size())));
      emit(line);
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  // Output that ends without a newline, such as the last words of a crashing driver, is logged
  // too.
  if (!line.empty()) emit(line);
}

}  // namespace driver
