// Sign-in as it goes wrong and comes right again, on a real X server against the local service,
// in one launch (the action-handler list lives as long as the process), step by step: a stored
// token the service refuses, a sign-in link the exchange refuses, a good link, bad links while
// signed in, a search while the service cannot be reached and a retry once it can.
#include "app/qt/ActionRouter.h"
#include "app/service/Auth/TokenStore.h"
#include "app/service/Helpers.h"
#include "app/service/Auth/URLHandler.h"
#include "app/service/ServiceConfig.h"
#include "app/service/Settings.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/AppIdentity.h"
#include "app/shell/ConnectViewController.h"
#include "app/shell/MainWindowController.h"
#include "app/shell/SearchBarViewController.h"
#include "app/shell/SearchViewController.h"
#include "app/views/IconCollectionViewController.h"
#include "app/views/NotFoundViewController.h"
#include "support/Screenshot.h"
#include "telemetry/ZerEvuzev/Core/MSZerEvuzev.h"
#include "telemetry/ZerEvuzevAnalytics/MSAnalytics.h"
#include "telemetry/ZerEvuzevCrashes/MSCrashes.h"
#include "tools/devservice/DevService.h"
#include "tools/devservice/WebSite.h"

#include <QApplication>
#include <QClipboard>
#include <QMessageBox>
#include <QStandardPaths>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

namespace Vexelworks {
namespace {

// The local service and the app delegate, made once in the process and kept for the rest of it, so
// each test starts from the window, user and stored token the test before it left.
struct Launch {
  vx::devservice::DevService service;
  std::shared_ptr<AppDelegate> delegate;
};
Launch* launch = nullptr;

class SignInRecoveryXvfbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A second call, as under repeated runs, keeps the first launch instead of starting another
    // service and delegate.
    if (launch != nullptr) return;
    launch = new Launch;
    // The service must be running before its URL is taken; both the API and the web base URL point
    // at it, and both are set before the delegate is made so the launch's first requests go to the
    // local service.
    ASSERT_TRUE(launch->service.start().ok());
    setAPIBaseURL(vx::URL::parse(launch->service.url("")));
    setWebBaseURL(vx::URL::parse(launch->service.url("")));
    // A token the service has never issued: the launch shows the search view, then the user
    // record is refused.
    TokenStore().saveToken(AccessToken{"revoked-key", "revoked-secret"});
    AppDelegate::registerInterfaces();
    launch->delegate = AppDelegate::make();
    // The launch starts with the refused token already stored, which is the state the first test
    // checks.
    launch->delegate->applicationDidFinishLaunching();
  }
  // Only the telemetry shared instances are reset here; the Launch and its service stay alive.
  static void TearDownTestSuite() {
    MSZerEvuzev::resetSharedInstance();
    MSCrashes::resetSharedInstance();
    MSAnalytics::resetSharedInstance();
  }

  AppDelegate& delegate() { return *launch->delegate; }
  vx::devservice::DevService& service() { return launch->service; }
  MainWindowController& window() { return *delegate().mainWindowController(); }
  ConnectViewController& connect() { return *window().connectViewController(); }
  SearchViewController& search() { return *window().searchViewController(); }
  QWidget* current() { return window().currentContentView(); }
  // The controller is checked for null first, since the window may not have built it yet.
  bool connectShown() {
    return window().connectViewController() != nullptr && current() == window().connectViewController()->view();
  }
  bool searchShown() {
    return window().searchViewController() != nullptr && current() == window().searchViewController()->view();
  }
  QWidget* boxContent() { return search().box()->contentView(); }
  // The grid counts as shown only when it is loaded, is the box's content and has a non-empty icon
  // list, so an empty result does not pass as the starter set.
  bool gridShown() {
    auto* grid = search().iconCollectionViewController();
    return grid != nullptr && grid->isViewLoaded() && boxContent() == grid->view() && search().iconList() &&
           !search().iconList()->icons().empty();
  }
  bool notFoundShown() {
    auto* view = search().notFoundViewController();
    return view != nullptr && boxContent() == view->view();
  }
  // One pass of processEvents makes the immediate effects of handling the link visible; effects
  // that wait on the service still need a qWaitFor.
  void open(const std::string& url) {
    delegate().urlOpenHandler()->handleGetURLEvent(url);
    QApplication::processEvents();
  }
  // Each call has the service's web site issue a fresh sign-in token, so the exchange for this
  // link is one the service accepts.
  std::string goodLink() { return "vexelworks://login/" + vx::devservice::WebSite::of(service())->issueSignInToken(); }
  // Usable means no connection is in progress, the button can be clicked and the progress
  // animation has stopped.
  bool connectUsable() {
    return !connect().connecting && connect().connectButton->isVisible() && !connect().progressAnimating();
  }
  // Pending events are processed first so the screenshot shows the latest layout; a save that
  // returns no path fails the test.
  void shot(const char* name) {
    QApplication::processEvents();
    EXPECT_FALSE(vx::test::saveScreenshot(window().window(), QString::fromUtf8(name)).isEmpty());
  }
};

