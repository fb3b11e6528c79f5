#pragma once
// The status icon: the program's glyph with a dot in its bottom-right corner
// coloured by the server's state, the whole glyph greyed and faded while the
// server is stopped, centred on a 44-pixel canvas. Pixels are rows top to
// bottom, 4 bytes per pixel (R, G, B, A), alpha not premultiplied.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tray/desktop/messages.hpp"
#include "support/error.hpp"

namespace tray {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct Decoded {
  std::uint32_t width = 0;
  std::vector<std::uint8_t> pixels;
};

// The PNG's frame; it must be square and 8-bit RGBA.
support::Result<Decoded> decode_rgba(std::span<const std::uint8_t> png);

// The pixels with the dot drawn in, and a ring around it cleared.
std::vector<std::uint8_t> badged(std::span<const std::uint8_t> pixels, std::uint32_t width, Rgb dot);

// The pixels centred on a transparent canvas of canvas x canvas pixels.
std::vector<std::uint8_t> centered(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                   std::uint32_t canvas);

inline constexpr std::uint32_t kIconSize = 44;

Rgb dot_colour(desktop::ServerState state);

// The embedded glyph, a 40 x 40 RGBA PNG.
std::span<const std::uint8_t> embedded_glyph();

// The finished 44 x 44 icon for a state, from the embedded glyph (decoded
// anew on every call).
support::Result<std::vector<std::uint8_t>> icon_pixels(desktop::ServerState state);

// A square RGBA picture as PNG bytes.
support::Result<std::string> encode_png(std::span<const std::uint8_t> pixels, std::uint32_t width);

}  // namespace tray
