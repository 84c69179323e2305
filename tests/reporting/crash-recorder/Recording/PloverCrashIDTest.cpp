// Report ids.
#include "reporting/crash-recorder/Recording/PloverCrashID.h"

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

// Each of 1000 ids must be 36 characters with hyphens at 8, 13, 18 and 23, a 4 at index 14, one of
// 8, 9, A or B at index 19, and only upper-case hex digits otherwise.
TEST(PloverCrashIDTest, UpperCaseVersion4Uuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    char id[37];
    plovercrashid_generate(id);
    const std::string text(id);
    ASSERT_EQ(text.size(), 36u);
    for (int p : {8, 13, 18, 23}) {
      ASSERT_EQ(text[static_cast<std::size_t>(p)], '-');
    }
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos);
    EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << text;
    seen.insert(text);
  }
  // The set holding all 1000 proves that no id repeated.
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
