// The signed-in search window against the local service, inside the real main window: searches
// from the search bar, the starter set and the latest uploads, paging on scroll, the not-found
// view, the detail opened and closed, completions, colours from the toolbar, the colour dialog,
// the screen picker and pasted hex text, export options and zoom reaching the grid and the
// detail, a late page of a replaced list, the service going away, answering with errors or
// unreachable at the starter set, and coming back.
#include "app/qt/ActionRouter.h"
#include "app/service/Action.h"
#include "app/shell/AutocompleteViewController.h"
#include "app/shell/CBColorMagnifierWindow.h"
#include "app/views/ColorSwatch.h"
#include "app/views/Drawing.h"
#include "app/views/PopUpButtonCells.h"
#include "app/shell/SearchWindowTestSupport.h"
#include "support/Screenshot.h"
#include "tests/support/WindowWait.h"

#include <QAction>
#include <QClipboard>
#include <QColorDialog>
#include <QScrollBar>
#include <QTableWidget>

#include <chrono>
#include <utility>

#include <gtest/gtest.h>

namespace Vexelworks {
namespace {

using namespace std::chrono_literals;
using vx::devservice::Fault;

// Adds to the shared search-window set-up helpers for the search field, its bar, the toolbar and
// the export colour as a hex string, plus a slot for a service started again in place of the
// stopped one.
class SearchViewControllerTest : public test::SearchWindowFixture {
 protected:
  void TearDown() override {
    // Clears the clipboard so text pasted by one test is not on it when the next test pastes.
    QGuiApplication::clipboard()->clear();
    // The base tear-down destroys the window controller before the restarted service below is
    // reset, so no window is left pointing at a service that has gone.
    test::SearchWindowFixture::TearDown();
    restarted_.reset();
  }

  // Dereferences without a check, so it is only usable after openSignedInWindow has made search()
  // non-null and the search bar exists.
  SearchField& field() { return *search()->searchBarViewController()->searchField; }
  SearchBarViewController& bar() { return *search()->searchBarViewController(); }
  ToolbarViewController& toolbar() { return *search()->toolbarViewController(); }
  // The colour as compared throughout: six uppercase hex digits without a leading '#', such as
  // "FFFFFF".
  std::string exportHex() { return search()->exportOptions()->color().preferredHexString(); }

  // Types the text into the search field and presses Return, as the user does.
  void typeAndSearch(const char* text) {
    // Focus first, so the key clicks and Return land in the field and not in whatever held the
    // keyboard.
    field().setFocus();
    // Clearing keeps text from an earlier search from being prefixed to the new query.
    field().clear();
    QTest::keyClicks(&field(), QString::fromUtf8(text));
    QTest::keyClick(&field(), Qt::Key_Return);
  }
  // Waits until every artwork of the list is in the image store, so pictures show the icons.
  bool waitForArtwork() {
    // Gives false after 20000 ms; an empty list passes at once, since the loop finds no icon
    // missing.
    return QTest::qWaitFor(
        [&] {
          for (const auto& icon : search()->iconList()->icons()) {
            if (!imageStore_->pdfCache().object(icon->id)) return false;
          }
          return true;
        },
        20000);
  }
  std::vector<std::string> searchQueries() {
    std::vector<std::string> out;
    for (const auto& request : service_.requests("/macos/search/icons")) {
      out.push_back(request.queryValue("query").value_or("<none>"));
    }
    return out;
  }
  // Waits until the service has `count` search requests, on the service's log alone: this
  // thread's events (replies that came meanwhile among them) stay where they are.
  bool waitForSearchesWithoutServingEvents(std::size_t count) {
    // The 20 s deadline bounds the whole wait, across every pass of the loop below.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (searchQueries().size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Waits for one more logged request of any path, up to 1 s, ignoring the result; a
      // non-search request also ends this wait, and the loop then counts searches again, while the
      // 1 s cap keeps the deadline check running.
      static_cast<void>(service_.waitForRequests(service_.requestLog().size() + 1, 1s));
    }
    return true;
  }
  // A request without a page parameter is listed as an empty string, so its position in the list
  // is kept.
  std::vector<std::string> pagesAsked(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& request : service_.requests(path)) out.push_back(request.queryValue("page").value_or(""));
    return out;
  }
  // The toolbar shows the colour: its swatch and the colour pop-up's selected item.
  void expectToolbarShows(const std::string& hex) {
    // All four holders of the colour must agree: the swatch, the pop-up's text with a '#', the
    // grid's export options and the list's.
    EXPECT_EQ(fromQColor(toolbar().colorSwatch->selectedColor()).preferredHexString(), hex);
    EXPECT_EQ(toolbar().colorPopUp->currentText().toStdString(), "#" + hex);
    EXPECT_EQ(grid().exportOptions()->color().preferredHexString(), hex);
    EXPECT_EQ(search()->iconList()->exportOptions()->color().preferredHexString(), hex);
  }

