/*
 * Checks header fields by name without regard to case. A name may repeat and can be read as its
 * first value or as all values joined by ", ". set() replaces every entry of a name.
 */
#include "platform/net/HTTPHeaderFields.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

TEST(HTTPHeaderFields, CaseInsensitiveAndRepeatable) {
  HTTPHeaderFields fields{{"Content-Type", "text/plain"}};
  EXPECT_EQ(fields.value("content-type"), "text/plain");
  fields.add("Set-Cookie", "a=1");
  fields.add("set-cookie", "b=2");
  EXPECT_EQ(fields.value("SET-COOKIE"), "a=1");
  EXPECT_EQ(fields.combinedValue("Set-Cookie"), "a=1, b=2");
  fields.set("SET-cookie", "c=3");
  EXPECT_EQ(fields.combinedValue("set-cookie"), "c=3");
  // This is index 1 because Content-Type, added first, is still at index 0 until it is removed
  // below.
  EXPECT_EQ(fields.all()[1].first, "Set-Cookie") << "keeps the first spelling";
  fields.remove("CONTENT-TYPE");
  EXPECT_FALSE(fields.contains("Content-Type"));
  EXPECT_FALSE(fields.value("Missing"));
  EXPECT_EQ(fields.size(), 1u);
}

}  // namespace
}  // namespace vx
