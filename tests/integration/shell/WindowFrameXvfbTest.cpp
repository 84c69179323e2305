// The main window's stored frame on a real X server: a frame comes back only when it lies on a
// screen as the screens are now; otherwise the default size is centred. The scale-factor case
// runs in a child process of this test started with QT_SCALE_FACTOR=2, where the same screen is
// half as many points wide, so a frame stored at scale 1 no longer fits.
#include "app/shell/MainWindowController.h"
#include "platform/foundation/UserDefaults.h"
#include "support/ChildRerun.h"
#include "support/Screenshot.h"

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>

#include "support/XTopLevelWindows.h"
#include "tests/support/WindowWait.h"

#include <memory>
#include <optional>

namespace Vexelworks {
namespace {

constexpr const char* kScaledChild = "VX_WINDOW_FRAME_SCALED_CHILD";

class WindowFrameXvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X server";
    static const bool registered = [] {
      MainWindowController::registerInterfaces();
      return true;
    }();
    static_cast<void>(registered);
  }
  void TearDown() override {
    controller_.reset();
    vx::UserDefaults::standard().removeObject(MainWindowController::frameDefaultsKey);
  }

  // A new window after `stored` was kept as its frame, shown with the sign-in prompt, once the
  // X server has mapped it and it has painted.
  void openWith(const char* stored) {
    vx::UserDefaults::standard().setString(stored, MainWindowController::frameDefaultsKey);
    controller_ = std::make_unique<MainWindowController>();
    controller_->updateContent();
    QWidget* w = controller_->window();
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w, vx::test::kWindowWaitMs));
    // Painted: the screen shows the window's background at its top-left corner.
    const QColor background = w->palette().color(QPalette::Window);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          const QPoint corner = w->mapToGlobal(QPoint(2, 2));
          const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0, corner.x(), corner.y(), 1, 1).toImage();
          return !screen.isNull() && screen.pixelColor(0, 0) == background;
        },
        20000))
        << "the window never showed on the screen";
  }
  // The window on the X server, in device pixels, and the size of the root window.
  struct NativePlacement {
    QRect window;
    QSize screen;
  };
  std::optional<NativePlacement> nativePlacement() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return std::nullopt;
    const auto found = vx::test::topLevelWindow(display, MainWindowController::kTitle);
    const QSize screen(DisplayWidth(display, DefaultScreen(display)), DisplayHeight(display, DefaultScreen(display)));
    XCloseDisplay(display);
    if (!found) return std::nullopt;
    return NativePlacement{QRect(found->x, found->y, found->width, found->height), screen};
  }
  void saveScreen(const char* name) {
    const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
    EXPECT_TRUE(screen.save(vx::test::screenshotFolder() + QLatin1Char('/') + QLatin1String(name) + ".png", "PNG"));
  }

  std::unique_ptr<MainWindowController> controller_;
};

TEST_F(WindowFrameXvfbTest, AFrameStoredFarOffAndTinyOpensAtTheDefaultSizeCentred) {
  openWith("-99999 -99999 10 10");
  QWidget* w = controller_->window();
  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(w->size(), QSize(MainWindowController::kDefaultWidth, MainWindowController::kDefaultHeight))
      << w->width() << "x" << w->height();
  EXPECT_LE((w->frameGeometry().center() - available.center()).manhattanLength(), 2)
      << "centre at " << w->frameGeometry().center().x() << "," << w->frameGeometry().center().y();
  const auto placed = nativePlacement();
  ASSERT_TRUE(placed.has_value());
  EXPECT_TRUE(QRect(QPoint(0, 0), placed->screen).contains(placed->window))
      << "at " << placed->window.x() << "," << placed->window.y() << " " << placed->window.width() << "x"
      << placed->window.height();
  saveScreen("window-frame-far-off-tiny-centred");
}

// At scale factor 2 the 1280x1024 screen is 640x512 points: a 900x640 frame stored there no
// longer fits, and the window gets the default size bounded by the screen, centred.
TEST_F(WindowFrameXvfbTest, AFrameStoredAtScaleOneOpensOnTheScreenAtScaleTwo) {
  if (vx::test::rerunValue(kScaledChild) == nullptr) {
    QFile::remove(vx::test::screenshotFolder() + "/window-frame-scale-2.png");
    qputenv("QT_SCALE_FACTOR", "2");
    const auto child = vx::test::rerunCurrentTestInChild(kScaledChild, "1");
    qunsetenv("QT_SCALE_FACTOR");
    ASSERT_TRUE(child);
    EXPECT_TRUE(QImage(vx::test::screenshotFolder() + "/window-frame-scale-2.png").size().isValid())
        << "the child saved no picture";
    return;
  }
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_EQ(screen->devicePixelRatio(), 2.0) << "the child does not run at scale factor 2";
  openWith("190 190 900 640");
  QWidget* w = controller_->window();
  const QRect available = screen->availableGeometry();
  EXPECT_TRUE(available.contains(w->frameGeometry()))
      << "at " << w->x() << "," << w->y() << " " << w->width() << "x" << w->height() << " on a screen of "
      << available.width() << "x" << available.height() << " points";
  EXPECT_EQ(w->size(), QSize(MainWindowController::kDefaultWidth, MainWindowController::kDefaultHeight)
                           .boundedTo(available.size())
                           .expandedTo(w->minimumSize()))
      << w->width() << "x" << w->height();
  // In the server's pixels too: the whole window is on the screen.
  const auto placed = nativePlacement();
  ASSERT_TRUE(placed.has_value());
  EXPECT_TRUE(QRect(QPoint(0, 0), placed->screen).contains(placed->window))
      << "at " << placed->window.x() << "," << placed->window.y() << " " << placed->window.width() << "x"
      << placed->window.height() << " pixels on " << placed->screen.width() << "x" << placed->screen.height();
  EXPECT_EQ(placed->window.size(), w->size() * 2);
  saveScreen("window-frame-scale-2");
}

}  // namespace
}  // namespace Vexelworks
