// vantrel-app: the server in this process, behind a status item in the menu
// bar (on a system without one, behind the headless desktop of tray/).

#include <string>
#include <variant>
#include <vector>

#include "server/cli.hpp"
#include "server/process_start.hpp"
#include "tray/app.hpp"

int main(int argc, char** argv) {
  process_start::prepare();
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = config::parse_run_options(args, "vantrel-app", tray::app::kAbout);
  if (const auto* exit = std::get_if<config::ParseExit>(&parsed)) {
    process_start::write_all(1, exit->out);
    process_start::write_all(2, exit->err);
    return exit->status;
  }
  auto result = tray::app::run(std::get<config::RunArgs>(parsed));
  if (!result) {
    process_start::write_all(2, result.error().report() + "\n");
    return 1;
  }
  return 0;
}
