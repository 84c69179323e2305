// A signed-in start while the local service is stopped, on a real X server: the window says the
// service could not be reached and that the user is still signed in, keeps the token, and shows
// no log-in view; once the service answers again on the same port, the user record and the grid
// come back by themselves, with no sign-in and no browser.
#include "integration/shell/UserRecordAtStartTestSupport.h"

#include "tests/support/WindowWait.h"

#include <QElapsedTimer>

#include <iostream>

namespace Vexelworks {
namespace {

class StartWithoutServiceXvfbTest : public test::UserRecordAtStartFixture {
 protected:
  static void SetUpTestSuite() {
    launchSignedIn([] {
      port = launch->service.port();
      launch->service.stop();
    });
  }
  static void TearDownTestSuite() {
    UserRecordAtStartFixture::TearDownTestSuite();
    if (again != nullptr) again->stop();
  }

  static inline int port = 0;
  static inline vx::devservice::DevService* again = nullptr;  // lives as long as the launch
};

TEST_F(StartWithoutServiceXvfbTest, TheSessionStaysAndComesBackByItselfWhenTheServiceAnswers) {
  ASSERT_NE(launch->delegate, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window().window(), vx::test::kWindowWaitMs));
  ASSERT_NO_FATAL_FAILURE(expectStillSignedInWith(QStringLiteral("Vexelworks could not be reached")));
  // It keeps asking by itself while the service stays away.
  ASSERT_TRUE(QTest::qWaitFor([&] { return launch->unavailable >= 2; }, 30000));
  EXPECT_TRUE(unavailableShown());
  EXPECT_GT(delegate().userRetryPendingMs(), 0);
  shot("start-service-down");

  vx::devservice::DevService::Options options;
  options.port = port;
  again = new vx::devservice::DevService(options);
  // The port was ours a moment ago; another program may hold it briefly as it goes.
  ASSERT_TRUE(QTest::qWaitFor([&] { return again->start().ok(); }, 10000)) << "port " << port;
  const int failedWhileDown = launch->unavailable;
  QElapsedTimer sinceBack;
  sinceBack.start();
  ASSERT_NO_FATAL_FAILURE(expectBackWithoutSignIn());
  EXPECT_FALSE(again->requests("/user").empty());
  // The figure the retry's waits give, for the record: how soon the grid followed the service.
  std::cout << "user record failed " << failedWhileDown << " times while the service was down; the grid was back "
            << sinceBack.elapsed() << " ms after the service answered again\n";
  shot("start-service-back");
}

}  // namespace
}  // namespace Vexelworks
