/*
 * Tests the base log model and its subclasses. The JSON dictionary holds only the fields that are
 * set, in a fixed field order. Validity needs a type, a timestamp and a device whose core fields
 * are set. Equality and hash take in the tag but not the transmission target tokens, and several
 * threads can add tokens at once. A container writes one object per log under a single logs key,
 * leaves slashes unescaped, and replaces bytes that are not UTF-8 with U+FFFD instead of dropping
 * the log.
 */
#include "telemetry/ZerEvuzev/Model/MSAbstractLog.h"
#include "telemetry/ZerEvuzev/Model/MSArchiving.h"
#include "telemetry/ZerEvuzev/Model/MSCustomProperties.h"
#include "telemetry/ZerEvuzev/Model/MSTypedProperty.h"

#include "telemetry/support/MSTelemetryTestSupport.h"

#include <gtest/gtest.h>

#include <thread>
#include <unordered_set>

namespace {

using namespace std::chrono_literals;

// 1,700,000,000 seconds after the epoch plus 123 ms, which the JSON test below expects as
// 2023-11-14T22:13:20.123Z.
const vx::Date kTime = vx::Date(std::chrono::seconds(1'700'000'000)) + 123ms;

// Builds a log with every base field set and the shared test device, so each test starts from a
// valid log and changes one thing.
std::shared_ptr<MSAbstractLog> makeLog() {
  auto log = std::make_shared<MSAbstractLog>();
  log->type = "event";
  log->timestamp = kTime;
  log->sid = "session-1";
  log->distributionGroupId = "group";
  log->userId = "user";
  log->device = MSTestDevice();
  return log;
}

TEST(MSAbstractLogTest, JsonHoldsTheSetKeysInOrder) {
  auto log = makeLog();
  const MSJson json = log->serializeToDictionary();
  // The keys follow field order, not alphabetical order.
  EXPECT_EQ(MSJsonKeys(json),
            (std::vector<std::string>{"type", "timestamp", "sid", "distributionGroupId", "userId", "device"}));
  EXPECT_EQ(json["timestamp"], "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(json["device"], log->device->serializeToDictionary());

  // A log with only its type set writes just that key; unset optionals are left out rather than
  // written as null.
  MSAbstractLog bare;
  bare.type = "t";
  EXPECT_EQ(bare.serializeToDictionary().dump(), R"({"type":"t"})");
}

TEST(MSAbstractLogTest, ValidityNeedsTypeTimestampAndAValidDevice) {
  auto log = makeLog();
  EXPECT_TRUE(log->isValid());
  log->timestamp.reset();
  EXPECT_FALSE(log->isValid());
  EXPECT_FALSE(log->serializeToDictionary().contains("timestamp"));
  log = makeLog();
  log->type.reset();
  EXPECT_FALSE(log->isValid());
  log = makeLog();
  log->device.reset();
  EXPECT_FALSE(log->isValid());
  // Each of these device fields is required on its own: clearing any one of them makes the log
  // invalid, while model and screen size, cleared below, are optional.
  for (auto clear : std::vector<std::function<void(MSDevice&)>>{
           [](MSDevice& d) { d.sdkName.reset(); }, [](MSDevice& d) { d.osVersion.reset(); },
           [](MSDevice& d) { d.locale.reset(); }, [](MSDevice& d) { d.timeZoneOffset.reset(); },
           [](MSDevice& d) { d.appBuild.reset(); }}) {
    log = makeLog();
    clear(*log->device);
    EXPECT_FALSE(log->isValid());
  }
  log = makeLog();
  log->device->model.reset();
  log->device->screenSize.reset();
  EXPECT_TRUE(log->isValid());
}

TEST(MSAbstractLogTest, EqualityIgnoresTokensButNotTheTagAndHashesAgree) {
  auto a = makeLog();
  auto b = makeLog();
  a->addTransmissionTargetToken("token-a");
  // Tokens are left out of both equality and hash, so a token on a alone still leaves the two logs
  // equal.
  EXPECT_TRUE(a->isEqual(*b));
  EXPECT_EQ(a->hash(), b->hash());
  b->device = MSTestDevice();  // another object, equal fields
  EXPECT_TRUE(a->isEqual(*b));
  // The tag is compared: a tag on one side only breaks equality, and giving b the same tag
  // restores it.
  a->tag = std::make_shared<int>(1);
  EXPECT_FALSE(a->isEqual(*b));
  b->tag = a->tag;
  EXPECT_TRUE(a->isEqual(*b));
  b->sid = "other";
  EXPECT_FALSE(a->isEqual(*b));
  // An unset sid differs from a set one as well.
  b->sid.reset();
  EXPECT_FALSE(a->isEqual(*b));

  // Two separately built but equal logs hash alike, so a set keyed by model hash and equality
  // keeps one of them.
  std::unordered_set<std::shared_ptr<MSSerializableObject>, MSModelHash, MSModelEqual> set;
  set.insert(makeLog());
  set.insert(makeLog());
  EXPECT_EQ(set.size(), 1u);
}

TEST(MSAbstractLogTest, TargetTokensAreASetGuardedByTheLog) {
  auto log = makeLog();
  EXPECT_TRUE(log->transmissionTargetTokens().empty());
  log->addTransmissionTargetToken("t1");
  // Adding the same token twice stores it once.
  log->addTransmissionTargetToken("t1");
  EXPECT_EQ(log->transmissionTargetTokens(), (std::set<std::string>{"t1"}));
  std::vector<std::thread> threads;
  // Four threads add 100 distinct tokens each (t0 to t399) while reading the set, so a final count
  // of 400 shows no insert was lost.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&log, i] {
      for (int k = 0; k < 100; ++k) {
        log->addTransmissionTargetToken("t" + std::to_string(i * 100 + k));
        if (k % 10 == 0) {
          EXPECT_FALSE(log->transmissionTargetTokens().empty());
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(log->transmissionTargetTokens().size(), 400u);
}

TEST(MSAbstractLogTest, SlashesAreWrittenUnescaped) {
  auto log = makeLog();
  // The sid holds a plain slash and a backslash before a slash; the output must keep the slash as
  // it is and escape only the backslash.
  log->sid = "a/b\\/c";
  const auto text = log->serializeLogWithPrettyPrinting(false);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("sid":"a/b\\/c")"), std::string::npos) << *text;
  EXPECT_EQ(MSJson::parse(*text)["sid"], "a/b\\/c");
  const auto pretty = log->serializeLogWithPrettyPrinting(true);
  ASSERT_TRUE(pretty);
  // Pretty printing puts a space on both sides of the colon.
  EXPECT_NE(pretty->find("\"sid\" : \"a/b\\\\/c\""), std::string::npos) << *pretty;
}

TEST(MSLogWithPropertiesTest, PropertiesAreWrittenOnlyWhenNotEmpty) {
  MSLogWithProperties log;
  log.type = "page";
  // An empty map counts as no properties and is left out of the JSON.
  log.properties = std::map<std::string, std::string>{};
  EXPECT_FALSE(log.serializeToDictionary().contains("properties"));
  log.properties = std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}};
  const MSJson json = log.serializeToDictionary();
  EXPECT_EQ(json["properties"], MSJson::parse(R"({"a":"1","b":"2"})"));
  // properties comes after all the base keys.
  EXPECT_EQ(MSJsonKeys(json).back(), "properties");

  MSLogWithProperties other;
  other.type = "page";
  EXPECT_FALSE(log.isEqual(other));
  other.properties = log.properties;
  EXPECT_TRUE(log.isEqual(other));
  EXPECT_FALSE(other.isEqual(MSAbstractLog()));
}

TEST(MSStartServiceLogTest, WritesItsServices) {
  MSStartServiceLog log;
  EXPECT_EQ(log.type, "startService");
  EXPECT_NE(dynamic_cast<MSNoAutoAssignSessionIdLog*>(&log), nullptr);
  // Unset services are left out, but an empty list is written as an empty array, unlike the empty
  // properties above.
  EXPECT_FALSE(log.serializeToDictionary().contains("services"));
  log.services = std::vector<std::string>{};
  EXPECT_EQ(log.serializeToDictionary()["services"], MSJson::array());
  log.services = std::vector<std::string>{"Analytics", "Crashes"};
  EXPECT_EQ(log.serializeToDictionary()["services"], MSJson::parse(R"(["Analytics","Crashes"])"));
}

TEST(MSLogContainerTest, SerialisesOneObjectPerLogUnderLogs) {
  // The container's first argument does not appear in the JSON: the parsed object has only the key
  // logs.
  MSLogContainer container("batch", {makeLog(), makeLog()});
  const auto text = container.serializeLog();
  ASSERT_TRUE(text);
  const MSJson json = MSJson::parse(*text);
  ASSERT_EQ(json.size(), 1u);
  ASSERT_EQ(json["logs"].size(), 2u);
  EXPECT_EQ(json["logs"][0]["sid"], "session-1");
  const auto pretty = container.serializeLogWithPrettyPrinting(true);
  ASSERT_TRUE(pretty);
  EXPECT_EQ(MSJson::parse(*pretty), json);
  EXPECT_NE(pretty->find("\"logs\" : ["), std::string::npos);
}

TEST(MSLogContainerTest, ValidityTable) {
  auto invalid = makeLog();
  invalid->type.reset();
  // An empty list of logs, or any invalid log in it, makes the container invalid; the first
  // argument may be empty or unset.
  EXPECT_FALSE(MSLogContainer("b", {}).isValid());
  EXPECT_FALSE(MSLogContainer("b", {makeLog(), invalid}).isValid());
  EXPECT_TRUE(MSLogContainer("", {makeLog()}).isValid());
  EXPECT_TRUE(MSLogContainer(std::nullopt, {makeLog(), makeLog()}).isValid());
}

TEST(MSLogContainerTest, TextThatIsNotUtf8IsRepairedAndHoldsNoOtherLogBack) {
  MSLogRecorder log;
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  auto bad = makeLog();
  // Each invalid byte becomes one U+FFFD, so these two bytes give two replacement characters and
  // the lone byte in userId gives one, as checked below.
  bad->sid = std::string("\xff\xfe");
  bad->userId = std::string("caf\xe9.svg");
  auto good = makeLog();
  const auto text = MSLogContainer("b", {good, bad}).serializeLog();
  ASSERT_TRUE(text);
  const auto json = MSJson::parse(*text);
  ASSERT_EQ(json["logs"].size(), 2u);
  // The valid log next to the repaired one is written exactly as it serializes alone.
  EXPECT_EQ(json["logs"][0], good->serializeToDictionary());
  EXPECT_EQ(json["logs"][1]["sid"], r + r);
  EXPECT_EQ(json["logs"][1]["userId"], "caf" + r + ".svg");
  const auto single = bad->serializeLogWithPrettyPrinting(false);
  ASSERT_TRUE(single);
  EXPECT_EQ(MSJson::parse(*single)["sid"], r + r);
  // No serialization failure is logged, so the repair happens without dropping the log.
  EXPECT_EQ(log.count("Couldn't serialize"), 0u);
  EXPECT_NO_THROW((void)bad->hash());
}

}  // namespace
