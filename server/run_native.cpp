#include "server/run_native.hpp"

#include "server/simulator/simulated.hpp"

namespace run {

native::service::TransportResult open_machine(const std::string& port, double time_scale) {
  if (port != "simulator")
    return cnc_controller::transport::io_fail(cnc_controller::transport::ErrorKind::NotFound,
                                              "no machine at " + port + ", only the simulator");
  return std::unique_ptr<cnc_controller::transport::Transport>(simulator::Simulated::create(time_scale));
}

std::vector<native::service::PortInfo> simulator_port() {
  return {native::service::PortInfo{"simulator", cnc_controller::transport::serial::UsbInfo{"Vantrel"}, false}};
}

support::Result<NativeParts> native_machine_parts(const config::RunArgs& args, const std::filesystem::path& data_dir,
                                                  const std::optional<json::Value>& cncrc) {
  auto store = machine::store::ConfigStore::in_directory(data_dir, cncrc);
  if (!store) return support::fail(std::move(store.error()).context("the machine configuration"));
  machine::connection::MachineConnection connection(*store);
  if (args.simulated_machine) {
    const auto options = connection.options_for("simulator", json::Value());
    if (auto saved = connection.opened("simulator", options); !saved) return support::fail(std::move(saved.error()));
    constexpr double kTimeScale = 1.0;
    auto simulated = [](const std::string& port, const native::service::ConnectionOptions&) {
      return open_machine(port, kTimeScale);
    };
    return NativeParts{*store, connection, native::service::network_aware(simulated),
                       [] { return native::service::PortsResult(simulator_port()); }};
  }
  return NativeParts{*store, connection, native::service::machine_opener(),
                     [] { return cnc_controller::transport::serial::list_ports(); }};
}

}  // namespace run
