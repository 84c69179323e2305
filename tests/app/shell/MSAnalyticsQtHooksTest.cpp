// Automatic page views in a Qt application on the offscreen platform: the application-wide
// filter turns the show event of a view controller's view into a page view named after the
// controller's class, skips containers, remembers a page view while the service is disabled and
// replays it when the service is enabled; the application's activation changes reach the session
// tracker through the forwarder. Each checked state is saved as a screenshot.
#include "app/shell/MSAnalyticsQtHooks.h"

#include "app/qt/ViewController.h"
#include "platform/foundation/Clock.h"
#include "telemetry/ZerEvuzev/Context/MSSessionContext.h"
#include "telemetry/ZerEvuzev/Context/MSUserDefaults.h"
#include "telemetry/ZerEvuzev/Core/MSZerEvuzev.h"
#include "telemetry/ZerEvuzev/Util/MSUtility.h"
#include "telemetry/ZerEvuzevAnalytics/MSAnalytics.h"
#include "telemetry/ZerEvuzevAnalytics/MSAnalyticsCategory.h"
#include "telemetry/ZerEvuzevAnalytics/MSAnalyticsTestSupport.h"

#include "support/Screenshot.h"
#include "tests/support/WindowWait.h"

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QtGui/qevent.h>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <mutex>

using namespace std::chrono_literals;

// A container controller by its exact name, and a subclass of it.
class NSTabViewController : public Vexelworks::ViewController {
 protected:
  // Declared outside any namespace so that its class name is exactly NSTabViewController, the
  // container name that shouldTrackPageView refuses; its view is a plain label so that showing it
  // raises an ordinary show event.
  void loadView() override { setView(new QLabel("tabs")); }
};
// The skip matches the exact name only, so this subclass is tracked, under its own name, because
// it lacks the ViewController suffix.
class SettingsTabs : public NSTabViewController {};

namespace Vexelworks::test {
class CatalogueViewController : public Vexelworks::ViewController {
 protected:
  void loadView() override { setView(new QLabel("catalogue")); }
};
class IconShelfViewController : public Vexelworks::ViewController {
 protected:
  void loadView() override { setView(new QLabel("shelf")); }
};
}  // namespace Vexelworks::test

namespace {

// Channel delegate that collects the name of each page log passing through the channel and ignores
// every other kind of log; the mutex lets the test read the names while logs still arrive.
class PageRecorder : public MSChannelDelegate {
 public:
  void channelPrepareLog(MSChannelProtocol*, const MSLogPtr& log) override {
    if (auto page = std::dynamic_pointer_cast<MSPageLog>(log)) {
      std::lock_guard lock(mutex);
      // A page log without a name is recorded as an empty string.
      names.push_back(page->name.value_or(""));
    }
  }
  std::vector<std::string> pages() {
    std::lock_guard lock(mutex);
    // Returns a copy taken under the lock, so the caller can compare it without holding the mutex.
    return names;
  }
  std::mutex mutex;
  std::vector<std::string> names;
};

class MSAutoPageTrackingQtTest : public MSAnalyticsServiceTest {
 protected:
  void SetUp() override {
    MSAnalyticsServiceTest::SetUp();
    window.resize(320, 200);
    window.setLayout(new QVBoxLayout);
    // Installed after the base set-up, so the application-wide filter sees every show event in
    // this test.
    MSAnalyticsQtHooks::install();
  }
  // Clears the category's remembered page view and the stored enabled flag, so a service disabled
  // in one test does not start disabled in the next.
  void resetMore() override {
    MSAnalyticsCategory::resetForTesting();
    MSUserDefaults::shared()->removeObjectForKey("kMSAnalyticsIsEnabledKey");
  }
  // The recorder is the channel delegate, so it sees each page log that analytics produces.
  std::shared_ptr<MSAnalytics> start() { return MSStartAnalytics(kMSTestAppSecret, "http://127.0.0.1:9", recorder); }
  // Shows the controller's view in the window, as a window's content changes.
  void show(Vexelworks::ViewController& controller, const char* screenshot) {
    QWidget* view = controller.view();
    // Hidden before it is added, so the show() below raises a show event for the view while it is
    // already inside the window.
    view->hide();
    window.layout()->addWidget(view);
    window.show();
    view->show();
    // Waits for the window to be exposed so the screenshot has the view painted.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, vx::test::kWindowWaitMs));
    vx::test::saveScreenshot(&window, screenshot);
  }

