// Sign-in as it goes wrong and comes right again, on a real X server against the local service,
// in one launch (the action-handler list lives as long as the process), step by step: a stored
// token the service refuses, a sign-in link the exchange refuses, a good link, bad links while
// signed in, a search while the service cannot be reached and a retry once it can, long words
// in the not-found text at the window's widest and narrowest, and a sign-out.
#include "app/qt/ActionRouter.h"
#include "app/service/auth/TokenStore.h"
#include "app/service/WebPageOpener.h"
#include "app/service/auth/URLHandler.h"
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
#include "integration/shell/AppLaunchTestSupport.h"
#include "support/Screenshot.h"
#include "telemetry/ZerEvuzev/Core/MSZerEvuzev.h"
#include "telemetry/ZerEvuzevAnalytics/MSAnalytics.h"
#include "telemetry/ZerEvuzevCrashes/MSCrashes.h"
#include "tools/devservice/DevService.h"
#include "tools/devservice/IconAPI.h"
#include "tools/devservice/WebSite.h"
#include "tests/support/WindowWait.h"

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QStandardPaths>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

namespace Vexelworks {
namespace {

class SignInRecoveryXvfbTest : public test::AppLaunchFixture<> {
 protected:
  static void SetUpTestSuite() {
    launchOnce([] {
      // A token the service has never issued: the launch shows the search view, then the user
      // record is refused.
      TokenStore().saveToken(AccessToken{"revoked-key", "revoked-secret"});
      // No browser works for this launch (the last test relies on it). Set before the launch: the
      // application's threads start programs, which read the environment, so it never changes
      // while they run.
      qputenv("BROWSER", "/nonexistent/web-browser");
      qunsetenv("XDG_CURRENT_DESKTOP");
      qunsetenv("DESKTOP_SESSION");
    });
  }

  ConnectViewController& connect() { return *window().connectViewController(); }
  QWidget* boxContent() { return search().box()->contentView(); }
  bool gridShown() {
    auto* grid = search().iconCollectionViewController();
    return grid != nullptr && grid->isViewLoaded() && boxContent() == grid->view() && search().iconList() &&
           !search().iconList()->icons().empty();
  }
  bool notFoundShown() {
    auto* view = search().notFoundViewController();
    return view != nullptr && boxContent() == view->view();
  }
  void open(const std::string& url) {
    delegate().urlOpenHandler()->handleGetURLEvent(url);
    QApplication::processEvents();
  }
  std::string goodLink() { return "vexelworks://login/" + vx::devservice::WebSite::of(service())->issueSignInToken(); }
  bool connectUsable() {
    return !connect().connecting && connect().connectButton->isVisible() && !connect().progressAnimating();
  }
  void shot(const char* name) {
    QApplication::processEvents();
    EXPECT_FALSE(vx::test::saveScreenshot(window().window(), QString::fromUtf8(name)).isEmpty());
  }
};

TEST_F(SignInRecoveryXvfbTest, AStoredTokenTheServiceRefusesEndsAtTheConnectView) {
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window().window(), vx::test::kWindowWaitMs));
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
  // The picture once the spinner's hiding animation has ended, not half-way through it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return connect().progressStopShown(); }, 20000));
  shot("signin-failed-connect-view");
}

TEST_F(SignInRecoveryXvfbTest, SigningInAgainShowsTheStarterSet) {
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
  ASSERT_TRUE(delegate().user().has_value());
  const auto token = TokenStore().getToken();
  ASSERT_TRUE(token.has_value());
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
  EXPECT_EQ(TokenStore().getToken(), token);
  // The hidden connect view keeps no error line that a later sign-out would show.
  EXPECT_TRUE(connect().errorText().isEmpty()) << connect().errorText().toStdString();
  EXPECT_FALSE(connect().connectErrorLabel->isVisibleTo(connect().view()));
  shot("signin-bad-link-while-signed-in");
}

TEST_F(SignInRecoveryXvfbTest, AnUnreachableServiceIsNotAnEmptyResultAndCanBeRetried) {
  service().setFault("/macos/search/icons", vx::devservice::Fault::dropConnection());
  SearchBarViewController* bar = search().searchBarViewController();
  ASSERT_NE(bar, nullptr);
  bar->searchField->setText("cloud");
  search().searchFromField();
  const auto failure = [&] { return search().notFoundViewController(); };
  ASSERT_TRUE(QTest::qWaitFor([&] { return notFoundShown() && failure()->failure.has_value(); }, 30000));
  const QString text = failure()->textField->text();
  EXPECT_TRUE(text.startsWith("Vexelworks could not be reached.")) << text.toStdString();
  EXPECT_FALSE(text.contains("didn\u2019t find")) << text.toStdString();
  ASSERT_NE(failure()->retryButton, nullptr);
  EXPECT_TRUE(failure()->retryButton->isVisible());
  shot("search-service-unreachable");

  // The service is back: Try Again searches the same term and shows its icons.
  service().clearFaults();
  const auto searches = service().requests("/macos/search/icons").size();
  QTest::mouseClick(failure()->retryButton, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return gridShown(); }, 30000));
  EXPECT_GT(service().requests("/macos/search/icons").size(), searches);
  EXPECT_EQ(bar->searchField->text(), QStringLiteral("cloud"));
  shot("search-retried");

  // A search that finds nothing still says so, with no retry.
  bar->searchField->setText("zzqxnothing");
  search().searchFromField();
  ASSERT_TRUE(QTest::qWaitFor([&] { return notFoundShown() && !failure()->failure; }, 30000));
  EXPECT_FALSE(failure()->retryButton->isVisible());
}

