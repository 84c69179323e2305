/*
 * Checks clientId(), which returns the text stored under kClientIdKey in the standard defaults.
 * When nothing is stored, or the stored value is not text, it stores and returns a new UUID. The
 * last test re-runs this binary in a child process to show the stored value survives into another
 * process.
 */
#include "app/service/ClientId.h"

#include "platform/foundation/UUID.h"
#include "platform/foundation/UserDefaults.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace Vexelworks {
namespace {

TEST(ClientIdTest, MadeOnceStoredAndKept) {
  vx::UserDefaults::standard().removeObject(kClientIdKey);
  const std::string first = clientId();
  // 36 characters is the hyphenated UUID length: 32 hex digits and 4 hyphens.
  EXPECT_EQ(first.size(), 36u);
  EXPECT_TRUE(vx::UUID::parse(first).has_value());
  EXPECT_EQ(first, vx::UUID::parse(first)->uuidString()) << "upper-case hyphenated form";
  EXPECT_EQ(clientId(), first);
  EXPECT_EQ(vx::UserDefaults::standard().stringForKey(kClientIdKey), first);
  // On disk already: the suite's file holds it.
  std::ifstream file(vx::UserDefaults::standard().filePath());
  std::string contents((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(contents.find(first), std::string::npos);
}

TEST(ClientIdTest, ExistingTextIsReturnedAsIs) {
  vx::UserDefaults::standard().setString("my-id", kClientIdKey);
  EXPECT_EQ(clientId(), "my-id");
  // A value of another type is replaced by a fresh identifier.
  vx::UserDefaults::standard().setInteger(5, kClientIdKey);
  EXPECT_EQ(clientId().size(), 36u);
  vx::UserDefaults::standard().removeObject(kClientIdKey);
}

// A new process (this binary, re-run on one test) sees the identifier the parent stored.
TEST(ClientIdTest, SurvivesARestart) {
  // In the child, the variable names the file to write the identifier to, and the parent's steps
  // are skipped.
  if (const char* role = std::getenv("VX_CLIENT_ID_CHILD")) {
    std::ofstream(role) << clientId();
    return;
  }
  vx::UserDefaults::standard().removeObject(kClientIdKey);
  const std::string first = clientId();
  const std::string out = std::string(std::getenv("VX_TEST_HOME")) + "/client-id-child.txt";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("VX_CLIENT_ID_CHILD", out.c_str(), 1);
    // /proc/self/exe is the running binary; the filter runs only this test in the child.
    execl("/proc/self/exe", "child", "--gtest_filter=ClientIdTest.SurvivesARestart", nullptr);
    // Reached only if exec fails; _exit leaves without running the copied process's exit handlers.
    _exit(127);
  }
  int status = 0;
  // The child must exit normally with status 0, meaning its run of this test passed.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::ifstream file(out);
  std::string fromChild;
  std::getline(file, fromChild);
  EXPECT_EQ(fromChild, first);
}

}  // namespace
}  // namespace Vexelworks
