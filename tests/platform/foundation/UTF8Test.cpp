/*
 * Tests the UTF-8 helpers: checking text and byte spans, repairing invalid input by replacing each
 * maximal invalid part with U+FFFD, repairing strings and keys inside Value trees and nlohmann
 * JSON, and encoding single code points. A parameterised table drives the first two tests, and
 * each row gives an input with its expected repair. The remaining tests build nested data holding
 * bad bytes and check that the repaired result reads back and serialises.
 */
#include "platform/foundation/UTF8.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using vx::Value;
using vx::ValueMap;

// Each invalid part in the table's expected outputs becomes one copy of this.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct Case {
  const char* name;
  std::string input;
  std::string repaired;
};

class UTF8RepairTest : public testing::TestWithParam<Case> {};

TEST_P(UTF8RepairTest, RepairsEachMaximalInvalidPartAndKeepsTheRest) {
  const auto& c = GetParam();
  // A row counts as valid exactly when repair leaves it unchanged, so the table needs no separate
  // flag.
  const bool valid = c.input == c.repaired;
  EXPECT_EQ(vx::utf8::isValid(c.input), valid);
  const std::string out = vx::utf8::sanitized(c.input);
  EXPECT_EQ(out, c.repaired);
  EXPECT_TRUE(vx::utf8::isValid(out));
  // What the repair gives is what a strict JSON writer accepts.
  EXPECT_NO_THROW((void)nlohmann::json(out).dump());
  std::string inPlace = c.input;
  // The in-place form reports whether it changed anything: "a\x80z" returns true and becomes "a" +
  // R + "z", while valid rows return false.
  EXPECT_EQ(vx::utf8::sanitize(inPlace), !valid);
  EXPECT_EQ(inPlace, c.repaired);
}

TEST_P(UTF8RepairTest, BytesAreCheckedAsTheText) {
  const auto& c = GetParam();
  const std::vector<std::uint8_t> bytes(c.input.begin(), c.input.end());
  EXPECT_EQ(vx::utf8::isValid(bytes), c.input == c.repaired);
  // A part of a buffer is checked on its own: a character cut at its end is invalid.
  if (!bytes.empty()) {
    // Dropping the last byte of the four_byte row leaves F0 9F 98, which must be invalid whether
    // passed as a span or as a string_view.
    const std::string_view prefix(c.input.data(), c.input.size() - 1);
    EXPECT_EQ(vx::utf8::isValid(std::span(bytes.data(), bytes.size() - 1)), vx::utf8::isValid(prefix));
  }
}

