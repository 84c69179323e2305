// The SDK's settings: log level with the forwarder's trace buffer, log handler, wrapper SDK and
// country code, version, the log URL of either endpoint, the analytics and crash services as the
// start-up starts them, and the short timers tests may ask for.
#include "telemetry/ZerEvuzev/Context/MSDeviceTracker.h"
#include "telemetry/ZerEvuzev/Core/MSDelegateForwarder.h"
#include "telemetry/ZerEvuzev/Core/MSZerEvuzev.h"
#include "telemetry/ZerEvuzev/Util/MSUtility.h"
#include "telemetry/ZerEvuzevAnalytics/MSAnalytics.h"
#include "telemetry/ZerEvuzevCrashes/MSCrashes.h"
#include "telemetry/support/MSTelemetryTestSupport.h"

#include "platform/foundation/Bundle.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace {

// The SDK, its services, the forwarder, the logger and the test timers are all process-wide, so
// each test starts and ends from reset instances and cleared stored flags.
class MSZerEvuzevSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override {
    // An empty sync block waits for work already queued on the logs queue before the instances are
    // reset, so none of it runs against the next test's state.
    if (auto group = MSZerEvuzev::sharedInstance()->channelGroup()) group->logsDispatchQueue()->sync([] {});
    reset();
    vx::Bundle::main().resetInfoDictionary();
    MSDeviceTracker::setWrapperSdk(nullptr);
    MSDeviceTracker::setCountryCode(std::nullopt);
  }
  static void reset() {
    MSZerEvuzev::resetSharedInstance();
    MSAnalytics::resetSharedInstance();
    MSCrashes::resetSharedInstance();
    MSAppDelegateForwarder::resetSharedInstance();
    // Removing the stored flags means no enabled state carries over to the next test.
    for (const char* key : {"MSZerEvuzevIsEnabled", "kMSAnalyticsIsEnabledKey", "kMSCrashesIsEnabledKey"}) {
      MSUserDefaults::shared()->removeObjectForKey(key);
    }
    MSLogger::resetForTesting();
    MSZerEvuzev::setTimersForTesting(std::nullopt);
  }
};

// Lines the forwarder traces before the level is set appear, in order, between the buffer's
// start and end lines once it is set; later ones at once.
TEST_F(MSZerEvuzevSettingsTest, SettingTheLogLevelFlushesTheTraceBuffer) {
  // Empties the trace buffer, so lines left by earlier tests cannot appear.
  MSDelegateForwarder::resetTraceBufferForTesting();
  vx::Bundle::main().setInfoValue("ZerEvuzevAppDelegateForwarderEnabled", vx::Value(false));
  MSLogRecorder recorder(MSLogLevel::Verbose);
  // Reading the switch here traces the "disabled" line into the buffer, ahead of "second trace".
  EXPECT_FALSE(MSZerEvuzev::isAppDelegateForwarderEnabled());
  MSDelegateForwarder::addTraceBlock([] { MSLogDebug(kMSLogTag, "second trace"); });
  EXPECT_EQ(recorder.count("trace"), 0u) << "held until the level is set";
  // Setting a level for the first time flushes the buffered traces in the order they were added.
  MSZerEvuzev::setLogLevel(MSLogLevel::Debug);
  EXPECT_EQ(MSZerEvuzev::logLevel(), MSLogLevel::Debug);
  MSZerEvuzev::setLogLevel(MSLogLevel::Verbose);
  // After the flush, traces are logged at once instead of buffered.
  MSDelegateForwarder::addTraceBlock([] { MSLogDebug(kMSLogTag, "late trace"); });
  std::vector<std::string> messages;
  for (const auto& line : recorder.lines()) messages.push_back(line.message);
  // The buffer's own lines are verbose, flushed while the level was still Debug.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Delegate forwarder for info.plist key 'ZerEvuzevAppDelegateForwarderEnabled' disabled. "
                          "It won't use swizzling.",
                          "second trace", "late trace"}));
}

