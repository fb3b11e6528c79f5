#pragma once
// The parts of the native machine that start-up composes before the hub: the
// machine configuration store, the remembered connection, and the port lister
// and opener (real ports, or the simulated machine).

#include <filesystem>
#include <optional>

#include "json/value.hpp"
#include "server/config.hpp"
#include "server/machine/connection.hpp"
#include "server/native/service/actor.hpp"
#include "server/native/service/opener.hpp"

namespace run {

struct NativeParts {
  machine::store::ConfigStore config;
  machine::connection::MachineConnection connection;
  native::service::Opener opener;
  native::service::PortLister lister;
};

// Opens the configuration store (failing with "the machine configuration"),
// and with the simulated machine remembers "simulator" so that the reconnect
// opens it.
support::Result<NativeParts> native_machine_parts(const config::RunArgs& args, const std::filesystem::path& data_dir,
                                                  const std::optional<json::Value>& cncrc);

// The opener of the simulated machine: only "simulator" answers.
native::service::TransportResult open_machine(const std::string& port, double time_scale);
// The port list of the simulated machine.
std::vector<native::service::PortInfo> simulator_port();

}  // namespace run
