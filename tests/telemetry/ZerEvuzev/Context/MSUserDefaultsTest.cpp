/*
 * Checks that MSUserDefaults passes plain reads, writes and removals straight through, and that
 * updateObject saves a value as a map carrying a "_ts" stamp. updateObject reports true only when
 * the value differs from what is stored or the stamp is older than the expiry it is given, in
 * seconds. updateDictionary returns only the keys whose values changed.
 */
#include "telemetry/ZerEvuzev/Context/MSUserDefaults.h"

#include "platform/foundation/Clock.h"
#include "telemetry/support/MSTelemetryTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A fixed start for the virtual clock, so the stored stamp can be checked against an exact number.
const vx::Date kStart = vx::Date(std::chrono::seconds(1'700'000'000));

TEST(MSUserDefaultsTest, PassesValuesThroughToTheSuite) {
  auto defaults = MSTestDefaults();
  EXPECT_FALSE(defaults->objectForKey("k"));
  defaults->setObject(vx::Value(true), "k");
  EXPECT_EQ(defaults->objectForKey("k"), vx::Value(true));
  defaults->removeObjectForKey("k");
  EXPECT_FALSE(defaults->objectForKey("k"));
  EXPECT_EQ(MSUserDefaults::shared(), MSUserDefaults::shared());
}

TEST(MSUserDefaultsTest, UpdateWritesOnlyChangesUntilTheStampExpires) {
  vx::ScopedVirtualTime time(kStart);
  auto defaults = MSTestDefaults();
  EXPECT_TRUE(defaults->updateObject(vx::Value("a"), "setting", 10));
  const auto stored = defaults->objectForKey("setting");
  ASSERT_TRUE(stored && stored->mapValue());
  // "_ts" is seconds since 1 January 2001.
  EXPECT_DOUBLE_EQ(*(*stored->mapValue()).find("_ts")->doubleValue(), 1'700'000'000.0 - 978'307'200.0);
  EXPECT_FALSE(defaults->updateObject(vx::Value("a"), "setting", 10));
  // 9 s after the stamp the 10 s expiry has not passed, so the unchanged value is not written; at
  // 11 s it has, and the same value is written again with a new stamp.
  time.advance(9s);
  EXPECT_FALSE(defaults->updateObject(vx::Value("a"), "setting", 10));
  time.advance(2s);
  EXPECT_TRUE(defaults->updateObject(vx::Value("a"), "setting", 10));
  EXPECT_TRUE(defaults->updateObject(vx::Value("b"), "setting", 10));
  // The stamp written at 11 s is now 1000 s old, yet with no expiry argument the unchanged "b"
  // still counts as fresh.
  time.advance(1000s);
  EXPECT_FALSE(defaults->updateObject(vx::Value("b"), "setting"));  // 0 never expires

  // "v" matches what the updates of "b" left stored, so only "w" comes back as a change.
  const vx::ValueMap changes =
      defaults->updateDictionary(vx::ValueMap{{"v", vx::Value("b")}, {"w", vx::Value(1)}}, "setting");
  EXPECT_EQ(changes.size(), 1u);
  EXPECT_TRUE(changes.contains("w"));
}

}  // namespace
