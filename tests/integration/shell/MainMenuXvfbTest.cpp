// The main menu and the keyboard as a user of a desktop application expects them, on a real X
// server against the local service, in one launch: zoom and export items off while signed out,
// before the first sign-in and again after a sign-out;
// every action reachable from the menu with its shortcut; the arrow keys and Return in the grid;
// Copy and Paste still on after another menu was closed with Escape; the preferences window
// closing on Escape and Ctrl+W.
#include "app/qt/ActionRouter.h"
#include "app/service/auth/TokenStore.h"
#include "app/service/auth/URLHandler.h"
#include "app/service/ServiceConfig.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/ConnectViewController.h"
#include "app/shell/MainWindowController.h"
#include "app/shell/MenuController.h"
#include "app/shell/Preferences.h"
#include "app/shell/SearchBarViewController.h"
#include "app/shell/SearchViewController.h"
#include "app/views/IconCollectionViewController.h"
#include "integration/shell/AppLaunchTestSupport.h"
#include "support/Screenshot.h"
#include "telemetry/ZerEvuzev/Core/MSZerEvuzev.h"
#include "telemetry/ZerEvuzevAnalytics/MSAnalytics.h"
#include "telemetry/ZerEvuzevCrashes/MSCrashes.h"
#include "tools/devservice/DevService.h"
#include "tools/devservice/WebSite.h"
#include "tests/support/WindowWait.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QColorDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QImage>
#include <QMimeData>
#include <QScreen>
#include <QTabWidget>
#include <QTest>
#include <gtest/gtest.h>

namespace Vexelworks {
namespace {

// Every test in the suite works on one launch of the program, and gtest runs them in the order
// written, so each test starts from the state the one before it left. The token is deleted for
// that launch, so the first test finds the program signed out and ends it signed in. The next
// three tests assert the grid is shown before they start. The last one signs in again only when no
// user is there.
class MainMenuXvfbTest : public test::AppLaunchFixture<> {
 protected:
  // Runs once before the suite's first test. The step handed to launchOnce deletes the stored
  // access token, so the shared launch has no saved sign-in.
  static void SetUpTestSuite() {
    launchOnce([] { TokenStore().deleteToken(); });
  }
  // Every check here needs the xcb platform: window activation, real popups and screen grabs. On
  // any other platform each test is skipped, not failed.
  void SetUp() override {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the xcb platform";
  }

