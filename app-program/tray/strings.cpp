/*
 * Maps a language tag to one of the static text tables. for_tag normalises the tag, requires a
 * two-character first subtag, and looks at the later subtags only to choose between the Portuguese
 * and the Chinese tables.
 */
#include "tray/strings.hpp"

#include <string>
#include <vector>

namespace tray::strings {

namespace strings_detail {

// Changes ASCII letters only, so the result does not depend on the process locale.
std::string normalised(std::string_view tag) {
  std::string out(tag);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  return out;
}

}  // namespace strings_detail

const Texts* for_tag(std::string_view tag) {
  const std::string text = strings_detail::normalised(tag);
  const auto dash = text.find('-');
  const std::string_view code = std::string_view(text).substr(0, dash);
  if (code.size() != 2) return nullptr;
  std::vector<std::string_view> subtags;
  if (dash != std::string::npos) {
    std::string_view rest = std::string_view(text).substr(dash + 1);
    // Empty subtags are kept and match nothing: "zh--tw" gives "" and "tw". The views point into
    // text, which outlives them.
    for (;;) {
      const auto next = rest.find('-');
      subtags.push_back(rest.substr(0, next));
      if (next == std::string_view::npos) break;
      rest.remove_prefix(next + 1);
    }
  }
  auto has = [&](std::string_view subtag) {
    for (auto s : subtags) {
      if (s == subtag) return true;
    }
    return false;
  };
  struct Entry {
    std::string_view code;
    const Texts* table;
  };
  static const Entry kPlain[] = {{"en", &kEn}, {"fr", &kFr}, {"de", &kDe}, {"es", &kEs}, {"it", &kIt},
                                 {"nl", &kNl}, {"pl", &kPl}, {"ru", &kRu}, {"uk", &kUk}, {"cs", &kCs},
                                 {"sv", &kSv}, {"da", &kDa}, {"nb", &kNb}, {"no", &kNb}, {"nn", &kNb},
                                 {"fi", &kFi}, {"tr", &kTr}, {"ja", &kJa}, {"ko", &kKo}};
  if (code == "pt") return has("pt") ? &kPtPt : &kPtBr;
  if (code == "zh") {
    // A script outranks a region, so "zh-Hans-HK" stays simplified although "hk" alone means
    // traditional.
    if (has("hant")) return &kZhHant;
    if (has("hans")) return &kZhHans;
    if (has("tw") || has("hk") || has("mo")) return &kZhHant;
    return &kZhHans;
  }
  for (const auto& e : kPlain) {
    if (e.code == code) return e.table;
  }
  return nullptr;
}

}  // namespace tray::strings