  // Only set by the stopped-service test; reset after the base tear-down.
  std::unique_ptr<vx::devservice::DevService> restarted_;
};

TEST_F(SearchViewControllerTest, LoadsTheStarterSetIntoTheGrid) {
  openSignedInWindow();
  const auto& list = search()->iconList();
  EXPECT_TRUE(std::holds_alternative<SearchTypes::StarterPack>(list->searchType()));
  EXPECT_EQ(grid().iconList(), list);
  // The first request of the starter set must ask for page 1.
  EXPECT_EQ(pagesAsked("/macos/icons").front(), "1");
  EXPECT_FALSE(bar().canGoBack());
  EXPECT_FALSE(bar().backButton->isVisible());
  EXPECT_FALSE(search()->detailVisible());
  EXPECT_EQ(list->exportOptions(), search()->exportOptions());
  EXPECT_EQ(list->zoomLevel(), ZoomLevel::defaultLevel());
  // Waiting for the artwork makes the screenshot show drawn icons rather than empty cells.
  ASSERT_TRUE(waitForArtwork());
  EXPECT_FALSE(vx::test::saveScreenshot(windowController_->window(), "search-view-results").isEmpty());
}

TEST_F(SearchViewControllerTest, SearchBarSearchesAndTheBackButtonReturnsToTheStarterSet) {
  openSignedInWindow();
  typeAndSearch("cup");
  // Checked straight after Return, before the event loop has delivered the first page.
  EXPECT_TRUE(loadingShown()) << "the spinner until the first page";
  ASSERT_TRUE(waitForGrid());
  EXPECT_EQ(searchQueries().back(), "cup");
  // The local service answers "cup" with two icons, a count other tests also rely on.
  ASSERT_EQ(search()->iconList()->icons().size(), 2u);
  EXPECT_EQ(grid().collectionView->numberOfItemsInSection(0), 2);
  EXPECT_TRUE(bar().canGoBack());
  EXPECT_TRUE(bar().backButton->isVisible());

  // The back button: the field empties and the starter set comes back.
  QTest::mouseClick(bar().backButton, Qt::LeftButton);
  EXPECT_EQ(field().text(), "");
  EXPECT_TRUE(std::holds_alternative<SearchTypes::StarterPack>(search()->iconList()->searchType()));
  ASSERT_TRUE(waitForGrid());
  EXPECT_FALSE(bar().canGoBack());
}

TEST_F(SearchViewControllerTest, EmptyTextShowsTheStarterSetAndBlanksAreSearchedUnchanged) {
  openSignedInWindow();
  // Clearing the log means only requests made from here on are counted.
  service_.clearRequestLog();
  search()->search("");
  EXPECT_TRUE(std::holds_alternative<SearchTypes::StarterPack>(search()->iconList()->searchType()));
  ASSERT_TRUE(waitForGrid());
  // Empty text selects the starter set without any search request.
  EXPECT_TRUE(searchQueries().empty());

  // Blanks are not trimmed: the two spaces become the query as they are and are sent unchanged.
  search()->search("  ");
  const auto* type = std::get_if<SearchTypes::Search>(&search()->iconList()->searchType());
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type->query, "  ");
  // Waits only for loading to end, not for the grid, so the test holds whatever the blank query
  // returns.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !search()->iconList()->loading(); }, 20000));
  EXPECT_EQ(searchQueries(), std::vector<std::string>{"  "});
}

TEST_F(SearchViewControllerTest, LatestUploadsAndFreeIconsEmptyTheFieldAndCannotGoBack) {
  openSignedInWindow();
  typeAndSearch("cup");
  ASSERT_TRUE(waitForGrid());
  // Sent through the action router as a menu command would be; sendAction must report that a
  // handler took it.
  ASSERT_TRUE(ActionRouter::sendAction("showRecentIcons:", nullptr, nullptr, &field()));
  EXPECT_EQ(field().text(), "");
  EXPECT_TRUE(std::holds_alternative<SearchTypes::LatestIcons>(search()->iconList()->searchType()));
  // The latest uploads have no end the service marks, so the list never settles: wait for icons.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !search()->iconList()->icons().empty() && gridShown(); }, 20000));
  // The latest uploads are asked for from page 1 of their own path.
  EXPECT_EQ(pagesAsked("/icons/recent_uploads").front(), "1");
  EXPECT_FALSE(bar().canGoBack());

  // Text is put back into the field so the next command is seen emptying it again.
  field().setText(QStringLiteral("left over"));
  ASSERT_TRUE(ActionRouter::sendAction("showFreeIcons:", nullptr, nullptr, &field()));
  EXPECT_EQ(field().text(), "");
  // The free icons command leads back to the starter set's search type.
  EXPECT_TRUE(std::holds_alternative<SearchTypes::StarterPack>(search()->iconList()->searchType()));
  ASSERT_TRUE(waitForGrid());
}

