// The analytics logs (events, pages, session starts): JSON, validity, equality, archiving, and the
// common-schema conversion with its property and metadata trees.
#include "telemetry/ZerEvuzevAnalytics/Internals/Model/MSEventLog.h"
#include "telemetry/ZerEvuzevAnalytics/Internals/Model/MSEventProperties.h"
#include "telemetry/ZerEvuzevAnalytics/Internals/Model/MSPageLog.h"
#include "telemetry/ZerEvuzevAnalytics/Internals/Model/MSStartSessionLog.h"
#include "telemetry/ZerEvuzevAnalytics/MSAnalytics.h"

#include "telemetry/ZerEvuzev/Model/CommonSchema/MSCommonSchemaLog.h"
#include "telemetry/ZerEvuzev/Model/MSArchiving.h"
#include "telemetry/ZerEvuzev/Util/MSUtility.h"
#include "telemetry/support/MSTelemetryTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace {

// Builds an event that passes isValid, with timestamp, device, sid, name and eventId set; the
// tests below clear one field at a time to see validity fail.
std::shared_ptr<MSEventLog> completeEvent() {
  auto log = std::make_shared<MSEventLog>();
  log->timestamp = vx::Date(std::chrono::milliseconds(1700000000123));
  log->device = MSTestDevice();
  log->sid = "session-1";
  log->name = "iconCopied";
  log->eventId = "11111111-2222-3333-4444-555555555555";
  return log;
}

TEST(MSAnalyticsLogsTest, JsonValidityAndEquality) {
  auto event = completeEvent();
  auto typed = std::make_shared<MSEventProperties>();
  typed->setString(std::string("svg"), std::string("format"));
  event->typedProperties = typed;
  const MSJson json = event->serializeToDictionary();
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  // The expected order shows the base log fields (type, timestamp, sid, device) written before the
  // event's own name and id, with typedProperties last; eventId is written under the key "id".
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "timestamp", "sid", "device", "name", "id", "typedProperties"}));
  EXPECT_EQ(json["type"], "event");
  // Typed properties serialize as an array of objects, each carrying its type, name and value.
  EXPECT_EQ(json["typedProperties"], MSJson::parse(R"([{"type":"string","name":"format","value":"svg"}])"));
  EXPECT_TRUE(event->isValid());

  auto other = completeEvent();
  other->typedProperties = std::make_shared<MSEventProperties>();
  // The other event has an empty typed-property container while this one holds a string, yet they
  // compare equal, so isEqual ignores typedProperties but does compare eventId.
  EXPECT_TRUE(event->isEqual(*other)) << "typed properties take no part";
  other->eventId = "another";
  EXPECT_FALSE(event->isEqual(*other));

  auto noId = completeEvent();
  // Both eventId and name are required for validity; a complete event missing either one is
  // invalid.
  noId->eventId.reset();
  EXPECT_FALSE(noId->isValid());
  auto noName = completeEvent();
  noName->name.reset();
  EXPECT_FALSE(noName->isValid());

  auto page = std::make_shared<MSPageLog>();
  page->timestamp = event->timestamp;
  page->device = MSTestDevice();
  // A page log with only a timestamp and device is invalid until it has a name.
  EXPECT_FALSE(page->isValid());
  page->name = "Search";
  EXPECT_TRUE(page->isValid());
  EXPECT_EQ(page->serializeToDictionary()["type"], "page");
  // A page and an event never compare equal, even with the same timestamp.
  EXPECT_FALSE(page->isEqual(*event));

  MSStartSessionLog session;
  session.timestamp = event->timestamp;
  session.device = MSTestDevice();
  // A start-session log is valid with only a timestamp and device, with no sid and no name.
  EXPECT_TRUE(session.isValid());
  EXPECT_EQ(session.serializeToDictionary()["type"], "startSession");
  // Being an MSNoAutoAssignSessionIdLog is what the session tracker looks for before leaving a
  // log's sid alone.
  EXPECT_NE(dynamic_cast<MSNoAutoAssignSessionIdLog*>(&session), nullptr);
}

