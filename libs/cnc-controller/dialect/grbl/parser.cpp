/*
 * Turns one reply line into a typed Response, judging it by its shape and keeping nothing between
 * calls. parse_line tries the status report, ok, error and alarm, bracketed report, setting and
 * banner in that order, and the first reader that accepts the line decides; a line none accepts
 * becomes Unrecognized. The readers work on views into the caller's line and copy text out as they
 * fill in the result. Numbers that cannot be read are left absent and do not make the whole line
 * fail.
 */
#include "cnc-controller/dialect/grbl/parser.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cnc-controller/text.hpp"
#include "cnc-gcode/js_number.hpp"

namespace cnc_controller::parser {
namespace {

using dialect::ParserState;
using dialect::Response;
using dialect::StatusReport;
using namespace dialect::reply;
using text::is_alnum;
using text::is_alpha;
using text::is_digit;

// Folds NaN into "no number", so callers test only for presence. Infinity is not filtered here,
// which is why reply_code checks for it itself.
std::optional<double> read_number(std::string_view s) {
  auto v = cnc_gcode::js::parse_number(s);
  if (v && std::isnan(*v)) return std::nullopt;
  return v;
}

// Clamps to the range of an unsigned 32-bit count and truncates toward zero.
std::uint32_t clamp_u32(double v) {
  // Written as a negation so that NaN, which fails every comparison, also gives 0. Both bounds
  // must come before the cast, because converting a double outside the target range is undefined.
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

std::string owned(std::string_view s) { return std::string(s); }

// Calls `f` with each part of `s` between commas, empty parts included.
template <class F>
void each_part(std::string_view s, char separator, F&& f) {
  std::size_t start = 0;
  while (true) {
    std::size_t end = s.find(separator, start);
    // The rest after the last separator is passed on even when empty: "1,,2" gives three parts and
    // an empty text gives one empty part.
    if (end == std::string_view::npos) {
      f(s.substr(start));
      return;
    }
    f(s.substr(start, end - start));
    start = end + 1;
  }
}

// Values stay text, so coordinates keep the digits the controller sent, and empty parts keep later
// ones at their index.
std::vector<std::string> split_texts(std::string_view s) {
  std::vector<std::string> out;
  each_part(s, ',', [&](std::string_view part) { out.emplace_back(part); });
  return out;
}

// Without a comma, find returns npos and substr then yields the whole text.
std::string_view first_value(std::string_view s) { return s.substr(0, s.find(',')); }

// The second comma-separated value, if there is one.
std::optional<std::string_view> second_value(std::string_view s) {
  // "15,128" gives "128", while "15," gives an empty text that read_opt still has to judge.
  std::size_t c = s.find(',');
  if (c == std::string_view::npos) return std::nullopt;
  std::string_view rest = s.substr(c + 1);
  return rest.substr(0, rest.find(','));
}

std::optional<double> read_opt(std::optional<std::string_view> s) {
  if (!s) return std::nullopt;
  return read_number(*s);
}

// ---------------------------------------------------------------------------
// Status reports

constexpr bool is_number_char(char c) { return is_digit(c) || c == '.' || c == '-'; }
// The most numbers one field takes. The scanner steps over further ones, since they do not start
// with a letter.
constexpr int kMaxValues = 6;

// The value text of the last field of each name the report reader uses.
struct Fields {
  // The views point into the line being parsed, so a Fields must not outlive it. When a name
  // occurs twice, the later value replaces the earlier one.
  std::optional<std::string_view> mpos, wpos, wco, buf, rx, bf, ln, f, fs, lim, pn, ov, a;

  void take(std::string_view name, std::string_view value) {
    // The length of the name narrows the comparison to a few candidates. Unknown names are
    // ignored, so a report may carry fields this reader does not use.
    switch (name.size()) {
      case 1:
        if (name == "F") f = value;
        else if (name == "A") a = value;
        break;
      case 2:
        if (name == "RX") rx = value;
        else if (name == "Bf") bf = value;
        else if (name == "Ln") ln = value;
        else if (name == "FS") fs = value;
        else if (name == "Pn") pn = value;
        else if (name == "Ov") ov = value;
        break;
      case 3:
        if (name == "WCO") wco = value;
        else if (name == "Buf") buf = value;
        else if (name == "Lim") lim = value;
        break;
      case 4:
        if (name == "MPos") mpos = value;
        else if (name == "WPos") wpos = value;
        break;
      default:
        break;
    }
  }
};

// Reads the tokens of the inner text of a status report. The first token is
// the state; every later one that has the form name:values is a field.
// Both the current form (fields between '|') and the older one (fields and
// values both between ',') come apart this way.
void scan_tokens(std::string_view s, std::optional<std::string_view>& state_token, Fields& fields) {
  const std::size_t n = s.size();
  auto emit = [&](std::string_view token) {
    // The first token becomes the state whatever its form, so "Hold:0" arrives here whole and
    // parse_status splits it.
    if (!state_token) {
      state_token = token;
      return;
    }
    std::size_t colon = token.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 >= token.size()) return;
    fields.take(token.substr(0, colon), token.substr(colon + 1));
  };

  std::size_t i = 0;
  while (i < n) {
    // Pin and accessory values are letters, which the general rule below would break up: "Pn:XY"
    // would come apart as "Pn" and "XY", neither with a colon, and be lost. They are therefore
    // recognized first, but only directly after a '|'.
    if (i > 0 && s[i - 1] == '|') {
      std::size_t prefix = 0;
      if (starts_with(s.substr(i), "Pn:")) prefix = 3;
      else if (starts_with(s.substr(i), "A:")) prefix = 2;
      if (prefix != 0) {
        std::size_t j = i + prefix;
        while (j < n && is_alpha(s[j])) ++j;
        // The letters must fill the field up to the next '|' or the end; otherwise the general
        // rule gets the text.
        if (j > i + prefix && (j == n || s[j] == '|')) {
          emit(s.substr(i, j - i));
          i = j;
          continue;
        }
      }
    }
    if (!is_alpha(s[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && is_alpha(s[j])) ++j;
    // A name counts as a field only when its colon is followed by a number character. Otherwise
    // the letters alone are a token, which is how a plain state such as "Idle" is found.
    if (j + 1 < n && s[j] == ':' && is_number_char(s[j + 1])) {
      std::size_t k = j + 1;
      while (k < n && is_number_char(s[k])) ++k;
      int count = 1;
      // A comma belongs to the field only if a number follows it. In "MPos:1.0,2.0,WPos:3.0" the
      // first comma continues MPos, and the second ends it because a letter comes next.
      while (count < kMaxValues && k + 1 < n && s[k] == ',' && is_number_char(s[k + 1])) {
        ++k;
        while (k < n && is_number_char(s[k])) ++k;
        ++count;
      }
      emit(s.substr(i, k - i));
      i = k;
    } else {
      emit(s.substr(i, j - i));
      i = j;
    }
  }
}

std::string limit_letters(std::string_view mask_text) {
  auto v = read_number(first_value(mask_text));
  if (!v) return {};
  // Bit 0 is X, bit 1 Y, bit 2 Z and bit 3 A, so a mask of 5 gives "XZ". Higher bits are ignored.
  std::uint32_t mask = clamp_u32(*v);
  std::string out;
  static constexpr std::array<char, 4> kLetters = {'X', 'Y', 'Z', 'A'};
  for (std::size_t bit = 0; bit < kLetters.size(); ++bit) {
    if (mask & (1u << bit)) out.push_back(kLetters[bit]);
  }
  return out;
}

Response parse_status(std::string_view inner) {
  StatusReport r;
  std::optional<std::string_view> state_token;
  Fields f;
  scan_tokens(inner, state_token, f);
  // A report without any letters still counts as a status, only an empty one.
  if (!state_token) return Status{std::move(r)};

  std::string_view st = *state_token;
  std::size_t colon = st.find(':');
  if (colon == std::string_view::npos) {
    r.state = owned(st);
  } else {
    r.state = owned(st.substr(0, colon));
    // For "Hold:1" the state is "Hold" and the sub-state 1. An unreadable number leaves the
    // sub-state unset but keeps the state.
    std::string_view sub = st.substr(colon + 1);
    sub = sub.substr(0, sub.find(':'));
    if (auto v = read_number(sub)) r.sub_state = clamp_u32(*v);
  }

  if (f.mpos) r.mpos = split_texts(*f.mpos);
  if (f.wpos) r.wpos = split_texts(*f.wpos);
  if (f.wco) r.wco = split_texts(*f.wco);
  if (f.buf) r.planner_blocks = read_number(first_value(*f.buf));
  if (f.rx) r.rx_bytes = read_number(first_value(*f.rx));
  // Bf carries both counts and is read after Buf and RX, so it overrides them: "Bf:15,128" gives
  // 15 blocks and 128 bytes. With a single value the byte count is cleared.
  if (f.bf) {
    r.planner_blocks = read_number(first_value(*f.bf));
    r.rx_bytes = read_opt(second_value(*f.bf));
  }
  if (f.ln) r.line_number = read_number(first_value(*f.ln));
  if (f.f) r.feed = read_number(first_value(*f.f));
  // FS likewise takes precedence over F and adds the spindle speed as its second value.
  if (f.fs) {
    r.feed = read_number(first_value(*f.fs));
    r.speed = read_opt(second_value(*f.fs));
  }
  if (f.lim) r.pins = limit_letters(*f.lim);
  // Read after Lim, so pin letters sent directly win over those derived from the mask.
  if (f.pn) r.pins = owned(first_value(*f.pn));
  if (f.ov) {
    std::vector<double> values;
    each_part(*f.ov, ',', [&](std::string_view part) {
      // An unreadable part is stored as NaN and not skipped, so the values after it keep their
      // positions.
      values.push_back(read_number(part).value_or(std::nan("")));
    });
    r.overrides = std::move(values);
  }
  if (f.a) r.accessories = owned(first_value(*f.a));

  // Fields whose values are free text, read whole from the '|' form.
  each_part(inner, '|', [&](std::string_view part) {
    // Only the first colon separates name and value, so text that itself contains a colon stays
    // whole.
    std::size_t c = part.find(':');
    if (c == std::string_view::npos) return;
    std::string_view name = part.substr(0, c);
    std::string_view value = part.substr(c + 1);
    if (name == "SD") {
      r.sd_text = owned(value);
    } else if (name == "T") {
      r.tool_text = owned(value);
    } else if (name == "H") {
      // Any readable number other than 0 means homed; an unreadable one leaves it unknown and does
      // not count as false.
      if (auto v = read_number(first_value(value))) r.homed = (*v != 0);
      else r.homed = std::nullopt;
    }
  });

  // A report with overrides but no accessory field means that none is on, stored as an empty text.
  // Accessories stay absent when the report says nothing about either.
  if (r.overrides && !r.accessories) r.accessories = std::string();
  return Status{std::move(r)};
}

// ---------------------------------------------------------------------------
// Bracketed reports

// Whether `w` (after its letter) is digits, optionally followed by '.' and
// more digits. A bare letter passes only when `allow_bare`.
bool word_number_ok(std::string_view rest, bool allow_bare) {
  if (rest.empty()) return allow_bare;
  std::size_t i = 0;
  while (i < rest.size() && is_digit(rest[i])) ++i;
  if (i == 0) return false;
  if (i == rest.size()) return true;
  if (rest[i] != '.') return false;
  // The loop may run zero times, so "38." passes like "38.2", while ".5" was already turned down
  // for lack of a leading digit.
  for (++i; i < rest.size(); ++i) {
    if (!is_digit(rest[i])) return false;
  }
  return true;
}

constexpr bool is_word_letter(char c) {
  return c == 'F' || c == 'G' || c == 'M' || c == 'S' || c == 'T';
}

// Splits a modal-state payload into its words when every word is a G-code
// word; nothing otherwise. In lenient mode every word but the last may be a
// bare letter.
std::optional<std::vector<std::string_view>> word_list(std::string_view s, bool lenient) {
  // Refusing outer spaces also ensures that no word below is empty, which makes w.front() valid.
  if (s.empty() || text::is_space(s.front()) || text::is_space(s.back())) return std::nullopt;
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    while (j < s.size() && !text::is_space(s[j])) ++j;
    words.push_back(s.substr(i, j - i));
    while (j < s.size() && text::is_space(s[j])) ++j;
    i = j;
  }
  for (std::size_t k = 0; k < words.size(); ++k) {
    std::string_view w = words[k];
    if (!is_word_letter(w.front())) return std::nullopt;
    bool last = (k + 1 == words.size());
    // The strict form needs a number after every letter. The lenient one accepts "G0 T F0" but
    // still refuses a bare letter at the end.
    if (!word_number_ok(w.substr(1), lenient && !last)) return std::nullopt;
  }
  return words;
}

// The modal group a whole word belongs to, if any.
std::string_view modal_group_of(std::string_view w) {
  struct Entry {
    std::string_view word;
    std::string_view group;
  };
  static constexpr Entry kWords[] = {
      {"G0", "motion"},    {"G1", "motion"},    {"G2", "motion"},    {"G3", "motion"},
      {"G80", "motion"},   {"G38.2", "motion"}, {"G38.3", "motion"}, {"G38.4", "motion"},
      {"G38.5", "motion"}, {"G54", "wcs"},      {"G55", "wcs"},      {"G56", "wcs"},
      {"G57", "wcs"},      {"G58", "wcs"},      {"G59", "wcs"},      {"G17", "plane"},
      {"G18", "plane"},    {"G19", "plane"},    {"G20", "units"},    {"G21", "units"},
      {"G90", "distance"}, {"G91", "distance"}, {"G93", "feedrate"}, {"G94", "feedrate"},
      {"M0", "program"},   {"M1", "program"},   {"M2", "program"},   {"M30", "program"},
      {"M3", "spindle"},   {"M4", "spindle"},   {"M5", "spindle"},   {"M7", "coolant"},
      {"M8", "coolant"},   {"M9", "coolant"},
  };
  // The match is on the whole word, so "G00" belongs to no group although "G0" does.
  for (const auto& e : kWords) {
    if (e.word == w) return e.group;
  }
  return {};
}

ParserState build_parser_state(const std::vector<std::string_view>& words) {
  ParserState ps;
  for (std::string_view w : words) {
    // Bare letters let through by the lenient form carry no value and are dropped.
    if (w.size() < 2) continue;
    std::string_view group = modal_group_of(w);
    if (!group.empty()) {
      // Groups keep the order in which they first appear, and words of one group collect in it:
      // "M7 M8" leaves a single coolant group with both words.
      auto it = ps.modal.begin();
      while (it != ps.modal.end() && it->name != group) ++it;
      if (it == ps.modal.end()) {
        ps.modal.push_back({std::string(group), {}});
        // push_back may move the elements and invalidate the iterator, so it is taken again.
        it = std::prev(ps.modal.end());
      }
      it->words.emplace_back(w);
      continue;
    }
    // Reached by words without a modal group. T, F and S keep their text and a repeated one
    // replaces the earlier; other words are dropped.
    switch (w.front()) {
      case 'T': ps.tool = owned(w.substr(1)); break;
      case 'F': ps.feed = owned(w.substr(1)); break;
      case 'S': ps.speed = owned(w.substr(1)); break;
      default: break;
    }
  }
  return ps;
}

std::optional<Response> parameter_report(std::string_view inner) {
  std::size_t colon = inner.find(':');
  // The names have three letters, so the colon must be at index 3 with something after it.
  // Returning nothing lets parse_bracketed try its other forms, such as "VER:".
  if (colon != 3 || colon + 1 >= inner.size()) return std::nullopt;
  std::string_view name = inner.substr(0, 3);
  std::string_view value = inner.substr(4);
  static constexpr std::string_view kCoordinates[] = {"G54", "G55", "G56", "G57", "G58",
                                                       "G59", "G28", "G30", "G92"};
  for (std::string_view c : kCoordinates) {
    if (name == c) {
      return Parameter{owned(name), dialect::parameter::Coordinates{split_texts(value)}};
    }
  }
  if (name == "TLO") return Parameter{owned(name), dialect::parameter::Text{owned(value)}};
  if (name == "PRB") {
    dialect::parameter::Probe probe;
    std::size_t c = value.find(':');
    if (c == std::string_view::npos) {
      probe.coordinates = split_texts(value);
    } else {
      probe.coordinates = split_texts(value.substr(0, c));
      // In "PRB:1.000,2.000,3.000:1" the flag after the coordinates is 1, which means success.
      // Another number or an unreadable flag means failure.
      std::string_view flag = value.substr(c + 1);
      flag = flag.substr(0, flag.find(':'));
      auto v = read_number(flag);
      probe.success = v && *v == 1;
    }
    return Parameter{owned(name), std::move(probe)};
  }
  return std::nullopt;
}

Response parse_bracketed(std::string_view inner) {
  const bool gc = starts_with(inner, "GC:");
  std::string_view payload = gc ? inner.substr(3) : inner;
  // Modal words are tried first and also without "GC:", so "[G0 G54 G17]" is read as parser state.
  // Bare letters are allowed only with the prefix, because without it they could be part of
  // ordinary text.
  auto words = word_list(payload, false);
  if (!words && gc) words = word_list(payload, true);
  if (words) return dialect::reply::ParserState{build_parser_state(*words)};

  if (auto p = parameter_report(inner)) return std::move(*p);

  // Requires text after the prefix, so "[VER:]" ends up as a plain Message. That last fallback
  // keeps the complete inner text, including a "GC:" whose words could not be read.
  if (inner.size() > 4) {
    std::string_view rest = inner.substr(4);
    if (starts_with(inner, "HLP:")) return Response::help(owned(rest));
    if (starts_with(inner, "VER:")) return Response::version(owned(rest));
    if (starts_with(inner, "OPT:")) return Response::options(owned(rest));
    if (starts_with(inner, "MSG:")) return Message{owned(rest)};
  }
  if (inner.size() > 5 && starts_with(inner, "echo:")) return Response::echo(owned(inner.substr(5)));
  return Message{owned(inner)};
}

// ---------------------------------------------------------------------------
// Settings and banners

Response parse_setting(std::string_view line, std::size_t eq) {
  Setting s;
  s.key = owned(line.substr(0, eq));
  std::string_view rest = line.substr(eq + 1);
  // The value ends at the first space and the rest is the description, without its outer
  // parentheses: "$13=0 (report inches)" gives key "$13", value "0" and description "report
  // inches". Parentheses inside the description stay.
  std::size_t space = rest.find(' ');
  if (space == std::string_view::npos) {
    s.value = owned(rest);
  } else {
    s.value = owned(rest.substr(0, space));
    std::string_view d = text::trim_start(rest.substr(space + 1));
    std::size_t b = 0;
    while (b < d.size() && (d[b] == '(' || d[b] == ')')) ++b;
    d = d.substr(b);
    std::size_t e = d.size();
    while (e > 0 && (d[e - 1] == '(' || d[e - 1] == ')')) --e;
    s.description = owned(d.substr(0, e));
  }
  return s;
}

std::optional<Response> parse_banner(std::string_view line) {
  std::size_t w = 0;
  while (w < line.size() && is_alnum(line[w])) ++w;
  if (w == 0) return std::nullopt;
  std::string_view after_word = line.substr(w);
  std::string_view rest = text::trim_start(after_word);
  // If trimming removed nothing, no space follows the word, and the line is not a banner.
  if (rest.size() >= after_word.size()) return std::nullopt;

  std::size_t i = 0;
  while (i < rest.size() && is_digit(rest[i])) ++i;
  // The version must start with digits, a dot and digits; letters, digits, dots and hyphens may
  // follow. "Grbl 1.1h ['$' for help]" gives firmware "Grbl" and version "1.1h".
  if (i == 0 || i >= rest.size() || rest[i] != '.') return std::nullopt;
  std::size_t dot = i++;
  while (i < rest.size() && is_digit(rest[i])) ++i;
  if (i == dot + 1) return std::nullopt;
  while (i < rest.size() && (is_alnum(rest[i]) || rest[i] == '.' || rest[i] == '-')) ++i;

  Banner b;
  b.firmware = owned(line.substr(0, w));
  b.version = owned(rest.substr(0, i));
  std::string_view info = text::trim(rest.substr(i));
  std::size_t open = info.find('[');
  // Searching from open + 2 demands at least one character between the brackets, so "[]" is not
  // kept. Otherwise the whole trimmed rest is stored, not just the bracketed part.
  if (open != std::string_view::npos && info.find(']', open + 2) != std::string_view::npos) {
    b.info = owned(info);
  }
  return b;
}

std::optional<std::uint32_t> reply_code(std::string_view text) {
  auto v = read_number(text);
  // Only positive whole numbers are codes. For "0", "1.5" or "Bad number format" the reply keeps
  // its text but has no code.
  if (!v || !(*v > 0) || !std::isfinite(*v) || std::trunc(*v) != *v) return std::nullopt;
  return clamp_u32(*v);
}

}  // namespace

Response parse_line(std::string_view line) {
  // Must come first, since front() and back() on an empty view are undefined.
  if (line.empty()) return Unrecognized{};

  if (line.front() == '<' && line.size() > 2 && line.back() == '>') {
    return parse_status(line.substr(1, line.size() - 2));
  }
  if (line == "ok") return Ok{};

  // Both prefixes are six characters long, so one offset serves for either. A reply with nothing
  // after the prefix is not accepted here and falls through to the later checks.
  if (line.size() >= 6) {
    const bool error = starts_with(line, "error:");
    if (error || starts_with(line, "ALARM:")) {
      std::string_view t = text::trim_start(line.substr(6));
      if (!t.empty()) {
        auto code = reply_code(t);
        if (error) return Error{owned(t), code};
        return Alarm{owned(t), code};
      }
    }
  }

  if (line.front() == '[') {
    if (line.size() > 2 && line.back() == ']') return parse_bracketed(line.substr(1, line.size() - 2));
  } else if (line.front() == '$') {
    // The equals sign must come after at least one key character, so "$=1" is not a setting.
    std::size_t eq = line.find('=', 1);
    if (eq != std::string_view::npos && eq > 1) return parse_setting(line, eq);
  }

  // The banner comes last because no marker character announces it, only a word followed by a
  // version number.
  if (auto banner = parse_banner(line)) return std::move(*banner);
  return Unrecognized{};
}

}  // namespace cnc_controller::parser
