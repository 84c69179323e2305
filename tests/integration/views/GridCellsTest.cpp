// The grid's small views: the icon cell's tile colours, tint, placeholder and failed state, drawn
// with real SVG artwork; the footer, header, loading cell and views built from their interfaces; the
// not-found text.
#include "app/qt/InterfaceRegistry.h"
#include "app/service/Palette.h"
#include "app/views/CellInterfaces.h"
#include "app/service/images/RenderPool.h"
#include "app/views/Drawing.h"
#include "app/views/DrawnArtworkCache.h"
#include "platform/foundation/DispatchQueue.h"
#include "app/views/IconCollectionFooterView.h"
#include "app/views/IconCollectionViewCell.h"
#include "app/views/LoadingCell.h"
#include "app/views/LoadingViewController.h"
#include "app/views/NotFoundViewController.h"
#include "app/views/RelatedIconsHeader.h"
#include "support/SVGBuilders.h"
#include "support/Screenshot.h"

#include <QApplication>
#include <QPainter>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

using namespace Vexelworks;

namespace {

// Artwork whose left half is opaque black and whose right half is empty.
IconImage halfArtwork(double size) {
  const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100\" height=\"100\">"
      "<rect x=\"0\" y=\"0\" width=\"50\" height=\"100\" fill=\"#000000\"/></svg>";
  return IconImage(std::make_shared<const Bytes>(svg.begin(), svg.end()), size);
}

// The cell drawn into an image that starts out green, so what the cell leaves alone shows: as
// painted now, without waiting.
QImage paintOnGreen(IconCollectionViewCell& cell) {
  QImage image(cell.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(QColor(0, 255, 0));
  QPainter painter(&image);
  cell.drawCell(painter);
  painter.end();
  return image;
}

// The same once the artwork the first paint asked for has arrived from its worker.
QImage drawOnGreen(IconCollectionViewCell& cell) {
  paintOnGreen(cell);
  while (cell.artworkPending()) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
  return paintOnGreen(cell);
}

QColor at(const QImage& image, int x, int y) { return image.pixelColor(x, y); }

// Component-wise closeness (anti-aliasing and 8-bit rounding).
::testing::AssertionResult near(const QColor& actual, const QColor& expected, int tolerance = 2) {
  if (std::abs(actual.red() - expected.red()) <= tolerance &&
      std::abs(actual.green() - expected.green()) <= tolerance &&
      std::abs(actual.blue() - expected.blue()) <= tolerance) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "got " << actual.name().toStdString() << ", expected "
                                       << expected.name().toStdString();
}

class GridCellsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registerCellInterfaces();
    // Each test draws its artwork anew: bitmaps another test drew would paint at once.
    DrawnArtworkCache::shared().clear();
  }
};

TEST_F(GridCellsTest, TheSelectionTileContrastsWithTheExportColour) {
  struct Case {
    const char* name;
    Color color;
    Color tile;
  } cases[] = {
      {"black", Color::black(), Palette::selectionLightGrey},
      {"white", Color::white(), Palette::darkGrey},
      {"brightness exactly 200", Color::grey(200.0 / 255), Palette::selectionLightGrey},
      {"brightness just above 200", Color::grey(201.0 / 255), Palette::darkGrey},
      {"pure green (brightness 127.5)", Color::rgb(0, 1, 0), Palette::selectionLightGrey},
      {"yellow (brightness 212.5)", Color::rgb(1, 1, 0), Palette::darkGrey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IconCollectionViewCell::selectionBackground(c.color), toQColor(c.tile));
    IconCollectionViewCell cell;
    cell.setIconColor(c.color);
    EXPECT_FALSE(cell.backgroundColor().has_value());
    cell.setSelected(true);
    ASSERT_TRUE(cell.backgroundColor().has_value());
    EXPECT_EQ(*cell.backgroundColor(), toQColor(c.tile));
    cell.setSelected(false);
    EXPECT_FALSE(cell.backgroundColor().has_value());
  }
}