TEST(MSAnalyticsLogsTest, EveryLogArchivesWholeAndComesBackWithItsClass) {
  // Registers the analytics log classes so that unarchiving through MSAbstractLog below can return
  // the concrete class.
  MSAnalytics::registerArchivableClasses();
  auto event = completeEvent();
  auto typed = std::make_shared<MSEventProperties>();
  typed->setInt64(5, std::string("count")).setDate(vx::Date(std::chrono::seconds(10)), std::string("when"));
  event->typedProperties = typed;
  event->properties = MSStringDictionary{{"a", "b"}};
  auto data = MSArchivedData(*event);
  ASSERT_TRUE(data.ok());
  auto back = MSUnarchiveObject<MSEventLog>(data.value());
  ASSERT_TRUE(back.ok()) << back.error().description;
  // isEqual does not look at typed properties, so those are compared on their own next, and the
  // full dictionaries compare the plain properties as well.
  EXPECT_TRUE(back.value()->isEqual(*event));
  ASSERT_TRUE(back.value()->typedProperties);
  EXPECT_TRUE(back.value()->typedProperties->isEqual(*typed));
  EXPECT_EQ(back.value()->serializeToDictionary(), event->serializeToDictionary());

  auto page = std::make_shared<MSPageLog>();
  page->name = "Search";
  page->timestamp = event->timestamp;
  // Unarchiving through the base type still returns an MSPageLog, and the session check below
  // confirms that the sid survives the round trip.
  auto pageBack = MSUnarchiveObject<MSAbstractLog>(MSArchivedData(*page).value());
  ASSERT_TRUE(pageBack.ok());
  EXPECT_NE(std::dynamic_pointer_cast<MSPageLog>(pageBack.value()), nullptr);

  MSStartSessionLog session;
  session.sid = "s";
  auto sessionBack = MSUnarchiveObject<MSAbstractLog>(MSArchivedData(session).value());
  ASSERT_TRUE(sessionBack.ok());
  EXPECT_NE(std::dynamic_pointer_cast<MSStartSessionLog>(sessionBack.value()), nullptr);
  EXPECT_EQ(sessionBack.value()->sid, "s");
}

// Every conversion test uses this helper, so each one works with the same target token and the
// same second argument.
std::shared_ptr<MSCommonSchemaLog> convert(const std::shared_ptr<MSEventLog>& event) {
  return event->toCommonSchemaLogForTargetToken("aaaa1111bbbb2222-token", 1);
}

TEST(MSAnalyticsLogsTest, ConversionBuildsThePropertyAndMetadataTrees) {
  auto event = completeEvent();
  // The tag is compared by pointer after conversion, which shows the common-schema log carries the
  // same object.
  auto tag = std::make_shared<int>(1);
  event->tag = tag;
  auto typed = std::make_shared<MSEventProperties>();
  // Dotted keys become nested objects: "a.b" and "a.c" share one object "a", giving
  // {"a":{"b":1,"c":"x"}}.
  typed->setInt64(1, std::string("a.b"))
      .setString(std::string("x"), std::string("a.c"))
      .setDouble(2.5, std::string("d"));
  typed->setBool(false, std::string("flag")).setDate(vx::Date(std::chrono::seconds(0)), std::string("when"));
  event->typedProperties = typed;
  auto cs = convert(event);
  ASSERT_TRUE(cs);
  EXPECT_EQ(cs->name, "iconCopied");
  EXPECT_EQ(cs->tag, event->tag);
  ASSERT_TRUE(cs->data);
  EXPECT_EQ(cs->data->serializeToDictionary(),
            MSJson::parse(R"({"a":{"b":1,"c":"x"},"d":2.5,"flag":false,"when":"1970-01-01T00:00:00.000Z"})"));
  ASSERT_TRUE(cs->ext && cs->ext->metadataExt);
  // The metadata mirrors the data tree, with fields nested under "f" at each level. Only the long
  // (a.b: 4), the double (d: 6) and the date (when: 9) get entries. The string a.c and the boolean
  // flag leave none.
  EXPECT_EQ(*cs->ext->metadataExt->metadata, MSJson::parse(R"({"f":{"a":{"f":{"b":4}},"d":6,"when":9}})"));

  auto none = completeEvent();
  auto plain = convert(none);
  // Without typed properties the conversion sets no data and no metadata extension, but ext itself
  // is still present.
  EXPECT_FALSE(plain->data) << "no typed properties, no data";
  EXPECT_FALSE(plain->ext->metadataExt);
}

