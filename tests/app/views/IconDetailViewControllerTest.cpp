// The icon detail view against the local service and real rendering: the chosen icon large with
// its name and creator, the sizes of its rows, the layout's size-only invalidation, Escape and
// Space closing it, the web page, copying, the context menu, dragging, new export options, and
// the state shown when the artwork fails to download or to render.
#include "IconDetailTestSupport.h"

#include "app/service/WebPageOpener.h"
#include "app/views/IconActionsProvider.h"
#include "app/views/IconDetailCell.h"
#include "app/views/Drawing.h"
#include "app/service/Palette.h"
#include "app/service/images/RenderPool.h"

#include <QDrag>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>

#include <atomic>
#include <cmath>

namespace Vexelworks {
namespace {

using test::IconDetailFixture;

// Both IDs must be among the icons of the first three pages that the fixture's catalogue loads, or
// iconWithID records a failure and returns null.
constexpr const char* kCoffeeCup = "30001";  // in a collection, with related icons
constexpr const char* kAnchor = "30015";

class IconDetailViewTest : public IconDetailFixture {
 protected:
  // Section 0 item 0 is the large icon and section 1 item 0 the info row; the dynamic_cast yields
  // null when no cell of that class is laid out there, so callers assert before use.
  IconDetailCell* iconCell() { return dynamic_cast<IconDetailCell*>(grid().cellForItem({0, 0})); }
  IconInfoCell* infoCell() { return dynamic_cast<IconInfoCell*>(grid().cellForItem({1, 0})); }

