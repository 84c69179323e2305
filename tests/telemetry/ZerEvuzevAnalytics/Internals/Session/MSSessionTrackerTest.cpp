// The session tracker in virtual time: when sessions begin, what counts as activity, which logs
// are stamped, and the application's activity arriving through the application-delegate
// forwarder. The tracker's last-log time is written from several enqueueing threads while the
// main thread tests for a timeout (run under the sanitizers).
#include "telemetry/ZerEvuzevAnalytics/Internals/Session/MSSessionTracker.h"

#include "platform/foundation/Clock.h"
#include "telemetry/ZerEvuzev/Context/MSUserDefaults.h"
#include "telemetry/ZerEvuzevAnalytics/Internals/Model/MSEventLog.h"
#include "telemetry/ZerEvuzevAnalytics/Internals/Model/MSStartSessionLog.h"
#include "telemetry/support/MSTelemetryTestSupport.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

namespace {

// Records every log that the tracker hands on, such as the start-session logs it creates.
class RecordingTrackerDelegate : public MSSessionTrackerDelegate {
 public:
  void sessionTrackerProcessLog(MSSessionTracker&, const MSLogPtr& log) override {
    // The lock guards the vector against calls arriving while the test reads it.
    std::lock_guard lock(mutex);
    logs.push_back(log);
  }
  std::vector<MSLogPtr> received() {
    // Returns a copy, so callers can inspect it without holding the lock.
    std::lock_guard lock(mutex);
    return logs;
  }
  std::mutex mutex;
  std::vector<MSLogPtr> logs;
};

// An error log of the crash service: keeps its session id, yet is activity.
class MarkedLog : public MSLogWithProperties, public MSNoAutoAssignSessionIdLog {};

class MSSessionTrackerTest : public ::testing::Test {
 protected:
  // The shared session context and forwarder are reset so that session ids and registrations don't
  // carry over between tests. The state provider reads the fixture's state field, so tests switch
  // state by assigning to it.
  void SetUp() override {
    MSSessionContext::resetSharedInstance();
    MSAppDelegateForwarder::resetSharedInstance();
    tracker = std::make_shared<MSSessionTracker>();
    tracker->setDelegate(delegate);
    tracker->setApplicationStateProvider([this] { return state; });
  }
  void TearDown() override {
    tracker->stop();
    MSAppDelegateForwarder::resetSharedInstance();
    MSSessionContext::resetSharedInstance();
  }

  std::optional<std::string> currentSession() { return MSSessionContext::sharedInstance()->sessionId(); }
  // Simulates a channel preparing a log; no channel is passed.
  void logCreated(const MSLogPtr& log) { tracker->channelPrepareLog(nullptr, log); }
  MSLogPtr someEvent() {
    auto log = std::make_shared<MSEventLog>();
    log->name = "e";
    return log;
  }

  // Virtual time moves only on advance(), which makes every timeout below exact.
  vx::ScopedVirtualTime time;
  MSApplicationState state = MSApplicationState::Active;
  std::shared_ptr<RecordingTrackerDelegate> delegate = std::make_shared<RecordingTrackerDelegate>();
  std::shared_ptr<MSSessionTracker> tracker;
};

TEST_F(MSSessionTrackerTest, TheFirstStartWhileActiveBeginsOneSession) {
  // The obsolete key is stored before a new tracker is built, so creating the tracker is what
  // removes it.
  MSUserDefaults::shared()->setObject(vx::Value(std::string("old")), "pastSessionsKey");
  tracker = std::make_shared<MSSessionTracker>();
  tracker->setDelegate(delegate);
  EXPECT_FALSE(MSUserDefaults::shared()->objectForKey("pastSessionsKey")) << "the obsolete key goes at creation";
  // The 20-second timeout is the boundary used by the cases in the tests below.
  EXPECT_EQ(tracker->sessionTimeout(), 20.0);
  tracker->start();
  tracker->start();  // ignored
  const auto logs = delegate->received();
  // The second start sent no second log, and the one log is a start-session log carrying the new
  // current id.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(std::dynamic_pointer_cast<MSStartSessionLog>(logs[0]), nullptr);
  ASSERT_TRUE(currentSession());
  EXPECT_EQ(logs[0]->sid, currentSession());
  EXPECT_EQ(MSSessionContext::sharedInstance()->sessionHistory().back().sessionId, currentSession())
      << "recorded in the persisted history";
}

TEST_F(MSSessionTrackerTest, AStartWhileHiddenWaitsForTheFirstActivation) {
  // While in the background, start creates neither a session nor a log.
  state = MSApplicationState::Background;
  tracker->start();
  EXPECT_TRUE(delegate->received().empty());
  EXPECT_FALSE(currentSession());
  // The activation reaches the tracker through the forwarder, as the shell passes it on.
  MSAppDelegateForwarder::sharedInstance()->applicationDidBecomeActive();
  EXPECT_EQ(delegate->received().size(), 1u);
  EXPECT_TRUE(currentSession());
}

// Leaving and returning, through the forwarder, with and without logs created meanwhile.
TEST_F(MSSessionTrackerTest, ReturningAfterTheTimeoutBeginsANewSessionUnlessALogIsRecent) {
  struct Case {
    const char* what;
    std::chrono::seconds away;
    std::optional<std::chrono::seconds> logBeforeReturn;
    bool newSession;
  };
  // Exactly 20 s away already times out. A log 10 s before return is still recent, but one 20 s
  // before return is not.
  const Case cases[] = {
      {"25 s away, no log", 25s, std::nullopt, true},
      {"15 s away", 15s, std::nullopt, false},
      {"exactly 20 s away", 20s, std::nullopt, true},
      {"25 s away, a log 10 s before the return", 25s, 10s, false},
      {"25 s away, a log 20 s before the return", 25s, 20s, true},
  };
  auto forwarder = MSAppDelegateForwarder::sharedInstance();
  tracker->start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh active session with no recent log.
    time.advance(60s);
    forwarder->applicationWillResignActive();
    time.advance(60s);
    forwarder->applicationDidBecomeActive();
    const auto before = currentSession();
    const auto logsBefore = delegate->received().size();

    forwarder->applicationWillResignActive();
    if (c.logBeforeReturn) {
      // The log is made "away minus logBeforeReturn" after leaving; for example, 25 − 10 = 15 s
      // after, which is 10 s before the return.
      time.advance(c.away - *c.logBeforeReturn);
      logCreated(someEvent());
      time.advance(*c.logBeforeReturn);
    } else {
      time.advance(c.away);
    }
    forwarder->applicationDidBecomeActive();
    EXPECT_EQ(currentSession() != before, c.newSession);
    EXPECT_EQ(delegate->received().size(), logsBefore + (c.newSession ? 1u : 0u));
  }
}

