// The exact JSON text, archive bytes and validity of every log model class, once with every field
// set and once with none, pinned against MSModelGolden.txt. Logs already stored on disk and the
// ingestion services depend on these bytes, so a change to how the models list their fields must
// leave them as they are.
//
// To record the file again after an intended format change: VX_WRITE_MODEL_GOLDEN=1 <this test>.
#include "telemetry/ZerEvuzev/Model/CommonSchema/MSCommonSchemaLog.h"
#include "telemetry/ZerEvuzev/Model/MSArchiving.h"
#include "telemetry/ZerEvuzev/Model/MSCustomProperties.h"
#include "telemetry/ZerEvuzev/Model/MSTypedProperty.h"
#include "telemetry/support/MSGoldenModels.h"
#include "telemetry/support/MSGoldenRecords.h"
#include "telemetry/support/MSTelemetryTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

namespace {

using namespace std::chrono_literals;

const vx::Date kOtherTime = vx::Date(std::chrono::seconds(1'600'000'000)) + 5ms;

std::filesystem::path goldenPath() { return VX_MODEL_GOLDEN_FILE; }

// Builds the log through MSWithFullGoldenBase, which fills the fields every log shares, so each
// case below only sets the fields its own class adds.
template <class T>
std::shared_ptr<T> withBase(std::shared_ptr<T> log) {
  return MSWithFullGoldenBase(std::move(log));
}

// Makes a typed property of type T named "prop", then lets fill set the value; the name is set
// before fill runs, so fill could still change it.
template <class T>
std::shared_ptr<T> typed(std::function<void(T&)> fill) {
  auto property = std::make_shared<T>();
  property->name = "prop";
  fill(*property);
  return property;
}

// One model class under test: name must equal the class's className(), which the round-trip test
// checks; full builds an instance with every field set, empty one with none.
struct GoldenCase {
  std::string name;
  // Each call builds a new object, so calling a factory twice yields two distinct instances.
  std::function<std::shared_ptr<MSSerializableObject>()> full;
  std::function<std::shared_ptr<MSSerializableObject>()> empty;
};

// Rebuilt on every call. The order of the list does not reach the golden file, because
// currentRecords keys the records into a sorted map.
std::vector<GoldenCase> goldenCases() {
  // Numeric values sit at their edges (INT64_MIN, the negative fraction -0.125) so the records
  // would show a value cut short or rounded when written.
  return {
      {"MSWrapperSdk", [] { return std::make_shared<MSWrapperSdk>("1", "name", "rt", "label", "key", "hash"); },
       MSGoldenNone<MSWrapperSdk>()},
      {"MSDevice", [] { return MSGoldenFullDevice(); }, MSGoldenNone<MSDevice>()},
      {"MSAbstractLog", [] { return withBase(std::make_shared<MSAbstractLog>()); }, MSGoldenNone<MSAbstractLog>()},
      {"MSLogWithProperties",
       [] {
         auto log = withBase(std::make_shared<MSLogWithProperties>());
         // The keys are given out of order and one value holds "/", so the record pins both the
         // key order and how "/" is written.
         log->properties = std::map<std::string, std::string>{{"b", "2/3"}, {"a", "1"}};
         return log;
       },
       MSGoldenNone<MSLogWithProperties>()},
      {"MSStartServiceLog",
       [] {
         auto log = withBase(std::make_shared<MSStartServiceLog>());
         log->services = std::vector<std::string>{"Analytics", "Crashes"};
         return log;
       },
       MSGoldenNone<MSStartServiceLog>()},
      {"MSCustomPropertiesLog",
       [] {
         auto log = withBase(std::make_shared<MSCustomPropertiesLog>());
         // One value of each kind a vx::ValueMap can hold here, including an empty vx::Value and a
         // nested array, so each way of writing a value appears in the record.
         log->properties = vx::ValueMap{{"s", vx::Value("t")},
                                        {"n", vx::Value(1)},
                                        {"d", vx::Value(2.5)},
                                        {"b", vx::Value(true)},
                                        {"t", vx::Value(kMSGoldenTime)},
                                        {"clear", vx::Value()},
                                        {"list", vx::Value(vx::ValueArray{vx::Value(1)})}};
         return log;
       },
       MSGoldenNone<MSCustomPropertiesLog>()},
      {"MSTypedProperty",
       [] {
         // The base class keeps its type in a plain field that is set by hand here; the subclasses
         // below get theirs from their class and are built through typed().
         auto p = std::make_shared<MSTypedProperty>();
         p->type = "custom";
         p->name = "prop";
         return p;
       },
       MSGoldenNone<MSTypedProperty>()},
      {"MSStringTypedProperty", [] { return typed<MSStringTypedProperty>([](auto& p) { p.value = "v"; }); },
       MSGoldenNone<MSStringTypedProperty>()},
      {"MSLongTypedProperty", [] { return typed<MSLongTypedProperty>([](auto& p) { p.value = INT64_MIN; }); },
       MSGoldenNone<MSLongTypedProperty>()},
      {"MSDoubleTypedProperty", [] { return typed<MSDoubleTypedProperty>([](auto& p) { p.value = -0.125; }); },
       MSGoldenNone<MSDoubleTypedProperty>()},
      {"MSDateTimeTypedProperty", [] { return typed<MSDateTimeTypedProperty>([](auto& p) { p.value = kOtherTime; }); },
       MSGoldenNone<MSDateTimeTypedProperty>()},
      {"MSBooleanTypedProperty", [] { return typed<MSBooleanTypedProperty>([](auto& p) { p.value = true; }); },
       MSGoldenNone<MSBooleanTypedProperty>()},
      {"MSCommonSchemaLog", [] { return MSGoldenCommonSchemaLog(); }, MSGoldenNone<MSCommonSchemaLog>()},
      {"MSCSExtensions", [] { return MSGoldenExtensions(); }, MSGoldenNone<MSCSExtensions>()},
      {"MSMetadataExtension", [] { return MSGoldenMetadataExt(); }, MSGoldenNone<MSMetadataExtension>()},
      {"MSProtocolExtension", [] { return MSGoldenProtocolExt(); }, MSGoldenNone<MSProtocolExtension>()},
      {"MSUserExtension", [] { return MSGoldenUserExt(); }, MSGoldenNone<MSUserExtension>()},
      {"MSDeviceExtension", [] { return MSGoldenDeviceExt(); }, MSGoldenNone<MSDeviceExtension>()},
      {"MSOSExtension", [] { return MSGoldenOSExt(); }, MSGoldenNone<MSOSExtension>()},
      {"MSAppExtension", [] { return MSGoldenAppExt(); }, MSGoldenNone<MSAppExtension>()},
      {"MSNetExtension", [] { return MSGoldenNetExt(); }, MSGoldenNone<MSNetExtension>()},
      {"MSSDKExtension", [] { return MSGoldenSDKExt(); }, MSGoldenNone<MSSDKExtension>()},
      {"MSLocExtension", [] { return MSGoldenLocExt(); }, MSGoldenNone<MSLocExtension>()},
      {"MSCSData", [] { return MSGoldenData(); }, MSGoldenNone<MSCSData>()},
  };
}

// Every case and variant with its record, keyed "<class> <variant>".
std::map<std::string, std::string> currentRecords() {
  std::map<std::string, std::string> records;
  for (const auto& c : goldenCases()) {
    // Two records per case, keyed "<name> full" and "<name> empty"; two cases with the same name
    // would overwrite each other's records, so case names must stay unique.
    records[c.name + " full"] = MSGoldenRecord(*c.full());
    records[c.name + " empty"] = MSGoldenRecord(*c.empty());
  }
  return records;
}

TEST(MSModelGoldenTest, JsonArchiveAndValidityMatchTheRecordedBytes) {
  const auto current = currentRecords();
  // When recording is asked for, the file is rewritten from the current code and the test is
  // skipped rather than passed, so a recording run never counts as a check.
  if (MSGoldenRecordingRequested()) {
    ASSERT_TRUE(MSWriteGoldenRecords(goldenPath(), current));
    GTEST_SKIP() << "recorded " << current.size() << " entries in " << goldenPath();
  }
  // Compares every current record against the file, entry by entry.
  MSExpectGoldenRecords(goldenPath(), current);
}

TEST(MSModelGoldenTest, RecordedArchivesReadBackEqualAndArchiveToTheSameBytes) {
  for (const auto& c : goldenCases()) {
    for (const auto& make : {c.full, c.empty}) {
      // Built once and kept, so the decoded copy is compared against this same object in both
      // directions.
      const auto original = make();
      auto data = MSArchivedData(*original);
      ASSERT_TRUE(data) << c.name;
      // Decoded as the base type, so the class is chosen by the archive itself; the className
      // check below proves the right one came back.
      auto decoded = MSUnarchiveObject<MSSerializableObject>(*data);
      ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
      EXPECT_EQ(decoded.value()->className(), c.name);
      // Equality is checked from both sides, because each side's own isEqual does the comparing.
      EXPECT_TRUE(decoded.value()->isEqual(*original)) << c.name;
      EXPECT_TRUE(original->isEqual(*decoded.value())) << c.name;
      EXPECT_EQ(decoded.value()->hash(), original->hash()) << c.name;
      // The decoded object must produce the same JSON, archive and validity record, so an archive
      // round trip neither loses nor changes a field.
      EXPECT_EQ(MSGoldenRecord(*decoded.value()), MSGoldenRecord(*original)) << c.name;
    }
  }
}

// A full object never equals an empty one; empty objects equal each other and hash alike.
TEST(MSModelGoldenTest, EmptyAndFullObjectsDiffer) {
  for (const auto& c : goldenCases()) {
    const auto full = c.full();
    const auto empty = c.empty();
    EXPECT_FALSE(full->isEqual(*empty)) << c.name;
    // c.empty() builds a second, separate instance, so this compares two objects rather than one
    // object with itself.
    EXPECT_TRUE(empty->isEqual(*c.empty())) << c.name;
    EXPECT_EQ(empty->hash(), c.empty()->hash()) << c.name;
  }
}

}  // namespace
