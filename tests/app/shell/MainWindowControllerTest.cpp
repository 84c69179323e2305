// The main window against the local service: the sign-in prompt, the search view and the
// overlays on one stack of pages (switching keeps the search window's state), the zoom commands,
// the forwards to the toolbar, the download page, the image caches, and the frame saved and
// restored across controllers.
#include "app/qt/ActionRouter.h"
#include "app/shell/ApplicationIcon.h"
#include "app/shell/ConnectViewController.h"
#include "app/shell/FileTypeMenu.h"
#include "app/views/PopUpButtonCells.h"
#include "app/shell/SearchWindowTestSupport.h"
#include "support/Screenshot.h"
#include "tests/support/WindowWait.h"

#include <QAction>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPushButton>

#include <functional>
#include <vector>

#include <gtest/gtest.h>

namespace Vexelworks {
namespace {

class MainWindowControllerTest : public test::SearchWindowFixture {
 protected:
  void makeWindow() {
    windowController_ = std::make_unique<MainWindowController>();
    windowController_->imageStore = imageStore_;
    windowController_->window()->resize(900, 640);
    windowController_->window()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(windowController_->window(), vx::test::kWindowWaitMs));
  }
  MainWindowController& controller() { return *windowController_; }
  QStackedWidget& stack() { return *controller().contentStack; }
  std::string zoomTitle() { return search()->zoomLevel().title.data(); }
};

TEST_F(MainWindowControllerTest, WindowIsTitledAndStartsWithoutContent) {
  makeWindow();
  EXPECT_EQ(controller().window()->windowTitle(), "Vexelworks");
  // The window carries the application's icon itself, at every size the icon has.
  const QIcon icon = controller().window()->windowIcon();
  ASSERT_EQ(icon.availableSizes().size(), applicationIcon().availableSizes().size());
  for (const QSize& size : icon.availableSizes()) {
    SCOPED_TRACE(size.width());
    EXPECT_EQ(icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied),
              applicationIconImage(size.width()).convertToFormat(QImage::Format_ARGB32_Premultiplied));
  }
  EXPECT_EQ(controller().currentContentView(), nullptr);
  EXPECT_EQ(controller().searchViewController(), nullptr);
  EXPECT_EQ(controller().connectViewController(), nullptr);
  EXPECT_TRUE(controller().appUpToDate);
  EXPECT_FALSE(controller().user.has_value());
  // The window answers its commands along the chain; zoom and export only with the search
  // view to act on, so their menu items are off until then.
  EXPECT_EQ(ActionRouter::targetForAction("didClickZoomIn:", controller().window()), nullptr);
  EXPECT_EQ(ActionRouter::targetForAction("didSelectFileType:", controller().window()), nullptr);
  EXPECT_EQ(ActionRouter::targetForAction("downloadApp:", controller().window()), &controller());
}

TEST_F(MainWindowControllerTest, WithoutUserTheConnectViewShowsTextsChosenByFirstLogin) {
  makeWindow();
  controller().updateContent();
  ConnectViewController* connect = controller().connectViewController();
  ASSERT_NE(connect, nullptr);
  EXPECT_EQ(controller().currentContentView(), connect->view());
  EXPECT_TRUE(connect->firstTime) << "FirstLogin is absent";
  EXPECT_EQ(connect->connectHeadlineLabel->text(), "The final step");
  EXPECT_EQ(connect->connectButton->text(), "Connect My Account");
  EXPECT_FALSE(vx::test::saveScreenshot(controller().window(), "main-window-connect-view").isEmpty());

  // Shown again: the same controller, with "FirstLogin" read afresh.
  setSettingBool(SettingTable::firstLogin.key, false);
  controller().showConnectView();
  EXPECT_EQ(controller().connectViewController(), connect);
  EXPECT_FALSE(connect->firstTime);
  EXPECT_EQ(connect->connectHeadlineLabel->text(), "Log In");
  EXPECT_EQ(connect->connectButton->text(), "Sounds good, log me in.");
  EXPECT_EQ(stack().count(), 1);

  // The connect button opens the sign-in page in the browser.
  QTest::mouseClick(connect->connectButton, Qt::LeftButton);
  ASSERT_EQ(openedURLs().size(), 1u);
  EXPECT_NE(openedURLs()[0].find("/for-mac/authorize/"), std::string::npos);
}

