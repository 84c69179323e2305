// Copy keeps working after icons were dragged into other programs, on a real X server with no
// window manager: a file manager (pcmanfm, whose drop side asks for the drag's data with a time
// days ahead of the server's clock) and a Qt drop target (DropTarget.cpp) receive drags from the
// icon grid; between them another program (xclip) takes the clipboard, as any copy made
// elsewhere does, then a click on a Copy button copies a new icon, and xclip must read that
// icon's PNG.
#include "app/shell/IconMenuTestSupport.h"
#include "app/views/GridTestSupport.h"

#include "app/pasteboard/IconMimeData.h"
#include "app/service/export/Pasteboard.h"
#include "app/shell/IconMenu.h"
#include "support/DropTargetProcess.h"
#include "support/Screenshot.h"
#include "support/TemporaryFolder.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "integration/shell/XTestInput.h"
#include "tests/support/WindowWait.h"

namespace Vexelworks {
namespace {

namespace fs = std::filesystem;
using Vexelworks::testing::XTestInput;

// Every cell drags the current icon as a PNG of the current colour.
class DragSource : public testing::GridSource {
 public:
  IconPtr icon;
  std::shared_ptr<ImageStore> store;
  ExportOptions options{Color::black(), PasteboardType::png, 64};

  std::unique_ptr<QMimeData> pasteboardWriterForItemAt(CollectionView&, const IndexPath&) override {
    return std::make_unique<IconMimeData>(icon, store, options);
  }
};

// Notes when a drop target tells the drag it would take the drop (XdndStatus, accepting).
class AcceptanceWatch : public QAbstractNativeEventFilter {
 public:
  std::atomic<bool> accepted = false;
  xcb_atom_t status = XCB_ATOM_NONE;

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & ~0x80) != XCB_CLIENT_MESSAGE) return false;
    const auto* client = reinterpret_cast<const xcb_client_message_event_t*>(event);
    if (client->type == status && (client->data.data32[1] & 1u) != 0) accepted = true;
    return false;
  }
};

const QRect kGridArea(700, 20, 400, 220);
const QRect kCopyButtonArea(700, 300, 200, 40);
const QRect kQtTargetArea(700, 600, 300, 300);

