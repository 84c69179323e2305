// Every telemetry class goes through the keyed archiver and comes back as the same class with
// equal fields; damaged archives fail with an error, never a crash.
#include "telemetry/ZerEvuzev/Model/MSDeviceHistoryInfo.h"
#include "telemetry/ZerEvuzev/Model/MSHistoryInfo.h"
#include "telemetry/ZerEvuzev/Model/CommonSchema/MSCommonSchemaLog.h"
#include "telemetry/ZerEvuzev/Model/MSArchiving.h"
#include "telemetry/ZerEvuzev/Model/MSCustomProperties.h"
#include "telemetry/ZerEvuzev/Model/MSTypedProperty.h"

#include "telemetry/support/MSGoldenModels.h"
#include "telemetry/support/MSTelemetryTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace {

using namespace std::chrono_literals;

// The nanosecond part, 123456789 ns, lets the round trip show that timestamps keep precision below
// a millisecond.
const vx::Date kTime = vx::Date(std::chrono::seconds(1'700'000'000)) + 123456789ns;

// Fills every base field on any log type. It keeps a type that the subclass already set and uses
// someType only when none is set, then returns the same pointer.
template <class T>
std::shared_ptr<T> withBase(std::shared_ptr<T> log) {
  log->type = log->type.value_or("someType");
  log->timestamp = kTime;
  log->sid = "sid";
  log->distributionGroupId = "dg";
  log->userId = "user";
  log->device = MSTestDevice();
  return log;
}

// One parameter row: the class name the object must report and a factory for a fresh object, so
// each test gets its own copy to change or damage.
struct ModelCase {
  std::string name;
  std::function<std::shared_ptr<MSSerializableObject>()> make;
};

// One case per archivable model class, each with its optional fields filled so that a round trip
// has values it could lose.
std::vector<ModelCase> modelCases() {
  return {
      {"MSWrapperSdk", [] { return std::make_shared<MSWrapperSdk>("1", "name", "rt", "label", "key", "hash"); }},
      {"MSDevice",
       [] {
         auto device = MSTestDevice();
         device->wrapperSdkName = "wrapper";
         // Optional device fields beyond the shared test device, so these are archived as well.
         device->osApiLevel = 33;
         device->carrierCountry = "AT";
         return device;
       }},
      {"MSAbstractLog", [] { return withBase(std::make_shared<MSAbstractLog>()); }},
      {"MSLogWithProperties",
       [] {
         auto log = withBase(std::make_shared<MSLogWithProperties>());
         log->properties = std::map<std::string, std::string>{{"a", "1"}, {"b", "2/3"}};
         return log;
       }},
      {"MSStartServiceLog",
       [] {
         auto log = withBase(std::make_shared<MSStartServiceLog>());
         log->services = std::vector<std::string>{"Analytics", "Crashes"};
         return log;
       }},
      {"MSCustomPropertiesLog",
       [] {
         auto log = withBase(std::make_shared<MSCustomPropertiesLog>());
         // One value of each kind, an empty Value among them, so the archive coding of every kind
         // is exercised.
         log->properties = vx::ValueMap{{"s", vx::Value("t")},  {"n", vx::Value(1)},     {"d", vx::Value(2.5)},
                                        {"b", vx::Value(true)}, {"t", vx::Value(kTime)}, {"clear", vx::Value()}};
         return log;
       }},
      {"MSStringTypedProperty",
       [] {
         auto p = std::make_shared<MSStringTypedProperty>();
         p->name = "n";
         p->value = "v";
         return p;
       }},
      {"MSLongTypedProperty",
       [] {
         auto p = std::make_shared<MSLongTypedProperty>();
         p->name = "n";
         // INT64_MIN checks that the most negative value survives; -0.125 below is exact in
         // binary, so comparing it exactly after the round trip is sound.
         p->value = INT64_MIN;
         return p;
       }},
      {"MSDoubleTypedProperty",
       [] {
         auto p = std::make_shared<MSDoubleTypedProperty>();
         p->name = "n";
         p->value = -0.125;
         return p;
       }},
      {"MSDateTimeTypedProperty",
       [] {
         auto p = std::make_shared<MSDateTimeTypedProperty>();
         p->name = "n";
         p->value = kTime;
         return p;
       }},
      {"MSBooleanTypedProperty",
       [] {
         auto p = std::make_shared<MSBooleanTypedProperty>();
         p->name = "n";
         p->value = true;
         return p;
       }},
      // Every field set, as the golden file pins it.
      {"MSCommonSchemaLog", [] { return MSGoldenCommonSchemaLog(); }},
      {"MSCSExtensions", [] { return MSGoldenExtensions(); }},
      {"MSMetadataExtension", [] { return MSGoldenMetadataExt(); }},
      {"MSProtocolExtension", [] { return MSGoldenProtocolExt(); }},
      {"MSUserExtension", [] { return MSGoldenUserExt(); }},
      {"MSDeviceExtension", [] { return MSGoldenDeviceExt(); }},
      {"MSOSExtension", [] { return MSGoldenOSExt(); }},
      {"MSAppExtension", [] { return MSGoldenAppExt(); }},
      {"MSNetExtension", [] { return MSGoldenNetExt(); }},
      {"MSSDKExtension", [] { return MSGoldenSDKExt(); }},
      {"MSLocExtension", [] { return MSGoldenLocExt(); }},
      {"MSCSData",
       [] {
         auto data = std::make_shared<MSCSData>();
         // Nested arrays and objects inside the properties JSON must come back unchanged.
         data->properties = MSJson::parse(R"({"a":[1,2],"baseData":{"x":true}})");
         return data;
       }},
  };
}

// Runs over modelCases; the instantiation below names each test after its class.
class MSModelArchiveTest : public testing::TestWithParam<ModelCase> {};

TEST_P(MSModelArchiveTest, RoundTripsWithItsClassAndFields) {
  const auto original = GetParam().make();
  // Checks the row itself: the factory must build the class that the row names.
  ASSERT_EQ(original->className(), GetParam().name);
  auto data = MSArchivedData(*original);
  ASSERT_TRUE(data) << data.error();
  auto decoded = MSUnarchiveObject<MSSerializableObject>(data.value());
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded.value()->className(), GetParam().name);
  const MSSerializableObject& decodedObject = *decoded.value();
  const MSSerializableObject& originalObject = *original;
  // Comparing typeid of the dereferenced objects checks the dynamic class, so decoding into a base
  // class with equal fields would still fail.
  EXPECT_EQ(typeid(decodedObject), typeid(originalObject));
  // Checked in both directions, so neither side's isEqual alone decides.
  EXPECT_TRUE(decoded.value()->isEqual(*original));
  EXPECT_TRUE(original->isEqual(*decoded.value()));
  EXPECT_EQ(decoded.value()->hash(), original->hash());
  EXPECT_EQ(decoded.value()->serializeToDictionary(), original->serializeToDictionary());
}

TEST_P(MSModelArchiveTest, EveryTruncationOfTheArchiveFailsCleanly) {
  auto data = MSArchivedData(*GetParam().make());
  ASSERT_TRUE(data);
  // Every prefix from empty to one byte short must be rejected: for an archive of n bytes that is
  // n attempts, of lengths 0 to n-1.
  for (std::size_t length = 0; length < data->size(); ++length) {
    vx::Bytes truncated(data->begin(), data->begin() + static_cast<long>(length));
    EXPECT_FALSE(MSUnarchiveObject<MSSerializableObject>(truncated)) << "length " << length;
  }
}

TEST_P(MSModelArchiveTest, FlippedBytesNeverCrash) {
  auto data = MSArchivedData(*GetParam().make());
  ASSERT_TRUE(data);
  // The fixed seed makes the damaged positions and bytes the same on every run.
  std::mt19937 random(42);
  for (int round = 0; round < 100; ++round) {
    vx::Bytes damaged = *data;
    // 1 + random() % (size - 1) spans 1 to size-1, so byte 0 is never changed; with 50 bytes the
    // position runs from 1 to 49.
    const std::size_t at = 1 + random() % (damaged.size() - 1);
    // The new byte may equal the old one, so some rounds change nothing.
    damaged[at] = static_cast<std::uint8_t>(random());
    // Either an error or some object; never a crash or a sanitizer report.
    auto decoded = MSUnarchiveObject<MSSerializableObject>(damaged);
    // Any object that does decode is serialized, so all of its fields are read.
    if (decoded) (void)decoded.value()->serializeToDictionary();
  }
}

// Each generated test takes the class name as its suffix, for example
// AllModels/MSModelArchiveTest.RoundTripsWithItsClassAndFields/MSDevice.
INSTANTIATE_TEST_SUITE_P(AllModels, MSModelArchiveTest, testing::ValuesIn(modelCases()),
                         [](const auto& info) { return info.param.name; });

// The tag and the transmission target tokens are not archived, while the other base fields and the
// device come back.
TEST(MSArchiveTest, LogsLoseTagAndTargetTokens) {
  auto log = withBase(std::make_shared<MSAbstractLog>());
  log->tag = std::make_shared<int>(1);
  log->addTransmissionTargetToken("token");
  auto data = MSArchivedData(*log);
  ASSERT_TRUE(data);
  auto decoded = MSUnarchiveObject<MSAbstractLog>(data.value());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded.value()->tag, nullptr);
  EXPECT_TRUE(decoded.value()->transmissionTargetTokens().empty());
  EXPECT_EQ(decoded.value()->timestamp, kTime);  // full precision kept
  EXPECT_EQ(decoded.value()->sid, "sid");
  EXPECT_TRUE(decoded.value()->device->isEqual(*log->device));
}