// How many R a row expects follows from its bytes: E0 80 AF gives three because E0 cannot be
// followed by 80, so each byte is its own part, while E2 82 gives one because it is a valid start
// cut short.
INSTANTIATE_TEST_SUITE_P(
    Table, UTF8RepairTest,
    testing::Values(
        Case{"empty", "", ""}, Case{"ascii", "plain text", "plain text"},
        Case{"nul_inside", std::string("a\0b", 3), std::string("a\0b", 3)},
        Case{"two_byte", "caf\xC3\xA9", "caf\xC3\xA9"}, Case{"four_byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        Case{"highest", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        Case{"latin1_file_name", "caf\xE9.svg", "caf" + R + ".svg"}, Case{"lone_continuation", "a\x80z", "a" + R + "z"},
        Case{"bytes_ff_fe", "\xFF\xFE", R + R}, Case{"overlong_slash_two", "\xC0\xAF", R + R},
        Case{"overlong_c1", "\xC1\xBF", R + R}, Case{"overlong_slash_three", "\xE0\x80\xAF", R + R + R},
        Case{"overlong_four", "\xF0\x80\x80\xAF", R + R + R + R}, Case{"surrogate", "\xED\xA0\x80", R + R + R},
        Case{"above_10ffff", "\xF4\x90\x80\x80", R + R + R + R}, Case{"lead_f5", "x\xF5y", "x" + R + "y"},
        Case{"truncated_two_at_end", "ab\xC3", "ab" + R}, Case{"truncated_three_at_end", "ab\xE2\x82", "ab" + R},
        Case{"truncated_four_at_end", "\xF0\x9F\x98", R}, Case{"truncated_then_ascii", "\xE2\x82x", R + "x"},
        Case{"truncated_then_valid", "\xF0\x9F\xC3\xA9", R + "\xC3\xA9"}),
    [](const auto& info) { return std::string(info.param.name); });

// Keys are repaired as well as values: "k\xFF" is found afterwards as "k" + R. The double and bool
// in the list keep their values.
TEST(UTF8ValueTest, RepairsStringsAndKeysAtAnyDepthAndLeavesOtherKindsAlone) {
  const Value value(ValueMap{
      {"name", "caf\xE9.svg"},
      {"k\xFF", 1},
      {"list", vx::ValueArray{Value("ok"), Value("\xC0\xAF"), Value(2.5), Value(true)}},
      {"nested", ValueMap{{"deep", "ab\xE2\x82"}}},
  });
  EXPECT_FALSE(vx::utf8::isValidValue(value));
  const Value repaired = vx::utf8::sanitizedValue(value);
  EXPECT_TRUE(vx::utf8::isValidValue(repaired));
  EXPECT_EQ(*repaired["name"].stringValue(), "caf" + R + ".svg");
  EXPECT_EQ(repaired["k" + R].integerValue(), 1);
  EXPECT_EQ(*repaired["list"][1].stringValue(), R + R);
  EXPECT_EQ(repaired["list"][2].doubleValue(), 2.5);
  EXPECT_EQ(*repaired["nested"]["deep"].stringValue(), "ab" + R);
  EXPECT_TRUE(vx::utf8::isValidValue(Value(ValueMap{{"fine", "caf\xC3\xA9"}})));
}

TEST(UTF8JsonTest, RepairsNlohmannValuesInPlaceKeepingKeyOrder) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["z"] = "ok";
  json["b\xE9"] = nlohmann::ordered_json::array({"\xFF", 1});
  json["a"] = "fine";
  // The strict writer throws on the unrepaired key and element, which is what the repair must
  // prevent.
  EXPECT_THROW((void)json.dump(), nlohmann::json::type_error);
  EXPECT_TRUE(vx::utf8::sanitizeJson(json));
  EXPECT_EQ(json.dump(), "{\"z\":\"ok\",\"b" + R + "\":[\"" + R + "\",1],\"a\":\"fine\"}");
  // A second pass finds nothing left to repair and returns false.
  EXPECT_FALSE(vx::utf8::sanitizeJson(json));
}

TEST(UTF8ValueTest, DescriptionOfBadTextNeverThrows) {
  const Value value(ValueMap{{"file", "caf\xE9.svg"}});
  std::string text;
  EXPECT_NO_THROW(text = value.description());
  EXPECT_EQ(text, "{\"file\":\"caf" + R + ".svg\"}");
}

// Each length of encoding, at its first and last code point: the bytes are the standard form
// and read back as valid.
TEST(UTF8AppendTest, EncodesEveryLengthAtItsBounds) {
  // Pairs sit where one encoding length gives way to the next: 0x7F to 0x80, 0x7FF to 0x800, and
  // the four-byte range from 0x10000 up to 0x10FFFF.
  const std::vector<std::pair<char32_t, std::string>> cases = {
      {U'\0', std::string(1, '\0')},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [codePoint, bytes] : cases) {
    // Starting from "a" checks that append adds to the end rather than replacing the contents.
    std::string out = "a";
    vx::utf8::append(out, codePoint);
    EXPECT_EQ(out, "a" + bytes) << static_cast<std::uint32_t>(codePoint);
    EXPECT_TRUE(vx::utf8::isValid(out));
  }
}

}  // namespace
