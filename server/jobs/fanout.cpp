/*
 * Reads job events one at a time and spreads each over two queues, one for the apps and one for
 * the relay worker. The loop alone owns the Live Activity state, so it needs no lock, and sending
 * happens only in the worker. When the loop ends, its sending ends go with it, which closes the
 * relay queue and lets the detached worker finish.
 */
#include "server/jobs/fanout.hpp"

#include <random>

#include "server/push/service.hpp"
#include "server/runtime/select.hpp"
#include "server/runtime/task.hpp"

namespace jobs {

namespace asio = boost::asio;

Reaction JobEvents::react(const DriverEvent& event, std::int64_t now, const std::vector<push::ActivityTarget>& targets) {
  Reaction out;
  const auto* m = std::get_if<MachineEvent>(&event);
  if (!m) {
    activity.reset();
    return out;
  }
  if (m->name == "job.progress") {
    auto progress = push::JobProgress::from_json(m->payload);
    out.sends = push::LiveActivity::on_progress(activity, progress, now, targets, start_delay);
  } else if (m->name == "job.completed") {
    // The flag says whether the job was stopped early: false here, true for job.stopped.
    out.sends = push::LiveActivity::finish(activity, false, now, targets);
  } else if (m->name == "job.stopped") {
    out.sends = push::LiveActivity::finish(activity, true, now, targets);
  } else if (m->name == "job.alarm") {
    out.sends = push::LiveActivity::on_alarm(activity, now, targets);
  }
  // Decided apart from the activity: a completed job can give both messages and an alert, a
  // stopped one only messages.
  out.alert = JobAlert::of(event, machine);
  return out;
}

asio::awaitable<void> relay_worker(rt::mpsc::Receiver<RelayWork> queue, std::shared_ptr<const push::PushService> push) {
  for (;;) {
    auto item = co_await queue.recv();
    if (!item) co_return;
    if (auto* n = std::get_if<push::Notification>(&*item)) {
      // An empty list of exceptions: no device is left out.
      std::vector<std::string> none;
      push::Notification notification = std::move(*n);
      (void)co_await push->notify_except(std::move(notification), std::move(none));
    } else {
      auto sends = std::get<std::vector<push::ActivitySend>>(std::move(*item));
      (void)co_await push->update_activities(std::move(sends));
    }
  }
}

namespace {

// One job event: app event, notification, Live Activity messages, in this order.
void handle(JobEvents& state, const DriverEvent& event, const push::PushService& push, const Clock& clock,
            rt::mpsc::Sender<json::Value>& apps, rt::mpsc::Sender<RelayWork>& relay) {
  const std::int64_t now = clock();
  // The targets are asked for anew at each event, so a change among them counts from the next
  // event on.
  auto reaction = state.react(event, now, push.activity_targets());
  if (reaction.alert) {
    LOG_INFO("jobs", "job {} on {}", reaction.alert->notification.event, reaction.alert->port);
    // Must come before the next line, which moves the notification away while the app event still
    // needs its title and body.
    enqueue(apps, reaction.alert->app_event(), "a job event for the apps");
    enqueue(relay, RelayWork(std::move(reaction.alert->notification)), "a job notification");
  }
  if (!reaction.sends.empty()) enqueue(relay, RelayWork(std::move(reaction.sends)), "a Live Activity update");
}

}  // namespace

asio::awaitable<void> run(std::string machine, rt::broadcast::Receiver<DriverEvent> events,
                          rt::mpsc::Sender<json::Value> apps, std::shared_ptr<const push::PushService> push,
                          Clock clock, rt::watch::Receiver<bool> shutdown) {
  auto [relay, relay_rx] = rt::mpsc::channel<RelayWork>(kQueueCapacity);
  rt::spawn(relay_worker(std::move(relay_rx), push)).detach();
  JobEvents state;
  state.machine = std::move(machine);
  std::minstd_rand coin(std::random_device{}());
  for (;;) {
    auto got = co_await rt::next_unless_shutdown(events, shutdown, coin);
    if (!got) co_return;
    if (!*got) {
      // An error is either the closed broadcast, which ends the loop, or a count of events lost by
      // reading too slowly, after which reading goes on.
      if (got->error().closed()) co_return;
      LOG_WARN("jobs", "missed {} machine events", got->error().skipped);
      continue;
    }
    handle(state, **got, *push, clock, apps, relay);
  }
}

}  // namespace jobs
