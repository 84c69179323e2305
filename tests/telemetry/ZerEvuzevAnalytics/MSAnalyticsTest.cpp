// The analytics service started by the telemetry SDK against the local service and a real SQLite
// store: a tracked event goes out in a batch after its session's start-session log and carries
// its id; flags choose the unit; invalid events never reach the store; the validation limits and
// messages; the transmission interval; disabling and enabling with the missed page view; pause
// and resume; the application delegate's send callbacks; each event and page archived once, its
// row the archive of the log as validated.
#include "telemetry/ZerEvuzevAnalytics/MSAnalytics.h"

#include "platform/foundation/Base64.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/DispatchQueue.h"
#include "telemetry/ZerEvuzev/Context/MSDeviceTracker.h"
#include "telemetry/ZerEvuzev/Context/MSSessionContext.h"
#include "telemetry/ZerEvuzev/Context/MSUserDefaults.h"
#include "telemetry/ZerEvuzev/Core/MSZerEvuzev.h"
#include "telemetry/ZerEvuzev/Storage/MSLogDBStorage.h"
#include "telemetry/ZerEvuzev/Util/MSUtility.h"
#include "telemetry/ZerEvuzevAnalytics/Internals/Model/MSStartSessionLog.h"
#include "telemetry/ZerEvuzevAnalytics/MSAnalyticsCategory.h"
#include "telemetry/ZerEvuzevAnalytics/MSAnalyticsTestSupport.h"
#include "telemetry/ZerEvuzev/Storage/MSLogDBStorageTestSupport.h"
#include "telemetry/support/MSCountingDevice.h"
#include "telemetry/support/MSTelemetryTestSupport.h"
#include "tools/devservice/DevService.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <set>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Records every log the channel group prepares and every pause and resume.
class PreparedLogs : public MSChannelDelegate {
 public:
  // Called for each log the channel group prepares, which can be on another thread than the
  // test's; the lock is the one pageNames, sessionStarts and the tests that read logs directly
  // also take.
  void channelPrepareLog(MSChannelProtocol*, const MSLogPtr& log) override {
    std::lock_guard lock(mutex);
    logs.push_back(log);
  }
  // It filters nothing, so it changes no log on the queue.
  bool channelUnitFilterMayChangeLog(MSChannelUnitProtocol*, const MSAbstractLog&) override { return false; }
  // Counted for the service's own units ("Analytics", "Analytics_critical"), not their mirrors.
  void channelDidPauseWithIdentifyingObject(MSChannelProtocol* channel, const MSIdentifyingObject&) override {
    paused += isAnalyticsUnit(channel) ? 1 : 0;
  }
  void channelDidResumeWithIdentifyingObject(MSChannelProtocol* channel, const MSIdentifyingObject&) override {
    resumed += isAnalyticsUnit(channel) ? 1 : 0;
  }
  // A channel counts only when it is a unit whose group id begins with "Analytics" and doesn't end
  // in "/one": "Analytics" and "Analytics_critical" count, "Analytics/one" does not, and a channel
  // that is not a unit fails the cast and never counts.
  static bool isAnalyticsUnit(MSChannelProtocol* channel) {
    auto* unit = dynamic_cast<MSChannelUnitProtocol*>(channel);
    return unit != nullptr && unit->configuration().groupId().starts_with("Analytics") &&
           !unit->configuration().groupId().ends_with("/one");
  }
  // Names of the prepared page logs in the order they were prepared, with an absent name given as
  // an empty string.
  std::vector<std::string> pageNames() {
    std::lock_guard lock(mutex);
    std::vector<std::string> names;
    for (const auto& log : logs) {
      if (auto page = std::dynamic_pointer_cast<MSPageLog>(log)) names.push_back(page->name.value_or(""));
    }
    return names;
  }
  // Counts the prepared start-session logs; a session begun before this recorder was added to the
  // group is not among them.
  std::size_t sessionStarts() {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& log : logs) n += std::dynamic_pointer_cast<MSStartSessionLog>(log) ? 1 : 0;
    return n;
  }
  std::mutex mutex;
  std::vector<MSLogPtr> logs;
  // Atomic because the pause and resume callbacks can come from the log queue while the test reads
  // the counts.
  std::atomic<int> paused{0}, resumed{0};
};

