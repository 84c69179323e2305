// A signed-in start while the local service answers the user record with 500, on a real X
// server: the window says the service answered with an error and that the user is still signed
// in, keeps the token and shows no log-in view; the record is asked for again by itself, and
// once the service answers well, "Try Again" brings the user and the grid back at once, with no
// sign-in and no browser.
#include "integration/shell/UserRecordAtStartTestSupport.h"

#include "tests/support/WindowWait.h"

namespace Vexelworks {
namespace {

class StartUserErrorXvfbTest : public test::UserRecordAtStartFixture {
 protected:
  static void SetUpTestSuite() {
    launchSignedIn([] { launch->service.setFault("/user", vx::devservice::Fault::withStatus(500)); });
  }
};

TEST_F(StartUserErrorXvfbTest, TheSessionStaysAndTryAgainBringsTheGridBackAtOnce) {
  ASSERT_NE(launch->delegate, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window().window(), vx::test::kWindowWaitMs));
  ASSERT_NO_FATAL_FAILURE(expectStillSignedInWith(QStringLiteral("The service answered with an error (HTTP 500)")));
  shot("start-user-error");
  // Retries by itself, each failure doubling the wait, while the service keeps answering 500.
  ASSERT_TRUE(QTest::qWaitFor([&] { return service().requests("/user").size() >= 3; }, 30000));
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return delegate().userRetryPendingMs() >= 4 * AppDelegate::kFirstUserRetryMs; }, 30000));
  EXPECT_TRUE(unavailableShown());

  // The service answers well again; the button asks at once (the retry by itself is called off).
  service().clearFaults();
  const auto before = service().requests("/user").size();
  QTest::mouseClick(unavailablePage()->retryButton, Qt::LeftButton);
  EXPECT_EQ(delegate().userRetryPendingMs(), 0) << "the button left the retry by itself pending";
  ASSERT_NO_FATAL_FAILURE(expectBackWithoutSignIn());
  EXPECT_EQ(service().requests("/user").size(), before + 1);
  shot("start-user-error-back");
}

}  // namespace
}  // namespace Vexelworks
