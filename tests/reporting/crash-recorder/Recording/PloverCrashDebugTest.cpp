// Debugger detection.
#include "reporting/crash-recorder/Recording/PloverCrashDebug.h"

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

// The test process is expected to run with no tracer attached.
TEST(PloverCrashDebugTest, NotTracedNormally) { EXPECT_FALSE(plovercrashdebug_isBeingTraced()); }

TEST(PloverCrashDebugTest, TracedChildSeesItsTracer) {
  // The forked child asks to be traced by its parent and reports the result: exit 0 if it sees a
  // tracer, 1 if not, 3 if the request is refused.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
      _exit(3);  // tracing not permitted here
    }
    _exit(plovercrashdebug_isBeingTraced() ? 0 : 1);
  }
  int status = 0;
  // The child raises no signal and does not exec, so it runs to its exit without the parent acting
  // as tracer.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) {
    GTEST_SKIP() << "ptrace is not permitted in this environment";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