TEST(MSArchiveTest, HistoryEntriesRoundTripWithTheirKeys) {
  // Five seconds after kTime, so the start time and the expiry differ and swapping them would be
  // caught.
  const auto when = kTime + 5s;
  const vx::ArchivableArray entries = {
      std::make_shared<MSHistoryInfo>(when),
      std::make_shared<MSSessionHistoryInfo>(when, "session"),
      std::make_shared<MSUserIdHistoryInfo>(when, "user"),
      std::make_shared<MSAuthTokenInfo>("token", "account", kTime, when),
      std::make_shared<MSDeviceHistoryInfo>(when, MSTestDevice()),
      std::make_shared<MSSessionHistoryInfo>(std::nullopt, std::nullopt),
  };
  // The whole array is archived as one blob and decoded as a list of the common base type, each
  // element keeping its own class.
  auto data = MSArchivedData(entries);
  ASSERT_TRUE(data);
  auto decoded = MSUnarchiveObjects<vx::Archivable>(data.value());
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_EQ(decoded->size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ((*decoded)[i]->className(), entries[i]->className());
  }
  EXPECT_EQ(std::dynamic_pointer_cast<MSHistoryInfo>((*decoded)[0])->timestamp, when);
  EXPECT_EQ(std::dynamic_pointer_cast<MSSessionHistoryInfo>((*decoded)[1])->sessionId, "session");
  EXPECT_EQ(std::dynamic_pointer_cast<MSUserIdHistoryInfo>((*decoded)[2])->userId, "user");
  const auto token = std::dynamic_pointer_cast<MSAuthTokenInfo>((*decoded)[3]);
  EXPECT_EQ(token->authToken(), "token");
  EXPECT_EQ(token->accountId(), "account");
  EXPECT_EQ(token->startTime(), kTime);
  EXPECT_EQ(token->expiresOn(), when);
  const auto device = std::dynamic_pointer_cast<MSDeviceHistoryInfo>((*decoded)[4]);
  EXPECT_TRUE(device->device->isEqual(*MSTestDevice()));
  const auto empty = std::dynamic_pointer_cast<MSSessionHistoryInfo>((*decoded)[5]);
  // The entry with both fields unset must decode them as nullopt, not as default values.
  EXPECT_EQ(empty->timestamp, std::nullopt);
  EXPECT_EQ(empty->sessionId, std::nullopt);
}

