// The application-delegate forwarder: its switch, its registry and the events a Qt application
// hands it (activation, deactivation, URLs to open), under the offscreen platform.
#include "telemetry/ZerEvuzev/Core/MSDelegateForwarder.h"

#include "platform/foundation/Bundle.h"

#include <QApplication>
#include <QEvent>
#include <QFileOpenEvent>
#include <QUrl>
#include <QWidget>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <memory>

namespace {

// Records each callback as a short string in call order, one "open" line per URL, so both
// delegates can be compared against one expected list.
class RecordingDelegate : public MSAppDelegate {
 public:
  void applicationDidBecomeActive() override { events.push_back("active"); }
  void applicationWillResignActive() override { events.push_back("inactive"); }
  void applicationOpenURLs(const std::vector<std::string>& urls) override {
    for (const auto& url : urls) events.push_back("open " + url);
  }
  std::vector<std::string> events;
};

// What a shell does: passes the application's state changes and file-open events on.
class ShellBridge : public QObject {
 public:
  // Installs itself as an event filter on the application object and removes itself in the
  // destructor, so it filters only while the bridge lives; qApp must already exist.
  explicit ShellBridge(std::shared_ptr<MSAppDelegateForwarder> forwarder) : forwarder_(std::move(forwarder)) {
    qApp->installEventFilter(this);
  }
  ~ShellBridge() override { qApp->removeEventFilter(this); }

 protected:
  // Only events addressed to qApp count. States other than active and inactive are ignored. A
  // file-open event becomes a one-URL call and is consumed by returning true; everything else
  // passes on with false.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == qApp && event->type() == QEvent::ApplicationStateChange) {
      const auto state = static_cast<QApplicationStateChangeEvent*>(event)->applicationState();
      if (state == Qt::ApplicationActive) {
        forwarder_->applicationDidBecomeActive();
      } else if (state == Qt::ApplicationInactive) {
        forwarder_->applicationWillResignActive();
      }
    }
    if (watched == qApp && event->type() == QEvent::FileOpen) {
      forwarder_->applicationOpenURLs({static_cast<QFileOpenEvent*>(event)->url().toString().toStdString()});
      return true;
    }
    return false;
  }

 private:
  std::shared_ptr<MSAppDelegateForwarder> forwarder_;
};

// Serves the event loop until the condition holds; false when it never does.
template <class Condition>
bool processEventsUntil(Condition condition) {
  // Up to 2000 waits of 5 ms, about 10 s, each serving events; the loop stops early once the
  // condition holds, and the condition is checked one last time.
  for (int i = 0; i < 2000 && !condition(); ++i) QTest::qWait(5);
  return condition();
}

class MSAppDelegateForwarderTest : public ::testing::Test {
 protected:
  // The forwarder is a process-wide instance; resetting it around each test keeps delegates and
  // the switch from leaking between tests, and TearDown also clears any info value a test set.
  void SetUp() override { MSAppDelegateForwarder::resetSharedInstance(); }
  void TearDown() override {
    vx::Bundle::main().resetInfoDictionary();
    MSAppDelegateForwarder::resetSharedInstance();
  }
};

TEST_F(MSAppDelegateForwarderTest, ForwardsTheApplicationsEventsToEachDelegate) {
  auto forwarder = MSAppDelegateForwarder::sharedInstance();
  EXPECT_TRUE(forwarder->isEnabled()) << "no key: enabled";
  auto first = std::make_shared<RecordingDelegate>();
  auto second = std::make_shared<RecordingDelegate>();
  forwarder->addDelegate(first);
  forwarder->addDelegate(second);
  forwarder->addDelegate(first);  // once only
  // Built after the delegates are registered, so the activation below reaches both.
  ShellBridge bridge(forwarder);

  // A real window activated by the platform makes the application active.
  QWidget window;
  window.show();
  window.activateWindow();
  // Activation arrives through the event loop, so the test serves events until the application
  // reports active.
  ASSERT_TRUE(processEventsUntil([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }));
  // One more pass delivers any state-change event still queued, so "active" is recorded before the
  // file-open event is sent.
  QCoreApplication::processEvents();
  QFileOpenEvent open(QUrl("revererav://icon/42"));
  // sendEvent delivers the event at once through the filter, so its "open" line lands between
  // "active" and "inactive".
  QCoreApplication::sendEvent(qApp, &open);
  // The offscreen platform never deactivates an application; a desktop session's deactivation
  // reaches the application as this event.
  QApplicationStateChangeEvent inactive(Qt::ApplicationInactive);
  QCoreApplication::sendEvent(qApp, &inactive);

  const std::vector<std::string> expected = {"active", "open revererav://icon/42", "inactive"};
  EXPECT_EQ(first->events, expected);
  EXPECT_EQ(second->events, expected);

  forwarder->removeDelegate(second);
  // first gains two "open" lines (3 + 2 = 5); second, removed, stays at 3.
  forwarder->applicationOpenURLs({"a", "b"});
  EXPECT_EQ(first->events.size(), 5u);
  EXPECT_EQ(second->events.size(), 3u);
}

TEST_F(MSAppDelegateForwarderTest, TheSwitchOffRegistersNothingAndForwardsNothing) {
  // Set before the shared instance is first obtained in this test, so the forwarder starts
  // disabled.
  vx::Bundle::main().setInfoValue(MSAppDelegateForwarder::kMSAppDelegateForwarderEnabledKey, vx::Value(false));
  auto forwarder = MSAppDelegateForwarder::sharedInstance();
  EXPECT_FALSE(forwarder->isEnabled());
  auto delegate = std::make_shared<RecordingDelegate>();
  // While disabled, addDelegate keeps nothing, and the calls that follow reach no one.
  forwarder->addDelegate(delegate);
  EXPECT_TRUE(forwarder->delegates().empty());
  forwarder->applicationDidBecomeActive();
  EXPECT_TRUE(delegate->events.empty());

  forwarder->setEnabled(true);
  // Once re-enabled, the same delegate registers normally.
  forwarder->addDelegate(delegate);
  ASSERT_EQ(forwarder->delegates().size(), 1u);
  forwarder->setEnabled(false);
  EXPECT_TRUE(forwarder->delegates().empty()) << "disabling drops every delegate";
}

TEST_F(MSAppDelegateForwarderTest, DelegatesAreHeldWeakly) {
  auto forwarder = MSAppDelegateForwarder::sharedInstance();
  auto delegate = std::make_shared<RecordingDelegate>();
  forwarder->addDelegate(delegate);
  // Once the only strong reference is dropped, the forwarder no longer lists the delegate.
  delegate.reset();
  EXPECT_TRUE(forwarder->delegates().empty());
  forwarder->applicationWillResignActive();  // nothing to call, nothing to crash
  EXPECT_TRUE(forwarder->isEnabled());
}

}  // namespace
