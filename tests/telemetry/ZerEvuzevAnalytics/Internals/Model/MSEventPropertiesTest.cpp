// The typed event-property container: refusals of the setters, merges and equality, and the
// container's lock under merges and comparisons from several threads.
#include "telemetry/ZerEvuzevAnalytics/Internals/Model/MSEventProperties.h"

#include "telemetry/support/MSTelemetryTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace {

// The recorder catches the error messages that the refused setter calls produce.
TEST(MSEventPropertiesTest, SettersStoreEachKindAndRefuseMissingOrNonFiniteValues) {
  MSLogRecorder recorder(MSLogLevel::Error);
  MSEventProperties properties;
  // Each setter returns the container, which lets the calls be chained.
  properties.setString(std::string("x"), std::string("s"))
      .setInt64(42, std::string("n"))
      .setDouble(2.5, std::string("d"))
      .setBool(true, std::string("b"))
      .setDate(vx::Date(std::chrono::seconds(0)), std::string("t"));
  EXPECT_EQ(properties.count(), 5u);
  // The array keeps insertion order, and the type names written are "long", "boolean" and
  // "dateTime".
  EXPECT_EQ(properties.serializeToArray(), MSJson::parse(R"([
    {"type":"string","name":"s","value":"x"}, {"type":"long","name":"n","value":42},
    {"type":"double","name":"d","value":2.5}, {"type":"boolean","name":"b","value":true},
    {"type":"dateTime","name":"t","value":"1970-01-01T00:00:00.000Z"}])"));

  // Two null values (a string and a date) give two "Value cannot be null" messages, and the null
  // key gives one "Key cannot be null".
  properties.setString(std::nullopt, std::string("s2"));
  properties.setDate(std::nullopt, std::string("t2"));
  properties.setString(std::string("v"), std::nullopt);
  // Both infinities and NaN are refused, so the count stays at 5.
  properties.setDouble(std::numeric_limits<double>::infinity(), std::string("inf"));
  properties.setDouble(-std::numeric_limits<double>::infinity(), std::string("ninf"));
  properties.setDouble(std::nan(""), std::string("nan"));
  EXPECT_EQ(properties.count(), 5u) << "refused calls change nothing";
  EXPECT_EQ(recorder.count("Value cannot be null. Property will not be added."), 2u);
  EXPECT_EQ(recorder.count("Key cannot be null. Property will not be added."), 1u);
  EXPECT_EQ(recorder.count("Double value for property 'inf' must be finite (cannot be INFINITY or NAN)."), 1u);
  EXPECT_EQ(recorder.count("Double value for property 'nan' must be finite (cannot be INFINITY or NAN)."), 1u);

  // Setting a long under the existing string key "s" replaces that entry and its type, and the
  // count stays the same.
  properties.setInt64(7, std::string("s"));
  EXPECT_EQ(properties.count(), 5u) << "a key is replaced in place";
  EXPECT_EQ(properties.propertyForKey("s")->type, "long");
}

TEST(MSEventPropertiesTest, MergeLetsTheOtherWinAndEqualityIgnoresOrder) {
  MSEventProperties a, b, c;
  a.setInt64(1, std::string("A")).setInt64(1, std::string("B"));
  b.setInt64(2, std::string("A"));
  a.mergeEventProperties(b);
  // After the merge, A takes b's value 2, while B, which b lacks, keeps 1.
  EXPECT_EQ(std::dynamic_pointer_cast<MSLongTypedProperty>(a.propertyForKey("A"))->value, 2);
  EXPECT_EQ(std::dynamic_pointer_cast<MSLongTypedProperty>(a.propertyForKey("B"))->value, 1);
  c.setInt64(1, std::string("B")).setInt64(2, std::string("A"));
  // c holds the same pairs inserted in the other order, so equality does not depend on insertion
  // order.
  EXPECT_TRUE(a.isEqual(c));
  c.setInt64(3, std::string("B"));
  EXPECT_FALSE(a.isEqual(c));
  EXPECT_TRUE(MSEventProperties().isEmpty());
}

// Merging and comparing in both directions from several threads while others write: every
// member takes the lock, so sanitizers see no race and no call deadlocks.
TEST(MSEventPropertiesTest, MergeEmptinessAndEqualityAreSafeAcrossThreads) {
  MSEventProperties a, b;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Each thread cycles through k0 to k24 over its 300 iterations, so both containers end
        // with all 25 keys whatever the interleaving.
        const std::string key = "k" + std::to_string((i + t) % 25);
        if (t % 2 == 0) {
          a.setInt64(i, key);
          // Even threads merge b into a while odd threads merge a into b, so each merge locks both
          // containers from opposite sides.
          a.mergeEventProperties(b);
          (void)a.isEqual(b);
        } else {
          b.setString(std::to_string(i), key);
          b.mergeEventProperties(a);
          (void)b.isEmpty();
          (void)b.isEqual(a);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(a.count(), 25u);
  EXPECT_EQ(b.count(), 25u);
}

}  // namespace
