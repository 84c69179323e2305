// The real program on a real X server, ended by a signal as a terminal or a session ends it:
// SIGTERM, SIGINT (Ctrl+C) and SIGHUP quit it as its Quit command does (a normal exit, the window
// frame written to the settings, the private export folder removed), where they used to end the
// process on the spot and leave the folder behind. An instance killed with SIGKILL leaves its
// folder, and the next start removes it, never the folder of an instance still running. The
// export folder comes from a real copy read back by another process (xclip asks for the file's
// link), and the file it names has the mode the user's umask gives.
#include "app/service/auth/TokenStore.h"
#include "app/service/export/Pasteboard.h"
#include "app/service/Settings.h"
#include "app/shell/MainWindowController.h"
#include "support/Screenshot.h"
#include "support/TemporaryFolder.h"
#include "tools/devservice/DevService.h"
#include "tools/devservice/IconAPI.h"

#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScreen>
#include <QStandardPaths>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/shell/XTestInput.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace Vexelworks {
namespace {

using Vexelworks::testing::exportFoldersIn;
using Vexelworks::testing::XTestInput;

class QuitSignalsXvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X server";
    if (QStandardPaths::findExecutable("xclip").isEmpty()) GTEST_SKIP() << "xclip is not installed";
    ASSERT_TRUE(input_.ok()) << "no XTest extension";
    ASSERT_TRUE(service_.start().ok());
    qputenv("VX_API_BASE_URL", QByteArray::fromStdString(service_.url("")));
    qputenv("VX_WEB_BASE_URL", QByteArray::fromStdString(service_.url("")));
    // Signed in from the start, copies as PNG: the program reads both at start.
    TokenStore().saveToken(
        AccessToken{std::string(vx::devservice::kDemoTokenKey), std::string(vx::devservice::kDemoTokenSecret)});
    saveIconPasteboardType(PasteboardType::png);
  }
  void TearDown() override {
    if (app_.state() != QProcess::NotRunning) {
      app_.kill();
      app_.waitForFinished(10000);
    }
  }

  // Starts the program with `runtime` as its XDG_RUNTIME_DIR and waits for its starter set.
  void startApplication(const std::filesystem::path& runtime) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(runtime.string()));
    app_.setProcessEnvironment(environment);
    app_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const auto pages = service_.requests("/macos/icons").size();
    app_.start(QStringLiteral(VX_APP_BINARY), {});
    ASSERT_TRUE(app_.waitForStarted(10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return service_.requests("/macos/icons").size() > pages; }, 60000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return input_.windowOrigin("Vexelworks").has_value(); }, 30000));
  }

  std::optional<std::filesystem::path> copyAndReadTheFile() { return copyFirstIconAndReadItsFile(input_, 60000); }

  // The main window's frame as the settings file holds it (none when it holds none).
  static std::optional<std::string> storedFrame() {
    const auto* config = std::getenv("XDG_CONFIG_HOME");
    if (config == nullptr) return std::nullopt;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(config, error)) {
      if (entry.path().extension() != ".json") continue;
      std::ifstream in(entry.path());
      const auto json = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
      if (!json.is_object()) continue;
      const auto frame = json.find(MainWindowController::frameDefaultsKey);
      if (frame != json.end() && frame->is_string()) return frame->get<std::string>();
    }
    return std::nullopt;
  }

  // Moves the program's window to `to` and waits until the X server has it there.
  bool moveWindowTo(QPoint to) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    const auto window = vx::test::topLevelWindowId(display, "Vexelworks");
    if (window) {
      XMoveWindow(display, *window, to.x(), to.y());
      XSync(display, 0);
    }
    XCloseDisplay(display);
    if (!window.has_value() ||
        !QTest::qWaitFor([&] { return input_.windowOrigin("Vexelworks") == std::optional<QPoint>(to); }, 10000)) {
      return false;
    }
    // A clipboard request the program answers comes to it after the move's notice: once it is
    // answered, the program has taken the move in.
    QProcess xclip;
    xclip.start("xclip", {"-selection", "clipboard", "-o", "-t", "TARGETS"});
    return xclip.waitForFinished(20000) && xclip.exitCode() == 0;
  }

  // Saves the screen once the program's window is painted and two grabs in a row are the same
  // picture: the state was checked before; this is its picture.
  void shot(const std::string& name) {
    QImage screen;
    static_cast<void>(QTest::qWaitFor(
        [&] {
          QImage next = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
          const auto origin = input_.windowOrigin("Vexelworks");
          // Unpainted, the window is as black as the screen around it; its menu bar is light.
          const bool painted =
              origin && next.valid(*origin + QPoint(4, 4)) && qGray(next.pixel(*origin + QPoint(4, 4))) > 128;
          const bool same = next == screen;
          screen = std::move(next);
          return painted && same;
        },
        20000));
    const QString path = vx::test::screenshotFolder() + QLatin1Char('/') + QString::fromStdString(name) + ".png";
    EXPECT_TRUE(screen.save(path, "PNG")) << path.toStdString();
  }

  vx::devservice::DevService service_;
  XTestInput input_;
  QProcess app_;
};