TEST_F(SearchViewControllerTest, ScrollingToTheEndLoadsTheNextPage) {
  // The fixed 900 by 640 window, together with the zoom below, decides that the first page
  // overflows the view.
  openSignedInWindow(900, 640);
  // At 300% the first page is far taller than the window, so only scrolling asks for more.
  for (int i = 0; i < 3; ++i) windowController_->didClickZoomIn(nullptr);
  // Three zoom-in steps from the default level reach 300%, which the test asserts before relying
  // on it.
  ASSERT_EQ(std::string(search()->zoomLevel().title), "300%");
  // Cleared so the page list below holds only the free-icons requests.
  service_.clearRequestLog();
  search()->showFreeIcons(nullptr);
  ASSERT_TRUE(waitForGrid());
  const std::size_t firstPage = search()->iconList()->icons().size();
  ASSERT_GT(firstPage, 0u);
  // Before scrolling, exactly one page has been asked for, so the later "2" can only come from the
  // scroll.
  EXPECT_EQ(pagesAsked("/macos/icons"), std::vector<std::string>{"1"});
  EXPECT_TRUE(search()->iconList()->hasMore());

  QScrollBar* bar = grid().collectionView->verticalScrollBar();
  // A maximum above 0 shows the content is taller than the view; otherwise setting the value could
  // not reach an end to load from.
  ASSERT_GT(bar->maximum(), 0);
  bar->setValue(bar->maximum());
  ASSERT_TRUE(QTest::qWaitFor([&] { return search()->iconList()->icons().size() > firstPage; }, 20000));
  // Scrolling to the end asks for page 2 once, and nothing more.
  EXPECT_EQ(pagesAsked("/macos/icons"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(gridShown()) << "later pages show no spinner";
}

TEST_F(SearchViewControllerTest, AQueryWithoutResultsShowsTheNotFoundView) {
  openSignedInWindow();
  typeAndSearch("zzqx");
  // The local service has no icons for "zzqx", so the list ends empty and the not-found view
  // replaces the grid.
  ASSERT_TRUE(waitForNotFound());
  EXPECT_EQ(search()->notFoundViewController()->searchTerm, "zzqx");
  // The shown sentence must be exactly the one notFoundText builds from the term.
  EXPECT_EQ(search()->notFoundViewController()->textField->text(), NotFoundViewController::notFoundText("zzqx"));
  // A query search, even one without results, can go back to the starter set.
  EXPECT_TRUE(bar().canGoBack());
  QCoreApplication::processEvents();  // the new sentence's layout
  EXPECT_FALSE(vx::test::saveScreenshot(windowController_->window(), "search-view-not-found").isEmpty());

  // A new request leaves the not-found view.
  typeAndSearch("cup");
  ASSERT_TRUE(waitForGrid());
}

TEST_F(SearchViewControllerTest, DetailOpensForTheSelectedIconAndClosesBackToTheGridOnIt) {
  openSignedInWindow();
  // An active window is needed for the focus and key events below to reach the grid and the
  // detail.
  ASSERT_TRUE(QTest::qWaitForWindowActive(windowController_->window(), vx::test::kWindowWaitMs));
  // No selection: nothing opens.
  grid().collectionView->deselectAllItems(false);
  // With no selection, the call creates no detail controller and the grid stays shown.
  search()->showIconDetail(nullptr);
  EXPECT_TRUE(gridShown());
  EXPECT_EQ(search()->iconDetailViewController(), nullptr);

  // Index path {0, 3}: the fourth item of the only section, chosen without scrolling.
  grid().collectionView->selectItem({0, 3}, false, CollectionViewScrollPosition::noScroll);
  const IconPtr chosen = grid().selectedIcon();
  ASSERT_NE(chosen, nullptr);
  grid().collectionView->setFocus();
  QTest::keyClick(grid().collectionView, Qt::Key_Return);  // the grid sends showIconDetail:
  ASSERT_TRUE(detailShown());
  IconDetailViewController* detail = search()->iconDetailViewController();
  EXPECT_EQ(detail->selectedIcon(), chosen);
  EXPECT_EQ(detail->exportOptions(), search()->exportOptions());
  EXPECT_TRUE(search()->detailVisible());
  EXPECT_TRUE(bar().canGoBack());
  // Opening the detail hands the keyboard to the detail's collection view, which is why Escape is
  // sent there below.
  EXPECT_EQ(QApplication::focusWidget(), detail->collectionView.data());
  // The chosen icon's artwork is waited for so the screenshot shows it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return imageStore_->pdfCache().object(chosen->id).has_value(); }, 20000));
  // A zero wait lets pending events, such as repaints for the artwork, run before the screenshot.
  QTest::qWait(0);
  EXPECT_FALSE(vx::test::saveScreenshot(windowController_->window(), "search-view-detail-open").isEmpty());

  // Escape in the detail: the grid again, with the keyboard and the same icon.
  const auto list = search()->iconList();
  QTest::keyClick(detail->collectionView, Qt::Key_Escape);
  EXPECT_TRUE(gridShown());
  EXPECT_FALSE(search()->detailVisible());
  // After the detail closes, going back depends on the list under it, and the starter set has none
  // to go back to.
  EXPECT_FALSE(bar().canGoBack()) << "the starter set has nothing to go back to";
  EXPECT_EQ(QApplication::focusWidget(), grid().collectionView.data());
  EXPECT_EQ(grid().selectedIcon(), chosen);
  EXPECT_EQ(search()->iconList(), list);
  EXPECT_EQ(search()->iconDetailViewController(), detail) << "the closed detail stays referenced";

  // Back again with no detail: the starter set reloads from page 1.
  service_.clearRequestLog();
  // With the detail already closed, this call starts the starter set again on a new list instead
  // of reopening the old one.
  search()->closeIconDetail(nullptr);
  EXPECT_NE(search()->iconList(), list);
  ASSERT_TRUE(waitForGrid());
  EXPECT_EQ(pagesAsked("/macos/icons").front(), "1");
}

TEST_F(SearchViewControllerTest, APageArrivingWhileTheDetailIsShownBringsTheGridBack) {
  // Only 300 pixels high at 300%, so the first page leaves more to load and nothing loads on its
  // own.
  openSignedInWindow(900, 300);
  for (int i = 0; i < 3; ++i) windowController_->didClickZoomIn(nullptr);
  search()->showFreeIcons(nullptr);
  ASSERT_TRUE(waitForGrid());
  ASSERT_TRUE(search()->iconList()->hasMore());
  grid().collectionView->selectItem({0, 0}, false, CollectionViewScrollPosition::noScroll);
  search()->showIconDetail(nullptr);
  ASSERT_TRUE(detailShown());
  const std::size_t before = search()->iconList()->icons().size();
  // The next page is asked for by hand while the detail covers the grid.
  search()->iconList()->loadPage(search()->iconList()->nextPage());
  ASSERT_TRUE(QTest::qWaitFor([&] { return search()->iconList()->icons().size() > before; }, 20000));
  // Taking in the page switches the content area back to the grid and marks the detail as not
  // visible.
  EXPECT_TRUE(gridShown());
  EXPECT_FALSE(search()->detailVisible());
}

TEST_F(SearchViewControllerTest, CompletionsFillTheListAndReturnSearchesTheSelectedOne) {
  openSignedInWindow();
  field().setFocus();
  // Typing without Return only asks for completions; no search is made yet.
  QTest::keyClicks(&field(), QStringLiteral("ca"));
  AutocompleteViewController* list = search()->autocompleteViewController();
  EXPECT_EQ(boxContent(), list->view()) << "typing shows the completion list in the content area";
  // Waiting for "ca" as the last completion query makes sure the rows are for the whole text and
  // not for the "c" typed first.
  ASSERT_TRUE(QTest::qWaitFor([&] { return list->numberOfRows() > 0 && bar().lastCompletionQuery() == "ca"; }, 20000));
  // The table must have drawn every completion before keys move through it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return list->tableView->rowCount() == list->numberOfRows(); }, 20000));
  // at(1) throws if fewer than two completions came back, so the test needs at least two.
  const std::string second = list->completions.at(1);
  // The first Down selects the first completion and the second Down selects the second one.
  QTest::keyClick(&field(), Qt::Key_Down);
  QTest::keyClick(&field(), Qt::Key_Down);
  ASSERT_EQ(list->selectedCompletion(), second);
  // Return searches the selected completion and puts its text into the field.
  QTest::keyClick(&field(), Qt::Key_Return);
  EXPECT_EQ(field().text().toStdString(), second);
  const auto* type = std::get_if<SearchTypes::Search>(&search()->iconList()->searchType());
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type->query, second);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !search()->iconList()->loading(); }, 20000));
  // The typed "ca" was never searched; only the completion was.
  EXPECT_EQ(searchQueries(), std::vector<std::string>{second});
  EXPECT_FALSE(boxContent() == list->view());

  // The find command selects the field's whole text.
  field().deselect();
  // The find command sent from the grid moves to the field and selects its whole text.
  ASSERT_TRUE(ActionRouter::sendAction("highlightSearch:", nullptr, nullptr, grid().collectionView));
  EXPECT_EQ(field().selectedText().toStdString(), second);
}

