#pragma once
// The trusted Ed25519 keys and the strict signature check of manifests and
// downloaded files.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/update/error.hpp"

namespace update::keys {

using PublicKey = std::array<std::uint8_t, 32>;

// Lowercase hexadecimal SHA-256 of the 32 key bytes.
std::string key_id(const PublicKey& key);

// The first trusted key whose id matches `key_id` (ASCII case ignored) checks
// the standard-Base64 `signature` over `signed_bytes`, strictly: no small-order
// key or R, canonical S. Errors: "signed by unknown key {}", "bad signature",
// "malformed: trusted key is invalid".
std::expected<void, Error> verify(std::span<const PublicKey> trusted, std::string_view key_id,
                                  std::string_view signature, std::string_view signed_bytes);

// The keys this build trusts, assembled at run time. A test build
// (VANTREL_UPDATE_TEST_KEY) adds the key pair its build made.
std::vector<PublicKey> builtin();

}  // namespace update::keys
