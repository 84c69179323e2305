/*
 * Checks MSSessionContext's session history on a virtual clock. Each launch owns one entry, which
 * setSessionId replaces, and the history is written to user defaults and loaded by the next
 * launch. Clearing can keep or drop the current entry, and sessionIdAt maps a time to the session
 * current then. Further tests cover unreadable stored history, the shared instance and concurrent
 * use. A new context over a new MSTestDefaults() stands for a new launch, because those instances
 * read the same file.
 */
#include "telemetry/ZerEvuzev/Context/MSSessionContext.h"

#include "telemetry/ZerEvuzev/Context/MSUserDefaults.h"
#include "telemetry/ZerEvuzev/Model/MSArchiving.h"

#include "platform/foundation/Clock.h"
#include "telemetry/support/MSTelemetryTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

using namespace std::chrono_literals;

const vx::Date kStart = vx::Date(std::chrono::seconds(1'700'000'000));

class MSSessionContextTest : public testing::Test {
 protected:
  vx::ScopedVirtualTime time{kStart};
};

// Launch 1 starts with a nullopt entry, which "s1" and then "s2" replace, stamped at the last set,
// kStart + 2s. Launch 2 loads that entry and adds its own at kStart + 12s, which "s3" replaces at
// kStart + 13s.
TEST_F(MSSessionContextTest, HistoryKeepsOneEntryPerLaunchAcrossTwoLaunches) {
  std::filesystem::path file;
  {
    auto defaults = MSTestDefaults();
    file = defaults->defaults().filePath();
    MSSessionContext launch1(defaults);
    EXPECT_EQ(launch1.sessionHistory().size(), 1u);
    EXPECT_EQ(launch1.sessionId(), std::nullopt);
    time.advance(1s);
    launch1.setSessionId("s1");
    time.advance(1s);
    launch1.setSessionId("s2");  // replaces the launch's entry
    EXPECT_EQ(launch1.sessionId(), "s2");
    const auto history = launch1.sessionHistory();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].sessionId, "s2");
    EXPECT_EQ(history[0].timestamp, kStart + 2s);
  }
  // Everything of the first launch is gone; what it wrote is in the file.
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Finding the key in the file shows that the history reached disk before the second launch reads
  // it.
  EXPECT_NE(text.find("\"SessionIdHistory\""), std::string::npos) << file;
  time.advance(10s);
  {
    // A fresh context over a fresh instance of the same defaults file: the next launch.
    MSSessionContext launch2(MSTestDefaults());
    auto history = launch2.sessionHistory();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].sessionId, "s2");
    EXPECT_EQ(history[1].sessionId, std::nullopt);
    EXPECT_EQ(launch2.sessionId(), std::nullopt);
    time.advance(1s);
    launch2.setSessionId("s3");
    history = launch2.sessionHistory();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[1].sessionId, "s3");

    // sessionIdAt takes the entry strictly older than the time. kStart + 2s is s2's own stamp and
    // still gives nullopt, and kStart + 13s still gives s2.
    EXPECT_EQ(launch2.sessionIdAt(kStart), std::nullopt);       // before every entry
    EXPECT_EQ(launch2.sessionIdAt(kStart + 2s), std::nullopt);  // equal does not select
    EXPECT_EQ(launch2.sessionIdAt(kStart + 2s + 1ms), "s2");
    EXPECT_EQ(launch2.sessionIdAt(kStart + 13s), "s2");
    EXPECT_EQ(launch2.sessionIdAt(kStart + 13s + 1ms), "s3");
  }
}

