// The thread that starts a pool's workers is a thread of the application like any other: a crash
// handled on it is written as a report (the filter that keeps a worker from stopping or ending
// itself is loaded in each worker's child process, not on this thread; that workers keep it,
// tests/app/service/images/RenderPoolTakeoverTest.cpp shows). Crashes in forked children, with
// the crash recorder installed.
#include "WorkerProcess.h"

#include "app/service/images/RenderPool.h"
#include "app/service/images/RenderWorkerProcess.h"
#include "reporting/crash-recorder/ForkedChild.h"
#include "reporting/crash-recorder/PloverCrash.h"
#include "reporting/crash-recorder/Recording/PloverCrashCachedData.h"
#include "support/Eventually.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

namespace Vexelworks {
namespace {

// The thread of this process named `name`, or 0.
pid_t threadNamed(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm == name) return static_cast<pid_t>(std::stol(task.path().filename().string()));
  }
  return 0;
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

const std::string kSquare =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"><rect width="8" height="8"/></svg>)";

TEST(WorkerStarterTest, ACrashHandledOnTheStartersThreadIsWrittenAsAReport) {
  vx::test::TemporaryFolder folder("vx-worker-starter-crash");
  const std::filesystem::path base = folder.path() / "PloverCrash" / "Vexel";
  ChildResult crashed = runInChild([&base] {
    resetFatalSignalsToDefault();
    // A pool that has started a worker, so its starter's thread exists.
    RenderPool pool;
    const auto checked = pool.check(bytesOf(kSquare));
    childReport("checked", "%d", checked.ok() ? 1 : 0);
    const pid_t starter = threadNamed(render::kWorkerStarterThreadName);
    childReport("starter", "%d", static_cast<int>(starter));
    if (starter == 0) return 2;
    PloverCrash facade(base);
    facade.setMonitoring(
        static_cast<PloverCrashMonitorType>(PloverCrashMonitorTypeSignal | PloverCrashMonitorTypeSystem));
    childReport("installed", "%d", facade.install() ? 1 : 0);
    // The recorder names the threads it has listed; once it lists the starter's, the report says
    // which thread crashed.
    if (!vx::test::eventually([&] { return plovercrashccd_getThreadName(static_cast<PloverCrashThread>(starter)); })) {
      return 3;
    }
    // A crash's signal, handled on the starter's thread: the recorder parks every other thread
    // with a signal of its own from there, and writes the report.
    syscall(SYS_tgkill, getpid(), starter, SIGSEGV);
    for (;;) pause();
  });
  ASSERT_TRUE(crashed.killedBy(SIGSEGV)) << "status " << crashed.status << ": " << crashed.output;
  EXPECT_EQ(crashed["checked"], "1");
  EXPECT_EQ(crashed["installed"], "1");

  ChildResult next = runInChild([&base] {
    PloverCrash facade(base);
    facade.setMonitoring(PloverCrashMonitorTypeNone);
    facade.install();
    const auto reports = facade.allReports();
    childReport("reports", "%zu", reports.size());
    if (reports.empty()) return 0;
    const auto& crash = reports[0]["crash"];
    childReport("signal", "%s", crash["error"]["signal"].value("name", "").c_str());
    for (const auto& thread : crash["threads"]) {
      if (thread.value("crashed", false)) childReport("crashedThread", "%s", thread.value("name", "").c_str());
    }
    return 0;
  });
  ASSERT_TRUE(next.exitedWith(0)) << next.output;
  EXPECT_EQ(next["reports"], "1");
  EXPECT_EQ(next["signal"], "SIGSEGV");
  EXPECT_EQ(next["crashedThread"], render::kWorkerStarterThreadName);
}

}  // namespace
}  // namespace Vexelworks
