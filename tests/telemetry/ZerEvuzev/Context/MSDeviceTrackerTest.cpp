/*
 * Checks MSDeviceTracker against a fake platform and a virtual clock. It covers the device
 * snapshot the tracker builds and caches, and the history of snapshots it keeps in user defaults:
 * capped, reloaded on the next launch and cleared on request. It also covers lookup of the
 * snapshot current at a given time, and concurrent use. Table tests check the locale-text and
 * minute time-zone helpers on their own, and one test reads the real Linux machine through the
 * default provider. Fixture tests reset the shared instance before and after, and makeTracker
 * reads the defaults and platform members, so a test can swap either beforehand.
 */
#include "telemetry/ZerEvuzev/Context/MSDeviceTracker.h"

#include "platform/foundation/Clock.h"
#include "telemetry/support/MSTelemetryTestSupport.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A fixed start lets history timestamps be compared exactly as kStart plus whole seconds.
const vx::Date kStart = vx::Date(std::chrono::seconds(1'700'000'000));

class MSDeviceTrackerTest : public testing::Test {
 protected:
  void SetUp() override { MSDeviceTracker::resetSharedInstance(); }
  void TearDown() override { MSDeviceTracker::resetSharedInstance(); }

  std::shared_ptr<MSDeviceTracker> makeTracker() { return std::make_shared<MSDeviceTracker>(defaults, platform); }

  // The clock stays at kStart until time.advance moves it, so each snapshot's timestamp is known
  // in advance.
  vx::ScopedVirtualTime time{kStart};
  // Each MSTestDefaults() call yields an instance over the same file, which is how a later
  // "launch" sees an earlier one's history.
  std::shared_ptr<MSUserDefaults> defaults = MSTestDefaults();
  std::shared_ptr<MSFakePlatformInfo> platform = std::make_shared<MSFakePlatformInfo>();
};

// The expected values are the fake platform's. A screen set as 2880 by 1800 is reported as
// "1800x2880". Absent optionals are left out of the serialized dictionary, and timeZoneOffset
// stays an integer number of minutes.
TEST_F(MSDeviceTrackerTest, BuildsTheSnapshotFromThePlatformAndCachesIt) {
  MSDeviceTracker::setScreenSize(2880, 1800);
  auto tracker = makeTracker();
  const auto device = tracker->device();
  ASSERT_TRUE(device);
  EXPECT_TRUE(device->isValid());
  EXPECT_EQ(device->sdkName, "zerevuzev.macos");
  EXPECT_EQ(device->sdkVersion, "2.1.0");
  EXPECT_EQ(device->model, "Standard PC (Q35 + ICH9, 2009)");
  EXPECT_EQ(device->oemName, "QEMU");
  EXPECT_EQ(device->osName, "Debian GNU/Linux");
  EXPECT_EQ(device->osVersion, "12");
  EXPECT_EQ(device->osBuild, "6.1.0-18-amd64");
  EXPECT_EQ(device->locale, "en_US");
  EXPECT_EQ(device->timeZoneOffset, -300);
  EXPECT_EQ(device->screenSize, "1800x2880");
  EXPECT_EQ(device->appVersion, "1.2.3");
  EXPECT_EQ(device->appBuild, "123");
  EXPECT_EQ(device->appNamespace, "com.example.app");
  EXPECT_EQ(device->carrierName, std::nullopt);
  EXPECT_EQ(device->osApiLevel, std::nullopt);
  // Cached: the same object until something that goes into it changes.
  EXPECT_EQ(tracker->device(), device);
  // The repeated device() call returned the cached object and added no history entry.
  EXPECT_EQ(tracker->deviceHistory().size(), 1u);

  const MSJson json = device->serializeToDictionary();
  EXPECT_FALSE(json.contains("osApiLevel"));
  EXPECT_FALSE(json.contains("carrierName"));
  EXPECT_TRUE(json["timeZoneOffset"].is_number_integer());
  EXPECT_EQ(json["timeZoneOffset"], -300);
}

// The tracker's entry at kStart plus five forced rebuilds make six entries. The cap drops the
// oldest, leaving kStart + 1s through kStart + 5s.
TEST_F(MSDeviceTrackerTest, SixRebuildsKeepTheNewestFive) {
  auto tracker = makeTracker();
  for (int i = 0; i < 5; ++i) {
    time.advance(1s);
    // Forces the next device() call to build a new snapshot even though no input changed.
    MSDeviceTracker::refreshDeviceNextTime();
    tracker->device();
  }
  const auto history = tracker->deviceHistory();
  ASSERT_EQ(history.size(), 5u);
  EXPECT_EQ(history.front().timestamp, kStart + 1s);
  EXPECT_EQ(history.back().timestamp, kStart + 5s);
}

// deviceForTimestamp takes the newest entry strictly older than the time, falling back to the
// oldest entry. So kStart - 1s and kStart both give first, kStart + 10s still gives first, and
// only kStart + 11s gives second. nullopt gives the current snapshot.
TEST_F(MSDeviceTrackerTest, DeviceForTimestampPicksTheDeviceCurrentAtThatTime) {
  auto tracker = makeTracker();  // entry at kStart
  const auto first = tracker->device();
  time.advance(10s);
  // A new country code counts as a changed input, so the next device() builds a second snapshot
  // without refreshDeviceNextTime.
  MSDeviceTracker::setCountryCode("AT");  // entry at kStart + 10s
  const auto second = tracker->device();
  ASSERT_NE(first, second);
  EXPECT_EQ(second->carrierCountry, "AT");
  EXPECT_EQ(first->carrierCountry, std::nullopt);
  EXPECT_EQ(tracker->deviceHistory().size(), 2u);

  EXPECT_EQ(tracker->deviceForTimestamp(kStart - 1s), first);    // before the oldest
  EXPECT_EQ(tracker->deviceForTimestamp(kStart), first);         // equal to the oldest
  EXPECT_EQ(tracker->deviceForTimestamp(kStart + 5s), first);    // between
  EXPECT_EQ(tracker->deviceForTimestamp(kStart + 10s), first);   // equal to a later entry
  EXPECT_EQ(tracker->deviceForTimestamp(kStart + 11s), second);  // after the newest
  EXPECT_EQ(tracker->deviceForTimestamp(std::nullopt), second);  // the current snapshot
}

// The first tracker's entry survives in defaults. After a reset, 60 seconds and an OS version
// change, the new tracker loads that one entry, then adds a snapshot for version 13. The entry
// read back at kStart + 30s is compared by isEqual, not by pointer.
TEST_F(MSDeviceTrackerTest, HistoryCarriesOverToTheNextLaunch) {
  std::shared_ptr<MSDevice> oldDevice;
  {
    auto tracker = makeTracker();
    oldDevice = tracker->device();
  }
  MSDeviceTracker::resetSharedInstance();
  time.advance(60s);
  platform->version = "13";
  defaults = MSTestDefaults();  // a fresh instance over the same file
  auto tracker = makeTracker();
  ASSERT_EQ(tracker->deviceHistory().size(), 1u);  // loaded, nothing built yet
  const auto newDevice = tracker->device();
  EXPECT_EQ(newDevice->osVersion, "13");
  EXPECT_EQ(tracker->deviceHistory().size(), 2u);
  const auto then = tracker->deviceForTimestamp(kStart + 30s);
  ASSERT_TRUE(then);
  EXPECT_TRUE(then->isEqual(*oldDevice));
  EXPECT_EQ(then->osVersion, "12");
}

// clearDevices empties the history and removes its key from defaults. The next device() call adds
// one entry and writes the key again.
TEST_F(MSDeviceTrackerTest, ClearDevicesLeavesOneEntryAfterTheNextSnapshot) {
  auto tracker = makeTracker();
  time.advance(1s);
  MSDeviceTracker::refreshDeviceNextTime();
  tracker->device();
  ASSERT_EQ(tracker->deviceHistory().size(), 2u);
  tracker->clearDevices();
  EXPECT_TRUE(tracker->deviceHistory().empty());
  EXPECT_FALSE(defaults->objectForKey(MSDeviceTracker::kHistoryKey));
  tracker->device();
  EXPECT_EQ(tracker->deviceHistory().size(), 1u);
  EXPECT_TRUE(defaults->objectForKey(MSDeviceTracker::kHistoryKey));
}

// Bytes that cannot be read as a history are ignored, leaving just the entry the new tracker
// makes.
TEST_F(MSDeviceTrackerTest, UnreadableHistoryIsTreatedAsNone) {
  defaults->setObject(vx::Value(vx::Bytes{1, 2, 3, 4}), MSDeviceTracker::kHistoryKey);
  auto tracker = makeTracker();
  EXPECT_EQ(tracker->deviceHistory().size(), 1u);
}

// Setting a wrapper SDK is a changed input, so the next call builds a new snapshot that includes
// it.
TEST_F(MSDeviceTrackerTest, WrapperSdkGoesIntoTheNextSnapshot) {
  auto tracker = makeTracker();
  const auto before = tracker->device();
  MSDeviceTracker::setWrapperSdk(
      std::make_shared<MSWrapperSdk>("1.0", "wrapper", "rt", std::nullopt, std::nullopt, std::nullopt));
  const auto after = tracker->device();
  ASSERT_NE(before, after);
  EXPECT_EQ(after->wrapperSdkName, "wrapper");
  EXPECT_EQ(after->serializeToDictionary().begin().key(), "wrapperSdkVersion");
}

// Two threads force rebuilds, 60 in all, while two read by timestamp and check that the size stays
// within the cap. With that many rebuilds, the history ends exactly full.
TEST_F(MSDeviceTrackerTest, HistoryReadsAndRebuildsFromManyThreadsAreSafe) {
  auto tracker = makeTracker();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&tracker, i] {
      for (int k = 0; k < 30; ++k) {
        if (i % 2 == 0) {
          MSDeviceTracker::refreshDeviceNextTime();
          EXPECT_TRUE(tracker->device());
        } else {
          EXPECT_TRUE(tracker->deviceForTimestamp(kStart + std::chrono::seconds(k)));
          EXPECT_LE(tracker->deviceHistory().size(), MSDeviceTracker::kMaxDevicesHistoryCount);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(tracker->deviceHistory().size(), MSDeviceTracker::kMaxDevicesHistoryCount);
}

// The table shows the rules. The first non-empty preferred language wins, and it takes a country
// from the current locale when it has none. An encoding suffix is dropped, "@latin" becomes the
// script "-Latn", and C, POSIX, empty or C.UTF-8 fall back to en_US.
TEST(MSDeviceLocaleTest, LocaleTextFromTheEnvironment) {
  struct Case {
    std::vector<std::string> preferred;
    std::string current;
    std::string expected;
  };
  const std::vector<Case> table = {
      {{}, "en_US.UTF-8", "en_US"},
      {{"zh-Hans-CN"}, "en_US.UTF-8", "zh-Hans_CN"},
      {{"zh-Hans"}, "zh_CN.UTF-8", "zh-Hans_CN"},
      {{"de"}, "de_AT.UTF-8", "de_AT"},
      {{"fr"}, "C", "fr"},  // no country anywhere: no "_" part
      {{}, "sr_RS.UTF-8@latin", "sr-Latn_RS"},
      {{}, "C", "en_US"},  // C locale: a valid fallback
      {{}, "POSIX", "en_US"},
      {{}, "", "en_US"},
      {{"C"}, "C.UTF-8", "en_US"},
      {{"", "pt_BR"}, "en_US", "pt_BR"},
      {{}, "es_419.UTF-8", "es_419"},
  };
  // Each failure prints the current-locale input to identify the case.
  for (const auto& c : table) {
    EXPECT_EQ(MSDeviceTracker::localeText(c.preferred, c.current), c.expected) << c.current;
  }
}

// Seconds east of UTC become whole minutes: -5 h gives -300 and +5:30 gives 330. -59 s gives 0, so
// the division truncates toward zero rather than flooring to -1.
TEST(MSDeviceLocaleTest, TimeZoneOffsetKeepsMinutesAndSign) {
  EXPECT_EQ(MSDeviceTracker::timeZoneOffset(-5 * 3600), -300);
  EXPECT_EQ(MSDeviceTracker::timeZoneOffset(5 * 3600 + 1800), 330);
  EXPECT_EQ(MSDeviceTracker::timeZoneOffset(-30 * 60), -30);
  EXPECT_EQ(MSDeviceTracker::timeZoneOffset(-59), 0);
  EXPECT_EQ(MSDeviceTracker::timeZoneOffset(0), 0);
}

// The real Linux machine, read through the default provider.
std::optional<std::string> osReleaseName() {
  // Returns NAME from the first os-release file that exists. If that file has no NAME line, the
  // loop still stops there, so nullopt means the expected name is "Linux".
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("NAME=", 0) == 0) {
        std::string value = line.substr(5);
        // A quoted value loses its first and last character, so NAME="A B" yields A B.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\''))
          value = value.substr(1, value.size() - 2);
        return value;
      }
    }
    // Breaks after a file that opened but had no NAME, so the second path is read only when the
    // first is absent.
    if (in.is_open() || std::ifstream(path).good()) break;
  }
  return std::nullopt;
}

// Trailing spaces and newlines are trimmed. A missing file or a blank line gives nullopt, which
// the test expects to match an unset device field.
std::optional<std::string> firstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == ' ' || line.back() == '\n')) line.pop_back();
  if (line.empty()) return std::nullopt;
  return line;
}

