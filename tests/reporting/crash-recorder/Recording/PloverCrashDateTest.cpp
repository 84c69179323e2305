// Date text.
#include "reporting/crash-recorder/Recording/PloverCrashDate.h"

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

TEST(PloverCrashDateTest, UtcText) {
  // 21 bytes hold the 20 characters of the text and its terminator.
  char buffer[21];
  ASSERT_TRUE(plovercrashdate_utcStringFromTimestamp(0, buffer));
  EXPECT_STREQ(buffer, "1970-01-01T00:00:00Z");
  EXPECT_EQ(std::strlen(buffer), 20u);
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  // Cases: a leap day, one second before the epoch, the last second of year 9999 and the first
  // second of year 0.
  for (const Case& c : {Case{951782400, "2000-02-29T00:00:00Z"}, Case{1796852741, "2026-12-09T21:45:41Z"},
                        Case{-1, "1969-12-31T23:59:59Z"}, Case{253402300799, "9999-12-31T23:59:59Z"},
                        Case{-62167219200, "0000-01-01T00:00:00Z"}}) {
    ASSERT_TRUE(plovercrashdate_utcStringFromTimestamp(c.seconds, buffer));
    EXPECT_STREQ(buffer, c.text);
  }
  // Agrees with the C library over a spread of times.
  for (std::int64_t t = -2000000000; t < 4000000000; t += 7777777) {
    const time_t value = static_cast<time_t>(t);
    struct tm broken = {};
    gmtime_r(&value, &broken);
    char expected[32];
    std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%SZ", &broken);
    ASSERT_TRUE(plovercrashdate_utcStringFromTimestamp(t, buffer));
    ASSERT_STREQ(buffer, expected);
  }
  // Five-digit years would not fit the 21 bytes: refused instead of overflowing.
  char guarded[22];
  guarded[21] = 'G';
  // One second after the last second of year 9999 is refused and leaves an empty string.
  EXPECT_FALSE(plovercrashdate_utcStringFromTimestamp(253402300800, guarded));
  EXPECT_STREQ(guarded, "");
  EXPECT_EQ(guarded[21], 'G');
}

}  // namespace
