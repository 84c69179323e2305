/*
 * Tests the clipboard and drag data object for a marker icon: which formats it offers for each
 * export type, that it renders and writes nothing until data or a link is asked for, that a cache
 * miss is asked again later, and that a red export stays red in PNG, SVG and PDF with its file in
 * a private folder. A global test environment creates the one QGuiApplication the clipboard needs,
 * before the first test and destroyed after the last. The helpers below the tests turn drawn
 * bitmaps into QImages, count red pixels and save screenshots for a person to look at.
 */
#include "app/pasteboard/IconMimeData.h"

#include "app/service/images/ImageTestSupport.h"
#include "tools/devservice/DevService.h"

#include "platform/foundation/DispatchQueue.h"

#include <QClipboard>
#include <QColor>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QUrl>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace Vexelworks {
namespace {

using namespace Vexelworks::testing;

// One application object for the process, for the clipboard.
class QtEnvironment : public ::testing::Environment {
 public:
  // argc and argv are static because QGuiApplication requires them to stay valid for its whole
  // lifetime, which here spans every test.
  void SetUp() override {
    static int argc = 1;
    static char name[] = "pasteboard-test";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QGuiApplication>(argc, argv);
  }
  void TearDown() override { app_.reset(); }

 private:
  std::unique_ptr<QGuiApplication> app_;
};
// Runs at static initialisation; gtest owns the environment and calls SetUp before any test. The
// pointer is kept only so the call can sit at namespace scope.
[[maybe_unused]] const auto* const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

class IconMimeDataTest : public MarkerIconTest {
 protected:
  // Each call makes a new object over the fixture's shared icon_ and store_, white at 300 unless
  // told otherwise.
  std::unique_ptr<IconMimeData> mimeData(PasteboardType type, Color color = Color::white(), double size = 300) {
    return std::make_unique<IconMimeData>(icon_, store_, ExportOptions(color, type, size));
  }

  // Only files count, so subfolders created ahead of time do not make the folder look used.
  bool temporaryFolderIsEmpty() const {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_->path())) {
      if (!entry.is_directory()) return false;
    }
    return true;
  }

  static Bytes bytesOfArray(const QByteArray& array) { return Bytes(array.begin(), array.end()); }

  // Fetches `icon` into the store and serves the main queue until the completion has run.
  bool fetchAndWait(const std::shared_ptr<const Icon>& icon) {
    bool done = false;
    store_->fetch(icon, [&done] { done = true; });
    // The result is whether the completion ran before runUntil gave up, so a fetch that never
    // completes fails the test instead of hanging.
    return vx::RunLoop::runUntil([&done] { return done; });
  }
};

TEST_F(IconMimeDataTest, FormatsFollowTheFileType) {
  const auto list = [](std::initializer_list<const char*> items) {
    QStringList out;
    for (const char* item : items) out.append(QString::fromLatin1(item));
    return out;
  };
  // text/plain appears only where SVG is offered, and auto_ offers every format in the order
  // shown.
  EXPECT_EQ(mimeData(PasteboardType::svg)->formats(), list({"image/svg+xml", "text/uri-list", "text/plain"}));
  EXPECT_EQ(mimeData(PasteboardType::pdf)->formats(), list({"application/pdf", "text/uri-list"}));
  EXPECT_EQ(mimeData(PasteboardType::png)->formats(), list({"image/png", "text/uri-list"}));
  EXPECT_EQ(mimeData(PasteboardType::auto_)->formats(),
            list({"application/pdf", "image/svg+xml", "image/png", "text/uri-list", "text/plain"}));
  const auto png = mimeData(PasteboardType::png);
  EXPECT_TRUE(png->hasFormat("image/png"));
  EXPECT_FALSE(png->hasFormat("application/pdf"));
  EXPECT_FALSE(png->hasImage());  // Qt's own image type is not offered: PNG bytes are
}

