// The render pool's blame against workers taken over after their sandbox (the worker built for
// tests, acting on `<!--vx-takeover:NAME-->` markers inside it): every end, sleep or hang of a
// worker holding a job counts against that job's artwork, a stop from outside never does, a
// worker's processor between its jobs is bounded, and a worker is followed by what it is, not by
// its pid.
#include "app/render-worker/TakeOverMarkers.h"
#include "app/service/images/RenderPool.h"

#include "app/service/images/RenderPoolTestSupport.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Vexelworks {
namespace {

using render::JobKind;
using testing::Page;
using testing::running;
using vx::test::eventually;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A 16-point artwork of its own (`id`); taken over as `marker` says, when given.
Bytes artwork(int id, const std::string& marker = {}) {
  return bytesOf(R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" id="b)" + std::to_string(id) +
                 R"(">)" + (marker.empty() ? std::string() : render::takeover::markerText(marker)) +
                 R"(<rect width="8" height="8" fill="#00FF00"/></svg>)");
}

// The CPU time (user and system) of the children of this process reaped so far, in seconds.
double reapedChildrenCPU() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

class RenderPoolBlameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::error_code error; !std::filesystem::exists(RenderPool::probesWorkerPath(), error)) {
      GTEST_SKIP() << "no worker built for tests in this build";
    }
  }
  static RenderPool::Options options(int workers = 1) {
    RenderPool::Options options;
    options.limits.workers = workers;
    options.testJobs = true;
    return options;
  }
};

TEST_F(RenderPoolBlameTest, AnEndTheWorkerMadeItselfAfterItsSandboxIsTheArtworksAndRememberedAtItsFirstShowing) {
  // Exits of the statuses of a sandbox that could not be set up or of a protocol step, and the
  // signals a worker may still raise on itself: none is a way out of blame once its sandbox is in
  // place.
  for (const char* marker : {"exit:87", "exit:88", "exit:0", "raise:25", "raise:32", "raise:33", "kill-self:TERM"}) {
    SCOPED_TRACE(marker);
    RenderPool pool(options());
    ASSERT_TRUE(pool.run(JobKind::check, artwork(0)).ok());
    const auto svg = artwork(1, marker);
    const auto sent = pool.jobsSent();
    const auto result = pool.run(JobKind::bitmap, svg, 16, 16);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, kSVGDocumentWorkerRefused) << result.error();
    EXPECT_EQ(result.error().description.find("sandbox"), std::string::npos) << result.error();
    // Tried again at once on a worker of its own, which it ends too: remembered.
    EXPECT_EQ(pool.jobsSent(), sent + 2);
    ASSERT_TRUE(pool.refusal(svg).has_value());
    EXPECT_FALSE(pool.run(JobKind::check, svg).ok());
    EXPECT_EQ(pool.jobsSent(), sent + 2);
    EXPECT_TRUE(pool.run(JobKind::check, artwork(2)).ok());
    EXPECT_FALSE(pool.refusal(artwork(0)).has_value());
    EXPECT_FALSE(pool.refusal(artwork(2)).has_value());
  }
}

TEST_F(RenderPoolBlameTest, AWorkerThatSleepsOrHangsHoldingItsJobIsTheArtworksAndRememberedAtItsFirstShowing) {
  for (const char* marker : {"sleep", "block"}) {
    SCOPED_TRACE(marker);
    RenderPool pool(options());
    ASSERT_TRUE(pool.run(JobKind::check, artwork(0)).ok());
    const auto svg = artwork(1, marker);
    const auto result = pool.run(JobKind::bitmap, svg, 16, 16);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().description.find("slept holding its job"), std::string::npos) << result.error();
    ASSERT_TRUE(pool.refusal(svg).has_value());
    // The artwork drawn before it on that worker was suspected, and is forgiven drawn alone.
    EXPECT_TRUE(pool.run(JobKind::check, artwork(0)).ok());
    EXPECT_FALSE(pool.refusal(artwork(0)).has_value());
  }
}

TEST_F(RenderPoolBlameTest, APageOfCellsThatEndSleepOrHangTheirWorkersStartsAtMostTwoWorkersWhenShownAgain) {
  const std::vector<std::string> markers = {"exit:87", "exit:88",        "raise:25", "raise:32", "raise:33",
                                            "sleep",   "kill-self:KILL", "block",    "stop-self"};
  constexpr int kCells = 20;
  const auto cell = [&](int i) { return std::make_shared<const Bytes>(artwork(i, markers[i % markers.size()])); };
  RenderPool pool(options(2));
  pool.start();
  ASSERT_TRUE(eventually([&] { return pool.workersFree() == 2; }));
  Page first;
  for (int i = 0; i < kCells; ++i) pool.submit(JobKind::bitmap, cell(i), 60, 60, first.cell());
  ASSERT_TRUE(first.complete(kCells));
  for (int i = 0; i < kCells; ++i) EXPECT_FALSE(first.ok[i]) << i;
  const auto started = pool.workersStarted();
  std::printf("first showing: %llu workers started\n", static_cast<unsigned long long>(started));
  // Every cell remembered: shown again, the page starts no more than the pool's own workers.
  Page second;
  for (int i = 0; i < kCells; ++i) {
    EXPECT_TRUE(pool.refusal(*cell(i)).has_value()) << markers[i % markers.size()];
    pool.submit(JobKind::bitmap, cell(i), 60, 60, second.cell());
  }
  ASSERT_TRUE(second.complete(kCells));
  EXPECT_LE(pool.workersStarted(), started + 2);
  // An ordinary cell after them is drawn.
  EXPECT_TRUE(pool.run(JobKind::bitmap, artwork(100), 60, 60).ok());
}

