/*
 * Checks that runOnMain, called from another thread, queues its block for the main run loop
 * instead of running it at once, and that the block later runs on the main thread.
 */
#include "app/service/RunOnMain.h"

#include "platform/foundation/DispatchQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace Vexelworks {
namespace {

TEST(RunOnMainTest, RunsOnTheMainQueueLater) {
  bool ran = false;
  bool onMain = false;
  std::thread([&] {
    runOnMain([&] {
      ran = true;
      onMain = vx::DispatchQueue::isMainThread();
    });
  }).join();
  EXPECT_FALSE(ran);  // scheduled, not run in place
  EXPECT_TRUE(vx::RunLoop::runUntil([&] { return ran; }, std::chrono::seconds(5)));
  EXPECT_TRUE(onMain);
}

}  // namespace
}  // namespace Vexelworks
