// The icon grid against the local service: a real IconList paging the starter set, a real
// ImageStore downloading and rendering the artwork, the icon store recording usage at the
// service. Checks the column count, paging near the end, selection, keys, drags and the export
// colour, cells handed to other icons while scrolling, and saves a picture of each state.
#include "app/qt/ActionRouter.h"
#include "app/qt/Responder.h"
#include "app/service/iconlist/IconStore.h"
#include "app/service/images/RenderPool.h"
#include "app/views/DrawnArtworkCache.h"
#include "app/views/IconActionsProvider.h"
#include "app/views/IconCollectionFooterView.h"
#include "app/views/IconCollectionViewCell.h"
#include "app/views/IconCollectionViewController.h"
#include "app/service/auth/SignInTestSupport.h"
#include "support/SVGBuilders.h"
#include "support/Screenshot.h"
#include "tests/support/WindowWait.h"

#include <QApplication>
#include <QDrag>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

namespace Vexelworks {
namespace {

using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& done, int milliseconds = 20000) {
  return QTest::qWaitFor(done, milliseconds);
}

// Stands in for the search window controller: hands every page on to the grid.
class PageForwarder : public IconListDelegate {
 public:
  explicit PageForwarder(IconCollectionViewController& grid) : grid_(grid) {}
  void iconListDidLoadPage(IconList& list, std::int64_t page) override {
    pages.push_back(page);
    grid_.iconListDidLoadPage(list, page);
  }
  std::vector<std::int64_t> pages;

 private:
  IconCollectionViewController& grid_;
};

// Records the actions that reach the window's end of the chain ("showIconDetail:") and the
// keys that the grid passed on.
class WindowResponder : public QWidget, public Responder {
 public:
  WindowResponder() {
    setActionHandler("showIconDetail:", [this](QObject*) { ++detailRequests; });
  }
  int detailRequests = 0;
  std::vector<int> keys;

 protected:
  void keyPressEvent(QKeyEvent* event) override { keys.push_back(event->key()); }
};

// Icon actions that record what the grid asked of them.
struct RecordedActions {
  std::vector<std::string> copies;
  std::vector<std::string> menus;
};

class RecordingActions : public IconActionsInterface {
 public:
  RecordingActions(IconPtr icon, RecordedActions& record) : icon_(std::move(icon)), record_(record) {}
  void copy(QObject*) override { record_.copies.push_back(icon_->id); }
  std::unique_ptr<QMenu> menu() override {
    record_.menus.push_back(icon_->id);
    auto menu = std::make_unique<QMenu>();
    menu->addAction(QString::fromStdString(icon_->title()));
    return menu;
  }

 private:
  IconPtr icon_;
  RecordedActions& record_;
};

class IconGridTest : public test::SignInFixture {
 protected:
  void SetUp() override {
    SignInFixture::SetUp();
    IconCollectionViewController::registerInterface();
    imageStore_ = ImageStore::make();
    api_ = APIClient::make(
        base_, AccessToken{std::string(vx::devservice::kDemoTokenKey), std::string(vx::devservice::kDemoTokenSecret)});
    iconStore_ = IconStore::make(api_);
    test::ActionRecorder::shared().setForward([store = iconStore_](const Action& a) { store->handle(a); });
    setIconActionsFactory([this](IconPtr icon, std::shared_ptr<const ExportOptions>, std::shared_ptr<ImageStore>) {
      return std::make_shared<RecordingActions>(std::move(icon), recorded_);
    });

    window_ = std::make_unique<WindowResponder>();
    grid_ = std::make_unique<IconCollectionViewController>();
    auto* layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(grid_->view());
    grid_->collectionView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    grid_->collectionView->setLiveResizeDebounce(0ms);
    forwarder_ = std::make_shared<PageForwarder>(*grid_);
    grid_->setMenuPresenter([this](QMenu& menu, QWidget& cell, const QPoint& position) {
      ++menusShown_;
      menuSelectionWhenShown_ = grid_->collectionView->sortedIndexPathsForSelectedItems();
      menuTitles_.clear();
      for (QAction* action : menu.actions()) menuTitles_.push_back(action->text().toStdString());
      menuPosition_ = position;
      menuCell_ = &cell;
    });
  }

  void TearDown() override {
    setIconActionsFactory(nullptr);
    // Pages still in flight must not reach a grid that is gone.
    if (list_) list_->setDelegate({});
    list_.reset();
    grid_.reset();
    window_.reset();
    SignInFixture::TearDown();
  }

