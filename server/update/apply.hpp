#pragma once
// The update-apply run: the helper copy of vantrel-core that stops the
// running server, swaps the installation to the new version, starts it,
// watches its health, and puts the old version back when it does not prove
// itself. It leaves its verdict beside the plan and records a failure in the
// update settings, so that the server started afterwards can tell the outcome.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "json/fwd.hpp"
#include "server/update/handover.hpp"
#include "support/error.hpp"

namespace update::apply {

// How the run stops and starts a server; both block until done.
class Strategies {
 public:
  virtual ~Strategies() = default;
  virtual std::expected<void, std::string> stop(const handover::Plan& plan) = 0;
  virtual std::expected<void, std::string> start(const handover::Plan& plan) = 0;
};

// The platform's: launchd and the menu-bar app; systemd and the Windows task
// are refused with "the {kind} strategy is not supported yet".
class PlatformStrategies final : public Strategies {
 public:
  std::expected<void, std::string> stop(const handover::Plan& plan) override;
  std::expected<void, std::string> start(const handover::Plan& plan) override;
};

// One health question: the body of a 2xx answer as JSON (null when it is not
// JSON), or none when there was no answer.
using Probe = std::function<boost::asio::awaitable<std::optional<json::Value>>(std::uint16_t port)>;
// GET /api/health on 127.0.0.1 through the loopback client, within 3 s.
boost::asio::awaitable<std::optional<json::Value>> probe(std::uint16_t port);

struct End {
  handover::Verdict::End kind = handover::Verdict::End::up;
  std::string reason;  // empty when up
};

// The apply sequence. Strategies run on the blocking pool.
boost::asio::awaitable<End> apply(const handover::Plan& plan, Strategies& strategies, Probe probe_with = probe);
// Every step tried: stop the new server (when asked), switch back, record, start the old one.
boost::asio::awaitable<End> roll_back(const handover::Plan& plan, Strategies& strategies, std::string reason,
                                      bool stop_first);
// The failure into the plan's settings file; a failure of that is logged.
void record(const handover::Plan& plan, const std::string& reason);

// The command: reads the plan, logs to its log file, runs the sequence on a
// runtime of its own, and leaves the verdict beside the plan. Success only
// when the new version is up.
support::Result<> run(const std::filesystem::path& plan_file);

}  // namespace update::apply