  // Matches the exact visible text, so a changed label makes this return null. With duplicate
  // titles the first item in menu order wins.
  QAction* itemTitled(QMenu* menu, const QString& title) {
    for (QAction* action : menu->actions()) {
      if (action->text() == title) return action;
    }
    return nullptr;
  }
  // Whether the item is on when its menu opens, as the user sees it; the menu closes again.
  // Menus and keys act for the window the user works in, so every check starts with that window
  // active and the keyboard out of any menu. On a busy machine X delivers activation and focus
  // late: a popup just closed can still hold the focus, and would take the next key or leave the
  // next menu's items without their target.
  bool settle() {
    // The top-level widget of the main window controller's window; all activation and focus checks
    // are made against it.
    QWidget* main = window().window();
    // Raise and activate are asked for only when the window is not active yet, so a settled window
    // gets no new requests.
    if (!main->isActiveWindow()) {
      main->raise();
      main->activateWindow();
    }
    // Polls for up to 10 s until three things hold: the main window is active, no popup is open,
    // and focus is either nowhere or inside the main window. It returns false on timeout, which
    // callers turn into a failed expectation rather than an abort.
    return QTest::qWaitFor(
        [&] {
          QWidget* focus = QApplication::focusWidget();
          return main->isActiveWindow() && QApplication::activePopupWidget() == nullptr &&
                 (focus == nullptr || focus->window() == main);
        },
        10000);
  }
  // Opens the menu as a popup at (20, 20) inside the window and reads isEnabled only once the
  // popup is exposed. The state read is the one the item has while its menu is on screen. Closing
  // the popup and settling again keeps the popup from holding focus for the next check.
  bool enabledWhenShown(QMenu* menu, QAction* item) {
    EXPECT_TRUE(settle());
    menu->popup(window().window()->mapToGlobal(QPoint(20, 20)));
    EXPECT_TRUE(QTest::qWaitForWindowExposed(menu, vx::test::kWindowWaitMs));
    const bool enabled = item->isEnabled();
    menu->hide();
    QApplication::processEvents();
    EXPECT_TRUE(settle());
    return enabled;
  }
  // Unlike settle, this only waits for activation. It neither waits for popups to close nor checks
  // where focus is.
  bool activate() {
    window().window()->raise();
    window().window()->activateWindow();
    return QTest::qWaitForWindowActive(window().window(), vx::test::kWindowWaitMs);
  }
  // The key goes to the widget that has focus, falling back to the window, so it reaches whatever
  // would get a real key press. Processing events afterwards lets the key's effects land before
  // the caller checks them.
  void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    EXPECT_TRUE(settle());
    QWidget* target = QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : window().window();
    QTest::keyClick(target, static_cast<Qt::Key>(key), modifiers);
    QApplication::processEvents();
  }
  // Dereferences without a check; callers use it only after gridShown has held.
  IconCollectionViewController& grid() { return *search().iconCollectionViewController(); }
  // Shown means a finished, non-empty list on screen: the grid controller exists, its view is
  // loaded, that view is the box's content view, and the icon list exists, has icons and is not
  // loading.
  bool gridShown() {
    auto* g = search().iconCollectionViewController();
    return g != nullptr && g->isViewLoaded() && search().box()->contentView() == g->view() && search().iconList() &&
           !search().iconList()->icons().empty() && !search().iconList()->loading();
  }
  // Looked up again on each call. It returns null when the Export menu or its Color item is
  // missing, or when that item has no submenu.
  QMenu* colourMenu() {
    QMenu* exportMenu = menuTitled("Export");
    if (exportMenu == nullptr) return nullptr;
    for (QAction* action : exportMenu->actions()) {
      if (action->text() == "Color") return action->menu();
    }
    return nullptr;
  }
  // Zoom, the icon sets and every export choice are off, as the user sees them.
  void expectZoomAndExportItemsOff() {
    QMenu* view = menuTitled("View");
    QMenu* exportMenu = menuTitled("Export");
    ASSERT_NE(view, nullptr);
    ASSERT_NE(exportMenu, nullptr);
    // Each item gets its own opening of the View menu, so one item's state is never read from
    // another item's popup.
    for (const char* title : {"Zoom In", "Zoom Out", "Actual Size", "Starter Set", "Latest Uploads"}) {
      SCOPED_TRACE(title);
      QAction* item = itemTitled(view, title);
      ASSERT_NE(item, nullptr);
      EXPECT_FALSE(enabledWhenShown(view, item));
    }
    QMenu* colour = colourMenu();
    ASSERT_NE(colour, nullptr);
    // The White entry is the one item checked in the Color submenu.
    EXPECT_FALSE(enabledWhenShown(colour, itemTitled(colour, "White")));
    for (const char* title : {"Show Colors", "Pick Color from Screen", "Paste Color"}) {
      SCOPED_TRACE(title);
      QAction* item = itemTitled(exportMenu, title);
      ASSERT_NE(item, nullptr);
      EXPECT_FALSE(enabledWhenShown(exportMenu, item));
    }
  }
  void signIn() {
    // The sign-in token is issued by the local service's web site and wrapped in the app's own
    // link scheme. It is handed to the URL handler the same way an opened link would be.
    const std::string link = "vexelworks://login/" + vx::devservice::WebSite::of(launch->service)->issueSignInToken();
    delegate().urlOpenHandler()->handleGetURLEvent(link);
    // A user alone is not enough: the wait also needs the grid to have finished loading its first
    // list, up to 30 s.
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate().user().has_value() && gridShown(); }, 30000));
  }
  // A picture of the screen with `menu` open on the window, once the screen shows the menu as
  // it draws itself; the menu closes again.
  void menuShot(QMenu* menu, const char* name) {
    menu->popup(window().window()->mapToGlobal(QPoint(20, 20)));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu, vx::test::kWindowWaitMs));
    // The menu's own rendering, converted to RGB32 so it compares pixel for pixel with the screen
    // grab below, which is converted the same way.
    const QImage drawn = menu->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRect area(menu->mapToGlobal(QPoint(0, 0)), menu->size());
    // Passes only once the screen pixels under the menu equal what the menu draws, so the saved
    // picture cannot catch the menu half-drawn or not yet mapped.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          const QImage screen = QGuiApplication::primaryScreen()
                                    ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                                    .toImage()
                                    .convertToFormat(QImage::Format_RGB32);
          return screen == drawn;
        },
        10000))
        << "the menu never showed on the screen";
    // The picture covers the menu and the window frame together, so the menu is seen in place.
    const QRect around = area.united(window().window()->frameGeometry());
    EXPECT_TRUE(QGuiApplication::primaryScreen()
                    ->grabWindow(0, around.x(), around.y(), around.width(), around.height())
                    .save(vx::test::screenshotFolder() + QLatin1Char('/') + QLatin1String(name) + ".png", "PNG"));
    menu->hide();
    QApplication::processEvents();
  }
  void shot(const char* name) {
    QApplication::processEvents();
    // saveScreenshot returns an empty path when it could not save.
    EXPECT_FALSE(vx::test::saveScreenshot(window().window(), QString::fromUtf8(name)).isEmpty());
  }
};

