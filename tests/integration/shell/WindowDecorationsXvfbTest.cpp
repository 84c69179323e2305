// The main window's frame with a window manager that draws a title bar (openbox, a second
// process) on a 1600x1000 screen (VX_XVFB_SCREEN, set by CMakeLists.txt): the default frame and a
// stored one are fitted so that the whole window, title bar included, is on the screen. The
// scale-factor case runs in a child process started with QT_SCALE_FACTOR=2, where the screen is
// 800x500 points and the default size no longer fits.
#include "app/shell/MainWindowController.h"
#include "platform/foundation/UserDefaults.h"
#include "support/ChildRerun.h"
#include "support/Screenshot.h"

#include <QApplication>
#include <QFileInfo>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include "support/XTopLevelWindows.h"
#include "tests/support/WindowWait.h"

#include <memory>
#include <optional>
#include <string>

namespace Vexelworks {
namespace {

// Calls visit(window) for each child of the root window, mapped or not, until it returns true.
template <typename Visit>
void forEachTopLevelWindow(Display* display, Visit visit) {
  Window root = DefaultRootWindow(display), parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, root, &root, &parent, &children, &count) == 0) return;
  for (unsigned int i = 0; i < count; ++i) {
    if (visit(children[i])) break;
  }
  if (children != nullptr) XFree(children);
}

constexpr const char* kScaledChild = "VX_WINDOW_DECORATIONS_SCALED_CHILD";

// Whether a window manager runs on the display: the root names its check window, and that window
// still exists (a window manager that ended leaves the name behind).
bool windowManagerRuns() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Window check = 0;
  if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", 0), 0, 1,
                         0, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      count == 1 && data != nullptr) {
    check = static_cast<Window>(*reinterpret_cast<const unsigned long*>(data));
  }
  if (data != nullptr) XFree(data);
  bool found = false;
  if (check != 0) {
    forEachTopLevelWindow(display, [&](Window window) {
      found = window == check;
      return found;
    });
  }
  XCloseDisplay(display);
  return found;
}

// The window manager's frame around the client window titled `title` (the root's child that holds
// it), and the client itself, in the server's pixels.
struct XPlacement {
  QRect frame;
  QRect client;
  QSize screen;
};

std::optional<XPlacement> placementOf(const std::string& title) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::nullopt;
  std::optional<XPlacement> found;
  const Window root = DefaultRootWindow(display);
  // Every client the window manager knows.
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, root, XInternAtom(display, "_NET_CLIENT_LIST", 0), 0, 1024, 0, XA_WINDOW, &type,
                         &format, &count, &after, &data) == Success &&
      data != nullptr) {
    const auto* clients = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = 0; i < count && !found; ++i) {
      const Window client = clients[i];
      char* name = nullptr;
      if (XFetchName(display, client, &name) == 0 || name == nullptr) continue;
      const bool match = title == name;
      XFree(name);
      if (!match) continue;
      // Up the tree to the root's child: the frame.
      Window frame = client;
      for (;;) {
        Window rootReturn = 0, parent = 0;
        Window* children = nullptr;
        unsigned int n = 0;
        if (XQueryTree(display, frame, &rootReturn, &parent, &children, &n) == 0) break;
        if (children != nullptr) XFree(children);
        if (parent == root || parent == 0) break;
        frame = parent;
      }
      const auto rectOf = [&](Window window) {
        XWindowAttributes attributes;
        XGetWindowAttributes(display, window, &attributes);
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child);
        return QRect(x, y, attributes.width, attributes.height);
      };
      found = XPlacement{
          rectOf(frame), rectOf(client),
          QSize(DisplayWidth(display, DefaultScreen(display)), DisplayHeight(display, DefaultScreen(display)))};
    }
  }
  if (data != nullptr) XFree(data);
  XCloseDisplay(display);
  return found;
}

class WindowDecorationsXvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X server";
    if (!windowManagerRuns()) {
      if (QStandardPaths::findExecutable("openbox").isEmpty()) GTEST_SKIP() << "openbox is not installed";
      windowManager_ = std::make_unique<QProcess>();
      windowManager_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
      windowManager_->setStandardOutputFile(QProcess::nullDevice());
      // It takes the screen (the check window) before its configuration and theme are loaded;
      // a window shown in between waits on a manager still starting, so the test waits for the
      // command it runs once started.
      ASSERT_TRUE(startedMark_.isValid());
      const QString started = startedMark_.filePath("started");
      windowManager_->start("openbox", {"--sm-disable", "--startup", "touch " + started});
      ASSERT_TRUE(windowManager_->waitForStarted(10000));
      ASSERT_TRUE(QTest::qWaitFor(windowManagerRuns, 30000)) << "openbox never took the screen";
      ASSERT_TRUE(QTest::qWaitFor(
          [&] { return QFileInfo::exists(started) || windowManager_->state() == QProcess::NotRunning; }, 30000))
          << "openbox never finished starting";
      ASSERT_EQ(windowManager_->state(), QProcess::Running) << "openbox ended while starting";
    }
    static const bool registered = [] {
      MainWindowController::registerInterfaces();
      return true;
    }();
    static_cast<void>(registered);
  }
  void TearDown() override {
    controller_.reset();
    vx::UserDefaults::standard().removeObject(MainWindowController::frameDefaultsKey);
    if (windowManager_ != nullptr) {
      windowManager_->terminate();
      if (!windowManager_->waitForFinished(10000)) windowManager_->kill();
    }
  }

  // A new window after `stored` was kept as its frame (none: nothing stored), shown, once the
  // window manager has framed it and the window has settled where it is fitted: the whole frame,
  // title bar included, lies on the screen, or the test fails with where it is.
  void openWith(const char* stored, const char* screenshot) {
    if (stored != nullptr) {
      vx::UserDefaults::standard().setString(stored, MainWindowController::frameDefaultsKey);
    } else {
      vx::UserDefaults::standard().removeObject(MainWindowController::frameDefaultsKey);
    }
    controller_ = std::make_unique<MainWindowController>();
    controller_->updateContent();
    QWidget* w = controller_->window();
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w, vx::test::kWindowWaitMs));
    std::optional<XPlacement> placed;
    const bool onScreen = QTest::qWaitFor(
        [&] {
          placed = placementOf(MainWindowController::kTitle);
          return placed && placed->frame.height() > placed->client.height() &&
                 QRect(QPoint(0, 0), placed->screen).contains(placed->frame);
        },
        20000);
    const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
    EXPECT_TRUE(
        screen.save(vx::test::screenshotFolder() + QLatin1Char('/') + QLatin1String(screenshot) + ".png", "PNG"));
    ASSERT_TRUE(placed.has_value()) << "the window manager never listed the window";
    EXPECT_TRUE(onScreen) << "the frame is at " << placed->frame.x() << "," << placed->frame.y() << " "
                          << placed->frame.width() << "x" << placed->frame.height() << " (the content at "
                          << placed->client.x() << "," << placed->client.y() << " " << placed->client.width() << "x"
                          << placed->client.height() << ") on a screen of " << placed->screen.width() << "x"
                          << placed->screen.height() << " pixels";
    // Qt sees the same: the frame, not only the content, is within the screen's free area.
    const QRect available = w->screen()->availableGeometry();
    EXPECT_TRUE(available.contains(w->frameGeometry()))
        << "frame " << w->frameGeometry().x() << "," << w->frameGeometry().y() << " " << w->frameGeometry().width()
        << "x" << w->frameGeometry().height() << " in " << available.width() << "x" << available.height();
  }

  std::unique_ptr<QProcess> windowManager_;
  QTemporaryDir startedMark_;
  std::unique_ptr<MainWindowController> controller_;
};

// At scale 1 the screen is 1600x1000: a frame stored as the whole screen or at its corner (what
// a window that filled the screen at scale 2 wrote) reopens with its title bar on the screen.
TEST_F(WindowDecorationsXvfbTest, AStoredFrameThatFillsTheScreenKeepsItsTitleBarOnTheScreen) {
  ASSERT_EQ(QGuiApplication::primaryScreen()->size(), QSize(1600, 1000)) << "the screen is not 1600x1000";
  openWith("0 0 800 500", "window-decorations-stored-corner");
  controller_.reset();
  openWith("0 0 1600 1000", "window-decorations-stored-whole-screen");
  controller_.reset();
  openWith(nullptr, "window-decorations-default-scale-1");
}

// At scale 2 the screen is 800x500 points, smaller than the default size: the default frame,
// decorations included, is fitted to the screen and centred.
TEST_F(WindowDecorationsXvfbTest, TheDefaultFrameAtScaleTwoKeepsItsTitleBarOnTheScreen) {
  if (vx::test::rerunValue(kScaledChild) == nullptr) {
    qputenv("QT_SCALE_FACTOR", "2");
    const auto child = vx::test::rerunCurrentTestInChild(kScaledChild, "1");
    qunsetenv("QT_SCALE_FACTOR");
    ASSERT_TRUE(child);
    return;
  }
  ASSERT_EQ(QGuiApplication::primaryScreen()->devicePixelRatio(), 2.0) << "the child does not run at scale 2";
  openWith(nullptr, "window-decorations-default-scale-2");
  QWidget* w = controller_->window();
  const QRect available = w->screen()->availableGeometry();
  EXPECT_LE((w->frameGeometry().center() - available.center()).manhattanLength(), 2)
      << "frame centre at " << w->frameGeometry().center().x() << "," << w->frameGeometry().center().y();
}

}  // namespace
}  // namespace Vexelworks
