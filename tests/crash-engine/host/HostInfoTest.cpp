// Host facts, from the running system.
#include "crash-engine/host/HostInfo.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {
// sscanf must read at least major and minor; a two-part release leaves revision at 0 here, and the
// host info is expected to report 0 as well.
TEST(HostInfoTest, VersionIsTheRunningKernelRelease) {
  struct utsname names {};
  ASSERT_EQ(uname(&names), 0);
  unsigned long long major = 0, minor = 0, revision = 0;
  ASSERT_GE(std::sscanf(names.release, "%llu.%llu.%llu", &major, &minor, &revision), 2);
  auto info = MSHXCrashHostInfo::currentHostInfo();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->darwinVersion().major, major);
  EXPECT_EQ(info->darwinVersion().minor, minor);
  EXPECT_EQ(info->darwinVersion().revision, revision);
}

TEST(HostInfoTest, ReleaseTexts) {
  struct Case {
    std::string release;
    std::uint64_t major, minor, revision;
    bool complains;
  };
  const Case cases[] = {
      {"6.1.0-18-amd64", 6, 1, 0, false}, {"21.6.0", 21, 6, 0, false}, {"5.15", 5, 15, 0, true},
      {"4.19.300", 4, 19, 300, false},    {"junk", 0, 0, 0, true},
  };
  // Traced from the cases: "6.1.0-18-amd64" gives 6, 1, 0 silently, so text after the third number
  // is accepted; "5.15" gives 5, 15, 0 but warns; "junk" gives zeros and warns. In every case an
  // object still comes back, so a warning never means a null result.
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    auto info = MSHXCrashHostInfo::makeWithRelease(c.release);
    const std::string out = testing::internal::GetCapturedStderr();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->darwinVersion().major, c.major) << c.release;
    EXPECT_EQ(info->darwinVersion().minor, c.minor) << c.release;
    EXPECT_EQ(info->darwinVersion().revision, c.revision) << c.release;
    EXPECT_EQ(out.find("Unexpected kern.osrelease string format: " + c.release) != std::string::npos, c.complains)
        << out;
  }
}

}  // namespace
