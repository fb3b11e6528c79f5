#include "cnc-gcode/plain.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace cnc_gcode_plain_test {

namespace gcode = cnc_gcode::gcode;

// What the general reading gives for a line, to compare to the bit.
struct Reading {
  std::vector<gcode::Token> tokens;
  std::vector<gcode::Word> words;
  std::vector<std::int64_t> g;
  std::vector<std::int64_t> m;
};

Reading full_reading(std::string_view line) {
  Reading r;
  r.tokens = gcode::tokens(gcode::strip_comments(line));
  r.words = gcode::words_of(r.tokens);
  r.g = gcode::codes_of(r.words, 'G');
  r.m = gcode::codes_of(r.words, 'M');
  return r;
}

std::uint64_t bits(const std::optional<double>& v) { return v ? std::bit_cast<std::uint64_t>(*v) : 0; }

// The fast reading of `line` is the full reading, values to the bit, with
// and without tokens (lines over 256 bytes are never plain). Storage left
// over from an earlier line must not show.
void expect_same(const std::string& line, Reading& scratch) {
  if (line.size() > 256) {
    ASSERT_FALSE(gcode::plain_words(line, nullptr, scratch.words, scratch.g, scratch.m)) << line;
    return;
  }
  const Reading want = full_reading(line);
  ASSERT_TRUE(gcode::plain_words(line, &scratch.tokens, scratch.words, scratch.g, scratch.m)) << line;
  ASSERT_EQ(scratch.tokens.size(), want.tokens.size()) << line;
  for (std::size_t k = 0; k < want.tokens.size(); ++k) {
    ASSERT_EQ(scratch.tokens[k].letter, want.tokens[k].letter) << line;
    ASSERT_EQ(scratch.tokens[k].text, want.tokens[k].text) << line;
    ASSERT_EQ(scratch.tokens[k].value.has_value(), want.tokens[k].value.has_value()) << line;
    ASSERT_EQ(bits(scratch.tokens[k].value), bits(want.tokens[k].value)) << line << " word " << k;
  }
  ASSERT_EQ(scratch.words, want.words) << line;
  ASSERT_EQ(scratch.g, want.g) << line;
  ASSERT_EQ(scratch.m, want.m) << line;
  ASSERT_TRUE(gcode::plain_words(line, nullptr, scratch.words, scratch.g, scratch.m)) << line;
  ASSERT_EQ(scratch.words.size(), want.words.size()) << line;
  for (std::size_t k = 0; k < want.words.size(); ++k)
    ASSERT_EQ(bits(scratch.words[k].value), bits(want.words[k].value)) << line << " word " << k;
  ASSERT_EQ(scratch.g, want.g) << line;
  ASSERT_EQ(scratch.m, want.m) << line;
}

TEST(PlainWords, ReadLikeTheFullReading) {
  const std::vector<std::string> lines = {
      "G1 X1.5 Y-2 F300", "N10 G0 X0", "N1 N2 X3", "g1x1.0y.5", "X 1 0 Y - 2", "G1 X+-1 Y1.2.3 Z- W.",
      "M3 S12000", "T1M6", "G38.2 Z-5", "XY1", "X1e3", "G1 X99999999999999999999999999 Y1e", "  G0  X1  ", "",
      "G", "X-.5", "X5.", "G92.1", "N", "M30", "-5X1", "55 X2", "\tG1\tX2\t", "X+5", "X-0", "X0.0000000",
      // Whole and fractional parts around eight digits and fifteen in all.
      "X12345678.12345678", "X123456789.1", "X1.123456789", "X123456789012345", "X1234567890123456",
      "X.123456789012345", "X12345678.1234567", "X00000000000000000001.5", "X-123456789012.345",
      // White space before a number's characters joins them, also at the start.
      "X1 2.5", "X 5", "X-1 .5", " -5 X1", "G1 X1 -2", "G1X1\t.5", "G1 X1 Y2 Z 3",
      // Numbers the one pass hands on, after words it has read already.
      "G1 X1 Y-+2 Z3", "G1 X1.2.3 Y4", "G1 X1 Y2-", "G1 X1 Y2.", "G1 X1 Y.", "G1 X1 Y+",
      // The first N word wherever it stands.
      "N5 N6 G1", "G1 N5 X1", "n7 x1", "G1 N-5 N.5",
      // Around the lengths where the reading changes its way: 15, 16, 17, 63, 64, 65 bytes.
      "G1 X1.23 Y4.567", "G1 X1.23 Y4.5678", "G1 X1.23 Y4.56789",
      "G1 X1.2345 Y2.3456 Z3.4567 A4.5678 B5.6789 C6.7891 F1200 S9000 T", "G1 X1.2345 Y2.3456 Z3.4567 A4.5678 B5.6789 C6.7891 F1200 S9000 T1",
      "G1 X1.2345 Y2.3456 Z3.4567 A4.5678 B5.6789 C6.7891 F1200 S9000 T12",
      std::string(250, ' ') + "X1", std::string(256, '1'), "G1 X" + std::string(60, '9'),
      "X" + std::string(63, '5'), "X1" + std::string(62, ' ') + "Y1",
  };
  Reading scratch;
  for (const auto& l : lines) expect_same(l, scratch);
}

