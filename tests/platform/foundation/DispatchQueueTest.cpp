#include "platform/foundation/DispatchQueue.h"

#include "platform/foundation/BackgroundWork.h"

#include "support/ChildRerun.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace vx {
namespace {

using namespace std::chrono_literals;

TEST(DispatchQueueTest, SerialQueueRunsBlocksOneAtATimeInOrder) {
  auto queue = DispatchQueue::makeSerial("test.serial");
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  DispatchGroup group;
  for (int i = 0; i < 500; ++i) {
    queue->async(group, [&, i] {
      if (inside.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);  // unsynchronised on purpose: the queue must serialise it
      inside.fetch_sub(1);
    });
  }
  ASSERT_TRUE(group.wait(10s));
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(order[i], i);
}

TEST(DispatchQueueTest, ConcurrentQueueRunsSideBySideAndBarrierRunsAlone) {
  auto queue = DispatchQueue::makeConcurrent("test.concurrent");
  std::atomic<int> inside{0};
  std::atomic<int> peak{0};
  std::atomic<bool> barrierSawOthers{false};
  std::atomic<int> afterBarrier{0};
  std::atomic<bool> barrierDone{false};
  DispatchGroup group;
  DispatchSemaphore gate(0);
  // Four blocks that wait for each other can only finish if they run at the same time.
  for (int i = 0; i < 4; ++i) {
    queue->async(group, [&] {
      const int now = inside.fetch_add(1) + 1;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      if (now == 4) {
        for (int k = 0; k < 4; ++k) gate.signal();
      }
      EXPECT_TRUE(gate.wait(5s));
      inside.fetch_sub(1);
    });
  }
  group.enter();
  queue->asyncBarrier([&] {
    if (inside.load() != 0) barrierSawOthers = true;
    barrierDone = true;
    group.leave();
  });
  queue->async(group, [&] {
    if (barrierDone) afterBarrier.fetch_add(1);
  });
  ASSERT_TRUE(group.wait(10s));
  EXPECT_EQ(peak.load(), 4);
  EXPECT_FALSE(barrierSawOthers);
  EXPECT_EQ(afterBarrier.load(), 1);
}

TEST(DispatchQueueTest, SyncWaitsAndIsReentrantOnItsOwnQueue) {
  auto queue = DispatchQueue::makeSerial("test.sync");
  int value = 0;
  queue->sync([&] {
    EXPECT_TRUE(queue->isCurrent());
    queue->sync([&] { value = 1; });  // would deadlock without the re-entrancy rule
    value += 1;
  });
  EXPECT_EQ(value, 2);
  EXPECT_FALSE(queue->isCurrent());
}

TEST(DispatchQueueTest, MainQueueRunsOnlyWhenTheMainThreadServesIt) {
  DispatchQueue::adoptMainThread();
  std::atomic<bool> ran{false};
  std::atomic<bool> onMain{false};
  std::thread poster([&] {
    DispatchQueue::main()->async([&] {
      onMain = DispatchQueue::isMainThread() && DispatchQueue::main()->isCurrent();
      ran = true;
    });
  });
  poster.join();
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(RunLoop::runUntil([&] { return ran.load(); }, 5s));
  EXPECT_TRUE(onMain.load());
}

TEST(DispatchQueueTest, MainQueueWakeHandlerIsCalledForEveryPost) {
  std::atomic<int> wakes{0};
  DispatchQueue::setMainQueueWakeHandler([&] { wakes.fetch_add(1); });
  DispatchQueue::main()->async([] {});
  DispatchQueue::main()->async([] {});
  DispatchQueue::setMainQueueWakeHandler(nullptr);
  EXPECT_EQ(wakes.load(), 2);
  EXPECT_EQ(DispatchQueue::drainMainQueue(), 2u);
}

// A served queue runs nothing until its thread serves it, runs on that thread what was waiting
// (not what those blocks post), in order, and is current there; its wake comes once per post.
TEST(ServedSerialQueueTest, RunsWaitingBlocksOnTheServingThreadOnly) {
  std::atomic<int> wakes{0};
  auto queue = ServedSerialQueue::make("test.served", [&] { ++wakes; });
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  for (int i = 0; i < 3; ++i) {
    queue->async([&, i] {
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
      EXPECT_TRUE(queue->isCurrent());
      if (i == 2) queue->async([&] { order.push_back(3); });
    });
  }
  EXPECT_EQ(wakes.load(), 3);
  EXPECT_TRUE(order.empty());
  EXPECT_TRUE(queue->hasPending());
  EXPECT_FALSE(queue->isCurrent());

  EXPECT_EQ(queue->runPending(), 3u);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));  // the block posted by the last one waits
  for (const auto& id : threads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_EQ(wakes.load(), 4);
  EXPECT_EQ(queue->runPending(), 1u);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_FALSE(queue->hasPending());
}