// With LANG=C and the other locale variables removed, the locale falls back to en_US. LANG is
// restored right after the snapshot, before any ASSERT can return early.
TEST(MSDeviceRealMachineTest, DeviceDescribesTheRunningLinuxMachine) {
  MSDeviceTracker::resetSharedInstance();
  const char* savedLang = std::getenv("LANG");
  const std::string lang = savedLang != nullptr ? savedLang : "";
  setenv("LANG", "C", 1);
  unsetenv("LANGUAGE");
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");

  MSDeviceTracker tracker(MSTestDefaults());
  const auto device = tracker.device();
  if (savedLang != nullptr)
    setenv("LANG", lang.c_str(), 1);
  else
    unsetenv("LANG");

  ASSERT_TRUE(device);
  EXPECT_TRUE(device->isValid()) << device->serializeToDictionary().dump();
  EXPECT_EQ(device->locale, "en_US");
  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  EXPECT_EQ(device->osBuild, std::string(names.release));
  EXPECT_EQ(device->osName, osReleaseName().value_or("Linux"));
  EXPECT_EQ(device->oemName, firstLine("/sys/class/dmi/id/sys_vendor"));
  EXPECT_EQ(device->model, firstLine("/sys/class/dmi/id/product_name"));
  EXPECT_NE(device->oemName, "Apple");
  EXPECT_NE(device->osName, "macOS");
  EXPECT_EQ(device->screenSize, "0x0");  // no screen handed in
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_gmtoff is seconds east of UTC, so dividing by 60 gives the same minutes the tracker
  // reports.
  EXPECT_EQ(device->timeZoneOffset, local.tm_gmtoff / 60);
  MSDeviceTracker::resetSharedInstance();
}

}  // namespace