TEST_F(MainWindowControllerTest, SwitchingPagesKeepsTheSearchWindowAndItsState) {
  openSignedInWindow();
  SearchViewController* searchView = search();
  QPointer<QWidget> searchPage = searchView->view();
  EXPECT_EQ(controller().currentContentView(), searchPage.data());
  // The search field took the keyboard.
  EXPECT_EQ(QApplication::focusWidget(), searchView->searchBarViewController()->searchField.data());

  searchView->searchBarViewController()->searchField->setText(QStringLiteral("cup"));
  searchView->searchFromField();
  ASSERT_TRUE(waitForGrid());
  controller().didClickZoomIn(nullptr);
  const auto listBefore = searchView->iconList();
  ASSERT_EQ(listBefore->icons().size(), 2u);

  // Signed out: the prompt; then the user is back: the very same search window and state.
  controller().user.reset();
  controller().updateContent();
  EXPECT_EQ(controller().currentContentView(), controller().connectViewController()->view());
  ASSERT_FALSE(searchPage.isNull()) << "the search page must outlive a switch";
  EXPECT_FALSE(searchPage->isVisible());

  controller().user = VexelUser{};
  controller().updateContent();
  EXPECT_EQ(controller().searchViewController(), searchView);
  EXPECT_EQ(controller().currentContentView(), searchPage.data());
  EXPECT_TRUE(searchPage->isVisible());
  EXPECT_EQ(searchView->iconList(), listBefore);
  EXPECT_EQ(searchView->searchBarViewController()->searchField->text(), "cup");
  EXPECT_EQ(zoomTitle(), "150%");
  EXPECT_TRUE(gridShown());
  EXPECT_EQ(stack().count(), 2);

  // The out-of-date overlay and back (the overlay's page goes, the others stay).
  controller().showTips(nullptr);
  EXPECT_EQ(controller().currentContentView(), controller().overlayViewController()->view());
  controller().showMainView(nullptr);
  EXPECT_EQ(controller().currentContentView(), searchPage.data());
  EXPECT_EQ(searchView->iconList(), listBefore);
}

// What each sign-in event shows, decided by the window alone: the page, whether the prompt is
// connecting, and the line under its button. Each case starts from a sign-in under way.
TEST_F(MainWindowControllerTest, SignInEventsChooseThePageAndThePromptsState) {
  openSignedInWindow();
  QWidget* searchPage = search()->view();
  struct Case {
    const char* name;
    std::function<void(MainWindowController&)> event;
    bool searchShown;
    bool connecting;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"a sign-in under way", [](MainWindowController&) {}, false, true, ""},
      {"succeeded", [](MainWindowController& c) { c.signInSucceeded(); }, true, false, ""},
      {"failed, the user stays", [](MainWindowController& c) { c.signInFailed("refused", true); }, true, false, ""},
      {"failed", [](MainWindowController& c) { c.signInFailed("refused", false); }, false, false,
       "Signing in did not work: refused. Please try again."},
      {"failed, no description", [](MainWindowController& c) { c.signInFailed("", false); }, false, false,
       "Signing in did not work. Please try again."},
      // The exchange goes on; its own end decides.
      {"signed out", [](MainWindowController& c) { c.signedOut(); }, false, true, ""},
      {"the session ended", [](MainWindowController& c) { c.sessionEnded(); }, false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller().signInFailed("an earlier one", false);
    controller().signInStarted();
    ConnectViewController* connect = controller().connectViewController();
    ASSERT_NE(connect, nullptr);
    ASSERT_TRUE(connect->connecting);
    ASSERT_TRUE(connect->errorText().isEmpty()) << "starting to connect clears the line";
    c.event(controller());
    EXPECT_EQ(controller().currentContentView(), c.searchShown ? searchPage : connect->view());
    EXPECT_EQ(connect->connecting, c.connecting);
    EXPECT_EQ(connect->progressAnimating(), c.connecting);
    EXPECT_EQ(connect->errorText().toStdString(), c.line);
    EXPECT_EQ(connect->connectButton->isVisibleTo(connect->view()), !c.connecting);
  }
  EXPECT_EQ(stack().count(), 2);
}