// Turns each send callback into "kind name" in the order it arrives, so a test compares the whole
// sequence with one vector.
class RecordingAnalyticsDelegate : public MSAnalyticsDelegate {
 public:
  void analyticsWillSendEventLog(MSAnalytics&, const std::shared_ptr<MSEventLog>& log) override {
    add("willSendEvent " + log->name.value_or(""));
  }
  void analyticsWillSendPageLog(MSAnalytics&, const std::shared_ptr<MSPageLog>& log) override {
    add("willSendPage " + log->name.value_or(""));
  }
  void analyticsDidSucceedSendingEventLog(MSAnalytics&, const std::shared_ptr<MSEventLog>& log) override {
    add("sentEvent " + log->name.value_or(""));
  }
  void analyticsDidSucceedSendingPageLog(MSAnalytics&, const std::shared_ptr<MSPageLog>& log) override {
    add("sentPage " + log->name.value_or(""));
  }
  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  std::vector<std::string> received() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::mutex mutex;
  std::vector<std::string> events;
};

class MSAnalyticsTest : public MSAnalyticsServiceTest {
 protected:
  // Runs from both SetUp and TearDown through the base fixture; removing the stored enabled states
  // keeps a disabling in one test from carrying into the next.
  void resetMore() override {
    MSAnalyticsCategory::resetForTesting();
    MSRemoveDefaults({"MSZerEvuzevIsEnabled", "kMSAnalyticsIsEnabledKey"});
    MSLogger::resetForTesting();
  }

  // Starts the SDK with the analytics service; its logs go to `logUrl`.
  std::shared_ptr<MSAnalytics> start(const std::string& logUrl = "http://127.0.0.1:9") {
    // `prepared` is added as a delegate only after the SDK has started, so logs prepared during
    // the start itself are not recorded.
    return MSStartAnalytics(kMSTestAppSecret, logUrl, prepared);
  }
  void drain() { MSDrainLogs(); }
  // Drains the log queue first, so the count includes every log tracked before the call.
  std::size_t rows(const std::string& groupId) { return MSStoredLogCount(groupId); }

  std::shared_ptr<PreparedLogs> prepared = std::make_shared<PreparedLogs>();
};

// Every log of every batch that reached the ingestion endpoint, in order.
std::vector<nlohmann::json> receivedLogs(const vx::devservice::DevService& service) {
  // Requests are taken in the order the service received them, and logs in the order of each
  // batch; a body that isn't JSON (parse without exceptions gives a discarded value) or has no
  // "logs" array is skipped.
  std::vector<nlohmann::json> logs;
  for (const auto& request : service.requests("/logs")) {
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.contains("logs")) continue;
    for (const auto& log : body["logs"]) logs.push_back(log);
  }
  return logs;
}

