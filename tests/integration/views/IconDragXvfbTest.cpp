// A real drag from the grid onto another program's window on a real X server. The drop target
// is a separate process (DropTarget.cpp); the pointer is driven through XTest from a thread of
// its own, since the drag's loop runs on this one. What the other program received must be the
// export: PNG of the chosen size and colour, SVG, PDF and a file that exists.
#include "app/views/GridTestSupport.h"

#include "app/pasteboard/IconMimeData.h"
#include "app/service/export/Pasteboard.h"
#include "app/service/images/PDFConverter.h"
#include "app/service/images/SVGDocument.h"
#include "support/DropTargetProcess.h"
#include "support/Screenshot.h"
#include "support/TemporaryFolder.h"
#include "tests/support/WindowWait.h"

#include <QApplication>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace Vexelworks {
namespace {

using namespace Vexelworks::testing;
namespace fs = std::filesystem;

// A red 10x10 square at the top left of a 100x100 canvas and a blue quarter at the bottom right.
constexpr std::string_view kMarkerSVG =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100" viewBox="0 0 100 100">)"
    R"(<rect x="0" y="0" width="10" height="10" fill="#FF0000"/>)"
    R"(<rect x="50" y="50" width="50" height="50" fill="#0000FF"/></svg>)";

// Every cell drags the marker icon with the source's export options.
class IconSource : public GridSource {
 public:
  std::shared_ptr<const Icon> icon;
  std::shared_ptr<ImageStore> store;
  ExportOptions options{Color::black(), PasteboardType::auto_, 300};