// Clearing with true keeps the current launch's entry. Clearing with false leaves nothing until
// the next setSessionId adds an entry, which is also written for later launches.
TEST_F(MSSessionContextTest, ClearingWithoutKeepingLeavesOnlyTheNextSession) {
  {
    MSSessionContext launch1(MSTestDefaults());
    launch1.setSessionId("old");
  }
  MSSessionContext context(MSTestDefaults());
  ASSERT_EQ(context.sessionHistory().size(), 2u);
  context.clearSessionHistoryAndKeepCurrentSession(true);
  ASSERT_EQ(context.sessionHistory().size(), 1u);
  context.clearSessionHistoryAndKeepCurrentSession(false);
  EXPECT_TRUE(context.sessionHistory().empty());
  time.advance(1s);
  context.setSessionId("next");
  const auto history = context.sessionHistory();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].sessionId, "next");
  // And it was written: a later launch sees it.
  MSSessionContext later(MSTestDefaults());
  EXPECT_EQ(later.sessionHistory().front().sessionId, "next");
}

// After a clear without keeping, the first setSessionId adds an entry and the second replaces it.
TEST_F(MSSessionContextTest, AfterAClearTwoSessionsOfOneLaunchLeaveOneEntry) {
  {
    MSSessionContext launch1(MSTestDefaults());
    launch1.setSessionId("earlier");
  }
  MSSessionContext context(MSTestDefaults());
  context.clearSessionHistoryAndKeepCurrentSession(false);
  time.advance(1s);
  context.setSessionId("a");
  time.advance(1s);
  context.setSessionId("b");
  const auto history = context.sessionHistory();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].sessionId, "b");
}

// Each stored value that is not a session-history archive is ignored, and the context starts with
// only its own launch entry.
TEST_F(MSSessionContextTest, UnreadableStoredHistoryCountsAsNone) {
  const std::vector<vx::Value> stored = {
      vx::Value(vx::Bytes{0x01, 0x9f, 0xff}),  // not an archive
      vx::Value(vx::Bytes{}),                  // empty
      vx::Value("not data"),                   // wrong kind of value
  };
  for (const auto& value : stored) {
    auto defaults = MSTestDefaults();
    defaults->setObject(value, MSSessionContext::kHistoryKey);
    MSSessionContext context(defaults);
    EXPECT_EQ(context.sessionHistory().size(), 1u) << value.description();
  }
  // An archive of another class's entries is not a session history either.
  auto defaults = MSTestDefaults();
  // An archive of user-id history entries is readable but holds the wrong class, so it is rejected
  // too.
  auto other = MSArchivedData(vx::ArchivableArray{std::make_shared<MSUserIdHistoryInfo>(kStart, "u")});
  ASSERT_TRUE(other);
  defaults->setObject(vx::Value(other.value()), MSSessionContext::kHistoryKey);
  MSSessionContext context(defaults);
  EXPECT_EQ(context.sessionHistory().size(), 1u);
}

// After a reset, sharedInstance() builds a new object with no current session but with the saved
// history. The final clear and reset leave nothing behind for other tests.
TEST_F(MSSessionContextTest, SharedInstanceIsMadeOnceAndCanBeReset) {
  MSSessionContext::resetSharedInstance();
  auto first = MSSessionContext::sharedInstance();
  EXPECT_EQ(first, MSSessionContext::sharedInstance());
  first->setSessionId("shared");
  MSSessionContext::resetSharedInstance();
  auto second = MSSessionContext::sharedInstance();
  EXPECT_NE(first, second);
  EXPECT_EQ(second->sessionId(), std::nullopt);
  EXPECT_EQ(second->sessionHistory().front().sessionId, "shared");
  second->clearSessionHistoryAndKeepCurrentSession(false);
  MSSessionContext::resetSharedInstance();
}

// All sets happen within one launch, so however they interleave, the history ends with a single
// entry whose id is the current session.
TEST_F(MSSessionContextTest, ReadsAndChangesFromManyThreadsAreSafe) {
  MSSessionContext context(MSTestDefaults());
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&context, i] {
      for (int k = 0; k < 50; ++k) {
        if (i % 2 == 0) {
          context.setSessionId("s" + std::to_string(k));
        } else {
          (void)context.sessionId();
          (void)context.sessionIdAt(vx::wallNow());
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(context.sessionHistory().size(), 1u);
  EXPECT_EQ(context.sessionHistory().back().sessionId, context.sessionId());
}

}  // namespace