  // The event is built in viewport coordinates, with its global position mapped from the viewport,
  // and sent synchronously to the grid's viewport, so its effects can be checked as soon as this
  // returns.
  void sendMouse(QEvent::Type type, const QPoint& at, Qt::MouseButton button, Qt::MouseButtons buttons) {
    QWidget* viewport = grid().viewport();
    QMouseEvent event(type, QPointF(at), viewport->mapToGlobal(QPointF(at)), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(viewport, &event);
  }

  // Presses on the item and moves past the drag distance (the grid's drag runner answers).
  void dragItem(const IndexPath& path) {
    CollectionViewCell* cell = grid().cellForItem(path);
    ASSERT_NE(cell, nullptr);
    // The centre of the cell's geometry is used directly as a viewport point.
    const QPoint start = cell->geometry().center();
    sendMouse(QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton);
    // The move reports no changed button but keeps the left one held, as a real drag does; the
    // release ends the gesture so the next dragItem starts from a fresh press.
    sendMouse(QEvent::MouseMove, start + QPoint(30, 30), Qt::NoButton, Qt::LeftButton);
    sendMouse(QEvent::MouseButtonRelease, start + QPoint(30, 30), Qt::LeftButton, Qt::NoButton);
  }
};

TEST_F(IconDetailViewTest, ShowsTheChosenIconLargeWithItsNameAndCreator) {
  const IconPtr icon = iconWithID(kCoffeeCup);
  ASSERT_NE(icon, nullptr);
  fetchArtwork(icon);
  auto& detail = openDetail(icon);

  EXPECT_EQ(detail.selectedIcon(), icon);
  // openDetail defaults to related icons off, so only the large-icon and info sections exist.
  EXPECT_EQ(grid().numberOfSections(), 2) << "the related-icons section is switched off";
  EXPECT_FALSE(detail.relatedIconsEnabled());
  ASSERT_NE(detail.relatedIconsDataSource(), nullptr) << "made all the same, and never asked";
  // A data source with no API client, together with an empty request log for the more-like-this
  // route, shows that no related-icons request went out.
  EXPECT_EQ(detail.relatedIconsDataSource()->api(), nullptr) << "load() never ran";
  EXPECT_TRUE(service_.requests("/icon/.*/more-like-this").empty());

  IconDetailCell* cell = iconCell();
  ASSERT_NE(cell, nullptr);
  ASSERT_NE(cell->imageView, nullptr);
  ASSERT_TRUE(cell->imageView->image().has_value());
  // drawnImage waits for the render worker, so this image is the finished artwork, not a pending
  // placeholder.
  const QImage rendered = test::drawnImage(*cell->imageView);
  ASSERT_FALSE(rendered.isNull());
  EXPECT_EQ(rendered.width(), cell->imageView->side());
  EXPECT_EQ(cell->imageView->side(), 500) << "min(600 - 100, 800 - 40)";
  // Black artwork on a clear cell: some pixels are opaque black, the corners are empty.
  EXPECT_EQ(qAlpha(rendered.pixel(0, 0)), 0);
  // Every fifth pixel in each direction is sampled, stopping at the first fully opaque one.
  bool inked = false;
  for (int y = 0; y < rendered.height() && !inked; y += 5) {
    for (int x = 0; x < rendered.width() && !inked; x += 5) inked = qAlpha(rendered.pixel(x, y)) == 255;
  }
  EXPECT_TRUE(inked);
  // No dark backing, which matches the black case of the export-colour test below.
  EXPECT_FALSE(cell->backgroundColor().has_value());

  IconInfoCell* info = infoCell();
  ASSERT_NE(info, nullptr);
  // The info row shows the icon's name, its creator prefixed with "By ", and the web-page button
  // but not the download button.
  EXPECT_EQ(info->nameField->text().toStdString(), icon->name);
  EXPECT_EQ(info->creatorField->text().toStdString(), "By " + icon->creator->name);
  EXPECT_FALSE(info->openButton->isHidden());
  EXPECT_TRUE(info->downloadButton->isHidden());
  screenshot("icon-detail");
}

TEST_F(IconDetailViewTest, TheLargeIconFollowsTheContentSizeAndIsNeverNegative) {
  openDetail(iconWithID(kAnchor));
  // Let the window become smaller than a grid would ask for.
  controller_->view()->setMinimumSize(1, 1);
  grid().setMinimumSize(1, 1);
  struct Case {
    QSize size;
    double iconHeight;
  } cases[] = {
      {{800, 600}, 500},  // min(600 - 100, 800 - 40)
      {{300, 600}, 260},  // min(500, 300 - 40)
      {{300, 80}, 0},     // 80 - 100 would be negative: the row is empty instead
      {{30, 400}, 0},     // 30 - 40 likewise
  };
  for (const auto& c : cases) {
    host_->resize(c.size);
    // Processing events lets the resize reach the layout before the frames are read.
    QCoreApplication::processEvents();
    ASSERT_EQ(host_->size(), c.size);
    EXPECT_EQ(controller_->contentSize(), QSizeF(c.size)) << "no frame, no insets, no leading view";
    // The large row's height is min(height - 100, width - 40), floored at 0: 300x600 gives
    // min(500, 260) = 260, and 300x80 gives 0. The info row is always 50 high and starts at the
    // large row's bottom, even when that row is empty.
    const QRectF large = frameOf({0, 0});
    EXPECT_DOUBLE_EQ(large.height(), c.iconHeight) << c.size.width() << "x" << c.size.height();
    const QRectF info = frameOf({1, 0});
    EXPECT_DOUBLE_EQ(info.height(), 50);
    EXPECT_DOUBLE_EQ(info.top(), large.bottom()) << "the next section starts right below";
  }
}

TEST_F(IconDetailViewTest, TheLayoutIsRecomputedForANewSizeNotForAScroll) {
  // A bare layout with no grid: each call compares the new bounds' size with the size it
  // remembers, answers true only when the width or height differs, and remembers the new size.
  DetailViewLayout layout;
  EXPECT_TRUE(layout.shouldInvalidateLayout(QRectF(0, 0, 800, 600)));
  // The offset alone changed (y 0 to 120) with the size still 800x600, so it answers false; the
  // next call changes the width to 700 and answers true even though it is scrolled.
  EXPECT_FALSE(layout.shouldInvalidateLayout(QRectF(0, 120, 800, 600))) << "scrolled";
  EXPECT_TRUE(layout.shouldInvalidateLayout(QRectF(0, 120, 700, 600))) << "new width";
  EXPECT_FALSE(layout.shouldInvalidateLayout(QRectF(0, 0, 700, 600)));
  EXPECT_TRUE(layout.shouldInvalidateLayout(QRectF(0, 0, 700, 650))) << "new height";
  // After the calls above the remembered size is 700x650.
  EXPECT_DOUBLE_EQ(layout.cvWidth(), 700);
  EXPECT_DOUBLE_EQ(layout.cvWHeight(), 650);

  // In place: a taller window gives a taller icon without any other reload.
  openDetail(iconWithID(kAnchor), QSize(800, 500));
  // 800x500 gives min(500 - 100, 800 - 40) = 400; after the resize to 800x700 the same row becomes
  // min(600, 760) = 600.
  EXPECT_DOUBLE_EQ(frameOf({0, 0}).height(), 400);
  host_->resize(800, 700);
  QCoreApplication::processEvents();
  EXPECT_DOUBLE_EQ(frameOf({0, 0}).height(), 600);
}

TEST_F(IconDetailViewTest, EscapeAndSpaceAskTheWindowToCloseItOtherKeysGoOn) {
  const IconPtr icon = iconWithID(kAnchor);
  auto& detail = openDetail(icon);
  // The keys are sent straight to the grid, so it needs focus in the way a user's keystrokes would
  // reach it.
  grid().setFocus();
  struct Case {
    Qt::Key key;
    bool closes;
  } cases[] = {{Qt::Key_Escape, true}, {Qt::Key_Space, true}, {Qt::Key_Return, false}, {Qt::Key_A, false}};
  for (const auto& c : cases) {
    host_->closeSenders.clear();
    // Only the Space press carries text (a single space); the other keys carry none.
    QKeyEvent press(QEvent::KeyPress, c.key, Qt::NoModifier, c.key == Qt::Key_Space ? QStringLiteral(" ") : QString());
    QApplication::sendEvent(&grid(), &press);
    if (c.closes) {
      // Exactly one close action per closing key, sent with the controller as its sender, and the
      // press is accepted so it goes no further.
      ASSERT_EQ(host_->closeSenders.size(), 1u) << c.key;
      EXPECT_EQ(host_->closeSenders[0], &detail) << "sent from the controller";
      EXPECT_TRUE(press.isAccepted());
    } else {
      EXPECT_TRUE(host_->closeSenders.empty()) << c.key;
    }
  }
  // None of the keys changed the shown icon.
  EXPECT_EQ(detail.selectedIcon(), icon);
}

TEST_F(IconDetailViewTest, TheOpenButtonOpensTheIconsWebPageThroughTheURLOpener) {
  const IconPtr icon = iconWithID(kCoffeeCup);
  openDetail(icon);
  std::vector<std::string> opened;
  // setURLOpener returns the opener it replaces; that opener is put back right after the click so
  // later tests open pages through it.
  const URLOpener previous = setURLOpener([&](const vx::URL& url) { opened.push_back(url.string()); });
  ASSERT_NE(infoCell(), nullptr);
  QTest::mouseClick(infoCell()->openButton, Qt::LeftButton);
  setURLOpener(previous);
  ASSERT_EQ(opened.size(), 1u);
  // The page opened is the icon's own iconURL, a path containing "/term/".
  EXPECT_EQ(opened[0], icon->iconURL.string());
  EXPECT_NE(opened[0].find("/term/"), std::string::npos) << opened[0];
}

// A stand-in for the shell's icon actions (tested with the shell): it records what the detail
// view asks of it.
struct RecordedActions {
  // copiedIcons gets an icon ID for each copy call, menuIcons one for each menu() call, and
  // shownMenus the first action's text of each presented menu.
  std::vector<std::string> copiedIcons;
  std::vector<std::string> menuIcons;
  std::vector<std::string> shownMenus;
};

// Each instance is bound to the one icon the factory was given, so every recorded ID shows which
// icon the view asked about.
class RecordingActions : public IconActionsInterface {
 public:
  RecordingActions(IconPtr icon, RecordedActions& record) : icon_(std::move(icon)), record_(record) {}
  void copy(QObject*) override { record_.copiedIcons.push_back(icon_->id); }
  std::unique_ptr<QMenu> menu() override {
    record_.menuIcons.push_back(icon_->id);
    auto menu = std::make_unique<QMenu>();
    // The menu's only, disabled entry is the icon's title, which lets the presenter tell whose
    // menu it was given.
    menu->addAction(QString::fromStdString(icon_->title()))->setEnabled(false);
    return menu;
  }

