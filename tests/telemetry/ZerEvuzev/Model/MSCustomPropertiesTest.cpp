/*
 * Tests the custom properties builder and its log. A key must start with a letter, hold only
 * letters and digits, and be 1 to 128 characters long, and a builder takes at most 60 keys;
 * setting a key again replaces its value and logs a warning. Values that are NaN, infinite, null
 * or over 128 characters are dropped with a log message, and the calls after a rejected one in a
 * chain still run. The log writes each stored value as a name, type and value entry and is valid
 * only with at least one property.
 */
#include "telemetry/ZerEvuzev/Model/MSCustomProperties.h"

#include "telemetry/support/MSTelemetryTestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

const vx::Date kTime = vx::Date(std::chrono::seconds(1'700'000'000)) + 123ms;

TEST(MSCustomPropertiesTest, KeysAreValidatedInOrder) {
  MSLogRecorder log;
  MSCustomProperties properties;
  // Arguments are value, then key. Three keys fail the pattern (a leading digit, an underscore and
  // the empty key), and the 129-character key gets the length message.
  properties.setString("v", "1abc").setString("v", "a_b").setString("v", "").setString("v", std::string(129, 'k'));
  EXPECT_TRUE(properties.propertiesImmutableCopy().empty());
  EXPECT_EQ(log.count("must match \"^[a-zA-Z][a-zA-Z0-9]*$\""), 3u);
  EXPECT_EQ(log.count("length cannot be longer than \"128\" characters."), 1u);
  // Exactly 128 characters is the longest key accepted.
  properties.setString("v", std::string(128, 'k'));
  EXPECT_EQ(properties.propertiesImmutableCopy().size(), 1u);
}

TEST(MSCustomPropertiesTest, LongKeyIsRejectedWithItsOwnMessage) {
  MSLogRecorder log;
  MSCustomProperties properties;
  properties.setString("v", std::string(129, 'k'));
  EXPECT_TRUE(properties.propertiesImmutableCopy().empty());
  EXPECT_EQ(log.count("length cannot be longer than \"128\" characters."), 1u);
}

TEST(MSCustomPropertiesTest, SixtyKeysAtMostButExistingKeysCanBeReplaced) {
  MSLogRecorder log;
  MSCustomProperties properties;
  for (int i = 0; i < 60; ++i) properties.setNumber(std::int64_t{i}, "key" + std::to_string(i));
  EXPECT_EQ(properties.propertiesImmutableCopy().size(), 60u);
  // A 61st distinct key is refused, while replacing key5 at the limit still works with a warning.
  properties.setNumber(std::int64_t{61}, "key60");
  EXPECT_EQ(properties.propertiesImmutableCopy().size(), 60u);
  EXPECT_EQ(log.count("Custom properties cannot contain more than \"60\" items."), 1u);
  properties.setString("replaced", "key5");
  EXPECT_EQ(*properties.propertiesImmutableCopy().find("key5"), vx::Value("replaced"));
  EXPECT_EQ(log.count("Custom property \"key5\" is already set or cleared and will be overridden."), 1u);
}

TEST(MSCustomPropertiesTest, ValuesAreValidated) {
  MSLogRecorder log;
  MSCustomProperties properties;
  properties.setNumber(std::numeric_limits<double>::infinity(), "inf")
      .setNumber(std::nan(""), "nan")
      .setObject(vx::Value(), "null")
      .setString(std::string(129, 'v'), "long")
      .setString(std::string(128, 'v'), "ok")
      .setDate(kTime, "when");
  const auto copy = properties.propertiesImmutableCopy();
  // Only the finite, non-null values of at most 128 characters remain, in insertion order.
  EXPECT_EQ(copy.keys(), (std::vector<std::string>{"ok", "when"}));
  EXPECT_EQ(log.count("Custom property value cannot be NaN or infinite."), 2u);
  EXPECT_EQ(log.count("Custom property value cannot be null, did you mean to call clear?"), 1u);
  EXPECT_EQ(log.count("Custom property value length cannot be longer than \"128\" characters."), 1u);
}

TEST(MSCustomPropertiesLogTest, EachValueKindHasItsJsonForm) {
  MSCustomProperties properties;
  // clearPropertyForKey records the key without a value, which the log writes as type clear with
  // no value field.
  properties.setString("text", "s")
      .setNumber(std::int64_t{42}, "n")
      .setNumber(2.5, "d")
      .setBool(true, "b")
      .setDate(kTime, "t")
      .clearPropertyForKey("gone");
  MSCustomPropertiesLog log;
  EXPECT_EQ(log.type, "customProperties");
  log.properties = properties.propertiesImmutableCopy();
  const MSJson json = log.serializeToDictionary();
  EXPECT_EQ(json["properties"], MSJson::parse(R"([
    {"name":"s","type":"string","value":"text"},
    {"name":"n","type":"number","value":42},
    {"name":"d","type":"number","value":2.5},
    {"name":"b","type":"boolean","value":true},
    {"name":"t","type":"dateTime","value":"2023-11-14T22:13:20.123Z"},
    {"name":"gone","type":"clear"}])"));
  // A bytes value has no JSON form, so serializeProperty returns null for it.
  EXPECT_TRUE(MSCustomPropertiesLog::serializeProperty(vx::Value(vx::Bytes{1})).is_null());
}

TEST(MSCustomPropertiesLogTest, ValidOnlyWithProperties) {
  MSCustomPropertiesLog log;
  log.timestamp = kTime;
  log.device = MSTestDevice();
  EXPECT_FALSE(log.isValid());
  // An empty map still leaves the log invalid, though it serializes as an empty array.
  log.properties = vx::ValueMap{};
  EXPECT_FALSE(log.isValid());
  EXPECT_EQ(log.serializeToDictionary()["properties"], MSJson::array());
  log.properties = vx::ValueMap{{"k", vx::Value("v")}};
  EXPECT_TRUE(log.isValid());
}

}  // namespace