  // A starter-set list shown in a window of the given size, with the first page loaded.
  void showList(int width, int height, const ZoomLevel& zoom = ZoomLevel::defaultLevel(),
                SearchType type = SearchTypes::StarterPack{}) {
    list_ = IconList::make(std::move(type), imageStore_, api_);
    ASSERT_NE(list_, nullptr);
    list_->setDelegate(forwarder_);
    list_->setExportOptions(grid_->exportOptions());
    list_->setZoomLevel(zoom);
    grid_->setZoomLevel(zoom);
    grid_->setIconList(list_);
    window_->resize(width, height);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get(), vx::test::kWindowWaitMs));
    list_->loadPage(list_->nextPage());
    ASSERT_TRUE(waitFor([&] { return !forwarder_->pages.empty(); }));
  }

  // The starter set's three pages (72 icons) in a window of four columns and four rows, scrolled
  // back to the top.
  void showEveryPage() {
    showList(400, 300);
    ASSERT_TRUE(waitFor([&] {
      view().scrollToY(view().contentSize().height());
      return forwarder_->pages.size() == 3 && !list_->loading();
    }));
    ASSERT_EQ(view().numberOfItemsInSection(0), 72);
    view().scrollToY(0);
  }

  CollectionView& view() { return *grid_->collectionView; }

  // Waits until every shown cell has its artwork.
  bool artworkShown() {
    return waitFor([&] {
      for (const auto& path : view().indexPathsForVisibleItems()) {
        auto* cell = dynamic_cast<IconCollectionViewCell*>(view().cellForItem(path));
        if (cell == nullptr || !cell->image()) return false;
      }
      return !view().indexPathsForVisibleItems().empty();
    });
  }

  QPoint centreOf(const IndexPath& path) {
    auto* cell = view().cellForItem(path);
    EXPECT_NE(cell, nullptr);
    return cell == nullptr ? QPoint() : cell->geometry().center();
  }

  // Presses on `from`, drags past the drag distance and releases, as a pointer would.
  void dragFrom(const QPoint& from) {
    auto send = [&](QEvent::Type type, const QPoint& at, Qt::MouseButton button, Qt::MouseButtons buttons) {
      QMouseEvent event(type, QPointF(at), view().viewport()->mapToGlobal(QPointF(at)), button, buttons,
                        Qt::NoModifier);
      QApplication::sendEvent(view().viewport(), &event);
    };
    send(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseMove, from + QPoint(30, 30), Qt::NoButton, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, from + QPoint(30, 30), Qt::LeftButton, Qt::NoButton);
  }

  std::size_t pageRequests() { return service_.requests("/macos/icons").size(); }

  // The service answers `body` as the SVG at `path` (instead of the sample file).
  void serveArtwork(const std::string& path, std::string body) {
    service_.addRoute("GET", path, [body](const vx::devservice::Request&, vx::devservice::Response& response) {
      response.body = body;
      response.contentType = "image/svg+xml";
    });
  }

  IconCollectionViewCell* iconCell(const IndexPath& path) {
    return dynamic_cast<IconCollectionViewCell*>(view().cellForItem(path));
  }

  std::shared_ptr<ImageStore> imageStore_;
  std::shared_ptr<APIClient> api_;
  std::shared_ptr<IconStore> iconStore_;
  std::shared_ptr<IconList> list_;
  std::unique_ptr<WindowResponder> window_;
  std::unique_ptr<IconCollectionViewController> grid_;
  std::shared_ptr<PageForwarder> forwarder_;
  RecordedActions recorded_;
  int menusShown_ = 0;
  std::vector<IndexPath> menuSelectionWhenShown_;
  std::vector<std::string> menuTitles_;
  QPoint menuPosition_;
  QWidget* menuCell_ = nullptr;
};

TEST_F(IconGridTest, TheColumnCountFollowsTheZoomLevelAndNeverFallsBelowOne) {
  struct Case {
    std::size_t zoom;
    int width;
    int columns;  // what the grid works out
    int laidOut;  // what the layout uses
  } cases[] = {
      {2, 900, 10, 10},  // 100%: 80 + 10 per column
      {4, 900, 5, 5},    // 200%: 150 + 10
      {5, 620, 2, 2},    // 300%: 300 + 10
      {5, 300, 0, 1},    // narrower than one column: one column all the same
      {4, 159, 0, 1},
  };
  showList(900, 600);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " wide at " + std::string(ZoomLevel::all()[c.zoom].title));
    window_->resize(c.width, 600);
    QApplication::processEvents();
    grid_->setZoomLevel(ZoomLevel::all()[c.zoom]);
    EXPECT_EQ(grid_->numberOfColumns(), c.columns) << "viewport " << view().viewport()->width();
    auto* layout = dynamic_cast<CollectionViewColumnLayout*>(view().collectionViewLayout());
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->columnsInSection(0), c.laidOut);
    EXPECT_GT(layout->itemWidthInSection(0), 0);
  }
}

