/*
 * Checks that decodeJSON returns a value only for a whole JSON object, and prints to standard
 * output for every other input it rejects. It also checks that textMember reads a member only when
 * that member holds a string. Each table row pairs input bytes with two flags: whether an object
 * comes back and whether anything was printed. By that table, an array is the one rejected input
 * that stays quiet. A nesting pair shows the depth limit lies between 500 and 50,000 levels, and
 * the byte-buffer overload is checked to decode the same way.
 */
#include "app/service/JSONDecoding.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace Vexelworks {
namespace {

TEST(DecodeJSONTest, Table) {
  struct Case {
    std::string bytes;
    bool object;
    bool prints;
  };
  const std::vector<Case> cases = {
      {"{}", true, false},
      {R"({"a":1,"b":[true,null]})", true, false},
      {"[1,2]", false, false},  // an array: none, silently
      {"{", false, true},       // broken text: the parse error is printed
      {"42", false, true},      // a bare scalar counts as malformed
      {"\"text\"", false, true},
      {"null", false, true},
      {"", false, true},
      {"{\"a\":1} trailing", false, true},
      {"{\"a\":\"\xff\"}", false, true},  // invalid UTF-8
  };
  for (const auto& c : cases) {
    // Standard output is captured around each call so the test can tell a quiet refusal from a
    // printed one.
    testing::internal::CaptureStdout();
    auto result = decodeJSON(std::string_view(c.bytes));
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result.has_value(), c.object) << c.bytes;
    if (result) {
      EXPECT_TRUE(result->is_object());
    }
    EXPECT_EQ(!printed.empty(), c.prints) << c.bytes << " printed: " << printed;
  }
  // An icon-page reply nested 50,000 levels deep is refused before anything recurses over it;
  // one of 500 levels still reads.
  const std::string deep = "{\"icons\":" + std::string(50000, '[') + std::string(50000, ']') + "}";
  testing::internal::CaptureStdout();
  EXPECT_FALSE(decodeJSON(std::string_view(deep)).has_value());
  // The printed text must mention the nesting, which tells this refusal apart from an ordinary
  // parse error.
  EXPECT_NE(testing::internal::GetCapturedStdout().find("nests deeper"), std::string::npos);
  const std::string fine = "{\"icons\":" + std::string(500, '[') + std::string(500, ']') + "}";
  EXPECT_TRUE(decodeJSON(std::string_view(fine)).has_value());

  const vx::Bytes bytes{'{', '"', 'k', '"', ':', '2', '}'};
  auto fromBytes = decodeJSON(bytes);
  ASSERT_TRUE(fromBytes);
  EXPECT_EQ((*fromBytes)["k"], 2);
}

TEST(TextMemberTest, TextMemberIsTheStringOrNothing) {
  const auto object = nlohmann::json::parse(
      R"({"name": "Ann", "empty": "", "number": 7, "null": null, "list": ["x"], "inner": {"name": "x"}})");
  EXPECT_EQ(textMember(object, "name"), "Ann");
  // An empty string is still a string, so it comes back as a value rather than as nothing.
  EXPECT_EQ(textMember(object, "empty"), "");
  for (const char* key : {"number", "null", "list", "inner", "missing"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(textMember(object, key), std::nullopt);
  }
  // Values that are not objects have no members, so every lookup on them gives nothing.
  for (const auto& notAnObject :
       {nlohmann::json::parse(R"(["name"])"), nlohmann::json("name"), nlohmann::json(nullptr)}) {
    EXPECT_EQ(textMember(notAnObject, "name"), std::nullopt);
  }
}

}  // namespace
}  // namespace Vexelworks
