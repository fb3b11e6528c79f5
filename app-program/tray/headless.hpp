#pragma once
// The desktop of a system without a menu bar of ours: the same platform the
// menu-bar loop drives, kept in a folder instead of on a screen. On every
// change it writes its state ("state.json": the status item, its tooltip and
// menu, open alerts, revealed paths, login-item calls) and the icon
// ("icon.png") into the folder named by VANTREL_APP_HEADLESS_DIR, and takes
// clicks and alert dismissals as lines on the FIFO "input" there:
// "click restart|pair|logs|login|quit" and "dismiss". The login item is the
// file "login-item" ("enabled" or "disabled"); while a file
// "login-item-fails" exists every change of it fails with that file's text.
// With VANTREL_APP_HEADLESS_CONTAINER set, the app group's container is the
// folder "container" there.

#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tray/desktop/menu.hpp"
#include "support/error.hpp"

namespace tray::headless {

inline constexpr const char* kFolderVariable = "VANTREL_APP_HEADLESS_DIR";
inline constexpr const char* kContainerVariable = "VANTREL_APP_HEADLESS_CONTAINER";

// The folder named by the environment, or none.
std::optional<std::filesystem::path> folder_from_environment();
// The app group's container there, when the environment asks for one.
std::optional<std::filesystem::path> container_from_environment();

// The user's languages as language tags, most preferred first: LANGUAGE (a
// list separated by colons), then LANG; a POSIX locale name loses its
// codeset and modifier ("fr_CA.UTF-8" gives "fr_CA"), and "C" and "POSIX"
// name no language.
std::vector<std::string> preferred_languages(const char* language, const char* lang);
std::vector<std::string> preferred_languages_from_environment();

class Headless {
 public:
  // Opens the folder (created when missing) and its FIFO.
  static support::Result<Headless> open(const std::filesystem::path& folder, bool in_bundle);
  Headless(Headless&&) noexcept;
  Headless& operator=(Headless&&) noexcept;
  ~Headless();

  support::Result<bool> set_login_item(bool enable);
  support::Result<std::vector<std::uint8_t>> icon(desktop::ServerState state);
  bool pump(std::chrono::milliseconds timeout);
  void warn(std::string_view text);
  void reveal(const std::filesystem::path& path);
  bool in_bundle() const { return in_bundle_; }
  void set_in_bundle(bool in_bundle) { in_bundle_ = in_bundle; }
  bool login_item_enabled() const;
  support::Result<void> show(const desktop::StatusView& view);
  std::optional<desktop::Item> next_click();
  void remove_status_item();

  // The informational alert shown before the status item exists; returns
  // once it is dismissed.
  void alert_before_launch(std::string_view text);

 private:
  Headless(std::filesystem::path folder, int fifo, bool in_bundle);
  void modal(std::string_view style, std::string_view text);
  // Reads what the FIFO holds, waiting at most `timeout`; true when a
  // "dismiss" came.
  bool read_input(int timeout_ms);
  void write_state();

  std::filesystem::path folder_;
  int fifo_ = -1;
  bool in_bundle_ = false;
  std::string partial_;
  std::deque<desktop::Item> clicks_;
  int dismissals_ = 0;
  std::optional<desktop::StatusView> view_;
  bool removed_ = false;
  struct Alert {
    std::string style;
    std::string text;
  };
  std::vector<Alert> alerts_;
  std::vector<std::string> revealed_;
  std::vector<bool> login_calls_;
  std::vector<std::string> shown_tooltips_;
  std::uint64_t writes_ = 0;
};

}  // namespace tray::headless