TEST_F(IconGridTest, TheGridShowsRenderedArtworkAtEachZoomLevel) {
  showList(900, 600);
  EXPECT_EQ(grid_->numberOfColumns(), 10);
  // At 100% each page leaves the view unfilled, so pages 2 and 3 follow at once.
  ASSERT_TRUE(waitFor([&] { return forwarder_->pages.size() == 3; }));
  EXPECT_EQ(view().numberOfItemsInSection(0), 72);
  ASSERT_TRUE(artworkShown());
  EXPECT_EQ(view().backgroundColor(), QColor(242, 242, 242));
  // Cells at 100% are 81 points square, their artwork the 61-point square inside.
  auto* first = dynamic_cast<IconCollectionViewCell*>(view().cellForItem({0, 0}));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->width(), first->height());
  EXPECT_NEAR(first->width(), 81, 1);
  EXPECT_EQ(first->image()->size(), 80);
  EXPECT_FALSE(vx::test::saveScreenshot(window_.get(), "icon-grid-zoom-100").isEmpty());

  list_->setZoomLevel(ZoomLevel::all()[4]);
  grid_->setZoomLevel(ZoomLevel::all()[4]);
  view().reloadData();
  EXPECT_EQ(grid_->numberOfColumns(), 5);
  ASSERT_TRUE(artworkShown());
  auto* large = dynamic_cast<IconCollectionViewCell*>(view().cellForItem({0, 0}));
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(large->image()->size(), 150);
  EXPECT_FALSE(vx::test::saveScreenshot(window_.get(), "icon-grid-zoom-200").isEmpty());

  // A page that does not fill the view asks for the next at once: all 72 are here, and with
  // no more pages the footer is gone.
  EXPECT_EQ(list_->icons().size(), 72u);
  EXPECT_EQ(grid_->footerHeight(0), 0);
}

TEST_F(IconGridTest, ArtworkHeldButNotShowableLeavesItsCellInTheFailedStateNotTheLoadingOne) {
  namespace svg = vx::test::svg;
  // Items 1 to 3 of the starter set get hostile artwork: text that is no SVG; 30 levels of
  // references (2^30 drawings), which keep a worker busy past its deadline; and a 30 by 30
  // convolution kernel, on which librsvg ends its (worker) process.
  std::string kernel;
  for (int i = 0; i < 900; ++i) kernel += "1 ";
  const std::string crashing = R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><filter id="f">)svg"
                               R"svg(<feConvolveMatrix order="30" kernelMatrix=")svg" +
                               kernel + R"svg("/></filter><rect width="64" height="64" filter="url(#f)"/></svg>)svg";
  serveArtwork("/static/icons/tea-cup-30008[.]svg", "this is not artwork");
  serveArtwork("/static/icons/anchor-30015[.]svg", svg::nested(30, svg::kUnitSquare));
  serveArtwork("/static/icons/house-30022[.]svg", crashing);
  const std::vector<std::string> failing{"30008", "30015", "30022"};
  const std::string refusedPath = "/static/icons/anchor-30015[.]svg";
  // Every download of the refused artwork that reached the store ends in one loadedImage.
  // (Shared: the store may outlive the test.)
  auto refusedLoads = std::make_shared<std::size_t>(0);
  imageStore_->addHandler([refusedLoads](const ImageStoreChange& change) {
    if (std::get<ImageStoreChange::LoadedImage>(change.value).icon->id == "30015") ++*refusedLoads;
  });

  showList(900, 600, ZoomLevel::all()[4]);
  ASSERT_GE(list_->icons().size(), 5u);
  for (std::size_t i = 0; i < failing.size(); ++i) ASSERT_EQ(list_->icons()[i + 1]->id, failing[i]);
  // The store holds all three and gives a reason for each.
  ASSERT_TRUE(waitFor([&] {
    for (const auto& id : failing) {
      if (!imageStore_->pdfCache().object(id)) return false;
    }
    return true;
  }));
  const auto unreadable = imageStore_->imageOrError(*list_->icons()[1], 150, Color::black());
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().code, kSVGDocumentUnreadable) << unreadable.error();
  const auto refused = imageStore_->imageOrError(*list_->icons()[2], 150, Color::black());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, kSVGDocumentWorkerRefused) << refused.error();
  const auto crashed = imageStore_->imageOrError(*list_->icons()[3], 150, Color::black());
  ASSERT_FALSE(crashed.ok());
  EXPECT_EQ(crashed.error().code, kSVGDocumentWorkerRefused) << crashed.error();
  EXPECT_NE(crashed.error().description.find("SIGABRT"), std::string::npos) << crashed.error();

  // Every shown cell settles: the three in the failed state, every other with its artwork.
  ASSERT_TRUE(waitFor([&] {
    const auto shown = view().indexPathsForVisibleItems();
    if (shown.size() < 5) return false;
    for (const auto& path : shown) {
      auto* cell = iconCell(path);
      if (cell == nullptr) return false;
      const bool hostile = path.item >= 1 && path.item <= 3;
      if (hostile ? !cell->failed() : (!cell->image() || cell->failed())) return false;
    }
    return true;
  }));
  // Shown again, cells whose artwork the store holds, drawable or refused, download nothing.
  ASSERT_TRUE(waitFor([&] { return imageStore_->downloadQueue().operationCount() == 0; }));
  grid_->reloadVisibleItems();
  EXPECT_EQ(imageStore_->downloadQueue().operationCount(), 0u);
  auto* normal = iconCell({0, 0});
  auto* unreadableCell = iconCell({0, 1});
  auto* refusedCell = iconCell({0, 2});
  auto* crashedCell = iconCell({0, 3});
  ASSERT_TRUE(normal && unreadableCell && refusedCell && crashedCell);
  EXPECT_TRUE(normal->image().has_value());
  EXPECT_FALSE(normal->failed());
  EXPECT_FALSE(unreadableCell->image().has_value());
  EXPECT_FALSE(refusedCell->image().has_value());
  EXPECT_FALSE(crashedCell->image().has_value()) << "its worker crashed";
  EXPECT_FALSE(vx::test::saveScreenshot(window_.get(), "grid-refused-icon").isEmpty());

  // The failed state does not look like the placeholder of a cell still waiting, and asked
  // again the store still gives no image.
  const QImage failedPicture = refusedCell->grab().toImage();
  refusedCell->setImage(std::nullopt);  // as a cell still waiting for its artwork
  EXPECT_FALSE(refusedCell->failed());
  const QImage loadingPicture = refusedCell->grab().toImage();
  EXPECT_NE(failedPicture, loadingPicture);
  grid_->reloadVisibleItems();
  EXPECT_TRUE(iconCell({0, 2})->failed());

  // Artwork the store no longer holds is waited for again, and fails again once it is back.
  // Every download of it must have landed first, or one would fill the cleared cache under the
  // test. The next one is held at the service.
  ASSERT_TRUE(waitFor([&] {
    return imageStore_->downloadQueue().operationCount() == 0 && *refusedLoads == service_.requests(refusedPath).size();
  }));
  service_.setFault(refusedPath, vx::devservice::Fault::held());
  imageStore_->clearCaches();
  grid_->reloadVisibleItems();
  ASSERT_NE(iconCell({0, 2}), nullptr);
  EXPECT_FALSE(iconCell({0, 2})->failed());
  EXPECT_FALSE(iconCell({0, 2})->image().has_value());
  ASSERT_TRUE(waitFor([&] { return service_.requests(refusedPath).size() > *refusedLoads; }));
  service_.clearFaults();
  ASSERT_TRUE(waitFor([&] {
    service_.releaseHeldRequests();
    return iconCell({0, 2}) != nullptr && iconCell({0, 2})->failed();
  }));
}

