/*
 * Turns queued inputs into calls on the hub, and what the hub queues in return into background
 * jobs, published values and socket events. `run` pairs the `serve` loop with a waker for ticks
 * and shutdown; `serve` follows each `handle` with a `flush`, since the hub's results wait until
 * then. Jobs on the blocking pool send their results back through `Machine` as further inputs.
 * They and the controller's output callback carry their own copies instead of a pointer to the
 * actor, so the hub and the socket table are used from one task and need no lock. At shutdown
 * `stop` replaces the normal loop.
 */
#include "server/native/service/actor.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/logging/logging.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/time.hpp"

namespace native::service {
namespace {

constexpr const char* kActorLog = "vantrel_core::native::service";

// The sizes are compared first because this form of std::equal would read past the end of a
// shorter `b`. The cast is needed because std::tolower is undefined for negative char values.
// "Grbl" and "GRBL" are equal here.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Jobs on the blocking pool can finish after the actor has ended. Their results are then dropped
// with a debug line, and the caller is not told.
void Machine::send(Input input) const {
  if (!sender_.send(std::move(input))) LOG_DEBUG(kActorLog, "the machine service has stopped");
}

void Machine::send_all(std::span<Input> inputs) const {
  if (!sender_.send_all(inputs)) LOG_DEBUG(kActorLog, "the machine service has stopped");
}

// Empty pins are skipped. If two pins have the same hash, the first in the order loaded, source,
// product is returned; without a match the result is null, which callers must check.
Pin Served::program(std::string_view sha256) const {
  for (const Pin* p : {&loaded, &source, &product}) {
    if (*p && (*p)->sha256() == sha256) return *p;
  }
  return nullptr;
}

Actor::Actor(std::unique_ptr<HubPort> hub, Machine machine, Opener opener, PortLister lister,
             std::shared_ptr<const Pairing> pairing, Publishers publishers)
    : hub_(std::move(hub)), machine_(std::move(machine)), opener_(std::move(opener)),
      lister_(std::move(lister)), pairing_(std::move(pairing)), publishers_(std::move(publishers)) {}

void Actor::start_blocking(std::move_only_function<void()> job) {
  // The runtime is looked up on the calling thread, so this must be called from the actor's task.
  // The exception below would leave `serve` and be thrown on by `run`.
  rt::Runtime* runtime = rt::Runtime::current();
  // Without a runtime there is no pool to run the work on: a programming error.
  if (!runtime) throw std::logic_error("the machine service runs outside a runtime");
  runtime->submit_blocking(std::move(job));
}

namespace {

// The actor's clock and its shutdown, as wakes of its queue: the actor waits
// on its queue alone, with no timer to arm and no second wait to cancel for
// every input. Never ends by itself; it ends with the actor.
boost::asio::awaitable<void> wake_actor(rt::mpsc::Waker<Input> waker, rt::watch::Receiver<bool> shutdown) {
  using namespace boost::asio::experimental::awaitable_operators;
  rt::Interval ticks(std::chrono::seconds(1), rt::MissedTick::burst);
  bool stopped = false;
  for (;;) {
    // After the stop only the ticks are waited for, so a watch whose sender is gone cannot
    // complete the wait on every pass. The ticks must go on, because the loop in `serve` has no
    // timer of its own.
    if (stopped) {
      (void)co_await ticks.tick();
    } else {
      auto tick = ticks.tick();
      auto stop = shutdown.changed();
      (void)co_await (std::move(tick) || std::move(stop));
      stopped = stopping(shutdown);
    }
    (void)waker.wake();
  }
}

}  // namespace

boost::asio::awaitable<void> Actor::run(std::unique_ptr<Actor> actor, rt::mpsc::Receiver<Input> inputs,
                                        rt::watch::Receiver<bool> shutdown) {
  namespace asio = boost::asio;
  // The waker has to be taken before `inputs` is moved into `serve`. In the same way `shutdown` is
  // copied for the waker first and moved only afterwards.
  auto waker = inputs.waker();
  auto wakes = wake_actor(std::move(waker), shutdown);
  auto body = serve(std::move(actor), std::move(inputs), std::move(shutdown));
  auto ex = co_await asio::this_coro::executor;
  // The first to end ends the other, also by an exception, which is thrown on.
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(body), asio::deferred),
                                                       asio::co_spawn(ex, std::move(wakes), asio::deferred));
  auto waited = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, failed, wake_failed] = co_await std::move(waited);
  (void)order;
  (void)wake_failed;
  // When `serve` ends first, the waker is cancelled in the middle of a wait and may report that as
  // an exception. That is a normal end, so only an exception from `serve` is passed on.
  if (failed) std::rethrow_exception(failed);
}