TEST_F(MSAnalyticsTest, ATrackedEventGoesOutAfterItsSessionStartAndCarriesItsId) {
  vx::ScopedVirtualTime time;
  vx::devservice::DevService service;
  ASSERT_TRUE(service.start().ok());
  auto delegate = std::make_shared<RecordingAnalyticsDelegate>();
  MSAnalytics::setDelegate(delegate);
  MSLogRecorder recorder(MSLogLevel::Warning);
  start(service.baseURL());
  // "count" is an integer, so it is dropped with a warning and only the two string properties are
  // sent.
  MSAnalytics::trackEvent("iconExported", vx::ValueMap{{"format", vx::Value(std::string("svg"))},
                                                       {"size", vx::Value(std::string("300"))},
                                                       {"count", vx::Value(std::int64_t{3})}});
  // The only property is a double, so it is dropped and the event goes out with no properties at
  // all.
  MSAnalytics::trackEvent("onlyInvalid", vx::ValueMap{{"n", vx::Value(1.5)}});
  // An empty name is refused, so this event is never stored; four logs are expected: the
  // start-session log, the two events and the page.
  MSAnalytics::trackEvent("");
  MSAnalytics::trackPage("Search");
  // Everything is stored before the virtual clock moves on; the wait below then polls in real
  // time, for at most 60 s.
  drain();
  time.advance(3s);
  ASSERT_TRUE(vx::RunLoop::runUntil(
      [&] {
        std::size_t analyticsLogs = 0;
        // startService logs belong to the SDK's start, not to the analytics session, so they are
        // left out of the count.
        for (const auto& log : receivedLogs(service)) analyticsLogs += log["type"] != "startService" ? 1 : 0;
        return analyticsLogs >= 4;
      },
      std::chrono::seconds(60)));
  std::vector<nlohmann::json> logs;
  for (const auto& log : receivedLogs(service)) {
    if (log["type"] != "startService") logs.push_back(log);
  }
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[0]["type"], "startSession");
  const std::string sid = logs[0]["sid"];
  EXPECT_EQ(sid, *MSSessionContext::sharedInstance()->sessionId());
  EXPECT_EQ(logs[1]["type"], "event");
  EXPECT_EQ(logs[1]["name"], "iconExported");
  EXPECT_EQ(logs[1]["sid"], sid);
  EXPECT_EQ(logs[1]["typedProperties"], nlohmann::json::parse(R"([{"type":"string","name":"format","value":"svg"},
                                                                  {"type":"string","name":"size","value":"300"}])"))
      << "the number was not a string";
  // 36 characters is the length of a UUID in its usual textual form.
  EXPECT_EQ(logs[1]["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(logs[2]["name"], "onlyInvalid");
  EXPECT_FALSE(logs[2].contains("typedProperties")) << "only invalid properties: none at all";
  EXPECT_EQ(logs[3]["type"], "page");
  EXPECT_EQ(logs[3]["sid"], sid);
  EXPECT_EQ(recorder.count("event name cannot be null or empty"), 1u) << "the empty name was dropped";
  EXPECT_EQ(recorder.count("Event property contains an invalid value for key count, dropping the property."), 1u);

  // Six callbacks for three logs: a will-send for each event and page, then a success for each;
  // the start-session log brings none. Every will-send comes before any success.
  ASSERT_TRUE(vx::RunLoop::runUntil([&] { return delegate->received().size() >= 6u; }, std::chrono::seconds(60)));
  EXPECT_EQ(delegate->received(),
            (std::vector<std::string>{"willSendEvent iconExported", "willSendEvent onlyInvalid", "willSendPage Search",
                                      "sentEvent iconExported", "sentEvent onlyInvalid", "sentPage Search"}));
}

TEST_F(MSAnalyticsTest, FlagsRouteToTheNormalOrTheCriticalUnit) {
  vx::ScopedVirtualTime time;  // nothing is sent while time stands still
  start();
  // The start-session log of the first session is already stored in the normal unit.
  const std::size_t normalAtStart = rows("Analytics");
  EXPECT_EQ(normalAtStart, 1u) << "the start-session log";
  struct Case {
    std::uint64_t flags;
    bool critical;
    bool warns;
  };
  // Only the low byte of the flags is checked: 258 is 0x102, its low byte 2 means critical, so it
  // gives no warning; 0, 3 and 255 are invalid and fall back to normal with a warning that names
  // the low byte.
  const Case cases[] = {{1, false, false}, {2, true, false}, {258, true, false},
                        {0, false, true},  {3, false, true}, {255, false, true}};
  std::size_t normal = normalAtStart, critical = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    MSLogRecorder recorder(MSLogLevel::Warning);
    MSAnalytics::trackEvent("flagged", std::optional<vx::ValueMap>(), c.flags);
    (c.critical ? critical : normal) += 1;
    EXPECT_EQ(rows("Analytics"), normal);
    EXPECT_EQ(rows("Analytics_critical"), critical);
    EXPECT_EQ(
        recorder.count("Invalid flags (" + std::to_string(c.flags & 0xFF) + ") received, using normal as a default."),
        c.warns ? 1u : 0u);
  }
}