TEST_F(SearchViewControllerTest, ColoursFromTheToolbarTheDialogAndThePickerBecomeTheExportColour) {
  openSignedInWindow();
  // The toolbar's pop-up.
  const int white = toolbar().colorPopUp->findText(QStringLiteral("White"));
  toolbar().colorPopUp->setCurrentIndex(white);
  // The pop-up's handler is called by hand, with the pop-up as sender, after the index is set.
  toolbar().didSelectColorOption(toolbar().colorPopUp);
  EXPECT_EQ(exportHex(), "FFFFFF");
  EXPECT_EQ(grid().exportOptions()->color().preferredHexString(), "FFFFFF");

  // "Choose..." opens the colour dialog; its confirmed colour becomes the export colour.
  const int choose = toolbar().colorPopUp->findText(QStringLiteral("Choose..."));
  toolbar().colorPopUp->setCurrentIndex(choose);
  toolbar().didSelectColorOption(toolbar().colorPopUp);
  QColorDialog* dialog = search()->colorPanel();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->isVisible());
  dialog->setCurrentColor(QColor(0x33, 0x66, 0xcc));
  // Until the dialog is accepted, its current colour is not applied.
  EXPECT_EQ(exportHex(), "FFFFFF") << "moving the dialog's controls changes nothing yet";
  // Accepting takes the dialog's colour: 0x33, 0x66, 0xCC gives "3366CC".
  dialog->accept();
  EXPECT_EQ(exportHex(), "3366CC");
  expectToolbarShows("3366CC");
  // The accepted colour becomes the first entry of the recent colours.
  EXPECT_EQ(recentIconColors().front().preferredHexString(), "3366CC");

  // The screen picker: the colour under its centre.
  search()->showColorMagnifier(nullptr);
  CBColorMagnifierWindowController* picker = search()->colorMagnifier();
  ASSERT_NE(picker, nullptr);
  ASSERT_TRUE(picker->isOpen());
  // The centre colour is read before picking, to compare it with what the pick applies.
  const auto centre = picker->window()->centerColor();
  ASSERT_TRUE(centre.has_value());
  picker->window()->pickColor();
  // Picking closes the picker window.
  EXPECT_FALSE(picker->isOpen());
  EXPECT_EQ(exportHex(), centre->preferredHexString());
  // The toolbar is only compared for colours other than 000000 and FFFFFF; for those two it is not
  // checked.
  if (centre->preferredHexString() != "000000" && centre->preferredHexString() != "FFFFFF") {
    expectToolbarShows(centre->preferredHexString());
  }
  // The same picker is used again.
  search()->showColorMagnifier(nullptr);
  // A second request reuses the same picker controller rather than making another one.
  EXPECT_EQ(search()->colorMagnifier(), picker);
  // Closed here so the picker is not left open after the test.
  picker->close();
}