TEST_F(SignInRecoveryXvfbTest, LongWordsInTheNotFoundTextFitTheWindowAtEveryWidth) {
  QWidget* w = window().window();
  const QSize wide(900, 640);
  const QSize narrowest(w->minimumWidth(), 640);
  ASSERT_EQ(narrowest.width(), 480);
  const auto resizeTo = [&](QSize size) {
    w->resize(size);
    return QTest::qWaitFor([&] { return w->size() == size; }, 10000);
  };
  const auto searchFor = [&](const std::string& term) {
    search().searchBarViewController()->searchField->setText(QString::fromStdString(term));
    search().searchFromField();
    return QTest::qWaitFor(
        [&] {
          return notFoundShown() && !search().notFoundViewController()->failure &&
                 search().notFoundViewController()->searchTerm == term;
        },
        30000);
  };
  NotFoundViewController* notFound = nullptr;
  // The label as it is drawn: no word is wider than it (so wrapping keeps every line inside),
  // it lies inside the window, and no pixel of text touches its left or right edge (a word cut
  // by the edges would, at both).
  const auto checkFits = [&](const char* what) {
    SCOPED_TRACE(what);
    QLabel* label = notFound->textField;
    const QRect inWindow(label->mapTo(w, QPoint(0, 0)), label->size());
    EXPECT_TRUE(w->rect().contains(inWindow))
        << "label at " << inWindow.x() << "," << inWindow.y() << " " << inWindow.width() << "x" << inWindow.height();
    const QFontMetrics metrics(label->font());
    for (const QString& line : label->text().split('\n')) {
      for (const QString& word : line.split(' ')) EXPECT_LE(metrics.horizontalAdvance(word), label->width());
    }
    const QImage drawn = label->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRgb background = drawn.pixel(0, 0);  // above the first line's letters
    int inked = 0;
    for (int y = 0; y < drawn.height(); ++y) {
      inked += drawn.pixel(0, y) != background ? 1 : 0;
      inked += drawn.pixel(drawn.width() - 1, y) != background ? 1 : 0;
    }
    EXPECT_EQ(inked, 0) << "text reaches the label's edges";
  };

  // Thirty-eight wide letters at 18 pixels (forty characters with the quotes): wider than the
  // narrowest window, narrower than the default.
  const std::string word(38, 'w');
  ASSERT_TRUE(resizeTo(wide));
  ASSERT_TRUE(searchFor(word));
  notFound = search().notFoundViewController();
  ASSERT_TRUE(QTest::qWaitFor([&] { return notFound->textField->text() == notFound->fullText(); }, 10000))
      << "the whole word fits the default width";
  checkFits("38 letters, default width");
  shot("not-found-long-word-default-width");

  ASSERT_TRUE(resizeTo(narrowest));
  ASSERT_TRUE(QTest::qWaitFor([&] { return notFound->textField->text().contains(QChar(0x2026)); }, 10000))
      << "the word is shortened as the window narrows";
  checkFits("38 letters, narrowest width");
  shot("not-found-long-word-minimum-width");

  ASSERT_TRUE(resizeTo(wide));
  ASSERT_TRUE(QTest::qWaitFor([&] { return notFound->textField->text() == notFound->fullText(); }, 10000))
      << "the whole word comes back as the window widens";

  ASSERT_TRUE(resizeTo(narrowest));
  ASSERT_TRUE(searchFor(std::string(3000, 'w')));
  ASSERT_TRUE(QTest::qWaitFor([&] { return notFound->textField->text().contains(QChar(0x2026)); }, 10000));
  checkFits("3000 letters, narrowest width");
  shot("not-found-very-long-word-minimum-width");
  ASSERT_TRUE(resizeTo(wide));
}