// The limits of names, string properties and typed properties, at and past each edge.
TEST_F(MSAnalyticsTest, ValidationEdgeCases) {
  // Each pair sits at and one past a limit: 125 characters for keys and values, 256 for names.
  const std::string s125(125, 'k'), s126(126, 'k'), s256(256, 'n'), s257(257, 'n');
  struct NameCase {
    std::optional<std::string> name;
    std::optional<std::string> expected;
    const char* message;
  };
  // The wide case is 300 bytes but 299 characters, since its first character is two bytes; the cut
  // keeps 256 characters, that is 257 bytes, so names are cut by characters, not bytes. An invalid
  // byte is replaced by U+FFFD with no warning.
  const NameCase names[] = {
      {std::nullopt, std::nullopt, "event name cannot be null or empty"},
      {"", std::nullopt, "event name cannot be null or empty"},
      {s256, s256, nullptr},
      {s257, s256, "event 'nnn"},
      {std::string(300, 'x').replace(0, 2, "\xC3\xA9"), std::string("\xC3\xA9") + std::string(255, 'x'),
       "name length cannot be longer than 256 characters. Name will be truncated."},
      {std::string("bad\xFF"), std::string("bad\xEF\xBF\xBD"), nullptr},
  };
  for (const auto& c : names) {
    SCOPED_TRACE(c.name.value_or("(none)").substr(0, 10));
    MSLogRecorder recorder(MSLogLevel::Warning);
    // "event" is the log type the warnings are written for, as in "event 'nnn...".
    EXPECT_EQ(MSAnalytics::validateEventName(c.name, "event"), c.expected);
    if (c.message) {
      EXPECT_EQ(recorder.count(c.message), 1u);
    } else {
      EXPECT_TRUE(recorder.lines().empty());
    }
  }

  struct TypedCase {
    const char* what;
    std::function<void(MSEventProperties&)> fill;
    std::size_t count;
    const char* message;
  };
  // In the last case both keys become s125 once cut to 125 characters, so one property remains:
  // the later one, with value 2.
  const TypedCase typed[] = {
      {"20 properties",
       [](MSEventProperties& p) {
         for (int i = 0; i < 20; ++i) p.setInt64(i, "k" + std::to_string(i));
       },
       20, nullptr},
      {"21 properties",
       [](MSEventProperties& p) {
         for (int i = 0; i < 21; ++i) p.setInt64(i, "k" + std::to_string(i));
       },
       20, "Typed properties cannot contain more than 20 items. Skipping other properties."},
      {"key of 125", [&](MSEventProperties& p) { p.setBool(true, s125); }, 1, nullptr},
      {"key of 126", [&](MSEventProperties& p) { p.setBool(true, s126); }, 1,
       "key length cannot exceed 125 characters. Property value will be truncated."},
      {"value of 125", [&](MSEventProperties& p) { p.setString(s125, std::string("v")); }, 1, nullptr},
      {"value of 126", [&](MSEventProperties& p) { p.setString(s126, std::string("v")); }, 1,
       "Typed property value length cannot exceed 125 characters. Property value will be truncated."},
      {"two keys equal once cut", [&](MSEventProperties& p) { p.setInt64(1, s126).setInt64(2, s125 + "z"); }, 1,
       nullptr},
  };
  for (const auto& c : typed) {
    SCOPED_TRACE(c.what);
    MSLogRecorder recorder(MSLogLevel::Warning);
    MSEventProperties input;
    c.fill(input);
    auto valid = MSAnalytics::validateZerEvuzevEventProperties(input);
    EXPECT_EQ(valid->count(), c.count);
    // Each kept key is at most 125 characters, and each property's name is its key, so a cut key
    // also cuts the name.
    for (const auto& [key, property] : valid->properties()) {
      EXPECT_LE(key.size(), 125u);
      EXPECT_EQ(property->name, key);
      if (auto text = std::dynamic_pointer_cast<MSStringTypedProperty>(property)) {
        EXPECT_LE(text->value->size(), 125u);
      }
    }
    if (c.message) {
      EXPECT_EQ(recorder.count(c.message), 1u);
    }
    // The colliding-keys case logs truncation warnings, so it checks the surviving value instead
    // of an empty log.
    if (std::string(c.what) == "two keys equal once cut") {
      EXPECT_EQ(std::dynamic_pointer_cast<MSLongTypedProperty>(valid->propertyForKey(s125))->value, 2)
          << "the later one stays";
    } else if (!c.message) {
      EXPECT_TRUE(recorder.lines().empty());
    }
  }

  // String properties of a page: at most 20, keys and values cut to 125, empty keys skipped.
  MSPageLog page;
  page.name = "Search";
  MSStringDictionary strings;
  // 25 keys p00 to p24 plus an empty key make 26 entries: the empty key is skipped and the rest
  // are cut to 20, with one warning for each rule.
  for (int i = 0; i < 25; ++i) strings[MSFormat("p%02d", i)] = "v";
  strings[""] = "empty key";
  page.properties = strings;
  MSLogRecorder recorder(MSLogLevel::Warning);
  EXPECT_TRUE(MSAnalytics::validateLog(page));
  EXPECT_EQ(page.properties->size(), 20u);
  EXPECT_EQ(recorder.count("page 'Search' : a property key cannot be null or empty. Property will be skipped."), 1u);
  EXPECT_EQ(recorder.count("page 'Search' : properties cannot contain more than 20 items. Skipping other properties."),
            1u);

  // Only string values are kept; the bool and the empty value are dropped.
  EXPECT_EQ(MSAnalytics::removeInvalidProperties(
                vx::ValueMap{{"a", vx::Value(std::string("1"))}, {"b", vx::Value(true)}, {"c", vx::Value()}}),
            (MSStringDictionary{{"a", "1"}}));
}