 private:
  IconPtr icon_;
  // Held by reference: the RecordedActions must outlive every actions object the factory makes,
  // which is why the factory is cleared before the test returns.
  RecordedActions& record_;
};

TEST_F(IconDetailViewTest, CopyAndTheContextMenuActOnTheShownIcon) {
  RecordedActions record;
  // The factory is replaced for the whole program and reset to nullptr at the end of the test.
  setIconActionsFactory([&record](IconPtr icon, std::shared_ptr<const ExportOptions>, std::shared_ptr<ImageStore>) {
    return std::make_shared<RecordingActions>(std::move(icon), record);
  });
  const IconPtr icon = iconWithID(kCoffeeCup);
  fetchArtwork(icon);
  auto& detail = openDetail(icon);
  // The presenter replaces putting the menu on screen, so no popup blocks the test, and checks
  // that the menu is anchored to the large icon's cell.
  detail.setMenuPresenter([&](QMenu& menu, QWidget& cell, const QPoint&) {
    record.shownMenus.push_back(menu.actions().value(0)->text().toStdString());
    EXPECT_EQ(&cell, grid().cellForItem({0, 0}));
  });

  // Copy is reached twice, once as a routed copy: action aimed at the grid and once as a Ctrl+C
  // key press, so two identical IDs are expected.
  EXPECT_TRUE(ActionRouter::sendAction("copy:", nullptr, nullptr, &grid()));
  QKeyEvent copyKey(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier, QStringLiteral("c"));
  QApplication::sendEvent(&grid(), &copyKey);
  EXPECT_EQ(record.copiedIcons, (std::vector<std::string>{kCoffeeCup, kCoffeeCup}));

  // Right click on the large icon: its menu, in its cell; on the info row: nothing.
  const QPoint onIcon = grid().cellForItem({0, 0})->geometry().center();
  sendMouse(QEvent::MouseButtonPress, onIcon, Qt::RightButton, Qt::RightButton);
  const QPoint onInfo = grid().cellForItem({1, 0})->geometry().center();
  sendMouse(QEvent::MouseButtonPress, onInfo, Qt::RightButton, Qt::RightButton);
  // Only the right click on the large icon asked for a menu; the one on the info row made no
  // menu() call.
  EXPECT_EQ(record.menuIcons, std::vector<std::string>{kCoffeeCup});
  ASSERT_EQ(record.shownMenus.size(), 1u);
  EXPECT_EQ(record.shownMenus[0], icon->title());
  // The right clicks leave the selection on the large icon.
  EXPECT_EQ(grid().sortedIndexPathsForSelectedItems(), (std::vector<IndexPath>{{0, 0}}));
  setIconActionsFactory(nullptr);
}

TEST_F(IconDetailViewTest, DraggingTheLargeIconNeverWaitsForARenderWorker) {
  // The store's pool has one worker, so a job held up in it holds up every job behind it.
  RenderPool::Options poolOptions;
  // With a single worker and a three-second deadline, one long job blocks every render queued
  // behind it for up to that long.
  poolOptions.limits.workers = 1;
  poolOptions.limits.deadline = std::chrono::seconds(3);
  // Set so the pool runs the probeSpin job submitted below.
  poolOptions.testJobs = true;
  auto pool = std::make_shared<RenderPool>(poolOptions);
  // The store is replaced before the artwork is fetched, so its renders go through this pool.
  imageStore_ = ImageStore::make(pool);
  const IconPtr icon = iconWithID(kCoffeeCup);
  fetchArtwork(icon);
  const auto options = std::make_shared<const ExportOptions>(Color::rgb(1, 0, 0), PasteboardType::png, 84);
  openDetail(icon, QSize(800, 600), false, options);
  ASSERT_NE(iconCell(), nullptr);
  // The large image is drawn once before the worker is occupied, so a drag can reuse that picture.
  ASSERT_FALSE(test::drawnImage(*iconCell()->imageView).isNull());

  // The worker is now busy until its job's deadline; a drag that asked it for a picture would
  // return only after that.
  auto spun = std::make_shared<std::atomic<bool>>(false);
  // The spin job occupies the only worker; its callback sets spun once the job ends, at the latest
  // at the deadline.
  pool->submit(render::JobKind::probeSpin, std::make_shared<const Bytes>(Bytes{'s'}), 0, 0,
               [spun](vx::Result<RenderOutput>) { *spun = true; });
  // Starting at true makes the expectation fail if the drag runner is never called.
  bool spunDuringDrag = true;
  QImage picture;
  // The runner stands in for running the drag: it records whether the spin had already ended when
  // the drag began, keeps the drag's pixmap and declines the drop.
  grid().setDragRunner([&](QDrag& drag) {
    spunDuringDrag = *spun;
    picture = drag.pixmap().toImage();
    return Qt::IgnoreAction;
  });
  dragItem({0, 0});
  EXPECT_FALSE(spunDuringDrag) << "the drag waited for a render worker";
  // The 500-high large image becomes a 300 square, as the drag-rectangle test traces.
  ASSERT_EQ(picture.size(), QSize(300, 300));
  // The picture is the large image as drawn: the artwork in the export colour.
  bool red = false;
  for (int y = 0; y < picture.height() && !red; y += 2) {
    for (int x = 0; x < picture.width() && !red; x += 2) {
      const QColor c = picture.pixelColor(x, y);
      // A pixel counts as red when it is opaque with red above 240 and green and blue below 15,
      // leaving room for anti-aliasing.
      red = c.alpha() == 255 && c.red() > 240 && c.green() < 15 && c.blue() < 15;
    }
  }
  EXPECT_TRUE(red);
  EXPECT_TRUE(
      picture.save(vx::test::screenshotFolder() + QStringLiteral("/detail-drag-picture-while-worker-busy.png")));
  // Waiting for the spin job to end keeps its callback from landing in TearDown or the next test.
  EXPECT_TRUE(QTest::qWaitFor([&] { return spun->load(); }, kTimeoutMs));
}

TEST_F(IconDetailViewTest, DraggingTheLargeIconCarriesItInTheExportOptionsAndRecordsUsage) {
  const IconPtr icon = iconWithID(kCoffeeCup);
  fetchArtwork(icon);
  const auto options = std::make_shared<const ExportOptions>(Color::rgb(1, 0, 0), PasteboardType::png, 84);
  openDetail(icon, QSize(800, 600), false, options);

  QStringList formats;
  QSize pixmap;
  QByteArray png;
  // CopyAction first, so the first drag ends as an accepted drop.
  Qt::DropAction answer = Qt::CopyAction;
  grid().setDragRunner([&](QDrag& drag) {
    formats = drag.mimeData()->formats();
    png = drag.mimeData()->data(QStringLiteral("image/png"));
    pixmap = drag.pixmap().size();
    return answer;
  });

  dragItem({0, 0});
  // The drag offers PNG data and a URI list, in that order.
  EXPECT_EQ(formats, (QStringList{QStringLiteral("image/png"), QStringLiteral("text/uri-list")}));
  const QImage dropped = QImage::fromData(png, "PNG");
  // The PNG payload is rendered at the export options' size of 84, independent of the 300-point
  // drag picture.
  EXPECT_EQ(dropped.size(), QSize(84, 84));
  EXPECT_EQ(pixmap, QSize(300, 300)) << "a 500-high picture becomes a 300 square";
  // One accepted drop records exactly one usage entry carrying the icon, the PNG type and the red
  // export colour.
  auto usage = test::ActionRecorder::shared().actionsOf<Actions::RecordIconUsage>();
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].icon, icon);
  EXPECT_EQ(usage[0].type, PasteboardType::png);
  EXPECT_EQ(usage[0].color, Color::rgb(1, 0, 0));
  EXPECT_TRUE(logged("Dragged icon " + icon->id));