class ClipboardAfterDragXvfbTest : public test::IconMenuFixture {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != "xcb") {
      GTEST_SKIP() << "needs the xcb platform, running on " << QGuiApplication::platformName().toStdString();
    }
    for (const char* program : {"xclip", "pcmanfm"}) {
      if (QStandardPaths::findExecutable(program).isEmpty()) GTEST_SKIP() << program << " is not installed";
    }
    IconMenuFixture::SetUp();
    ASSERT_TRUE(input_.ok()) << "the X server has no XTest extension";
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    watch_.status = static_cast<xcb_atom_t>(XInternAtom(display, "XdndStatus", 0));
    XCloseDisplay(display);
    qApp->installNativeEventFilter(&watch_);

    source_.store = imageStore_;
    source_.counts = {4};
    testing::registerGridViews(grid_);
    delegate_.columns = 4;
    delegate_.aspectRatio = QSizeF(1, 1);
    grid_.setDelegate(&delegate_);
    grid_.setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    grid_.setGeometry(kGridArea);
    grid_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&grid_, vx::test::kWindowWaitMs));
    grid_.setDataSource(&source_);

    copyButton_.setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    copyButton_.setGeometry(kCopyButtonArea);
    QObject::connect(&copyButton_, &QPushButton::clicked, [this] {
      if (actions_) actions_->copyAs(PasteboardType::png);
      ++copies_;
    });
    copyButton_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&copyButton_, vx::test::kWindowWaitMs));
  }

  void TearDown() override {
    qApp->removeNativeEventFilter(&watch_);
    for (QProcess* process : {&fileManager_, &other_}) {
      if (process->state() != QProcess::NotRunning) {
        process->terminate();
        if (!process->waitForFinished(10000)) process->kill();
        process->waitForFinished(10000);
      }
    }
    IconMenuFixture::TearDown();
  }

  // pcmanfm showing `folder_` in a window of its own, with a private home and no session bus.
  void startFileManager() {
    fs::create_directories(home_.path() / "config");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString home = QString::fromStdString(home_.path().string());
    environment.insert("HOME", home);
    environment.insert("XDG_CONFIG_HOME", home + "/config");
    environment.insert("XDG_DATA_HOME", home + "/data");
    environment.insert("XDG_CACHE_HOME", home + "/cache");
    environment.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    fileManager_.setProcessEnvironment(environment);
    fileManager_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    fileManager_.setStandardOutputFile(QProcess::nullDevice());
    fileManager_.start("pcmanfm", {"--no-desktop", "-n", QString::fromStdString(folder_.path().string())});
    ASSERT_TRUE(fileManager_.waitForStarted(10000));
    const std::string title = folder_.path().filename().string();
    std::optional<vx::test::XWindowGeometry> window;
    ASSERT_TRUE(waitFor(
        [&] {
          Display* display = XOpenDisplay(nullptr);
          if (display == nullptr) return false;
          window = vx::test::topLevelWindow(display, title);
          XCloseDisplay(display);
          return window.has_value();
        },
        30000))
        << "pcmanfm never showed its window";
    fileManagerArea_ = QRect(window->x, window->y, window->width, window->height);
    ASSERT_FALSE(fileManagerArea_.intersects(kGridArea));
  }

  // Drags the grid's first cell onto `end` as a user does: press, move until the drag has begun,
  // move over the target (nudging, so it keeps hearing where the drag is) until it says it takes
  // the drop, release. The event loop runs here meanwhile.
  bool dragTo(QPoint end) {
    const QPoint start = grid_.viewport()->mapToGlobal(grid_.cellForItem({0, 0})->geometry().center());
    watch_.accepted = false;
    std::atomic<bool> released = false;
    std::atomic<bool> accepted = false;
    std::thread driver([&, start, end] {
      XTestInput pointer;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      pointer.moveTo(start);
      pointer.press();
      for (int step = 1; !pointer.selectionOwned("XdndSelection") && std::chrono::steady_clock::now() < deadline;
           ++step) {
        pointer.moveTo(start + QPoint(std::min(step, 40), 0));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      for (int step = 0; !watch_.accepted && std::chrono::steady_clock::now() < deadline; ++step) {
        pointer.moveTo(end + QPoint(step % 2, 0));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      accepted = watch_.accepted.load();
      pointer.moveTo(end);
      pointer.release();
      released = true;
    });
    const bool done = waitFor([&] { return released.load(); }, 90000);
    driver.join();
    return done && accepted;
  }

  // The clipboard as another program reads it; the event loop runs so this one can answer.
  QByteArray readClipboard(const QString& target) {
    QProcess xclip;
    xclip.start("xclip", {"-selection", "clipboard", "-o", "-t", target});
    EXPECT_TRUE(xclip.waitForStarted(5000));
    EXPECT_TRUE(waitFor([&] { return xclip.state() == QProcess::NotRunning; }, 20000));
    return xclip.readAllStandardOutput();
  }

  // Another program takes the clipboard with `text` and keeps it until someone else takes it.
  void anotherProgramCopies(const QByteArray& text) {
    if (other_.state() != QProcess::NotRunning) {
      other_.kill();
      other_.waitForFinished(10000);
    }
    other_.start("xclip", {"-selection", "clipboard", "-i", "-quiet"});
    ASSERT_TRUE(other_.waitForStarted(5000));
    other_.write(text);
    other_.closeWriteChannel();
    ASSERT_TRUE(waitFor([&] { return readClipboard("UTF8_STRING") == text; }, 20000))
        << "xclip never took the clipboard";
  }

  // Copies `icon` in `colour` with a click on the Copy button; what another program then reads as
  // PNG must be that icon's PNG.
  void copyAndRead(const IconPtr& icon, const Color& colour, const char* screenshot) {
    actions_ = std::make_shared<IconActions>(
        icon, std::make_shared<const ExportOptions>(colour, PasteboardType::png, 48), imageStore_);
    const int before = copies_;
    input_.clickAt(kCopyButtonArea.center());
    ASSERT_TRUE(waitFor([&] { return copies_ == before + 1; })) << "the Copy button never saw the click";
    const IconPasteboardItem item(icon, imageStore_, colour, PasteboardType::png, 48);
    const auto expected = item.pasteboardPropertyList("public.png");
    ASSERT_TRUE(expected.has_value());
    const QByteArray png = readClipboard("image/png");
    saveScreen(screenshot);
    EXPECT_EQ(png,
              QByteArray(reinterpret_cast<const char*>(expected->data()), static_cast<qsizetype>(expected->size())))
        << screenshot << ": read " << png.size() << " bytes: " << png.left(40).toStdString();
  }

  // Waits until the file manager's folder holds `count` files, the newest being `expected`.
  bool waitForFileInFolder(const QByteArray& expected, std::size_t count) {
    return waitFor(
        [&] {
          std::size_t found = 0;
          bool matches = false;
          for (const auto& entry : fs::directory_iterator(folder_.path())) {
            ++found;
            QFile file(QString::fromStdString(entry.path().string()));
            if (file.open(QIODevice::ReadOnly) && file.readAll() == expected) matches = true;
          }
          return found == count && matches;
        },
        30000);
  }

  void saveScreen(const char* name) {
    const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
    screen.save(vx::test::screenshotFolder() + QLatin1Char('/') + QLatin1String(name) + ".png", "PNG");
  }

  XTestInput input_;
  AcceptanceWatch watch_;
  vx::test::TemporaryFolder home_{"vx-file-manager-home"};
  vx::test::TemporaryFolder folder_{"vx-file-manager-folder"};
  QProcess fileManager_;
  QProcess other_;
  QRect fileManagerArea_;
  CollectionView grid_;
  DragSource source_;
  testing::GridDelegate delegate_;
  QPushButton copyButton_{"Copy"};
  std::shared_ptr<IconActions> actions_;
  int copies_ = 0;
};

TEST_F(ClipboardAfterDragXvfbTest, EveryCopyAfterDragsIntoAFileManagerAndAQtProgramReachesOtherPrograms) {
  const std::vector<Color> colours = {Color::rgb(0.8, 0.1, 0.1), Color::rgb(0.1, 0.6, 0.2), Color::rgb(0.1, 0.2, 0.9),
                                      Color::rgb(0.5, 0.3, 0.1)};
  std::vector<IconPtr> icons;
  for (std::size_t i = 0; i < 4; ++i) icons.push_back(iconWithArtwork(i));

  // Copy works before any drag.
  anotherProgramCopies("before");
  copyAndRead(icons[0], colours[0], "clipboard-after-drag-0-before");

  startFileManager();
  // Two drags into the file manager; the file arrives each time, and Copy still works after it.
  for (std::size_t round = 1; round <= 2; ++round) {
    source_.icon = icons[round];
    source_.options = ExportOptions(colours[round], PasteboardType::png, 64);
    const IconPasteboardItem dragged(icons[round], imageStore_, colours[round], PasteboardType::png, 64);
    const auto bytes = dragged.pasteboardPropertyList("public.png");
    ASSERT_TRUE(bytes.has_value());
    ASSERT_TRUE(dragTo(fileManagerArea_.center())) << "pcmanfm never took the drag, round " << round;
    ASSERT_TRUE(waitForFileInFolder(
        QByteArray(reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size())), round))
        << "the dragged icon never arrived in pcmanfm's folder, round " << round;
    saveScreen(round == 1 ? "clipboard-after-drag-1-dropped-in-file-manager"
                          : "clipboard-after-drag-2-dropped-in-file-manager");
    anotherProgramCopies("elsewhere " + QByteArray::number(static_cast<int>(round)));
    copyAndRead(icons[round + 1], colours[round + 1],
                round == 1 ? "clipboard-after-drag-1-copied" : "clipboard-after-drag-2-copied");
  }

  // A drag into a Qt program, then the same.
  QProcess target;
  vx::test::TemporaryFolder received("vx-qt-drop");
  ASSERT_TRUE(vx::test::startDropTarget(target, QStringLiteral(VX_DROP_TARGET), kQtTargetArea, received.path()));
  source_.icon = icons[3];
  ASSERT_TRUE(dragTo(kQtTargetArea.center())) << "the Qt drop target never took the drag";
  ASSERT_TRUE(waitFor([&] { return vx::test::readDrop(received.path()).has_value(); }, 30000));
  EXPECT_TRUE(vx::test::finishDropTarget(target));
  anotherProgramCopies("elsewhere 3");
  copyAndRead(icons[0], colours[3], "clipboard-after-drag-3-copied-after-qt-drop");
}

}  // namespace
}  // namespace Vexelworks