// A launch with a stored token shows the search view and never the prompt; the session the
// service then ends shows the prompt with its line all the same.
TEST_F(MainWindowControllerTest, TheSessionEndedLineShowsOnAPromptNeverShownBefore) {
  makeWindow();
  controller().showLaunchContent(true);
  ASSERT_NE(search(), nullptr);
  EXPECT_EQ(controller().currentContentView(), search()->view());
  ASSERT_EQ(controller().connectViewController(), nullptr);

  controller().sessionEnded();
  ConnectViewController* connect = controller().connectViewController();
  ASSERT_NE(connect, nullptr);
  EXPECT_EQ(controller().currentContentView(), connect->view());
  EXPECT_EQ(connect->errorText().toStdString(), MainWindowController::kSessionEndedText);
  EXPECT_TRUE(connect->connectErrorLabel->isVisible());
  EXPECT_TRUE(connect->connectButton->isVisible());
  EXPECT_FALSE(vx::test::saveScreenshot(controller().window(), "main-window-session-ended").isEmpty());
}

// The old session's end, heard while a new sign-in's token is being exchanged, neither stops that
// sign-in nor puts a line under it: the exchange's own end decides.
TEST_F(MainWindowControllerTest, AnEndedSessionLeavesASignInUnderWayConnecting) {
  makeWindow();
  controller().showLaunchContent(false);
  controller().signInStarted();
  ConnectViewController* connect = controller().connectViewController();
  ASSERT_NE(connect, nullptr);

  controller().sessionEnded();
  EXPECT_EQ(controller().currentContentView(), connect->view());
  EXPECT_TRUE(connect->connecting);
  EXPECT_TRUE(connect->progressAnimating());
  EXPECT_TRUE(connect->errorText().isEmpty()) << connect->errorText().toStdString();
  EXPECT_FALSE(connect->connectButton->isVisible());

  controller().signInFailed("refused", false);
  EXPECT_FALSE(connect->connecting);
  EXPECT_EQ(connect->errorText().toStdString(), "Signing in did not work: refused. Please try again.");
}

// A failed sign-in heard by a window that never made the prompt (a launch with a stored token)
// shows the prompt with its line all the same.
TEST_F(MainWindowControllerTest, AFailedSignInWritesItsLineOnAPromptMadeOnlyNow) {
  makeWindow();
  controller().showLaunchContent(true);
  ASSERT_EQ(controller().connectViewController(), nullptr);
  controller().signInFailed("refused", false);
  ConnectViewController* connect = controller().connectViewController();
  ASSERT_NE(connect, nullptr);
  EXPECT_EQ(controller().currentContentView(), connect->view());
  EXPECT_EQ(connect->errorText().toStdString(), "Signing in did not work: refused. Please try again.");
  EXPECT_TRUE(connect->connectErrorLabel->isVisible());
}