TEST_F(GridCellsTest, SelectedIconsAreTintedInTheExportColourOverTheirTileUnselectedOnesBlack) {
  IconCollectionViewCell cell;
  cell.resize(100, 100);
  cell.setImage(halfArtwork(80));
  cell.setIconColor(Color::rgb(1, 0, 0));
  EXPECT_EQ(cell.iconRect(), QRectF(10, 10, 80, 80));

  const QImage unselected = drawOnGreen(cell);
  EXPECT_TRUE(near(at(unselected, 30, 50), Qt::black));          // the artwork's opaque half
  EXPECT_TRUE(near(at(unselected, 70, 50), QColor(0, 255, 0)));  // its empty half: untouched
  EXPECT_TRUE(near(at(unselected, 5, 5), QColor(0, 255, 0)));    // outside the icon square

  cell.setSelected(true);
  const QImage selected = drawOnGreen(cell);
  const QColor tile = toQColor(Palette::selectionLightGrey);
  EXPECT_TRUE(near(at(selected, 30, 50), Qt::red));
  // The tint is made offscreen: where the artwork is empty the tile behind it survives. A
  // destination-in drawn on the target itself would have cleared it.
  EXPECT_TRUE(near(at(selected, 70, 50), tile));
  EXPECT_TRUE(near(at(selected, 5, 50), tile));
  EXPECT_TRUE(near(at(selected, 95, 95), tile));

  cell.setSelected(false);
  const QImage again = drawOnGreen(cell);
  EXPECT_TRUE(near(at(again, 30, 50), Qt::black));
  EXPECT_TRUE(near(at(again, 70, 50), QColor(0, 255, 0)));

  QWidget host;
  host.setAutoFillBackground(true);
  host.setPalette(QPalette(toQColor(Palette::backgroundGrey)));
  host.resize(220, 110);
  auto* a = new IconCollectionViewCell(&host);
  a->setGeometry(5, 5, 100, 100);
  a->setImage(halfArtwork(80));
  auto* b = new IconCollectionViewCell(&host);
  b->setGeometry(115, 5, 100, 100);
  b->setImage(halfArtwork(80));
  b->setIconColor(Color::rgb(1, 0, 0));
  b->setSelected(true);
  EXPECT_FALSE(vx::test::saveScreenshot(&host, "icon-cells-unselected-and-selected").isEmpty());
}

TEST_F(GridCellsTest, ACellWithoutArtworkDrawsOnlyTheFaintPlaceholderAndReuseDropsTheArtwork) {
  IconCollectionViewCell cell;
  cell.resize(100, 100);
  const QImage placeholder = drawOnGreen(cell);
  // Grey 186 at a quarter over green.
  const double g = 186.0;
  const QColor expected(static_cast<int>(std::lround(0.25 * g)), static_cast<int>(std::lround(0.25 * g + 0.75 * 255)),
                        static_cast<int>(std::lround(0.25 * g)));
  EXPECT_TRUE(near(at(placeholder, 50, 50), expected, 3));
  EXPECT_TRUE(near(at(placeholder, 12, 12), QColor(0, 255, 0)));  // the circle's corner
  EXPECT_TRUE(near(at(placeholder, 5, 50), QColor(0, 255, 0)));

  cell.setImage(halfArtwork(80));
  EXPECT_TRUE(cell.image().has_value());
  cell.prepareForReuse();
  EXPECT_FALSE(cell.image().has_value());
  EXPECT_TRUE(near(at(drawOnGreen(cell), 50, 50), expected, 3));

  QWidget host;
  host.setAutoFillBackground(true);
  host.setPalette(QPalette(toQColor(Palette::backgroundGrey)));
  host.resize(110, 110);
  auto* shown = new IconCollectionViewCell(&host);
  shown->setGeometry(5, 5, 100, 100);
  EXPECT_FALSE(vx::test::saveScreenshot(&host, "icon-cell-loading-placeholder").isEmpty());
}