TEST_F(IconGridTest, ScrollingNearTheEndAsksForTheNextPageOnceWhileItLoads) {
  // One 310-point column at 300%: 24 icons make a tall document.
  showList(310, 500, ZoomLevel::all()[5]);
  ASSERT_EQ(grid_->numberOfColumns(), 1);
  EXPECT_EQ(pageRequests(), 1u);
  const double height = view().clipView().documentRect().height();
  const double visible = view().clipView().documentVisibleRect().height();
  ASSERT_GT(height - visible, 1500);

  // Exactly 1000 points left below: no request.
  view().scrollToY(height - visible - 1000);
  QApplication::processEvents();
  ASSERT_DOUBLE_EQ(height - (visible + view().clipView().documentVisibleRect().y()), 1000);
  EXPECT_EQ(pageRequests(), 1u);
  EXPECT_FALSE(list_->loading());

  // Page 2 is held at the service, so the list is still loading while the user goes on
  // scrolling.
  service_.setFault("/macos/icons", vx::devservice::Fault::held());
  view().scrollToY(height - visible - 999);
  QApplication::processEvents();
  EXPECT_TRUE(list_->loading());
  for (int y = 1; y <= 10; ++y) {
    view().scrollToY(height - visible - 999 + y * 100);
    grid_->loadMoreIfNeeded();
  }
  // At the end, while the page loads, the footer shows its black dots.
  QApplication::processEvents();
  EXPECT_EQ(grid_->footerHeight(0), 56);
  auto* footer = dynamic_cast<IconCollectionFooterView*>(
      view().supplementaryView(CollectionViewLayoutElementKind::SectionFooter, {0, 0}));
  ASSERT_NE(footer, nullptr);
  ASSERT_NE(footer->progressIndicator, nullptr);
  EXPECT_EQ(footer->progressIndicator->dotColor(), QColor(Qt::black));
  EXPECT_TRUE(footer->progressIndicator->wantsLayer());
  EXPECT_FALSE(vx::test::saveScreenshot(window_.get(), "icon-grid-loading-next-page").isEmpty());
  ASSERT_TRUE(waitFor([&] { return pageRequests() == 2; }));
  EXPECT_TRUE(list_->loading());
  // Page 2 goes out (released again until it has arrived).
  service_.clearFaults();
  ASSERT_TRUE(waitFor([&] {
    service_.releaseHeldRequests();
    return forwarder_->pages.size() == 2;
  }));
  EXPECT_EQ(pageRequests(), 2u);
  EXPECT_EQ(view().numberOfItemsInSection(0), 48);

  // The last page ends the paging; no request is made once hasMore is false.
  view().scrollToY(view().contentSize().height());
  ASSERT_TRUE(waitFor([&] { return forwarder_->pages.size() == 3; }));
  EXPECT_FALSE(list_->hasMore());
  EXPECT_EQ(grid_->footerHeight(0), 0);
  view().scrollToY(0);
  view().scrollToY(view().contentSize().height());
  grid_->loadMoreIfNeeded();
  QApplication::processEvents();
  EXPECT_EQ(pageRequests(), 3u);
}