// While the stored token's user record cannot be loaded, the window says what failed and that
// the user is still signed in, whatever asks for its main view; never the prompt. The record's
// arrival brings the search view back, and a sign-out the prompt.
TEST_F(MainWindowControllerTest, AnUnavailableUserRecordShowsItsPageUntilTheRecordComes) {
  makeWindow();
  controller().showLaunchContent(true);
  ASSERT_NE(search(), nullptr);
  controller().userUnavailable("The service answered with an error (HTTP 500)");
  UserUnavailableViewController* page = controller().userUnavailableViewController();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(controller().currentContentView(), page->view());
  EXPECT_TRUE(controller().waitingForUser());
  EXPECT_EQ(page->problemText().toStdString(), "The service answered with an error (HTTP 500)");
  ASSERT_NE(page->retryButton, nullptr);
  EXPECT_TRUE(page->retryButton->isVisibleTo(page->view()));
  controller().showMainView(nullptr);
  EXPECT_EQ(controller().currentContentView(), page->view());
  EXPECT_EQ(controller().connectViewController(), nullptr);
  EXPECT_FALSE(vx::test::saveScreenshot(controller().window(), "main-window-user-unavailable").isEmpty());

  controller().user = VexelUser{};
  controller().userRecordArrived();
  EXPECT_EQ(controller().currentContentView(), search()->view());
  EXPECT_FALSE(controller().waitingForUser());

  // A sign-in under way keeps its prompt; its failure shows the prompt with its line.
  controller().user.reset();
  controller().signInStarted();
  controller().userUnavailable("Vexelworks could not be reached");
  ASSERT_NE(controller().connectViewController(), nullptr);
  EXPECT_EQ(controller().currentContentView(), controller().connectViewController()->view());
  EXPECT_TRUE(controller().connectViewController()->connecting);
  controller().signInFailed("refused", false);
  EXPECT_EQ(controller().currentContentView(), controller().connectViewController()->view());
  EXPECT_FALSE(controller().waitingForUser());
  controller().user = VexelUser{};
  controller().signInSucceeded();
  EXPECT_EQ(controller().currentContentView(), search()->view());

  // With a user, a later failure changes nothing; signed out, the prompt.
  controller().userUnavailable("Vexelworks could not be reached");
  EXPECT_EQ(controller().currentContentView(), search()->view());
  controller().user.reset();
  controller().signedOut();
  ASSERT_NE(controller().connectViewController(), nullptr);
  EXPECT_EQ(controller().currentContentView(), controller().connectViewController()->view());
}

TEST_F(MainWindowControllerTest, OutOfDateShowsANewPoisonPillEachTimeAndItsButtonOpensTheDownloadPage) {
  makeWindow();
  controller().user = VexelUser{};
  controller().appUpToDate = false;
  controller().updateContent();
  OverlayViewController* first = controller().overlayViewController();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->nibName(), "PoisonPill");
  QPointer<QWidget> firstPage = first->view();
  EXPECT_EQ(controller().currentContentView(), firstPage.data());
  EXPECT_EQ(controller().searchViewController(), nullptr) << "an out-of-date build never searches";
  EXPECT_FALSE(vx::test::saveScreenshot(controller().window(), "main-window-out-of-date-overlay").isEmpty());

  controller().updateContent();
  ASSERT_NE(controller().overlayViewController(), nullptr);
  EXPECT_TRUE(firstPage.isNull()) << "the earlier overlay is replaced, not stacked";
  EXPECT_EQ(stack().count(), 1);

  auto* button = controller().currentContentView()->findChild<QPushButton*>(QStringLiteral("downloadApp:"));
  ASSERT_NE(button, nullptr);
  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_EQ(openedURLs().size(), 1u);
  EXPECT_EQ(openedURLs()[0], service_.baseURL() + "/for-mac/download/");
}

