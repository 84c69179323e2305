// A stored token the service refuses ends the session whichever request meets the refusal, on a
// real X server against the local service, in one launch: the service forgets every token (as a
// restart of it does), then a Copy's usage record, and after a new sign-in the search field's
// completions, are refused with 401. Each time the token is deleted and the window shows the
// log-in view with the line saying the session has ended, once, however many refusals arrive.
#include "app/service/WebPageOpener.h"
#include "app/service/auth/TokenStore.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/ConnectViewController.h"
#include "app/shell/MainWindowController.h"
#include "app/shell/MenuController.h"
#include "app/shell/SearchBarViewController.h"
#include "app/shell/SearchViewController.h"
#include "app/views/IconCollectionViewController.h"
#include "integration/shell/AppLaunchTestSupport.h"
#include "platform/foundation/DispatchQueue.h"
#include "support/Screenshot.h"
#include "tools/devservice/DevService.h"
#include "tools/devservice/IconAPI.h"
#include "tools/devservice/WebSite.h"
#include "tests/support/WindowWait.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

// After the Qt headers: it undefines Xlib's clashing macros.
#include "integration/shell/XTestInput.h"

namespace Vexelworks {
namespace {

// Every change the sign-in store told its subscribers, counted on the main thread.
struct Launch : test::AppLaunch {
  int sessionsEnded = 0;
  int failedSignIns = 0;
};

class SessionEndedXvfbTest : public test::AppLaunchFixture<Launch> {
 protected:
  static void SetUpTestSuite() {
    launchOnce([] { TokenStore().deleteToken(); });
    if (launch == nullptr || launch->delegate == nullptr) return;
    launch->delegate->authStore()->addHandler([](const AuthStoreChange& change) {
      if (std::holds_alternative<AuthStoreChanges::SessionEnded>(change)) ++launch->sessionsEnded;
      if (std::holds_alternative<AuthStoreChanges::LogInFailed>(change)) ++launch->failedSignIns;
    });
  }

  ConnectViewController& connect() { return *window().connectViewController(); }
  IconCollectionViewController& grid() { return *search().iconCollectionViewController(); }
  bool gridShown() {
    auto* controller = search().iconCollectionViewController();
    return searchShown() && controller != nullptr && controller->isViewLoaded() &&
           search().box()->contentView() == controller->view() && search().iconList() &&
           !search().iconList()->loading() && !search().iconList()->icons().empty();
  }
  void shot(const char* name) {
    QApplication::processEvents();
    EXPECT_FALSE(vx::test::saveScreenshot(window().window(), QString::fromUtf8(name)).isEmpty());
  }

  // The active window's search field, emptied, with the keyboard.
  SearchBarViewController* readyToType() {
    SearchBarViewController* bar = search().searchBarViewController();
    EXPECT_NE(bar, nullptr);
    if (bar == nullptr) return nullptr;
    window().window()->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window().window(), vx::test::kWindowWaitMs));
    bar->searchField->setFocus();
    bar->searchField->clear();
    return bar;
  }

  // Signs in through a link the web site issued, and waits for the starter set's icons.
  void signIn() {
    const std::string link = "vexelworks://login/" + vx::devservice::WebSite::of(service())->issueSignInToken();
    delegate().urlOpenHandler()->handleGetURLEvent(link);
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate().user().has_value(); }, 30000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return gridShown(); }, 30000));
    ASSERT_TRUE(TokenStore().getToken().has_value());
  }

  // The log-in view, usable, with the session-ended line; the token gone; and, once every
  // request of the icon store's client has been answered and what its answers posted has run,
  // exactly one more ended session than `before`.
  void expectSessionEndedOnce(int before, const char* screenshot) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return connectShown(); }, 30000)) << "still on the search view";
    ASSERT_TRUE(QTest::qWaitFor([&] { return launch->sessionsEnded > before; }, 30000));
    const auto api = search().iconStore()->api();
    ASSERT_TRUE(QTest::qWaitFor([&] { return api->session()->tasksInFlight() == 0; }, 30000));
    // Two more turns of the main queue: a refusal's sessionEnded, then the store's change.
    for (int turn = 0; turn < 2; ++turn) {
      bool turned = false;
      vx::DispatchQueue::main()->async([&] { turned = true; });
      ASSERT_TRUE(QTest::qWaitFor([&] { return turned; }, 10000));
    }
    EXPECT_EQ(launch->sessionsEnded, before + 1) << "the session ended more than once";
    EXPECT_EQ(launch->failedSignIns, 0);
    EXPECT_TRUE(api->tokenRefused());
    EXPECT_FALSE(TokenStore().getToken().has_value()) << "the refused token is kept";
    EXPECT_FALSE(delegate().user().has_value());
    EXPECT_EQ(connect().errorText(), QString::fromUtf8(AppDelegate::kSessionEndedText));
    EXPECT_TRUE(connect().connectErrorLabel->isVisible());
    EXPECT_TRUE(connect().connectButton->isVisible());
    EXPECT_FALSE(connect().connecting);
    ASSERT_TRUE(QTest::qWaitFor([&] { return connect().progressStopShown(); }, 20000));
    shot(screenshot);
  }
};

