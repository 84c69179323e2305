// What the tests of a start whose user record fails share: a launch with the demo token stored
// (the session the service takes), the pages the window may show, what was opened in a browser
// and what the sign-in store told its subscribers.
#pragma once

#include "app/service/WebPageOpener.h"
#include "app/service/auth/TokenStore.h"
#include "app/shell/ConnectViewController.h"
#include "app/views/IconCollectionViewController.h"
#include "integration/shell/AppLaunchTestSupport.h"
#include "support/Screenshot.h"
#include "tools/devservice/IconAPI.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <variant>

namespace Vexelworks::test {

struct UserRecordLaunch : AppLaunch {
  int signIns = 0;        // LoggedIn changes
  int failedSignIns = 0;  // LogInFailed changes
  int sessionsEnded = 0;  // SessionEnded changes
  int unavailable = 0;    // UserUnavailable changes
  int pagesOpened = 0;    // URLs handed to the web page opener
};

class UserRecordAtStartFixture : public AppLaunchFixture<UserRecordLaunch> {
 protected:
  // Stores the demo token, runs `beforeLaunch`, launches, and listens.
  static void launchSignedIn(const std::function<void()>& beforeLaunch) {
    launchOnce([&] {
      TokenStore().saveToken(
          AccessToken{std::string(vx::devservice::kDemoTokenKey), std::string(vx::devservice::kDemoTokenSecret)});
      setURLOpener([](const vx::URL&) { ++launch->pagesOpened; });
      beforeLaunch();
    });
    if (launch == nullptr || launch->delegate == nullptr) return;
    launch->delegate->authStore()->addHandler([](const AuthStoreChange& change) {
      if (std::holds_alternative<AuthStoreChanges::LoggedIn>(change)) ++launch->signIns;
      if (std::holds_alternative<AuthStoreChanges::LogInFailed>(change)) ++launch->failedSignIns;
      if (std::holds_alternative<AuthStoreChanges::SessionEnded>(change)) ++launch->sessionsEnded;
      if (std::holds_alternative<AuthStoreChanges::UserUnavailable>(change)) ++launch->unavailable;
    });
  }

  UserUnavailableViewController* unavailablePage() { return window().userUnavailableViewController(); }
  bool unavailableShown() {
    return unavailablePage() != nullptr && unavailablePage()->isViewLoaded() && current() == unavailablePage()->view();
  }
  bool gridShown() {
    if (!searchShown()) return false;
    auto* controller = search().iconCollectionViewController();
    return controller != nullptr && controller->isViewLoaded() && search().box()->contentView() == controller->view() &&
           search().iconList() && !search().iconList()->loading() && !search().iconList()->icons().empty();
  }
  void shot(const char* name) {
    QApplication::processEvents();
    EXPECT_FALSE(vx::test::saveScreenshot(window().window(), QString::fromUtf8(name)).isEmpty());
  }
  // The page saying what failed, with `problem` in its line; the token kept; no prompt, no
  // browser, nothing but unavailable records heard.
  void expectStillSignedInWith(const QString& problem) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return unavailableShown(); }, 30000)) << "the failure is not shown";
    ASSERT_TRUE(QTest::qWaitFor([&] { return unavailablePage()->problemText().startsWith(problem); }, 30000))
        << unavailablePage()->problemText().toStdString();
    EXPECT_TRUE(unavailablePage()->retryButton->isVisible());
    EXPECT_TRUE(TokenStore().getToken().has_value());
    EXPECT_FALSE(delegate().user().has_value());
    EXPECT_EQ(window().connectViewController(), nullptr) << "the log-in view was made";
    EXPECT_EQ(launch->sessionsEnded, 0);
    EXPECT_EQ(launch->failedSignIns, 0);
    EXPECT_EQ(launch->pagesOpened, 0);
    // The window's own command for its main view keeps it there.
    window().showMainView(nullptr);
    EXPECT_TRUE(unavailableShown());
  }
  // The grid back with the user, with no sign-in and no browser.
  void expectBackWithoutSignIn() {
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate().user().has_value(); }, 60000)) << "the user never came";
    ASSERT_TRUE(QTest::qWaitFor([&] { return gridShown(); }, 30000)) << "the grid did not come back";
    EXPECT_EQ(delegate().user()->username, "demo");
    EXPECT_FALSE(window().waitingForUser());
    EXPECT_EQ(delegate().userRetryPendingMs(), 0) << "retries go on after the record came";
    EXPECT_EQ(launch->signIns, 0);
    EXPECT_EQ(launch->sessionsEnded, 0);
    EXPECT_EQ(launch->pagesOpened, 0);
    EXPECT_EQ(window().connectViewController(), nullptr);
  }
};

}  // namespace Vexelworks::test