TEST_F(MainWindowControllerTest, ZoomCommandsStepThroughTheSixLevelsAndStopAtTheEnds) {
  openSignedInWindow();
  ToolbarViewController* toolbar = search()->toolbarViewController();
  ASSERT_NE(toolbar, nullptr);
  struct Step {
    const char* action;
    const char* level;
  };
  const std::vector<Step> steps = {
      {"didClickZoomIn:", "150%"},  {"didClickZoomIn:", "200%"},  {"didClickZoomIn:", "300%"},
      {"didClickZoomIn:", "300%"},  {"didClickZoomOut:", "200%"}, {"didClickZoomOut:", "150%"},
      {"didClickZoomOut:", "100%"}, {"didClickZoomOut:", "75%"},  {"didClickZoomOut:", "50%"},
      {"didClickZoomOut:", "50%"},  {"didClickZoomIn:", "75%"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.action) + " -> " + step.level);
    ASSERT_TRUE(ActionRouter::sendAction(step.action, nullptr, nullptr, controller().window()));
    EXPECT_EQ(toolbar->zoomPopUp->currentText().toStdString(), step.level);
    EXPECT_EQ(zoomTitle(), step.level);
    EXPECT_EQ(std::string(grid().zoomLevel().title), step.level);
    EXPECT_EQ(std::string(search()->iconList()->zoomLevel().title), step.level);
  }
  // The grid lays itself out for the level: 75% is 60-point cells.
  const int width = grid().collectionView->viewport()->width();
  EXPECT_EQ(grid().numberOfColumns(), static_cast<int>(width / (60 + IconCollectionViewController::kSpacing)));
}

TEST_F(MainWindowControllerTest, CommandsWithoutSearchViewDoNothing) {
  makeWindow();
  controller().didClickZoomIn(nullptr);
  controller().didClickZoomOut(nullptr);
  QAction item(QStringLiteral("PDF"));
  controller().didSelectFileType(&item);
  controller().didSelectColorOption(&item);
  EXPECT_EQ(controller().searchViewController(), nullptr);
  EXPECT_EQ(iconPasteboardType(), PasteboardType::auto_);
}

TEST_F(MainWindowControllerTest, ExportMenuChoicesReachTheToolbarAndTheSearchWindow) {
  openSignedInWindow();
  QAction pdf(QStringLiteral("PDF"));
  ASSERT_TRUE(ActionRouter::sendAction(FileTypeMenu::kAction, &controller(), &pdf));
  EXPECT_EQ(search()->toolbarViewController()->pasteboardType(), PasteboardType::pdf);
  EXPECT_EQ(search()->exportOptions()->type(), PasteboardType::pdf);
  EXPECT_EQ(grid().exportOptions()->type(), PasteboardType::pdf);
  EXPECT_EQ(iconPasteboardType(), PasteboardType::pdf);

  QAction white(QStringLiteral("White"));
  controller().didSelectColorOption(&white);
  EXPECT_EQ(search()->exportOptions()->color().preferredHexString(), "FFFFFF");
  EXPECT_EQ(search()->iconList()->exportOptions()->color().preferredHexString(), "FFFFFF");
}

TEST_F(MainWindowControllerTest, ClearImageCachesEmptiesTheThreeCaches) {
  makeWindow();
  imageStore_->svgCache().setObject("1", {1, 2});
  imageStore_->pdfCache().setObject("1", {3});
  imageStore_->epsCache().setObject("1", {4});
  ASSERT_TRUE(ActionRouter::sendAction("clearImageCaches:", nullptr, nullptr, controller().window()));
  EXPECT_EQ(imageStore_->svgCache().count(), 0u);
  EXPECT_EQ(imageStore_->pdfCache().count(), 0u);
  EXPECT_EQ(imageStore_->epsCache().count(), 0u);
}

TEST_F(MainWindowControllerTest, TheImageStoreReachesTheSearchWindowOnlyAtCreation) {
  openSignedInWindow();
  EXPECT_EQ(search()->imageStore, imageStore_);
  controller().imageStore = ImageStore::make();
  controller().showSearchView();
  EXPECT_EQ(search()->imageStore, imageStore_);
}