  // Virtual time lets the session test jump 15 s and 25 s without waiting.
  vx::ScopedVirtualTime time;
  QWidget window;
  std::shared_ptr<PageRecorder> recorder = std::make_shared<PageRecorder>();
};

TEST_F(MSAutoPageTrackingQtTest, PageNamesFollowTheClassNames) {
  struct Case {
    const char* className;
    const char* page;
  };
  // The namespace prefix and a trailing ViewController are dropped, except when nothing would
  // remain: "Vexelworks::SearchViewController" gives "Search", while a bare "ViewController" stays
  // as it is.
  const Case cases[] = {{"Vexelworks::SearchViewController", "Search"},
                        {"Vexelworks::IconDetailViewController", "IconDetail"},
                        {"ViewController", "ViewController"},
                        {"Preferences", "Preferences"},
                        {"Vexelworks::ViewController", "ViewController"}};
  for (const auto& c : cases) EXPECT_EQ(MSAnalyticsCategory::pageNameForClassName(c.className), c.page);
  Vexelworks::test::CatalogueViewController catalogue;
  // The name carries every enclosing namespace, as the cases above expect.
  EXPECT_EQ(MSAnalyticsQtHooks::classNameOf(catalogue), "Vexelworks::test::CatalogueViewController");
  EXPECT_FALSE(MSAnalyticsCategory::shouldTrackPageView("NSTabViewController"));
  EXPECT_TRUE(MSAnalyticsCategory::shouldTrackPageView("SettingsTabs"));
}

TEST_F(MSAutoPageTrackingQtTest, ShownControllersBecomePageViewsButContainersDoNot) {
  // Automatic tracking is switched on after start; the next test leaves it off.
  start();
  MSAnalytics::setAutoPageTrackingEnabled(true);
  Vexelworks::test::CatalogueViewController catalogue;
  NSTabViewController tabs;
  SettingsTabs settings;
  show(catalogue, "analytics-page-catalogue");
  show(tabs, "analytics-page-container");
  show(settings, "analytics-page-container-subclass");
  QLabel plain("not a controller's view");
  window.layout()->addWidget(&plain);
  plain.show();
  // Delivers the plain label's show event; the label is no controller's view, so no page is added.
  QCoreApplication::processEvents();
  // The catalogue is tracked, the exact container is skipped, and its subclass is tracked under
  // its class name.
  EXPECT_EQ(recorder->pages(), (std::vector<std::string>{"Catalogue", "SettingsTabs"}));
  EXPECT_FALSE(MSAnalyticsCategory::missedPageViewName());
}

TEST_F(MSAutoPageTrackingQtTest, WithAutomaticPageTrackingOffNothingIsTrackedOrRemembered) {
  auto analytics = start();
  Vexelworks::test::CatalogueViewController catalogue;
  show(catalogue, "analytics-page-tracking-off");
  MSServiceAbstract::setEnabled(analytics, false);
  Vexelworks::test::IconShelfViewController shelf;
  show(shelf, "analytics-page-tracking-off-disabled");
  // With automatic tracking off, nothing is recorded, whether the service is enabled or not.
  EXPECT_TRUE(recorder->pages().empty());
  EXPECT_FALSE(MSAnalyticsCategory::missedPageViewName());
}

TEST_F(MSAutoPageTrackingQtTest, TheMissedPageViewIsReplayedOnEnable) {
  auto analytics = start();
  MSAnalytics::setAutoPageTrackingEnabled(true);
  MSServiceAbstract::setEnabled(analytics, false);
  Vexelworks::test::CatalogueViewController catalogue;
  Vexelworks::test::IconShelfViewController shelf;
  // Both are shown while the service is disabled; each later miss overwrites the earlier one.
  show(catalogue, "analytics-missed-first");
  show(shelf, "analytics-missed-second");
  EXPECT_EQ(MSAnalyticsCategory::missedPageViewName(), "IconShelf") << "only the latest";
  EXPECT_TRUE(recorder->pages().empty());
  MSServiceAbstract::setEnabled(analytics, true);
  // The replay runs on the main queue, which the Qt loop serves.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !recorder->pages().empty(); }, 60000));
  EXPECT_EQ(recorder->pages(), (std::vector<std::string>{"IconShelf"}));
}

TEST_F(MSAutoPageTrackingQtTest, TheApplicationsActivationReachesTheSessionTracker) {
  start();
  // Starting the service has already opened a session.
  const auto first = MSSessionContext::sharedInstance()->sessionId();
  ASSERT_TRUE(first);
  Vexelworks::test::CatalogueViewController catalogue;
  show(catalogue, "analytics-session-active");
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitFor([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }, 60000));
  // The offscreen platform never deactivates an application; a desktop session's deactivation
  // reaches it as this event.
  QApplicationStateChangeEvent inactive(Qt::ApplicationInactive);
  QCoreApplication::sendEvent(qApp, &inactive);
  // A 15 s absence keeps the session, as the first check shows; the 25 s absence below starts a
  // new one.
  time.advance(15s);
  QApplicationStateChangeEvent active(Qt::ApplicationActive);
  QCoreApplication::sendEvent(qApp, &active);
  EXPECT_EQ(MSSessionContext::sharedInstance()->sessionId(), first) << "back after 15 s: the same session";
  // The same inactive event object is sent again for the second absence.
  QCoreApplication::sendEvent(qApp, &inactive);
  time.advance(25s);
  QCoreApplication::sendEvent(qApp, &active);
  EXPECT_NE(MSSessionContext::sharedInstance()->sessionId(), first) << "back after 25 s: a new session";
  vx::test::saveScreenshot(&window, "analytics-session-renewed");
}

}  // namespace