// Copy twice: both usage records are held at the service and refused together.
TEST_F(SessionEndedXvfbTest, ARefusedUsageRecordOfACopyEndsTheSessionOnce) {
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window().window(), vx::test::kWindowWaitMs));
  ASSERT_NO_FATAL_FAILURE(signIn());
  grid().collectionView->selectItem({0, 0}, false, CollectionViewScrollPosition::noScroll);
  ASSERT_NE(grid().selectedIcon(), nullptr);
  shot("session-copy-grid-before");

  vx::devservice::revokeAccessTokens();
  service().clearRequestLog();
  service().setFault("/icon/.*/download/mac", vx::devservice::Fault::held());
  window().window()->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window().window(), vx::test::kWindowWaitMs));
  grid().collectionView->setFocus();
  QApplication::processEvents();
  QAction* copy = menuItemForAction(menuTitled(QStringLiteral("Edit")), "copy:");
  ASSERT_NE(copy, nullptr);
  const int before = launch->sessionsEnded;
  copy->trigger();
  copy->trigger();
  ASSERT_TRUE(QTest::qWaitFor([&] { return service().requests("/icon/.*/download/mac").size() >= 2; }, 20000));
  EXPECT_EQ(service().requests("/icon/.*/download/mac").size(), 2u);
  EXPECT_TRUE(searchShown()) << "nothing ends the session before the refusals arrive";
  service().releaseHeldRequests();
  service().clearFaults();
  expectSessionEndedOnce(before, "session-ended-after-copy");
}

// Four letters typed in the search field: each asks for completions, and those that reach the
// service are refused.
TEST_F(SessionEndedXvfbTest, ARefusedCompletionEndsTheSessionOnce) {
  ASSERT_NO_FATAL_FAILURE(signIn());
  shot("session-completions-grid-before");
  vx::devservice::revokeAccessTokens();
  service().clearRequestLog();
  SearchBarViewController* bar = readyToType();
  ASSERT_NE(bar, nullptr);
  const int before = launch->sessionsEnded;
  QTest::keyClicks(bar->searchField, QStringLiteral("star"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !service().requests("/search/autocomplete").empty(); }, 20000));
  expectSessionEndedOnce(before, "session-ended-after-completions");
  EXPECT_TRUE(service().requests("/macos/search/icons").empty()) << "only completions were asked for";
}

// Counts the key presses of one key that reach the application, whoever takes them.
class KeyPressCounter : public QObject {
 public:
  explicit KeyPressCounter(int key) : key_(key) { qApp->installEventFilter(this); }
  ~KeyPressCounter() override { qApp->removeEventFilter(this); }
  int presses() const { return presses_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Each press reaches the filter once per widget it is offered to, the keyboard's widget
    // first (then its parents while none takes it): that first offer counts.
    QWidget* first = QApplication::focusWidget();
    const bool firstOffer =
        first != nullptr ? watched == first : watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow();
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == key_ && firstOffer) ++presses_;
    return false;
  }

 private:
  int key_;
  int presses_ = 0;
};

// A search typed on the real keyboard: its completions are refused while the user types, the
// window turns to the log-in view, and the rest of the typing (a space, more letters, Return)
// reaches it. No key presses its button: no sign-in starts and no browser opens.
TEST_F(SessionEndedXvfbTest, KeysTypedAsTheSessionEndsPressNothingInTheLogInView) {
  Vexelworks::testing::XTestInput input;
  ASSERT_TRUE(input.ok());
  ASSERT_NO_FATAL_FAILURE(signIn());
  int pagesOpened = 0;
  const URLOpener previous = setURLOpener([&](const vx::URL&) { ++pagesOpened; });
  vx::devservice::revokeAccessTokens();
  service().clearRequestLog();
  service().setFault("/search/autocomplete", vx::devservice::Fault::held());
  ASSERT_NE(readyToType(), nullptr);
  const int before = launch->sessionsEnded;

  input.type("ca");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !service().requests("/search/autocomplete").empty(); }, 20000));
  shot("session-typing-before-refusal");
  // The refusal arrives between two keys of the search.
  service().releaseHeldRequests();
  service().clearFaults();
  ASSERT_NO_FATAL_FAILURE(expectSessionEndedOnce(before, "session-ended-while-typing"));
  QWidget* focused = QApplication::focusWidget();
  EXPECT_EQ(qobject_cast<QPushButton*>(focused), nullptr)
      << "a button of the log-in view has the keyboard: " << (focused ? focused->metaObject()->className() : "none");

  KeyPressCounter returns(Qt::Key_Return);
  input.type(" t");
  input.tap(XK_space);
  input.tap(XK_Return);
  ASSERT_TRUE(QTest::qWaitFor([&] { return returns.presses() >= 1; }, 20000)) << "Return never arrived";
  // One more turn of the main queue for whatever the keys started.
  bool turned = false;
  vx::DispatchQueue::main()->async([&] { turned = true; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return turned; }, 10000));
  QApplication::processEvents();
  EXPECT_EQ(pagesOpened, 0) << "a key typed for the search started a sign-in";
  EXPECT_FALSE(connect().connecting);
  EXPECT_TRUE(connectShown());
  EXPECT_EQ(connect().errorText(), QString::fromUtf8(AppDelegate::kSessionEndedText));
  shot("session-ended-keys-typed-after");

  // The button still answers the user's own choice: Tab to it, then Space.
  input.tap(XK_Tab);
  ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == connect().connectButton.data(); }, 10000));
  input.tap(XK_space);
  EXPECT_TRUE(QTest::qWaitFor([&] { return pagesOpened == 1; }, 10000));
  setURLOpener(previous);
}

}  // namespace
}  // namespace Vexelworks