TEST_F(MSAnalyticsTest, TheTransmissionIntervalIsCheckedAndOnlyTakenBeforeStart) {
  struct Case {
    std::uint64_t seconds;
    std::uint64_t result;
  };
  // The accepted range is 3 to 86400 s inclusive; a refused value (2 or 86401) leaves the 3 that a
  // fresh instance reports here.
  for (const Case c : {Case{2, 3}, Case{86401, 3}, Case{3, 3}, Case{86400, 86400}, Case{60, 60}}) {
    // A fresh instance for each case, so an earlier case's value doesn't carry over.
    MSAnalytics::resetSharedInstance();
    MSLogRecorder recorder(MSLogLevel::Verbose);
    MSAnalytics::setTransmissionInterval(c.seconds);
    EXPECT_EQ(MSAnalytics::sharedInstance()->flushInterval(), c.result) << c.seconds;
    const bool refused = c.seconds < 3 || c.seconds > 86400;
    EXPECT_EQ(recorder.count("The transmission interval is not valid, it should be between 3 second(s) and 86400 "
                             "second(s) (1 day)."),
              refused ? 1u : 0u);
    EXPECT_EQ(recorder.count("Transmission interval set to " + std::to_string(c.seconds) + " second(s)"),
              refused ? 0u : 1u);
  }
  vx::ScopedVirtualTime time;
  auto analytics = start();
  // 60 is the value the last case set on the shared instance that this start uses; the critical
  // unit has 3 s whatever was set.
  EXPECT_EQ(analytics->channelUnit()->configuration().flushInterval(), 60u);
  EXPECT_EQ(analytics->criticalChannelUnit()->configuration().flushInterval(), 3u);
  MSLogRecorder recorder(MSLogLevel::Error);
  // Once started, a new interval is refused with an error and the old one stays.
  MSAnalytics::setTransmissionInterval(10);
  EXPECT_EQ(recorder.count("The transmission interval should be set before the MSAnalytics service is started."), 1u);
  EXPECT_EQ(analytics->flushInterval(), 60u);
}