TEST_F(SignInRecoveryXvfbTest, AStoredTokenTheServiceRefusesEndsAtTheConnectView) {
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window().window()));
  // The wait is long because the refusal of the user record comes only after the search view has
  // first been shown.
  ASSERT_TRUE(QTest::qWaitFor([&] { return connectShown(); }, 30000));
  EXPECT_FALSE(delegate().user());
  EXPECT_TRUE(connectUsable());
  shot("signin-revoked-token-connect-view");
}

TEST_F(SignInRecoveryXvfbTest, AFailedExchangeLeavesTheConnectViewUsableWithAnErrorLine) {
  open("vexelworks://login/never-issued-token");
  // The link was taken: the connecting state, then the refused exchange ends it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !service().requests("/for-mac/oauth/").empty(); }, 20000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return connectUsable() && !connect().errorText().isEmpty(); }, 20000));
  EXPECT_TRUE(connectShown());
  EXPECT_TRUE(connect().connectErrorLabel->isVisible());
  EXPECT_TRUE(connect().errorText().startsWith("Signing in did not work")) << connect().errorText().toStdString();
  shot("signin-failed-connect-view");
}

TEST_F(SignInRecoveryXvfbTest, SigningInAgainShowsTheStarterSet) {
  // The count from before the link lets the later check prove that an icon page was requested
  // after this sign-in, not one left over from the launch.
  const auto pagesBefore = service().requests("/macos/icons").size();
  open(goodLink());
  ASSERT_TRUE(QTest::qWaitFor([&] { return delegate().user().has_value(); }, 30000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return searchShown() && gridShown(); }, 30000))
      << "the search view kept what it showed before the sign-in";
  EXPECT_GT(service().requests("/macos/icons").size(), pagesBefore);
  EXPECT_FALSE(notFoundShown());
  EXPECT_TRUE(connect().errorText().isEmpty()) << "the new sign-in cleared the error line";
  shot("signin-again-starter-set");
}

TEST_F(SignInRecoveryXvfbTest, BadLinksLeaveASignedInUserSignedIn) {
  // This relies on the sign-in made by the previous test.
  ASSERT_TRUE(delegate().user().has_value());
  const auto token = TokenStore().getToken();
  ASSERT_TRUE(token.has_value());
  // These links have no token or extra path segments; checked right after open, with no wait, they
  // leave the search view and the user as they were.
  for (const char* link : {"vexelworks://login", "vexelworks://login/a/b"}) {
    SCOPED_TRACE(link);
    open(link);
    EXPECT_TRUE(searchShown());
    EXPECT_TRUE(delegate().user().has_value());
  }
  // A link whose token the exchange refuses: back to the search view, same user and token.
  const auto exchanges = service().requests("/for-mac/oauth/").size();
  open("vexelworks://login/another-never-issued-token");
  ASSERT_TRUE(QTest::qWaitFor([&] { return service().requests("/for-mac/oauth/").size() > exchanges; }, 20000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return searchShown() && !connect().connecting; }, 20000));
  EXPECT_TRUE(delegate().user().has_value());
  // The refused exchange must not replace the stored token, so the token read before the bad links
  // must still be the stored one.
  EXPECT_EQ(TokenStore().getToken(), token);
  shot("signin-bad-link-while-signed-in");
}

TEST_F(SignInRecoveryXvfbTest, AnUnreachableServiceIsNotAnEmptyResultAndCanBeRetried) {
  // Only the search endpoint drops its connections, so the search meets a network failure rather
  // than an empty answer.
  service().setFault("/macos/search/icons", vx::devservice::Fault::dropConnection());
  SearchBarViewController* bar = search().searchBarViewController();
  ASSERT_NE(bar, nullptr);
  bar->searchField->setText("cloud");
  search().searchFromField();
  // A lambda, so each use reads the controller the search view holds at that moment instead of a
  // pointer taken before the search.
  const auto failure = [&] { return search().notFoundViewController(); };
  // A set failure is what tells an unreachable service apart from a search that found nothing.
  ASSERT_TRUE(QTest::qWaitFor([&] { return notFoundShown() && failure()->failure.has_value(); }, 30000));
  const QString text = failure()->textField->text();
  EXPECT_TRUE(text.startsWith("Vexelworks could not be reached.")) << text.toStdString();
  EXPECT_FALSE(text.contains("didn\u2019t find")) << text.toStdString();
  ASSERT_NE(failure()->retryButton, nullptr);
  EXPECT_TRUE(failure()->retryButton->isVisible());
  shot("search-service-unreachable");

  // The service is back: Try Again searches the same term and shows its icons.
  service().clearFaults();
  // The count from before the click shows that Try Again sent a new search request.
  const auto searches = service().requests("/macos/search/icons").size();
  QTest::mouseClick(failure()->retryButton, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return gridShown(); }, 30000));
  EXPECT_GT(service().requests("/macos/search/icons").size(), searches);
  EXPECT_EQ(bar->searchField->text(), QStringLiteral("cloud"));
  shot("search-retried");

  // A search that finds nothing still says so, with no retry.
  bar->searchField->setText("zzqxnothing");
  search().searchFromField();
  // A not-found view with no failure means the service answered with an empty result.
  ASSERT_TRUE(QTest::qWaitFor([&] { return notFoundShown() && !failure()->failure; }, 30000));
  EXPECT_FALSE(failure()->retryButton->isVisible());
}