TEST_F(RenderPoolBlameTest, AWorkerThatCrashesOrSpinsInTheNextArtworksJobRefusesNoInnocentCellOrKeptPage) {
  // A cell takes its worker over so that the worker's next job, whatever its artwork, crashes or
  // spins. The next job is an ordinary icon's cell or kept page (the page the image store keeps,
  // read by cells and exports: an empty one shows the icon as unreadable): it is drawn, as an
  // untouched pool draws it, and nothing innocent is remembered.
  auto limited = options();
  limited.limits.deadline = std::chrono::milliseconds(600);
  RenderPool untouched(limited);
  int id = 10;
  for (const char* marker : {"crash-next-job", "spin-next-job"}) {
    for (const bool keptPage : {false, true}) {
      SCOPED_TRACE(std::string(marker) + (keptPage ? ", kept page" : ", cell"));
      RenderPool pool(limited);
      const auto hostile = artwork(++id, marker);
      ASSERT_TRUE(pool.run(JobKind::bitmap, hostile, 16, 16).ok());
      const auto innocent = artwork(++id);
      if (keptPage) {
        const auto page = pool.pdfToKeep(innocent);
        ASSERT_TRUE(page.ok()) << page.error();
        const auto expected = untouched.pdfToKeep(innocent);
        ASSERT_TRUE(expected.ok()) << expected.error();
        EXPECT_EQ(page->size(), expected->size());
      } else {
        const auto cell = pool.run(JobKind::bitmap, innocent, 16, 16);
        ASSERT_TRUE(cell.ok()) << cell.error();
        const auto expected = untouched.run(JobKind::bitmap, innocent, 16, 16);
        ASSERT_TRUE(expected.ok()) << expected.error();
        EXPECT_EQ(cell->bitmap.copy().pixels, expected->bitmap.copy().pixels);
      }
      EXPECT_FALSE(pool.refusal(innocent).has_value());
    }
  }
}

TEST_F(RenderPoolBlameTest, AnOrdinaryIconWhoseWorkerIsStoppedFromOutsideIsNeverRemembered) {
  RenderPool pool(options());
  const auto svg = artwork(1);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(pool.run(JobKind::check, svg).ok());
    const pid_t pid = pool.workerPids().front();
    ASSERT_GT(pid, 0);
    // Stopped while free, by someone else (a worker cannot stop itself): ended, nothing blamed.
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    ASSERT_TRUE(eventually([&] { return !running(pool, pid); }));
  }
  EXPECT_FALSE(pool.refusal(svg).has_value());
  EXPECT_TRUE(pool.run(JobKind::check, svg).ok());
}

TEST_F(RenderPoolBlameTest, AWorkerThatHoldsItsMainThreadAfterAnsweringIsSuspectedAndItsArtworkRemembered) {
  // The artwork asked for twice a showing (its size, then its cell), then another artwork's cell.
  RenderPool pool(options());
  const auto hanger = artwork(1, "hold-after-answer");
  int showings = 0;
  std::vector<Bytes> others;
  while (showings < 4 && !pool.refusal(hanger)) {
    ++showings;
    (void)pool.run(JobKind::check, hanger);
    (void)pool.run(JobKind::bitmap, hanger, 16, 16);
    others.push_back(artwork(100 + showings));
    const auto other = pool.run(JobKind::bitmap, others.back(), 16, 16);
    EXPECT_TRUE(other.ok()) << other.error();
  }
  EXPECT_TRUE(pool.refusal(hanger).has_value());
  EXPECT_LE(showings, 2);
  for (const auto& other : others) EXPECT_FALSE(pool.refusal(other).has_value());
}

TEST_F(RenderPoolBlameTest, AJobThatSpendsMostOfItsAllowanceThenRefusesIsRememberedWithinThreeAsks) {
  auto limited = options();
  limited.limits.deadline = std::chrono::seconds(1);
  RenderPool pool(limited);
  ASSERT_TRUE(pool.run(JobKind::check, artwork(0)).ok());
  // 800 ms of the processor of an allowance of one second (the deadline, shorter than its CPU time).
  const auto svg = artwork(1, "spin-then-refuse:800");
  int asks = 0;
  while (asks < 5 && !pool.refusal(svg)) {
    ++asks;
    EXPECT_FALSE(pool.run(JobKind::check, svg).ok());
  }
  EXPECT_TRUE(pool.refusal(svg).has_value());
  EXPECT_LE(asks, 3);
  EXPECT_FALSE(pool.refusal(artwork(0)).has_value());
}

