/*
 * Checks the JSON that each typed-property kind writes, and how equality and hashing treat those
 * properties. Each subclass writes "type", "name" and "value" in that order, with a type string
 * fixed by its class. A property that has no name and no value writes only its type. Equality and
 * hash look at the kind and the value but not the name. A base MSTypedProperty whose type string
 * matches a subclass's still does not equal it, in either direction.
 */
#include "telemetry/ZerEvuzev/Model/MSTypedProperty.h"

#include "telemetry/support/MSTelemetryTestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

const vx::Date kTime = vx::Date(std::chrono::seconds(1'700'000'000)) + 123ms;

TEST(MSTypedPropertyTest, EachKindWritesTypeNameAndValue) {
  MSStringTypedProperty s;
  s.name = "s";
  s.value = "text";
  MSLongTypedProperty l;
  l.name = "l";
  // A value beyond the 32-bit range, so the output shows whether it is written in full.
  l.value = -9'000'000'000'000;
  MSDoubleTypedProperty d;
  d.name = "d";
  d.value = 1.5;
  MSDateTimeTypedProperty t;
  t.name = "t";
  t.value = kTime;
  MSBooleanTypedProperty b;
  b.name = "b";
  b.value = true;
  EXPECT_EQ(s.serializeToDictionary().dump(), R"({"type":"string","name":"s","value":"text"})");
  EXPECT_EQ(l.serializeToDictionary().dump(), R"({"type":"long","name":"l","value":-9000000000000})");
  EXPECT_EQ(d.serializeToDictionary().dump(), R"({"type":"double","name":"d","value":1.5})");
  EXPECT_EQ(t.serializeToDictionary().dump(), R"({"type":"dateTime","name":"t","value":"2023-11-14T22:13:20.123Z"})");
  EXPECT_EQ(b.serializeToDictionary().dump(), R"({"type":"boolean","name":"b","value":true})");
  MSStringTypedProperty empty;
  EXPECT_EQ(empty.serializeToDictionary().dump(), R"({"type":"string"})");
}

TEST(MSTypedPropertyTest, EqualityComparesKindAndValueButNotTheName) {
  MSLongTypedProperty a, b;
  a.name = "one";
  b.name = "two";
  a.value = b.value = 7;
  EXPECT_TRUE(a.isEqual(b));
  EXPECT_EQ(a.hash(), b.hash());
  b.value = 8;
  EXPECT_FALSE(a.isEqual(b));
  MSDoubleTypedProperty d;
  // Numerically equal to a's 7, so the inequality comes from the kind alone.
  d.value = 7;
  EXPECT_FALSE(a.isEqual(d));
  MSTypedProperty base;
  base.type = "long";
  EXPECT_FALSE(base.isEqual(a));
  EXPECT_FALSE(a.isEqual(base));
}

}  // namespace