// formats, hasFormat and hasUrls must answer from the export options alone: the temporary folder
// stays without files until urls() or data() is called.
TEST_F(IconMimeDataTest, DataIsMadeOnlyWhenAsked) {
  auto data = mimeData(PasteboardType::auto_, Color::rgb(0, 0, 1), 84);
  (void)data->formats();
  (void)data->hasFormat("text/uri-list");
  (void)data->hasUrls();
  EXPECT_TRUE(temporaryFolderIsEmpty());

  const auto urls = data->urls();
  ASSERT_EQ(urls.size(), 1);
  // Color::rgb(0, 0, 1) shows up as 0000FF in the name, each component from 0 to 1 scaled to two
  // hex digits, and the auto type links to the PNG.
  const auto path = exportPath("vx_marker_42_0000FF.png");
  EXPECT_EQ(urls[0], QUrl::fromLocalFile(QString::fromStdString(path.string())));
  EXPECT_TRUE(std::filesystem::exists(path));

  const auto png = data->data("image/png");
  QImage image;
  ASSERT_TRUE(image.loadFromData(png, "PNG"));
  EXPECT_EQ(image.width(), 84);
  EXPECT_EQ(image.height(), 84);
  // The corner at (2,2) is painted blue while (80,2) lies outside the marker and stays fully
  // transparent.
  EXPECT_EQ(image.pixelColor(2, 2), QColor(0, 0, 255));
  EXPECT_EQ(image.pixelColor(80, 2).alpha(), 0);

  const auto pdf = data->data("application/pdf");
  EXPECT_EQ(pdfInfo(bytesOfArray(pdf))->pages, 1);
  EXPECT_EQ(bytesOfArray(data->data("image/svg+xml")), store_->svgData(*icon_, Color::rgb(0, 0, 1)));
  EXPECT_EQ(data->text().toStdString(), textOf(*store_->svgData(*icon_, Color::rgb(0, 0, 1))));
  // A format that is not offered gives an empty array, not an error.
  EXPECT_TRUE(data->data("application/postscript").isEmpty());
  EXPECT_TRUE(data->data("image/tiff").isEmpty());
}

TEST_F(IconMimeDataTest, AMissIsAskedAgainLater) {
  // With the caches cleared the SVG is unavailable, so the first asks return empty data and no
  // link.
  store_->clearCaches();
  auto data = mimeData(PasteboardType::svg);
  EXPECT_TRUE(data->data("image/svg+xml").isEmpty());
  EXPECT_TRUE(data->urls().isEmpty());
  // Putting the SVG straight into the cache makes the same object answer on its next ask, so an
  // earlier miss is not remembered.
  store_->svgCache().setObject(icon_->id, bytesOf(kMarkerSVG));
  EXPECT_FALSE(data->data("image/svg+xml").isEmpty());
  ASSERT_EQ(data->urls().size(), 1);
  EXPECT_TRUE(data->urls()[0].toLocalFile().endsWith("vx_marker_42_FFFFFF.svg"));
}

TEST_F(IconMimeDataTest, FromTheLocalServiceThroughTheClipboard) {
  // The local service serves the anchor over HTTP, so the icon goes through the store's real fetch
  // before the export.
  vx::devservice::DevService service;
  ASSERT_TRUE(service.start().ok());
  const auto icon = makeIcon("30015", "anchor", service.url("/static/icons/anchor-30015.svg"));
  ASSERT_TRUE(fetchAndWait(icon));

  auto* clipboard = QGuiApplication::clipboard();
  // The clipboard takes ownership of the new object; the test reads it back through
  // clipboard->mimeData() as another program would.
  clipboard->setMimeData(new IconMimeData(icon, store_, ExportOptions(Color::white(), PasteboardType::png, 150)));
  const QMimeData* pasted = clipboard->mimeData();
  ASSERT_NE(pasted, nullptr);
  EXPECT_TRUE(pasted->hasFormat("image/png"));
  QImage image;
  ASSERT_TRUE(image.loadFromData(pasted->data("image/png"), "PNG"));
  EXPECT_EQ(image.size(), QSize(150, 150));
  // The anchor's ring, top centre, in white.
  EXPECT_EQ(image.pixelColor(75, 21), QColor(255, 255, 255));
  ASSERT_EQ(pasted->urls().size(), 1);
  EXPECT_TRUE(pasted->urls()[0].toLocalFile().endsWith("vx_anchor_30015_FFFFFF.png"));
  // Clearing hands the object back to the clipboard for deletion, so no icon data stays on the
  // clipboard after the test.
  clipboard->clear();
}

