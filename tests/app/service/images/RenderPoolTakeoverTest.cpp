// The render pool against workers taken over by the artwork they draw: artwork whose text holds
// `<!--vx-takeover:NAME-->` has its worker misbehave as NAME says, after its sandbox is in place
// (the worker built for tests), or, in the tests' hostile worker, with no sandbox and no CPU timer
// of its own. Each behaviour is blamed on the artwork that did it and never on the next one, seen
// while the worker has no job, and costs no more than its bounds.
#include "app/render-worker/TakeOverMarkers.h"
#include "app/service/images/RenderPool.h"

#include "support/Eventually.h"
#include "support/TemporaryFolder.h"
#include "app/service/images/RenderPoolTestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace Vexelworks {
namespace {

using render::JobKind;
using testing::Page;
using testing::processState;
using testing::running;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A 16-point artwork of its own (`id`); taken over as `marker` says, when given.
Bytes artwork(int id, const std::string& marker = {}) {
  return bytesOf(R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" id="a)" + std::to_string(id) +
                 R"(">)" + (marker.empty() ? std::string() : render::takeover::markerText(marker)) +
                 R"(<rect width="8" height="8" fill="#FF0000"/></svg>)");
}

using vx::test::eventually;

std::string described(const vx::Result<RenderOutput>& result) {
  return result.ok() ? std::string("answered") : result.error().description;
}

// The worker taken over: "hostile" (the tests' own, unsandboxed, acting on the markers) or "probes"
// (the worker built for tests: real drawing in its sandbox).
class RenderPoolTakeoverTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::error_code error; probes() && !std::filesystem::exists(RenderPool::probesWorkerPath(), error)) {
      GTEST_SKIP() << "no worker built for tests in this build";
    }
    if (!probes()) std::filesystem::create_symlink(VX_HOSTILE_RENDER_WORKER, folder_.path() / "markers");
  }
  bool probes() const { return std::string_view(GetParam()) == "probes"; }
  RenderPool::Options options(int workers = 1) const {
    RenderPool::Options options;
    options.limits.workers = workers;
    options.testJobs = true;
    if (!probes()) {
      options.workerPath = (folder_.path() / "markers").string();
      options.sandbox = false;
    }
    return options;
  }

 private:
  vx::test::TemporaryFolder folder_{"takeover"};
};

INSTANTIATE_TEST_SUITE_P(Workers, RenderPoolTakeoverTest, ::testing::Values("hostile", "probes"));

TEST_P(RenderPoolTakeoverTest, ARecordOfNoJobInFlightCountsAgainstItsOwnArtworkNeverTheNext) {
  for (const char* marker : {"second-reply", "early-reply", "stray-doorbell", "big-doorbell", "doorbell-fd"}) {
    SCOPED_TRACE(marker);
    RenderPool pool(options());
    const auto guilty = artwork(1, marker);
    std::vector<Bytes> innocents;
    // The guilty artwork's cell, then another's, as a page goes; until the guilty one is refused.
    // Every other round the next cell waits for the worker to be seen misbehaving while free.
    for (int round = 0; round < 8 && !pool.refusal(guilty); ++round) {
      const auto result = pool.run(JobKind::check, guilty);
      const pid_t pid = pool.workerPids().front();
      if (round % 2 == 1 && result.ok()) {
        EXPECT_TRUE(eventually([&] { return !running(pool, pid); }));
      }
      innocents.push_back(artwork(100 + round));
      const auto next = pool.run(JobKind::check, innocents.back());
      EXPECT_TRUE(next.ok()) << described(next);
    }
    ASSERT_TRUE(eventually([&] { return pool.refusal(guilty).has_value(); }));
    std::printf("%-16s %s\n", marker, pool.refusal(guilty)->description.c_str());
    for (const auto& innocent : innocents) EXPECT_FALSE(pool.refusal(innocent).has_value());
    // And the innocent ones are drawn as before.
    for (const auto& innocent : innocents) EXPECT_TRUE(pool.run(JobKind::check, innocent).ok());
  }
}

