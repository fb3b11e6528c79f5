// vantrel-core: the headless server and its command-line tools.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "server/cli.hpp"
#include "server/local/pair.hpp"
#include "server/logging/logging.hpp"
#include "server/paths.hpp"
#include "server/process_start.hpp"
#include "server/run.hpp"
#include "server/runtime/runtime.hpp"
#include "server/service/service.hpp"
#include "server/update/apply.hpp"
#include "support/error.hpp"

namespace {

// Every connection takes a descriptor: the server may use as many as the
// system lets it, not the small default that a shell hands down.
void raise_descriptor_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == rl.rlim_max) return;
  const rlim_t before = rl.rlim_cur;
  rl.rlim_cur = rl.rlim_max;
#ifdef __APPLE__
  // macOS refuses a soft limit above OPEN_MAX, whatever the hard one says.
  rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, OPEN_MAX);
#endif
  if (rl.rlim_cur <= before) return;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    LOG_WARN("vantrel_core::run", "cannot raise the descriptor limit above {}", before);
    return;
  }
  LOG_DEBUG("vantrel_core::run", "descriptor limit raised from {} to {}", before, rl.rlim_cur);
}

support::Result<void> serve(const config::RunArgs& args) {
  logging::init(args.verbose, args.log_file);
  raise_descriptor_limit();
  paths::log_take_over(paths::take_over_home_install(args.config));
  auto runtime = rt::Runtime::create();
  if (!runtime) return std::unexpected(runtime.error());
  auto result = (*runtime)->block_on(run::run_until_signal(args));
  runtime->reset();  // ends every task still pending
  return result;
}

support::Result<void> dispatch(const config::Cli& cli) {
  if (!cli.command || std::holds_alternative<config::command::Run>(*cli.command)) return serve(cli.run);
  if (std::holds_alternative<config::command::Pair>(*cli.command)) {
    logging::init(cli.run.verbose, std::nullopt);  // pair always logs to standard error
    auto runtime = rt::Runtime::create();
    if (!runtime) return std::unexpected(runtime.error());
    auto result = (*runtime)->block_on(local::pair(std::get<config::command::Pair>(*cli.command).port));
    runtime->reset();
    return result;
  }
  if (const auto* service = std::get_if<config::command::Service>(&*cli.command))
    return service::execute(service->action, cli.run);
  const auto& apply = std::get<config::command::UpdateApply>(*cli.command);
  if (!apply.plan) return support::fail("the update task runs on Windows only");
  return update::apply::run(*apply.plan);
}

}  // namespace

int main(int argc, char** argv) {
  process_start::prepare();
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = config::parse_cli(args);
  if (const auto* exit = std::get_if<config::ParseExit>(&parsed)) {
    process_start::write_all(1, exit->out);
    process_start::write_all(2, exit->err);
    return exit->status;
  }
  auto result = dispatch(std::get<config::Cli>(parsed));
  if (!result) {
    process_start::write_all(2, result.error().report() + "\n");
    return 1;
  }
  return 0;
}