TEST_F(IconGridTest, APageThatDoesNotFillTheViewAsksForTheNextAtOnceAndPageOneResetsTheView) {
  showList(900, 2000);
  // 24 icons in 3 rows leave far less than 1000 points below: page 2 follows at once.
  ASSERT_TRUE(waitFor([&] { return forwarder_->pages.size() >= 2; }));
  view().selectItem({0, 5}, false, CollectionViewScrollPosition::noScroll);
  grid_->iconListDidLoadPage(*list_, 1);
  EXPECT_TRUE(view().indexPathsForSelectedItems().empty());
  EXPECT_EQ(view().clipView().documentVisibleRect().y(), 0);
}

TEST_F(IconGridTest, TheFooterCollapsesForAnEmptyListAndOtherSections) {
  showList(900, 600, ZoomLevel::defaultLevel(), SearchTypes::Search{"zzz-nothing-matches"});
  EXPECT_EQ(grid_->footerHeight(0), 0);
  EXPECT_EQ(grid_->footerHeight(1), 0);
  EXPECT_EQ(view().numberOfItemsInSection(0), 0);
  EXPECT_FALSE(grid_->selectedIcon());
}

TEST_F(IconGridTest, ClicksSelectAndReturnSpaceOrADoubleClickOpenTheSelectedIcon) {
  showList(900, 600);
  ASSERT_TRUE(artworkShown());
  // Nothing selected: Return and Space are swallowed, other keys go on.
  view().setFocus();
  QTest::keyClick(&view(), Qt::Key_Return);
  QTest::keyClick(&view(), Qt::Key_Space);
  QTest::keyClick(&view(), Qt::Key_A);
  EXPECT_EQ(window_->detailRequests, 0);
  EXPECT_EQ(window_->keys, std::vector<int>{Qt::Key_A});

  QTest::mouseClick(view().viewport(), Qt::LeftButton, {}, centreOf({0, 3}));
  ASSERT_TRUE(grid_->selectedIcon());
  EXPECT_EQ(grid_->selectedIcon()->id, list_->icons()[3]->id);
  auto* cell = dynamic_cast<IconCollectionViewCell*>(view().cellForItem({0, 3}));
  ASSERT_NE(cell, nullptr);
  EXPECT_TRUE(cell->selected());
  EXPECT_EQ(cell->backgroundColor(), QColor(216, 216, 216));
  EXPECT_FALSE(vx::test::saveScreenshot(window_.get(), "icon-grid-selection").isEmpty());

  QTest::keyClick(&view(), Qt::Key_Return);
  EXPECT_EQ(window_->detailRequests, 1);
  QTest::keyClick(&view(), Qt::Key_Space);
  EXPECT_EQ(window_->detailRequests, 2);
  QTest::mouseDClick(view().viewport(), Qt::LeftButton, {}, centreOf({0, 3}));
  EXPECT_EQ(window_->detailRequests, 3);
  EXPECT_EQ(window_->keys, std::vector<int>{Qt::Key_A});

  // The Copy shortcut and the copy: action copy the selected icon through its actions.
  QTest::keyClick(&view(), Qt::Key_C, Qt::ControlModifier);
  EXPECT_TRUE(ActionRouter::sendAction("copy:", nullptr, nullptr, &view()));
  EXPECT_EQ(recorded_.copies, (std::vector<std::string>{list_->icons()[3]->id, list_->icons()[3]->id}));
}

TEST_F(IconGridTest, ARightClickSelectsTheIconBeforeItsMenuOpensAndEmptySpaceShowsNothing) {
  showList(900, 600);
  ASSERT_TRUE(artworkShown());
  // Below the three rows lies empty space.
  QTest::mouseClick(view().viewport(), Qt::RightButton, {}, QPoint(450, 500));
  EXPECT_EQ(menusShown_, 0);

  const QPoint centre = centreOf({0, 12});
  QTest::mouseClick(view().viewport(), Qt::RightButton, {}, centre);
  EXPECT_EQ(menusShown_, 1);
  EXPECT_EQ(menuSelectionWhenShown_, (std::vector<IndexPath>{IndexPath{0, 12}}));
  EXPECT_EQ(recorded_.menus, std::vector<std::string>{list_->icons()[12]->id});
  EXPECT_EQ(menuTitles_, std::vector<std::string>{list_->icons()[12]->title()});
  EXPECT_EQ(menuCell_, view().cellForItem({0, 12}));
  EXPECT_EQ(menuPosition_, menuCell_->mapFromParent(centre));
  // Without installed actions there is no menu, but the icon is still selected.
  setIconActionsFactory(nullptr);
  QTest::mouseClick(view().viewport(), Qt::RightButton, {}, centreOf({0, 2}));
  EXPECT_EQ(menusShown_, 1);
  EXPECT_EQ(view().sortedIndexPathsForSelectedItems(), (std::vector<IndexPath>{IndexPath{0, 2}}));
}

