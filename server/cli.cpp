/*
 * Turns an argument vector into either run options, with a command where one was named, or a
 * ParseExit holding a status and the text to print. Both entry points declare the run options on a
 * CLI11 app bound to a RawOptions, refuse switches written with a value, parse, and then copy the
 * raw values into RunArgs. That order is needed: CLI11 writes through references while it parses,
 * and the option counts and parse order mean nothing before it. CLI11's parse exceptions become
 * results here, status 0 for help and version, 2 for a usage error.
 */
#include "server/cli.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "server/run_facts.hpp"
#include "support/utf8.hpp"

namespace fs = std::filesystem;

namespace config {
namespace {

// A port is written in decimal: an optional "+" and digits, up to 65535.
std::optional<int> decimal_port(const std::string& text) {
  // A sign is skipped, not required, so "+80" gives 80 and "010" gives 10. Empty text and a lone
  // "+" both leave the index at the end and are refused below.
  std::size_t i = text.starts_with('+') ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
    // Checked after each digit, so the value never exceeds 655359 before it is refused and a very
    // long run of digits cannot overflow. For "65536" the last step makes 6553 * 10 + 6, which is
    // over the limit.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<int>(value);
}

// CLI11 takes an empty string from a validator as success and any other text as the error message.
// The option stays bound to a string, so decimal_port decides what counts as a number, not CLI11's
// own integer conversion.
const CLI::Validator kPort(
    [](std::string& value) {
      return decimal_port(value) ? std::string() : "Value " + value + " not in range 0 to 65535";
    },
    "PORT");

const CLI::Validator kUtf8(
    [](std::string& value) { return support::valid_utf8(value) ? std::string() : std::string("invalid UTF-8"); },
    "TEXT");

// Options of this group are accepted but left out of the help. CLI11's own
// way of hiding an option (the empty group) also drops its name from every
// error about it, so they keep a named group that the help skips.
constexpr const char* kHiddenGroup = "Hidden";

class HelpFormatter final : public CLI::Formatter {
 public:
  // An empty string drops the group's heading together with its options. The other groups go to
  // the base class unchanged.
  std::string make_group(std::string group, bool is_positional, std::vector<const CLI::Option*> opts) const override {
    if (group == kHiddenGroup) return {};
    return CLI::Formatter::make_group(std::move(group), is_positional, std::move(opts));
  }
};

// The help of `app` itself. CLI11's App::help hands over to the subcommand
// that was parsed, which for the `help` subcommand is `help` itself.
std::string own_help(const CLI::App& app) {
  return app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
}

// Gathers the long names of the switches of `app` and, by recursion, of its subcommands at every
// depth. Short names are left out because the caller looks only at arguments that start with "--".
void collect_switches(const CLI::App& app, std::vector<std::string>& names) {
  for (const CLI::Option* opt : app.get_options()) {
    // An option that can expect no value at all is a switch; one such as --port expects at least
    // one and is skipped.
    if (opt->get_expected_max() != 0) continue;
    for (const std::string& name : opt->get_lnames()) names.push_back("--" + name);
  }
  // The filter that accepts everything is needed: without one, get_subcommands returns just the
  // subcommands already parsed, and at this point there are none.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) collect_switches(*sub, names);
}

// A switch takes no value: CLI11 would read "--tls=no" as a value for the
// flag (and "--verbose=3" as a count), which is never what was meant.
std::optional<std::string> switch_given_a_value(const CLI::App& app, const std::vector<std::string>& argv) {
  std::vector<std::string> switches;
  collect_switches(app, switches);
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // After a bare "--" the arguments are positional, so an equals sign there belongs to plain
    // text.
    if (arg == "--") break;
    const auto eq = arg.find('=');
    if (!arg.starts_with("--") || eq == std::string::npos) continue;
    // For "--tls=no" the equals sign is at 5, which gives the name "--tls" and the value "no".
    // "--port=9000" is split the same way but its name is not in the list, so it passes.
    const std::string name = arg.substr(0, eq);
    if (std::find(switches.begin(), switches.end(), name) != switches.end()) {
      return fmt::format("unexpected value '{}' for '{}' found; the switch takes no value", arg.substr(eq + 1),
                         name);
    }
  }
  return std::nullopt;
}

// Values land here first; RunArgs is filled from it after the parse.
struct RawOptions {
  // Text, not a number, so that kPort and later decimal_port see exactly what was typed. The
  // default must be a valid port too, as it takes the same conversion when no port is given.
  std::string port = "8000";
  std::string host = "0.0.0.0";
  std::string config, controller, watch_directory, driver, machine = "native", update_url, log_file;
  int verbose = 0;
  double simulator_time_scale = 1.0;
  std::string driver_timings;
  bool no_discovery = false, tls = false, no_tls = false, regenerate_tls_cert = false, reset_pairing = false,
       pairing_at_boot = false, simulated_machine = false;
  // These pointers belong to the CLI::App and are valid as long as it lives. They let
  // read_run_options tell an option that was given from one left at its default.
  CLI::Option* config_opt = nullptr;
  CLI::Option* controller_opt = nullptr;
  CLI::Option* watch_opt = nullptr;
  CLI::Option* driver_opt = nullptr;
  CLI::Option* update_opt = nullptr;
  CLI::Option* log_opt = nullptr;
  CLI::Option* tls_opt = nullptr;
  CLI::Option* no_tls_opt = nullptr;
};

// Binds each option to a field of `o` by reference, so `o` must stay in place and outlive the
// parse. The texts given to option_text replace what CLI11 would print after the name, so a
// default shown there must be kept equal to the one in RawOptions by hand.
void declare_run_options(CLI::App& app, RawOptions& o) {
  // Before any subcommand is added: subcommands take their parent's formatter.
  app.formatter(std::make_shared<HelpFormatter>());
  app.add_option("-p,--port", o.port, "Listen port")
      ->option_text("<PORT> [default: 8000]")
      ->check(kPort);
  app.add_option("-H,--host", o.host, "Listen address")->option_text("<HOST> [default: 0.0.0.0]")->check(kUtf8);
  o.config_opt = app.add_option("-c,--config", o.config,
                                "CNCjs config file (default: ~/.cncrc; on macOS in ~/Library/Application "
                                "Support/Vantrel). The core keeps its own state next to it")
                     ->option_text("<CONFIG>");
  o.controller_opt =
      app.add_option("--controller", o.controller, "CNC controller: Grbl, Marlin, Smoothie, TinyG or g2core")
          ->option_text("<CONTROLLER>")
          ->check(kUtf8);
  o.watch_opt = app.add_option("-w,--watch-directory", o.watch_directory, "Folder of G-code files offered to the app")
                    ->option_text("<WATCH_DIRECTORY>");
  app.add_flag("--no-discovery", o.no_discovery, "Do not advertise the server over Bonjour");
  o.tls_opt = app.add_flag("--tls", o.tls, "Serve HTTPS with the self-signed certificate paired apps pin (the default)");
  o.no_tls_opt = app.add_flag("--no-tls", o.no_tls,
                              "Serve plain HTTP (or set \"tls\": { \"enabled\": false } in the config file)");
  app.add_flag("--regenerate-tls-cert", o.regenerate_tls_cert,
               "Replace the certificate: every paired device must pair again");
  app.add_flag("--reset-pairing", o.reset_pairing, "Forget every paired device and open a first-boot pairing window");
  app.add_flag("--pairing-at-boot", o.pairing_at_boot,
               "Once a device is paired, open pairing for 10 minutes at every start, to anyone on the network: on "
               "a machine without screen or keyboard (the Raspberry Pi image), unplugging it and plugging it back "
               "in is how a new phone pairs when no paired device is at hand");
  o.driver_opt = app.add_option("--driver", o.driver,
                                "The machine driver's command line (default: vantrel-driver next to this program)")
                     ->option_text("<DRIVER> [env: VANTREL_DRIVER]")
                     ->envname("VANTREL_DRIVER")
                     ->check(kUtf8);
  // The environment variable is read just when the option is missing from the command line, and
  // its value goes through the same IsMember check. The match is exact, so "DRIVER" is refused.
  app.add_option("--machine", o.machine,
                 "Who drives the machine: the core itself (`native`), or the Node driver behind it\n"
                 "  native: The core speaks Socket.IO to the apps and drives the controller\n"
                 "  driver: The Node driver, started and supervised by the core, the apps' WebSocket "
                 "tunnelled to it")
      ->option_text("<MACHINE> [default: native] [env: VANTREL_MACHINE] [possible values: native, driver]")
      ->envname("VANTREL_MACHINE")
      ->check(CLI::IsMember({"native", "driver"}));
  o.update_opt = app.add_option("--update-url", o.update_url, "Where updates are published (rehearsals and tests)")
                     ->envname("VANTREL_UPDATE_URL")
                     ->check(kUtf8)
                     ->group(kHiddenGroup);
  o.log_opt = app.add_option("--log-file", o.log_file, "Write the log to this file instead of the standard error, rotating it")
                  ->option_text("<LOG_FILE>");
  app.add_flag("-v,--verbose", o.verbose, "More logging (-v, -vv, -vvv)");
  app.add_flag("--simulated-machine", o.simulated_machine,
               "Drive a simulated Grbl instead of a machine: the app's demo, and trying the core out")
      ->group(kHiddenGroup);
  app.add_option("--simulator-time-scale", o.simulator_time_scale,
                 "How many simulated seconds pass for the simulated machine in one real second")
      ->option_text("<SCALE> [default: 1]")
      ->check(CLI::Validator(
          [](const std::string& text) -> std::string {
            // Range alone lets "nan" through: every comparison with it is false.
            double v = 0;
            // The tests go from unreadable to unusable: "fast" fails the conversion, "nan" and
            // "inf" are not finite, and "0" is below the smallest scale.
            if (!CLI::detail::lexical_cast(text, v) || !std::isfinite(v) || v < 0.001 || v > 1e6)
              return "a number from 0.001 to 1000000";
            return {};
          },
          "SCALE"))
      ->group(kHiddenGroup);
  app.add_option("--driver-timings", o.driver_timings,
                 "The driver supervisor's eight durations in milliseconds, comma-separated, in place of "
                 "2000,30000,60000,45000,20000,60000,2000,5000 (tests)")
      ->option_text("<MS,...>")
      ->check(CLI::Validator(
          [](const std::string& text) -> std::string {
            // The parsed list is dropped here because a validator can only accept or refuse;
            // read_run_options parses the same text again for its numbers.
            if (!parse_driver_timings(text)) return "eight whole numbers of milliseconds from 1 to 3600000, comma-separated";
            return {};
          },
          "MS,..."))
      ->group(kHiddenGroup);
}

// Call it after a successful parse of the same `app` that `o` was declared on. Fields that are
// optional in RunArgs stay empty unless the option was given, which leaves the choice of a default
// to whoever reads them.
RunArgs read_run_options(const CLI::App& app, const RawOptions& o) {
  RunArgs a;
  a.port = static_cast<std::uint16_t>(decimal_port(o.port).value_or(8000));
  a.host = o.host;
  // The count is tested, not the text, so an option that was given is told apart from one that was
  // not, whatever its value.
  if (o.config_opt->count()) a.config = fs::path(o.config);
  if (o.controller_opt->count()) a.controller = o.controller;
  if (o.watch_opt->count()) a.watch_directory = fs::path(o.watch_directory);
  a.no_discovery = o.no_discovery;
  a.regenerate_tls_cert = o.regenerate_tls_cert;
  a.reset_pairing = o.reset_pairing;
  a.pairing_at_boot = o.pairing_at_boot;
  // These two can also come from the environment. Text from either source is taken, and so is an
  // option that counts as given although its value is empty.
  if (!o.driver.empty() || o.driver_opt->count()) a.driver = o.driver;
  a.machine = o.machine == "driver" ? MachineMode::driver : MachineMode::native;
  if (!o.update_url.empty() || o.update_opt->count()) a.update_url = o.update_url;
  if (o.log_opt->count()) a.log_file = fs::path(o.log_file);
  // Capped before the narrowing cast, since 256 repeated switches would otherwise wrap round to 0
  // and turn the extra logging off.
  a.verbose = static_cast<std::uint8_t>(std::min(o.verbose, 255));
  a.simulated_machine = o.simulated_machine;
  a.simulator_time_scale = o.simulator_time_scale;
  if (!o.driver_timings.empty()) a.driver_timings_ms = parse_driver_timings(o.driver_timings);
  // Of --tls and --no-tls, whichever comes later on the command line wins.
  if (o.tls || o.no_tls) {
    // Walks the options in the order they were met and keeps the last of the two. For "--tls
    // --no-tls" that is --no-tls, so tls ends false and no_tls true. With neither given both stay
    // false, and they are never both true.
    const CLI::Option* last = nullptr;
    for (const CLI::Option* opt : app.parse_order()) {
      if (opt == o.tls_opt || opt == o.no_tls_opt) last = opt;
    }
    a.tls = last == o.tls_opt;
    a.no_tls = last == o.no_tls_opt;
  }
  return a;
}

ParseExit usage_error(const CLI::App& app, std::string_view what) {
  // Usage errors leave the standard output text empty, so output piped to another program never
  // contains an error message.
  return ParseExit{2, "", fmt::format("error: {}\n\nUsage: {} [OPTIONS] [COMMAND]\n\nFor more information, try '--help'.\n",
                                      what, app.get_name())};
}
ParseExit usage_error(const CLI::App& app, const CLI::Error& e) { return usage_error(app, std::string_view(e.what())); }

// Keeps the file name of the first argument, "vantrel-core" for "/usr/local/bin/vantrel-core", so
// help shows the name the program was started by. The fallback covers an empty vector and an empty
// first argument.
std::string program_name(const std::vector<std::string>& argv, const std::string& fallback) {
  if (argv.empty() || argv[0].empty()) return fallback;
  return fs::path(argv[0]).filename().string();
}

// CLI11's parse for a vector takes arguments from the back, so they must arrive reversed.
// {program, "-p", "9000"} becomes {"9000", "-p"}: the program ends up last after the reversal,
// which is why the last element is removed.
std::vector<std::string> arguments_reversed(const std::vector<std::string>& argv) {
  std::vector<std::string> args(argv.rbegin(), argv.rend());
  if (!args.empty()) args.pop_back();  // the program itself
  return args;
}

}  // namespace

