/*
 * Checks parse_cli from the outside: each test passes arguments and looks at the resulting Cli or
 * ParseExit. The helpers `ok` and `exits` state which of the two is expected and record a test
 * failure if the other comes back, so most tests read as plain comparisons. The environment is the
 * one state shared between tests, since the parser reads it. Tests that change it hold an EnvGuard
 * for each variable, which puts the earlier value back on the way out.
 */
#include "server/cli.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

using config::Cli;
using config::ParseExit;
using Args = std::vector<std::string>;

std::variant<Cli, ParseExit> parse(Args args) {
  // The parser skips the first argument as the program's path, so one is put in front; without it
  // the first real argument would be lost.
  args.insert(args.begin(), "/usr/local/bin/vantrel-core");
  return config::parse_cli(args);
}

// Returns a default Cli after recording a failure, so the test goes on. A caller that then
// dereferences the empty `command` has no value to read, so look at the first failure reported.
Cli ok(const Args& args) {
  auto r = parse(args);
  if (auto* e = std::get_if<ParseExit>(&r)) {
    ADD_FAILURE() << "exit " << e->status << ": " << e->err << e->out;
    return {};
  }
  return std::get<Cli>(r);
}

// The counterpart of `ok`: after a failure it returns a default ParseExit, whose status 0 also
// trips the checks for status 2.
ParseExit exits(const Args& args) {
  auto r = parse(args);
  if (!std::holds_alternative<ParseExit>(r)) {
    ADD_FAILURE() << "parsed";
    return {};
  }
  return std::get<ParseExit>(r);
}

// Must be created before the variable is changed, because it remembers the value found at
// construction. It keeps the pointer to the name, so pass a string literal or something else that
// outlives it.
struct EnvGuard {
  explicit EnvGuard(const char* n) : name(n) {
    if (const char* v = std::getenv(n)) old = v;
  }
  ~EnvGuard() {
    // A variable that was not set before is removed, not set to an empty string, so the two states
    // stay apart.
    if (old) setenv(name, old->c_str(), 1); else unsetenv(name);
  }
  const char* name;
  // A copy, because the text getenv points to may change once setenv is called.
  std::optional<std::string> old;
};

// Expects the driver, machine and update variables to be unset in the surrounding environment, as
// they would replace the defaults.
TEST(CommandLine, DefaultsWithNoArguments) {
  Cli c = ok({});
  EXPECT_FALSE(c.command);
  EXPECT_EQ(c.run.port, 8000);
  EXPECT_EQ(c.run.host, "0.0.0.0");
  EXPECT_FALSE(c.run.config);
  EXPECT_EQ(c.run.machine, config::MachineMode::native);
  EXPECT_FALSE(c.run.tls || c.run.no_tls || c.run.no_discovery || c.run.simulated_machine);
  EXPECT_EQ(c.run.verbose, 0);
  EXPECT_FALSE(c.run.log_file || c.run.driver || c.run.update_url);
}

TEST(CommandLine, RunOptionsAreGlobal) {
  // The port is given without a command, after one and before one. The second form depends on
  // `run` passing options it does not know to its parent.
  for (const Args& a : {Args{"--port", "9000"}, Args{"run", "--port", "9000"}, Args{"-p", "9000", "run"}}) {
    EXPECT_EQ(ok(a).run.port, 9000);
  }
  Cli c = ok({"run", "-c", "/tmp/x.cncrc", "-vv", "--no-discovery", "--log-file", "/tmp/l.log", "-H", "127.0.0.1"});
  EXPECT_TRUE(std::holds_alternative<config::command::Run>(*c.command));
  EXPECT_EQ(c.run.config, std::filesystem::path("/tmp/x.cncrc"));
  EXPECT_EQ(c.run.verbose, 2);
  EXPECT_TRUE(c.run.no_discovery);
  EXPECT_EQ(c.run.log_file, std::filesystem::path("/tmp/l.log"));
  EXPECT_EQ(c.run.host, "127.0.0.1");
  EXPECT_EQ(ok({"-vvvvv"}).run.verbose, 5);
  // Short and long spellings add up in one counter.
  EXPECT_EQ(ok({"-v", "--verbose", "-v"}).run.verbose, 3);
  Cli hidden = ok({"--simulated-machine", "--update-url", "https://127.0.0.1:1/"});
  EXPECT_TRUE(hidden.run.simulated_machine);
  EXPECT_EQ(hidden.run.update_url, "https://127.0.0.1:1/");
  EXPECT_EQ(hidden.run.simulator_time_scale, 1.0);
  EXPECT_EQ(ok({"--simulated-machine", "--simulator-time-scale", "50"}).run.simulator_time_scale, 50.0);
  EXPECT_FALSE(ok({}).run.update_timeouts_ms);
  EXPECT_EQ(ok({"--update-timeouts", "500,800"}).run.update_timeouts_ms, (std::vector<std::uint32_t>{500, 800}));
}

