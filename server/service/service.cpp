/*
 * Installs and controls the server as a launchd agent of the logged-in user. execute first has
 * prepare work out the paths, the label and the launchd target, then branches on the action.
 * Install turns the run options into a ServiceSpec, renders it with launchd::plist, writes the
 * file and has launchctl load and start it; the other actions work on that same file or target.
 * Tools are run through update::platform_unix with one time limit, and the first required step
 * that fails ends the action with its error.
 */
#include "server/service/service.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "server/paths.hpp"
#include "server/process_start.hpp"
#include "server/update/platform_macos.hpp"
#include "server/update/platform_unix.hpp"
#include "support/current_exe.hpp"
#include "support/utf8.hpp"

namespace fs = std::filesystem;

namespace service {

namespace service_detail {

using update::tools::Tool;
constexpr std::chrono::seconds kServiceToolLimit{120};

struct Place {
  fs::path program;
  fs::path home;
  fs::path plist;
  std::string label;
  // For user id 501 the domain is "gui/501", and the target adds "/" and the label.
  std::string domain;
  std::string target;
  fs::path log_file;
};

support::Error os_error(const std::error_code& ec) { return support::Error::from(ec); }

void say(const std::string& text) { process_start::write_all(1, text); }

support::Result<Place> prepare() {
  Place p;
  auto exe = support::current_exe();
  if (!exe) return std::unexpected(exe.error());
  p.program = *exe;
  p.home = config::home_folder();
  if (p.home.empty()) return support::fail(support::Error("home directory"));
  p.label = std::string(update::platform_macos::kServiceLabel);
  p.plist = p.home / "Library/LaunchAgents" / (p.label + ".plist");
  p.log_file = p.home / "Library/Logs/Vantrel/server.log";
  auto id = update::platform_unix::execute(update::tools::path(Tool::id), "id", {"-u"}, kServiceToolLimit);
  if (!id) return support::fail(support::Error(id.error()));
  if (!support::valid_utf8(id->out)) return support::fail(support::Error("id -u: the user id is not UTF-8 text"));
  std::string uid = id->out;
  const auto b = uid.find_first_not_of(" \t\r\n");
  const auto e = uid.find_last_not_of(" \t\r\n");
  // For 501 and a newline, b is 0 and e is 2, so three characters are kept. The npos case is
  // handled apart because substr would throw for a start beyond the end.
  uid = b == std::string::npos ? std::string() : uid.substr(b, e - b + 1);
  p.domain = "gui/" + uid;
  p.target = p.domain + "/" + p.label;
  return p;
}

// Replaces the file's content; the system's error names the file.
support::Result<> write_file(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return support::fail(support::Error::from_errno(errno).context(path.string()));
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, as close may change errno.
      const int err = errno;
      ::close(fd);
      return support::fail(support::Error::from_errno(err).context(path.string()));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // A write error can show up only at close, so the file counts as written only when this succeeds
  // too.
  if (::close(fd) != 0) return support::fail(support::Error::from_errno(errno).context(path.string()));
  return {};
}

bool plist_exists(const fs::path& p) {
  std::error_code ec;
  // With ec the check does not throw; a failed check counts as no file.
  return fs::exists(p, ec);
}

support::Result<> plutil(const fs::path& plist, std::vector<std::string> words) {
  auto r = update::platform_unix::run(Tool::plutil, launchd::plist_args(plist, std::move(words)), kServiceToolLimit);
  if (!r) return support::fail(support::Error(r.error()));
  return {};
}

// Whether the property list holds the key (plutil reads it, whatever its format).
bool has_key(const fs::path& plist, const std::string& key) {
  // "-o -" sends the extracted value to standard output; without it plutil would write it over the
  // property list.
  return update::platform_unix::run(Tool::plutil, launchd::plist_args(plist, {"-extract", key, "xml1", "-o", "-"}),
                                    kServiceToolLimit)
      .has_value();
}

}  // namespace service_detail

using namespace service_detail;

ServiceSpec ServiceSpec::make(const fs::path& program, const config::RunArgs& run, const fs::path& config_path,
                              const std::optional<fs::path>& log_file) {
  ServiceSpec s;
  s.program = program;
  auto& a = s.args;
  a = {"run", "--config", config_path.native()};
  // The literals here and for the host must equal the defaults of RunArgs. If the port default
  // became 9000, an agent installed with 8000 would get no --port and listen on 9000.
  if (run.port != 8000) a.insert(a.end(), {"--port", std::to_string(run.port)});
  if (run.host != "0.0.0.0") a.insert(a.end(), {"--host", run.host});
  if (run.controller) a.insert(a.end(), {"--controller", *run.controller});
  // Flag and value are separate items, so a path with spaces stays one argument without quoting.
  if (run.watch_directory) a.insert(a.end(), {"--watch-directory", run.watch_directory->native()});
  if (run.driver) a.insert(a.end(), {"--driver", *run.driver});
  // The machine mode and a forced TLS change what the agent serves: an agent
  // installed from a command line that sets them must run the same way.
  if (run.machine == config::MachineMode::driver) a.insert(a.end(), {"--machine", "driver"});
  if (run.no_discovery) a.emplace_back("--no-discovery");
  if (run.tls) a.emplace_back("--tls");
  if (run.no_tls) a.emplace_back("--no-tls");
  if (run.pairing_at_boot) a.emplace_back("--pairing-at-boot");
  // An update service other than the vendor's is kept too, so that an agent
  // installed against a local service never asks the public one.
  if (run.update_url) a.insert(a.end(), {"--update-url", *run.update_url});
  if (log_file) a.insert(a.end(), {"--log-file", log_file->native()});
  return s;
}

std::vector<std::string> ServiceSpec::command_line() const {
  // The items go into an XML text declared as UTF-8, so bytes that are not valid UTF-8 cannot pass
  // as they are.
  std::vector<std::string> out{support::lossy_utf8(program.native())};
  for (const auto& a : args) out.push_back(support::lossy_utf8(a));
  return out;
}

support::Result<> execute(const Action& action, const config::RunArgs& run) {
  auto place = prepare();
  if (!place) return std::unexpected(place.error());
  const Place& p = *place;
  if (const auto* install = std::get_if<Install>(&action)) {
    // The old agent is unloaded first, since launchd refuses to bootstrap a label that is already
    // loaded and would keep the old command line.
    const bool at_login = !install->no_autostart;
    (void)launchd::launchctl({"bootout", p.target});  // it may not be loaded
    auto taken = paths::take_over_home_install(run.config);
    if (!taken) return std::unexpected(taken.error());
    for (const auto& f : *taken) say("took over " + f.string() + "\n");
    std::error_code ec;
    fs::create_directories(p.log_file.parent_path(), ec);
    if (ec) return support::fail(os_error(ec).context(p.log_file.parent_path().string()));
    fs::create_directories(p.plist.parent_path(), ec);
    if (ec) return support::fail(os_error(ec).context(p.plist.parent_path().string()));
    // No --log-file here: the property list sends both output streams to p.log_file.
    const auto spec = ServiceSpec::make(p.program, run, run.config_path(), std::nullopt);
    const auto text = launchd::plist(spec, support::lossy_utf8(p.log_file.native()), at_login);
    if (auto w = write_file(p.plist, text); !w) return w;
    if (auto b = launchd::bootstrap(p.domain, p.plist); !b) return b;
    // Without start at login, bootstrap only loads the agent and this starts it; an agent already
    // running is left as it is.
    if (auto k = launchd::launchctl({"kickstart", p.target}); !k) return k;
    say("Vantrel is running; logs: " + p.log_file.string() + "\n");
    return {};
  }
  if (std::holds_alternative<Uninstall>(action)) {
    (void)launchd::launchctl({"bootout", p.target});
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone is still removed. A
    // file that is not there is no failure.
    if (fs::symlink_status(p.plist, ec).type() != fs::file_type::not_found) {
      fs::remove(p.plist, ec);
      if (ec) return support::fail(os_error(ec).context(p.plist.string()));
    }
    say("Vantrel service removed\n");
    return {};
  }
  if (std::holds_alternative<Start>(action)) {
    if (!plist_exists(p.plist)) return support::fail(support::Error("the service is not installed"));
    (void)launchd::bootstrap(p.domain, p.plist);  // it may be loaded already
    return launchd::launchctl({"kickstart", p.target});
  }
  // The agent stays loaded. With KeepAlive in its list launchd restarts it after an unsuccessful
  // exit, so it stays down only when the server exits with 0 on SIGTERM.
  if (std::holds_alternative<Stop>(action)) return launchd::launchctl({"kill", "SIGTERM", p.target});
  // The last kind left: std::get throws if Action gains another that no branch above handles.
  const auto& autostart = std::get<Autostart>(action);
  if (!plist_exists(p.plist)) return support::fail(support::Error("the service is not installed"));
  // Only the file changes. launchd reads it when it loads the agent, so a loaded one keeps its old
  // settings until then.
  if (autostart.state == Switch::on) {
    if (auto r = plutil(p.plist, {"-replace", "RunAtLoad", "-bool", "true"}); !r) return r;
    return plutil(p.plist, {"-replace", "KeepAlive", "-json", "{\"SuccessfulExit\":false}"});
  }
  if (auto r = plutil(p.plist, {"-replace", "RunAtLoad", "-bool", "false"}); !r) return r;
  // plutil refuses to remove a key that is not there (an agent installed
  // without start at login has none), which is no failure here.
  if (!has_key(p.plist, "KeepAlive")) return {};
  return plutil(p.plist, {"-remove", "KeepAlive"});
}

}  // namespace service

