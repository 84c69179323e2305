// The main queue on the Qt event loop.
#include "app/qt/MainQueue.h"

#include "platform/foundation/DispatchQueue.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace Vexelworks;

namespace {

// Runs the Qt event loop until `done` holds or five seconds pass.
bool spinUntil(const std::function<bool()>& done) {
  // Events are served in slices of at most 20 ms, and the final check is returned, so a timeout
  // shows up as false to the caller's assertion.
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < 5000) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return done();
}

}  // namespace

// Eight threads post 200 blocks each, 1600 in all; every block checks it runs on the main thread
// and records its index under its own thread's slot to prove order per poster.
TEST(QtMainQueue, BlocksPostedFromManyThreadsRunOnTheGuiThreadInOrderPerThread) {
  constexpr int kThreads = 8;
  constexpr int kBlocks = 200;
  std::atomic<int> ran{0};
  std::atomic<int> offMain{0};
  std::vector<std::vector<int>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBlocks; ++i) {
        vx::DispatchQueue::main()->async([&, t, i] {
          if (!vx::DispatchQueue::isMainThread()) ++offMain;
          seen[static_cast<std::size_t>(t)].push_back(i);  // main thread only: no lock needed
          ++ran;
        });
      }
    });
  }
  // Joining first means every block is already posted before the event loop is run.
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(spinUntil([&] { return ran.load() == kThreads * kBlocks; }));
  EXPECT_EQ(offMain.load(), 0);
  for (const auto& order : seen) {
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kBlocks));
    for (int i = 0; i < kBlocks; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  }
}

TEST(QtMainQueue, PostingFromTheGuiThreadReturnsAtOnceAndRunsOnTheNextTurn) {
  bool ran = false;
  vx::DispatchQueue::main()->async([&] { ran = true; });
  // Posting from the GUI thread must queue the block; it only runs once the event loop turns.
  EXPECT_FALSE(ran);  // not run inline
  ASSERT_TRUE(spinUntil([&] { return ran; }));
}

TEST(QtMainQueue, ABlockPostedWhileDrainingRunsOnALaterTurn) {
  int stage = 0;
  vx::DispatchQueue::main()->async([&] {
    stage = 1;
    // A block posted from inside a running block must still run; the test needs stage to reach 2
    // within the time limit.
    vx::DispatchQueue::main()->async([&] { stage = 2; });
  });
  ASSERT_TRUE(spinUntil([&] { return stage == 2; }));
}
