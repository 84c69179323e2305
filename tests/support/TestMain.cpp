// Shared test main: a private temporary home for the XDG folders per test process, and the
// background work ended before the program's exit runs the libraries' exit handlers.
#include "platform/foundation/BackgroundWork.h"
#include "support/TestHome.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Death tests re-run this binary; "threadsafe" forks and execs, which is what the crash
  // tests need when several threads are alive.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vx::test::TestHome home;
  const int result = RUN_ALL_TESTS();
  // Work a test left running (a hash, a write into the home) ends before the home goes and
  // before OpenSSL and the other libraries free what it reads.
  vx::endBackgroundWork();
  return result;
}
