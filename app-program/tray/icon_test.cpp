/*
 * Checks the icon code step by step and then as a whole: decoding and its refusals, the dot with
 * its ring, centring, the finished icon for each state, and a round trip through encode_png. Small
 * helpers make uniform frames and PNGs in chosen libpng formats, so most inputs are built in
 * memory; the embedded glyph supplies the rest. Expected pixels are exact values, so a change to
 * the geometry, the rounding or the glyph shows up here.
 */
#include "tray/icon.hpp"

#include <png.h>

#include <cmath>

#include <gtest/gtest.h>

namespace tray {
namespace {

using desktop::ServerState;

// The channels are ints so that a failed comparison prints numbers; a uint8_t would be streamed as
// a character.
struct Pixel {
  int r, g, b, a;
  friend bool operator==(const Pixel&, const Pixel&) = default;
};
std::ostream& operator<<(std::ostream& os, const Pixel& p) {
  return os << "(" << p.r << ", " << p.g << ", " << p.b << ", " << p.a << ")";
}

// Does no bounds check: x and y must lie inside a frame whose rows are width pixels long.
Pixel at(const std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

std::vector<std::uint8_t> uniform(std::uint32_t width, Pixel p) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t i = 0; i < width * width; ++i) {
    out.insert(out.end(), {static_cast<std::uint8_t>(p.r), static_cast<std::uint8_t>(p.g),
                           static_cast<std::uint8_t>(p.b), static_cast<std::uint8_t>(p.a)});
  }
  return out;
}

// A PNG of the given size and libpng format, filled with mid grey.
std::vector<std::uint8_t> png_of(std::uint32_t width, std::uint32_t height, std::uint32_t format) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = format;
  // PNG_IMAGE_SIZE counts bytes for the chosen format, two per channel for the linear one, so the
  // same fill works for 8-bit and 16-bit frames.
  std::vector<std::uint8_t> frame(PNG_IMAGE_SIZE(image), 0x80);
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, frame.data(), 0, nullptr));
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, frame.data(), 0, nullptr));
  out.resize(size);
  return out;
}

TEST(TrayIcon, TheEmbeddedGlyphIsA40PixelRgbaSquare) {
  auto decoded = decode_rgba(embedded_glyph());
  ASSERT_TRUE(decoded) << decoded.error().chain();
  EXPECT_EQ(decoded->width, 40u);
  EXPECT_EQ(decoded->pixels.size(), 40u * 40 * 4);
  // The tile's corner is transparent, its middle left edge the tile colour.
  EXPECT_EQ(at(decoded->pixels, 40, 0, 0).a, 0);
  // The state test looks for this same pixel at (5, 14), moved by the border of 2.
  EXPECT_EQ(at(decoded->pixels, 40, 3, 12), (Pixel{105, 133, 113, 255}));
}

TEST(TrayIcon, DecodingRefusesWhatIsNotASquareRgbaPng) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* error;  // start of the message
  };
  std::vector<std::uint8_t> damaged(embedded_glyph().begin(), embedded_glyph().end());
  // Half of the file is no longer a complete PNG. decode_rgba starts its message the same way
  // whichever of its two libpng reads fails.
  damaged.resize(damaged.size() / 2);
  const Case cases[] = {
      {"not a PNG", {'G', 'I', 'F', '8', '9', 'a', 0, 0}, "cannot decode the tray icon"},
      {"cut short", damaged, "cannot decode the tray icon"},
      {"not square", png_of(40, 20, PNG_FORMAT_RGBA), "the tray icon must be square"},
      {"16 bits", png_of(8, 8, PNG_FORMAT_LINEAR_RGB_ALPHA), "the tray icon must be 8-bit RGBA"},
      {"no alpha", png_of(8, 8, PNG_FORMAT_RGB), "the tray icon must be 8-bit RGBA"},
      {"grey", png_of(8, 8, PNG_FORMAT_GA), "the tray icon must be 8-bit RGBA"},
  };
  for (const auto& c : cases) {
    auto got = decode_rgba(c.bytes);
    ASSERT_FALSE(got) << c.what;
    // Only the start is compared, because libpng's own wording follows it in the decoding errors.
    EXPECT_TRUE(got.error().message().starts_with(c.error)) << c.what << ": " << got.error().message();
  }
  auto fine = decode_rgba(png_of(8, 8, PNG_FORMAT_RGBA));
  ASSERT_TRUE(fine) << fine.error().chain();
  EXPECT_EQ(fine->width, 8u);
}

