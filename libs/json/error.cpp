/*
 * Words a reading error with its position, if any; the first position given to it stays.
 */
#include "json/error.hpp"

#include <fmt/format.h>

namespace json {

std::string Error::text() const {
  if (!at_) return message_;
  return fmt::format("{} at line {} column {}", message_, at_->line, at_->column);
}

Error Error::at(Position where) && {
  if (!at_) at_ = where;
  return std::move(*this);
}

}  // namespace json