boost::asio::awaitable<void> Actor::serve(std::unique_ptr<Actor> actor, rt::mpsc::Receiver<Input> inputs,
                                          rt::watch::Receiver<bool> shutdown) {
  {
    // A request that is already waiting at the start counts as announced. Sockets get it when they
    // connect, and pairing_changed does not send the same one again.
    auto pending = actor->pairing_ ? actor->pairing_->pending() : std::nullopt;
    if (pending && pending->waiting) actor->announced_pairing_ = pending->request_id;
  }
  // The flush of a tick is due by then even while inputs keep coming.
  auto due = rt::Clock::now() + std::chrono::seconds(1);
  for (;;) {
    if (stopping(shutdown)) {
      co_await actor->stop(inputs);
      co_return;
    }
    // Inputs that are already queued are taken without a wait, as long as
    // neither a tick nor the shutdown is due.
    bool handled = false;
    // Example: with `due` at 10.0 s and inputs arriving without a break, this loop ends at 10.0 s.
    // The next pass does not enter it, flushes for the tick and moves `due` to 11.0 s.
    while (rt::Clock::now() < due) {
      if (stopping(shutdown)) break;
      auto next = inputs.try_recv();
      if (!next) break;
      actor->handle(std::move(*next));
      // Flushing after each input, not after the batch, gets the events and answers of one input
      // out before the next one changes the hub.
      actor->flush();
      handled = true;
    }
    // Time has passed while inputs were handled, so the shutdown and the tick are checked again
    // before the task may wait.
    if (handled) continue;
    if (rt::Clock::now() >= due) {
      due = rt::Clock::now() + std::chrono::seconds(1);
      actor->flush();
      continue;
    }

    auto next = co_await inputs.recv_or_wake();
    if (next) {
      actor->handle(std::move(*next));
      actor->flush();
    } else if (next.error() == rt::mpsc::WakeReason::closed) {
      co_return;  // every Machine is gone
    } else {
      // A tick; a change of the shutdown signal is handled at the top of
      // the loop.
      due = rt::Clock::now() + std::chrono::seconds(1);
      actor->flush();
    }
  }
}

boost::asio::awaitable<void> Actor::stop(rt::mpsc::Receiver<Input>& inputs) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Shutting down only queues work in the hub. The flush that follows starts it; without that, the
  // saves this loop waits for would never run.
  hub_->shut_down();
  flush();
  // The connection's end and the history's saves come back as inputs; the
  // rest is for a server that goes on and is dropped. A connection whose
  // peer takes nothing is cut at the first limit, a save gets until the
  // second.
  const auto started = rt::Clock::now();
  bool cut = false;
  // The tick bounds how late a limit is noticed when no input arrives: with the default of 5000 ms
  // the connection is cut about 100 ms later at most.
  rt::Interval ticks(std::chrono::milliseconds(100), rt::MissedTick::delay);
  while (!hub_->settled()) {
    const auto waited = rt::Clock::now() - started;
    if (waited >= stop_limits_.total) {
      LOG_WARN(kActorLog, "stopping without the end of the run: it did not come within {} ms",
               std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
      co_return;
    }
    // The flag makes sure the link is closed once, although this condition stays true on each
    // later pass. The loop then goes on, as the end of the connection and the save still have to
    // come in.
    if (!cut && waited >= stop_limits_.connection) {
      cut = true;
      if (auto* link = hub_->link()) {
        LOG_WARN(kActorLog, "the machine takes nothing: closing its connection at once");
        link->close();
      }
    }
    auto next = inputs.recv();
    auto tick = ticks.tick();
    auto ready = co_await (std::move(next) || std::move(tick));
    // Index 0 is an input, the other a tick. A tick only leads back to the checks at the top.
    if (ready.index() != 0) continue;
    auto& input = std::get<0>(ready);
    if (!input) co_return;
    // Other inputs are taken off the queue and dropped, so a late request to open a port cannot
    // start a new connection during the stop. Those let through may queue more work in the hub,
    // hence the flush after each.
    if (std::holds_alternative<input::Controller>(*input) || std::holds_alternative<input::Recorded>(*input) ||
        std::holds_alternative<input::Located>(*input)) {
      handle(std::move(*input));
      flush();
    }
  }
}