TEST_F(IconGridTest, ADragCarriesTheExportTypeAndACompletedOneRecordsUsageAtTheService) {
  grid_->setExportOptions(std::make_shared<const ExportOptions>(Color::rgb(1, 0, 0), PasteboardType::png, 84));
  showList(900, 600);
  ASSERT_TRUE(artworkShown());
  QStringList formats;
  bool picture = false;
  Qt::DropAction result = Qt::CopyAction;
  view().setDragRunner([&](QDrag& drag) {
    formats = drag.mimeData()->formats();
    picture = !drag.pixmap().isNull();
    return result;
  });
  const IndexPath path{0, 7};
  dragFrom(centreOf(path));
  EXPECT_EQ(formats, (QStringList{"image/png", "text/uri-list"}));
  EXPECT_TRUE(picture);
  EXPECT_EQ(view().sortedIndexPathsForSelectedItems(), std::vector<IndexPath>{path});
  const auto usages = test::ActionRecorder::shared().actionsOf<Actions::RecordIconUsage>();
  ASSERT_EQ(usages.size(), 1u);
  EXPECT_EQ(usages[0].icon->id, list_->icons()[7]->id);
  EXPECT_EQ(usages[0].type, PasteboardType::png);
  EXPECT_EQ(usages[0].color, Color::rgb(1, 0, 0));
  EXPECT_TRUE(logged("Dragged icon " + list_->icons()[7]->id));
  ASSERT_TRUE(service_.waitForRequests(1));
  ASSERT_TRUE(waitFor([&] { return service_.requests("/icon/[0-9]+/download/mac").size() == 1; }));
  EXPECT_EQ(service_.requests("/icon/[0-9]+/download/mac")[0].path, "/icon/" + list_->icons()[7]->id + "/download/mac");

  // A drag that ends without a drop records nothing.
  result = Qt::IgnoreAction;
  dragFrom(centreOf({0, 8}));
  EXPECT_EQ(test::ActionRecorder::shared().actionsOf<Actions::RecordIconUsage>().size(), 1u);
  EXPECT_TRUE(logged("Icon not found or drag aborted"));
  // A stale index path refuses the drag and has no picture.
  EXPECT_FALSE(grid_->shouldBeginDraggingAt(view(), {0, 999}, nullptr));
  EXPECT_FALSE(grid_->dataSource()->dragContentsForItemAt(view(), {0, 999}).has_value());
  EXPECT_TRUE(grid_->dataSource()->pasteboardWriterForItemAt(view(), {0, 999})->formats().isEmpty());
}

TEST_F(IconGridTest, NewExportOptionsRedrawInTheColourAndAlwaysLeaveOneIconSelected) {
  showList(900, 600);
  ASSERT_TRUE(artworkShown());
  EXPECT_TRUE(view().indexPathsForSelectedItems().empty());
  const auto white = grid_->exportOptions()->withColor(Color::white());
  list_->setExportOptions(white);
  grid_->setExportOptions(white);
  grid_->reloadVisibleItems();
  EXPECT_EQ(view().sortedIndexPathsForSelectedItems(), (std::vector<IndexPath>{IndexPath{0, 0}}));
  auto* cell = dynamic_cast<IconCollectionViewCell*>(view().cellForItem({0, 0}));
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(cell->iconColor(), Color::white());
  EXPECT_EQ(cell->backgroundColor(), QColor(109, 109, 109));
  EXPECT_FALSE(vx::test::saveScreenshot(window_.get(), "icon-grid-white-selected").isEmpty());

  // A selection survives the next change and a zoom change.
  view().selectItem({0, 9}, false, CollectionViewScrollPosition::noScroll);
  grid_->reloadVisibleItems();
  EXPECT_EQ(view().sortedIndexPathsForSelectedItems(), (std::vector<IndexPath>{IndexPath{0, 9}}));
  grid_->setZoomLevel(ZoomLevel::all()[5]);
  EXPECT_EQ(view().sortedIndexPathsForSelectedItems(), (std::vector<IndexPath>{IndexPath{0, 9}}));
  EXPECT_NE(view().cellForItem({0, 9}), nullptr);  // scrolled into view
}

namespace {

// Counts the hide events of the widgets it watches.
class HideCounter : public QObject {
 public:
  std::map<QObject*, int> hides;
  void watch(QObject* object) { object->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Hide) ++hides[watched];
    return false;
  }
};

// What the window shows of `widget` now: the backing store, as scrolling, moved cells and
// partial repaints left it.
QImage shownOnScreen(QWidget& widget) {
  QWidget* window = widget.window();
  const QPoint at = widget.mapTo(window, QPoint(0, 0));
  return window->screen()->grabWindow(window->winId(), at.x(), at.y(), widget.width(), widget.height()).toImage();
}

}  // namespace

