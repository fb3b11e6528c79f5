/*
 * Builds errors from system codes, wraps them in outer messages and renders them as text. Both
 * factories end in one formatting step, so a system code survives only as part of the message.
 * Wrapping puts the previous message in front of the older causes, and both renderings rely on
 * that order to read from the outermost inwards.
 */
#include "support/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace support {

Error Error::from_errno(int code) { return from(std::error_code(code, std::generic_category())); }

Error Error::from(const std::error_code& code) {
  // The system's own sentence, with the number as the standard library shows it.
  return Error(fmt::format("{} (os error {})", code.message(), code.value()));
}

Error Error::context(std::string outer) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(outer));
}

// "a" with causes ["b"], wrapped in "top", becomes "top" with ["a", "b"].
Error Error::context(std::string outer) && {
  std::vector<std::string> causes;
  causes.reserve(causes_.size() + 1);
  causes.push_back(std::move(message_));
  for (auto& c : causes_) causes.push_back(std::move(c));
  return Error(std::move(outer), std::move(causes));
}

std::string Error::chain() const {
  std::string out = message_;
  for (const auto& c : causes_) {
    out += ": ";
    out += c;
  }
  return out;
}

namespace {
// Continuation lines of a cause stand under the first character of its text.
void append_indented(std::string& out, const std::string& text, std::size_t indent) {
  std::size_t start = 0;
  bool first = true;
  while (true) {
    auto nl = text.find('\n', start);
    if (!first) out.append(indent, ' ');
    out.append(text, start, nl == std::string::npos ? std::string::npos : nl - start);
    if (nl == std::string::npos) break;
    out += '\n';
    start = nl + 1;
    first = false;
  }
}
}  // namespace

std::string Error::report() const {
  std::string out = "Error: " + message_;
  if (causes_.empty()) return out;
  out += "\n\nCaused by:";
  if (causes_.size() == 1) {
    out += "\n    ";
    append_indented(out, causes_[0], 4);
    return out;
  }
  // The index is padded to five columns and ": " adds two, hence the indent of 7 for continuation
  // lines.
  for (std::size_t i = 0; i < causes_.size(); ++i) {
    out += fmt::format("\n{:>5}: ", i);
    append_indented(out, causes_[i], 7);
  }
  return out;
}

}  // namespace support
