/*
 * Brings the app up in a fixed order: thread and environment checks, config and log paths, the
 * data folder, the language, the desktop, the lock, then the signal handler, logging and the
 * server core. The lock is taken in the data folder, so that folder has to exist first. The core
 * is built last and moved into the menu loop, whose result is returned.
 */
#include "tray/app.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include "server/logging/logging.hpp"
#include "server/paths.hpp"
#include "server/server_lock.hpp"
#include "tray/desktop/core.hpp"
#include "tray/desktop/serve.hpp"
#include "tray/headless.hpp"
#include "tray/quit.hpp"
#include "tray/strings.hpp"
#include "server/update/layout.hpp"
#include "support/current_exe.hpp"

namespace fs = std::filesystem;

namespace tray::app {

namespace app_detail {

constexpr const char* kAppLog = "vantrel_core::tray::app";

// On Linux the process's first thread has a thread id equal to the process id, so comparing the
// two finds it. On other systems there is no check and the answer is true.
bool on_main_thread() {
#ifdef __linux__
  return ::syscall(SYS_gettid) == ::getpid();
#else
  return true;
#endif
}

}  // namespace app_detail

support::Result<void> run(config::RunArgs args) {
  if (!app_detail::on_main_thread()) return support::fail("the menu-bar app must run on the main thread");
  auto desktop_folder = headless::folder_from_environment();
  if (!desktop_folder) {
    return support::fail(fmt::format("this system has no menu bar for the app: set {} to the folder of its desktop",
                                     headless::kFolderVariable));
  }

  const fs::path home = config::home_folder();
  const fs::path earlier = home / "Library/Application Support/Vantrel";
  std::vector<paths::TakeOver> take_overs;
  // An explicit config path skips both take-overs. Their results are collected here and logged
  // further down, because logging is not initialised yet.
  if (!args.config) {
    take_overs.push_back(paths::take_over_home_install(std::nullopt));
    if (auto container = paths::shared_data_dir(headless::container_from_environment())) {
      take_overs.push_back(paths::take_over_server(earlier, *container));
      args.config = *container / ".cncrc";
      args.data_folder_override = earlier;
    }
  }
  const fs::path default_log = home / "Library/Logs/Vantrel/server.log";
  if (!args.config) args.config = config::default_config_path();
  if (!args.log_file) args.log_file = default_log;

  const fs::path& config_path = *args.config;
  // A bare root such as "/" has no relative part and is refused like an empty path.
  if (config_path.empty() || !config_path.has_relative_path()) return support::fail("config folder");
  const fs::path data_dir = config_path.parent_path();
  // A bare file name such as ".cncrc" has an empty parent. Nothing is created then, and the lock
  // goes into ".".
  if (!data_dir.empty()) {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) return support::fail(support::Error::from(ec).context("creating " + data_dir.string()));
  }

  const strings::Texts* texts = nullptr;
  for (const auto& tag : headless::preferred_languages_from_environment()) {
    texts = strings::for_tag(tag);
    if (texts) break;
  }
  if (!texts) texts = &strings::kEn;

  auto screen = headless::Headless::open(*desktop_folder, false);
  if (!screen) return std::unexpected(std::move(screen.error()));

  auto lock = server_lock::acquire(data_dir.empty() ? fs::path(".") : data_dir, false);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // A busy lock ends the start-up before logging::init, and only a MacApp holder brings up an
  // alert.
  if (const auto* busy = std::get_if<server_lock::Busy>(&*lock)) {
    if (busy->holder == server_lock::Holder::MacApp) screen->alert_before_launch(texts->client_drives_machine);
    return {};
  }

  if (!install_sigterm_handler()) return support::fail(support::Error::from_errno(errno).context("SIGTERM handler"));
  logging::init(args.verbose, args.log_file);
  for (const auto& result : take_overs) paths::log_take_over(result);
  LOG_INFO(app_detail::kAppLog, "server data in {}", (data_dir.empty() ? fs::path(".") : data_dir).string());

  auto exe = support::current_exe();
  if (!exe) return std::unexpected(std::move(exe.error()));
  screen->set_in_bundle(tray::in_app_bundle(*exe));

  // Copied out first, since the next line moves args away.
  const fs::path log_file = *args.log_file;
  auto core = desktop::Core::make(std::move(args));
  if (!core) return std::unexpected(std::move(core.error()));
  // The lock is held until the loop has ended.
  return desktop::serve(std::move(*core), log_file, *texts, *screen);
}

}  // namespace tray::app
