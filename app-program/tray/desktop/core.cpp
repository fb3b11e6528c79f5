/*
 * Runs the server inside this process by driving coroutines on a private runtime, each call
 * blocking until its coroutine is done. Whether a server is hosted is held in one optional: start
 * fills it, stop empties it, and the queries read it. While it is empty, the state comes from an
 * HTTP request to the configured port, so a server run by another process can still be shown.
 */
#include "tray/desktop/core.hpp"

#include <optional>

#include "json/text.hpp"
#include "json/value.hpp"
#include "server/local/client.hpp"
#include "server/local/pair.hpp"
#include "server/logging/logging.hpp"
#include "server/run.hpp"
#include "server/run_facts.hpp"
#include "server/runtime/runtime.hpp"

namespace tray::desktop {

namespace core_detail {
constexpr const char* kCoreLog = "vantrel_core::tray::desktop";
}  // namespace core_detail

// Members are destroyed in reverse order, so the server goes before the runtime here too. Move
// assignment relies on that, because it deletes the old Impl without running ~Core's body. Keep
// server declared after runtime.
struct Core::Impl {
  std::unique_ptr<rt::Runtime> runtime;
  config::RunArgs args;
  std::optional<run::Server> server;
};

Core::Core(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Core::Core(Core&&) noexcept = default;
Core& Core::operator=(Core&&) noexcept = default;
Core::~Core() {
  // A moved-from Core holds no Impl.
  if (!impl_) return;
  // The server goes before the runtime its tasks run on; dropping the
  // runtime then ends whatever task is still left.
  impl_->server.reset();
  impl_->runtime.reset();
}

support::Result<Core> Core::make(config::RunArgs args) {
  auto runtime = rt::Runtime::create();
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  auto impl = std::make_unique<Impl>();
  impl->runtime = std::move(*runtime);
  impl->args = std::move(args);
  return Core(std::move(impl));
}

bool Core::hosted() const { return impl_->server.has_value(); }

std::uint16_t Core::listening_port() const { return impl_->server ? impl_->server->port : 0; }

void Core::start() {
  if (impl_->server) return;
  const config::RunArgs& args = impl_->args;
  // The coroutine uses args by reference through the lambda's closure. Both outlive it, because
  // block_on returns only after it has finished and the closure lasts to the end of this
  // statement.
  auto started = impl_->runtime->block_on([&args]() -> boost::asio::awaitable<support::Result<run::Server>> {
    auto driver = run::driver_command(args);
    if (!driver) co_return std::unexpected(std::move(driver.error()));
    run::StartOptions options{std::move(*driver), run::SupervisorTimings{}, args};
    co_return co_await run::start(std::move(options));
  }());
  // The optional stays empty on failure, so a later start() tries again from the beginning.
  if (!started) {
    LOG_ERROR(core_detail::kCoreLog, "the server could not start: {}", started.error().chain());
    return;
  }
  impl_->server.emplace(std::move(*started));
}

void Core::stop() {
  if (!impl_->server) return;
  // The server is moved out and the optional emptied before the wait, so hosted() is already false
  // whatever the stop does.
  run::Server server = std::move(*impl_->server);
  impl_->server.reset();
  LOG_INFO(core_detail::kCoreLog, "stopping the server");
  impl_->runtime->block_on(run::stop(std::move(server)));
}

// Anything but a JSON object with a string "driver" counts as Stopped. An unknown word counts as
// Starting, so {"driver":"restarting"} gives Starting and {"driver":1} gives Stopped.
ServerState state_of_health(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return ServerState::Stopped;
  auto it = parsed->find("driver");
  if (it == parsed->end() || !it->is_string()) return ServerState::Stopped;
  const auto& text = it->get_ref<const std::string&>();
  if (text == "running") return ServerState::Running;
  if (text == "degraded") return ServerState::NotResponding;
  return ServerState::Starting;
}

Snapshot Core::snapshot() const {
  if (impl_->server) {
    // A hosted server without a driver link has no state to ask for and is shown as running.
    if (!impl_->server->link) return {true, ServerState::Running};
    switch (impl_->server->link->status().state) {
      case driver::State::starting: return {true, ServerState::Starting};
      case driver::State::running: return {true, ServerState::Running};
      case driver::State::degraded: return {true, ServerState::NotResponding};
      case driver::State::restarting: return {true, ServerState::Starting};
      default: return {true, ServerState::Stopped};
    }
  }
  const std::uint16_t port = impl_->args.port;
  auto reply = impl_->runtime->block_on(local::request(port, "GET", "/api/health"));
  if (!reply) return {false, ServerState::Stopped};
  return {false, state_of_health(reply->body)};
}

void Core::open_pairing_window() const {
  const std::uint16_t port = impl_->args.port;
  auto opened = impl_->runtime->block_on(local::pair(port));
  if (!opened) LOG_WARN(core_detail::kCoreLog, "open pairing window failed: {}", opened.error().chain());
}

bool Core::job_running() const { return impl_->server && impl_->server->link && impl_->server->link->job_active(); }

}  // namespace tray::desktop