TEST_F(SearchViewControllerTest, PastedHexTextFollowsThePasteRules) {
  openSignedInWindow();
  struct Case {
    const char* text;
    const char* hex;  // nullptr: the colour stays
  };
  // Each case starts from 336699 and either takes the pasted colour or leaves 336699 in place.
  const std::vector<Case> cases = {
      {"a1b2c3", "A1B2C3"},
      {"#a1b2c4", "A1B2C4"},
      {"A1B2C5", "A1B2C5"},
      {"  #A1B2C6  ", "A1B2C6"},
      {"a1b2c7\n", "A1B2C7"},  // 7 characters: taken
      {"#a1b2c8\n", nullptr},  // 8 characters after trimming blanks
      {"a1b2c", nullptr},      // five digits
      {"orange", nullptr},     // a word without six hex digits
      {"", nullptr},
      {"\ta1b2c9", "A1B2C9"},  // only spaces are trimmed; the scan skips the tab
      {"#a1b2c3d4", nullptr},  // too long
      {"\xef\xbf\xbd\xc3\xa9"
       "abcdef",
       nullptr},                                                      // 8 characters
      {"\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6", nullptr},  // digits of another script
  };
  // The command comes from the grid (a menu item or its shortcut while the grid has the keys).
  ASSERT_TRUE(QTest::qWaitForWindowActive(windowController_->window(), vx::test::kWindowWaitMs));
  // The grid holds the keyboard so the paste command reaches the search view's handler and not a
  // text field.
  grid().collectionView->setFocus();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Reset before every case so an accepted paste cannot hide a refused one: 0.2, 0.4 and 0.6
    // times 255 give 51, 102 and 153, which is "336699".
    search()->applyExportColor(Color::rgb(0.2, 0.4, 0.6));
    ASSERT_EQ(exportHex(), "336699");
    QGuiApplication::clipboard()->setText(QString::fromUtf8(c.text));
    // No target is given, so the command goes to whatever holds the keyboard, here the grid.
    ASSERT_TRUE(ActionRouter::sendAction("paste:", nullptr, nullptr));
    if (c.hex != nullptr) {
      EXPECT_EQ(exportHex(), c.hex);
      expectToolbarShows(c.hex);
    } else {
      EXPECT_EQ(exportHex(), "336699");
    }
  }
  // With the search field holding the keyboard, the text goes into the field.
  field().setFocus();
  field().clear();
  QGuiApplication::clipboard()->setText(QStringLiteral("abcdef"));
  ASSERT_TRUE(ActionRouter::sendAction("paste:", nullptr, nullptr));
  EXPECT_EQ(field().text(), "abcdef");
  EXPECT_EQ(exportHex(), "336699");

  // Nothing on the clipboard: nothing happens.
  grid().collectionView->setFocus();
  QGuiApplication::clipboard()->clear();
  // Called directly with an empty clipboard; the colour must stay as it was.
  search()->paste(nullptr);
  EXPECT_EQ(exportHex(), "336699");
}

