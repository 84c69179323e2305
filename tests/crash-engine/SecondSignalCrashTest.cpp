// A second fatal signal sent by another process while a crash report is being written: the
// child crashes (on its main thread, or on another one), its writer stops at the thread list
// (the test seam MShxcrash_log_writer_list_threads) and tells the parent, the parent sends the
// signal to the child and lets the writer go on. The report must be whole: it decodes, names the
// crash's own signal and holds the crashed thread's frames, and the child ends by a signal.
#include "crash-engine/report/LogWriter.h"
#include "crash-engine/report/Report.h"
#include "crash-engine/Reporter.h"
#include "crash-engine/support/ReportSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

// The pipes between the writer in the child and the parent: the writer says it is writing, the
// parent says it has sent its signal.
int gToParent[2] = {-1, -1};
int gToChild[2] = {-1, -1};

// Crash time, in the child's writer: announces the write, waits for the parent's word, then
// lists the threads as the writer does.
bool announceAndList(vx::thread_t* threads, std::size_t capacity, std::size_t* count) {
  char byte = 'w';
  while (syscall(SYS_write, gToParent[1], &byte, 1) < 0 && errno == EINTR) {
  }
  while (syscall(SYS_read, gToChild[0], &byte, 1) < 0 && errno == EINTR) {
  }
  return MShxcrash_async_task_threads(threads, capacity, count);
}

volatile std::uintptr_t gZero = 0;

__attribute__((noinline, no_sanitize("address", "undefined"))) void crashNullDereference() {
  *reinterpret_cast<volatile int*>(gZero) = 42;
}

struct SecondSignal {
  const char* name;
  int signo;
};

const SecondSignal kSignals[] = {
    {"SIGABRT", SIGABRT}, {"SIGBUS", SIGBUS}, {"SIGTERM", SIGTERM}, {"SIGQUIT", SIGQUIT},
    {"SIGHUP", SIGHUP},   {"SIGINT", SIGINT}, {"SIGUSR1", SIGUSR1}, {"SIGSEGV", SIGSEGV},
};

struct Case {
  SecondSignal second;
  bool crashOnWorker;  // the crash on another thread than main, which then waits for it
};

std::vector<Case> allCases() {
  std::vector<Case> cases;
  for (const SecondSignal& second : kSignals) {
    for (bool worker : {false, true}) cases.push_back({second, worker});
  }
  return cases;
}

class SecondSignalCrashTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(gToParent), 0);
    ASSERT_EQ(pipe(gToChild), 0);
  }
  void TearDown() override {
    for (int* ends : {gToParent, gToChild}) {
      for (int i = 0; i < 2; ++i) {
        if (ends[i] >= 0) close(ends[i]);
        ends[i] = -1;
      }
    }
  }
};

}  // namespace

TEST_P(SecondSignalCrashTest, ReportIsWholeAfterASecondSignalDuringTheWrite) {
  const Case c = GetParam();
  bool sent = false;
  const cetest::ChildReport child = cetest::crashInChildWithReporter(
      "SecondSignal",
      [&] {
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        MShxcrash_log_writer_list_threads = announceAndList;
        // Another thread that could take a signal sent to the process.
        std::atomic<bool> stop{false};
        std::thread idle([&stop] {
          while (!stop.load()) pause();
        });
        if (c.crashOnWorker) {
          std::thread worker(crashNullDereference);
          worker.join();
        } else {
          crashNullDereference();
        }
        idle.join();
      },
      [&](pid_t pid) {
        // Only the child writes to the parent; its end closes with it.
        close(gToParent[1]);
        gToParent[1] = -1;
        char byte = 0;
        ssize_t n;
        while ((n = read(gToParent[0], &byte, 1)) < 0 && errno == EINTR) {
        }
        if (n != 1) return;  // the child ended before its writer started
        sent = kill(pid, c.second.signo) == 0;
        // The parent keeps the pipe's reading end too, so this write cannot fail however the
        // child ended.
        byte = 'g';
        while (write(gToChild[1], &byte, 1) < 0 && errno == EINTR) {
        }
      });
  ASSERT_TRUE(sent) << "the writer never started, or the signal could not be sent";
  ASSERT_TRUE(WIFSIGNALED(child.status)) << "exit status " << WEXITSTATUS(child.status);
  const int ended = WTERMSIG(child.status);
  EXPECT_TRUE(ended == SIGSEGV || ended == c.second.signo) << "ended by " << ended;
  ASSERT_GT(child.bytes.size(), 8u) << "the report is empty";
  ASSERT_TRUE(child.report) << child.decodeError;
  EXPECT_EQ(child.report->signalInfo()->name(), "SIGSEGV");
  const auto crashed = cetest::crashedThreads(*child.report);
  ASSERT_EQ(crashed.size(), 1u);
  EXPECT_FALSE(crashed[0]->stackFrames().empty());
  EXPECT_FALSE(crashed[0]->registers().empty());
  // Every thread was parked and walked, also one that took the second signal.
  EXPECT_GE(child.report->threads().size(), c.crashOnWorker ? 3u : 2u);
  for (const auto& thread : child.report->threads()) {
    EXPECT_FALSE(thread->stackFrames().empty()) << "thread " << thread->threadNumber();
  }
  EXPECT_FALSE(child.report->images().empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, SecondSignalCrashTest, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.second.name) +
                                  (info.param.crashOnWorker ? "CrashOnWorker" : "CrashOnMain");
                         });
