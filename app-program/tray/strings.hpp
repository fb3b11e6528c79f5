#pragma once
// Every word the menu-bar app shows, in each of its languages, and the choice
// of a table from a language tag.

#include <string_view>

namespace tray::strings {

// One language's twelve texts, in this order.
struct Texts {
  std::string_view running;
  std::string_view starting;
  std::string_view not_responding;
  std::string_view stopped;
  std::string_view restart_server;
  std::string_view open_pairing_window;
  std::string_view show_logs;
  std::string_view start_with_windows;  // not shown on macOS
  std::string_view open_at_login;
  std::string_view quit;
  std::string_view job_running;
  std::string_view client_drives_machine;
};

extern const Texts kEn, kZhHans, kZhHant, kKo, kJa, kTr, kFi, kNb, kDa, kSv, kCs, kUk, kRu, kPl, kNl, kPtBr,
    kPtPt, kIt, kEs, kDe, kFr;

// The table for a language tag such as "en-US", "zh-Hant-TW" or "fr_CA";
// null when none fits (a language code that is not two letters, or one
// without a table).
const Texts* for_tag(std::string_view tag);

}  // namespace tray::strings
