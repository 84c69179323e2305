// sync() calls racing the end of background work: each either runs its block once or returns at
// once, none is left waiting, and a serial queue (or a barrier of a concurrent queue) never has a
// second block beside the one it runs, also when that block outlasts the end's patience. The end
// comes once per process, so every trial is a process of its own, forked from a fresh re-run of
// this program, and judged by its exit within a generous bound: a parked sync shows as a trial
// that never exits.
#include "platform/foundation/BackgroundWork.h"
#include "platform/foundation/DispatchQueue.h"

#include "support/ChildRerun.h"
#include "support/ReapWithin.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#if defined(__SANITIZE_THREAD__)
// A trial leaves with _exit while a thread of its own still runs (a block held past the patience);
// ThreadSanitizer's pause at such an exit, for late reports, would be most of every trial.
extern "C" const char* __tsan_default_options() { return "atexit_sleep_ms=0"; }
#endif

namespace vx {
namespace {

using namespace std::chrono_literals;

enum class Target {
  // A serial queue with blocks still waiting when the end begins.
  serialQueue,
  // A serial queue whose running block outlasts the end's patience.
  serialBlockPastPatience,
  // The main queue, which nobody serves during the end; a pool block asks it too, as the crash
  // prompt does.
  mainQueue,
  // A concurrent queue whose running barrier outlasts the end's patience.
  barrierPastPatience,
};

struct Case {
  const char* name;
  Target target;
  Duration patience;
  // The syncs and the end start up to this long after the trial's start, spread over the trials.
  int spreadMicros;
  // What endBackgroundWork answers: false only where a block outlasts the patience.
  bool endFinishes;
};

const Case kCases[] = {
    {"serial queue with blocks waiting", Target::serialQueue, 60s, 400, true},
    {"serial queue whose block outlasts the patience", Target::serialBlockPastPatience, 1ms, 3000, false},
    {"main queue, not served during the end", Target::mainQueue, 60s, 400, true},
    {"concurrent queue whose barrier outlasts the patience", Target::barrierPastPatience, 1ms, 3000, false},
};
constexpr int kCaseCount = static_cast<int>(std::size(kCases));

constexpr int kTrials = 1200;
constexpr int kSyncThreads = 3;
// Far beyond what a trial takes (milliseconds), and shorter than the 60 s patience, so an end
// kept waiting by a parked sync counts as parked too.
constexpr auto kTrialBound = 30s;

struct Tally {
  int trials = 0;
  int syncs = 0;
  int ranOnce = 0;        // the block ran exactly once
  int returnedUnrun = 0;  // sync returned without running the block
  int ranTwice = 0;
  int wrongSyncAnswers = 0;  // sync's answer said otherwise than the block did
  int overlaps = 0;          // a block ran beside the serial queue's block or the barrier
  int wrongEndAnswer = 0;
  int parked = 0;  // trials that had not exited within the bound
  int broken = 0;  // trials that crashed or reported nothing