// A drawn image as the tests look at it: premultiplied, as a QImage.
QImage imageOf(const Bitmap& bitmap) {
  QImage image(bitmap.width, bitmap.height, QImage::Format_ARGB32_Premultiplied);
  for (int y = 0; y < bitmap.height; ++y) {
    for (int x = 0; x < bitmap.width; ++x) image.setPixel(x, y, bitmap.pixel(x, y));
  }
  return image;
}

// How many pixels of `image` are painted (coverage of at least an eighth), each checked to be
// red alone at its own coverage, blended only with transparency (or, `onWhite`, with the white
// page a PDF renderer paints first). The first other colour found goes to `other`.
int redPixels(const QImage& source, bool onWhite, std::string& other) {
  // Converting first makes every source premultiplied, so the channel arithmetic below divides by
  // alpha alike for PNG, SVG and PDF images.
  const QImage image = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  int painted = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QRgb pixel = image.pixel(x, y);
      bool red = true;
      if (onWhite) {
        // Over white, green above 224 is treated as background. Half-covered red on white,
        // (255,128,128), counts as painted and as red, since red is at least 250 and green equals
        // blue.
        if (qGreen(pixel) > 224) continue;
        red = qRed(pixel) >= 250 && std::abs(qGreen(pixel) - qBlue(pixel)) <= 3;
      } else {
        const int alpha = qAlpha(pixel);
        // Below alpha 32, about an eighth coverage, a pixel is skipped. The tolerance grows as
        // alpha falls because rounding in premultiplied values is multiplied by 255/alpha: at
        // alpha 64 it is 2 + 3.98, so green 1 unpremultiplies to 3.98 and still passes.
        if (alpha < 32) continue;
        const double tolerance = 2 + 255.0 / alpha;
        red = std::abs(qRed(pixel) * 255.0 / alpha - 255) <= tolerance && qGreen(pixel) * 255.0 / alpha <= tolerance &&
              qBlue(pixel) * 255.0 / alpha <= tolerance;
      }
      ++painted;
      // Only the first stray pixel is recorded, as "#rrggbb at x,y", so the failure message names
      // one concrete spot.
      if (!red && other.empty()) {
        other =
            "#" + QColor(pixel).name().toStdString().substr(1) + " at " + std::to_string(x) + "," + std::to_string(y);
      }
    }
  }
  return painted;
}

// `image` over white, saved under the build folder's screenshots as `name`.png.
void savePicture(const QImage& image, const char* name) {
  // Drawing over an opaque white image makes transparent areas show white in the saved screenshot.
  QImage picture(image.size(), QImage::Format_RGB32);
  picture.fill(Qt::white);
  {
    // The painter is scoped so it finishes before the picture is saved.
    QPainter painter(&picture);
    painter.drawImage(QPoint(0, 0), image);
  }
  const QString folder = QStringLiteral(VX_ARTIFACTS_DIR "/screenshots");
  QDir().mkpath(folder);
  EXPECT_TRUE(picture.save(folder + QLatin1Char('/') + QLatin1String(name) + ".png", "PNG")) << name;
}