  std::unique_ptr<QMimeData> pasteboardWriterForItemAt(CollectionView&, const IndexPath&) override {
    return std::make_unique<IconMimeData>(icon, store, options);
  }
};

using Received = vx::test::DroppedData;

class IconDragXvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != "xcb") {
      GTEST_SKIP() << "needs the xcb platform, running on " << QGuiApplication::platformName().toStdString();
    }
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    int event = 0, error = 0, major = 0, minor = 0;
    ASSERT_TRUE(XTestQueryExtension(display_, &event, &error, &major, &minor));
    source_.icon = std::make_shared<const Icon>(
        Icon{"42", "marker", "Marker", vx::URL::parse("http://127.0.0.1/marker.svg").value(),
             vx::URL::parse("http://127.0.0.1/term/marker/42").value(), Creator::defaultCreator(), nullptr});
    source_.store = ImageStore::make();
    const Bytes svg(kMarkerSVG.begin(), kMarkerSVG.end());
    source_.store->svgCache().setObject("42", svg);
    source_.store->pdfCache().setObject("42", PDFConverter().convert(svg));
    source_.counts = {8};
    registerGridViews(view_);
    delegate_.columns = 4;
    delegate_.aspectRatio = QSizeF(1, 1);
    view_.setDelegate(&delegate_);
    view_.setGeometry(0, 0, 400, 220);
    view_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view_, vx::test::kWindowWaitMs));
    view_.setDataSource(&source_);
    QApplication::processEvents();
  }
  void TearDown() override {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  bool startTarget(QProcess& target, const QRect& area) {
    return vx::test::startDropTarget(target, QStringLiteral(VX_DROP_TARGET), area, folder_.path());
  }

  // Drags the cell at `path` onto the middle of `area` as a user does: press, move until the
  // drag has begun (this program owns the drag selection), move over the target until it says
  // the drag knows the drop is taken, release. Runs the event loop here until the target has written what it
  // received, answering its requests for the data meanwhile.
  std::optional<Received> dragOnto(const IndexPath& path, const QRect& area) {
    const QPoint start = view_.viewport()->mapToGlobal(view_.cellForItem(path)->geometry().center());
    const QPoint end = area.center();
    const fs::path accepted = folder_.path() / "accepted";
    std::atomic<bool> released = false;
    std::thread driver([&, start, end] {
      Display* d = XOpenDisplay(nullptr);
      if (d == nullptr) return;
      const Atom selection = XInternAtom(d, "XdndSelection", 0);
      const auto moveTo = [d](QPoint p) {
        XTestFakeMotionEvent(d, -1, p.x(), p.y(), 0);
        XSync(d, 0);
      };
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      moveTo(start);
      XTestFakeButtonEvent(d, 1, 1, 0);
      XSync(d, 0);
      // Small steps until the drag has begun; each step gives the program a motion to act on.
      for (int step = 1; XGetSelectionOwner(d, selection) == 0 && std::chrono::steady_clock::now() < deadline; ++step) {
        moveTo(start + QPoint(std::min(step, 40), 0));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // Over the target, nudging the pointer so the drag keeps telling it where it is.
      for (int step = 0; !fs::exists(accepted) && std::chrono::steady_clock::now() < deadline; ++step) {
        moveTo(end + QPoint(step % 2, 0));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      moveTo(end);
      XTestFakeButtonEvent(d, 1, 0, 0);
      XSync(d, 0);
      XCloseDisplay(d);
      released = true;
    });
    const bool done = QTest::qWaitFor([&] { return released && fs::exists(folder_.path() / "formats.txt"); }, 90000);
    driver.join();
    if (!done) return std::nullopt;
    return vx::test::readDrop(folder_.path());
  }

  void saveScreen(const char* name) {
    const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
    screen.save(vx::test::screenshotFolder() + QLatin1Char('/') + QLatin1String(name) + ".png", "PNG");
  }

  Display* display_ = nullptr;
  vx::test::TemporaryFolder folder_{"vx-drop"};
  CollectionView view_;
  IconSource source_;
  GridDelegate delegate_;
};

TEST_F(IconDragXvfbTest, ADropOnAnotherProgramDeliversThePNGOfTheChosenSizeAndColour) {
  source_.options = ExportOptions(Color::rgb(0, 0.5, 0), PasteboardType::png, 84);
  const QRect area(600, 100, 300, 300);
  QProcess target;
  ASSERT_TRUE(startTarget(target, area));
  saveScreen("icon_drag_png_before_drop");
  const auto received = dragOnto({0, 2}, area);
  ASSERT_TRUE(received.has_value()) << "the drop target never received a drop";
  EXPECT_EQ(delegate_.dragEnds.size(), 1u);
  ASSERT_TRUE(received->data.count("image/png"));
  const QByteArray png = received->data.at("image/png");
  // The other program shows the PNG it received: a picture of the drop.
  EXPECT_TRUE(vx::test::waitForDropShown(area, png)) << "the drop target did not show the PNG";
  saveScreen("icon_drag_png_dropped");
  const auto bitmap = decodePNG(Bytes(png.begin(), png.end()));
  ASSERT_TRUE(bitmap.has_value()) << "received " << png.size() << " bytes of PNG";
  EXPECT_EQ(bitmap->width, 84);
  EXPECT_EQ(bitmap->height, 84);
  EXPECT_EQ(bitmap->pixel(3, 3), 0xFF008000u);    // the marker square, in the chosen green
  EXPECT_EQ(bitmap->pixel(80, 80), 0xFF008000u);  // the quarter too: every colour is replaced
  EXPECT_EQ(bitmap->pixel(30, 3) >> 24, 0u);      // transparent around the artwork
  const IconPasteboardItem item(source_.icon, source_.store, source_.options.color(), PasteboardType::png, 84);
  EXPECT_EQ(Bytes(png.begin(), png.end()), item.pasteboardPropertyList("public.png"));
  // The file URL names the written export, there when the target looked.
  ASSERT_TRUE(received->data.count("text/uri-list"));
  EXPECT_EQ(received->existingFiles, std::vector<QString>{"text/uri-list"});
  const QUrl url(QString::fromUtf8(received->data.at("text/uri-list")).trimmed());
  EXPECT_TRUE(url.toLocalFile().endsWith("vx_marker_42_008000.png")) << url.toString().toStdString();
  EXPECT_TRUE(vx::test::finishDropTarget(target));
  EXPECT_EQ(target.exitCode(), 0);
}

TEST_F(IconDragXvfbTest, AnAutoDropDeliversEveryOfferedFormatWithBytes) {
  const Color blue = Color::rgb(0, 0, 1);
  source_.options = ExportOptions(blue, PasteboardType::auto_, 150);
  const QRect area(600, 100, 300, 300);
  QProcess target;
  ASSERT_TRUE(startTarget(target, area));
  const auto received = dragOnto({0, 5}, area);
  ASSERT_TRUE(received.has_value()) << "the drop target never received a drop";
  ASSERT_TRUE(received->data.count("image/png"));
  EXPECT_TRUE(vx::test::waitForDropShown(area, received->data.at("image/png")))
      << "the drop target did not show the PNG";
  saveScreen("icon_drag_auto_dropped");
  for (const auto& [format, bytes] : received->data) {
    EXPECT_FALSE(bytes.isEmpty()) << format.toStdString() << " was offered with no bytes";
  }
  EXPECT_FALSE(received->data.count("application/postscript"));
  const auto svg = source_.store->svgData(*source_.icon, blue);
  ASSERT_TRUE(svg.has_value());
  ASSERT_TRUE(received->data.count("image/svg+xml"));
  EXPECT_EQ(Bytes(received->data.at("image/svg+xml").begin(), received->data.at("image/svg+xml").end()), *svg);
  ASSERT_TRUE(received->data.count("application/pdf"));
  EXPECT_TRUE(received->data.at("application/pdf").startsWith("%PDF-"));
  ASSERT_TRUE(received->data.count("image/png"));
  const QByteArray png = received->data.at("image/png");
  const auto bitmap = decodePNG(Bytes(png.begin(), png.end()));
  ASSERT_TRUE(bitmap.has_value());
  EXPECT_EQ(bitmap->width, 150);
  EXPECT_EQ(bitmap->pixel(3, 3), 0xFF0000FFu);
  EXPECT_EQ(received->existingFiles, std::vector<QString>{"text/uri-list"});
  EXPECT_TRUE(vx::test::finishDropTarget(target));
  EXPECT_EQ(target.exitCode(), 0);
}

}  // namespace
}  // namespace Vexelworks