TEST_F(IconGridTest, CellsHandedToOtherIconsWhileScrollingAreOnlyMovedAndNeverShowTheIconBefore) {
  // Four columns, four rows shown: every step brings icons into view in cells that showed others.
  ASSERT_NO_FATAL_FAILURE(showEveryPage());
  // Every shown cell drawn (its artwork arrived from the store and a worker, or the drawn
  // bitmaps), and the window showing exactly what painting the grid afresh shows.
  const auto settled = [&] {
    return waitFor([&] {
      if (imageStore_->downloadQueue().operationCount() != 0) return false;
      for (const auto& path : view().indexPathsForVisibleItems()) {
        auto* cell = iconCell(path);
        if (cell == nullptr || !cell->image() || cell->artworkPending() || cell->failed()) return false;
      }
      return shownOnScreen(*view().viewport()) == view().viewport()->grab().toImage();
    });
  };
  ASSERT_TRUE(settled());
  HideCounter counter;
  const auto watchCells = [&] {
    for (QObject* child : view().viewport()->children()) {
      if (dynamic_cast<IconCollectionViewCell*>(child) != nullptr) counter.watch(child);
    }
  };
  watchCells();
  int y = 0;
  int handedOn = 0;
  for (const int step : {37, 37, 120, 37, 120, 120, 37, 120, 120, 37}) {
    std::map<IconCollectionViewCell*, IndexPath> before;
    for (const auto& path : view().indexPathsForVisibleItems()) before[iconCell(path)] = path;
    counter.hides.clear();
    y += step;
    view().scrollToY(y);
    watchCells();  // a cell made for this step is watched from the next
    for (const auto& path : view().indexPathsForVisibleItems()) {
      auto* cell = iconCell(path);
      ASSERT_NE(cell, nullptr);
      // A cell now showing another icon got there by moving, not by being hidden and shown.
      EXPECT_EQ(counter.hides[cell], 0) << "item " << path.item << " at " << y;
      if (auto was = before.find(cell); was != before.end() && was->second != path) ++handedOn;
    }
    // The screen settles on exactly what a fresh paint of the grid shows: no cell keeps the
    // pixels of the icon it showed before.
    ASSERT_TRUE(settled()) << "at " << y;
  }
  EXPECT_GT(handedOn, 8);
  EXPECT_FALSE(vx::test::saveScreenshot(window_.get(), "icon-grid-cells-handed-on-while-scrolling").isEmpty());
}

TEST_F(IconGridTest, ArtworkDrawnLatelyPaintsAtOnceWhenItComesBackIntoViewAndOnlyMissingArtworkIsFetched) {
  DrawnArtworkCache::shared().clear();
  // Four columns, four rows shown: scrolling from the top to the end of the 72 icons hands every
  // cell of the top rows to icons further down.
  ASSERT_NO_FATAL_FAILURE(showEveryPage());
  view().selectItem({0, 1}, false, CollectionViewScrollPosition::noScroll);  // drawn in the export colour
  // Every shown cell drawn, and every download (the list's and the grid's) landed.
  const auto settled = [&] {
    return waitFor([&] {
      if (imageStore_->downloadQueue().operationCount() != 0) return false;
      const auto shown = view().indexPathsForVisibleItems();
      if (shown.empty()) return false;
      for (const auto& path : shown) {
        auto* cell = iconCell(path);
        if (cell == nullptr || !cell->image() || cell->artworkPending() || cell->failed()) return false;
        cell->repaint();  // asks for the artwork at the size it is painted at
        if (cell->artworkPending()) return false;
      }
      return true;
    });
  };
  ASSERT_TRUE(settled());
  const QImage top = view().viewport()->grab().toImage();
  EXPECT_FALSE(vx::test::saveScreenshot(window_.get(), "icon-grid-drawn-top").isEmpty());
  const std::set<IndexPath> topItems = view().indexPathsForVisibleItems();

  view().scrollToY(view().contentSize().height());
  ASSERT_TRUE(settled());
  for (const auto& path : topItems) ASSERT_EQ(view().cellForItem(path), nullptr);
  EXPECT_FALSE(vx::test::saveScreenshot(window_.get(), "icon-grid-drawn-end").isEmpty());

  // Back at the top: the cells (reused from the end's icons) find the store's artwork and the
  // bitmaps drawn before; nothing is downloaded, no worker asked, no cell waits.
  const std::size_t svgRequests = service_.requests("/static/icons/.*").size();
  view().scrollToY(0);
  EXPECT_EQ(imageStore_->downloadQueue().operationCount(), 0u);
  const QImage back = view().viewport()->grab().toImage();
  EXPECT_FALSE(vx::test::saveScreenshot(window_.get(), "icon-grid-drawn-top-again").isEmpty());
  ASSERT_EQ(view().indexPathsForVisibleItems(), topItems);
  for (const auto& path : topItems) {
    auto* cell = iconCell(path);
    ASSERT_NE(cell, nullptr);
    EXPECT_TRUE(cell->image().has_value()) << path.item;
    EXPECT_FALSE(cell->artworkPending()) << path.item;
  }
  EXPECT_EQ(back, top);
  EXPECT_EQ(service_.requests("/static/icons/.*").size(), svgRequests);

  // Artwork the store no longer holds is missing: its cells ask for it again, wait for it, and
  // once it is back paint the bitmaps drawn before.
  imageStore_->clearCaches();
  view().scrollToY(view().contentSize().height());
  ASSERT_TRUE(settled());
  view().scrollToY(0);
  // Checked before any event runs: the downloads may land at once, but their answers reach the
  // cells only through the main queue.
  EXPECT_FALSE(iconCell(*topItems.begin())->image().has_value());
  ASSERT_TRUE(waitFor([&] { return service_.requests("/static/icons/.*").size() > svgRequests; }));
  EXPECT_FALSE(vx::test::saveScreenshot(window_.get(), "icon-grid-evicted-artwork-waiting").isEmpty());
  ASSERT_TRUE(settled());
  EXPECT_EQ(view().viewport()->grab().toImage(), top);
  EXPECT_GT(service_.requests("/static/icons/.*").size(), svgRequests);
}

