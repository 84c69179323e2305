// SDK start-up and the service base: secret strings, service order, the environment switch,
// storage-size rules, the persisted enabled state and install id, and a start-service log that
// reaches the local service with the machine's real reachability.
#include "telemetry/ZerEvuzev/Core/MSZerEvuzev.h"

#include "telemetry/ZerEvuzev/Context/MSUserDefaults.h"
#include "telemetry/ZerEvuzev/Storage/MSLogDBStorage.h"
#include "telemetry/ZerEvuzev/Util/MSLogger.h"
#include "telemetry/ZerEvuzev/Util/MSUtility.h"
#include "telemetry/support/MSTelemetryTestSupport.h"

#include "platform/foundation/Clock.h"
#include "tools/devservice/DevService.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace {

// A minimal service whose group, name, log tag, class name and unit configuration all come from
// one name; its priority and whether it needs a secret are set per instance. The refusal log names
// the class, so "Crashes" appears there as "MSCrashes".
class TestService : public MSServiceAbstract {
 public:
  TestService(std::string name, int priority, bool requiresSecret)
      : name_(std::move(name)), priority_(priority), requiresSecret_(requiresSecret) {}
  std::string groupId() const override { return name_; }
  std::string serviceName() const override { return name_; }
  std::string logTag() const override { return "ZerEvuzev" + name_; }
  std::string className() const override { return "MS" + name_; }
  std::shared_ptr<MSChannelUnitConfiguration> channelUnitConfiguration() const override {
    return std::make_shared<MSChannelUnitConfiguration>(name_);
  }
  int initializationPriority() const override { return priority_; }
  bool isAppSecretRequired() const override { return requiresSecret_; }

 private:
  std::string name_;
  int priority_;
  bool requiresSecret_;
};

