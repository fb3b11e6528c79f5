#pragma once
// The server's identity and trust as the start composes them: the state file
// (loaded or migrated, reset on request), the TLS certificate when TLS is on,
// and the pairing service with its at-boot window.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/config.hpp"
#include "server/http/tls.hpp"
#include "support/error.hpp"

namespace pairing {
class PairingService;
}

namespace run {

// The wall clock in milliseconds since the Unix epoch, as the services take it.
std::int64_t clock_ms();

struct Trust {
  std::shared_ptr<pairing::PairingService> pairing;
  // Present when TLS is on.
  std::optional<tls::TlsMaterial> tls;
  // The local app's token; present only when the menu-bar app hosts the server.
  std::optional<std::string> local_token;
};

// Whether the server speaks TLS: --no-tls, else --tls, else the .cncrc
// "tls": {"enabled": false} turns it off, else on.
bool tls_enabled(const config::RunArgs& args, const nlohmann::json* cncrc);

// Must run on a runtime thread (the pairing service starts its timers there).
support::Result<Trust> compose_trust(const config::RunArgs& args, const std::filesystem::path& data_dir,
                                     const nlohmann::json* cncrc);

}  // namespace run