TEST_F(MSAnalyticsTest, DisablingAndEnablingReplaysTheMissedPageView) {
  vx::ScopedVirtualTime time;
  MSLogRecorder recorder(MSLogLevel::Info);
  auto analytics = start();
  EXPECT_TRUE(MSAnalyticsCategory::isActivated()) << "activated at start";
  // The first session's start log was prepared before `prepared` was added to the group.
  EXPECT_EQ(prepared->sessionStarts(), 0u) << "the first session began before the recorder joined";
  const auto firstSession = MSSessionContext::sharedInstance()->sessionId();
  ASSERT_TRUE(firstSession);
  // With auto page tracking on, viewWillAppear records page views.
  MSAnalytics::setAutoPageTrackingEnabled(true);

  // Disabling clears the session id and deletes the stored logs of the unit.
  MSServiceAbstract::setEnabled(analytics, false);
  EXPECT_EQ(recorder.count("Analytics service has been disabled."), 1u);
  EXPECT_FALSE(MSSessionContext::sharedInstance()->sessionId());
  EXPECT_EQ(rows("Analytics"), 0u) << "disabling deletes the stored logs";
  MSAnalytics::trackEvent("whileDisabled");
  // The view names are reduced to page names, as the expectations show: the prefix and the
  // "ViewController" suffix are removed, so IconDetailViewController gives "IconDetail". While
  // disabled, each appearance only replaces the remembered name.
  MSAnalyticsCategory::viewWillAppear("Vexelworks::SearchViewController");
  MSAnalyticsCategory::viewWillAppear("Vexelworks::IconDetailViewController");
  EXPECT_EQ(MSAnalyticsCategory::missedPageViewName(), "IconDetail") << "only the latest";
  EXPECT_EQ(rows("Analytics"), 0u);

  // Round 2 expects a second IconDetail page: the replay in round 1 left the remembered name in
  // place, and no view appeared during the second disabling.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    MSServiceAbstract::setEnabled(analytics, true);
    vx::DispatchQueue::drainMainQueue();  // the replay runs on the main queue
    EXPECT_EQ(prepared->pageNames(), std::vector<std::string>(static_cast<std::size_t>(round), "IconDetail"));
    EXPECT_EQ(prepared->sessionStarts(), static_cast<std::size_t>(round)) << "a new session at each enabling";
    EXPECT_NE(MSSessionContext::sharedInstance()->sessionId(), firstSession);
    // Disabled again only after round 1, so the loop ends with the service enabled.
    if (round == 1) MSServiceAbstract::setEnabled(analytics, false);
  }
  // A page view tracked directly clears the remembered one.
  MSAnalyticsCategory::viewWillAppear("Vexelworks::SearchViewController");
  EXPECT_FALSE(MSAnalyticsCategory::missedPageViewName());
  EXPECT_EQ(prepared->pageNames().back(), "Search");
}

TEST_F(MSAnalyticsTest, PauseAndResumeHoldBothUnitsAndNeedAStartedService) {
  MSLogRecorder recorder(MSLogLevel::Error);
  MSAnalytics::pause();
  EXPECT_EQ(recorder.count("Analytics service hasn't been started."), 1u);
  vx::ScopedVirtualTime time;
  start();
  drain();  // what the start itself resumed is done before counting
  // Resumes caused by the start are counted first, so only this resume call is measured.
  const int resumedAtStart = prepared->resumed;
  MSAnalytics::pause();
  drain();
  EXPECT_EQ(prepared->paused, 2) << "the normal and the critical unit";
  MSAnalytics::resume();
  drain();
  EXPECT_EQ(prepared->resumed - resumedAtStart, 2);
}

// Tracking from several threads at once: every event is stored once, under the session.
TEST_F(MSAnalyticsTest, EventsFromSeveralThreadsAreAllStored) {
  vx::ScopedVirtualTime time;
  start();
  std::vector<std::thread> threads;
  // Four threads track ten events each: 40 events plus the stored start-session log give 41 rows.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i) {
        auto properties = std::make_shared<MSEventProperties>();
        // Giving each event its own i and t keeps any two events from being identical.
        properties->setInt64(i, std::string("i")).setInt64(t, std::string("t"));
        MSAnalytics::trackEvent("threaded", properties);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(rows("Analytics"), 41u);
  const auto sid = MSSessionContext::sharedInstance()->sessionId();
  // The prepared logs are read directly, so the delegate's lock is held; each must carry the
  // session id that is current after the threads end.
  std::lock_guard lock(prepared->mutex);
  for (const auto& log : prepared->logs) EXPECT_EQ(log->sid, sid);
}