TEST(CommandLine, LaterTlsSwitchWins) {
  Cli off = ok({"--tls", "--no-tls"});
  EXPECT_FALSE(off.run.tls);
  EXPECT_TRUE(off.run.no_tls);
  // The switches stand on both sides of `run`, which checks that options passed up from a
  // subcommand keep their place in the order.
  Cli on = ok({"--no-tls", "run", "--tls"});
  EXPECT_TRUE(on.run.tls);
  EXPECT_FALSE(on.run.no_tls);
}

TEST(CommandLine, PairPort) {
  // Reads the port through the command, not through `run`, where the general option is stored.
  auto port = [](const Args& a) { return std::get<config::command::Pair>(*ok(a).command).port; };
  EXPECT_EQ(port({"pair"}), 8000);
  EXPECT_EQ(port({"-p", "9000", "pair"}), 9000);
  EXPECT_EQ(port({"pair", "-p", "7000"}), 7000);
  // Both ports are given and the one after `pair` wins.
  EXPECT_EQ(port({"-p", "9000", "pair", "--port", "7000"}), 7000);
  EXPECT_EQ(ok({"pair", "-v"}).run.verbose, 1);
  ParseExit e = exits({"pair", "-p", "70000"});
  EXPECT_EQ(e.status, 2);
  EXPECT_NE(e.err.find("65535"), std::string::npos) << e.err;
}

TEST(CommandLine, UsageErrorsExitTwo) {
  // Covers bad values, unknown names, missing values and arguments, and options that exclude each
  // other. The last case has a valid switch but no service action, which is still an error.
  for (const Args& a : {Args{"--port", "65536"}, Args{"--port", "-1"}, Args{"--port", "abc"},
                        Args{"--machine", "DRIVER"}, Args{"--bogus"}, Args{"nonsense"}, Args{"--port"},
                        Args{"service", "autostart"}, Args{"service", "autostart", "ON"},
                        Args{"update-apply"}, Args{"update-apply", "--plan", "p", "--windows-task"},
                        Args{"service", "-v"}}) {
    ParseExit e = exits(a);
    EXPECT_EQ(e.status, 2) << a.front() << " " << (a.size() > 1 ? a[1] : "");
    EXPECT_FALSE(e.err.empty());
    // The message must be on the error side alone.
    EXPECT_TRUE(e.out.empty());
  }
  ParseExit wrong = exits({"service", "autostart", "maybe"});
  EXPECT_NE(wrong.err.find("on"), std::string::npos);
  EXPECT_NE(wrong.err.find("off"), std::string::npos);
  ParseExit bare = exits({"service"});
  EXPECT_EQ(bare.status, 2);
  EXPECT_NE(bare.err.find("autostart"), std::string::npos) << bare.err;  // the service help
  // Zero is within the accepted range and must not be taken for a missing port.
  EXPECT_EQ(ok({"--port", "0"}).run.port, 0);
  // Ports are decimal, whatever a base prefix or a leading zero might suggest.
  EXPECT_EQ(ok({"--port", "010"}).run.port, 10);
  EXPECT_EQ(ok({"--port", "08080"}).run.port, 8080);
  EXPECT_EQ(ok({"--port", "+80"}).run.port, 80);
  // Nothing but digits may follow the optional sign, so spaces, a base prefix and an exponent are
  // all refused.
  for (const char* bad : {"0x1F90", " 80", "80 ", "1e3", ""}) EXPECT_EQ(exits({"--port", bad}).status, 2) << bad;
  EXPECT_EQ(std::get<config::command::Pair>(*ok({"pair", "-p", "010"}).command).port, 10);
  // Text options must be valid UTF-8.
  for (const char* bad : {"\xC0\x80", "\xED\xA0\x80"}) EXPECT_EQ(exits({"--host", bad}).status, 2);
}

TEST(CommandLine, MachineModeFromTheEnvironment) {
  EnvGuard guard("VANTREL_MACHINE");
  setenv("VANTREL_MACHINE", "driver", 1);
  EXPECT_EQ(ok({}).run.machine, config::MachineMode::driver);
  // The command line wins over the environment while the variable is still set.
  EXPECT_EQ(ok({"--machine", "native"}).run.machine, config::MachineMode::native);
  setenv("VANTREL_MACHINE", "sim", 1);
  // A value from the environment is validated like one that was typed, so a bad one is a usage
  // error even without arguments.
  EXPECT_EQ(exits({}).status, 2);
  unsetenv("VANTREL_MACHINE");
  EXPECT_EQ(ok({"--machine", "driver"}).run.machine, config::MachineMode::driver);

  EnvGuard d("VANTREL_DRIVER");
  setenv("VANTREL_DRIVER", "node d.js", 1);
  EXPECT_EQ(ok({}).run.driver, "node d.js");
  EXPECT_EQ(ok({"--driver", "x"}).run.driver, "x");
}

