#pragma once
// The status item's menu and what a status report changes in it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tray/desktop/messages.hpp"
#include "tray/strings.hpp"

namespace tray::desktop {

// The items a click can name.
enum class Item { Status, Restart, Pairing, Logs, Login, Quit };

struct MenuEntry {
  enum class Kind { Plain, Check, Separator };
  Kind kind = Kind::Plain;
  Item item = Item::Status;  // not used by separators
  std::string text;
  bool enabled = false;
  bool checked = false;
};

// Everything the status item shows.
struct StatusView {
  std::vector<std::uint8_t> icon;  // 44 x 44 RGBA
  std::string tooltip;
  std::vector<MenuEntry> menu;
};

std::string_view status_word(const strings::Texts& texts, ServerState state);
// "Vantrel — {}" with the status word.
std::string status_line(const strings::Texts& texts, ServerState state);

// The menu as it is built: the status line for Starting, "Restart server" and
// "Open pairing window" disabled, and "Open at login" with its separator only
// inside an app bundle.
std::vector<MenuEntry> build_menu(const strings::Texts& texts, bool in_bundle, bool login_checked);

MenuEntry* find(std::vector<MenuEntry>& menu, Item item);
const MenuEntry* find(const std::vector<MenuEntry>& menu, Item item);

// A report's change to the view, the icon apart: the tooltip and the status
// line, "Restart server" enabled exactly while hosted or stopped, "Open
// pairing window" exactly while running or not responding.
void apply_status(StatusView& view, const strings::Texts& texts, bool hosted, ServerState state);

}  // namespace tray::desktop