// Tracks events and pages the validation keeps as they are, repairs or cuts.
void trackValidatedAndCutEventsAndPages() {
  // Seven logs: four events, one cut to 256 characters with its value cut to 125, one repaired to
  // U+FFFD, and three pages: one plain, one cut to 256 characters, and "Many" with 26 properties
  // cut to 20 and a long key and value cut.
  auto typed = std::make_shared<MSEventProperties>();
  typed->setString(std::string("arrow-left"), std::string("term")).setInt64(7, std::string("iconId"));
  MSAnalytics::trackEvent("iconExported", typed);
  MSAnalytics::trackEvent("plain", std::optional<vx::ValueMap>());
  MSAnalytics::trackEvent(std::string(300, 'n'), vx::ValueMap{{"k", vx::Value(std::string(130, 'v'))}});
  MSAnalytics::trackEvent(std::string("bad\xFF name"), std::optional<vx::ValueMap>());
  MSAnalytics::trackPage("Search", vx::ValueMap{{"term", vx::Value(std::string("arrow"))}});
  MSAnalytics::trackPage(std::string(257, 'p'), std::optional<vx::ValueMap>());
  vx::ValueMap many;
  for (int i = 0; i < 25; ++i) many.set(MSFormat("p%02d", i), vx::Value(std::string("v")));
  many.set(std::string(130, 'k'), vx::Value(std::string(130, 'v')));
  MSAnalytics::trackPage("Many", many);
}

// Tracked events and pages, kept as they are, repaired or cut by the validation, are archived
// once each, for the journal and the row alike.
TEST_F(MSAnalyticsTest, ATrackedEventOrPageIsArchivedOnce) {
  start();
  // Paused so nothing is sent and the rows stay in the store to be counted.
  MSAnalytics::pause();
  auto tracker = MSDeviceTracker::sharedInstance();
  // Tracked before both counts are read, so the rows and archives compared below come only from
  // the seven logs tracked later.
  MSAnalytics::trackEvent("session opener", std::optional<vx::ValueMap>());
  const std::size_t rowsBefore = rows("Analytics");
  // From here the device installed on the tracker is a counting copy of the current one, and each
  // archive it makes is added to a shared counter.
  tracker->setDevice(std::make_shared<MSCountingDevice>(*tracker->device()));
  const long archivesBefore = MSCountingDevice::archives().load();
  trackValidatedAndCutEventsAndPages();
  const std::size_t tracked = rows("Analytics") - rowsBefore;
  EXPECT_EQ(tracked, 7u);
  // One archive for each stored row: seven rows, seven archives.
  EXPECT_EQ(MSCountingDevice::archives().load() - archivesBefore, static_cast<long>(tracked));
}

// Each row is the archive of its log as the validation left it (names and properties cut or
// repaired), as archiving it at the save gave.
TEST_F(MSAnalyticsTest, StoredEventsAndPagesAreTheArchivesOfTheLogsAsValidated) {
  start();
  MSAnalytics::pause();
  trackValidatedAndCutEventsAndPages();
  drain();
  // A multiset, so two identical archives would each be counted.
  std::multiset<std::string> expected;
  std::size_t cut = 0;
  {
    std::lock_guard lock(prepared->mutex);
    for (const auto& log : prepared->logs) {
      // Only event and page logs are compared; the start-session log is skipped.
      if (!std::dynamic_pointer_cast<MSLogWithNameAndProperties>(log)) continue;
      // Archived as prepared, that is after validation; it is base64-encoded because the rows keep
      // the log in that form, as the decoding below shows.
      const auto archive = MSArchivedData(*log);
      ASSERT_TRUE(archive);
      expected.insert(vx::base64Encode(*archive));
      if (auto named = std::dynamic_pointer_cast<MSLogWithNameAndProperties>(log)) {
        // Worked count: the 300-character event name and the 257-character page name both become
        // 256, the repaired name ends in U+FFFD and " name", and "Many" has 20 properties, which
        // makes 4.
        cut += named->name && (named->name->size() == 256 || named->name->ends_with("\xEF\xBF\xBD name")) ? 1 : 0;
        if (named->properties && named->properties->size() == 20) ++cut;
      }
    }
  }
  EXPECT_EQ(cut, 4u) << "the names and properties were validated";
  std::multiset<std::string> stored;
  // Reads the log column straight from the SQLite file, so what is compared is the bytes the store
  // kept.
  for (const auto& row : MSRawColumn("Logs.sqlite", "SELECT log FROM logs WHERE groupId = 'Analytics'")) {
    const auto bytes = vx::base64Decode(row);
    ASSERT_TRUE(bytes);
    const auto log = MSUnarchiveObject<MSAbstractLog>(*bytes);
    ASSERT_TRUE(log);
    if (std::dynamic_pointer_cast<MSLogWithNameAndProperties>(*log)) stored.insert(row);
  }
  EXPECT_EQ(stored.size(), 7u);
  EXPECT_EQ(stored, expected);
}

