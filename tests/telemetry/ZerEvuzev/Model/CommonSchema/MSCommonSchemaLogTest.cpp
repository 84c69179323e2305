/*
 * Checks how an abstract log becomes Common Schema logs and how those serialize. Conversion makes
 * one log per transmission target token, filling the extensions from the log's own fields and its
 * device. The static helpers that format time zone offsets, OS versions and SDK versions are
 * checked against tables. Serialization is checked for a fixed key order, optional fields are
 * checked for omission, and validity and equality are checked over the log's own fields as well as
 * its extensions.
 */
#include "telemetry/ZerEvuzev/Model/CommonSchema/MSCommonSchemaLog.h"
#include "telemetry/ZerEvuzev/Model/CommonSchema/MSOrderedDictionary.h"
#include "telemetry/ZerEvuzev/Model/MSAbstractLog.h"

#include "telemetry/support/MSTelemetryTestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// A fixed instant with a non-zero millisecond part, so the serialized time must carry
// milliseconds.
const vx::Date kTime = vx::Date(std::chrono::seconds(1'700'000'000)) + 123ms;

// Only type, timestamp, userId and device are set, so every other extension value checked below
// comes from MSTestDevice or from the conversion's defaults.
std::shared_ptr<MSAbstractLog> makeLog() {
  auto log = std::make_shared<MSAbstractLog>();
  log->type = "page";
  log->timestamp = kTime;
  log->userId = "alice";
  log->device = MSTestDevice();
  return log;
}

TEST(MSCommonSchemaConversionTest, NoTokensGiveNothingNotAnEmptyList) {
  // With no token the result is nullopt rather than an empty vector, so callers must check the
  // optional before iterating.
  EXPECT_EQ(makeLog()->toCommonSchemaLogsWithFlags(0), std::nullopt);
}

TEST(MSCommonSchemaConversionTest, OneLogPerTokenEachWithItsOwnTokenAndIKey) {
  auto log = makeLog();
  log->addTransmissionTargetToken("tenantA-secret-1");
  log->addTransmissionTargetToken("tenantB-secret-2");
  const auto converted = log->toCommonSchemaLogsWithFlags(2);
  ASSERT_TRUE(converted);
  ASSERT_EQ(converted->size(), 2u);
  EXPECT_EQ((*converted)[0]->transmissionTargetTokens(), (std::set<std::string>{"tenantA-secret-1"}));
  // The iKey is "o:" followed by the token's text before its first dash, so "tenantA-secret-1"
  // gives "o:tenantA".
  EXPECT_EQ((*converted)[0]->iKey, "o:tenantA");
  EXPECT_EQ((*converted)[1]->transmissionTargetTokens(), (std::set<std::string>{"tenantB-secret-2"}));
  EXPECT_EQ((*converted)[1]->iKey, "o:tenantB");
  for (const auto& cs : *converted) {
    EXPECT_EQ(cs->flags, 2);
    EXPECT_TRUE(cs->isValid());
  }
}

TEST(MSCommonSchemaConversionTest, ExtensionsComeFromTheLogAndItsDevice) {
  auto log = makeLog();
  const auto cs = log->toCommonSchemaLogForTargetToken("tenant-token", 1);
  ASSERT_TRUE(cs);
  EXPECT_EQ(cs->ver, "3.0");
  EXPECT_EQ(cs->name, "page");
  EXPECT_EQ(cs->timestamp, kTime);
  ASSERT_TRUE(cs->ext);
  EXPECT_EQ(cs->ext->protocolExt->devMake, "QEMU");
  EXPECT_EQ(cs->ext->protocolExt->devModel, "Standard PC");
  // A user id without a colon gets the "c:" prefix, so "alice" becomes "c:alice".
  EXPECT_EQ(cs->ext->userExt->localId, "c:alice");
  EXPECT_EQ(cs->ext->userExt->locale, "en-US");
  EXPECT_EQ(cs->ext->osExt->name, "Debian GNU/Linux");
  EXPECT_EQ(cs->ext->osExt->ver, "Version 12 (Build 6.1.0-18-amd64)");
  EXPECT_EQ(cs->ext->appExt->appId, "I:com.example.app");
  EXPECT_EQ(cs->ext->appExt->ver, "1.2.3");
  EXPECT_TRUE(cs->ext->appExt->locale.has_value());
  EXPECT_EQ(cs->ext->appExt->name, std::nullopt);
  EXPECT_EQ(cs->ext->appExt->userId, std::nullopt);
  EXPECT_EQ(cs->ext->netExt->provider, std::nullopt);
  EXPECT_EQ(cs->ext->sdkExt->libVer, "zerevuzev.macos-2.1.0");
  EXPECT_EQ(cs->ext->sdkExt->epoch, std::nullopt);
  EXPECT_EQ(cs->ext->sdkExt->seq, 0);
  EXPECT_EQ(cs->ext->locExt->tz, "-05:00");
  ASSERT_TRUE(cs->ext->deviceExt);
  EXPECT_EQ(cs->ext->deviceExt->localId, std::nullopt);
  EXPECT_EQ(cs->ext->metadataExt, nullptr);
  // No properties were set on the source log, so no data part is created.
  EXPECT_EQ(cs->data, nullptr);

  const MSJson json = cs->serializeToDictionary();
  // flags is present because it is 1 here, and data is absent because it is null.
  EXPECT_EQ(MSJsonKeys(json), (std::vector<std::string>{"ver", "name", "time", "iKey", "flags", "ext"}));
  EXPECT_EQ(json["time"], "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(MSJsonKeys(json["ext"]), (std::vector<std::string>{"protocol", "user", "os", "app", "sdk", "loc"}));
  EXPECT_FALSE(json.contains("type"));
  EXPECT_FALSE(json.contains("timestamp"));
}

TEST(MSCommonSchemaConversionTest, UserIdWithAColonIsUsedUnchanged) {
  // An id that already has a prefix is kept as it is rather than prefixed again.
  for (const std::string id : {"c:abc", "i:abc"}) {
    auto log = makeLog();
    log->userId = id;
    EXPECT_EQ(log->toCommonSchemaLogForTargetToken("t-1", 0)->ext->userExt->localId, id);
  }
  auto log = makeLog();
  log->userId.reset();
  // With no user id, localId stays empty rather than taking a prefix alone.
  EXPECT_EQ(log->toCommonSchemaLogForTargetToken("t-1", 0)->ext->userExt->localId, std::nullopt);
}

TEST(MSCommonSchemaFormatTest, TimeZoneOffsetsKeepTheirSign) {
  // The cases under an hour, such as -30 giving "-00:30" and -1 giving "-00:01", show that the
  // sign is kept even when the whole hours are zero.
  const std::vector<std::pair<std::int64_t, std::string>> table = {
      {0, "+00:00"},   {120, "+02:00"}, {330, "+05:30"}, {-300, "-05:00"}, {-570, "-09:30"},
      {-30, "-00:30"}, {-1, "-00:01"},  {-59, "-00:59"}, {59, "+00:59"},   {840, "+14:00"},
  };
  for (const auto& [minutes, text] : table) {
    EXPECT_EQ(MSAbstractLog::convertTimeZoneOffsetToISO8601(minutes), text) << minutes;
  }
}

TEST(MSCommonSchemaFormatTest, OsAndSdkVersionTexts) {
  EXPECT_EQ(MSAbstractLog::combineOsVersion("10.14.6", "18G87"), "Version 10.14.6 (Build 18G87)");
  EXPECT_EQ(MSAbstractLog::combineOsVersion("10.14.6", std::nullopt), "Version 10.14.6");
  // An empty build is treated the same as a missing one.
  EXPECT_EQ(MSAbstractLog::combineOsVersion("10.14.6", ""), "Version 10.14.6");
  EXPECT_EQ(MSAbstractLog::combineOsVersion(std::nullopt, std::nullopt), std::nullopt);
  // An empty version leaves the build on its own, with no "Version" part.
  EXPECT_EQ(MSAbstractLog::combineOsVersion("", "18G87"), "Build 18G87");
  EXPECT_EQ(MSAbstractLog::combineSDKLibVer("zerevuzev.macos", "2.1.0"), "zerevuzev.macos-2.1.0");
  // An empty version or a missing name gives no libVer at all.
  EXPECT_EQ(MSAbstractLog::combineSDKLibVer("zerevuzev.macos", ""), std::nullopt);
  EXPECT_EQ(MSAbstractLog::combineSDKLibVer(std::nullopt, "2.1.0"), std::nullopt);
}

TEST(MSCommonSchemaLogTest, KeyOrderIsFixedWhateverTheOrderOfSetting) {
  // The fields are set in roughly the reverse of their serialized order, so the key order cannot
  // come from the order of setting.
  MSCommonSchemaLog log;
  log.data = std::make_shared<MSCSData>();
  log.data->properties = MSJson::parse(R"({"k":1})");
  log.ext = std::make_shared<MSCSExtensions>();
  log.flags = 0;
  log.iKey = "o:x";
  log.timestamp = kTime;
  log.name = "n";
  log.ver = "3.0";
  const MSJson json = log.serializeToDictionary();
  // flags is left out while it is 0, and ext is kept as an empty object.
  EXPECT_EQ(MSJsonKeys(json), (std::vector<std::string>{"ver", "name", "time", "iKey", "ext", "data"}));
  EXPECT_EQ(json["ext"], MSJson::object());
  log.flags = 1;
  // Once non-zero, flags takes index 4, between iKey and ext.
  EXPECT_EQ(MSJsonKeys(log.serializeToDictionary())[4], "flags");
}

TEST(MSCommonSchemaLogTest, ValidityNeedsTimeVersionAndName) {
  MSCommonSchemaLog log;
  log.timestamp = kTime;
  log.ver = "3.0";
  EXPECT_FALSE(log.isValid());
  log.name = "n";
  // Time, version and name are enough, because the base log's own requirements do not apply here.
  EXPECT_TRUE(log.isValid());  // no type and no device needed
  log.timestamp.reset();
  EXPECT_FALSE(log.isValid());
}

TEST(MSCommonSchemaLogTest, EqualityComparesItsOwnFieldsToo) {
  auto a = makeLog()->toCommonSchemaLogForTargetToken("t-1", 1);
  auto b = makeLog()->toCommonSchemaLogForTargetToken("t-1", 1);
  EXPECT_TRUE(a->isEqual(*b));
  EXPECT_EQ(a->hash(), b->hash());
  // popSample and a nested extension field each break equality, so both the log's own fields and
  // its extensions are compared.
  b->popSample = 10;
  EXPECT_FALSE(a->isEqual(*b));
  b->popSample = 0;
  b->ext->locExt->tz = "+01:00";
  EXPECT_FALSE(a->isEqual(*b));
  // An abstract log is never equal to a Common Schema log, even one made from the same data.
  EXPECT_FALSE(a->isEqual(*makeLog()));
}

}  // namespace