namespace service::launchd {

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the "&" of an entity just written is not escaped again: "<" gives
  // "&lt;", not "&amp;lt;".
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string plist(const ServiceSpec& spec, std::string_view log_file, bool start_at_login) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n";
  out += "    <key>Label</key>\n";
  out += fmt::format("    <string>{}</string>\n", update::platform_macos::kServiceLabel);
  out += "    <key>ProgramArguments</key>\n    <array>\n";
  for (const auto& item : spec.command_line()) out += fmt::format("        <string>{}</string>\n", escape(item));
  out += "    </array>\n";
  out += "    <key>RunAtLoad</key>\n";
  out += start_at_login ? "    <true/>\n" : "    <false/>\n";
  // KeepAlive with SuccessfulExit makes launchd start the agent at load even if RunAtLoad is
  // false, so it must be left out when start at login is off.
  if (start_at_login) {
    out += "    <key>KeepAlive</key>\n    <dict>\n        <key>SuccessfulExit</key>\n        <false/>\n    </dict>\n";
  }
  out += fmt::format("    <key>StandardErrorPath</key>\n    <string>{}</string>\n", escape(log_file));
  out += fmt::format("    <key>StandardOutPath</key>\n    <string>{}</string>\n", escape(log_file));
  out += "</dict>\n</plist>\n";
  return out;
}

support::Result<> launchctl(const std::vector<std::string>& args) {
  auto done = update::platform_unix::execute(update::tools::path(update::tools::Tool::launchctl), "launchctl", args,
                                             service_detail::kServiceToolLimit);
  // Two failures are told apart: here execute gave no result at all, below the tool ran and its
  // status was not a success.
  if (!done) return support::fail(support::Error("launchctl", {done.error()}));
  // What it had to say is shown as if it wrote to this terminal itself.
  if (!done->out.empty()) process_start::write_all(1, done->out);
  if (!done->err.empty()) process_start::write_all(2, done->err);
  if (!done->status.success()) {
    std::string joined;
    // The arguments "bootout" and "gui/501/x" read "launchctl bootout gui/501/x failed".
    for (const auto& a : args) joined += " " + a;
    return support::fail(support::Error("launchctl" + joined + " failed"));
  }
  return {};
}

support::Result<> bootstrap(const std::string& domain, const fs::path& plist_path) {
  return launchctl({"bootstrap", domain, plist_path.string()});
}

std::vector<std::string> plist_args(const fs::path& plist_path, std::vector<std::string> words) {
  words.push_back(plist_path.string());
  return words;
}

}  // namespace service::launchd