TEST_F(SignInRecoveryXvfbTest, AVeryLongWordInTheNotFoundTextStaysInsideTheWindow) {
  // A single 3000-character word has no space to wrap at, so the label can fit it only by
  // shortening it.
  const std::string word(3000, 'w');
  SearchBarViewController* bar = search().searchBarViewController();
  bar->searchField->setText(QString::fromStdString(word));
  search().searchFromField();
  ASSERT_TRUE(QTest::qWaitFor([&] { return notFoundShown() && !search().notFoundViewController()->failure; }, 30000));
  QLabel* label = search().notFoundViewController()->textField;
  QApplication::processEvents();
  // The label's rectangle in window coordinates must lie inside the window's own rectangle.
  const QRect inWindow(label->mapTo(window().window(), QPoint(0, 0)), label->size());
  EXPECT_TRUE(window().window()->rect().contains(inWindow))
      << "label at " << inWindow.x() << "," << inWindow.y() << " " << inWindow.width() << "x" << inWindow.height();
  // The text the label draws fits the label's width.
  const QFontMetrics metrics(label->font());
  // Each line is split into space-separated pieces, and each piece must be no wider than the
  // label.
  for (const QString& line : label->text().split('\n')) {
    for (const QString& piece : line.split(' ')) EXPECT_LE(metrics.horizontalAdvance(piece), label->width());
  }
  // The ellipsis U+2026 shows that the long word was shortened rather than drawn in full.
  EXPECT_TRUE(label->text().contains(QChar(0x2026)));
  shot("not-found-long-word");
}

// No browser: the real xdg-open finds none that works, and the user is shown the link to copy.
TEST_F(SignInRecoveryXvfbTest, WithoutABrowserTheUserGetsTheLinkToCopy) {
  // The test exercises the real xdg-open, so without it there is nothing to run.
  if (QStandardPaths::findExecutable("xdg-open").isEmpty()) GTEST_SKIP() << "xdg-open is not installed";
  // BROWSER names a program that does not exist, and the desktop variables are cleared, so
  // xdg-open has no browser left to fall back on.
  qputenv("BROWSER", "/nonexistent/web-browser");
  qunsetenv("XDG_CURRENT_DESKTOP");
  qunsetenv("DESKTOP_SESSION");
  // Logging out brings back the connect view, whose button then tries to open the sign-in page in
  // a browser.
  vx::ActionRouter::sendAction("logOut:", nullptr, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return connectShown(); }, 20000));
  QTest::mouseClick(connect().connectButton, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return delegate().browserFailureDialog() != nullptr && delegate().browserFailureDialog()->isVisible(); },
      30000));
  QMessageBox* box = delegate().browserFailureDialog();
  // The expected link is built as the release or beta page, depending on isReleaseBundle().
  const QString link = QString::fromStdString(
      webPageURL(isReleaseBundle() ? "/for-mac/authorize/" : "/for-mac/authorize/?beta=true")->string());
  EXPECT_TRUE(box->informativeText().contains(link)) << box->informativeText().toStdString();
  vx::test::saveScreenshot(box, QStringLiteral("no-browser-link-to-copy"));
  auto* copy = box->findChild<QPushButton*>(QStringLiteral("copyLinkButton"));
  ASSERT_NE(copy, nullptr);
  QTest::mouseClick(copy, Qt::LeftButton);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), link);
  // The dialog has to stay open after the copy, so the link is still in view.
  EXPECT_TRUE(box->isVisible());  // copying leaves the link in view
  box->close();
  // BROWSER is unset only after the dialog is closed.
  qunsetenv("BROWSER");
}

}  // namespace
}  // namespace Vexelworks
