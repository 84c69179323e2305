// The application menu's account items follow the signed-in user; the Debug menu holds its
// twelve entries in order; the preferences panes store the status-item switch and show the user.
#include "app/shell/MenuController.h"

#include "app/qt/ActionRouter.h"
#include "app/service/Settings.h"
#include "app/shell/Preferences.h"
#include "platform/foundation/NotificationCenter.h"
#include "support/Screenshot.h"

#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <gtest/gtest.h>

namespace Vexelworks {
namespace {

// Only the email varies between calls; the tests read it back from the log-out title to tell which
// user the menu was last built for.
VexelUser someone(std::string email) { return VexelUser{7, "Ada Example", "ada", std::move(email)}; }

// A main menu with the application menu: About, Preferences…, separator, Quit.
struct MainMenu {
  // Puts the application menu first in the bar, with Edit after it. With withPreferences false the
  // Preferences item is left out, so a test can see where the account items go when that item is
  // missing.
  explicit MainMenu(bool withPreferences = true) {
    QMenu* app = bar.addMenu(QStringLiteral("Vexelworks"));
    addActionItem(app, QStringLiteral("About Vexelworks"), "orderFrontStandardAboutPanel:");
    if (withPreferences) addActionItem(app, QStringLiteral("Preferences..."), "showPreferences:");
    app->addSeparator();
    addActionItem(app, QStringLiteral("Quit Vexelworks"), "quitApp:");
    bar.addMenu(QStringLiteral("Edit"));
  }
  // Flattens the first menu into its bound action names, with "-" for each separator, so one
  // comparison checks both content and order. Before any update the default menu reads About,
  // Preferences, "-", Quit.
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    for (QAction* item : bar.actions().front()->menu()->actions()) {
      out.push_back(item->isSeparator() ? "-" : ActionRouter::boundAction(item));
    }
    return out;
  }
  QMenuBar bar;
};

// The manage and log-out items go directly after showPreferences:, ahead of the separator, and the
// log-out title carries the email. Clearing the user takes both items out again.
TEST(MenuControllerTest, AccountItemsFollowTheUser) {
  MainMenu menu;
  MenuController controller(&menu.bar);
  controller.user = someone("ada@example.com");
  controller.update();
  const std::vector<std::string> signedIn{
      "orderFrontStandardAboutPanel:", "showPreferences:", "manageAccount:", "logOut:", "-", "quitApp:"};
  EXPECT_EQ(menu.actions(), signedIn);
  QMenu* app = controller.applicationMenu();
  EXPECT_EQ(menuItemForAction(app, "manageAccount:")->text(), QStringLiteral("Manage Account..."));
  EXPECT_EQ(menuItemForAction(app, "logOut:")->text(), QStringLiteral("Log out ada@example.com"));

  // A second update adds nothing, and the log-out item keeps its address.
  controller.user = someone("other@example.com");
  controller.update();
  EXPECT_EQ(menu.actions(), signedIn);
  EXPECT_EQ(menuItemForAction(app, "logOut:")->text(), QStringLiteral("Log out ada@example.com"));

  controller.user.reset();
  // With no user, the menu returns to the shape MainMenu built.
  controller.update();
  EXPECT_EQ(menu.actions(),
            (std::vector<std::string>{"orderFrontStandardAboutPanel:", "showPreferences:", "-", "quitApp:"}));
}

// With no showPreferences: item, the account items are placed first, ahead of About.
TEST(MenuControllerTest, WithoutPreferencesItemTheAccountItemsGoToTheTop) {
  MainMenu menu(false);
  MenuController controller(&menu.bar);
  controller.user = someone("ada@example.com");
  controller.update();
  EXPECT_EQ(menu.actions(),
            (std::vector<std::string>{"manageAccount:", "logOut:", "orderFrontStandardAboutPanel:", "-", "quitApp:"}));
}

// A bar with no application menu must end the process, either while the controller is built or
// while it updates. EXPECT_DEATH runs the block in a child process and matches "application menu"
// against what that process writes to stderr.
TEST(MenuControllerDeathTest, AMissingApplicationMenuStopsTheProgram) {
  EXPECT_DEATH(
      {
        QMenuBar bar;
        bar.addMenu(QStringLiteral("Edit"));
        MenuController controller(&bar);
        controller.update();
      },
      "application menu");
}

// A null bar gives back null. Otherwise a menu titled Debug is appended after every existing menu,
// here after Edit, and returned.
TEST(MenuControllerTest, DebugMenuHoldsItsEntriesInOrderAtTheEnd) {
  EXPECT_EQ(installDebugMenu(nullptr), nullptr);
  MainMenu menu;
  QMenu* debug = installDebugMenu(&menu.bar);
  ASSERT_NE(debug, nullptr);
  EXPECT_EQ(menu.bar.actions().back()->menu(), debug);
  EXPECT_EQ(debug->title(), QStringLiteral("Debug"));
  // Each entry becomes a pair of visible text and bound action, with separators as ("-", ""). The
  // expected list pins every action string exactly, including those without a trailing colon.
  std::vector<std::pair<std::string, std::string>> entries;
  for (QAction* item : debug->actions()) {
    entries.emplace_back(item->isSeparator() ? "-" : item->text().toStdString(), ActionRouter::boundAction(item));
  }
  const std::vector<std::pair<std::string, std::string>> expected{
      {"Log out", "debug_logOut:"},
      {"Refresh user", "debug_refreshUser:"},
      {"-", ""},
      {"Login modal", "showConnectView"},
      {"App out of date", "showPoisonPill"},
      {"-", ""},
      {"Clear Image Caches", "clearImageCaches:"},
      {"Clear first time login token", "debug_clearFirstLogin"},
      {"-", ""},
      {"Crash!", "debug_crash:"},
      {"-", ""},
      {"Send Plover event", "debug_sendPloverEvent:"},
  };
  EXPECT_EQ(entries, expected);
}

// Stands in for the application delegate: answers the account actions and knows the user.
class Delegate : public Responder, public ApplicationUserSource {
 public:
  // Each account action gets a handler that appends its name to received. The names are string
  // literals, so the captured pointers stay valid for the whole run.
  Delegate() {
    for (const char* action : {"manageAccount:", "logOut:"}) {
      setActionHandler(action, [this, action](QObject*) { received.push_back(action); });
    }
  }
  // Answers with user as it stands at the call, so resetting it before building a new window is
  // enough to get the signed-out texts.
  std::optional<VexelUser> currentUser() const override { return user; }
  std::optional<VexelUser> user;
  std::vector<std::string> received;
};

// The setting is forced to false first, so the box starts unchecked whatever an earlier run
// stored. One click must flip it, print "true", store it and post the notification once, and a
// fresh controller must come up checked.
TEST(PreferencesTest, GeneralPaneStoresTheSwitchAndReopensWithIt) {
  registerPreferencesInterfaces();
  setSettingBool(SettingTable::statusItemEnabled.key, false);
  int posted = 0;
  // The observer increments a local through a reference, so it is removed before posted is read
  // and before the test returns.
  auto token = vx::NotificationCenter::defaultCenter().addObserver(kStatusItemEnabledDidChangeNotification, nullptr,
                                                                   nullptr, [&](const vx::Notification&) { ++posted; });
  {
    PreferencesWindowController preferences;
    preferences.showWindow();
    QCheckBox* box = preferences.general().statusItemButton;
    ASSERT_NE(box, nullptr);
    EXPECT_FALSE(box->isChecked());
    EXPECT_TRUE(box->isVisible());
    testing::internal::CaptureStdout();
    // Clicks four pixels from the left edge at mid-height, a point inside the box's own area.
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(4, box->height() / 2));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "true\n");
    EXPECT_TRUE(settingBool(SettingTable::statusItemEnabled.key, false));
    vx::test::saveScreenshot(preferences.window(), "preferences-general");
  }
  vx::NotificationCenter::defaultCenter().removeObserver(token);
  EXPECT_EQ(posted, 1);
  // A new controller is built after the first is gone, so its checked box shows that the stored
  // value is read back.
  PreferencesWindowController reopened;
  EXPECT_TRUE(reopened.general().statusItemButton->isChecked());
}