// Random lines of the plain characters in any order, and random lines of
// words with numbers of every shape, of lengths on both sides of 16 and 64.
TEST(PlainWords, RandomLinesReadLikeTheFullReading) {
  static constexpr std::string_view alphabet = "GgMmNnXYZFSTxyzIJK0123456789012345678901234567890.+- \t";
  static constexpr std::string_view letters = "GGGMMNXXYYZFSTIJKgmnxyz";
  std::mt19937_64 rng(29);
  Reading scratch;
  for (int i = 0; i < 60000; ++i) {
    std::string line;
    if (i % 2 == 0) {
      const std::size_t length = rng() % 90;
      for (std::size_t k = 0; k < length; ++k) line += alphabet[rng() % alphabet.size()];
    } else {
      const std::size_t count = rng() % 12;
      for (std::size_t w = 0; w < count; ++w) {
        if (rng() % 4 == 0) line += rng() % 5 == 0 ? "\t" : " ";
        line += letters[rng() % letters.size()];
        if (rng() % 20 == 0) line += ' ';
        const auto sign = rng() % 8;
        if (sign == 0) line += '-';
        if (sign == 1) line += '+';
        const int digits = static_cast<int>(rng() % (rng() % 4 == 0 ? 22 : 9));
        const int point = static_cast<int>(rng() % static_cast<std::uint64_t>(digits + 2)) - 1;
        for (int d = 0; d <= digits; ++d) {
          if (d == point) line += '.';
          if (d < digits) line += static_cast<char>('0' + rng() % 10);
        }
        if (rng() % 40 == 0) line += "-.+"[rng() % 3];
      }
    }
    expect_same(line, scratch);
  }
}

// Numbers of every shape up to nine digits before and after the point (the
// reading takes runs of up to seven digits at once), with every sign, followed
// by the line's end, another word or white space, and standing at the end of
// lines of every length up to 256 bytes.
TEST(PlainWords, NumbersOfEveryRunLengthReadLikeTheFullReading) {
  std::mt19937_64 rng(37);
  Reading scratch;
  const auto digits = [&](int n) {
    std::string out;
    for (int k = 0; k < n; ++k) out += static_cast<char>('0' + rng() % 10);
    return out;
  };
  for (const std::string_view sign : {"", "-", "+"}) {
    for (int whole = 0; whole <= 9; ++whole) {
      for (int after = -1; after <= 9; ++after) {
        for (const std::string_view tail : {"", "Y1", " ", "\tZ-2.5", "X", ".5", "-"}) {
          for (int round = 0; round < 4; ++round) {
            std::string number = std::string(sign) + digits(whole);
            if (after >= 0) number += "." + digits(after);
            // Zeros and nines, where carries and the largest values lie.
            if (round == 2) std::replace_if(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }, '9');
            if (round == 3) std::replace_if(number.begin(), number.end(), [](char c) { return c >= '1' && c <= '9'; }, '0');
            expect_same("X" + number + std::string(tail), scratch);
            expect_same("G1 X" + number + " Y" + number + std::string(tail), scratch);
          }
        }
      }
    }
  }
  for (std::size_t length = 2; length <= 256; ++length) {
    for (const std::string_view number : {"1", "-12.5", "1234567.1234567", "12345678", ".12345678", "0.", "-"}) {
      if (number.size() + 1 > length) continue;
      std::string line(length - number.size() - 1, ' ');
      for (std::size_t k = 0; k + 8 < line.size(); k += 8) line.replace(k, 7, "G1 F100");
      line += 'X';
      line += number;
      expect_same(line, scratch);
    }
  }
}

// Any byte outside the plain characters makes the line not plain, wherever it
// stands, and leaves what the caller holds untouched.
TEST(PlainWords, RefusesEveryOtherByte) {
  std::vector<gcode::Word> words = {{'Q', 1.0}};
  std::vector<std::int64_t> g = {7}, m = {8};
  std::vector<gcode::Token> tokens;
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '+' || c == '-' || c == ' ' || c == '\t';
    if (plain) continue;
    for (std::size_t at : {0u, 5u, 15u, 16u, 17u, 40u, 63u, 64u, 100u}) {
      for (std::size_t length : {at + 1, at + 9}) {
        std::string line;
        while (line.size() < length) line += "G1 X1.5 Y-2 Z3 F100 ";
        line.resize(length);
        line[at] = c;
        ASSERT_FALSE(gcode::plain_words(line, &tokens, words, g, m)) << b << " at " << at << " of " << length;
      }
    }
  }
  EXPECT_EQ(words.size(), 1u);
  EXPECT_EQ(g, std::vector<std::int64_t>{7});
  EXPECT_EQ(m, std::vector<std::int64_t>{8});
  // Over 256 bytes is never plain, even of plain characters.
  EXPECT_FALSE(gcode::plain_words(std::string(257, '1'), nullptr, words, g, m));
  EXPECT_TRUE(gcode::plain_words(std::string(256, '1'), nullptr, words, g, m));
}

TEST(PlainCode, IsCodeOf) {
  const double cases[] = {0,     -0.0,   1,       38.2,    -38.2,   0.05,   0.15,  -0.05, 0.25,  2.5e-17,
                          0.949999999999, 92.1, 1e15, -1e15, 4.5035996273704955e14, 4.503599627370496e14,
                          9.2233720368547758e17, -9.2233720368547758e17, 1e300, -1e300,
                          std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::denorm_min()};
  for (double v : cases) EXPECT_EQ(gcode::plain_code(v), gcode::code_of(v)) << v;
  std::mt19937_64 rng(31);
  for (int i = 0; i < 200000; ++i) {
    double v;
    switch (i % 4) {
      case 0: v = std::bit_cast<double>(rng()); break;                                     // any bits
      case 1: v = static_cast<double>(static_cast<std::int64_t>(rng() % 20001) - 10000) / 200; break;  // halves
      case 2: v = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 80) - 60); break;
      default: v = std::nextafter((static_cast<double>(rng() % 2001) - 1000) / 20, (i & 8) ? 1e9 : -1e9); break;
    }
    ASSERT_EQ(gcode::plain_code(v), gcode::code_of(v)) << v;
  }
}

}  // namespace cnc_gcode_plain_test