std::variant<Cli, ParseExit> parse_cli(const std::vector<std::string>& argv) {
  CLI::App app("Vantrel server", program_name(argv, "vantrel-core"));
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", std::string("vantrel-core ") + run::program_version(), "Print version");
  RawOptions raw;
  // Comes before the subcommands so that they inherit the formatter that hides the hidden group.
  declare_run_options(app, raw);

  // With fallthrough, an option the subcommand does not know is handed to its parent. That is how
  // "run --port 9000" reaches the port declared on the app.
  auto* run_cmd = app.add_subcommand("run", "Serve the app (the default)")->fallthrough();
  auto* pair_cmd = app.add_subcommand("pair", "Open a pairing window on the server running on this machine")->fallthrough();
  std::string pair_port = "8000";
  // Pair's own option takes "-p" after `pair`, before fallthrough could give it to the app. In "-p
  // 9000 pair -p 7000" both are set, each in its own string.
  auto* pair_port_opt = pair_cmd->add_option("-p,--port", pair_port)->option_text("<PORT>")->check(kPort);

  auto* service_cmd = app.add_subcommand("service", "Install or remove the server as a system service")->fallthrough();
  bool no_autostart = false;
  auto* install_cmd = service_cmd->add_subcommand("install", "Install and start the service")->fallthrough();
  install_cmd->add_flag("--no-autostart", no_autostart,
                        "Do not start the server with the machine; start it with `service start` (or, on Windows, "
                        "from the tray icon)");
  auto* uninstall_cmd = service_cmd->add_subcommand("uninstall", "Stop and remove the service")->fallthrough();
  auto* start_cmd = service_cmd->add_subcommand("start", "Start the installed service now")->fallthrough();
  auto* stop_cmd = service_cmd->add_subcommand("stop", "Stop the installed service until it is started again")->fallthrough();
  auto* autostart_cmd =
      service_cmd->add_subcommand("autostart", "Choose whether the server starts with the machine")->fallthrough();
  std::string state;
  autostart_cmd->add_option("STATE", state)->required()->check(CLI::IsMember({"on", "off"}));
  auto* service_help = service_cmd->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  std::vector<std::string> service_help_names;
  service_help->add_option("COMMAND", service_help_names);

  auto* apply_cmd = app.add_subcommand(
      "update-apply", "Replace this core by a staged version (run by the updater from a copy of the binary)")->fallthrough();
  std::string plan;
  bool windows_task = false;
  auto* plan_opt = apply_cmd->add_option("--plan", plan)->option_text("<PLAN>");
  auto* task_opt = apply_cmd->add_flag("--windows-task", windows_task,
                                       "Windows: the `\\Vantrel\\Update` task, which takes no plan (see `windows_task`)");
  // Giving both is a parse error, so the code after the parse has to handle just one of them or
  // neither.
  plan_opt->excludes(task_opt);

  auto* help_cmd = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  std::vector<std::string> help_names;
  help_cmd->add_option("COMMAND", help_names);

  // Zero is allowed at both levels: no command at the top leaves Cli::command empty, and `service`
  // alone gets an answer written below instead of CLI11's message.
  app.require_subcommand(0, 1);
  service_cmd->require_subcommand(0, 1);

  // Must precede the parse, which would accept the value and leave no trace of how it was written.
  if (auto wrong = switch_given_a_value(app, argv)) return usage_error(app, *wrong);
  try {
    app.parse(arguments_reversed(argv));
  } catch (const CLI::CallForHelp&) {
    // Help for whichever (sub)command asked for it.
    const CLI::App* target = &app;
    // Without a filter get_subcommands returns the parsed ones, so this follows the path on the
    // command line. For "service install --help" it goes from the app to service to install and
    // stops there.
    for (auto* sub = &app; sub;) {
      auto subs = sub->get_subcommands();
      if (subs.empty()) break;
      target = sub = subs.front();
    }
    return ParseExit{0, own_help(*target), ""};
  } catch (const CLI::CallForAllHelp&) {
    return ParseExit{0, app.help("", CLI::AppFormatMode::All), ""};
  } catch (const CLI::CallForVersion&) {
    return ParseExit{0, std::string("vantrel-core ") + run::program_version() + "\n", ""};
  } catch (const CLI::ParseError& e) {
    return usage_error(app, e);
  }

  if (help_cmd->parsed() || service_help->parsed()) {
    // Each name is looked up below the previous one: "help service install" goes from the app to
    // service, then to install. With no names the loop does nothing and the parent's own help is
    // printed.
    const CLI::App* target = help_cmd->parsed() ? &app : service_cmd;
    for (const auto& name : help_cmd->parsed() ? help_names : service_help_names) {
      const CLI::App* next = nullptr;
      try {
        // CLI11 throws for an unknown name; the exception is swallowed and `next` stays null,
        // which gives the usage error below.
        next = target->get_subcommand(name);
      } catch (const CLI::OptionNotFound&) {
      }
      if (!next) {
        return ParseExit{2, "", fmt::format("error: unrecognized subcommand '{}'\n\nFor more information, try '--help'.\n", name)};
      }
      target = next;
    }
    return ParseExit{0, own_help(*target), ""};
  }

  Cli cli;
  // Filled for every command, since run options are accepted alongside the others too, as in "pair
  // -v".
  cli.run = read_run_options(app, raw);
  if (run_cmd->parsed()) {
    cli.command = command::Run{};
  } else if (pair_cmd->parsed()) {
    // After `pair`, -p is pair's own; otherwise the run option's value counts.
    cli.command = command::Pair{pair_port_opt->count() ? static_cast<std::uint16_t>(*decimal_port(pair_port)) : cli.run.port};
  } else if (service_cmd->parsed()) {
    // Starts out as the first alternative, Install, so each branch below must assign an action or
    // return.
    service::Action action;
    if (install_cmd->parsed()) {
      action = service::Install{no_autostart};
    } else if (uninstall_cmd->parsed()) {
      action = service::Uninstall{};
    } else if (start_cmd->parsed()) {
      action = service::Start{};
    } else if (stop_cmd->parsed()) {
      action = service::Stop{};
    } else if (autostart_cmd->parsed()) {
      action = service::Autostart{state == "on" ? service::Switch::on : service::Switch::off};
    } else {
      // `service` with nothing after it shows what it takes.
      const bool bare = argv.size() >= 1 && argv.back() == "service";
      if (bare) return ParseExit{2, "", own_help(*service_cmd)};
      return ParseExit{2, "", "error: 'service' requires a subcommand but one was not provided\n\n"
                              "For more information, try '--help'.\n"};
    }
    cli.command = command::Service{action};
  } else if (apply_cmd->parsed()) {
    if (!plan_opt->count() && !windows_task) {
      return ParseExit{2, "", "error: the following required arguments were not provided:\n  --plan <PLAN>\n\n"
                              "For more information, try '--help'.\n"};
    }
    command::UpdateApply u;
    if (plan_opt->count()) u.plan = fs::path(plan);
    u.windows_task = windows_task;
    cli.command = u;
  }
  // When no subcommand was parsed, `command` is still empty here and the caller sees just the run
  // options.
  return cli;
}

// The same steps as parse_cli without subcommands, so a word such as "run" is a usage error here.
// `name` appears in the version line and stands in for the program's name when argv has none.
std::variant<RunArgs, ParseExit> parse_run_options(const std::vector<std::string>& argv, const std::string& name,
                                                   const std::string& about) {
  CLI::App app(about, program_name(argv, name));
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", name + " " + run::program_version(), "Print version");
  RawOptions raw;
  declare_run_options(app, raw);
  if (auto wrong = switch_given_a_value(app, argv)) return usage_error(app, *wrong);
  try {
    app.parse(arguments_reversed(argv));
  } catch (const CLI::CallForHelp&) {
    return ParseExit{0, own_help(app), ""};
  } catch (const CLI::CallForVersion&) {
    return ParseExit{0, name + " " + run::program_version() + "\n", ""};
  } catch (const CLI::ParseError& e) {
    return usage_error(app, e);
  }
  return read_run_options(app, raw);
}

}  // namespace config