TEST_F(MainWindowControllerTest, FrameIsRestoredByTheNextWindow) {
  makeWindow();
  const QRect frame(40, 30, 700, 500);
  controller().window()->setGeometry(frame);
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller().window()->geometry() == frame; }));
  windowController_.reset();  // the frame is written as the window goes

  windowController_ = std::make_unique<MainWindowController>();
  EXPECT_EQ(controller().window()->geometry(), frame);
  ASSERT_TRUE(MainWindowController::savedWindowFrame().has_value());
  EXPECT_EQ(*MainWindowController::savedWindowFrame(), frame);
}

TEST_F(MainWindowControllerTest, AFrameThatFitsNoScreenGivesTheDefaultSizeCentred) {
  // What the window opens at with nothing stored: the default size, centred.
  vx::UserDefaults::standard().removeObject(MainWindowController::frameDefaultsKey);
  windowController_ = std::make_unique<MainWindowController>();
  const QRect centred = controller().window()->geometry();
  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_TRUE(available.contains(centred));
  EXPECT_LE((centred.center() - available.center()).manhattanLength(), 2);
  windowController_.reset();

  for (const char* stored : {"50000 50000 640 480",  // on a screen that is gone
                             "-99999 -99999 10 10",  // far off, and below the minimum size
                             "-200 -100 640 480",    // partly off the screen
                             "0 0 40000 30000"}) {   // larger than any screen
    SCOPED_TRACE(stored);
    vx::UserDefaults::standard().setString(stored, MainWindowController::frameDefaultsKey);
    windowController_ = std::make_unique<MainWindowController>();
    EXPECT_EQ(controller().window()->geometry(), centred);
    windowController_->window()->hide();
    vx::UserDefaults::standard().setString(stored, MainWindowController::frameDefaultsKey);
    windowController_.reset();
  }
  // A small frame that fits is grown to the minimum size where it was.
  vx::UserDefaults::standard().setString("20 10 10 10", MainWindowController::frameDefaultsKey);
  windowController_ = std::make_unique<MainWindowController>();
  const QRect grown = controller().window()->geometry();
  EXPECT_EQ(grown.topLeft(), QPoint(20, 10));
  EXPECT_EQ(grown.size(), QSize(10, 10).expandedTo(controller().window()->minimumSize()));
}

TEST_F(MainWindowControllerTest, SavedFramesThatCannotBeReadAreIgnored) {
  struct Case {
    const char* text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"10 20 300 200", true},     {"  10  20 300 200 ", true},
      {"-10 -20 300 200", true},   {"", false},
      {"10 20 300", false},        {"10 20 300 200 5", false},
      {"10 20 0 200", false},      {"10 20 300 -1", false},
      {"a b c d", false},          {"10 20 300 200x", false},
      {"1e3 20 300 200", false},   {"10 20 300 99999999999999999999", false},
      {"10 20 100001 200", false}, {"\xff\xfe 1 2 3", false},
      {"10\t20 300 200", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MainWindowController::parseFrame(c.text).has_value(), c.valid);
  }
  EXPECT_EQ(*MainWindowController::parseFrame("-10 -20 300 200"), QRect(-10, -20, 300, 200));

  // A bad stored value leaves the window at its default size (no larger than the screen).
  const QSize defaultSize = QSize(MainWindowController::kDefaultWidth, MainWindowController::kDefaultHeight)
                                .boundedTo(QGuiApplication::primaryScreen()->availableGeometry().size());
  vx::UserDefaults::standard().setString("not a frame", MainWindowController::frameDefaultsKey);
  windowController_ = std::make_unique<MainWindowController>();
  EXPECT_EQ(controller().window()->size(), defaultSize);
  // A stored value of another type too.
  windowController_.reset();
  vx::UserDefaults::standard().setInteger(7, MainWindowController::frameDefaultsKey);
  windowController_ = std::make_unique<MainWindowController>();
  EXPECT_EQ(controller().window()->size(), defaultSize);
}

}  // namespace
}  // namespace Vexelworks