void Actor::handle(Input in) {
  // The input is visited by reference to this function's own copy, so the branches may move its
  // parts out. Callers must flush afterwards, or the hub's work, events and held answers stay
  // queued.
  std::visit(
      [this](auto& i) {
        using T = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<T, input::Connected>) {
          // The socket is entered before the hub hears of the client and before the pending
          // request is sent, because events for an id that is not in the table are dropped.
          sockets_[i.client.socket_id] = Socket{i.socket, i.client.device_id};
          hub_->connect(i.client);
          auto pending = pairing_ ? pairing_->pending() : std::nullopt;
          if (pending && pending->waiting) emit_to(i.client.socket_id, "pair:request", pending->payload);
        } else if constexpr (std::is_same_v<T, input::Disconnected>) {
          sockets_.erase(i.socket_id);
          hub_->disconnect(i.socket_id);
        } else if constexpr (std::is_same_v<T, input::List>) {
          // Listing ports can block, so it runs on the pool. The socket's id travels with the job
          // and comes back in `PortsListed`, so the hub knows who asked.
          start_blocking([lister = lister_, machine = machine_, id = std::move(i.socket_id)]() mutable {
            machine.send(Input{input::PortsListed{std::move(id), lister()}});
          });
        } else if constexpr (std::is_same_v<T, input::Open>) {
          // The hub decides first and takes the ack with it. A port is opened only when it returns
          // one.
          if (auto to_open = hub_->open(std::move(i.requester), i.port, i.options, std::move(i.ack)))
            open(to_open->port, to_open->options);
        } else if constexpr (std::is_same_v<T, input::Close>) {
          hub_->close(i.client, i.port, std::move(i.ack));
        } else if constexpr (std::is_same_v<T, input::Forget>) {
          hub_->forget(i.client, i.port, std::move(i.ack));
        } else if constexpr (std::is_same_v<T, input::Command>) {
          hub_->command(i.client, i.port, i.name, std::move(i.arguments), std::move(i.ack));
        } else if constexpr (std::is_same_v<T, input::Write>) {
          hub_->write(i.client, i.port, i.data, i.newline);
        } else if constexpr (std::is_same_v<T, input::LoadProgram>) {
          // One slot for both ways of answering: the hub's later answer and an
          // immediate refusal.
          auto slot = std::make_shared<std::optional<rt::oneshot::Sender<LoadReply>>>(std::move(i.reply));
          // The hub gets a copy of this function, and both copies share the one slot. The first
          // reply empties it and later ones do nothing, so an upload is answered at most once. The
          // reply is not sent here but held until the end of the next flush.
          auto answer = [slot, held = held_answers_](LoadReply reply) {
            if (!*slot) return;
            auto sender = std::make_shared<rt::oneshot::Sender<LoadReply>>(std::move(**slot));
            slot->reset();
            auto shared = std::make_shared<LoadReply>(std::move(reply));
            held->push_back([sender, shared] { (void)sender->send(std::move(*shared)); });
          };
          auto refusal = hub_->load_program(i.port, i.name, std::move(i.device), std::move(i.extra),
                                            std::move(i.program), answer, std::move(i.early));
          if (refusal) answer(std::unexpected(std::move(*refusal)));
        } else if constexpr (std::is_same_v<T, input::JobRequest>) {
          hub_->job_request(i.client, i.event, std::move(i.arguments), std::move(i.ack));
        } else if constexpr (std::is_same_v<T, input::Validated>) {
          hub_->validated(std::move(i.result));
        } else if constexpr (std::is_same_v<T, input::Prepared>) {
          hub_->prepared(std::move(i.result));
        } else if constexpr (std::is_same_v<T, input::Stored>) {
          hub_->stored(std::move(i.result));
        } else if constexpr (std::is_same_v<T, input::MachineSettingSaved>) {
          hub_->machine_setting_saved(i.settings);
        } else if constexpr (std::is_same_v<T, input::ToolSettingsChanged>) {
          hub_->tool_settings_changed();
        } else if constexpr (std::is_same_v<T, input::JobEvent>) {
          std::vector<json::Value> arguments;
          arguments.push_back(std::move(i.event));
          emit_to_all(SharedEvent{"job:event", std::move(arguments), {}});
        } else if constexpr (std::is_same_v<T, input::PairingChanged>) {
          pairing_changed();
        } else if constexpr (std::is_same_v<T, input::Opened>) {
          opened(i.port, i.options, std::move(i.result));
        } else if constexpr (std::is_same_v<T, input::PortsListed>) {
          if (!i.result) {
            LOG_ERROR(kActorLog, "cannot list the serial ports: {}", i.result.error().message);
          } else {
            hub_->ports_listed(i.socket_id, std::move(*i.result));
          }
        } else if constexpr (std::is_same_v<T, input::Controller>) {
          hub_->controller(i.connection, std::move(i.output));
          // A controller's output can leave the hub wanting a port opened again. It is collected
          // here and takes the same path as a client's request.
          if (auto reopen = hub_->take_to_open()) open(reopen->port, reopen->options);
        } else if constexpr (std::is_same_v<T, input::Estimated>) {
          hub_->estimated(i.generation, std::move(i.estimate));
        } else if constexpr (std::is_same_v<T, input::Planned>) {
          hub_->planned(std::move(i.result));
        } else if constexpr (std::is_same_v<T, input::Located>) {
          hub_->located(std::move(i.result));
        } else if constexpr (std::is_same_v<T, input::MachineLimits>) {
          (void)i.reply.send(hub_->machine_limits());
        } else if constexpr (std::is_same_v<T, input::HoldJob>) {
          (void)i.reply.send(hub_->hold_job());
        } else if constexpr (std::is_same_v<T, input::ResetJob>) {
          hub_->reset_job(i.reset);
          (void)i.done.send(true);
        } else if constexpr (std::is_same_v<T, input::Recorded>) {
          hub_->recorded();
        }
      },
      in);
}

