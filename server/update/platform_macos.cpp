/*
 * Finds out how the running server can be replaced on macOS, unpacks and checks the new app, and
 * starts the helper that does the swap. The server side picks a strategy from its own path,
 * environment and arguments, stages the archive, and launches the helper with a plan file. From
 * such a plan, stop and start then act on either a launchd agent or a menu-bar app. The text
 * parsers in the first half take tool output as plain strings, so they can be exercised without
 * running a tool.
 */
#include "server/update/platform_macos.hpp"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#if defined(__APPLE__)
#include <crt_externs.h>
#endif

#include "server/config.hpp"
#include "server/process/child.hpp"
#include "server/update/layout.hpp"
#include "server/update/platform_unix.hpp"
#include "support/current_exe.hpp"
#include "support/utf8.hpp"
#include "support/whole_file.hpp"

namespace fs = std::filesystem;

namespace update::platform_macos {

namespace platform_macos_detail {

constexpr std::string_view kMacBlanks = " \t\r\n\f\v";

// The result is a view into the argument, so the text behind it must outlive it. Text of blanks
// alone gives an empty view.
std::string_view trim_view(std::string_view s) {
  const auto b = s.find_first_not_of(kMacBlanks);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kMacBlanks);
  return s.substr(b, e - b + 1);
}

std::string_view trim_start(std::string_view s) {
  const auto b = s.find_first_not_of(kMacBlanks);
  return b == std::string_view::npos ? std::string_view{} : s.substr(b);
}

// The whole text must be one decimal number that fits 32 bits: "812x", an empty text and
// 4294967296 all give nothing. from_chars takes no plus sign itself, so one is removed first where
// the caller allows it, and "++5" still fails.
std::optional<std::uint32_t> parse_u32(std::string_view s, bool allow_plus) {
  if (allow_plus && !s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// access() judges by the real user id, not the effective one.
bool writable(const fs::path& p) { return ::access(p.c_str(), W_OK) == 0; }

// The callback returns true to stop early. A last line without a newline is still visited, while a
// newline at the very end adds no empty line: "a\nb\n" gives "a" and "b". A carriage return before
// the newline is dropped.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (f(line)) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace platform_macos_detail

using namespace platform_macos_detail;

// The checks run from general to specific: in a bundle, replaceable by this user, then agent or
// app. Since the write check comes before the label is looked at, an agent in a locked folder gets
// the needs-admin error too.
std::expected<handover::Strategy, std::string> choose_strategy(const fs::path& executable,
                                                               const std::optional<std::string>& xpc_service,
                                                               const std::vector<std::string>& args) {
  const auto bundle = layout::mac_bundle(executable);
  if (!bundle) return std::unexpected(std::string("not run from the app"));
  if (!bundle->has_parent_path() || bundle->parent_path().empty())
    return std::unexpected(std::string("the app has no folder"));
  // A path with a NUL cannot be handed to the system: access() sees a shorter
  // one, so such a path counts as not writable.
  auto usable = [](const fs::path& p) { return p.native().find('\0') == std::string::npos && writable(p); };
  if (!usable(bundle->parent_path()) || !usable(*bundle))
    return std::unexpected(fmt::format(
        "needs-admin: {} cannot be replaced by this user; install the new version from the dmg", bundle->string()));
  // A service name that differs from the agent's label falls through to the app strategy, as does
  // a missing one.
  if (xpc_service && *xpc_service == kServiceLabel) return handover::Strategy(handover::strategy::Launchd{std::string(kServiceLabel)});
  std::vector<std::string> kept;
  for (const auto& a : args) {
    if (a.size() >= 5 && a.starts_with("-psn_")) continue;  // the Finder's process serial number
    kept.push_back(a);
  }
  // The kept arguments travel in the plan so that open_args can hand them to the new app.
  return handover::Strategy(handover::strategy::MacApp{*bundle, std::move(kept)});
}

std::vector<std::string> open_args(const fs::path& bundle, const std::vector<std::string>& args) {
  // "-n" asks for a new instance even if one is running, and what follows "--args" goes to the app
  // instead of being read by open itself.
  std::vector<std::string> out{"-n", "-a", support::lossy_utf8(bundle.native())};
  if (!args.empty()) {
    out.emplace_back("--args");
    out.insert(out.end(), args.begin(), args.end());
  }
  return out;
}

std::expected<fs::path, std::string> single_app(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", folder.string(), support::Error::from(ec).message()));
  std::vector<fs::path> apps;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    if (p.extension() != ".app" || p.stem().empty()) continue;
    std::error_code dir_ec;
    // A plain file named like an app is not counted, and a failed look at the entry skips it in
    // the same way.
    if (fs::is_directory(p, dir_ec)) apps.push_back(p);
  }
  if (apps.size() != 1) return std::unexpected(fmt::format("the zip holds {} apps, not one", apps.size()));
  return apps.front();
}

// The character right after the key must be "=", so asking for "Team" does not match a
// "TeamIdentifier=" line. The first match ends the search; an empty value gives an empty string,
// which differs from no match at all.
std::optional<std::string> codesign_field(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  for_each_line(text, [&](std::string_view line) {
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      found = std::string(trim_view(line.substr(key.size() + 1)));
      return true;
    }
    return false;
  });
  return found;
}

// The team is compared before the identifier, so text with neither field is reported as signed by
// "none". Both comparisons are exact.
std::expected<void, std::string> check_signature(std::string_view details, std::string_view team) {
  const auto found_team = codesign_field(details, "TeamIdentifier");
  if (!found_team || *found_team != team)
    return std::unexpected(fmt::format("the app is not signed by team {} ({})", team, found_team.value_or("none")));
  const auto id = codesign_field(details, "Identifier");
  if (!id || *id != kBundleId)
    return std::unexpected(fmt::format("the app's signature is for {}, not {}", id.value_or("nothing"), kBundleId));
  return {};
}

// Works by searching the text, not by parsing XML: it takes the first matching key tag, skips
// blanks, and needs a string element right there. For "<key>A</key> <string> b </string>" the key
// A gives "b"; an integer element after the key gives nothing, even if a string follows later.
std::optional<std::string> plist_string(std::string_view xml, std::string_view key) {
  const std::string tag = fmt::format("<key>{}</key>", key);
  const auto at = xml.find(tag);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = trim_start(xml.substr(at + tag.size()));
  constexpr std::string_view open = "<string>";
  if (!rest.starts_with(open)) return std::nullopt;
  rest.remove_prefix(open.size());
  const auto end = rest.find("</string>");
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(trim_view(rest.substr(0, end)));
}

// A missing identifier shows up in the error as "unnamed" and a missing version as "?". Both
// values must match exactly, so "0.7" does not pass for "0.7.0".
std::expected<void, std::string> check_info(std::string_view info, std::string_view version) {
  const auto id = plist_string(info, "CFBundleIdentifier");
  if (!id || *id != kBundleId)
    return std::unexpected(fmt::format("the app is {}, not {}", id.value_or("unnamed"), kBundleId));
  const auto v = plist_string(info, "CFBundleShortVersionString");
  if (!v || *v != version)
    return std::unexpected(fmt::format("the app is version {}, the manifest lists {}", v.value_or("?"), version));
  return {};
}

// Reads the property list inside the bundle and leaves the judging to check_info. A read failure
// is reported with the file's path in front.
std::expected<void, std::string> check_bundle_version(const fs::path& app, std::string_view version) {
  const fs::path info = app / "Contents/Info.plist";
  auto text = support::read_whole_file(info);
  if (!text) return std::unexpected(fmt::format("{}: {}", info.string(), text.error().error.message()));
  return check_info(*text, version);
}

std::optional<pid_t> launchd_pid(std::string_view out) {
  std::optional<pid_t> pid;
  for_each_line(out, [&](std::string_view line) {
    line = trim_view(line);
    // The line was trimmed first because launchctl indents its fields. The six characters cut off
    // below are the length of "pid = ".
    if (!line.starts_with("pid = ")) return false;
    // A value that does not parse, or is too large for a positive pid_t, does not end the search:
    // after "pid = abc" a later "pid = 77" is still found.
    if (auto v = parse_u32(trim_view(line.substr(6)), true); v && *v <= 0x7fffffffu) {
      pid = static_cast<pid_t>(*v);
      return true;
    }
    return false;
  });
  return pid;
}

// The first two columns are cut at blanks, and the rest of the line is kept whole as the command.
// That matters because the bundle's path may itself contain spaces, so splitting the command into
// words would break the comparison.
std::vector<pid_t> pids_running(std::string_view out, const fs::path& executable, uid_t uid) {
  std::vector<pid_t> pids;
  const std::string exe = executable.string();
  for_each_line(out, [&](std::string_view line) {
    line = trim_start(line);
    const auto blank = line.find_first_of(" \t");
    if (blank == std::string_view::npos) return false;
    const auto pid = parse_u32(line.substr(0, blank), false);
    std::string_view rest = trim_start(line.substr(blank));
    const auto blank2 = rest.find_first_of(" \t");
    if (blank2 == std::string_view::npos) return false;
    const auto owner = parse_u32(rest.substr(0, blank2), false);
    std::string_view command = trim_start(rest.substr(blank2));
    // Callers pass these pids to kill(), where 0 means the caller's own process group and a
    // negative number means a group or everything. Zero and values that would turn negative in
    // pid_t are therefore dropped here.
    if (!pid || *pid == 0 || *pid > 0x7fffffffu || !owner || *owner != uid) return false;
    // The path must be the whole command or be followed by a blank, so "vantrel-app2" does not
    // match "vantrel-app". A shell that merely has the path as an argument fails because its
    // command starts differently.
    const bool match = command == exe || (command.starts_with(exe) && command.size() > exe.size() &&
                                          (command[exe.size()] == ' ' || command[exe.size()] == '\t'));
    if (match) pids.push_back(static_cast<pid_t>(*pid));
    return false;
  });
  return pids;
}

}  // namespace update::platform_macos