// The check that lets the unit keep the archive made before the filter: it says a log passes the
// validation unchanged exactly when validating it changes nothing archived.
TEST_F(MSAnalyticsTest, ALogIsSaidToPassTheValidationUnchangedExactlyWhenItDoes) {
  const std::string e125(125, 'k'), e126(126, 'k');
  std::string wide;  // 256 characters of two bytes each
  // 256 characters but 512 bytes, so this name is within the limit and unchanged; one more é makes
  // 257 characters, and the name is cut.
  for (int i = 0; i < 256; ++i) wide += "\xC3\xA9";
  struct Case {
    const char* what;
    std::optional<std::string> name;
    std::optional<MSStringDictionary> properties;
  };
  MSStringDictionary twenty, twentyOne;
  // p00 to p19 go into twenty and p20 into twentyOne, which then gets twenty's keys as well,
  // making 21.
  for (int i = 0; i < 21; ++i) (i < 20 ? twenty : twentyOne)[MSFormat("p%02d", i)] = "v";
  twentyOne.insert(twenty.begin(), twenty.end());
  const Case cases[] = {
      {"plain", "plain", MSStringDictionary{{"term", "arrow"}}},
      {"no properties", "plain", std::nullopt},
      {"empty properties", "plain", MSStringDictionary{}},
      {"name of 256", std::string(256, 'n'), MSStringDictionary{}},
      {"name of 257", std::string(257, 'n'), MSStringDictionary{}},
      {"wide name of 256", wide, MSStringDictionary{}},
      {"wide name of 257", wide + "\xC3\xA9", MSStringDictionary{}},
      {"name not UTF-8", std::string("bad\xFF"), MSStringDictionary{}},
      {"20 properties", "plain", twenty},
      {"21 properties", "plain", twentyOne},
      {"empty key", "plain", MSStringDictionary{{"", "v"}}},
      {"key of 125", "plain", MSStringDictionary{{e125, "v"}}},
      {"key of 126", "plain", MSStringDictionary{{e126, "v"}}},
      {"value of 125", "plain", MSStringDictionary{{"k", e125}}},
      {"value of 126", "plain", MSStringDictionary{{"k", e126}}},
      {"value not UTF-8", "plain", MSStringDictionary{{"k", std::string("v\xFF")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MSPageLog page;
    page.name = c.name;
    page.properties = c.properties;
    // A fixed timestamp for the case, so the two archives can differ only by what validation
    // changed.
    page.timestamp = vx::wallNow();
    // Asked before validating, then compared with whether the archive actually changed.
    const bool said = MSAnalytics::logPassesValidationUnchanged(page);
    const auto before = MSArchivedData(page);
    ASSERT_TRUE(before);
    ASSERT_TRUE(MSAnalytics::validateLog(page));
    const auto after = MSArchivedData(page);
    ASSERT_TRUE(after);
    EXPECT_EQ(said, *before == *after);
  }
  // A null or empty name makes the filter drop the page, so it is never said to pass unchanged.
  for (const std::optional<std::string>& name : {std::optional<std::string>(), std::optional<std::string>("")}) {
    MSPageLog page;
    page.name = name;
    page.properties = MSStringDictionary{};
    EXPECT_FALSE(MSAnalytics::logPassesValidationUnchanged(page)) << "the filter drops it";
  }
}

}  // namespace
