/*
 * Answers questions about the driver from watch channels, in one of two modes told apart by
 * whether native_ is set. In driver mode the caller supplies the channels and restart() goes
 * through one of them; native() makes its own, and there the job activity is read from the health
 * JSON.
 */
#include "server/driver/link.hpp"

namespace driver {

DriverLink::DriverLink(std::string key, rt::watch::Receiver<DriverStatus> status, rt::watch::Receiver<bool> job_active,
                       rt::mpsc::Sender<RestartReply> restart)
    : DriverLink(std::move(key), std::move(status), std::move(job_active), std::move(restart), std::nullopt) {}

DriverLink::DriverLink(std::string key, rt::watch::Receiver<DriverStatus> status, rt::watch::Receiver<bool> job_active,
                       rt::mpsc::Sender<RestartReply> restart, std::optional<Native> native)
    : key_(std::make_shared<const std::string>(std::move(key))),
      status_(std::move(status)),
      job_active_(std::move(job_active)),
      restart_(std::move(restart)),
      native_(std::move(native)) {}

DriverLink DriverLink::native(rt::watch::Receiver<json::Value> health) {
  auto [status_tx, status_rx] = rt::watch::channel(DriverStatus{State::running, 0});
  auto job = rt::watch::channel(false).second;  // its sender is gone: false for ever
  auto restart = rt::mpsc::channel<RestartReply>(1).first;  // its receiver is gone: closed
  // Keeping the sender inside the link, shared by its copies, keeps the status channel open for
  // those who wait on status_receiver().
  Native n{std::move(health), std::make_shared<rt::watch::Sender<DriverStatus>>(std::move(status_tx))};
  return DriverLink(std::string(), std::move(status_rx), std::move(job), std::move(restart), std::move(n));
}

std::optional<json::Value> DriverLink::native_health() const {
  if (!native_) return std::nullopt;
  return native_->health.borrow();
}

bool DriverLink::job_active() const {
  if (!native_) return job_active_.borrow();
  // A local value, because the iterator below points into it. A missing or non-boolean field
  // counts as no job: {"jobActive": 1} gives false.
  const json::Value health = native_->health.borrow();
  if (!health.is_object()) return false;
  auto it = health.find("jobActive");
  return it != health.end() && it->is_boolean() && it->get<bool>();
}

boost::asio::awaitable<support::Result<void>> DriverLink::restart() const {
  if (native_) co_return support::Result<void>{};
  auto [reply_tx, reply_rx] = rt::oneshot::channel<bool>();
  // The send works on a copy in the coroutine's frame; past this line no member is touched.
  rt::mpsc::Sender<RestartReply> sender = restart_;
  auto sent = co_await sender.send(std::move(reply_tx));
  if (!sent) co_return support::fail(support::Error("the driver supervisor has stopped"));
  // Waits without a time limit of its own. No reply at all is the failure case.
  auto reply = co_await reply_rx.recv();
  if (!reply) co_return support::fail(support::Error("the driver could not be started"));
  co_return support::Result<void>{};
}

}  // namespace driver