void Actor::emit_to(const std::string& socket_id, std::string_view event, json::Value payload) {
  auto it = sockets_.find(socket_id);
  // The socket may have gone since the event was made, which is no error.
  if (it == sockets_.end()) return;
  std::vector<json::Value> arguments;
  arguments.push_back(std::move(payload));
  it->second.handle->emit(event, std::move(arguments));
}

void Actor::emit_to_all(const SharedEvent& shared) {
  // The handles are taken first: sending never reaches back into the
  // sockets' table, but the table is not walked while the sockets run.
  std::vector<std::shared_ptr<Sockets>> handles;
  handles.reserve(sockets_.size());
  for (const auto& [id, socket] : sockets_) handles.push_back(socket.handle);
  for (const auto& handle : handles) handle->emit_shared(shared);
}

void Actor::pairing_changed() {
  if (!pairing_) return;
  const auto devices = pairing_->device_ids();
  for (const auto& [id, socket] : sockets_) {
    if (std::find(devices.begin(), devices.end(), socket.device_id) != devices.end()) continue;
    LOG_INFO(kActorLog, "closing the connection of a revoked device");
    // The entry stays in the table until the `Disconnected` input arrives. Erasing it here would
    // invalidate the iterator of this loop.
    socket.handle->disconnect();
  }
  auto pending = pairing_->pending();
  if (pending && pending->waiting) {
    // A change of the devices alone can also lead here while the same request still waits.
    // Comparing the ids keeps the apps from being asked twice for one request.
    if (announced_pairing_ != pending->request_id) {
      std::vector<json::Value> arguments;
      arguments.push_back(pending->payload);
      emit_to_all(SharedEvent{"pair:request", std::move(arguments), {}});
    }
    announced_pairing_ = pending->request_id;
  } else {
    announced_pairing_.reset();
  }
}

void Actor::open(const std::string& port, const ConnectionOptions& options) {
  // Other controller types are refused through the same hub call that reports a failed open, and
  // the port is never touched.
  if (!equals_ignoring_ascii_case(options.controller_type, "grbl")) {
    hub_->opened(port, options, OpenResult(std::string("Not supported controller: ") + options.controller_type));
    return;
  }
  // The job outlives this call, so it owns copies of the port and the options. They come back with
  // the result in `Opened`, because the actor itself keeps no record of an open under way.
  start_blocking([opener = opener_, machine = machine_, port, options]() mutable {
    auto result = opener(port, options);
    machine.send(Input{input::Opened{std::move(port), std::move(options), std::move(result)}});
  });
}