TEST_F(SearchViewControllerTest, ExportOptionsAndZoomReachTheGridAndTheDetail) {
  openSignedInWindow();
  // The second icon is selected so a detail can be opened to receive the options.
  grid().collectionView->selectItem({0, 1}, false, CollectionViewScrollPosition::noScroll);
  search()->showIconDetail(nullptr);
  IconDetailViewController* detail = search()->iconDetailViewController();
  ASSERT_NE(detail, nullptr);

  // A QAction titled "PNG" serves as the sender from which the file type is taken.
  QAction png(QStringLiteral("PNG"));
  toolbar().didSelectFileType(&png);
  // Index 5 of the size pop-up is the 1200 checked below.
  toolbar().sizePopUp->setCurrentIndex(5);
  toolbar().didSelectSize(toolbar().sizePopUp);
  // The search view, the grid, the detail and the list must all report PNG at 1200.
  for (const auto* options : {search()->exportOptions().get(), grid().exportOptions().get(),
                              detail->exportOptions().get(), search()->iconList()->exportOptions().get()}) {
    EXPECT_EQ(options->type(), PasteboardType::png);
    EXPECT_EQ(options->size(), 1200);
  }

  // The closed detail keeps receiving them until the next one replaces it.
  search()->closeIconDetail(nullptr);
  search()->applyExportColor(Color::rgb(1, 0, 0));
  EXPECT_EQ(detail->exportOptions()->color().preferredHexString(), "FF0000");

  // Index 0 of the zoom pop-up is the 50% level.
  toolbar().zoomPopUp->setCurrentIndex(0);
  toolbar().didPickZoomLevel(toolbar().zoomPopUp);
  EXPECT_EQ(std::string(search()->zoomLevel().title), "50%");
  EXPECT_EQ(std::string(grid().zoomLevel().title), "50%");
  EXPECT_EQ(std::string(search()->iconList()->zoomLevel().title), "50%");
  // A new request keeps the options and the zoom.
  search()->search("cup");
  EXPECT_EQ(std::string(search()->iconList()->zoomLevel().title), "50%");
  EXPECT_EQ(search()->iconList()->exportOptions()->color().preferredHexString(), "FF0000");
  ASSERT_TRUE(waitForGrid());
}