TEST_P(RenderPoolTakeoverTest, ArtworkWhoseWorkerStopsOrEndsItselfIsRememberedAtItsFirstShowing) {
  for (const char* marker : {"stop-self", "kill-self:KILL", "kill-self:TERM", "kill-self:HUP"}) {
    SCOPED_TRACE(marker);
    RenderPool pool(options());
    ASSERT_TRUE(pool.run(JobKind::check, artwork(0)).ok());
    const auto svg = artwork(1, marker);
    const auto result = pool.run(JobKind::bitmap, svg, 16, 16);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, kSVGDocumentWorkerRefused) << result.error();
    // Seen in the act, not at the deadline.
    EXPECT_NE(result.error().description.find("tried to stop or end itself"), std::string::npos) << result.error();
    ASSERT_TRUE(pool.refusal(svg).has_value());
    // Remembered: no worker sees it again, and the next artwork is drawn.
    const auto sent = pool.jobsSent();
    EXPECT_FALSE(pool.run(JobKind::check, svg).ok());
    EXPECT_EQ(pool.jobsSent(), sent);
    EXPECT_TRUE(pool.run(JobKind::check, artwork(2)).ok());
    EXPECT_FALSE(pool.refusal(artwork(2)).has_value());
  }
}

// How long such a page and an export behind it take: bench/images (TakeOverBench).
TEST_P(RenderPoolTakeoverTest, APageOfCellsThatEndTheirWorkersIsRefusedAndItsSecondShowingStartsTwoWorkers) {
  constexpr int kCells = 20;
  Page first;
  Page second;
  RenderPool pool(options(2));
  pool.start();
  ASSERT_TRUE(eventually([&] { return pool.workersFree() == 2; }));
  for (int i = 0; i < kCells; ++i) {
    const auto svg = std::make_shared<const Bytes>(artwork(i, i % 2 == 0 ? "kill-self:KILL" : "stop-self"));
    pool.submit(JobKind::bitmap, svg, 60, 60, first.cell());
  }
  // An export asked for behind them.
  const auto exported = pool.run(JobKind::png, artwork(100), 1200, 1200);
  EXPECT_TRUE(exported.ok()) << described(exported);
  ASSERT_TRUE(first.complete(kCells));
  for (int i = 0; i < kCells; ++i) EXPECT_FALSE(first.ok[i]);
  // Every cell remembered: shown again, the page starts no more than the pool's own workers.
  const auto started = pool.workersStarted();
  for (int i = 0; i < kCells; ++i) {
    const auto svg = std::make_shared<const Bytes>(artwork(i, i % 2 == 0 ? "kill-self:KILL" : "stop-self"));
    EXPECT_TRUE(pool.refusal(*svg).has_value()) << i;
    pool.submit(JobKind::bitmap, svg, 60, 60, second.cell());
  }
  ASSERT_TRUE(second.complete(kCells));
  EXPECT_LE(pool.workersStarted(), started + 2);
}

TEST_P(RenderPoolTakeoverTest, AWorkerStoppedFromOutsideIsSeenAtOnceNotAtTheDeadline) {
  auto stopped = options();
  // A deadline no test waits out: the answer comes only from the stop being seen.
  stopped.limits.deadline = std::chrono::hours(1);
  RenderPool pool(stopped);
  ASSERT_TRUE(pool.run(JobKind::check, artwork(0)).ok());
  const auto sent = pool.jobsSent();
  // Each worker the blocking job is handed to is stopped: the job and its second try on a worker
  // of its own.
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    for (auto past = sent; past < sent + 2 && !done;) {
      if (pool.jobsSent() == past) {
        std::this_thread::yield();
        continue;
      }
      ++past;
      const pid_t pid = pool.workerPids().front();
      if (pid > 0) kill(pid, SIGSTOP);
    }
  });
  const auto svg = artwork(1, "block");
  auto answer = std::async(std::launch::async, [&] { return pool.run(JobKind::check, svg); });
  const bool answered =
      eventually([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  done = true;
  stopper.join();
  if (!answered) {
    // Not seen: ended here, so that the test ends.
    for (const pid_t pid : pool.workerPids()) {
      if (pid > 0) kill(pid, SIGKILL);
    }
  }
  const auto result = answer.get();
  ASSERT_TRUE(answered) << "the stopped worker was waited for";
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().description.find("was stopped"), std::string::npos) << result.error();
  // A worker cannot stop itself: a stop is someone else's, never the artwork's.
  EXPECT_FALSE(pool.refusal(svg).has_value());
  EXPECT_TRUE(pool.run(JobKind::check, artwork(2)).ok());
}

