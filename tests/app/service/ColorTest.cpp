/*
 * Tests Color's hex formatting and parsing, and the palette constants. Output clamps each sRGB
 * channel, rounds it to 0–255, and writes six upper-case digits, or eight with alpha first.
 * fromHex reads the text as one hex number and always yields an opaque RGB colour.
 */
#include "app/service/Color.h"
#include "app/service/Palette.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace Vexelworks {
namespace {

TEST(ColorTest, HexStringTable) {
  struct Case {
    Color color;
    std::string six;
    std::string eight;
  };
  // A NaN channel must still give two valid digits; the case below shows it comes out as 00.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 0.2, 0.4 and 0.6 times 255 are 51, 102 and 153, that is 33, 66 and 99; an alpha of 0.5 gives
  // 127.5, rounded to 80.
  const std::vector<Case> cases = {
      {Color::rgb(1, 1, 1), "FFFFFF", "FFFFFFFF"},
      {Color::white(), "FFFFFF", "FFFFFFFF"},
      {Color::black(), "000000", "FF000000"},
      {Color::rgb(0.2, 0.4, 0.6), "336699", "FF336699"},
      {Color::rgb(1, 0.5, 0), "FF8000", "FFFF8000"},  // 127.5 rounds half away from zero
      {Color::rgb(0, 0, 0, 0.5), "000000", "80000000"},
      {Color::grey(0.5), "808080", "FF808080"},  // grey converts to sRGB before reading
      {Color::unconvertible(), "000000", "00000000"},
      {Color::rgb(1.5, -0.2, 0.999), "FF00FF", "FFFF00FF"},  // clamped, never three digits
      {Color::rgb(nan, 0, 0, 1), "000000", "FF000000"},
      {Color::rgb(10.0 / 255, 171.0 / 255, 205.0 / 255), "0AABCD", "FF0AABCD"},  // upper case
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.color.hexString(), c.six) << c.six;
    EXPECT_EQ(c.color.hexStringWithAlpha(), c.eight) << c.eight;
  }
}

TEST(ColorTest, PreferredFormFollowsExactOpacity) {
  // Only exactly opaque colours get six digits; all others get eight.
  EXPECT_EQ(Color::rgb(0.2, 0.4, 0.6).preferredHexString(), "336699");
  EXPECT_EQ(Color::rgb(0.2, 0.4, 0.6, 0.5).preferredHexString(), "80336699");
  // Nearly opaque is not opaque: it still needs the alpha digits.
  EXPECT_EQ(Color::rgb(0.2, 0.4, 0.6, 0.9999).preferredHexString(), "FF336699");
}

TEST(ColorTest, RgbaByModel) {
  // An RGB colour gives back its channels as stored; a grey repeats its level in all three.
  EXPECT_EQ(Color::rgb(0.1, 0.2, 0.3, 0.4).rgba(), (RGBA{0.1, 0.2, 0.3, 0.4}));
  EXPECT_EQ(Color::grey(0.25, 0.5).rgba(), (RGBA{0.25, 0.25, 0.25, 0.5}));
  EXPECT_EQ(Color::unconvertible().rgba(), (RGBA{0, 0, 0, 0}));
}