TEST_F(MainMenuXvfbTest, ZoomAndExportItemsAreOffWhileSignedOut) {
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window().window(), vx::test::kWindowWaitMs));
  expectZoomAndExportItemsOff();
  shot("menu-signed-out");
  menuShot(menuTitled("View"), "menu-signed-out-view-menu");

  // Sign in: the same items come on.
  signIn();
  QMenu* view = menuTitled("View");
  EXPECT_TRUE(enabledWhenShown(view, itemTitled(view, "Zoom In")));
  // colourMenu is called twice here; each call looks the submenu up afresh.
  EXPECT_TRUE(enabledWhenShown(colourMenu(), itemTitled(colourMenu(), "White")));
}

TEST_F(MainMenuXvfbTest, EveryActionIsInTheMenuWithItsShortcut) {
  ASSERT_TRUE(gridShown());
  ASSERT_TRUE(activate());
  struct Item {
    const char* menu;
    const char* title;
    const char* action;
    QKeySequence keys;
  };
  // Each entry gives the menu title, the item's label, the action name the item is found by, and
  // the shortcut it must carry. Items are found by action, so comparing the label afterwards
  // really checks the text.
  const Item items[] = {
      {"Edit", "Find", "highlightSearch:", QKeySequence::Find},
      {"View", "Zoom In", "didClickZoomIn:", QKeySequence::ZoomIn},
      {"View", "Zoom Out", "didClickZoomOut:", QKeySequence::ZoomOut},
      {"View", "Actual Size", "didClickActualSize:", QKeySequence(Qt::CTRL | Qt::Key_0)},
      {"View", "Starter Set", "showFreeIcons:", QKeySequence(Qt::CTRL | Qt::Key_1)},
      {"View", "Latest Uploads", "showRecentIcons:", QKeySequence(Qt::CTRL | Qt::Key_2)},
      {"Export", "Show Colors", "showColorPanel:", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C)},
      {"Export", "Pick Color from Screen", "showColorMagnifier:", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_P)},
      {"Export", "Paste Color", "pasteColor:", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_V)},
  };
  for (const Item& item : items) {
    SCOPED_TRACE(item.title);
    QMenu* menu = menuTitled(QString::fromUtf8(item.menu));
    ASSERT_NE(menu, nullptr);
    QAction* action = menuItemForAction(menu, item.action);
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->text(), QString::fromUtf8(item.title));
    EXPECT_EQ(action->shortcut(), item.keys);
    // Signed in, every item in the table must be on when its menu opens.
    EXPECT_TRUE(enabledWhenShown(menu, action));
  }

  // The shortcuts do what the items say.
  ASSERT_TRUE(activate());
  // Focus starts in the grid so that Ctrl+F has to move it into the search field.
  grid().collectionView->setFocus();
  press(Qt::Key_F, Qt::ControlModifier);
  EXPECT_EQ(QApplication::focusWidget(), search().searchBarViewController()->searchField.data());
  press(Qt::Key_2, Qt::ControlModifier);
  // Waiting for the grid again means the new list has finished loading before its search type is
  // read.
  ASSERT_TRUE(QTest::qWaitFor([&] { return gridShown(); }, 30000));
  EXPECT_TRUE(std::holds_alternative<SearchTypes::LatestIcons>(search().iconList()->searchType()));
  press(Qt::Key_1, Qt::ControlModifier);
  ASSERT_TRUE(QTest::qWaitFor([&] { return gridShown(); }, 30000));
  EXPECT_TRUE(std::holds_alternative<SearchTypes::StarterPack>(search().iconList()->searchType()));
  // One Zoom In step from the starting size must show 150%, and Actual Size must bring it back to
  // 100%.
  press(Qt::Key_Plus, Qt::ControlModifier);
  EXPECT_EQ(search().zoomLevel().title, "150%");
  press(Qt::Key_0, Qt::ControlModifier);
  EXPECT_EQ(search().zoomLevel().title, "100%");
  // The clipboard holds "#336699". Paste Color must store it as the hex string "336699", without
  // the "#".
  QGuiApplication::clipboard()->setText(QStringLiteral("#336699"));
  press(Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(search().exportOptions()->color().hexString(), "336699");
  press(Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return search().colorPanel() != nullptr && search().colorPanel()->isVisible(); }, 10000));
  // The panel is closed and the main window made active again, so later tests start from the
  // window.
  search().colorPanel()->close();
  ASSERT_TRUE(activate());
  shot("menu-shortcuts-used");
}