TEST_P(RenderPoolTakeoverTest, AWorkerUsingTheProcessorWithNoJobIsEndedAndItsArtworkBlamed) {
  for (const char* marker : {"spin-after-answer", "disarm-spin"}) {
    SCOPED_TRACE(marker);
    RenderPool pool(options());
    const auto svg = artwork(1, marker);
    for (int round = 0; round < 4 && !pool.refusal(svg); ++round) {
      // Answered, then ended by the pool while it spins with no job.
      const auto result = pool.run(JobKind::check, svg);
      ASSERT_TRUE(result.ok()) << described(result);
      const pid_t pid = pool.workerPids().front();
      ASSERT_TRUE(eventually([&] { return !running(pool, pid); }));
      EXPECT_TRUE(pool.run(JobKind::check, artwork(100 + round)).ok());
    }
    const auto refusal = pool.refusal(svg);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_NE(refusal->description.find("used the processor while it had no job"), std::string::npos) << *refusal;
    for (int round = 0; round < 4; ++round) EXPECT_FALSE(pool.refusal(artwork(100 + round)).has_value());
  }
}

TEST_P(RenderPoolTakeoverTest, AJobPastItsCPUTimeAsTheApplicationMeasuresItIsEnded) {
  if (probes()) GTEST_SKIP() << "the worker built for tests ends at its own CPU timer first";
  auto limited = options();
  limited.limits.deadline = std::chrono::minutes(10);
  limited.limits.cpuSeconds = 0.5;
  RenderPool pool(limited);
  const auto result = pool.run(JobKind::check, artwork(1, "spin"));
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().description.find("as the application measures it"), std::string::npos) << result.error();
  EXPECT_TRUE(pool.run(JobKind::check, artwork(2)).ok());
}

TEST_P(RenderPoolTakeoverTest, AWorkerEndsWithItsApplicationHoweverItIsBlocked) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const auto settings = options();
  const pid_t application = fork();
  ASSERT_GE(application, 0);
  if (application == 0) {
    // The application: a pool whose worker blocks in a job without the processor.
    close(report[0]);
    RenderPool pool(settings);
    if (!pool.run(JobKind::check, artwork(0)).ok()) _exit(1);
    const pid_t worker = pool.workerPids().front();
    const auto sent = pool.jobsSent();
    std::thread([&] { (void)pool.run(JobKind::check, artwork(1, "block")); }).detach();
    while (pool.jobsSent() == sent) std::this_thread::yield();
    if (write(report[1], &worker, sizeof worker) != sizeof worker) _exit(2);
    for (;;) pause();
  }
  close(report[1]);
  pid_t worker = 0;
  ASSERT_EQ(read(report[0], &worker, sizeof worker), static_cast<ssize_t>(sizeof worker));
  close(report[0]);
  ASSERT_GT(worker, 0);
  kill(application, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(application, &status, 0), application);
  // Gone, or dead and waiting for whoever adopted it to reap it (blocked for ever, it ends only by
  // its parent-death signal).
  ASSERT_TRUE(eventually([&] {
    const char state = processState(worker);
    return state == 0 || state == 'Z' || state == 'X';
  }));
}

TEST_P(RenderPoolTakeoverTest, AfterAThreadStormTheApplicationStartsAWorkerAndAProgram) {
  // The hostile worker has no limit on its threads: its storm would reach the user's limit.
  if (!probes()) GTEST_SKIP() << "only a worker that holds its threads to a stated number may storm";
  RenderPool pool(options());
  (void)pool.run(JobKind::check, artwork(1, "thread-storm"));
  RenderPool another(options());
  const auto drawn = another.run(JobKind::check, artwork(2));
  EXPECT_TRUE(drawn.ok()) << described(drawn);
  pid_t program = 0;
  char name[] = "true";
  char* arguments[] = {name, nullptr};
  ASSERT_EQ(posix_spawnp(&program, "true", nullptr, nullptr, arguments, environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(program, &status, 0), program);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace Vexelworks