TEST_F(MSSessionTrackerTest, InAnExtensionOnlyTheLastLogCounts) {
  tracker->start();
  const auto first = currentSession();
  // In an extension the app is never inactive, so only the time of the last log decides whether a
  // session has timed out.
  state = MSApplicationState::Extension;
  logCreated(someEvent());
  time.advance(19s);
  tracker->applicationWillEnterForeground();
  EXPECT_EQ(currentSession(), first) << "a log 19 s ago";
  time.advance(1s);
  // With 19 s plus 1 s, 20 s have passed since the log, which reaches the timeout, so a new
  // session begins.
  tracker->applicationWillEnterForeground();
  EXPECT_NE(currentSession(), first) << "20 s without a log, never inactive";
}

TEST_F(MSSessionTrackerTest, StampingAndActivityFollowTheLogKind) {
  tracker->start();
  const auto session = currentSession();
  auto start = std::make_shared<MSStartSessionLog>();
  start->sid = "own";
  // A start-session log keeps its own sid, a start-service log gets none, and neither one moves
  // the last-log time.
  logCreated(start);
  auto service = std::make_shared<MSStartServiceLog>();
  logCreated(service);
  EXPECT_EQ(start->sid, "own");
  EXPECT_FALSE(service->sid);
  EXPECT_FALSE(tracker->lastCreatedLogTime()) << "neither counts as activity";

  auto marked = std::make_shared<MarkedLog>();
  marked->sid = "crash-session";
  logCreated(marked);
  EXPECT_EQ(marked->sid, "crash-session");
  // A marked log keeps its sid but still counts as activity, so the last-log time becomes the
  // current virtual time.
  EXPECT_EQ(tracker->lastCreatedLogTime(), vx::wallNow()) << "marked logs keep their id but are activity";

  time.advance(1s);
  auto event = someEvent();
  logCreated(event);
  // An ordinary event is stamped with the current session and counts as activity.
  EXPECT_EQ(event->sid, session);
  EXPECT_EQ(tracker->lastCreatedLogTime(), vx::wallNow());
}

TEST_F(MSSessionTrackerTest, StopThenStartBeginsANewSessionAndStopsListening) {
  tracker->start();
  const auto first = currentSession();
  tracker->stop();
  EXPECT_FALSE(currentSession()) << "stop clears the current id";
  EXPECT_FALSE(tracker->isStarted());
  MSAppDelegateForwarder::sharedInstance()->applicationDidBecomeActive();
  // The delegate still holds only the first start log, so the activation reached nothing. The
  // restart then gives a new id and a second log.
  EXPECT_EQ(delegate->received().size(), 1u) << "a stopped tracker hears nothing";
  tracker->start();
  EXPECT_TRUE(currentSession());
  EXPECT_NE(currentSession(), first);
  EXPECT_EQ(delegate->received().size(), 2u);
}

// Logs stamped from several threads while the main thread asks for timeouts and renewals.
TEST_F(MSSessionTrackerTest, TheLastLogTimeIsNotRaced) {
  tracker->start();
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
  std::atomic<int> created{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        logCreated(someEvent());
        ++created;
      }
    });
  }
  // The loop runs at least 500 times and until the threads have made 2000 logs, so the timeout
  // checks overlap with the stamping.
  for (int i = 0; i < 500 || created.load() < 2000; ++i) {
    (void)tracker->hasSessionTimedOut();
    tracker->applicationDidEnterBackground();
    tracker->applicationWillEnterForeground();
  }
  stop.store(true);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(tracker->lastCreatedLogTime(), vx::wallNow());
  // No time passes during the background and foreground cycles, so no timeout occurs and only the
  // first start log exists.
  EXPECT_EQ(delegate->received().size(), 1u) << "virtual time stood still: never a timeout";
}

}  // namespace