// Records the SDK's log lines at or above a level.
class LogLines {
 public:
  // Installs its handler on construction, replacing any other, and resets the logger on
  // destruction; the mutex guards the lines because the handler may be called from other threads.
  explicit LogLines(MSLogLevel atLeast = MSLogLevel::Verbose) {
    MSLogger::setLogHandler([this, atLeast](const MSLogMessageProvider& message, MSLogLevel level, const std::string&,
                                            const char*, const char*, unsigned) {
      // Lower levels are dropped before the message is built, so the provider is called only for
      // kept lines.
      if (level < atLeast) return;
      std::lock_guard lock(mutex_);
      lines_.push_back(message());
    });
  }
  ~LogLines() { MSLogger::resetForTesting(); }
  bool contains(const std::string& text) {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      if (line == text) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Replaces the shared instance and waits until the old one's store and logs queue are gone: work it
// still had queued would otherwise reach the store file of a later test, which deletes and
// recreates it. The caller has let go of the services it started (they hold channel units).
void resetSharedInstanceAndWait() {
  // Weak references watch the old store and queue without keeping them alive.
  std::weak_ptr<MSStorage> storage;
  std::weak_ptr<vx::DispatchQueue> queue;
  if (auto group = MSZerEvuzev::sharedInstance()->channelGroup()) {
    storage = group->storage();
    queue = group->logsDispatchQueue();
  }
  MSZerEvuzev::resetSharedInstance();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Polls every 1 ms for up to 60 s and ends as soon as both are gone.
  while (!(storage.expired() && queue.expired()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(storage.expired() && queue.expired()) << "an earlier instance's store or queue is still alive";
}

class MSZerEvuzevTest : public ::testing::Test {
 protected:
  // Waits for the previous instance to go, clears every stored flag these tests touch, including
  // those of the First and Second services built later, and removes the environment switch.
  void SetUp() override {
    resetSharedInstanceAndWait();
    auto defaults = MSUserDefaults::shared();
    for (const char* key : {"MSZerEvuzevIsEnabled", "MSInstallId", "kMSAnalyticsIsEnabledKey", "kMSCrashesIsEnabledKey",
                            "kMSFirstIsEnabledKey", "kMSSecondIsEnabledKey"}) {
      defaults->removeObjectForKey(key);
    }
    unsetenv("ZER_EVUZEV_DISABLE");
    // Crashes outranks analytics (999 over 500) and needs a secret, matching the ordering and
    // refusal cases below.
    analytics = std::make_shared<TestService>("Analytics", 500, false);
    crashes = std::make_shared<TestService>("Crashes", 999, true);
  }
  void TearDown() override {
    unsetenv("ZER_EVUZEV_DISABLE");
    analytics.reset();
    crashes.reset();
    resetSharedInstanceAndWait();
    MSLogger::resetForTesting();
  }

  std::shared_ptr<TestService> analytics;
  std::shared_ptr<TestService> crashes;
};

TEST_F(MSZerEvuzevTest, SecretStringsConfigureSecretAndToken) {
  // The parts are separated by ";"; both services start because a secret is present.
  MSZerEvuzev::start(std::string("appsecret=secret-1;target=token-1"), {analytics, crashes});
  auto sdk = MSZerEvuzev::sharedInstance();
  EXPECT_EQ(sdk->appSecret(), "secret-1");
  EXPECT_EQ(sdk->defaultTransmissionTargetToken(), "token-1");
  EXPECT_TRUE(MSZerEvuzev::isConfigured());
  EXPECT_TRUE(crashes->isStarted());
  EXPECT_TRUE(analytics->isStarted());
}

TEST_F(MSZerEvuzevTest, ATokenOnlyStartsOnlyServicesWithoutASecret) {
  LogLines lines(MSLogLevel::Error);
  // Only a target part: no app secret, so only the service that needs none starts.
  MSZerEvuzev::start(std::string("target=token-only"), {analytics, crashes});
  auto sdk = MSZerEvuzev::sharedInstance();
  EXPECT_FALSE(sdk->appSecret());
  EXPECT_TRUE(analytics->isStarted());
  EXPECT_FALSE(crashes->isStarted());
  EXPECT_TRUE(lines.contains(
      "Cannot start service MSCrashes. Rev Ererav was started without app secret, but the service requires it."));
}

// Malformed secret strings configure no secret: a logged refusal for services that need one,
// never a crash.
TEST_F(MSZerEvuzevTest, MalformedSecretStringsAreRefusedNotFatal) {
  // Empty strings, separators only, keys with empty values, raw non-ASCII bytes and a
  // 100000-character run of separators.
  const std::string cases[] = {"",
                               ";",
                               ";;;",
                               "appsecret=",
                               "target=",
                               "appsecret=;target=",
                               "=;=",
                               std::string("caf\xe9\xff;target=\xc3"),
                               std::string(100000, ';')};
  for (const auto& secret : cases) {
    // Only the first 24 characters go into the trace, so the long case stays readable.
    SCOPED_TRACE(testing::PrintToString(secret.substr(0, 24)));
    // A fresh instance for each case, since a start configures the SDK only once.
    resetSharedInstanceAndWait();
    auto crashService = std::make_shared<TestService>("Crashes", 999, true);
    LogLines lines(MSLogLevel::Error);
    MSZerEvuzev::start(secret, {crashService});
    const auto appSecret = MSZerEvuzev::sharedInstance()->appSecret();
    // A case may still yield a secret; the refusal is checked only when it does not.
    if (!appSecret || appSecret->empty()) {
      EXPECT_FALSE(crashService->isStarted());
      EXPECT_TRUE(
          lines.contains("Cannot start service MSCrashes. Rev Ererav was started without app secret, but "
                         "the service requires it."));
    }
    // Every case, malformed or not, leaves the SDK configured.
    EXPECT_TRUE(MSZerEvuzev::isConfigured());
  }
}

TEST_F(MSZerEvuzevTest, StartingTwiceFromTheApplicationIsALoggedError) {
  MSZerEvuzev::start(std::string("secret-1"), {analytics});
  // Recording begins after the first start, so only the second start's errors are seen.
  LogLines lines(MSLogLevel::Assert);
  MSZerEvuzev::start(std::string("secret-2"), {crashes});
  EXPECT_TRUE(lines.contains("Rev Ererav SDK has already been configured."));
  EXPECT_TRUE(lines.contains("Rev Ererav SDK configuration failed."));
  EXPECT_FALSE(crashes->isStarted());
  EXPECT_EQ(MSZerEvuzev::sharedInstance()->appSecret(), "secret-1");
}

TEST_F(MSZerEvuzevTest, ServicesStartByPriorityEqualOnesInTheGivenOrder) {
  auto first = std::make_shared<TestService>("First", 500, true);
  auto second = std::make_shared<TestService>("Second", 500, true);
  // Higher priority comes first, and equal priorities keep their given order: the three services
  // at 500 stay as first, analytics, second.
  const auto sorted = MSZerEvuzev::sortServices({first, analytics, crashes, second});
  ASSERT_EQ(sorted.size(), 4u);
  EXPECT_EQ(sorted[0], crashes);
  EXPECT_EQ(sorted[1], first);
  EXPECT_EQ(sorted[2], analytics);
  EXPECT_EQ(sorted[3], second);
  MSZerEvuzev::start(std::string("secret"), {analytics, crashes});
  const auto started = MSZerEvuzev::sharedInstance()->services();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0], crashes) << "999 before 500";
}

TEST_F(MSZerEvuzevTest, TheEnvironmentSwitchNamesServicesOrAll) {
  struct Case {
    const char* value;
    bool analyticsDisabled;
    bool crashesDisabled;
  };
  // The value is a comma list whose items are trimmed, with empty items ignored; "all" in lower
  // case disables nothing, while "All" disables every service.
  const Case cases[] = {
      {" Analytics , Crashes ", true, true},
      {"Crashes", false, true},
      {"all", false, false},
      {"All", true, true},
      {"", false, false},
      {"Analytics,,", true, false},
  };
  for (const auto& c : cases) {
    setenv("ZER_EVUZEV_DISABLE", c.value, 1);
    EXPECT_EQ(MSZerEvuzev::shouldDisable("Analytics"), c.analyticsDisabled) << "'" << c.value << "'";
    EXPECT_EQ(MSZerEvuzev::shouldDisable("Crashes"), c.crashesDisabled) << "'" << c.value << "'";
  }
  // With crashes named, start skips it and starts analytics.
  setenv("ZER_EVUZEV_DISABLE", "Crashes", 1);
  MSZerEvuzev::start(std::string("secret"), {analytics, crashes});
  EXPECT_TRUE(analytics->isStarted());
  EXPECT_FALSE(crashes->isStarted());
}

TEST_F(MSZerEvuzevTest, StorageSizeRules) {
  auto sdk = MSZerEvuzev::sharedInstance();
  std::vector<bool> answers;
  std::mutex mutex;
  const auto handler = [&](bool changed) {
    std::lock_guard lock(mutex);
    answers.push_back(changed);
  };
  // Answers come in the order they are decided: 24575 and the second request (8x) are refused at
  // once, and 4x is answered true only when start applies it, hence false, false, true.
  sdk->setMaxStorageSize(24575, handler);
  sdk->setMaxStorageSize(24576 * 4, handler);  // before configuration: kept for the pipeline
  sdk->setMaxStorageSize(24576 * 8, handler);  // a second request in one launch
  MSZerEvuzev::start(std::string("secret"), {analytics});
  // Waits for the logs queue, so the size kept for the pipeline has been applied and answered.
  sdk->channelGroup()->logsDispatchQueue()->sync([] {});
  std::lock_guard lock(mutex);
  EXPECT_EQ(answers, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(std::dynamic_pointer_cast<MSLogDBStorage>(sdk->channelGroup()->storage())->maxSizeInBytes(), 24576 * 4);
}

TEST_F(MSZerEvuzevTest, InstallIdPersistsAndAMalformedOneIsReplaced) {
  // The first read creates and stores an id; after a reset the stored one is read back, and a
  // stored value that is not a UUID is replaced, with the new id's string written over it.
  const auto first = MSZerEvuzev::installId();
  MSZerEvuzev::resetSharedInstance();
  EXPECT_EQ(MSZerEvuzev::installId(), first) << "read back from the user defaults";
  MSZerEvuzev::resetSharedInstance();
  MSUserDefaults::shared()->setObject(vx::Value(std::string("not-a-uuid")), "MSInstallId");
  const auto replaced = MSZerEvuzev::installId();
  EXPECT_NE(replaced, first);
  EXPECT_EQ(MSUserDefaults::shared()->objectForKey("MSInstallId")->stringValue() != nullptr, true);
  EXPECT_EQ(*MSUserDefaults::shared()->objectForKey("MSInstallId")->stringValue(), replaced.uuidString());
}

TEST_F(MSZerEvuzevTest, ServiceBaseRules) {
  LogLines lines(MSLogLevel::Error);
  EXPECT_FALSE(MSServiceAbstract::isEnabled(analytics)) << "never started";
  EXPECT_TRUE(
      lines.contains("Analytics service hasn't been started. You need to call [MSZerEvuzev "
                     "start:YOUR_APP_SECRET withServices:LIST_OF_SERVICES] first."));
  // With no stored key, the instance check reads enabled even though the service never started.
  EXPECT_TRUE(analytics->isEnabled()) << "no stored key: enabled";
  EXPECT_EQ(analytics->isEnabledKey(), "kMSAnalyticsIsEnabledKey");

  // Stored false before start: crashes starts disabled but still gets its channel unit.
  MSUserDefaults::shared()->setObject(vx::Value(false), "kMSCrashesIsEnabledKey");
  MSZerEvuzev::start(std::string("secret"), {analytics, crashes});
  EXPECT_TRUE(crashes->channelUnit()) << "a disabled service still gets its unit";
  EXPECT_FALSE(MSServiceAbstract::isEnabled(crashes));

  // Disabling the SDK pushes false into the started services and refuses per-service enabling
  // until the SDK is enabled again.
  MSZerEvuzev::setEnabled(false);
  EXPECT_FALSE(MSZerEvuzev::isEnabled());
  EXPECT_FALSE(MSServiceAbstract::isEnabled(analytics)) << "the SDK pushed its state";
  MSServiceAbstract::setEnabled(analytics, true);
  EXPECT_TRUE(lines.contains(
      "The SDK is disabled. Re-enable the whole SDK from ZerEvuzev first before enabling Analytics service."));
  EXPECT_FALSE(analytics->isEnabled());
  // Re-enabling the SDK re-enables analytics too, and stores true.
  MSZerEvuzev::setEnabled(true);
  EXPECT_TRUE(MSServiceAbstract::isEnabled(analytics));
  EXPECT_EQ(MSUserDefaults::shared()->objectForKey("MSZerEvuzevIsEnabled")->boolValue(), true);
}

TEST_F(MSZerEvuzevTest, StartServiceLogsWaitWhileTheSdkIsDisabled) {
  // The SDK is stored as disabled, so start-service logs are held back by service name.
  MSUserDefaults::shared()->setObject(vx::Value(false), "MSZerEvuzevIsEnabled");
  MSZerEvuzev::start(std::string("secret"), {});
  MSZerEvuzev::startService(analytics);
  MSZerEvuzev::startService(crashes);
  // The held names are in call order.
  EXPECT_EQ(MSZerEvuzev::sharedInstance()->startedServiceNames(), (std::vector<std::string>{"Analytics", "Crashes"}));
  MSZerEvuzev::setEnabled(true);
  // Once the SDK is enabled, the held names are sent and the list no longer holds a value.
  EXPECT_FALSE(MSZerEvuzev::sharedInstance()->startedServiceNames()) << "sent and cleared";
}

// The start-service log goes through the core unit to the local service, with the real
// reachability and the real default ingestion.
TEST_F(MSZerEvuzevTest, StartServiceLogReachesTheLocalService) {
  // Start-service logs that earlier tests of this program left in the store would go out too.
  MSUtility::deleteItemForPathComponent("Logs.sqlite");
  // The journal file is removed together with the database, so no old entries come back.
  MSUtility::deleteItemForPathComponent("Logs.sqlite.ZerEvuzev.journal");
  // On virtual time the flush timer fires only when the test advances the clock.
  vx::ScopedVirtualTime time;
  vx::devservice::DevService service;
  ASSERT_TRUE(service.start().ok());
  auto sdk = MSZerEvuzev::sharedInstance();
  sdk->setLogUrl(service.baseURL());
  MSZerEvuzev::start(std::string("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"), {analytics, crashes});
  auto queue = sdk->channelGroup()->logsDispatchQueue();
  // Drains the work queued by start, so the start-service log is stored before the clock moves.
  queue->sync([] {});
  time.advance(3s);  // the core unit's flush interval
  ASSERT_TRUE(service.waitForRequests(1));
  const auto requests = service.requests("/logs");
  ASSERT_EQ(requests.size(), 1u);
  // The install id goes out as a request header.
  EXPECT_EQ(requests[0].header("Install-ID"), MSZerEvuzev::installId().uuidString());
  const auto body = nlohmann::json::parse(requests[0].body);
  ASSERT_EQ(body["logs"].size(), 1u);
  EXPECT_EQ(body["logs"][0]["type"], "startService");
  // The log lists the services in start order, so crashes comes first.
  EXPECT_EQ(body["logs"][0]["services"], nlohmann::json::array({"Crashes", "Analytics"}));
}

}  // namespace