TEST(PreferencesTest, AccountPaneShowsTheUserAndSendsToTheDelegate) {
  registerPreferencesInterfaces();
  Delegate delegate;
  delegate.user = someone("ada@example.com");
  // The router is set back to nullptr at the end, so it does not keep the address of this stack
  // object.
  ActionRouter::setApplicationDelegate(&delegate);
  {
    PreferencesWindowController preferences;
    preferences.showWindow();
    preferences.tabs()->setCurrentIndex(1);  // the pane loads when first shown
    auto& account = preferences.account();
    ASSERT_TRUE(account.isViewLoaded());
    EXPECT_EQ(account.nameField->text(), QStringLiteral("Ada Example"));
    EXPECT_EQ(account.emailField->text(), QStringLiteral("ada@example.com"));
    EXPECT_TRUE(account.nameField->isVisible());
    vx::test::saveScreenshot(preferences.window(), "preferences-account");
    QTest::mouseClick(account.manageAccountButton.data(), Qt::LeftButton);
    QTest::mouseClick(account.logOutButton.data(), Qt::LeftButton);
  }
  // Without a user the fields keep their interface texts.
  delegate.user.reset();
  {
    // This window is never shown; selecting the account tab alone loads the pane. With
    // currentUser() empty, the name field keeps its interface text.
    PreferencesWindowController preferences;
    preferences.tabs()->setCurrentIndex(1);
    EXPECT_EQ(preferences.account().nameField->text(), QStringLiteral("Not signed in"));
  }
  ActionRouter::setApplicationDelegate(nullptr);
  EXPECT_EQ(delegate.received, (std::vector<std::string>{"manageAccount:", "logOut:"}));
}

}  // namespace
}  // namespace Vexelworks
