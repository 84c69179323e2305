#include "platform/foundation/Operation.h"

#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vx {
namespace {

using namespace std::chrono_literals;

// Waits until every block posted to the global queue before this call has finished: a barrier
// runs once all earlier blocks are done.
void waitForEarlierGlobalBlocks() {
  DispatchSemaphore done;
  DispatchQueue::global()->asyncBarrier([&] { done.signal(); });
  ASSERT_TRUE(done.wait(60s));
}

// An asynchronous operation that starts executing unless it was cancelled first (then it
// finishes at once).
class AsynchronousOperation : public Operation {
 public:
  bool isAsynchronous() const override { return true; }

 protected:
  // True when it now executes.
  bool begin() {
    if (isCancelled()) {
      finish();
      return false;
    }
    setExecuting(true);
    return true;
  }
};

// Finishes from another thread some time after start(), like a network operation. `finished`,
// when given, leaves once both finish() calls have returned.
class DelayedOperation : public AsynchronousOperation {
 public:
  explicit DelayedOperation(std::atomic<int>& bodies, DispatchGroup* finished = nullptr)
      : bodies_(bodies), finished_(finished) {}
  void start() override {
    if (!begin()) return;
    auto self = std::static_pointer_cast<DelayedOperation>(shared_from_this());
    DispatchQueue::global()->asyncAfter(2ms, [self] {
      self->bodies_.fetch_add(1);
      self->finish();
      self->finish();  // a second finish must not run the completion again
      if (self->finished_ != nullptr) self->finished_->leave();
    });
  }

 private:
  std::atomic<int>& bodies_;
  DispatchGroup* finished_;
};

// An asynchronous operation that runs no block while it executes and finishes when told.
class ManualOperation : public AsynchronousOperation {
 public:
  void start() override { begin(); }
  void complete() { finish(); }
};

TEST(OperationQueueTest, RespectsTheMaximumConcurrentOperationCount) {
  for (int width : {1, 4}) {
    OperationQueue queue("test.width");
    queue.setMaxConcurrentOperationCount(width);
    std::atomic<int> inside{0};
    std::atomic<int> peak{0};
    for (int i = 0; i < 40; ++i) {
      queue.addOperation([&] {
        const int now = inside.fetch_add(1) + 1;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(1ms);
        inside.fetch_sub(1);
      });
    }
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_LE(peak.load(), width);
    EXPECT_GE(peak.load(), 1);
    EXPECT_EQ(queue.operationCount(), 0u);
  }
}

TEST(OperationQueueTest, AsynchronousOperationsHoldTheirSlotUntilTheyFinish) {
  OperationQueue queue;
  queue.setMaxConcurrentOperationCount(2);
  std::atomic<int> bodies{0};
  std::atomic<int> completions{0};
  DispatchGroup finishedTwice;
  for (int i = 0; i < 20; ++i) {
    finishedTwice.enter();
    auto operation = std::make_shared<DelayedOperation>(bodies, &finishedTwice);
    operation->setCompletionBlock([&] { completions.fetch_add(1); });
    queue.addOperation(operation);
  }
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(bodies.load(), 20);
  // Every completion either finish() posted is on the global queue once both calls returned, and
  // has run once a barrier posted after them has.
  ASSERT_TRUE(finishedTwice.wait(60s));
  waitForEarlierGlobalBlocks();
  EXPECT_EQ(completions.load(), 20);
}

TEST(OperationQueueTest, CancelledWaitingOperationsStillFinishAndFreeTheQueue) {
  OperationQueue queue;
  queue.setMaxConcurrentOperationCount(1);
  DispatchSemaphore release(0);
  std::atomic<int> ran{0};
  std::atomic<int> completions{0};
  queue.addOperation([&] { release.wait(5s); });
  std::vector<std::shared_ptr<Operation>> waiting;
  for (int i = 0; i < 5; ++i) {
    auto operation = std::make_shared<BlockOperation>([&] { ran.fetch_add(1); });
    operation->setCompletionBlock([&] { completions.fetch_add(1); });
    waiting.push_back(operation);
    queue.addOperation(operation);
  }
  queue.cancelAllOperations();
  release.signal();
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(ran.load(), 0);
  for (auto& operation : waiting) {
    EXPECT_TRUE(operation->isCancelled());
    EXPECT_TRUE(operation->isFinished());
  }
  // Each finish() posted its completion to the global queue before the queue let it go, so all
  // five have run once a barrier posted now has; none may run after `completions` is gone.
  waitForEarlierGlobalBlocks();
  EXPECT_EQ(completions.load(), 5);
  // The queue is free again afterwards.
  std::atomic<bool> later{false};
  queue.addOperation([&] { later = true; });
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(later.load());
}

// The dependency stays executing, with no block of its own running, until the test has seen that
// the dependant did not start: every start the queue posted so far has run once two barriers on
// the global queue have (a start block may post another as it ends).
TEST(OperationQueueTest, DependenciesRunFirst) {
  OperationQueue queue;
  std::atomic<int> step{0};
  std::atomic<int> seenByDependant{-1};
  auto first = std::make_shared<ManualOperation>();
  auto second = std::make_shared<BlockOperation>([&] { seenByDependant = step.load(); });
  second->addDependency(first);
  queue.addOperation(second);
  queue.addOperation(first);
  waitForEarlierGlobalBlocks();
  waitForEarlierGlobalBlocks();
  EXPECT_TRUE(first->isExecuting());
  EXPECT_EQ(seenByDependant.load(), -1) << "the dependant ran before its dependency finished";
  EXPECT_EQ(queue.operationCount(), 2u);
  step = 1;
  first->complete();
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(seenByDependant.load(), 1);
}

TEST(OperationQueueTest, DestroyingAQueueWithWorkInFlightIsSafe) {
  std::atomic<int> bodies{0};
  std::vector<std::shared_ptr<Operation>> operations;
  {
    OperationQueue queue;
    queue.setMaxConcurrentOperationCount(1);
    for (int i = 0; i < 10; ++i) {
      auto operation = std::make_shared<DelayedOperation>(bodies);
      operations.push_back(operation);
      queue.addOperation(operation);
    }
  }
  auto allFinished = [&] {
    for (auto& operation : operations) {
      if (!operation->isFinished()) return false;
    }
    return true;
  };
  EXPECT_TRUE(test::eventually(allFinished));
  // At most the one already running does its work; the waiting ones were cancelled.
  EXPECT_LE(bodies.load(), 1);
}

TEST(OperationQueueDeathTest, AddingAFinishedOperationIsAProgrammingFault) {
  EXPECT_DEATH(
      {
        OperationQueue queue;
        auto operation = std::make_shared<BlockOperation>([] {});
        operation->start();
        queue.addOperation(operation);
      },
      "already run");
}

}  // namespace
}  // namespace vx