TEST(TrayIcon, TheDotCoversTheCornerAndClearsARingAroundIt) {
  const Rgb green{22, 163, 74};
  const auto input = uniform(40, {10, 20, 30, 255});
  const auto out = badged(input, 40, green);
  ASSERT_EQ(out.size(), input.size());
  EXPECT_EQ(at(input, 40, 29, 29), (Pixel{10, 20, 30, 255})) << "the input stays";
  // The centre lies at 29.9 on both axes, so this pixel, 0.57 away, is fully covered and takes the
  // dot's colour unmixed.
  EXPECT_EQ(at(out, 40, 29, 29), (Pixel{22, 163, 74, 255}));
  // At 9.61 from the centre the dot covers about half the pixel.
  EXPECT_EQ(at(out, 40, 39, 29), (Pixel{22, 163, 74, 125}));
  // Far from the dot the picture stays.
  EXPECT_EQ(at(out, 40, 5, 5), (Pixel{10, 20, 30, 255}));
  // The same geometry as badged for width 40: radius 9.6, and the ring ends at 9.6 + 2.5 = 12.1.
  const float c = 40 - 9.6f - 0.5f;
  int ring = 0;
  for (std::uint32_t y = 0; y < 40; ++y) {
    for (std::uint32_t x = 0; x < 40; ++x) {
      const float d = std::hypot(x + 0.5f - c, y + 0.5f - c);
      // The half pixels leave out both smoothed edges. Between 10.1 and 11.6 neither the dot nor
      // the glyph contributes, so alpha must be exactly 0.
      if (d > 9.6f + 0.5f && d < 12.1f - 0.5f) {
        ++ring;
        EXPECT_EQ(at(out, 40, x, y).a, 0) << x << "," << y;
      }
    }
  }
  // Makes sure the loop really met ring pixels; with none, the checks inside it would pass without
  // testing anything.
  EXPECT_GT(ring, 20);
}

TEST(TrayIcon, CenteringLeavesATransparentBorder) {
  const auto out = centered(uniform(40, {1, 2, 3, 255}), 40, 44);
  ASSERT_EQ(out.size(), 44u * 44 * 4);
  for (std::uint32_t y = 0; y < 44; ++y) {
    for (std::uint32_t x = 0; x < 44; ++x) {
      // The border is (44 - 40) / 2 = 2 pixels on each side, so the picture fills 2 to 41.
      const bool border = x < 2 || y < 2 || x >= 42 || y >= 42;
      EXPECT_EQ(at(out, 44, x, y), border ? (Pixel{0, 0, 0, 0}) : (Pixel{1, 2, 3, 255})) << x << "," << y;
    }
  }
  // A last incomplete row is dropped.
  std::vector<std::uint8_t> short_rows(4 * 4 * 2 + 4, 9);
  // Two full rows of 4 pixels plus one spare pixel. On a canvas of 6 the offset is 1, so the rows
  // land on y = 1 and 2 and y = 3 stays empty.
  const auto partial = centered(short_rows, 4, 6);
  EXPECT_EQ(at(partial, 6, 1, 2).a, 9);
  EXPECT_EQ(at(partial, 6, 1, 3).a, 0);
}

TEST(TrayIcon, EachStateHasItsDotAndOnlyStoppedIsGreyed) {
  struct Case {
    ServerState state;
    Pixel dot;
    Pixel tile;  // an opaque tile pixel far from the dot
  };
  const Case cases[] = {
      {ServerState::Stopped, {107, 114, 128, 255}, {122, 122, 122, 153}},
      {ServerState::Starting, {245, 158, 11, 255}, {105, 133, 113, 255}},
      {ServerState::Running, {22, 163, 74, 255}, {105, 133, 113, 255}},
      {ServerState::NotResponding, {234, 88, 12, 255}, {105, 133, 113, 255}},
  };
  for (const auto& c : cases) {
    auto icon = icon_pixels(c.state);
    ASSERT_TRUE(icon) << icon.error().chain();
    ASSERT_EQ(icon->size(), 44u * 44 * 4);
    // This is glyph pixel (29, 29) moved by 2, well inside the dot. It is opaque even when
    // stopped, since fading happens before the dot is drawn.
    EXPECT_EQ(at(*icon, 44, 31, 31), c.dot) << static_cast<int>(c.state);
    EXPECT_EQ(at(*icon, 44, 5, 14), c.tile) << static_cast<int>(c.state);
    // Walks the four outermost edges of the canvas, which lie in the border and must stay
    // transparent in every state.
    for (std::uint32_t i = 0; i < 44; ++i) {
      EXPECT_EQ(at(*icon, 44, i, 0).a, 0);
      EXPECT_EQ(at(*icon, 44, 0, i).a, 0);
      EXPECT_EQ(at(*icon, 44, i, 43).a, 0);
      EXPECT_EQ(at(*icon, 44, 43, i).a, 0);
    }
  }
}

TEST(TrayIcon, AnEncodedIconDecodesToTheSamePixels) {
  auto icon = icon_pixels(ServerState::Running);
  ASSERT_TRUE(icon);
  auto png = encode_png(*icon, 44);
  ASSERT_TRUE(png) << png.error().chain();
  auto back = decode_rgba(std::span(reinterpret_cast<const std::uint8_t*>(png->data()), png->size()));
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(back->width, 44u);
  // The comparison is byte for byte, so colour values under transparent pixels must survive too.
  EXPECT_EQ(back->pixels, *icon);
  // 40 does not fit the 7744 bytes of a 44-pixel icon, since 40 * 40 * 4 is 6400, so encoding must
  // refuse.
  EXPECT_FALSE(encode_png(*icon, 40));
}

}  // namespace
}  // namespace tray
