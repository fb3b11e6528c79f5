/*
 * Works out the firmware family and version from the controller's replies, which do not all carry
 * the same weight. A banner replaces both, a FIRMWARE message sets the family alone, and a version
 * reply overrules what is known only when it names FluidNC; otherwise it just fills gaps.
 */
#include "cnc-controller/dialect/grbl/variants.hpp"

#include "cnc-controller/text.hpp"

namespace cnc_controller::dialect::grbl::variants {

std::string_view family_name(Family family) {
  switch (family) {
    case Family::Grbl: return "Grbl";
    case Family::GrblHal: return "grblHAL";
    case Family::FluidNc: return "FluidNC";
  }
  return "Grbl";
}

std::optional<std::string> fluidnc_version(std::string_view t) {
  std::size_t at = t.find("FluidNC");
  if (at == std::string_view::npos) return std::nullopt;
  // Skips the 7 characters of "FluidNC", then spaces and one 'v'. "FluidNC v3.4.2:x" leaves
  // "3.4.2:x", which the loop below cuts at the ':'.
  std::string_view rest = text::trim_start(t.substr(at + 7));
  if (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  std::size_t end = 0;
  while (end < rest.size() && !text::is_space(rest[end]) && rest[end] != ':' && rest[end] != ']') ++end;
  // Nothing usable follows the name, so there is no version instead of an empty one.
  if (end == 0) return std::nullopt;
  return std::string(rest.substr(0, end));
}

namespace {

// The text of a banner as one line, for the FluidNC tests.
std::string banner_text(const reply::Banner& b) {
  std::string out = b.firmware + " " + b.version;
  if (!b.info.empty()) out += " " + b.info;
  return out;
}

Family family_of_word(std::string_view word) {
  if (text::equals_ignoring_case(word, "grblhal")) return Family::GrblHal;
  if (text::equals_ignoring_case(word, "fluidnc")) return Family::FluidNc;
  return Family::Grbl;
}

// Drops a trailing build date: '.' and exactly eight digits.
std::string_view without_build_date(std::string_view v) {
  // The size test keeps the unsigned subtractions from wrapping. "1.1h.20190825" has 13 characters
  // with the '.' at index 4, and gives "1.1h".
  if (v.size() >= 9 && v[v.size() - 9] == '.' && text::all_digits(v.substr(v.size() - 8))) {
    return v.substr(0, v.size() - 9);
  }
  return v;
}

}  // namespace

bool Identity::heard(const Response& response) {
  // Kept so that the return value reflects a real difference; hearing the same banner twice gives
  // false the second time.
  const Identity before = *this;
  if (auto* m = response.get_if<reply::Message>()) {
    if (m->text.size() >= 9 && m->text.starts_with("FIRMWARE:")) {
      family = family_of_word(text::trim(std::string_view(m->text).substr(9)));
    }
  } else if (auto* b = response.get_if<reply::Banner>()) {
    std::string whole = banner_text(*b);
    if (text::equals_ignoring_case(b->firmware, "grblhal")) {
      family = Family::GrblHal;
      version = b->version;
    } else if (whole.find("FluidNC") != std::string::npos ||
               text::equals_ignoring_case(b->firmware, "fluidnc")) {
      family = Family::FluidNc;
      version = fluidnc_version(whole);
    } else {
      family = Family::Grbl;
      version = b->version;
    }
  } else if (auto* v = response.get_if<reply::Version>()) {
    if (v->text.find("FluidNC") != std::string::npos) {
      family = Family::FluidNc;
      // A reply that names FluidNC without a version keeps the one already known.
      if (auto fv = fluidnc_version(v->text)) version = std::move(fv);
    } else {
      // A plain version text does not overrule a family or version learned earlier, such as
      // grblHAL from its banner.
      if (!family) family = Family::Grbl;
      if (!version) {
        std::string_view t = v->text;
        t = without_build_date(text::trim(t.substr(0, t.find(':'))));
        if (!t.empty()) version = std::string(t);
      }
    }
  }
  return *this != before;
}

}  // namespace cnc_controller::dialect::grbl::variants