void Actor::opened(const std::string& port, const ConnectionOptions& options, TransportResult result) {
  if (!result) {
    hub_->opened(port, options, OpenResult(result.error().message));
    return;
  }
  // The number is only reserved here. `connections_` moves on after a successful start, so a
  // failed attempt leaves the number to the next one.
  const std::uint64_t id = connections_ + 1;
  // Each output carries the number of its connection, so the hub can tell it from output of an
  // earlier one. Output that arrives before hub_->opened below waits in the queue, as the actor's
  // task is still busy here, so the hub knows the number before it sees any.
  auto on_output = [machine = machine_, id](std::span<native::controller::Output> outputs) {
    std::vector<Input> inputs;
    inputs.reserve(outputs.size());
    for (auto& output : outputs) inputs.push_back(Input{input::Controller{id, std::move(output)}});
    machine.send_all(inputs);
  };
  auto started = native::controller::start(std::move(*result), hub_->tool_change_config(), std::move(on_output));
  if (!started) {
    hub_->opened(port, options, OpenResult(started.error().message));
    return;
  }
  connections_ = id;
  hub_->opened(port, options, OpenResult(OpenedConnection{started->connection.link(), started->snapshot, id}));
  // The controller thread runs on detached; its end arrives as a Closed output.
}

void Actor::flush() {
  // Each call takes over everything the hub has queued, and the locals own it from here on. The
  // jobs can finish in a different order from the one in which they are started.
  QueuedWork work = hub_->take_work();
  for (auto& save : work.history) {
    // The hub holds the run's end back from the apps until it is saved.
    start_blocking([save = std::move(save), machine = machine_]() mutable {
      auto saved = save();
      if (saved) {
        LOG_INFO(kActorLog, "recorded the job {} ({})", saved->id, saved->outcome);
      } else {
        LOG_WARN(kActorLog, "cannot record the job: {}", saved.error().chain());
      }
      // Sent after a failed save as well. Without it the hub would go on holding back the run's
      // end, and a stop would wait until its total limit.
      machine.send(Input{input::Recorded{}});
    });
  }
  for (auto* queue : {&work.plans, &work.lookups, &work.stores, &work.validations, &work.starts}) {
    for (auto& job : *queue) {
      start_blocking([job = std::move(job), machine = machine_]() mutable { machine.send(job()); });
    }
  }
  if (work.estimate) {
    start_blocking([job = std::move(*work.estimate), machine = machine_]() mutable { machine.send(job()); });
  }

  // The state is published before the apps hear of its change and before an
  // upload is answered: whoever acts on an event or an answer finds the
  // served job as they say.
  if (auto health = hub_->health_if_changed()) {
    // The new value is compared with the published one, and returning false reports no change, so
    // readers are not woken for a health report that says the same.
    publishers_.health.send_if_modified([&health](json::Value& current) {
      if (current == *health) return false;
      current = std::move(*health);
      return true;
    });
  }

  const std::uint64_t generation = hub_->served_generation();
  auto loaded = hub_->loaded_sha256();
  // Both fields start empty, so the first flush publishes in any case. The nested optional of
  // `published_loaded_` keeps "nothing published yet" apart from "published with no program
  // loaded". After that a difference in either one is enough.
  if (published_generation_ != generation || published_loaded_ != loaded) {
    publishers_.served.send_replace(hub_->served());
    published_generation_ = generation;
    published_loaded_ = std::move(loaded);
  }

  auto port = hub_->open_port();
  publishers_.open_port.send_if_modified([&port](std::optional<std::string>& current) {
    if (current == port) return false;
    current = std::move(port);
    return true;
  });

  // Each event is written out once, however many sockets it goes to.
  for (auto& e : hub_->take_emits()) {
    SharedEvent shared{std::move(e.event), std::move(e.arguments), {}};
    // A missing list means every socket, while a list that is present but empty reaches none.
    if (!e.recipients) {
      emit_to_all(shared);
      continue;
    }
    for (const auto& id : *e.recipients) {
      auto it = sockets_.find(id);
      if (it != sockets_.end()) it->second.handle->emit_shared(shared);
    }
  }
  // The list is swapped for an empty one before the answers run, so an answer added meanwhile
  // waits for the next flush and does not disturb this loop.
  for (auto& answer : std::exchange(*held_answers_, {})) answer();
}

}  // namespace native::service
