/*
 * Sets up what the server's trust rests on: the stored pairing state, the TLS material and the
 * pairing service. The state file is loaded and, on request, reset before TLS is prepared; only
 * then does the service take over both state and file. Later changes go through the service's
 * mutate.
 */
#include "server/run_trust.hpp"

#include <nlohmann/json.hpp>

#include "server/logging/logging.hpp"
#include "server/pairing/service.hpp"
#include "server/pairing/state_file.hpp"
#include "server/run_facts.hpp"
#include "server/timefmt.hpp"

namespace run {

namespace {
constexpr const char* kRunTrustLog = "vantrel_core::run";
constexpr std::uint64_t kBootWindowSeconds = 600;

support::Result<tls::TlsMaterial> prepare_tls(const config::RunArgs& args, const std::filesystem::path& data_dir) {
  const auto cert_path = data_dir / "vantrel-cert.pem";
  const auto key_path = data_dir / "vantrel-key.pem";
  if (args.regenerate_tls_cert) {
    LOG_WARN(kRunTrustLog, "--regenerate-tls-cert: paired devices must pair again");
    // A removal that fails ends the start, so the old certificate is not silently used again.
    if (auto removed = tls::remove_cert(cert_path, key_path); !removed) return support::fail(std::move(removed.error()));
  }
  auto material = tls::ensure_cert(cert_path, key_path, host_name(), local_addresses());
  if (!material) return support::fail(std::move(material.error()).context("TLS certificate"));
  LOG_INFO(kRunTrustLog, "TLS enabled ({} certificate), fingerprint sha256:{}", material->newly_made ? "new" : "existing",
           material->fingerprint);
  // Whole seconds, rounded down: 61,999 ms gives 61.
  const std::int64_t now_s = clock_ms() / 1000;
  // 30 days left gives no warning, 29 does. It is only a warning; the start goes on.
  if (const auto days = material->days_left(now_s); days < 30)
    LOG_WARN(kRunTrustLog, "TLS certificate expires in {} days: restart with --regenerate-tls-cert, then pair devices again",
             days);
  return material;
}
}  // namespace

std::int64_t clock_ms() { return timefmt::now_ms(); }

// --no-tls beats --tls, and both beat the configuration. There, only an explicit `no` turns TLS
// off; any other setting leaves it on.
bool tls_enabled(const config::RunArgs& args, const nlohmann::json* cncrc) {
  if (args.no_tls) return false;
  if (args.tls) return true;
  return config::configured_tls(cncrc) != config::TlsSetting::no;
}

support::Result<Trust> compose_trust(const config::RunArgs& args, const std::filesystem::path& data_dir,
                                     const nlohmann::json* cncrc) {
  Trust trust;
  state::StateFile file(data_dir / "vantrel-core.json");
  auto core = file.load_or_migrate(cncrc);
  if (!core) return support::fail(std::move(core.error()).context("reading " + file.path().string()));
  if (args.reset_pairing) {
    LOG_WARN(kRunTrustLog, "--reset-pairing: forgetting every paired device");
    core->paired_devices.clear();
    core->pending_pairing_request.reset();
    // Written at once, so the reset holds on disk even if preparing TLS then fails.
    if (auto saved = file.save(*core); !saved) return support::fail(std::move(saved.error()));
  }

  if (tls_enabled(args, cncrc)) {
    auto material = prepare_tls(args, data_dir);
    // A TLS failure ends the start; it never falls back to clear text.
    if (!material) return support::fail(std::move(material.error()));
    trust.tls = std::move(*material);
  } else {
    LOG_WARN(kRunTrustLog, "TLS disabled: pairing tokens and G-code travel in clear text on the network");
  }

  // The state and its file are moved into the service, so `core` and `file` must not be used below
  // this line.
  trust.pairing = pairing::PairingService::start(std::move(*core), std::move(file), &clock_ms);
  if (args.app_hosted) {
    const std::string name = host_name();
    // mutate hands back what the callback returns, here the token for the local app.
    trust.local_token = trust.pairing->mutate(
        [&](pairing::PairingState& s, std::int64_t now) { return s.local_app_token(name, now); });
  }
  if (args.pairing_at_boot) {
    // The check and the opening share one mutate call, so both act on the same state. The window
    // is opened for 600 seconds, and only if a device is already paired.
    trust.pairing->mutate([](pairing::PairingState& s, std::int64_t now) {
      if (!s.core().paired_devices.empty())
        s.open_window(std::nullopt, pairing::WindowReason::Boot, kBootWindowSeconds, now);
    });
  }
  return trust;
}

}  // namespace run
