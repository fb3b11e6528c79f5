/*
 * Builds the tray picture for a server state and packs pictures as PNG. icon_pixels runs the
 * chain: decode_rgba unpacks and checks the embedded PNG, a stopped server's frame is greyed in
 * place, badged returns a copy with the dot, and centered copies that onto the canvas. The steps
 * hand each other plain RGBA byte vectors and keep nothing between calls. Decoding and encoding
 * failures come back as Result errors, while badged and centered have no error path. encode_png
 * stands apart from the chain and takes any square RGBA frame.
 */
#include "tray/icon.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tray {

namespace icon_detail {

std::uint8_t to_byte(float v) {
  // Halves away from zero, then into 0..255.
  const float rounded = std::round(v);
  return static_cast<std::uint8_t>(std::clamp(rounded, 0.0f, 255.0f));
}

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

}  // namespace icon_detail

support::Result<Decoded> decode_rgba(std::span<const std::uint8_t> png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    std::string message = image.message;
    png_image_free(&image);
    return support::fail("cannot decode the tray icon: " + message);
  }
  const std::uint64_t width = image.width;
  const std::uint64_t height = image.height;
  // Dividing the limit instead of multiplying the sides keeps the test itself from overflowing;
  // the zero check guards the division.
  if (width != 0 && height > std::numeric_limits<std::size_t>::max() / 4 / width) {
    png_image_free(&image);
    return support::fail("image too large");
  }
  // The file's own format: 8 bits per channel with colour and alpha, no
  // palette, nothing to convert.
  if (image.format != PNG_FORMAT_RGBA) {
    png_image_free(&image);
    return support::fail("the tray icon must be 8-bit RGBA");
  }
  if (width != height) {
    png_image_free(&image);
    return support::fail("the tray icon must be square");
  }
  Decoded out;
  out.width = image.width;
  // The read below passes a row stride of 0, which libpng takes as tightly packed rows, so the
  // buffer must hold exactly width * height * 4 bytes.
  out.pixels.resize(static_cast<std::size_t>(width * height * 4));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return support::fail("cannot decode the tray icon: " + message);
  }
  return out;
}

std::vector<std::uint8_t> badged(std::span<const std::uint8_t> pixels, std::uint32_t width, Rgb dot) {
  using icon_detail::clamp01;
  using icon_detail::to_byte;
  std::vector<std::uint8_t> out(pixels.begin(), pixels.end());
  const float w = static_cast<float>(width);
  const float r = 0.24f * w;
  const float ring = std::max(0.0625f * w, 1.0f);
  // The dot's centre on both axes, half a pixel in from the right and bottom edges. For width 40:
  // r = 9.6, ring = 2.5, c = 29.9.
  const float c = w - r - 0.5f;
  const float dot_rgb[3] = {static_cast<float>(dot.r), static_cast<float>(dot.g), static_cast<float>(dot.b)};
  // Width divides the index below, so it must not be 0 when there are pixels.
  const std::size_t count = out.size() / 4;
  for (std::size_t i = 0; i < count; ++i) {
    const float x = static_cast<float>(i % width);
    const float y = static_cast<float>(i / width);
    const float dx = x + 0.5f - c;
    const float dy = y + 0.5f - c;
    const float d = std::sqrt(dx * dx + dy * dy);
    // Coverage falls from 1 to 0 over one pixel around the radius, which smooths the edge: r = 9.6
    // and d = 9.608 give 0.492.
    const float cover = clamp01(r - d + 0.5f);
    // The glyph's share: 0 up to half a pixel inside the ring's outer edge, 1 from half a pixel
    // beyond it.
    const float keep = clamp01(d - r - ring + 0.5f);
    std::uint8_t* p = out.data() + i * 4;
    const float a = static_cast<float>(p[3]) / 255.0f * keep;
    const float result = (1.0f - cover) * a + cover;
    // The colour sum is weighted by alpha and divided by the result to get back to straight alpha;
    // at zero there is nothing to divide by and the old colour bytes stay.
    if (result > 0.0f) {
      for (int k = 0; k < 3; ++k) {
        p[k] = to_byte((static_cast<float>(p[k]) * a * (1.0f - cover) + cover * dot_rgb[k]) / result);
      }
    }
    p[3] = to_byte(result * 255.0f);
  }
  return out;
}

std::vector<std::uint8_t> centered(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                   std::uint32_t canvas) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(canvas) * canvas * 4, 0);
  if (width == 0) return out;
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  const std::size_t rows = pixels.size() / row_bytes;  // a last incomplete row is dropped
  // Signed, because a canvas smaller than the picture gives a negative offset and crops it: 40 on
  // 44 gives 2, 6 on 4 gives -1.
  const std::int64_t offset = (static_cast<std::int64_t>(canvas) - width) / 2;
  for (std::size_t row = 0; row < rows; ++row) {
    const std::int64_t y = offset + static_cast<std::int64_t>(row);
    if (y < 0 || y >= canvas) continue;
    for (std::uint32_t col = 0; col < width; ++col) {
      const std::int64_t x = offset + col;
      if (x < 0 || x >= canvas) continue;
      std::copy_n(pixels.data() + row * row_bytes + col * 4, 4,
                  out.data() + (static_cast<std::size_t>(y) * canvas + static_cast<std::size_t>(x)) * 4);
    }
  }
  return out;
}

Rgb dot_colour(desktop::ServerState state) {
  switch (state) {
    case desktop::ServerState::Stopped: return {107, 114, 128};
    case desktop::ServerState::Starting: return {245, 158, 11};
    case desktop::ServerState::Running: return {22, 163, 74};
    case desktop::ServerState::NotResponding: return {234, 88, 12};
  }
  return {107, 114, 128};
}

support::Result<std::vector<std::uint8_t>> icon_pixels(desktop::ServerState state) {
  auto decoded = decode_rgba(embedded_glyph());
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  if (state == desktop::ServerState::Stopped) {
    // Greying comes before the dot is drawn, so the dot keeps its full colour and opacity. A pixel
    // (105, 133, 113, 255) becomes (122, 122, 122, 153).
    for (std::size_t i = 0; i + 3 < decoded->pixels.size(); i += 4) {
      std::uint8_t* p = decoded->pixels.data() + i;
      const float l = 0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2];
      const std::uint8_t grey = icon_detail::to_byte(l);
      p[0] = p[1] = p[2] = grey;
      p[3] = icon_detail::to_byte(0.6f * p[3]);
    }
  }
  auto dotted = badged(decoded->pixels, decoded->width, dot_colour(state));
  auto icon = centered(dotted, decoded->width, kIconSize);
  if (icon.size() != static_cast<std::size_t>(kIconSize) * kIconSize * 4) return support::fail("the icon is not 44 x 44");
  return icon;
}

support::Result<std::string> encode_png(std::span<const std::uint8_t> pixels, std::uint32_t width) {
  if (width == 0 || pixels.size() != static_cast<std::size_t>(width) * width * 4)
    return support::fail("the picture is not square RGBA");
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = width;
  image.format = PNG_FORMAT_RGBA;
  // The first call has no buffer and only reports the size needed; the second writes, and sets
  // size to the bytes used.
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr)) {
    return support::fail(std::string("cannot encode the icon: ") + image.message);
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr)) {
    return support::fail(std::string("cannot encode the icon: ") + image.message);
  }
  out.resize(size);
  return out;
}

}  // namespace tray