TEST_F(QuitSignalsXvfbTest, TermIntAndHupQuitAsTheQuitCommandDoes) {
  const struct {
    int signal;
    const char* name;
  } cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  int step = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vx::test::TemporaryFolder runtime{"vx-quit-signal-runtime"};
    ASSERT_NO_FATAL_FAILURE(startApplication(runtime.path()));
    const auto file = copyAndReadTheFile();
    ASSERT_TRUE(file.has_value()) << "no copy could be read as a file";
    EXPECT_EQ(file->parent_path().parent_path(), runtime.path());
    ASSERT_EQ(exportFoldersIn(runtime.path()).size(), 1u);
    // The exported file is an ordinary file of the user: the mode the umask gives a new file.
    struct stat info {};
    ASSERT_EQ(::stat(file->c_str(), &info), 0);
    const mode_t mask = ::umask(022);
    ::umask(mask);
    EXPECT_EQ(info.st_mode & 0777, 0666u & ~mask);
    shot("quit-signal-" + std::string(c.name) + "-copied");

    // A frame only the quit writes: the window moves, and the signal comes at once.
    const QPoint to(60 + 20 * step, 40 + 10 * step);
    ++step;
    ASSERT_TRUE(moveWindowTo(to));
    ASSERT_EQ(::kill(static_cast<pid_t>(app_.processId()), c.signal), 0);
    ASSERT_TRUE(app_.waitForFinished(60000)) << "the program did not end";
    EXPECT_EQ(app_.exitStatus(), QProcess::NormalExit) << "the signal ended the process where it stood";
    EXPECT_EQ(app_.exitCode(), 0);
    EXPECT_TRUE(exportFoldersIn(runtime.path()).empty()) << "the export folder was left";
    const auto frame = storedFrame();
    ASSERT_TRUE(frame.has_value()) << "no window frame in the settings";
    EXPECT_EQ(frame->rfind(std::to_string(to.x()) + " " + std::to_string(to.y()) + " ", 0), 0u) << *frame;
  }
}

// A quit while a request of the start-up is still unanswered (the version check, held by the
// service) ends as any quit does: the window frame written, the export folder removed, a
// normal exit. The check's completion used to hold the application delegate, so the delegate
// (and the window whose frame it writes) outlived the quit, left for the exit to tear down.
TEST_F(QuitSignalsXvfbTest, AQuitWithTheVersionCheckUnansweredEndsAsAnyQuit) {
  service_.setFault("/for-mac/version/", vx::devservice::Fault::held());
  vx::test::TemporaryFolder runtime{"vx-quit-held-runtime"};
  ASSERT_NO_FATAL_FAILURE(startApplication(runtime.path()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !service_.requests("/for-mac/version/").empty(); }, 30000));
  const auto file = copyAndReadTheFile();
  ASSERT_TRUE(file.has_value()) << "no copy could be read as a file";
  shot("quit-signal-version-check-held");
  const QPoint to(150, 90);
  ASSERT_TRUE(moveWindowTo(to));
  ASSERT_EQ(::kill(static_cast<pid_t>(app_.processId()), SIGTERM), 0);
  ASSERT_TRUE(app_.waitForFinished(60000)) << "the program did not end";
  service_.releaseHeldRequests();
  EXPECT_EQ(app_.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(app_.exitCode(), 0);
  EXPECT_TRUE(exportFoldersIn(runtime.path()).empty()) << "the export folder was left";
  const auto frame = storedFrame();
  ASSERT_TRUE(frame.has_value()) << "no window frame in the settings";
  EXPECT_EQ(frame->rfind(std::to_string(to.x()) + " " + std::to_string(to.y()) + " ", 0), 0u) << *frame;
}

TEST_F(QuitSignalsXvfbTest, TheNextStartRemovesTheFolderOfAKilledInstanceOnly) {
  vx::test::TemporaryFolder runtime{"vx-killed-runtime"};
  ASSERT_NO_FATAL_FAILURE(startApplication(runtime.path()));
  const auto file = copyAndReadTheFile();
  ASSERT_TRUE(file.has_value()) << "no copy could be read as a file";
  const auto left = file->parent_path();
  app_.kill();  // SIGKILL: nothing of the program runs
  ASSERT_TRUE(app_.waitForFinished(30000));
  ASSERT_TRUE(std::filesystem::exists(*file)) << "the killed instance's folder is there to be removed";

  // A live instance's folder in the same place: this test process makes one of its own.
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  const auto live = exportFolder();
  unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(live.has_value());
  std::ofstream(*live / "kept.png") << "kept";

  ASSERT_NO_FATAL_FAILURE(startApplication(runtime.path()));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !std::filesystem::exists(left); }, 60000))
      << "the next start left the killed instance's folder";
  EXPECT_TRUE(std::filesystem::exists(*live / "kept.png")) << "a live instance's folder was removed";
  shot("quit-signal-next-start-after-kill");
  ASSERT_EQ(::kill(static_cast<pid_t>(app_.processId()), SIGTERM), 0);
  ASSERT_TRUE(app_.waitForFinished(60000));
  EXPECT_EQ(app_.exitStatus(), QProcess::NormalExit);
  EXPECT_TRUE(std::filesystem::exists(*live / "kept.png"));
  removeExportFolders();
}

}  // namespace
}  // namespace Vexelworks
