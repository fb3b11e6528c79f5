/*
 * Turns bytes into Base64 text and back, using one alphabet and a reverse table built from it at
 * compile time. Decoding settles the padding first, then gathers 6 bits per character and gives
 * out a byte whenever 8 are ready. Any violation yields no value instead of a partial result,
 * while encoding cannot refuse its input.
 */
#include "server/push/base64.hpp"

#include <array>
#include <cstdint>

namespace push::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet: each of its characters maps to its 6-bit value and every other byte to -1.
// That includes "=", so stray padding fails as an ordinary bad character.
constexpr std::array<int, 256> make_table() {
  std::array<int, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

std::optional<std::string> decode(std::string_view text, Padding padding) {
  std::size_t data_len = text.size();
  if (padding == Padding::required) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    // At most two are taken off. A third stays in the data and is refused by the table.
    while (pad < 2 && data_len > 0 && text[data_len - 1] == '=') {
      --data_len;
      ++pad;
    }
  }
  // What is left must be pure alphabet; one character alone carries no byte.
  if (data_len % 4 == 1) return std::nullopt;
  if (padding == Padding::required && (data_len + 3) / 4 * 4 != text.size()) return std::nullopt;
  std::string out;
  out.reserve(data_len * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  // "QUI" has the values 16, 20 and 8: two characters give 12 bits, so 'A' comes out and 4 bits
  // wait; the third makes 10, so 'B' comes out and 2 zero bits remain.
  for (std::size_t i = 0; i < data_len; ++i) {
    int v = kTable[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The bits that do not make a whole byte must be zero (canonical form).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (static_cast<std::uint8_t>(bytes[i]) << 16) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8) |
                      static_cast<std::uint8_t>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    // Absent bytes count as zero, so the spare bits are zero as decode demands. The single byte
    // "A" becomes "QQ==".
    std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace push::base64
