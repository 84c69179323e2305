// A signed-in start while the local service's clock is two hours ahead of this computer's, on a
// real X server, with no sign-in to set the clock and no Copy before: the user record and the
// starter set come (each refused once for its clock, then signed again), and so do a search with
// the service's clock two hours behind and a Copy's usage record with it back on time. The
// session never ends and no browser opens.
#include "integration/shell/UserRecordAtStartTestSupport.h"

#include "app/service/TDOAuth.h"
#include "app/shell/MenuController.h"
#include "app/shell/SearchBarViewController.h"
#include "tests/support/WindowWait.h"

#include <QAction>
#include <QMenu>

#include <cstdlib>

namespace Vexelworks {
namespace {

using vx::devservice::Fault;

class StartClockOffXvfbTest : public test::UserRecordAtStartFixture {
 protected:
  static void SetUpTestSuite() {
    launchSignedIn([] {
      TDOAuth::setUtcTimeOffset(0);
      launch->service.setFault(".*", Fault::skewedDate(std::chrono::hours(2)));
    });
  }
  // No ended session, no unavailable user record, no failed sign-in, no browser; the token kept.
  void expectNothingEnded() {
    EXPECT_EQ(launch->sessionsEnded, 0);
    EXPECT_EQ(launch->unavailable, 0);
    EXPECT_EQ(launch->failedSignIns, 0);
    EXPECT_EQ(launch->pagesOpened, 0);
    EXPECT_TRUE(TokenStore().getToken().has_value());
    EXPECT_EQ(window().connectViewController(), nullptr);
  }
};

TEST_F(StartClockOffXvfbTest, PagesTheUserRecordAndUsageRecordsComeWithTheClockHoursOff) {
  ASSERT_NE(launch->delegate, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window().window(), vx::test::kWindowWaitMs));

  // Two hours ahead: the user record and the starter set.
  ASSERT_TRUE(QTest::qWaitFor([&] { return delegate().user().has_value(); }, 30000)) << "no user record";
  ASSERT_TRUE(QTest::qWaitFor([&] { return gridShown(); }, 30000)) << "no starter set";
  EXPECT_NEAR(TDOAuth::utcTimeOffset(), 7200, 5);
  EXPECT_GE(service().requests("/user").size(), 2u) << "the first was not refused for its clock";
  expectNothingEnded();
  shot("start-clock-ahead");

  // Two hours behind: a search.
  service().setFault(".*", Fault::skewedDate(-std::chrono::hours(2)));
  service().clearRequestLog();
  SearchBarViewController* bar = search().searchBarViewController();
  ASSERT_NE(bar, nullptr);
  bar->searchField->setText(QStringLiteral("star"));
  search().searchFromField();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return gridShown() && search().iconList() && !search().iconList()->icons().empty() &&
               !service().requests("/macos/search/icons").empty();
      },
      30000))
      << "no search results";
  EXPECT_EQ(service().requests("/macos/search/icons").size(), 2u) << "one refusal of the clock, one retry";
  EXPECT_NEAR(TDOAuth::utcTimeOffset(), -7200, 5);
  expectNothingEnded();
  shot("start-clock-behind-search");

  // Back on time: a Copy's usage record, refused once for the clock two hours behind, signed
  // again and taken.
  service().clearFaults();
  service().clearRequestLog();
  search().iconCollectionViewController()->collectionView->selectItem({0, 0}, false,
                                                                      CollectionViewScrollPosition::noScroll);
  ASSERT_NE(search().iconCollectionViewController()->selectedIcon(), nullptr);
  window().window()->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window().window(), vx::test::kWindowWaitMs));
  search().iconCollectionViewController()->collectionView->setFocus();
  QApplication::processEvents();
  QAction* copy = menuItemForAction(menuTitled(QStringLiteral("Edit")), "copy:");
  ASSERT_NE(copy, nullptr);
  copy->trigger();
  ASSERT_TRUE(QTest::qWaitFor([&] { return service().requests("/icon/.*/download/mac").size() >= 2; }, 30000))
      << "the usage record was not signed again";
  ASSERT_TRUE(QTest::qWaitFor([&] { return std::abs(TDOAuth::utcTimeOffset()) <= 5; }, 10000));
  const auto api = search().iconStore()->api();
  ASSERT_TRUE(QTest::qWaitFor([&] { return api->session()->tasksInFlight() == 0; }, 30000));
  EXPECT_EQ(service().requests("/icon/.*/download/mac").size(), 2u);
  EXPECT_FALSE(api->tokenRefused());
  expectNothingEnded();
  EXPECT_TRUE(delegate().user().has_value());
  shot("start-clock-back-copy");
}

}  // namespace
}  // namespace Vexelworks
