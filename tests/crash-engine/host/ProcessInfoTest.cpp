// Process facts, from the running system.
#include "crash-engine/host/ProcessInfo.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

// Reads the name the kernel keeps for the process; getline drops the trailing newline, and an
// empty string comes back if the file cannot be opened.
std::string readComm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

TEST(ProcessInfoTest, CurrentProcess) {
  auto info = MSHXCrashProcessInfo::currentProcessInfo();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->processID(), getpid());
  EXPECT_EQ(info->parentProcessID(), getppid());
  ASSERT_TRUE(info->processName().has_value());
  EXPECT_EQ(*info->processName(), readComm(getpid()));
  struct timeval now {};
  gettimeofday(&now, nullptr);
  // The start time is only bounded: not after now and at most an hour earlier, so a test process
  // running longer than that would fail here.
  EXPECT_LE(info->startTime().tv_sec, now.tv_sec);
  EXPECT_GE(info->startTime().tv_sec, now.tv_sec - 3600);
  EXPECT_FALSE(info->isTraced());
}

// A child that names itself and waits; the parent reads its facts.
class NamedChild {
 public:
  // Two pipes order the steps. The child renames itself before writing to ready, so once the
  // parent's read returns the name is already in place. The child then blocks reading hold_ until
  // the destructor closes the parent's write end and the read returns 0. If either pipe fails,
  // pid_ stays -1 and the tests stop at their ASSERT_GT. before_ and after_ bracket the fork and
  // so bound the child's start time.
  explicit NamedChild(const char* name) {
    int ready[2];
    if (pipe(ready) != 0 || pipe(hold_) != 0) return;
    gettimeofday(&before_, nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_NAME, name);
      close(ready[0]);
      close(hold_[1]);
      (void)!write(ready[1], "r", 1);
      char c;
      (void)!read(hold_[0], &c, 1);
      _exit(0);
    }
    close(ready[1]);
    close(hold_[0]);
    char c;
    (void)!read(ready[0], &c, 1);
    close(ready[0]);
    gettimeofday(&after_, nullptr);
  }
  // Closing the write end ends the child's blocking read so it exits; waitpid then reaps it,
  // leaving no zombie behind the test.
  ~NamedChild() {
    if (pid_ > 0) {
      close(hold_[1]);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  struct timeval before_ {
  }, after_{};

 private:
  pid_t pid_ = -1;
  int hold_[2] = {-1, -1};
};

TEST(ProcessInfoTest, ChildFactsAndItsNameCutBeforeABrokenSequence) {
  // 14 letters and a 2-byte letter: the kernel keeps 15 bytes, ending inside the letter.
  NamedChild child("abcdefghijklmn\xC3\xA9");
  ASSERT_GT(child.pid(), 0);
  auto info = MSHXCrashProcessInfo::makeWithProcessID(child.pid());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->processID(), child.pid());
  EXPECT_EQ(info->parentProcessID(), getpid());
  ASSERT_TRUE(info->processName().has_value());
  // The lone lead byte at the end is dropped, not treated as grounds to refuse the name, so the 14
  // plain letters remain.
  EXPECT_EQ(*info->processName(), "abcdefghijklmn");
  // Start time has clock-tick resolution.
  EXPECT_GE(info->startTime().tv_sec, child.before_.tv_sec - 1);
  EXPECT_LE(info->startTime().tv_sec, child.after_.tv_sec + 1);
}

TEST(ProcessInfoTest, UndecodableNameGivesNoName) {
  // Here the very first byte is invalid, so unlike the cut case above there is no name at all, and
  // the failure is logged with the pid.
  NamedChild child("\xFF\xFE bad");
  ASSERT_GT(child.pid(), 0);
  testing::internal::CaptureStderr();
  auto info = MSHXCrashProcessInfo::makeWithProcessID(child.pid());
  const std::string out = testing::internal::GetCapturedStderr();
  ASSERT_NE(info, nullptr);
  EXPECT_FALSE(info->processName().has_value());
  EXPECT_NE(out.find("Failed to decode p_comm for pid=" + std::to_string(child.pid()) + " as UTF-8!"),
            std::string::npos)
      << out;
}

// This pid is above any pid the kernel hands out, so the lookup fails with error 2 and logs it. A
// negative pid also gives null but must log nothing.
TEST(ProcessInfoTest, MissingProcessLogsOnlyForNoSuchProcess) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(MSHXCrashProcessInfo::makeWithProcessID(0x3ffffff0), nullptr);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("Unexpected sysctl error 2: No such file or directory"), std::string::npos) << out;
  testing::internal::CaptureStderr();
  EXPECT_EQ(MSHXCrashProcessInfo::makeWithProcessID(-4), nullptr);
  out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
}

TEST(ProcessInfoTest, TracedChildIsSeenAsTraced) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child asks to be traced and stops itself. Exit code 7 means the system refused
  // PTRACE_TRACEME, and the test is skipped.
  if (pid == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(7);
    raise(SIGSTOP);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 7) GTEST_SKIP() << "ptrace is not allowed here";
  ASSERT_TRUE(WIFSTOPPED(status));
  auto info = MSHXCrashProcessInfo::makeWithProcessID(pid);
  // The child is killed and reaped before any assertion, so a failing check cannot return early
  // and leave a stopped child behind.
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(info->isTraced());
}

}  // namespace