// sync() from another thread waits for the serving thread, which its wake calls up.
TEST(ServedSerialQueueTest, SyncFromAnotherThreadRunsWhenServed) {
  std::mutex mutex;
  std::condition_variable posted;
  bool woken = false;
  auto queue = ServedSerialQueue::make("test.served.sync", [&] {
    std::lock_guard lock(mutex);
    woken = true;
    posted.notify_all();
  });
  std::thread server([&] {
    std::unique_lock lock(mutex);
    posted.wait(lock, [&] { return woken; });
    lock.unlock();
    queue->runPending();
  });
  int value = 0;
  queue->sync([&] { value = 7; });
  server.join();
  EXPECT_EQ(value, 7);
}

// Once the serving thread stops, what was waiting and what comes later runs on the pool, in
// order, one at a time, with the queue current.
TEST(ServedSerialQueueTest, StoppedQueueHandsItsBlocksToThePoolInOrder) {
  auto queue = ServedSerialQueue::make("test.served.stop", [] {});
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> notCurrent{false};
  DispatchGroup group;
  auto block = [&](int i) {
    return [&, i] {
      if (inside.fetch_add(1) != 0) overlapped = true;
      if (!queue->isCurrent()) notCurrent = true;
      order.push_back(i);  // unsynchronised on purpose: the queue must serialise it
      inside.fetch_sub(1);
    };
  };
  for (int i = 0; i < 100; ++i) queue->async(group, block(i));
  queue->stopServing();
  for (int i = 100; i < 200; ++i) queue->async(group, block(i));
  ASSERT_TRUE(group.wait(10s));
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(notCurrent);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(queue->runPending(), 0u);
  queue->sync([] {});  // served by the pool now: returns
}

TEST(DispatchQueueTest, AsyncAfterFollowsVirtualTime) {
  ScopedVirtualTime time;
  auto queue = DispatchQueue::makeSerial("test.after");
  std::vector<int> fired;
  std::mutex mutex;
  DispatchGroup group;
  auto record = [&](int value) {
    std::lock_guard lock(mutex);
    fired.push_back(value);
  };
  group.enter();
  group.enter();
  queue->asyncAfter(std::chrono::hours(2), [&] {
    record(2);
    group.leave();
  });
  queue->asyncAfter(std::chrono::minutes(30), [&] {
    record(1);
    group.leave();
  });
  time.advance(std::chrono::minutes(29));
  // advance() hands a due block to the queue before it returns, so a block posted to the queue
  // now runs after any that fell due: neither did.
  queue->sync([] {});
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(fired.empty());
  }
  EXPECT_EQ(time.scheduler().pendingCount(), 2u);
  time.advance(std::chrono::minutes(1));
  time.advance(std::chrono::hours(2));
  ASSERT_TRUE(group.wait(5s));
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
}

TEST(DispatchGroupTest, NotifyRunsOnceWhenTheGroupEmpties) {
  DispatchGroup group;
  auto queue = DispatchQueue::makeSerial("test.group");
  std::atomic<int> notified{0};
  group.enter();
  group.enter();
  group.notify(queue, [&] { notified.fetch_add(1); });
  group.leave();
  EXPECT_FALSE(group.wait(20ms));
  group.leave();
  EXPECT_TRUE(group.wait(1s));
  queue->sync([] {});
  EXPECT_EQ(notified.load(), 1);
}

TEST(DispatchGroupDeathTest, UnbalancedLeaveIsAProgrammingFault) {
  EXPECT_DEATH(
      {
        DispatchGroup group;
        group.leave();
      },
      "without a matching enter");
}

TEST(DispatchSemaphoreTest, WaitTimesOutAndCountsSignals) {
  DispatchSemaphore semaphore(1);
  EXPECT_TRUE(semaphore.wait(0ms));
  EXPECT_FALSE(semaphore.wait(20ms));
  std::thread signaller([&] { semaphore.signal(); });
  EXPECT_TRUE(semaphore.wait(5s));
  signaller.join();
}