TEST_F(SearchViewControllerTest, ALatePageOfAReplacedListIsNotTakenForTheNewSearch) {
  openSignedInWindow();
  service_.clearRequestLog();
  // Log cleared above, so "cup" is the first search counted.
  search()->search("cup");
  // Something still holds the first list (a copy or a drag under way), so its page arrives.
  const auto first = search()->iconList();
  // Waited for without serving this thread's events: the first page, wherever it is on its way,
  // is taken in only after the second search has begun.
  ASSERT_TRUE(waitForSearchesWithoutServingEvents(1));
  // The second search's reply waits at the service until the first page has been taken in.
  service_.setFault("/macos/search/icons", Fault::held());
  search()->search("weather");
  const auto second = search()->iconList();
  ASSERT_NE(first, second);
  // The old list finishes with its two icons while the new one is still waiting.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !first->loading() && searchQueries().size() == 2; }, 20000));
  ASSERT_EQ(first->icons().size(), 2u);
  ASSERT_EQ(searchQueries(), (std::vector<std::string>{"cup", "weather"}));
  // Lets any event caused by the old page run before the view is checked.
  QCoreApplication::processEvents();
  // The old page must neither end the spinner nor be shown as the new search's result.
  ASSERT_TRUE(second->loading());
  EXPECT_TRUE(loadingShown()) << "the old page must not end the new search's spinner";
  EXPECT_FALSE(notFoundShown());
  EXPECT_EQ(grid().iconList(), second);

  // Without clearing the fault, a released request could be held again.
  service_.clearFaults();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        // Released on every poll, so a request that reaches the hold after an earlier release is
        // also let through.
        service_.releaseHeldRequests();
        return !second->loading();
      },
      20000));
  ASSERT_TRUE(waitForGrid());
  EXPECT_EQ(search()->iconList(), second);
  EXPECT_FALSE(second->icons().empty());
  // None of the new icons share an id with the old list's two, so the old page was not merged in.
  for (const auto& icon : second->icons()) {
    EXPECT_NE(icon->id, first->icons()[0]->id);
    EXPECT_NE(icon->id, first->icons()[1]->id);
  }
  EXPECT_EQ(grid().collectionView->numberOfItemsInSection(0), static_cast<int>(second->icons().size()));
}

TEST_F(SearchViewControllerTest, AStoppedServiceShowsTheFailedSearchAndASearchWorksOnceItIsBack) {
  openSignedInWindow();
  // The port is kept so the restarted service answers at the same base URL.
  const int port = service_.port();
  service_.stop();
  typeAndSearch("cup");
  // A search against the stopped service ends on the not-found view.
  ASSERT_TRUE(waitForNotFound());
  EXPECT_EQ(search()->notFoundViewController()->searchTerm, "cup");
  EXPECT_TRUE(search()->iconList()->icons().empty());
  EXPECT_FALSE(search()->iconList()->hasMore()) << "a failed page asks for no more";

  vx::devservice::DevService::Options options;
  options.port = port;
  // A new service on the old port; restarted_ keeps it alive until tear-down.
  restarted_ = std::make_unique<vx::devservice::DevService>(options);
  ASSERT_TRUE(restarted_->start().ok());
  typeAndSearch("cup");
  ASSERT_TRUE(waitForGrid());
  EXPECT_EQ(search()->iconList()->icons().size(), 2u);
  // Only the retried search reached the new service.
  EXPECT_EQ(restarted_->requests("/macos/search/icons").size(), 1u);
}

TEST_F(SearchViewControllerTest, AnUnreachableServiceAtTheStarterSetSaysSoAndTryAgainLoadsIt) {
  // The starter set's connection is dropped before any window exists, so openSignedInWindow, which
  // waits for a filled grid, cannot be used; its steps are repeated here without that wait.
  service_.setFault("/macos/icons", Fault::dropConnection());
  windowController_ = std::make_unique<MainWindowController>();
  windowController_->imageStore = imageStore_;
  windowController_->user = VexelUser{};
  windowController_->window()->resize(900, 640);
  windowController_->window()->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(windowController_->window(), vx::test::kWindowWaitMs));
  windowController_->updateContent();
  ASSERT_NE(search(), nullptr);
  ASSERT_TRUE(waitForNotFound());
  NotFoundViewController* notFound = search()->notFoundViewController();
  // A failure is recorded, so the empty list is not treated as a starter set without icons.
  ASSERT_TRUE(notFound->failure.has_value()) << "an unreachable service is not an empty starter set";
  // A dropped connection counts as the service not having answered.
  EXPECT_FALSE(notFound->serviceAnswered);
  const QString text = notFound->textField->text();
  EXPECT_TRUE(text.startsWith("Vexelworks could not be reached.")) << text.toStdString();
  EXPECT_FALSE(text.contains("didn\u2019t find")) << text.toStdString();
  EXPECT_TRUE(notFound->retryButton->isVisibleTo(windowController_->window()));
  QCoreApplication::processEvents();
  EXPECT_FALSE(vx::test::saveScreenshot(windowController_->window(), "starter-set-service-unreachable").isEmpty());

  // Try Again, with the service back: the starter set.
  service_.clearFaults();
  // Requests are counted before the retry to show the button asks the service again.
  const auto pages = service_.requests("/macos/icons").size();
  QTest::mouseClick(notFound->retryButton, Qt::LeftButton);
  ASSERT_TRUE(waitForGrid());
  EXPECT_GT(service_.requests("/macos/icons").size(), pages);
  EXPECT_TRUE(std::holds_alternative<SearchTypes::StarterPack>(search()->iconList()->searchType()));
  EXPECT_FALSE(vx::test::saveScreenshot(windowController_->window(), "starter-set-retried").isEmpty());
}

