#include "server/update/keys.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <fmt/format.h>

#include "server/crash/crash.hpp"
#include "server/push/base64.hpp"

#if defined(VANTREL_UPDATE_TEST_KEY)
namespace update::keys {
// Made by the build with openssl (server/update/CMakeLists fragment), in a
// generated source of the build folder.
PublicKey build_test_key();
}  // namespace update::keys
#endif

namespace update::keys {

namespace keys_detail {

std::string hex_sha256(const std::uint8_t* data, std::size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) != 1) crash::panic("SHA-256 is unavailable");
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) crash::panic("libsodium does not start");
}

}  // namespace keys_detail

std::string key_id(const PublicKey& key) { return keys_detail::hex_sha256(key.data(), key.size()); }

std::expected<void, Error> verify(std::span<const PublicKey> trusted, std::string_view id,
                                  std::string_view signature, std::string_view signed_bytes) {
  keys_detail::ensure_sodium();
  for (const PublicKey& key : trusted) {
    if (!keys_detail::same_ignoring_case(key_id(key), id)) continue;
    // libsodium's point check refuses non-canonical encodings and points of
    // small order as well as non-points: none of them can be a signer's key.
    if (crypto_core_ed25519_is_valid_point(key.data()) != 1) {
      return std::unexpected(Error::malformed("trusted key is invalid"));
    }
    auto raw = push::base64::decode(signature, push::base64::Padding::required);
    if (!raw || raw->size() != crypto_sign_BYTES) return std::unexpected(Error::bad_signature());
    // Strict verification: canonical S, R not of small order, no cofactor.
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(raw->data()),
                                    reinterpret_cast<const unsigned char*>(signed_bytes.data()), signed_bytes.size(),
                                    key.data()) != 0) {
      return std::unexpected(Error::bad_signature());
    }
    return {};
  }
  return std::unexpected(Error::unknown_key(std::string(id)));
}

std::vector<PublicKey> builtin() {
  // The vendor's release key, kept in pieces so that no one constant of the
  // program holds it whole.
  static constexpr std::uint8_t kReleaseKeyA[16] = {0x7f, 0xfa, 0xa1, 0xb5, 0x3e, 0x6e, 0xcd, 0xb4, 0x8f, 0x53, 0x4e, 0x00, 0x58, 0xc6, 0x67, 0xf7};
  static constexpr std::uint8_t kReleaseKeyB[16] = {0x06, 0x19, 0x7b, 0x12, 0x10, 0xa1, 0x28, 0x98, 0x77, 0x2b, 0x48, 0x4a, 0x0b, 0xbd, 0x57, 0x74};
  PublicKey release{};
  for (std::size_t i = 0; i < 16; ++i) {
    release[i] = kReleaseKeyA[i];
    release[16 + i] = kReleaseKeyB[15 - i];
  }
  std::vector<PublicKey> out{release};
#if defined(VANTREL_UPDATE_TEST_KEY)
  out.push_back(build_test_key());
#endif
  return out;
}

}  // namespace update::keys