  // A drag that ends with no drop records nothing; the info row never drags.
  test::ActionRecorder::shared().clear();
  // A declined drop records no usage and logs the abort message instead.
  answer = Qt::IgnoreAction;
  dragItem({0, 0});
  EXPECT_TRUE(test::ActionRecorder::shared().actionsOf<Actions::RecordIconUsage>().empty());
  EXPECT_TRUE(logged("Icon not found or drag aborted"));
  // Clearing formats first means an empty list afterwards shows that the runner was never called
  // for the info row.
  formats.clear();
  dragItem({1, 0});
  EXPECT_TRUE(formats.isEmpty());
}

TEST_F(IconDetailViewTest, DragRectanglesTallerThan200BecomeCentredSquares) {
  openDetail(iconWithID(kAnchor));
  struct Case {
    QRectF in;
    QRectF out;
  } cases[] = {
      {{0, 0, 800, 250}, {275, 0, 250, 250}},
      {{0, 0, 800, 400}, {250, 50, 300, 300}},
      {{10, 20, 800, 150}, {10, 20, 800, 150}},
      {{0, 0, 100, 200}, {0, 0, 100, 200}},
  };
  // Rectangles taller than 200 become squares centred on the original: 800x250 gives a 250 square
  // at x = (800 - 250) / 2 = 275, and 800x400 a 300 square at (250, 50). Heights of 150 and
  // exactly 200 pass through unchanged.
  for (const auto& c : cases) {
    QRectF rect = c.in;
    controller_->dragRectForItemAt(grid(), {0, 0}, rect);
    EXPECT_EQ(rect, c.out) << c.in.height();
  }
}

TEST_F(IconDetailViewTest, NewExportOptionsRedrawInTheColourAndKeepTheSelection) {
  const IconPtr icon = iconWithID(kCoffeeCup);
  fetchArtwork(icon);
  auto& detail = openDetail(icon);
  // With no selection the first visible item becomes selected.
  EXPECT_EQ(grid().sortedIndexPathsForSelectedItems(), (std::vector<IndexPath>{{0, 0}}));
  // The info row is selected on purpose, to show that new export options keep the selection rather
  // than resetting it.
  grid().selectItem({1, 0}, false, CollectionViewScrollPosition::noScroll);

  struct Case {
    Color color;
    // A dark grey backing is expected only when the colour's brightness is above 200, so exactly
    // 200 gets none; the comments weight red, green and blue 2, 3 and 1 over 6, so yellow comes to
    // 212.5.
    bool darkBackground;
  } cases[] = {
      {Color::white(), true},                                      // brightness 255
      {Color::black(), false},                                     // 0
      {Color::rgb(200 / 255.0, 200 / 255.0, 200 / 255.0), false},  // exactly 200
      {Color::rgb(1, 1, 0), true},                                 // (2*255 + 3*255) / 6 = 212.5
  };
  for (const auto& c : cases) {
    // Each case hands over new options with the automatic pasteboard type and a size of 300; only
    // the colour changes.
    detail.setExportOptions(std::make_shared<const ExportOptions>(c.color, PasteboardType::auto_, 300));
    EXPECT_EQ(grid().sortedIndexPathsForSelectedItems(), (std::vector<IndexPath>{{1, 0}})) << "kept";
    IconDetailCell* cell = iconCell();
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->iconColor(), c.color);
    EXPECT_EQ(cell->backgroundColor().has_value(), c.darkBackground) << c.color.hexString();
    if (c.darkBackground) {
      EXPECT_EQ(*cell->backgroundColor(), toQColor(Palette::darkGrey));
    }
  }
  // The large icon is drawn in the export colour, the last one yellow.
  const QImage yellow = test::drawnImage(*iconCell()->imageView);
  bool sawYellow = false;
  for (int y = 0; y < yellow.height() && !sawYellow; y += 5) {
    for (int x = 0; x < yellow.width() && !sawYellow; x += 5) {
      const QColor pixel = yellow.pixelColor(x, y);
      sawYellow = pixel.alpha() == 255 && pixel.red() == 255 && pixel.green() == 255 && pixel.blue() == 0;
    }
  }
  EXPECT_TRUE(sawYellow);
  screenshot("icon-detail-yellow");
}