TEST_F(RenderPoolBlameTest, AWorkerThatSpinsAfterEveryJobIsHeldToItsShareOfTheProcessor) {
  // After the spinning artwork is drawn, its worker spins 180 ms of the processor after every job
  // it answers, whatever artwork it was. Cells come one at a time, each asked once the worker
  // rests (or has gone), as a grid asks for cells while it scrolls, but for the one after the
  // spinning artwork's, asked at once. Unbounded, 30 cells cost the workers 5.4 s of the processor
  // beside their drawing.
  constexpr int kCells = 30;
  const double before = reapedChildrenCPU();
  {
    RenderPool pool(options());
    const auto spinner = artwork(1, "spin-after-each-job:180");
    // The worker asleep for its next job, or gone.
    const auto rests = [&] {
      const pid_t pid = pool.workerPids().front();
      if (pid <= 0) return true;
      return eventually([&] {
        const char state = testing::processState(pid);
        return !running(pool, pid) || (state != 'R' && state != 0);
      });
    };
    for (int i = 0; i < kCells; ++i) {
      // The spinning artwork again every ten cells, until it is refused, and the next cell asked
      // for at once: the spin runs into that cell's job.
      if (i % 10 == 5) (void)pool.run(JobKind::bitmap, spinner, 16, 16);
      const auto drawn = pool.run(JobKind::bitmap, artwork(100 + i), 16, 16);
      EXPECT_TRUE(drawn.ok()) << drawn.error();
      ASSERT_TRUE(rests());
    }
    EXPECT_TRUE(pool.refusal(spinner).has_value());
    for (int i = 0; i < kCells; ++i) EXPECT_FALSE(pool.refusal(artwork(100 + i)).has_value()) << i;
  }
  // Every worker of the pool reaped with it: their processor time, measured by the kernel.
  const double used = reapedChildrenCPU() - before;
  std::printf("the workers used %.2f s of the processor for %d cells\n", used, kCells);
  EXPECT_LE(used, 2.5);
}

// Runs `body` as the first process of a pid namespace of its own, where it may choose the pid the
// next process takes (ns_last_pid). The body's failures come back as the exit status; 77: no
// namespace could be made (not root).
int inNamespaceWherePidsAreReused(const std::function<void()>& body) {
  const pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(77);
    const pid_t init = fork();
    if (init < 0) _exit(2);
    if (init == 0) {
      // Pid 1 of the namespace, with a /proc of its own.
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        _exit(77);
      }
      body();
      _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    if (waitpid(init, &status, 0) != init) _exit(2);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return 2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

TEST_F(RenderPoolBlameTest, APidReusedByTheNextWorkerNeverEndsItNorStrikesItsArtwork) {
  const int status = inNamespaceWherePidsAreReused([] {
    auto settings = options();
    settings.limits.spareWorker = false;
    // Exec'd, so the next process started is the next worker (a fork server's next worker was
    // forked ahead of it, under another pid): the watcher follows workers the same either way.
    settings.forkServer = false;
    RenderPool pool(settings);
    pool.start();
    ASSERT_TRUE(eventually([&] { return pool.workersFree() == 1; }));
    ASSERT_TRUE(pool.run(JobKind::check, artwork(0)).ok());
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE(round);
      // Its worker killed from outside while free, and a job asked for at once: whoever finds the
      // end first (the watcher, or the job's own hand-over), the next worker takes the same pid.
      const pid_t before = pool.workerPids().front();
      const auto workers = pool.workersStarted();
      ASSERT_GT(before, 0);
      // The next process takes its pid, once it has been reaped.
      std::ofstream("/proc/sys/kernel/ns_last_pid") << before - 1;
      kill(before, SIGKILL);
      const auto svg = artwork(10 + round);
      const auto drawn = pool.run(JobKind::check, svg);
      ASSERT_TRUE(drawn.ok()) << drawn.error();
      const pid_t worker = pool.workerPids().front();
      EXPECT_EQ(pool.workersStarted(), workers + 1);
      EXPECT_EQ(worker, before) << "the pid was not reused";
      // The watcher looks at it free a few times: a pidfd of a worker that had its pid before ends
      // nothing of it.
      const auto passes = pool.watchPasses();
      ASSERT_TRUE(eventually([&] { return pool.watchPasses() >= passes + 3; }));
      EXPECT_TRUE(running(pool, worker));
      EXPECT_TRUE(pool.run(JobKind::check, svg).ok());
      EXPECT_EQ(pool.workersStarted(), workers + 1);
      EXPECT_FALSE(pool.refusal(svg).has_value());
    }
  });
  if (status == 77) GTEST_SKIP() << "no pid namespace of its own here";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace Vexelworks