TEST(MSArchiveTest, WrongClassesAndGarbageAreErrors) {
  auto data = MSArchivedData(MSStartServiceLog());
  ASSERT_TRUE(data);
  // Decoding asks for a class: the start-service archive is refused as a custom properties log.
  EXPECT_FALSE(MSUnarchiveObject<MSCustomPropertiesLog>(data.value()));
  EXPECT_TRUE(MSUnarchiveObject<MSAbstractLog>(data.value()));  // a subclass is a log
  // Empty input and a short run of unrelated bytes are both errors.
  EXPECT_FALSE(MSUnarchiveObject<MSAbstractLog>(vx::Bytes{}));
  EXPECT_FALSE(MSUnarchiveObject<MSAbstractLog>(vx::Bytes{0x01, 0xff, 0x00, 0x13}));
  // Reading the single-log archive as a list of session history entries fails as well.
  EXPECT_FALSE(MSUnarchiveObjects<MSSessionHistoryInfo>(data.value()));
}

// A class whose archive holds a "device" that is not a device, or properties that are not a
// dictionary of strings: decoding must fail, not take the wrong value.
class Impostor : public vx::Archivable {
 public:
  // Takes the class name to report and a callback that writes whatever fields it likes, so the
  // archive carries that name over the wrong content.
  Impostor(std::string name, std::function<void(vx::KeyedArchiver&)> encode)
      : name_(std::move(name)), encode_(std::move(encode)) {}
  // Reporting a borrowed class name makes the unarchiver build that class from these fields.
  std::string className() const override { return name_; }
  void encodeWithCoder(vx::KeyedArchiver& coder) const override { encode_(coder); }