TEST(DispatchTimerTest, RepeatsOnItsIntervalAndStopsWhenCancelled) {
  ScopedVirtualTime time;
  auto queue = DispatchQueue::makeSerial("test.timer");
  std::atomic<int> ticks{0};
  std::atomic<int> cancels{0};
  auto timer = DispatchTimer::make(queue);
  timer->schedule(std::chrono::seconds(10), std::chrono::seconds(5));
  timer->setEventHandler([&] { ticks.fetch_add(1); });
  timer->setCancelHandler([&] { cancels.fetch_add(1); });
  time.advance(std::chrono::seconds(60));
  queue->sync([] {});
  EXPECT_EQ(ticks.load(), 0) << "a timer starts suspended";
  timer->resume();
  time.advance(std::chrono::seconds(9));
  queue->sync([] {});
  EXPECT_EQ(ticks.load(), 0);
  time.advance(std::chrono::seconds(1));   // t=10: first tick
  time.advance(std::chrono::seconds(10));  // t=15, t=20
  queue->sync([] {});
  EXPECT_EQ(ticks.load(), 3);
  timer->cancel();
  timer->cancel();
  time.advance(std::chrono::seconds(60));
  queue->sync([] {});
  EXPECT_EQ(ticks.load(), 3);
  EXPECT_EQ(cancels.load(), 1);
  EXPECT_EQ(time.scheduler().pendingCount(), 0u);
}

TEST(DispatchTimerTest, DroppingTheTimerStopsItsTicks) {
  ScopedVirtualTime time;
  auto queue = DispatchQueue::makeSerial("test.timer.weak");
  auto ticks = std::make_shared<std::atomic<int>>(0);
  {
    auto timer = DispatchTimer::make(queue);
    timer->schedule(std::chrono::seconds(1), std::chrono::seconds(1));
    timer->setEventHandler([ticks] { ticks->fetch_add(1); });
    timer->resume();
    time.advance(std::chrono::seconds(2));
    queue->sync([] {});
  }
  const int before = ticks->load();
  EXPECT_EQ(before, 2);
  time.advance(std::chrono::seconds(10));
  queue->sync([] {});
  EXPECT_EQ(ticks->load(), before);
}

TEST(DispatchTimerTest, RealTimeOneShotFires) {
  auto queue = DispatchQueue::makeSerial("test.timer.real");
  std::atomic<int> ticks{0};
  auto timer = DispatchTimer::make(queue);
  timer->schedule(5ms);
  timer->setEventHandler([&] { ticks.fetch_add(1); });
  timer->resume();
  // A second one-shot timer on the same queue, due well after the first: when it has fired, a
  // first timer that wrongly repeated would have fired again before it.
  std::promise<int> later;
  auto ticksLater = later.get_future();
  auto marker = DispatchTimer::make(queue);
  marker->schedule(50ms);
  marker->setEventHandler([&] { later.set_value(ticks.load()); });
  marker->resume();
  ASSERT_EQ(ticksLater.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ticksLater.get(), 1);
  queue->sync([] {});
  EXPECT_EQ(ticks.load(), 1);
}

}  // namespace
}  // namespace vx