TEST(CommandLine, ServiceAndUpdateApply) {
  // Both accesses need a service command to have been parsed; std::get throws for another command.
  auto action = [](const Args& a) { return std::get<config::command::Service>(*ok(a).command).action; };
  EXPECT_TRUE(std::get<service::Install>(action({"service", "install", "--no-autostart"})).no_autostart);
  EXPECT_FALSE(std::get<service::Install>(action({"service", "install"})).no_autostart);
  EXPECT_TRUE(std::holds_alternative<service::Stop>(action({"service", "stop", "-v"})));
  EXPECT_EQ(std::get<service::Autostart>(action({"service", "autostart", "off"})).state, service::Switch::off);
  auto u = std::get<config::command::UpdateApply>(*ok({"update-apply", "--windows-task"}).command);
  EXPECT_TRUE(u.windows_task);
  EXPECT_FALSE(u.plan);
  auto p = std::get<config::command::UpdateApply>(*ok({"update-apply", "--plan", "/u/plan.json"}).command);
  EXPECT_EQ(p.plan, std::filesystem::path("/u/plan.json"));
}

TEST(CommandLine, HelpAndVersion) {
  ParseExit v = exits({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "vantrel-core 0.6.0\n");
  ParseExit h = exits({"--help"});
  EXPECT_EQ(h.status, 0);
  std::size_t last = 0;
  for (const char* name : {"run", "pair", "service", "update-apply", "help"}) {
    // Each search starts where the previous name was found, so the commands must appear in this
    // order. The spaces around the name match its entry in the list, not the word inside a
    // description.
    auto at = h.out.find(std::string("  ") + name + " ", last);
    ASSERT_NE(at, std::string::npos) << name << " in\n" << h.out;
    last = at;
  }
  EXPECT_EQ(h.out.find("--update-url"), std::string::npos);
  EXPECT_EQ(h.out.find("--simulated-machine"), std::string::npos);
  EXPECT_EQ(h.out.find("--update-timeouts"), std::string::npos);
  EXPECT_NE(h.out.find("VANTREL_MACHINE"), std::string::npos);
  EXPECT_NE(exits({"help", "service"}).out.find("autostart"), std::string::npos);
  EXPECT_EQ(exits({"service", "--help"}).status, 0);
}

// `help` alone is the program's help, `service help` the service command's.
TEST(CommandLine, HelpSubcommandPrintsItsParentsHelp) {
  ParseExit program = exits({"help"});
  EXPECT_EQ(program.status, 0);
  // Whole texts are compared, so any difference between the two ways of asking for help shows up.
  EXPECT_EQ(program.out, exits({"--help"}).out);
  ParseExit service = exits({"service", "help"});
  EXPECT_EQ(service.status, 0);
  EXPECT_EQ(service.out, exits({"service", "--help"}).out);
  EXPECT_NE(service.out.find("autostart"), std::string::npos) << service.out;
}

// Switches take no value; one given a value is a usage error naming it.
TEST(CommandLine, SwitchGivenAValueIsAUsageError) {
  for (const char* arg : {"--tls=yes", "--no-tls=1", "--no-discovery=0", "--verbose=3", "--simulated-machine=yes",
                          "--regenerate-tls-cert=true", "--reset-pairing=no", "--pairing-at-boot=1"}) {
    ParseExit e = exits({arg});
    EXPECT_EQ(e.status, 2) << arg;
    // Keeps the part before the equals sign: for "--tls=yes" it is at 5, which leaves "--tls".
    const std::string name(arg, std::string_view(arg).find('='));
    EXPECT_NE(e.err.find(name), std::string::npos) << arg << ": " << e.err;
  }
  // These two switches belong to subcommands, one of them two levels down, so the check must look
  // below the top level.
  EXPECT_EQ(exits({"service", "install", "--no-autostart=1"}).status, 2);
  EXPECT_EQ(exits({"update-apply", "--windows-task=yes"}).status, 2);
  EXPECT_EQ(ok({"-vv", "--verbose"}).run.verbose, 3);
}

// The hidden options are named in their errors like every other option.
TEST(CommandLine, HiddenOptionErrorsNameTheOption) {
  ParseExit e = exits({"--update-url", "\xC0\x80"});
  EXPECT_EQ(e.status, 2);
  EXPECT_NE(e.err.find("--update-url"), std::string::npos) << e.err;
  ParseExit host = exits({"--host", "\xC0\x80"});
  EXPECT_NE(host.err.find("--host"), std::string::npos) << host.err;
  // Two values below the range, one that is no number, and "nan", which a range check alone would
  // let through.
  for (const char* scale : {"0", "-1", "fast", "nan"}) {
    ParseExit bad = exits({"--simulator-time-scale", scale});
    EXPECT_EQ(bad.status, 2) << scale;
    EXPECT_NE(bad.err.find("--simulator-time-scale"), std::string::npos) << bad.err;
  }
  for (const char* waits : {"500", "500,800,900", "0,800", "500,", "500,3600001", "5e2,800", " 500,800"}) {
    ParseExit bad = exits({"--update-timeouts", waits});
    EXPECT_EQ(bad.status, 2) << waits;
    EXPECT_NE(bad.err.find("--update-timeouts"), std::string::npos) << bad.err;
  }
}

}  // namespace