TEST_F(MainMenuXvfbTest, ArrowKeysMoveTheSelectionAndReturnOpensTheIcon) {
  ASSERT_TRUE(gridShown());
  ASSERT_TRUE(activate());
  CollectionView& view = *grid().collectionView;
  view.setFocus();
  // Clearing the selection sets up the case of a first Right press with nothing selected.
  view.deselectAllItems(false);
  press(Qt::Key_Right);  // nothing selected: the first icon
  EXPECT_EQ(view.sortedIndexPathsForSelectedItems(), (std::vector<IndexPath>{{0, 0}}));
  press(Qt::Key_Right);
  EXPECT_EQ(view.sortedIndexPathsForSelectedItems(), (std::vector<IndexPath>{{0, 1}}));
  press(Qt::Key_Left);
  EXPECT_EQ(view.sortedIndexPathsForSelectedItems(), (std::vector<IndexPath>{{0, 0}}));
  press(Qt::Key_Left);  // at the start it stays
  EXPECT_EQ(view.sortedIndexPathsForSelectedItems(), (std::vector<IndexPath>{{0, 0}}));
  // Down goes one row: as many items on as there are columns.
  const QRectF first = view.cellForItem({0, 0})->geometry();
  press(Qt::Key_Down);
  const auto below = view.sortedIndexPathsForSelectedItems();
  ASSERT_EQ(below.size(), 1u);
  // A Down press from item 0 must land past item 1, so a row holds at least two columns.
  EXPECT_GT(below[0].item, 1);
  const QRectF next = view.cellForItem(below[0])->geometry();
  EXPECT_GT(next.top(), first.top());
  // The new cell is lower and within one pixel of the same left edge: same column, next row.
  EXPECT_NEAR(next.left(), first.left(), 1.0);
  press(Qt::Key_Up);
  EXPECT_EQ(view.sortedIndexPathsForSelectedItems(), (std::vector<IndexPath>{{0, 0}}));
  // The selection also drives which icon the grid reports as selected: the first icon of the list.
  EXPECT_EQ(grid().selectedIcon(), search().iconList()->icons()[0]);
  shot("grid-arrow-selection");
  press(Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([&] { return search().detailVisible(); }, 10000));
  shot("grid-return-opens-detail");
  // The detail is closed and the grid waited for, so the next test starts with the grid shown.
  search().closeIconDetail(nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return gridShown(); }, 10000));
}