TEST_F(GridCellsTest, ArtworkThatCannotBeShownDrawsTheFailedStateNotThePlaceholder) {
  const QColor green(0, 255, 0);
  const QColor outline = toQColor(Palette::placeholderGrey);
  const QColor faint(47, 238, 47);  // the placeholder: grey 186 at a quarter over green
  IconCollectionViewCell cell;
  cell.resize(100, 100);
  cell.setFailed();
  EXPECT_TRUE(cell.failed());
  EXPECT_FALSE(cell.image().has_value());
  const QImage failed = drawOnGreen(cell);
  EXPECT_TRUE(near(at(failed, 50, 50), outline, 3));  // the diagonal crosses the middle
  EXPECT_TRUE(near(at(failed, 11, 50), outline, 3));  // the circle's outline
  EXPECT_TRUE(near(at(failed, 70, 30), green));       // inside, off the diagonal: nothing
  EXPECT_TRUE(near(at(failed, 5, 5), green));
  // The placeholder of a cell still waiting is as it was: a flat faint disc.
  IconCollectionViewCell waiting;
  waiting.resize(100, 100);
  EXPECT_FALSE(waiting.failed());
  const QImage placeholder = drawOnGreen(waiting);
  EXPECT_TRUE(near(at(placeholder, 50, 50), faint, 3));
  EXPECT_TRUE(near(at(placeholder, 70, 30), faint, 3));

  // Artwork, or reuse, ends the failed state.
  cell.setImage(halfArtwork(80));
  EXPECT_FALSE(cell.failed());
  EXPECT_TRUE(near(at(drawOnGreen(cell), 30, 50), Qt::black));
  cell.setFailed();
  cell.prepareForReuse();
  EXPECT_FALSE(cell.failed());
  EXPECT_TRUE(near(at(drawOnGreen(cell), 50, 50), faint, 3));

  // Artwork on which librsvg ends its worker's process (a 30 by 30 convolution kernel) shows the
  // failed state once its worker has been replaced; the application goes on.
  std::string kernel;
  for (int i = 0; i < 900; ++i) kernel += "1 ";
  const std::string crashing = R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><filter id="f">)svg"
                               R"svg(<feConvolveMatrix order="30" kernelMatrix=")svg" +
                               kernel + R"svg("/></filter><rect width="64" height="64" filter="url(#f)"/></svg>)svg";
  IconCollectionViewCell large;
  large.resize(200, 200);
  large.setImage(IconImage(std::make_shared<const Bytes>(crashing.begin(), crashing.end()), 200));
  EXPECT_FALSE(large.failed()) << "not known before it is drawn";
  const QImage refused = drawOnGreen(large);
  EXPECT_TRUE(large.failed());
  EXPECT_TRUE(large.image().has_value());
  EXPECT_TRUE(near(at(refused, 100, 100), outline, 3));
  EXPECT_TRUE(near(at(drawOnGreen(large), 100, 100), outline, 3)) << "drawn again the same";

  QWidget host;
  host.setAutoFillBackground(true);
  host.setPalette(QPalette(toQColor(Palette::backgroundGrey)));
  host.resize(220, 110);
  auto* loading = new IconCollectionViewCell(&host);
  loading->setGeometry(5, 5, 100, 100);
  auto* broken = new IconCollectionViewCell(&host);
  broken->setGeometry(115, 5, 100, 100);
  broken->setFailed();
  broken->setSelected(true);
  EXPECT_FALSE(vx::test::saveScreenshot(&host, "icon-cells-loading-and-failed").isEmpty());
}