// The anchor's strokes are set in a style attribute: in red, every export of it, as another
// program reads it off the clipboard or a drop, draws the anchor in red and nothing in another
// colour; the file its link names lies in this user's private export folder.
TEST_F(IconMimeDataTest, ARedAnchorIsRedAloneInEveryExportAndItsFileIsPrivate) {
  vx::devservice::DevService service;
  ASSERT_TRUE(service.start().ok());
  const auto icon = makeIcon("30015", "anchor", service.url("/static/icons/anchor-30015.svg"));
  ASSERT_TRUE(fetchAndWait(icon));
  const Color red = Color::rgb(1, 0, 0);
  IconMimeData data(icon, store_, ExportOptions(red, PasteboardType::auto_, 300));

  QImage png;
  ASSERT_TRUE(png.loadFromData(data.data("image/png"), "PNG"));
  EXPECT_EQ(png.size(), QSize(300, 300));
  std::string other;
  // Requiring over 1000 painted pixels keeps an empty or nearly blank image from passing the
  // colour check trivially.
  EXPECT_GT(redPixels(png, false, other), 1000) << "PNG";
  EXPECT_TRUE(other.empty()) << "PNG: " << other;
  savePicture(png, "export-red-anchor-png");

  const QByteArray svgText = data.data("image/svg+xml");
  // The SVG markup is parsed back and drawn, so it is the colour the markup produces that is
  // checked, not its text.
  const auto document = SVGDocument::make(Bytes(svgText.begin(), svgText.end()));
  ASSERT_NE(document, nullptr);
  const auto drawn = document->render(300, 300);
  ASSERT_TRUE(drawn.has_value());
  other.clear();
  EXPECT_GT(redPixels(imageOf(*drawn), false, other), 1000) << "SVG";
  EXPECT_TRUE(other.empty()) << "SVG: " << other;
  savePicture(imageOf(*drawn), "export-red-anchor-svg");

  const QByteArray pdfBytes = data.data("application/pdf");
  ASSERT_TRUE(pdfBytes.startsWith("%PDF-"));
  // A PDF that cannot be rasterised is reported as a failure rather than skipped.
  if (const auto page = rasterisePDF(Bytes(pdfBytes.begin(), pdfBytes.end()), 144)) {
    other.clear();
    // onWhite is set because the rasteriser paints the page white before the anchor.
    EXPECT_GT(redPixels(imageOf(*page), true, other), 1000) << "PDF";
    EXPECT_TRUE(other.empty()) << "PDF: " << other;
    savePicture(imageOf(*page), "export-red-anchor-pdf");
  } else {
    ADD_FAILURE() << "pdftoppm could not draw the PDF export";
  }

  // The PNG a drop or paste names by its link: written into a folder of this user's alone.
  const IconMimeData asPNG(icon, store_, ExportOptions(red, PasteboardType::png, 300));
  ASSERT_EQ(asPNG.urls().size(), 1);
  const std::filesystem::path file = asPNG.urls()[0].toLocalFile().toStdString();
  const auto folder = exportFolder();
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(file.parent_path(), *folder);
  EXPECT_EQ(file.filename(), "vx_anchor_30015_FF0000.png");
  EXPECT_EQ(folder->filename().string().rfind("vexelworks-export-", 0), 0u) << *folder;
  // lstat does not follow links, so a symbolic link in place of the folder fails the S_ISDIR
  // check.
  struct stat info {};
  ASSERT_EQ(::lstat(folder->c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // Only the owner may read, write or enter the folder, and the owner must be the effective user
  // running the test.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(info.st_uid, ::geteuid());
  QImage written;
  ASSERT_TRUE(written.load(QString::fromStdString(file.string()), "PNG"));
  // Both images are converted to one format so the comparison is of pixels only; the file on disk
  // must match the PNG offered on the clipboard.
  EXPECT_EQ(written.convertToFormat(QImage::Format_ARGB32), png.convertToFormat(QImage::Format_ARGB32));
  savePicture(written, "export-private-folder-red-anchor-file");
}

}  // namespace
}  // namespace Vexelworks