 private:
  std::string name_;
  std::function<void(vx::KeyedArchiver&)> encode_;
};

TEST(MSArchiveTest, FieldsOfTheWrongTypeFailTheWholeArchive) {
  // Each case puts one key the named class reads under the wrong type: a log where a device
  // belongs, a number for the type, a map of numbers for string properties, strings where a list
  // or map belongs, an array for the data properties, a user extension under os, and a list of
  // numbers for ticketKeys.
  const std::vector<Impostor> impostors = {
      Impostor("MSAbstractLog",
               [](vx::KeyedArchiver& c) {
                 MSStartServiceLog log;
                 c.encodeObject(&log, "device");
               }),
      Impostor("MSAbstractLog", [](vx::KeyedArchiver& c) { c.encodeInt64(5, "type"); }),
      Impostor("MSLogWithProperties",
               [](vx::KeyedArchiver& c) {
                 c.encodeValue(vx::ValueMap{{"a", vx::Value(1)}}, "properties");
               }),
      Impostor("MSStartServiceLog", [](vx::KeyedArchiver& c) { c.encodeString("x", "services"); }),
      Impostor("MSCustomPropertiesLog", [](vx::KeyedArchiver& c) { c.encodeString("x", "properties"); }),
      Impostor("MSCSData", [](vx::KeyedArchiver& c) { c.encodeValue(vx::ValueArray{}, "properties"); }),
      Impostor("MSCSExtensions",
               [](vx::KeyedArchiver& c) {
                 MSUserExtension user;
                 c.encodeObject(&user, "os");
               }),
      Impostor("MSProtocolExtension",
               [](vx::KeyedArchiver& c) { c.encodeValue(vx::ValueArray{vx::Value(1)}, "ticketKeys"); }),
  };
  for (const auto& impostor : impostors) {
    auto data = MSArchivedData(impostor);
    ASSERT_TRUE(data);
    auto decoded = MSUnarchiveObject<vx::Archivable>(data.value());
    ASSERT_FALSE(decoded) << impostor.className();
    // The error code names the type mismatch, so a failure for some other reason would not pass.
    EXPECT_EQ(decoded.error().code, vx::kArchiveErrorWrongType) << impostor.className();
  }
}

}  // namespace
