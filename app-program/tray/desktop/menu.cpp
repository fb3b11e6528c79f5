/*
 * Builds the menu as plain data and changes it in place when a status arrives; drawing it is left
 * to the platform. Entries are looked up by their item and not by position, so the optional login
 * entry shifts nothing. The status line and the tooltip come from the same text.
 */
#include "tray/desktop/menu.hpp"

#include <fmt/format.h>

namespace tray::desktop {

std::string_view status_word(const strings::Texts& texts, ServerState state) {
  switch (state) {
    case ServerState::Stopped: return texts.stopped;
    case ServerState::Starting: return texts.starting;
    case ServerState::Running: return texts.running;
    case ServerState::NotResponding: return texts.not_responding;
  }
  // Reached only by a value outside the enumerators.
  return texts.stopped;
}

std::string status_line(const strings::Texts& texts, ServerState state) {
  return fmt::format("Vantrel \u2014 {}", status_word(texts, state));
}

std::vector<MenuEntry> build_menu(const strings::Texts& texts, bool in_bundle, bool login_checked) {
  using Kind = MenuEntry::Kind;
  std::vector<MenuEntry> menu;
  menu.push_back({Kind::Plain, Item::Status, status_line(texts, ServerState::Starting), false, false});
  menu.push_back({Kind::Plain, Item::Restart, std::string(texts.restart_server), false, false});
  // Separators carry Item::Status as a filler, which is why find() skips them by kind.
  menu.push_back({Kind::Separator, Item::Status, "", false, false});
  menu.push_back({Kind::Plain, Item::Pairing, std::string(texts.open_pairing_window), false, false});
  menu.push_back({Kind::Plain, Item::Logs, std::string(texts.show_logs), true, false});
  if (in_bundle) {
    menu.push_back({Kind::Separator, Item::Status, "", false, false});
    menu.push_back({Kind::Check, Item::Login, std::string(texts.open_at_login), true, login_checked});
  }
  menu.push_back({Kind::Separator, Item::Status, "", false, false});
  menu.push_back({Kind::Plain, Item::Quit, std::string(texts.quit), true, false});
  return menu;
}

// The pointer goes into the vector and is valid only until entries are added or removed. It is
// null when the item is absent, as Login is outside a bundle.
MenuEntry* find(std::vector<MenuEntry>& menu, Item item) {
  for (auto& e : menu) {
    if (e.kind != MenuEntry::Kind::Separator && e.item == item) return &e;
  }
  return nullptr;
}

const MenuEntry* find(const std::vector<MenuEntry>& menu, Item item) {
  for (const auto& e : menu) {
    if (e.kind != MenuEntry::Kind::Separator && e.item == item) return &e;
  }
  return nullptr;
}

// Hosted and Starting allows a restart but no pairing. Not hosted and Running, a server in another
// process, allows pairing but no restart.
void apply_status(StatusView& view, const strings::Texts& texts, bool hosted, ServerState state) {
  view.tooltip = status_line(texts, state);
  if (auto* line = find(view.menu, Item::Status)) line->text = view.tooltip;
  if (auto* restart = find(view.menu, Item::Restart)) restart->enabled = hosted || state == ServerState::Stopped;
  if (auto* pairing = find(view.menu, Item::Pairing))
    pairing->enabled = state == ServerState::Running || state == ServerState::NotResponding;
}

}  // namespace tray::desktop