TEST(ColorTest, FromHexTable) {
  struct Case {
    std::string text;
    int red, green, blue;
  };
  // The number's low 24 bits are read as red, green and blue from high to low. So "123" is
  // 0x000123 and "3366zz" is 0x3366, and the saturated 0xFFFFFFFF keeps FFFFFF.
  const std::vector<Case> cases = {
      {"336699", 0x33, 0x66, 0x99},
      {"ff8000", 0xFF, 0x80, 0x00},
      {"80336699", 0x33, 0x66, 0x99},  // eight digits, alpha first: alpha dropped
      {"#336699", 0, 0, 0},            // the scanner does not take "#"
      {"xyz", 0, 0, 0},
      {"", 0, 0, 0},
      {"  336699", 0x33, 0x66, 0x99},    // leading blanks skipped
      {"0x336699", 0x33, 0x66, 0x99},    // "0x" prefix taken
      {"3366zz", 0x00, 0x33, 0x66},      // reads the digits up to the first non-digit
      {"FFFFFFFFFF", 0xFF, 0xFF, 0xFF},  // beyond 32 bits saturates
      {"123", 0x00, 0x01, 0x23},
  };
  for (const auto& c : cases) {
    const Color color = Color::fromHex(c.text);
    const RGBA rgba = color.rgba();
    EXPECT_DOUBLE_EQ(rgba.red, c.red / 255.0) << c.text;
    EXPECT_DOUBLE_EQ(rgba.green, c.green / 255.0) << c.text;
    EXPECT_DOUBLE_EQ(rgba.blue, c.blue / 255.0) << c.text;
    EXPECT_EQ(rgba.alpha, 1.0) << c.text;
    EXPECT_EQ(color.model(), Color::Model::rgb);
  }
  // 0x33 is 51, and 51/255 is 0.2.
  EXPECT_DOUBLE_EQ(Color::fromHex("336699").rgba().red, 0.2);
  EXPECT_DOUBLE_EQ(Color::fromHex("336699").rgba().green, 0.4);
  EXPECT_DOUBLE_EQ(Color::fromHex("336699").rgba().blue, 0.6);
}

TEST(ColorTest, HexRoundTripsForEveryChannelValue) {
  for (int v = 0; v < 256; ++v) {
    char text[7];
    // Red runs up while green runs down, and blue steps by 7 modulo 256; since 7 is odd, every
    // channel takes every value from 0 to 255.
    std::snprintf(text, sizeof text, "%02X%02X%02X", v, 255 - v, (v * 7) & 0xFF);
    // Parsing then printing must give back the same text, so no channel value drifts by one
    // through rounding.
    EXPECT_EQ(Color::fromHex(text).hexString(), text);
  }
}

TEST(ColorTest, PaletteValues) {
  struct Case {
    const char* name;
    Color color;
    std::string hex;
    double alpha;
  };
  const std::vector<Case> cases = {
      {"placeholderTextGrey", Palette::placeholderTextGrey, "BABABA", 1},
      {"buttonTextWhite", Palette::buttonTextWhite, "FFFFFF", 1},
      {"buttonBlue", Palette::buttonBlue, "45ABF2", 1},
      {"buttonBlueTranslucent", Palette::buttonBlueTranslucent, "45ABF2", 0.7},
      {"sliderBlack", Palette::sliderBlack, "000000", 1},
      {"sliderTickGrey", Palette::sliderTickGrey, "6E6E6E", 1},
      {"sliderKnobGrey", Palette::sliderKnobGrey, "F2F2F2", 1},
      {"darkGrey", Palette::darkGrey, "6D6D6D", 1},
      {"placeholderGrey", Palette::placeholderGrey, "BABABA", 1},
      {"backgroundGrey", Palette::backgroundGrey, "F2F2F2", 1},
      {"selectionLightGrey", Palette::selectionLightGrey, "D8D8D8", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.color.hexString(), c.hex) << c.name;
    EXPECT_DOUBLE_EQ(c.color.rgba().alpha, c.alpha) << c.name;
  }
  // Fractions and steps of 255 are kept apart even where their hex text agrees.
  EXPECT_DOUBLE_EQ(Palette::placeholderTextGrey.rgba().red, 0.73);
  EXPECT_NE(Palette::placeholderTextGrey.rgba().red, Palette::placeholderGrey.rgba().red);
  // 0.95 × 255 is 242.25, which prints as F2, the same text as 242/255 below.
  EXPECT_DOUBLE_EQ(Palette::sliderKnobGrey.rgba().red, 0.95);
  EXPECT_DOUBLE_EQ(Palette::backgroundGrey.rgba().red, 242.0 / 255);
  // 0.67 × 255 is 170.85, rounded to 171, which is AB, the middle pair of 45ABF2.
  EXPECT_DOUBLE_EQ(Palette::buttonBlue.rgba().green, 0.67);
}

}  // namespace
}  // namespace Vexelworks
