/*
 * Tests GetURLEventManager, the process-wide object that takes URLs posted from any thread and
 * hands them to the installed handler on the main thread. Events posted while no handler is set
 * are kept, up to kMaxPendingEvents, and delivered in posting order once a handler is set. A
 * replaced handler receives only later events. The fixture empties the kept events before each
 * test; afterwards it removes the handler and drains the main queue, so nothing carries into the
 * next test.
 */
#include "platform/desktop/GetURLEvents.h"
#include "platform/foundation/DispatchQueue.h"

#include <gtest/gtest.h>

#include <thread>

namespace vx {
namespace {

using namespace std::chrono_literals;

class GetURLEventsTest : public testing::Test {
 protected:
  void SetUp() override { GetURLEventManager::shared().discardPendingEvents(); }
  void TearDown() override {
    GetURLEventManager::shared().removeEventHandler();
    GetURLEventManager::shared().discardPendingEvents();
    DispatchQueue::drainMainQueue();
  }
};

TEST_F(GetURLEventsTest, EventsBeforeAHandlerAreKeptAndDeliveredInOrderOnTheMainThread) {
  auto& manager = GetURLEventManager::shared();
  std::thread poster([&manager] {
    manager.postGetURLEvent("vexelworks://login/a");
    manager.postGetURLEvent("vexelworks://login/b");
  });
  poster.join();
  // Both delivery turns on the main queue have come and gone without a handler.
  EXPECT_GE(DispatchQueue::drainMainQueue(), 2u);
  EXPECT_EQ(manager.pendingCount(), 2u) << "nobody was listening yet";

  std::vector<std::string> received;
  bool allOnMain = true;
  manager.setEventHandler([&](const std::string& url) {
    received.push_back(url);
    allOnMain = allOnMain && DispatchQueue::isMainThread();
  });
  EXPECT_TRUE(received.empty()) << "delivery waits for the main queue";
  manager.postGetURLEvent("vexelworks://login/c");
  // runUntil runs the loop until the condition holds and reports whether it was reached.
  ASSERT_TRUE(RunLoop::runUntil([&] { return received.size() == 3; }));
  EXPECT_EQ(received,
            (std::vector<std::string>{"vexelworks://login/a", "vexelworks://login/b", "vexelworks://login/c"}));
  EXPECT_TRUE(allOnMain);
  EXPECT_EQ(manager.pendingCount(), 0u);
}

TEST_F(GetURLEventsTest, AReplacedHandlerGetsOnlyLaterEventsAndTheKeptOnesAreBounded) {
  auto& manager = GetURLEventManager::shared();
  std::vector<std::string> first, second;
  manager.setEventHandler([&](const std::string& url) { first.push_back(url); });
  manager.postGetURLEvent("one");
  ASSERT_TRUE(RunLoop::runUntil([&] { return first.size() == 1; }));
  manager.setEventHandler([&](const std::string& url) { second.push_back(url); });
  manager.postGetURLEvent("two");
  ASSERT_TRUE(RunLoop::runUntil([&] { return second.size() == 1; }));
  EXPECT_EQ(first, std::vector<std::string>{"one"});
  EXPECT_EQ(second, std::vector<std::string>{"two"});

  manager.removeEventHandler();
  // Ten more posts than the limit, with no handler. The first kMaxPendingEvents are kept and the
  // later ones dropped, as the checks of flood 0 and flood kMaxPendingEvents - 1 show.
  for (std::size_t i = 0; i < GetURLEventManager::kMaxPendingEvents + 10; ++i) {
    manager.postGetURLEvent("flood " + std::to_string(i));
  }
  DispatchQueue::drainMainQueue();
  EXPECT_EQ(manager.pendingCount(), GetURLEventManager::kMaxPendingEvents);
  manager.setEventHandler([&](const std::string& url) { second.push_back(url); });
  ASSERT_TRUE(RunLoop::runUntil([&] { return second.size() == 1 + GetURLEventManager::kMaxPendingEvents; }));
  // second[0] is "two" from the replaced handler, so the kept events start at index 1.
  EXPECT_EQ(second[1], "flood 0");
  EXPECT_EQ(second.back(), "flood " + std::to_string(GetURLEventManager::kMaxPendingEvents - 1));
}

}  // namespace
}  // namespace vx
