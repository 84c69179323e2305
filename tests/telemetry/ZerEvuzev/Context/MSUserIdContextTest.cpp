/*
 * Tests MSUserIdContext, which keeps a time-stamped history of user ids in the user defaults under
 * kHistoryKey and answers which id applied at a given moment. Separate MSTestDefaults() calls see
 * the same stored values, so a context built later reads what an earlier one wrote, as one launch
 * follows another. The cases cover when a launch's start is persisted, that repeating an id
 * neither writes nor notifies, that a released delegate does not break notification, and the
 * static rules for id length, prefixes and the "c:" prefix.
 */
#include "telemetry/ZerEvuzev/Context/MSUserIdContext.h"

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

// Keeps each notified id in call order, so a test can count notifications and see nullopt when the
// id is cleared.
class RecordingDelegate : public MSUserIdContextDelegate {
 public:
  void userIdContextDidUpdateUserId(MSUserIdContext&, const std::optional<std::string>& userId) override {
    updates.push_back(userId);
  }
  std::vector<std::optional<std::string>> updates;
};

// Every test runs on a virtual clock that starts at kStart and moves only through time.advance, so
// history timestamps are exact.
class MSUserIdContextTest : public testing::Test {
 protected:
  vx::ScopedVirtualTime time{kStart};
};

TEST_F(MSUserIdContextTest, HistoryIsWrittenAtOnceAndKeptAcrossTwoLaunches) {
  {
    // The inner scope destroys launch1 before launch2 is built.
    auto defaults = MSTestDefaults();
    MSUserIdContext launch1(defaults);
    // The constructor persists the history before any setUserId: with nothing stored yet, its
    // start is written at once.
    EXPECT_TRUE(defaults->objectForKey(MSUserIdContext::kHistoryKey).has_value());
    time.advance(1s);
    // alice is set 1 s in, so her entry is stamped kStart + 1s.
    launch1.setUserId("alice");
  }
  time.advance(10s);
  MSUserIdContext launch2(MSTestDefaults());
  const auto history = launch2.userIdHistory();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].userId, "alice");
  EXPECT_EQ(history[0].timestamp, kStart + 1s);
  // A new launch does not carry the last id over: its current id is empty, although alice was the
  // last id set.
  EXPECT_EQ(launch2.userId(), std::nullopt);
  time.advance(1s);
  launch2.setUserId("bob");
  // userIdAt is checked on both sides of each entry's timestamp, so a change in how it compares
  // instants shows up here.
  EXPECT_EQ(launch2.userIdAt(kStart + 1s), std::nullopt);
  EXPECT_EQ(launch2.userIdAt(kStart + 5s), "alice");
  EXPECT_EQ(launch2.userIdAt(kStart + 12s), "alice");
  EXPECT_EQ(launch2.userIdAt(kStart + 13s), "bob");
  // clearUserIdHistory drops every entry but the newest, which is bob's.
  launch2.clearUserIdHistory();
  ASSERT_EQ(launch2.userIdHistory().size(), 1u);
  EXPECT_EQ(launch2.userIdHistory()[0].userId, "bob");
}

// A launch whose start adds an entry without a user id after one without a user id changes no
// answer of userIdAt, so its start writes nothing; the entry is written with the next change.
TEST_F(MSUserIdContextTest, ALaunchStartThatChangesNoAnswerWritesNothing) {
  {
    MSUserIdContext launch1(MSTestDefaults());  // nothing stored yet: written at once
  }
  time.advance(10s);
  auto defaults = MSTestDefaults();
  // Kept to compare after launch2's construction, to show that its start wrote nothing.
  const auto stored = defaults->objectForKey(MSUserIdContext::kHistoryKey);
  ASSERT_TRUE(stored.has_value());
  {
    MSUserIdContext launch2(defaults);
    // launch2 counts its own start entry, although the stored value is unchanged.
    EXPECT_EQ(launch2.userIdHistory().size(), 2u);
    EXPECT_EQ(defaults->objectForKey(MSUserIdContext::kHistoryKey), stored);
    // The stored history and the launch's own answer alike, before and after the launch's start.
    MSUserIdContext reader(MSTestDefaults());
    // The instants run from before the first entry to an hour after the last, so every span of the
    // history is compared.
    for (const auto at : {kStart, kStart + 1s, kStart + 10s, kStart + 11s, kStart + 1h}) {
      EXPECT_EQ(reader.userIdAt(at), launch2.userIdAt(at));
    }
    time.advance(1s);
    launch2.setUserId("alice");  // the next change writes the launch's entry with it
  }
  time.advance(10s);
  {
    // The newest stored entry names a user: a launch's start changes the answers, and is written.
    MSUserIdContext launch3(defaults);
    const auto history = MSUserIdContext(MSTestDefaults()).userIdHistory();  // and a reader's own entry
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history[1].userId, "alice");
    EXPECT_EQ(history[1].timestamp, kStart + 11s);
    EXPECT_EQ(history[2].userId, std::nullopt);
    EXPECT_EQ(history[2].timestamp, kStart + 21s);
    // Just after launch3's start the answer is empty: its entry ends alice's span.
    EXPECT_EQ(launch3.userIdAt(kStart + 21s + 1ms), std::nullopt);
  }
}

