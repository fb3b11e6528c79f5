#pragma once
// The updater's error for manifests, signatures and downloaded files.

#include <cstdint>
#include <string>
#include <system_error>

namespace update {

class Error {
 public:
  enum class Kind : std::uint8_t { unsupported_schema, unknown_key, bad_signature, sha256_mismatch, size_mismatch,
                                   malformed, io };

  static Error unsupported_schema(std::uint32_t schema);
  static Error unknown_key(std::string key_id);
  static Error bad_signature();
  static Error sha256_mismatch(std::string expected, std::string actual);
  static Error size_mismatch(std::uint64_t expected, std::uint64_t actual);
  static Error malformed(std::string text);
  static Error io(const std::error_code& code);

  Kind kind() const { return kind_; }
  // The display text, e.g. "bad signature" or "malformed: unknown component Core".
  const std::string& text() const { return text_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace update
