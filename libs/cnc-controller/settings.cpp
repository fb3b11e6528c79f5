/*
 * Checks raw setting pairs from an app before they become controller lines, and words the errors
 * the apps show. One bad pair refuses the whole list, so a caller gets either all the lines or
 * none.
 */
#include "cnc-controller/settings.hpp"

#include <fmt/format.h>

#include "cnc-controller/numbers.hpp"
#include "cnc-controller/text.hpp"

namespace cnc_controller::normalized {

std::string SettingsError::text() const {
  switch (kind_) {
    case Kind::UnknownAxis: return fmt::format("{} has no axis {}.", name_, axis_);
    case Kind::NegativeNumber: return fmt::format("{} must be a number of 0 or more.", name_);
    case Kind::NotControllerSettings: return "These are not controller settings.";
    case Kind::MachineMoving: return "The machine must be stopped to change its settings.";
  }
  // Reached only by a value outside the enumeration, as every named kind returns above.
  return {};
}

}  // namespace cnc_controller::normalized

namespace cnc_controller::settings {

std::expected<Lines, normalized::SettingsError> raw_setting_lines(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  Lines lines;
  lines.reserve(pairs.size());
  for (const auto& [key, value] : pairs) {
    // Two to four characters are the dollar sign and one to three digits: "$110" passes and
    // "$1000" does not. The length is tested first, so key[0] and substr(1) are valid even for an
    // empty key.
    bool key_ok = key.size() >= 2 && key.size() <= 4 && key[0] == '$' &&
                  text::all_digits(std::string_view(key).substr(1));
    if (!key_ok || !numbers::is_plain_setting_number(value)) {
      return std::unexpected(normalized::SettingsError::not_controller_settings());
    }
    lines.push_back(key + "=" + value);
  }
  return lines;
}

}  // namespace cnc_controller::settings