TEST_F(MSZerEvuzevSettingsTest, BufferLinesAppearAtVerbose) {
  MSDelegateForwarder::resetTraceBufferForTesting();
  MSLogRecorder recorder(MSLogLevel::Verbose);
  MSDelegateForwarder::addTraceBlock([] { MSLogDebug(kMSLogTag, "a trace"); });
  // Flushed at Verbose, the buffer's own start and stop lines bracket the trace.
  MSZerEvuzev::setLogLevel(MSLogLevel::Verbose);
  std::vector<std::string> messages;
  for (const auto& line : recorder.lines()) messages.push_back(line.message);
  EXPECT_EQ(messages,
            (std::vector<std::string>{"Start buffering traces.", "a trace", "Stop buffering traces, flushed."}));
  // setLogLevel marks the level as set by the user.
  EXPECT_TRUE(MSLogger::isUserDefinedLogLevel());
}

TEST_F(MSZerEvuzevSettingsTest, HandlerWrapperCountryAndVersion) {
  std::vector<std::string> lines;
  MSZerEvuzev::setLogHandler([&lines](const MSLogMessageProvider& message, MSLogLevel, const std::string&, const char*,
                                      const char*, unsigned) { lines.push_back(message()); });
  // At Error, only the error about null custom properties reaches the handler.
  MSZerEvuzev::setLogLevel(MSLogLevel::Error);
  MSZerEvuzev::sharedInstance()->setCustomProperties(nullptr);
  EXPECT_EQ(lines, std::vector<std::string>{"Custom properties may not be null or empty"});

  MSZerEvuzev::setWrapperSdk(std::make_shared<MSWrapperSdk>(std::string("1.0"), std::string("wrapper.name"),
                                                            std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  // Both setters reach the shared device tracker's device, which TearDown clears again.
  MSZerEvuzev::setCountryCode(std::string("de"));
  const auto device = MSDeviceTracker::sharedInstance()->device();
  EXPECT_EQ(device->wrapperSdkName, "wrapper.name");
  EXPECT_EQ(device->carrierCountry, "de");
  EXPECT_EQ(MSZerEvuzev::sdkVersion(), MSUtility::sdkVersion());
  EXPECT_FALSE(MSZerEvuzev::sdkVersion().empty());
  EXPECT_EQ(MSZerEvuzev::logTag(), "ZerEvuzev");
  EXPECT_EQ(MSZerEvuzev::groupId(), "ZerEvuzev");
}

TEST_F(MSZerEvuzevSettingsTest, TheLogUrlGoesToTheEndpointTheSecretNames) {
  auto sdk = MSZerEvuzev::sharedInstance();
  sdk->setLogUrl("http://127.0.0.1:9");
  // A string with only a target part and no app secret.
  MSZerEvuzev::start(std::string("target=aaaa-0f1e2d3c"), {});
  auto ingestion =
      std::dynamic_pointer_cast<MSHttpIngestion>(sdk->uniCollectorChannelDelegate()->uniCollectorIngestion());
  ASSERT_TRUE(ingestion);
  EXPECT_EQ(ingestion->sendURL(), "http://127.0.0.1:9/UniCollector/1.0") << "no secret: the stored URL";
  MSLogRecorder recorder(MSLogLevel::Info);
  // A change after start reaches the ingestion object already built, and logs the new URL once at
  // Info.
  sdk->setLogUrl("http://127.0.0.1:10");
  EXPECT_EQ(ingestion->sendURL(), "http://127.0.0.1:10/UniCollector/1.0");
  EXPECT_EQ(recorder.count("The log url of Uni Collector endpoint was changed to http://127.0.0.1:10"), 1u);

  // A fresh start with an app secret checks where the same stored URL goes in that case.
  reset();
  sdk = MSZerEvuzev::sharedInstance();
  sdk->setLogUrl("http://127.0.0.1:9");
  MSZerEvuzev::start(std::string("secret"), {});
  ingestion = std::dynamic_pointer_cast<MSHttpIngestion>(sdk->uniCollectorChannelDelegate()->uniCollectorIngestion());
  EXPECT_EQ(ingestion->baseURL(), MSUniCollectorChannelDelegate::kMSUniCollectorDefaultBaseUrl)
      << "with a secret the stored URL is the ordinary endpoint's";
}

TEST_F(MSZerEvuzevSettingsTest, TheAnalyticsAndCrashServicesStartInTheirOrder) {
  auto analytics = MSAnalytics::sharedInstance();
  auto crashes = MSCrashes::sharedInstance();
  // sharedInstance hands back one object until the next reset.
  EXPECT_EQ(MSAnalytics::sharedInstance(), analytics);
  // Analytics is listed first, yet the start reorders them and crashes comes first.
  MSZerEvuzev::start(std::string("secret"), {analytics, crashes});
  const auto services = MSZerEvuzev::sharedInstance()->services();
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[0], crashes);
  EXPECT_EQ(services[1], analytics);
  ASSERT_TRUE(crashes->channelUnit());
  EXPECT_EQ(crashes->channelUnit()->configuration().groupId(), "Crashes");
  EXPECT_EQ(crashes->channelUnit()->configuration().priority(), 2);
  EXPECT_EQ(crashes->channelUnit()->configuration().flushInterval(), 1u);
  EXPECT_EQ(crashes->channelUnit()->configuration().batchSizeLimit(), 1u);
  ASSERT_TRUE(analytics->channelUnit());
  EXPECT_EQ(analytics->channelUnit()->configuration().groupId(), "Analytics");
  EXPECT_EQ(analytics->channelUnit()->configuration().flushInterval(), 3u);
  // Once started, the service reports enabled through the base's static check.
  EXPECT_TRUE(MSServiceAbstract::isEnabled(analytics));
  EXPECT_EQ(crashes->isEnabledKey(), "kMSCrashesIsEnabledKey");
}

// The tests' short timers reach the core unit and the crash service's units (and their twins),
// and leave the analytics units, which have a setting of their own, alone.
TEST_F(MSZerEvuzevSettingsTest, TheTestTimersShortenTheCoreAndCrashUnits) {
  // Set before start, so the units built during start take the short interval.
  MSZerEvuzev::setTimersForTesting(0);
  auto analytics = MSAnalytics::sharedInstance();
  auto crashes = MSCrashes::sharedInstance();
  MSZerEvuzev::start(std::string("secret"), {analytics, crashes});
  std::map<std::string, std::uint64_t> intervals;
  for (const auto& unit : MSZerEvuzev::sharedInstance()->channelGroup()->channels()) {
    intervals[unit->configuration().groupId()] = unit->configuration().flushInterval();
  }
  // Each unit has a "/one" twin with the same interval; the analytics units keep 3.
  EXPECT_EQ(intervals, (std::map<std::string, std::uint64_t>{{"ZerEvuzev", 0},
                                                             {"ZerEvuzev/one", 0},
                                                             {"Crashes", 0},
                                                             {"Crashes/one", 0},
                                                             {"CrashesBuffer", 0},
                                                             {"CrashesBuffer/one", 0},
                                                             {"Analytics", 3},
                                                             {"Analytics/one", 3},
                                                             {"Analytics_critical", 3},
                                                             {"Analytics_critical/one", 3}}));
}

TEST_F(MSZerEvuzevSettingsTest, ATokenOnlyStartRefusesTheCrashService) {
  MSLogRecorder recorder(MSLogLevel::Error);
  // Crashes is listed first, yet analytics still starts: refusing one service does not stop the
  // others.
  MSZerEvuzev::start(std::string("target=aaaa-0f1e2d3c"), {MSCrashes::sharedInstance(), MSAnalytics::sharedInstance()});
  EXPECT_TRUE(MSAnalytics::sharedInstance()->isStarted());
  EXPECT_FALSE(MSCrashes::sharedInstance()->isStarted());
  EXPECT_EQ(recorder.count("Cannot start service MSCrashes. Rev Ererav was started without app secret"), 1u);
}

// Starts racing from several threads: one configuration wins, the others are logged errors.
TEST_F(MSZerEvuzevSettingsTest, RacingStartsConfigureOnceAndLogTheRest) {
  // Only Assert-level lines are recorded, which are the configuration errors counted below.
  MSLogRecorder recorder(MSLogLevel::Assert);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Four starts with different secrets; which one wins is not fixed, so the secret is checked
    // only for its prefix.
    threads.emplace_back([i] { MSZerEvuzev::start("secret-" + std::to_string(i), {MSAnalytics::sharedInstance()}); });
  }
  for (auto& thread : threads) thread.join();
  // Each of the three losing starts logs both lines once.
  EXPECT_EQ(recorder.count("Rev Ererav SDK has already been configured."), 3u);
  EXPECT_EQ(recorder.count("Rev Ererav SDK configuration failed."), 3u);
  // Only the winning start's single service is kept.
  EXPECT_EQ(MSZerEvuzev::sharedInstance()->services().size(), 1u);
  EXPECT_TRUE(MSZerEvuzev::sharedInstance()->appSecret()->starts_with("secret-"));
}

}  // namespace