TEST(MSAnalyticsLogsTest, ReservedKeysAndClashesFollowTheirRules) {
  struct Case {
    const char* what;
    std::function<void(MSEventProperties&)> fill;
    const char* data;  // "" when no data is expected
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"baseType with baseData",
       [](MSEventProperties& p) {
         // A string baseType together with a baseData object is kept, and the expected string puts
         // both ahead of other keys.
         p.setString(std::string("T"), std::string("baseType")).setInt64(1, std::string("baseData.x"));
       },
       R"({"baseType":"T","baseData":{"x":1}})",
       {}},
      {"baseType alone",
       [](MSEventProperties& p) {
         // A baseType without any baseData is dropped with a warning, and the other key stays.
         p.setString(std::string("T"), std::string("baseType")).setInt64(1, std::string("y"));
       },
       R"({"y":1})",
       {"baseType was set but baseData is missing."}},
      {"baseData without a string baseType",
       [](MSEventProperties& p) {
         // A long baseType is not a valid baseType, so it is dropped along with every baseData
         // key, leaving only k.
         p.setInt64(3, std::string("baseType"))
             .setInt64(1, std::string("baseData.x"))
             .setInt64(2, std::string("baseData.z"));
         p.setInt64(4, std::string("k"));
       },
       R"({"k":4})",
       {"baseData was set but baseType is missing or invalid."}},
      {"objects under baseType and a bare baseData",
       [](MSEventProperties& p) {
         p.setString(std::string("T"), std::string("baseType")).setInt64(1, std::string("baseData.x"));
         // The first pair stays. The object under baseType and the bare long baseData are both
         // refused, each with its own warning.
         p.setInt64(1, std::string("baseType.sub")).setInt64(2, std::string("baseData"));
       },
       R"({"baseType":"T","baseData":{"x":1}})",
       {"baseType must not be an object.", "baseData must be an object."}},
      {"a value and an object under one key",
       [](MSEventProperties& p) { p.setString(std::string("v"), std::string("a")).setInt64(1, std::string("a.b")); },
       R"({"a":"v"})",
       {"Property key 'b' already has a value, choosing one."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Captures warnings and above for this case only; the recorder is rebuilt on each pass of the
    // loop.
    MSLogRecorder recorder(MSLogLevel::Warning);
    auto event = completeEvent();
    event->typedProperties = std::make_shared<MSEventProperties>();
    c.fill(*event->typedProperties);
    auto cs = convert(event);
    if (*c.data) {
      ASSERT_TRUE(cs->data);
      // The JSON is compared as dumped text rather than as values, so key order counts here.
      EXPECT_EQ(cs->data->serializeToDictionary().dump(), MSJson::parse(c.data).dump()) << "baseType, baseData first";
    } else {
      EXPECT_FALSE(cs->data);
    }
    // Each expected warning must appear exactly once in the first conversion.
    for (const auto& warning : c.warnings) EXPECT_EQ(recorder.count(warning), 1u) << warning;
    // The removals were made in the event itself: a second conversion warns no more about them.
    const auto before = recorder.lines().size();
    convert(event);
    std::size_t reservedWarnings = 0;
    const auto lines = recorder.lines();
    for (std::size_t i = before; i < lines.size(); ++i) {
      // Counts only the messages containing "is missing", which are the two reserved-key warnings
      // where baseType or baseData is absent.
      reservedWarnings += lines[i].message.find("is missing") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(reservedWarnings, 0u);
  }
}

// A refused property leaves no metadata branch of its own.
TEST(MSAnalyticsLogsTest, ARefusedPropertyLeavesNoMetadata) {
  auto event = completeEvent();
  event->typedProperties = std::make_shared<MSEventProperties>();
  // "a" already holds a string, so the long under "a.b.c" cannot nest beneath it and is refused.
  event->typedProperties->setString(std::string("v"), std::string("a")).setInt64(1, std::string("a.b.c"));
  auto cs = convert(event);
  ASSERT_TRUE(cs->data);
  EXPECT_EQ(cs->data->serializeToDictionary(), MSJson::parse(R"({"a":"v"})"));
  EXPECT_FALSE(cs->ext->metadataExt) << "the refused long made the only metadata and it is gone";

  auto decoded = std::make_shared<MSEventLog>();
  // Clears the type-id table that metadata is built from; this event also has no sid, device or
  // timestamp.
  decoded->metadataTypeIdMapping.reset();
  decoded->name = "e";
  decoded->typedProperties = std::make_shared<MSEventProperties>();
  decoded->typedProperties->setInt64(1, std::string("n"));
  auto noMapping = convert(decoded);
  // The data tree is still built from the long, even though no metadata can be made.
  EXPECT_EQ(noMapping->data->serializeToDictionary(), MSJson::parse(R"({"n":1})"));
  EXPECT_FALSE(noMapping->ext->metadataExt) << "without the type-id table there is no metadata";
}

}  // namespace