// The service forgets every token it issued (as a restart of the service does) while the user
// is signed in. An error of another kind still reads as one, with Try Again; the refused token
// (401) tells the user the session has ended and shows the connect view, where signing in again
// works. It used to read "Vexelworks answered with an error." with a Try Again that answered the
// same for ever.
TEST_F(SignInRecoveryXvfbTest, ASessionTheServiceEndsLeadsBackToSignIn) {
  ASSERT_TRUE(QTest::qWaitFor([&] { return delegate().user().has_value() && searchShown(); }, 30000));
  SearchBarViewController* bar = search().searchBarViewController();
  ASSERT_NE(bar, nullptr);
  const auto searchFor = [&](const char* term) {
    bar->searchField->setText(QString::fromUtf8(term));
    search().searchFromField();
  };
  const auto failure = [&] { return search().notFoundViewController(); };

  // A server error is not the end of the session.
  service().setFault("/macos/search/icons", vx::devservice::Fault::withStatus(500));
  searchFor("cloud");
  ASSERT_TRUE(QTest::qWaitFor([&] { return notFoundShown() && failure()->failure.has_value(); }, 30000));
  EXPECT_TRUE(failure()->textField->text().startsWith("Vexelworks answered with an error."))
      << failure()->textField->text().toStdString();
  EXPECT_TRUE(failure()->retryButton->isVisible());
  EXPECT_TRUE(searchShown());
  EXPECT_TRUE(delegate().user().has_value());
  EXPECT_TRUE(TokenStore().getToken().has_value());
  shot("search-service-error-retry");
  service().clearFaults();

  // The service no longer knows the token.
  const auto token = TokenStore().getToken();
  ASSERT_TRUE(token.has_value());
  vx::devservice::revokeAccessTokens();
  const auto searches = service().requests("/macos/search/icons").size();
  searchFor("star");
  ASSERT_TRUE(QTest::qWaitFor([&] { return service().requests("/macos/search/icons").size() > searches; }, 30000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return connectShown(); }, 30000))
      << "still on the search view: " << (failure() ? failure()->textField->text().toStdString() : std::string());
  EXPECT_EQ(connect().errorText(), QString::fromUtf8(AppDelegate::kSessionEndedText));
  EXPECT_TRUE(connect().connectErrorLabel->isVisible());
  EXPECT_TRUE(connectUsable());
  EXPECT_FALSE(delegate().user().has_value());
  EXPECT_FALSE(TokenStore().getToken().has_value()) << "the refused token is kept";
  ASSERT_TRUE(QTest::qWaitFor([&] { return connect().progressStopShown(); }, 20000));
  shot("session-ended-connect-view");

  // Signing in again shows icons once more.
  open(goodLink());
  ASSERT_TRUE(QTest::qWaitFor([&] { return delegate().user().has_value(); }, 30000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return searchShown() && gridShown(); }, 30000));
  EXPECT_TRUE(connect().errorText().isEmpty()) << connect().errorText().toStdString();
  EXPECT_NE(TokenStore().getToken(), token);
  shot("session-ended-signed-in-again");
}

// No browser: the real xdg-open finds none that works, and the user is shown the link to copy.
TEST_F(SignInRecoveryXvfbTest, WithoutABrowserTheUserGetsTheLinkToCopy) {
  if (QStandardPaths::findExecutable("xdg-open").isEmpty()) GTEST_SKIP() << "xdg-open is not installed";
  ActionRouter::sendAction("logOut:", nullptr, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return connectShown(); }, 20000));
  // Signed out after a link failed while signed in: no stale error line.
  EXPECT_TRUE(connect().errorText().isEmpty()) << connect().errorText().toStdString();
  EXPECT_FALSE(connect().connectErrorLabel->isVisible());
  EXPECT_TRUE(connectUsable());
  shot("signin-signed-out-without-stale-error");
  QTest::mouseClick(connect().connectButton, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return delegate().browserFailureDialog() != nullptr && delegate().browserFailureDialog()->isVisible(); },
      30000));
  QMessageBox* box = delegate().browserFailureDialog();
  const QString link = QString::fromStdString(
      webPageURL(isReleaseBundle() ? "/for-mac/authorize/" : "/for-mac/authorize/?beta=true")->string());
  EXPECT_TRUE(box->informativeText().contains(link)) << box->informativeText().toStdString();
  vx::test::saveScreenshot(box, QStringLiteral("no-browser-link-to-copy"));
  auto* copy = box->findChild<QPushButton*>(QStringLiteral("copyLinkButton"));
  ASSERT_NE(copy, nullptr);
  QTest::mouseClick(copy, Qt::LeftButton);
  // The X server settles the selection's owner; on a loaded machine that can take a moment.
  EXPECT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::clipboard()->text() == link; }, 10000))
      << QGuiApplication::clipboard()->text().toStdString();
  EXPECT_TRUE(box->isVisible());  // copying leaves the link in view
  box->close();
}

}  // namespace
}  // namespace Vexelworks