  void add(const Tally& other) {
    trials += other.trials;
    syncs += other.syncs;
    ranOnce += other.ranOnce;
    returnedUnrun += other.returnedUnrun;
    ranTwice += other.ranTwice;
    wrongSyncAnswers += other.wrongSyncAnswers;
    overlaps += other.overlaps;
    wrongEndAnswer += other.wrongEndAnswer;
    parked += other.parked;
    broken += other.broken;
  }
};

void spinFor(std::chrono::microseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// The blocks of a queue that must run alone pass through here; a second one inside is counted.
struct Alone {
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};
  void enter() {
    if (inside.exchange(true)) ++overlaps;
  }
  void leave() { inside = false; }
};

// One trial, in a forked process of its own.
Tally runTrial(const Case& c, int trial) {
  DispatchQueue::adoptMainThread();
  Alone alone;
  std::atomic<int> syncs{0};
  std::atomic<int> ranOnce{0};
  std::atomic<int> returnedUnrun{0};
  std::atomic<int> ranTwice{0};
  std::atomic<int> wrongSyncAnswers{0};
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  // A block that holds its queue until the trial lets it go.
  auto holding = [&] {
    alone.enter();
    started = true;
    started.notify_all();
    release.wait(false);
    alone.leave();
  };

  std::shared_ptr<DispatchQueue> queue;
  switch (c.target) {
    case Target::serialQueue:
      queue = DispatchQueue::makeSerial("test.end-race.serial");
      for (int i = 0; i < 32; ++i) {
        queue->async([&] {
          alone.enter();
          alone.leave();
        });
      }
      break;
    case Target::serialBlockPastPatience:
      queue = DispatchQueue::makeSerial("test.end-race.serial-held");
      queue->async(holding);
      started.wait(false);
      break;
    case Target::mainQueue:
      queue = DispatchQueue::main();
      break;
    case Target::barrierPastPatience:
      queue = DispatchQueue::makeConcurrent("test.end-race.concurrent");
      queue->asyncBarrier(holding);
      started.wait(false);
      break;
  }
  const bool besideOthersAllowed = c.target == Target::barrierPastPatience;
  auto syncOnce = [&] {
    ++syncs;
    std::atomic<int> runs{0};
    const bool answer = queue->sync([&] {
      if (besideOthersAllowed) {
        // Blocks of a concurrent queue may run side by side, never beside its barrier.
        if (alone.inside) ++alone.overlaps;
      } else {
        alone.enter();
      }
      ++runs;
      if (!besideOthersAllowed) alone.leave();
    });
    const int count = runs;
    if (answer != (count > 0)) ++wrongSyncAnswers;
    if (count == 0) ++returnedUnrun;
    if (count == 1) ++ranOnce;
    if (count > 1) ++ranTwice;
  };

  std::atomic<bool> go{false};
  if (c.target == Target::mainQueue) {
    // A pool block asking the main queue and waiting for its answer.
    DispatchQueue::global()->async([&] {
      go.wait(false);
      syncOnce();
    });
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kSyncThreads; ++t) {
    const auto delay = std::chrono::microseconds((trial * 37 + t * 101) % c.spreadMicros);
    threads.emplace_back([&, delay] {
      go.wait(false);
      spinFor(delay);
      syncOnce();
    });
  }
  go = true;
  go.notify_all();
  spinFor(std::chrono::microseconds((trial * 13) % (c.spreadMicros / 2)));
  const bool finished = endBackgroundWork(c.patience);
  for (auto& thread : threads) thread.join();
  release = true;
  release.notify_all();

  Tally tally;
  tally.trials = 1;
  tally.syncs = syncs;
  tally.ranOnce = ranOnce;
  tally.returnedUnrun = returnedUnrun;
  tally.ranTwice = ranTwice;
  tally.wrongSyncAnswers = wrongSyncAnswers;
  tally.overlaps = alone.overlaps;
  tally.wrongEndAnswer = finished == c.endFinishes ? 0 : 1;
  return tally;
}

// Copies what a trial wrote to its standard error (a memory file) to this test's output.
void printOutput(int fd) {
  char buffer[4096];
  off_t offset = 0;
  ssize_t length;
  while ((length = pread(fd, buffer, sizeof buffer, offset)) > 0) {
    std::fwrite(buffer, 1, static_cast<std::size_t>(length), stdout);
    offset += length;
  }
  std::fflush(stdout);
}

// Runs one trial in a forked child and waits for its exit, at most kTrialBound.
Tally forkTrial(const Case& c, int trial) {
  Tally tally;
  tally.trials = 1;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    tally.broken = 1;
    return tally;
  }
  const int output = memfd_create("trial-stderr", MFD_CLOEXEC);
  const pid_t pid = output < 0 ? -1 : fork();
  if (pid < 0) {
    tally.broken = 1;
    close(fds[0]);
    close(fds[1]);
    if (output >= 0) close(output);
    return tally;
  }
  if (pid == 0) {
    close(fds[0]);
    // The end's line about a block past its patience is expected here; kept for a broken trial.
    dup2(output, STDERR_FILENO);
    const Tally result = runTrial(c, trial);
    const bool written = write(fds[1], &result, sizeof result) == static_cast<ssize_t>(sizeof result);
    // No exit handlers: a block held past the patience may still be finishing.
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  int status = 0;
  const bool exited = vx::test::reapWithin(pid, std::chrono::milliseconds(kTrialBound), status);
  Tally result{};
  const bool read = ::read(fds[0], &result, sizeof result) == static_cast<ssize_t>(sizeof result);
  close(fds[0]);
  if (!exited) {
    tally.parked = 1;
  } else if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    tally.broken = 1;
    std::printf("trial %d (%s) ended with status %d; its standard error:\n", trial, c.name, status);
    std::fflush(stdout);
    printOutput(output);
  } else {
    tally = result;
  }
  close(output);
  return tally;
}

TEST(BackgroundWorkEndRaceTest, EverySyncRacingTheEndRunsOnceOrReturnsAndNoBlockRunsBesideASerialOne) {
  if (test::rerunValue("VX_END_RACE_CHILD") == nullptr) {
    // A fresh process with no queue thread yet, so each trial forks a single thread.
    EXPECT_TRUE(test::rerunCurrentTestInChild("VX_END_RACE_CHILD", "1"));
    return;
  }
  Tally perCase[kCaseCount];
  for (int trial = 0; trial < kTrials; ++trial) {
    const int index = trial % kCaseCount;
    perCase[index].add(forkTrial(kCases[index], trial));
  }
  Tally total;
  for (int index = 0; index < kCaseCount; ++index) {
    const Tally& t = perCase[index];
    total.add(t);
    std::printf(
        "%s: %d trials, %d syncs: %d ran once, %d returned unrun, %d ran twice; %d overlaps, %d wrong end "
        "answers, %d parked, %d broken\n",
        kCases[index].name, t.trials, t.syncs, t.ranOnce, t.returnedUnrun, t.ranTwice, t.overlaps, t.wrongEndAnswer,
        t.parked, t.broken);
    SCOPED_TRACE(kCases[index].name);
    EXPECT_EQ(t.parked, 0);
    EXPECT_EQ(t.broken, 0);
    EXPECT_EQ(t.overlaps, 0);
    EXPECT_EQ(t.ranTwice, 0);
    EXPECT_EQ(t.wrongSyncAnswers, 0);
    EXPECT_EQ(t.wrongEndAnswer, 0);
    EXPECT_EQ(t.ranOnce + t.returnedUnrun, t.syncs);
  }
  EXPECT_EQ(total.trials, kTrials);
  // The race was run: every case made its syncs, and both answers came up.
  EXPECT_GE(total.syncs, kTrials * kSyncThreads);
  EXPECT_GT(total.ranOnce, 0);
  EXPECT_GT(total.returnedUnrun, 0);
}

}  // namespace
}  // namespace vx