TEST_F(MainMenuXvfbTest, CopyAndPasteStayOnAfterAnotherMenuIsClosedWithEscape) {
  ASSERT_TRUE(gridShown());
  ASSERT_TRUE(activate());
  CollectionView& view = *grid().collectionView;
  view.setFocus();
  // An icon is selected so Copy has something to act on.
  view.selectItem({0, 2}, false, CollectionViewScrollPosition::noScroll);
  QMenuBar* bar = delegate().mainMenu();
  QAction* viewTitle = nullptr;
  // The last top-level action titled View is the one kept.
  for (QAction* top : bar->actions()) {
    if (top->text() == "View") viewTitle = top;
  }
  ASSERT_NE(viewTitle, nullptr);
  // Opened with the pointer, closed with Escape: the menu bar keeps the keyboard.
  QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(viewTitle).center());
  ASSERT_TRUE(QTest::qWaitFor([&] { return viewTitle->menu()->isVisible(); }, 10000));
  QTest::keyClick(viewTitle->menu(), Qt::Key_Escape);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !viewTitle->menu()->isVisible(); }, 10000));
  EXPECT_EQ(QApplication::focusWidget(), bar) << "the menu bar did not keep the keyboard";
  QMenu* edit = menuTitled("Edit");
  QAction* copy = menuItemForAction(edit, "copy:");
  QAction* paste = menuItemForAction(edit, "paste:");
  // settle accepts focus anywhere in the main window, including on the menu bar, so these checks
  // run with the bar still holding the keyboard.
  EXPECT_TRUE(enabledWhenShown(edit, copy));
  EXPECT_TRUE(enabledWhenShown(edit, paste));
  shot("edit-menu-after-escape");
  // And the shortcut still copies the selected icon.
  QGuiApplication::clipboard()->clear();
  copy->trigger();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        // A clipboard holding only plain text does not count; the copy must offer some other
        // format.
        return data != nullptr && !data->formats().isEmpty() && data->formats() != QStringList{"text/plain"};
      },
      10000));
  // A URI list means the copy offers the exported file as a link.
  EXPECT_TRUE(QGuiApplication::clipboard()->mimeData()->hasFormat("text/uri-list"));
}

TEST_F(MainMenuXvfbTest, ThePreferencesWindowClosesOnEscapeAndCtrlW) {
  // Each key sequence opens the window afresh, because the previous pass left it hidden.
  for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
    SCOPED_TRACE(keys.toString().toStdString());
    ActionRouter::sendAction("showPreferences:", nullptr, nullptr);
    QWidget* preferences = delegate().preferencesWindowController().window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(preferences, vx::test::kWindowWaitMs));
    // The window is made active before the keys are sent, so the keys reach it as a user's would.
    preferences->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(preferences, vx::test::kWindowWaitMs));
    // The result of this screenshot is not checked.
    vx::test::saveScreenshot(preferences, QStringLiteral("preferences-open"));
    QTest::keySequence(preferences, keys);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !preferences->isVisible(); }, 10000));
  }
}

TEST_F(MainMenuXvfbTest, ZoomAndExportItemsAreOffAgainAfterSigningOut) {
  // Signs in only if no user is present, for example when this test runs on its own.
  if (!delegate().user()) signIn();
  ASSERT_TRUE(gridShown());
  ASSERT_TRUE(activate());
  QMenu* view = menuTitled("View");
  ASSERT_TRUE(enabledWhenShown(view, itemTitled(view, "Zoom In")));
  // The zoom title is copied and the list pointer kept, so any change after sign-out can be seen.
  const std::string zoom(search().zoomLevel().title);
  const auto list = search().iconList();

  ActionRouter::sendAction("logOut:", nullptr, nullptr);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        // Signed out means no user and the connect view shown as the window's content, waited for
        // up to 20 s.
        return !delegate().user() && window().connectViewController() != nullptr &&
               window().currentContentView() == window().connectViewController()->view();
      },
      20000));
  expectZoomAndExportItemsOff();
  // Their shortcuts do nothing either.
  ASSERT_TRUE(activate());
  // Signed out, Ctrl+Plus and Ctrl+2 must leave both the zoom title and the list as they were.
  press(Qt::Key_Plus, Qt::ControlModifier);
  press(Qt::Key_2, Qt::ControlModifier);
  EXPECT_EQ(std::string(search().zoomLevel().title), zoom);
  // The same list object means no new list was made.
  EXPECT_EQ(search().iconList(), list) << "no new list was asked for";
  EXPECT_EQ(window().currentContentView(), window().connectViewController()->view());
  shot("menu-after-sign-out");
  // Pictures of the View and Color menus as they look while signed out.
  menuShot(menuTitled("View"), "menu-after-sign-out-view-menu");
  menuShot(colourMenu(), "menu-after-sign-out-colour-menu");
}

}  // namespace
}  // namespace Vexelworks