TEST_F(IconDetailViewTest, ArtworkThatFailsToDownloadOrRenderShowsTheEmptyImageNeverACrash) {
  struct Case {
    const char* name;
    int status;
    std::string body;
  } cases[] = {
      {"missing", 404, "{\"error\":\"gone\"}"},
      {"server-error", 500, "oops"},
      {"not-svg", 200, "this is not an SVG document"},
      {"cut-svg", 200, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\"><path d=\"M0 0L24"},
      {"non-utf8", 200, std::string("\xff\xfe<svg\x80\x81", 8)},
  };
  const IconPtr original = iconWithID(kAnchor);
  for (const auto& c : cases) {
    // Each case gets its own route, so one case's response never answers another's request.
    const std::string path = std::string("/broken/") + c.name + ".svg";
    service_.addRoute("GET", path, [c](const vx::devservice::Request&, vx::devservice::Response& response) {
      response.status = c.status;
      response.body = c.body;
      response.contentType = "image/svg+xml";
    });
    auto broken = std::make_shared<Icon>(*original);
    // The case's index, taken from its address in the array, gives each broken copy a distinct ID
    // (90 to 94), so the store never reuses an earlier case's entry.
    broken->id = std::string("9") + std::to_string(static_cast<int>(&c - cases));
    // Only the artwork URL changes; the name and creator stay those of the original icon.
    broken->svgURL = *vx::URL::parse(service_.url(path));
    const IconPtr icon = broken;
    imageStore_->fetch(icon);
    // The fetch has no completion block, so waiting on the download queue is how the test knows
    // the download ended.
    imageStore_->downloadQueue().waitUntilAllOperationsAreFinished();
    // A stored (unreadable) download still converts on the global queue: wait for its entry.
    if (c.status == 200) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return imageStore_->pdfCache().object(icon->id).has_value(); }, kTimeoutMs));
    }

    openDetail(icon);
    IconDetailCell* cell = iconCell();
    ASSERT_NE(cell, nullptr) << c.name;
    // Every failure leaves no image, a null rendered picture and the image container still shown.
    EXPECT_FALSE(cell->imageView->image().has_value()) << c.name;
    EXPECT_TRUE(test::drawnImage(*cell->imageView).isNull()) << c.name;
    EXPECT_FALSE(cell->imageContainer->isHidden());
    // The rest of the view is there: the name, the creator and the web page.
    ASSERT_NE(infoCell(), nullptr);
    EXPECT_EQ(infoCell()->nameField->text().toStdString(), icon->name);
    EXPECT_EQ(infoCell()->creatorField->text().toStdString(), "By " + icon->creator->name);
    // Failures must not raise any dialog.
    EXPECT_FALSE(anyDialogShown());
    if (std::string(c.name) == "not-svg") screenshot("icon-detail-failed");
  }
}

}  // namespace
}  // namespace Vexelworks