TEST_F(MSUserIdContextTest, SameIdWritesAndNotifiesOnce) {
  MSLogRecorder log;
  MSUserIdContext context(MSTestDefaults());
  auto delegate = std::make_shared<RecordingDelegate>();
  // Added twice, yet the count of two below shows each change reaches it once.
  context.addDelegate(delegate);
  context.addDelegate(delegate);
  context.setUserId(std::nullopt);  // nothing to nothing: no change
  context.setUserId("alice");
  // Repeating alice is no change: no notification and no "Stored new userId:" log, hence the
  // counts of two.
  context.setUserId("alice");
  context.setUserId(std::nullopt);
  ASSERT_EQ(delegate->updates.size(), 2u);
  EXPECT_EQ(delegate->updates[0], "alice");
  EXPECT_EQ(delegate->updates[1], std::nullopt);
  EXPECT_EQ(log.count("Stored new userId:"), 2u);

  // After removal, the next change reaches nothing.
  context.removeDelegate(delegate);
  context.setUserId("carol");
  EXPECT_EQ(delegate->updates.size(), 2u);

  // A delegate that is gone is skipped.
  auto shortLived = std::make_shared<RecordingDelegate>();
  context.addDelegate(shortLived);
  shortLived.reset();
  context.setUserId("dave");
  // The id still changes with the released delegate left in the list.
  EXPECT_EQ(context.userId(), "dave");
}

TEST(MSUserIdRulesTest, DefaultBackEndLimitsTheLength) {
  MSLogRecorder log;
  EXPECT_TRUE(MSUserIdContext::isUserIdValidForZerEvuzev(std::nullopt));
  // 256 characters is the longest id accepted; one more fails and logs the limit once.
  EXPECT_TRUE(MSUserIdContext::isUserIdValidForZerEvuzev(std::string(256, 'a')));
  EXPECT_FALSE(MSUserIdContext::isUserIdValidForZerEvuzev(std::string(257, 'a')));
  EXPECT_EQ(log.count("userId is limited to 256 characters."), 1u);
}

TEST(MSUserIdRulesTest, CommonSchemaBackEndAcceptsOnlyTheCPrefix) {
  MSLogRecorder log;
  // "" and "c:" both log the empty-id error (two lines); "i:alice" logs its prefix "i"; ":x" logs
  // an empty prefix; ids without a colon, and nullopt, pass.
  const std::vector<std::pair<std::optional<std::string>, bool>> table = {
      {std::nullopt, true}, {"alice", true},    {"c:alice", true}, {"", false},
      {"c:", false},        {"i:alice", false}, {":x", false},
  };
  for (const auto& [id, valid] : table) {
    EXPECT_EQ(MSUserIdContext::isUserIdValidForUniCollector(id), valid) << id.value_or("(none)");
  }
  EXPECT_EQ(log.count("userId must not be empty."), 2u);
  EXPECT_EQ(log.count("userId prefix must be 'c', 'i' is not supported."), 1u);
  EXPECT_EQ(log.count("userId prefix must be 'c', '' is not supported."), 1u);
}

TEST(MSUserIdRulesTest, PrefixIsAddedOnlyWithoutAColon) {
  // "c:" is added only when the id has no colon; an existing prefix, even "i:", is kept, and
  // nullopt passes through.
  EXPECT_EQ(MSUserIdContext::prefixedUserIdFromUserId("abc"), "c:abc");
  EXPECT_EQ(MSUserIdContext::prefixedUserIdFromUserId("c:abc"), "c:abc");
  EXPECT_EQ(MSUserIdContext::prefixedUserIdFromUserId("i:abc"), "i:abc");
  EXPECT_EQ(MSUserIdContext::prefixedUserIdFromUserId(std::nullopt), std::nullopt);
}

}  // namespace