TEST_F(SearchViewControllerTest, AServiceThatAnswersWithAnErrorIsNotCalledUnreachable) {
  openSignedInWindow();
  // Two error statuses and an unreadable body must all be reported as an answer with an error.
  for (const auto& [fault, what] :
       {std::pair{Fault::withStatus(500), "status 500"}, std::pair{Fault::withStatus(503), "status 503"},
        std::pair{Fault::malformedBody(), "an unreadable reply"}}) {
    SCOPED_TRACE(what);
    // The fault replaces the one from the previous pass.
    service_.setFault("/macos/search/icons", fault);
    typeAndSearch("cup");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          // Requiring a recorded failure keeps an ordinary empty result from passing the wait.
          return !search()->iconList()->loading() && notFoundShown() && search()->notFoundViewController()->failure;
        },
        20000));
    NotFoundViewController* notFound = search()->notFoundViewController();
    // Unlike a dropped connection, each of these counts as the service having answered.
    EXPECT_TRUE(notFound->serviceAnswered);
    const QString text = notFound->textField->text();
    EXPECT_TRUE(text.startsWith("Vexelworks answered with an error.")) << text.toStdString();
    EXPECT_FALSE(text.contains("could not be reached")) << text.toStdString();
    EXPECT_FALSE(text.contains("didn\u2019t find")) << text.toStdString();
    EXPECT_TRUE(notFound->retryButton->isVisibleTo(windowController_->window()));
  }
  QCoreApplication::processEvents();
  EXPECT_FALSE(vx::test::saveScreenshot(windowController_->window(), "search-service-answered-with-error").isEmpty());
  service_.clearFaults();
  // With the faults cleared, the retry loads the grid.
  QTest::mouseClick(search()->notFoundViewController()->retryButton, Qt::LeftButton);
  ASSERT_TRUE(waitForGrid());
}

TEST_F(SearchViewControllerTest, WithoutATokenTheViewStaysEmptyAndTheUserIsLoggedOut) {
  // Without a stored token the view cannot get an access token.
  TokenStore().deleteToken();
  // Cleared so the LogOut counted below comes only from this view.
  test::ActionRecorder::shared().clear();
  SearchViewController controller;
  controller.imageStore = imageStore_;
  // Counted first, so the check at the end shows that no handler was added.
  const std::size_t handlers = actionHandlers().size();
  // Loading the view is what looks for the token.
  controller.view();
  EXPECT_TRUE(logged("Access token was not available"));
  const auto messages = eventMessages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Access token was not available"), messages.end());
  // Exactly one log-out is sent.
  EXPECT_EQ(test::ActionRecorder::shared().actionsOf<Actions::LogOut>().size(), 1u);
  // Nothing is built without a token: no icon store, search bar, grid or box content.
  EXPECT_EQ(controller.iconStore(), nullptr);
  EXPECT_EQ(controller.searchBarViewController(), nullptr);
  EXPECT_EQ(controller.iconCollectionViewController(), nullptr);
  EXPECT_EQ(controller.box()->contentView(), nullptr);
  EXPECT_EQ(actionHandlers().size(), handlers);
}

TEST_F(SearchViewControllerTest, EachLoadedSearchViewAddsItsIconStoreToTheActionHandlers) {
  const std::size_t before = actionHandlers().size();
  SearchViewController one;
  one.imageStore = imageStore_;
  one.view();
  SearchViewController two;
  two.imageStore = imageStore_;
  two.view();
  // Each loaded view adds one handler, its own icon store, so two views add two.
  EXPECT_EQ(actionHandlers().size(), before + 2);
  EXPECT_NE(one.iconStore(), two.iconStore());
  // Lets both lists finish loading before the controllers go out of scope.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !one.iconList()->loading() && !two.iconList()->loading(); }, 20000));
}

// A plain test without the fixture: the controller's view is never loaded, so it has no search
// bar.
TEST(SearchViewControllerDeathTest, SearchingFromTheFieldWithoutASearchBarStops) {
  // searchFromField must stop the process with this message rather than go on without a query.
  EXPECT_DEATH(
      {
        SearchViewController controller;
        controller.searchFromField();
      },
      "No query could be found");
}

}  // namespace
}  // namespace Vexelworks