TEST_F(IconGridTest, ADragAndUnreadableArtworkNeverKeepTheMainThreadWaitingForAWorker) {
  // Item 1's artwork is no SVG; the store's pool has one worker, so a job held up in it holds up
  // every job behind it.
  serveArtwork("/static/icons/tea-cup-30008[.]svg", "this is not artwork");
  RenderPool::Options options;
  options.limits.workers = 1;
  // Long enough that the spin below outlasts the drag and the reload on a machine whose every
  // core is busy; the end of the test waits for it.
  options.limits.deadline = std::chrono::seconds(8);
  options.testJobs = true;
  auto pool = std::make_shared<RenderPool>(options);
  imageStore_ = ImageStore::make(pool);
  grid_->setExportOptions(std::make_shared<const ExportOptions>(Color::rgb(1, 0, 0), PasteboardType::png, 84));
  showList(900, 600);
  const IndexPath dragged{0, 7};
  ASSERT_TRUE(waitFor([&] {
    auto* drawn = iconCell(dragged);
    auto* unreadable = iconCell({0, 1});
    return drawn != nullptr && !drawn->artworkImage(Qt::black).isNull() && unreadable != nullptr &&
           unreadable->failed() && imageStore_->downloadQueue().operationCount() == 0;
  }));

  // The worker is now busy with a job that ends only at its deadline. A main thread that asked
  // it for anything would return only after that job's end.
  auto spun = std::make_shared<std::atomic<bool>>(false);
  pool->submit(render::JobKind::probeSpin, std::make_shared<const Bytes>(Bytes{'s'}), 0, 0,
               [spun](vx::Result<RenderOutput>) { *spun = true; });

  // The drag's picture is the artwork the cell drew, in the export colour.
  QImage picture;
  bool spunDuringDrag = true;
  view().setDragRunner([&](QDrag& drag) {
    spunDuringDrag = *spun;
    picture = drag.pixmap().toImage();
    return Qt::IgnoreAction;
  });
  dragFrom(centreOf(dragged));
  EXPECT_FALSE(spunDuringDrag) << "the drag waited for a render worker";
  ASSERT_FALSE(picture.isNull());
  bool red = false;
  for (int y = 0; y < picture.height() && !red; ++y) {
    for (int x = 0; x < picture.width() && !red; ++x) {
      const QColor c = picture.pixelColor(x, y);
      red = c.alpha() == 255 && c.red() == 255 && c.green() == 0 && c.blue() == 0;
    }
  }
  EXPECT_TRUE(red) << "the drag shows the artwork in the export colour";
  EXPECT_TRUE(picture.save(vx::test::screenshotFolder() + QStringLiteral("/grid-drag-picture-while-worker-busy.png")));

  // Shown again, the cells find their state in the store alone: the unreadable artwork is failed
  // at once, the others keep what they drew.
  grid_->reloadVisibleItems();
  EXPECT_FALSE(*spun) << "a cell waited for a render worker";
  ASSERT_NE(iconCell({0, 1}), nullptr);
  EXPECT_TRUE(iconCell({0, 1})->failed());
  ASSERT_NE(iconCell({0, 0}), nullptr);
  EXPECT_FALSE(iconCell({0, 0})->artworkImage(Qt::black).isNull());
  EXPECT_FALSE(vx::test::saveScreenshot(window_.get(), "grid-reloaded-while-worker-busy").isEmpty());
  EXPECT_TRUE(waitFor([&] { return spun->load(); }));
}

TEST_F(IconGridTest, ArtworkCompletionsTouchTheGridOnlyOnTheMainThread) {
  showList(900, 600);
  ASSERT_TRUE(artworkShown());
  auto* cell = dynamic_cast<IconCollectionViewCell*>(view().cellForItem({0, 1}));
  ASSERT_NE(cell, nullptr);
  cell->setImage(std::nullopt);  // as if the artwork had not arrived yet
  auto completion = grid_->artworkCompletion({0, 1});
  std::thread([&] { completion(); }).join();
  // Nothing changed on the other thread: the reload waits for the main queue.
  EXPECT_FALSE(cell->image().has_value());
  ASSERT_TRUE(waitFor([&] { return cell->image().has_value(); }));

  // A completion that arrives after the grid is gone does nothing.
  auto late = grid_->artworkCompletion({0, 2});
  list_->setDelegate({});
  grid_.reset();
  window_.reset();
  late();
  std::thread([&] { late(); }).join();
  QTest::qWait(0);
  SUCCEED();
}

}  // namespace
}  // namespace Vexelworks