namespace update::system {

namespace system_macos_detail {

using platform_macos::kToolLimit;
using tools::Tool;

// The program's own arguments, without its name.
std::vector<std::string> own_arguments() {
  std::vector<std::string> args;
#if defined(__APPLE__)
  const int argc = *_NSGetArgc();
  char** argv = *_NSGetArgv();
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
#else
  // The kernel lists the arguments with a NUL after each. From "prog\0--port\09\0" the loop skips
  // "prog" and keeps "--port" and "9"; an empty argument between two NULs is kept as an empty
  // string.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  bool first = true;
  while (start < all.size()) {
    const auto end = all.find('\0', start);
    std::string item = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!first) args.push_back(std::move(item));
    first = false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
#endif
  return args;
}

// The launchd domain of this user's graphical login, such as gui/501, in which the agent's label
// is looked up.
std::string domain() { return fmt::format("gui/{}", ::getuid()); }

// Fractions are cut off, so 1500 ms reads as "1"; the result is for messages.
std::string seconds_of(std::chrono::nanoseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace system_macos_detail

using namespace system_macos_detail;

// Starts from an empty folder, unpacks, picks out the single app, then checks its signature. It
// does not compare the app's version with the manifest; check_bundle_version is a separate step
// for the caller.
std::expected<fs::path, std::string> stage(const fs::path& archive, const fs::path& staging, std::string_view team) {
  const fs::path unpacked = staging / "unpacked";
  std::error_code ec;
  std::error_code probe;
  // symlink_status looks at the entry itself, so a link left at this path is found even if its
  // target is gone, and remove_all deletes the link, not the target. The probe has its own error
  // code so that finding nothing there does not count as a failure below.
  if (fs::symlink_status(unpacked, probe).type() != fs::file_type::not_found) fs::remove_all(unpacked, ec);
  if (!ec) fs::create_directories(unpacked, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", unpacked.string(), support::Error::from(ec).message()));
  if (auto x = platform_unix::run(Tool::ditto, {"-x", "-k", archive.string(), unpacked.string()}, kToolLimit); !x)
    return std::unexpected(std::move(x.error()));
  auto app = platform_macos::single_app(unpacked);
  if (!app) return std::unexpected(std::move(app.error()));
  // Two questions in order: codesign first verifies that the files still match their seal, then
  // the printed fields tell whose seal it is. Neither answer is enough alone, since an intact app
  // may be signed by another team.
  auto checked = [&]() -> std::expected<void, std::string> {
    if (auto v = platform_unix::run(Tool::codesign, {"--verify", "--deep", "--strict", app->string()}, kToolLimit); !v)
      return std::unexpected(std::move(v.error()));
    // The details come on standard error whatever the exit status says; the
    // check of their fields decides. Limited like every tool run.
    const std::vector<std::string> args{"-dv", "--verbose=2", app->string()};
    auto d = platform_unix::execute(tools::path(Tool::codesign), tools::name(Tool::codesign), args, kToolLimit);
    if (!d) return std::unexpected(std::move(d.error()));
    return platform_macos::check_signature(support::lossy_utf8(d->err), team);
  }();
  if (!checked) {
    // Cleaning up uses its own error code, so a failed removal does not hide the reason for the
    // refusal.
    std::error_code rm;
    fs::remove_all(unpacked, rm);
    return std::unexpected(fmt::format("the downloaded app was refused: {}", checked.error()));
  }
  return *app;
}

std::expected<handover::Strategy, std::string> MacOs::strategy() const {
  auto exe = support::current_exe();
  if (!exe) return std::unexpected(exe.error().message());
  std::optional<std::string> xpc;
  // An unset variable stays nullopt, which choose_strategy treats like a foreign service name.
  if (const char* v = std::getenv("XPC_SERVICE_NAME")) xpc = std::string(v);
  return platform_macos::choose_strategy(*exe, xpc, own_arguments());
}

std::expected<fs::path, std::string> MacOs::stage_app(const fs::path& archive, const fs::path& staging) const {
  return stage(archive, staging, platform_macos::kTeamId);
}

std::expected<void, std::string> MacOs::launch(const fs::path& helper, const fs::path& plan_file) const {
  // Reading the plan first gives the log file's path and stops an unreadable plan before a program
  // is copied or started.
  auto plan = handover::Plan::read(plan_file);
  if (!plan) return std::unexpected(fmt::format("{}: {}", plan_file.string(), plan.error().message()));
  fs::path program = helper;
  if (helper.filename() != "vantrel-core") {
    // The menu-bar app's helper is a copy of its own program; the helper
    // that runs the hand-over is the vantrel-core shipped beside it.
    program = helper.parent_path() / "vantrel-core";
    // For a helper at helper/vantrel-app, the program run is helper/vantrel-core, installed there
    // from the folder of the running executable. Running the copy keeps the hand-over independent
    // of the bundle being replaced.
    auto exe = support::current_exe();
    if (!exe) return std::unexpected(exe.error().message());
    const fs::path source = exe->parent_path() / "vantrel-core";
    if (auto r = layout::install_file(source, program); !r)
      return std::unexpected(fmt::format("{}: {}", source.string(), r.error().message()));
  }
  process::Command cmd;
  cmd.program = program.string();
  cmd.args = {"update-apply", "--plan", plan_file.string()};
  cmd.input = process::Stdio::null;
  cmd.output = process::Stdio::null;
  cmd.output_file = plan->log_file;
  // In its own session the helper is outside this server's process group and has no controlling
  // terminal, so a signal sent to either does not reach it.
  cmd.new_session = true;
  auto child = process::Child::spawn(cmd);
  if (!child) return std::unexpected(fmt::format("{}: {}", program.string(), child.error().message()));
  // The helper outlives this server, which it is about to stop.
  child->detach();
  return {};
}

// Success means the processes found are gone within the plan's time limit, not merely that they
// were asked to quit.
std::expected<void, std::string> Strategies::stop(const handover::Plan& plan) {
  const auto within = plan.timings.stop_within;
  if (const auto* l = std::get_if<handover::strategy::Launchd>(&plan.strategy)) {
    const std::string target = domain() + "/" + l->label;
    // The pid has to be read before bootout, since afterwards the label is no longer loaded and
    // print has nothing to show. If the agent is not loaded, the list stays empty.
    std::vector<pid_t> pids;
    if (auto printed = platform_unix::run(Tool::launchctl, {"print", target}, kToolLimit)) {
      if (auto pid = platform_macos::launchd_pid(*printed)) pids.push_back(*pid);
    }
    (void)platform_unix::run(Tool::launchctl, {"bootout", target}, kToolLimit);
    // The result of bootout was dropped because this wait decides: what counts is that the process
    // has ended.
    if (!platform_unix::wait_gone(pids, within))
      return std::unexpected(fmt::format("{} did not stop within {}s", l->label, seconds_of(within)));
    return {};
  }
  if (const auto* m = std::get_if<handover::strategy::MacApp>(&plan.strategy)) {
    // The trailing "=" after the column names suppresses the header line. The listing covers other
    // users' processes as well, hence the uid column and the filter on it.
    auto listed = platform_unix::run(Tool::ps, {"-axo", "pid=,uid=,command="}, kToolLimit);
    if (!listed) return std::unexpected(std::move(listed.error()));
    const auto pids = platform_macos::pids_running(*listed, m->bundle / "Contents/MacOS/vantrel-app", ::getuid());
    // A process may have exited since the listing, so a failed kill is no error; the wait below
    // gives the verdict.
    for (pid_t pid : pids) (void)::kill(pid, SIGTERM);
    if (!platform_unix::wait_gone(pids, within))
      return std::unexpected(
          fmt::format("the app did not quit within {}s (a job running refuses it)", seconds_of(within)));
    return {};
  }
  return std::unexpected(fmt::format("the {} strategy is not supported yet", handover::kind_name(plan.strategy)));
}

// Success means launchd or open accepted the request; whether the new server works properly is not
// judged here.
std::expected<void, std::string> Strategies::start(const handover::Plan& plan) {
  if (const auto* l = std::get_if<handover::strategy::Launchd>(&plan.strategy)) {
    // The agent's file is expected under its label in the user's LaunchAgents folder. Bootstrap
    // reports an error when the label is already loaded, so its result is dropped and kickstart
    // decides.
    const fs::path plist = config::home_folder() / "Library/LaunchAgents" / (l->label + ".plist");
    (void)platform_unix::run(Tool::launchctl, {"bootstrap", domain(), plist.string()}, kToolLimit);
    auto kicked = platform_unix::run(Tool::launchctl, {"kickstart", domain() + "/" + l->label}, kToolLimit);
    if (!kicked) return std::unexpected(std::move(kicked.error()));
    return {};
  }
  if (const auto* m = std::get_if<handover::strategy::MacApp>(&plan.strategy)) {
    auto opened = platform_unix::run(Tool::open, platform_macos::open_args(m->bundle, m->args), kToolLimit);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return {};
  }
  return std::unexpected(fmt::format("the {} strategy is not supported yet", handover::kind_name(plan.strategy)));
}

}  // namespace update::system
