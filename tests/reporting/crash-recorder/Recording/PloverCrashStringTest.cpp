// String checks.
#include "reporting/crash-recorder/Recording/PloverCrashString.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/ptrace.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

TEST(PloverCrashStringTest, NullTerminatedUTF8) {
  const char good[] = "abc\xc3\xa9";
  EXPECT_TRUE(plovercrashstring_isNullTerminatedUTF8String(good, 4, 10));
  EXPECT_TRUE(plovercrashstring_isNullTerminatedUTF8String(good, 5, 6));
  EXPECT_FALSE(plovercrashstring_isNullTerminatedUTF8String(good, 6, 10));  // too short
  EXPECT_FALSE(plovercrashstring_isNullTerminatedUTF8String(good, 1, 5));   // no zero in reach
  EXPECT_FALSE(plovercrashstring_isNullTerminatedUTF8String(good, 1, 4));   // cut sequence
  EXPECT_FALSE(plovercrashstring_isNullTerminatedUTF8String("\x80", 0, 2));
  EXPECT_FALSE(plovercrashstring_isNullTerminatedUTF8String("a\x07", 0, 3));
  EXPECT_TRUE(plovercrashstring_isNullTerminatedUTF8String("tab\tnl\ncr\r", 0, 20));
  EXPECT_FALSE(plovercrashstring_isNullTerminatedUTF8String("abc", 0, 0));
  EXPECT_TRUE(plovercrashstring_isNullTerminatedUTF8String("\xf0\x9f\x98\x80", 1, 8));
  EXPECT_FALSE(plovercrashstring_isNullTerminatedUTF8String("\xc3x", 0, 8));
  // Forms that are not UTF-8 at all, though they look like it: a 5-byte form (stack bytes that
  // once made a report strict readers refused), an overlong, a surrogate, beyond U+10FFFF.
  for (const char* bad : {"\xf8\x8c\xaa\xa0\x9dU", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(plovercrashstring_isNullTerminatedUTF8String(bad, 0, 16)) << bad;
  }
}

TEST(PloverCrashStringTest, ValidUTF8) {
  EXPECT_TRUE(plovercrashstring_isValidUTF8("plain", 5));
  EXPECT_TRUE(plovercrashstring_isValidUTF8("\xf0\x9f\x98\x80", 4));
  EXPECT_FALSE(plovercrashstring_isValidUTF8("\xf0\x9f\x98", 3));
  EXPECT_FALSE(plovercrashstring_isValidUTF8("\xc0\xaf", 2));          // overlong
  EXPECT_FALSE(plovercrashstring_isValidUTF8("\xed\xa0\x80", 3));      // surrogate
  EXPECT_FALSE(plovercrashstring_isValidUTF8("\xf4\x90\x80\x80", 4));  // above U+10FFFF
}

TEST(PloverCrashStringTest, HexValue) {
  std::uint64_t value = 0;
  const char text[] = "at 0xg then 0x1f, done";
  EXPECT_TRUE(plovercrashstring_extractHexValue(text, sizeof text - 1, &value));
  EXPECT_EQ(value, 31u);
  EXPECT_TRUE(plovercrashstring_extractHexValue("0xDEADbeef", 10, &value));
  EXPECT_EQ(value, 0xdeadbeefu);
  EXPECT_TRUE(plovercrashstring_extractHexValue("0x1234", 4, &value));  // the length bounds it
  EXPECT_EQ(value, 0x12u);
  EXPECT_FALSE(plovercrashstring_extractHexValue("no number 0x", 12, &value));
  EXPECT_FALSE(plovercrashstring_extractHexValue("0x12345678901234567", 19, &value));
}

}  // namespace