namespace vx {
namespace {

// Cancelling the callback the real timer thread is waiting for must not touch freed memory.
TEST(RealSchedulerTest, CancellingTheEarliestCallbackWhileItIsAwaitedIsSafe) {
  auto scheduler = Scheduler::real();
  constexpr int kRounds = 200;
  // A callback may run before its cancel() is called (a busy machine can hold this thread past
  // the deadline); one that starts after cancel() has returned is the fault.
  std::vector<std::atomic<bool>> cancelled(kRounds);
  std::atomic<int> ran{0};
  for (int round = 0; round < kRounds; ++round) {
    const auto token = scheduler->schedule(scheduler->monotonicNow() + std::chrono::milliseconds(50), [&, round] {
      if (cancelled[static_cast<std::size_t>(round)].load()) ran.fetch_add(1);
    });
    // Gives the timer thread the time to start waiting for this callback: the race under test.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    scheduler->cancel(token);
    cancelled[static_cast<std::size_t>(round)] = true;
  }
  // Callbacks run in deadline order, so once one due after every cancelled deadline has run, a
  // cancelled callback that was going to run wrongly would have run already.
  std::promise<void> passed;
  auto allDue = passed.get_future();
  scheduler->schedule(scheduler->monotonicNow() + std::chrono::milliseconds(60), [&] { passed.set_value(); });
  ASSERT_EQ(allDue.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(ran.load(), 0);
}

// --- the end of background work at exit ---

// Names of this process's threads.
std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

std::size_t threadsNamed(const std::string& name) {
  const auto names = threadNames();
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

// The child's part of the exit-order test: a block hashing on a queue while the program ends.
std::atomic<bool> programEnded{false};
std::atomic<bool> hashStarted{false};
std::atomic<bool> hashFinished{false};

struct ProgramEndListener : testing::EmptyTestEventListener {
  void OnTestProgramEnd(const testing::UnitTest&) override { programEnded = true; }
};

// An exit handler registered after the libraries' own, so it runs before them, like the one of
// a library initialised late: it says whether a block still ran, then frees OpenSSL's state as
// OpenSSL's own exit handler does.
void exitHandlerAfterTheWork() {
  if (hashStarted && !hashFinished) {
    constexpr const char kMessage[] = "a queue block still ran when the exit handlers did\n";
    [[maybe_unused]] const auto written = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    _exit(3);
  }
  OPENSSL_cleanup();
}

TEST(BackgroundWorkEndTest, ATestProgramsExitWaitsForTheBlockStillHashing) {
  if (test::rerunValue("VX_EXIT_ORDER_CHILD") == nullptr) {
    // The child's main (the test main every program has) decides the order; its status tells.
    EXPECT_TRUE(test::rerunCurrentTestInChild("VX_EXIT_ORDER_CHILD", "1"));
    return;
  }
  OPENSSL_init_crypto(0, nullptr);
  ASSERT_EQ(std::atexit(exitHandlerAfterTheWork), 0);
  testing::UnitTest::GetInstance()->listeners().Append(new ProgramEndListener);
  DispatchQueue::global()->async([] {
    hashStarted = true;
    // Starts once the tests are over, on the program's way out, and takes a while: artwork
    // hashed as a conversion does.
    test::eventually([] { return programEnded.load(); });
    const std::vector<unsigned char> artwork(1 << 20, 0x5a);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    for (int round = 0; round < 32; ++round) {
      EVP_Digest(artwork.data(), artwork.size(), digest.data(), &length, EVP_sha256(), nullptr);
    }
    hashFinished = true;
  });
  EXPECT_TRUE(test::eventually([] { return hashStarted.load(); }));
}

TEST(BackgroundWorkEndTest, NoQueueOrTimerThreadRunsAfterTheEndAndLaterBlocksAreKept) {
  if (test::rerunValue("VX_END_CHILD") == nullptr) {
    EXPECT_TRUE(test::rerunCurrentTestInChild("VX_END_CHILD", "1"));
    return;
  }
  auto serial = DispatchQueue::makeSerial("test.end.serial");
  auto concurrent = DispatchQueue::makeConcurrent("test.end.concurrent");
  std::atomic<int> ran{0};
  DispatchGroup group;
  for (int i = 0; i < 16; ++i) {
    serial->async(group, [&ran] { ++ran; });
    concurrent->async(group, [&ran] { ++ran; });
  }
  ASSERT_TRUE(group.wait(60s));
  // Work queued from a timer and from a block, still waiting when the end begins, runs.
  std::atomic<bool> followUpRan{false};
  std::atomic<bool> timerRan{false};
  serial->asyncAfter(1ms, [&timerRan] { timerRan = true; });
  ASSERT_TRUE(test::eventually([&timerRan] { return timerRan.load(); }));
  concurrent->async([serial, &followUpRan] { serial->async([&followUpRan] { followUpRan = true; }); });
  EXPECT_GT(threadsNamed(kQueueWorkerThreadName), 0u);
  EXPECT_EQ(threadsNamed(kTimerThreadName), 1u);

  EXPECT_TRUE(endBackgroundWork());
  EXPECT_TRUE(followUpRan);
  EXPECT_EQ(ran, 32);
  EXPECT_EQ(threadsNamed(kQueueWorkerThreadName), 0u) << testing::PrintToString(threadNames());
  EXPECT_EQ(threadsNamed(kTimerThreadName), 0u) << testing::PrintToString(threadNames());

  // A block posted later starts no thread and never runs; sync runs its block on the caller, as
  // a block of its queue.
  std::atomic<bool> lateRan{false};
  concurrent->async([&lateRan] { lateRan = true; });
  serial->async([&lateRan] { lateRan = true; });
  DispatchQueue::global()->async([&lateRan] { lateRan = true; });
  EXPECT_EQ(threadsNamed(kQueueWorkerThreadName), 0u);
  EXPECT_FALSE(lateRan);
  const auto caller = std::this_thread::get_id();
  bool ranInline = false;
  bool wasCurrent = false;
  serial->sync([&] {
    ranInline = std::this_thread::get_id() == caller;
    wasCurrent = serial->isCurrent();
  });
  EXPECT_TRUE(ranInline);
  EXPECT_TRUE(wasCurrent);
  std::atomic<bool> syncedElsewhere{false};
  std::thread([&concurrent, &syncedElsewhere] { concurrent->sync([&] { syncedElsewhere = true; }); }).join();
  EXPECT_TRUE(syncedElsewhere);
  // Ending again (the test main does) finds nothing left to do.
  EXPECT_TRUE(endBackgroundWork());
  EXPECT_EQ(threadsNamed(kQueueWorkerThreadName), 0u);
}

// After the end, sync() never waits: the caller runs its block, as a block of the queue, when no
// block of the queue that must run alone is running (one held past the end's patience); otherwise,
// and on the main queue off the main thread, the block is not run. A serial queue's block held
// past the patience is its last: those queued behind it never run.
TEST(BackgroundWorkEndTest, AfterTheEndSyncRunsOnTheCallerOnlyWhenNoBlockOfItsQueueMustRunAlone) {
  if (test::rerunValue("VX_END_SYNC_CHILD") == nullptr) {
    EXPECT_TRUE(test::rerunCurrentTestInChild("VX_END_SYNC_CHILD", "1"));
    return;
  }
  std::atomic<bool> release{false};
  std::atomic<int> held{0};
  auto holding = [&] {
    ++held;
    held.notify_all();
    release.wait(false);
  };
  auto idleSerial = DispatchQueue::makeSerial("test.end.idle-serial");
  auto heldSerial = DispatchQueue::makeSerial("test.end.held-serial");
  auto idleConcurrent = DispatchQueue::makeConcurrent("test.end.idle-concurrent");
  auto heldBlock = DispatchQueue::makeConcurrent("test.end.held-block");
  auto heldBarrier = DispatchQueue::makeConcurrent("test.end.held-barrier");
  auto idleServed = ServedSerialQueue::make("test.end.idle-served", [] {});
  auto heldServed = ServedSerialQueue::make("test.end.held-served", [] {});
  heldSerial->async(holding);
  heldBlock->async(holding);
  heldBarrier->asyncBarrier(holding);
  heldServed->async(holding);
  std::thread server([&heldServed] { heldServed->runPending(); });
  for (int count = 1; count <= 4; ++count) held.wait(count - 1);
  ASSERT_EQ(held.load(), 4);
  std::atomic<bool> behindRan{false};
  heldSerial->async([&behindRan] { behindRan = true; });

  EXPECT_FALSE(endBackgroundWork(1ms));  // three pool blocks outlast it

  struct Case {
    const char* name;
    std::shared_ptr<DispatchQueue> queue;
    bool onMainThread;
    bool runs;
  };
  const Case cases[] = {
      {"idle serial queue", idleSerial, true, true},
      {"serial queue running a block", heldSerial, true, false},
      {"idle concurrent queue", idleConcurrent, true, true},
      {"concurrent queue running a block", heldBlock, true, true},
      {"concurrent queue running a barrier", heldBarrier, true, false},
      {"idle served queue", idleServed, true, true},
      {"served queue whose thread runs a block", heldServed, true, false},
      {"main queue, on the main thread", DispatchQueue::main(), true, true},
      {"main queue, off the main thread", DispatchQueue::main(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool ran = false;
    bool answer = false;
    bool onCaller = false;
    bool current = false;
    auto sync = [&] {
      const auto caller = std::this_thread::get_id();
      answer = c.queue->sync([&] {
        ran = true;
        onCaller = std::this_thread::get_id() == caller;
        current = c.queue->isCurrent();
      });
    };
    if (c.onMainThread) {
      sync();
    } else {
      std::thread(sync).join();
    }
    EXPECT_EQ(ran, c.runs);
    EXPECT_EQ(answer, c.runs);
    EXPECT_EQ(onCaller, c.runs);
    EXPECT_EQ(current, c.runs);
  }

  release = true;
  release.notify_all();
  server.join();
  // Once the held serial block is over, the caller's turn comes; the block queued behind the
  // held one never runs.
  EXPECT_TRUE(test::eventually([&heldSerial] {
    bool ran = false;
    heldSerial->sync([&ran] { ran = true; });
    return ran;
  }));
  EXPECT_FALSE(behindRan);
}

}  // namespace
}  // namespace vx