TEST_F(GridCellsTest, PaintingNeverWaitsForAWorker) {
  // The pool's one worker is busy with artwork that never finishes (until its deadline).
  RenderPool::Options options;
  options.limits.workers = 1;
  options.limits.deadline = std::chrono::seconds(3);
  options.testJobs = true;
  auto pool = std::make_shared<RenderPool>(options);
  bool spun = false;
  auto spinEnded = std::make_shared<std::atomic<bool>>(false);
  pool->submit(render::JobKind::probeSpin, std::make_shared<const Bytes>(Bytes{'s'}), 0, 0,
               [&spun, spinEnded](vx::Result<RenderOutput>) {
                 *spinEnded = true;
                 vx::DispatchQueue::main()->async([&spun] { spun = true; });
               });
  const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100\" height=\"100\">"
      "<rect x=\"0\" y=\"0\" width=\"50\" height=\"100\" fill=\"#000000\"/></svg>";
  IconCollectionViewCell cell;
  cell.resize(100, 100);
  cell.setImage(IconImage(std::make_shared<const Bytes>(svg.begin(), svg.end()), 80, pool));
  // The first paint shows the loading placeholder and asks for the artwork: it is over while the
  // one worker is still held by the spinning job, which it would have had to outwait otherwise.
  const QImage loading = paintOnGreen(cell);
  EXPECT_FALSE(spinEnded->load());
  EXPECT_TRUE(cell.artworkPending());
  EXPECT_FALSE(cell.failed());
  // Grey 186 at a quarter over green: the placeholder, not the artwork's black half.
  const QColor placeholder(47, 238, 47);
  EXPECT_TRUE(near(at(loading, 30, 50), placeholder, 3));
  // Once the worker is free again, the artwork arrives and the cell draws it.
  while (cell.artworkPending()) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
  EXPECT_TRUE(near(at(paintOnGreen(cell), 30, 50), Qt::black));
  while (!spun) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

TEST_F(GridCellsTest, NothingIsDrawnWithoutAnActivePainter) {
  IconCollectionViewCell cell;
  cell.resize(100, 100);
  cell.setImage(halfArtwork(80));
  QPainter inactive;
  cell.drawCell(inactive);  // must simply return
  QImage target(10, 10, QImage::Format_ARGB32_Premultiplied);
  target.fill(Qt::green);
  QPainter painter(&target);
  drawTintedArtwork(painter, QRectF(0, 0, 10, 10), QImage(), Qt::red);  // no artwork: nothing
  painter.end();
  EXPECT_EQ(target.pixelColor(5, 5), QColor(Qt::green));
}

TEST_F(GridCellsTest, InterfacesConnectTheirOutletsAndTheLoadingViewsSpin) {
  auto& registry = Vexelworks::InterfaceRegistry::shared();
  std::unique_ptr<QWidget> footerWidget(registry.instantiate("IconCollectionFooterView"));
  auto* footer = dynamic_cast<IconCollectionFooterView*>(footerWidget.get());
  ASSERT_NE(footer, nullptr);
  EXPECT_NE(footer->progressIndicator, nullptr);

  std::unique_ptr<QWidget> headerWidget(registry.instantiate("RelatedIconsHeader"));
  auto* header = dynamic_cast<RelatedIconsHeader*>(headerWidget.get());
  ASSERT_NE(header, nullptr);
  ASSERT_NE(header->headerField, nullptr);
  EXPECT_EQ(header->headerField->textFormat(), Qt::PlainText);

  std::unique_ptr<QWidget> cellWidget(registry.instantiate("LoadingCell"));
  auto* loading = dynamic_cast<LoadingCell*>(cellWidget.get());
  ASSERT_NE(loading, nullptr);
  ASSERT_NE(loading->progressView, nullptr);
  loading->progressView->setHidesWhenStopped(false);
  loading->viewWillDisplay();
  EXPECT_TRUE(loading->progressView->hidesWhenStopped());
  EXPECT_LT(loading->progressView->progress(), 0);  // indeterminate: spinning

  LoadingViewController controller;
  ASSERT_NE(controller.view(), nullptr);
  ASSERT_NE(controller.progressView, nullptr);
  EXPECT_TRUE(controller.progressView->hidesWhenStopped());
  EXPECT_LT(controller.progressView->progress(), 0);
  controller.view()->resize(200, 150);
  EXPECT_FALSE(vx::test::saveScreenshot(controller.view(), "loading-view").isEmpty());
}

TEST_F(GridCellsTest, TheNotFoundViewNamesTheTermWithTypographicQuotes) {
  NotFoundViewController controller;
  controller.searchTerm = "cat";
  controller.updateText();
  ASSERT_NE(controller.textField, nullptr);
  EXPECT_EQ(controller.textField->text().toStdString(),
            "We didn\xE2\x80\x99t find any icons for \xE2\x80\x9C"
            "cat"
            "\xE2\x80\x9D");
  controller.view()->resize(400, 200);
  EXPECT_FALSE(vx::test::saveScreenshot(controller.view(), "not-found-view").isEmpty());

  // Terms come from the user: markup stays text, bytes that are not UTF-8 become replacement
  // characters, an empty term gives empty quotes.
  controller.searchTerm = "<b>bold</b>";
  controller.updateText();
  EXPECT_EQ(controller.textField->textFormat(), Qt::PlainText);
  EXPECT_TRUE(controller.textField->text().contains("\u201C<b>bold</b>\u201D"));
  controller.searchTerm = std::string(
      "a\xff\xfe"
      "b");
  controller.updateText();
  EXPECT_TRUE(controller.textField->text().contains(QChar(0xFFFD)));
  controller.searchTerm.clear();
  controller.updateText();
  EXPECT_TRUE(controller.textField->text().endsWith("\u201C\u201D"));
}

}  // namespace
