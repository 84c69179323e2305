// The real program, started as a signed-in user starts it (the access token stored, against the
// local service), never makes its main thread wait for the disk before the search view first
// paints: a shim preloaded into it records every fsync, fdatasync, sync_file_range and msync made
// on the main thread, and there must be none. Two launches: the first, which creates the
// program's files, and a second that finds them.
#include "app/service/auth/TokenStore.h"
#include "support/TemporaryFolder.h"
#include "tools/devservice/DevService.h"
#include "tools/devservice/IconAPI.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

constexpr const char* kMarker = "vexelworks: search view painted";

// The calls the shim recorded in `log`, by kind ("loaded" once per process that loaded it).
std::map<std::string, int> recordedCalls(const std::filesystem::path& log) {
  std::map<std::string, int> counts;
  std::ifstream file(log);
  std::string line;
  while (std::getline(file, line)) ++counts[line];
  return counts;
}

std::string describe(const std::map<std::string, int>& counts) {
  std::ostringstream text;
  for (const auto& [kind, count] : counts) text << kind << "=" << count << " ";
  return text.str();
}

QProcessEnvironment shimmedEnvironment(const std::filesystem::path& log) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("LD_PRELOAD", VX_SYNC_SHIM);
  environment.insert("VX_SYNC_CALL_LOG", QString::fromStdString(log.string()));
  // An AddressSanitizer build wants its run-time first; the shim only wraps four calls.
  const QString asan = environment.value("ASAN_OPTIONS");
  environment.insert("ASAN_OPTIONS", (asan.isEmpty() ? QString() : asan + ":") + "verify_asan_link_order=0");
  return environment;
}

class MainThreadSyncXvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.start().ok());
    // The program's files are in this test process's own home (settings, telemetry store, the
    // keychain file with the token stored below), and so is its single-instance socket.
    for (const char* name : {"XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
      const auto folder = home_.path() / name;
      std::filesystem::create_directories(folder);
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
      qputenv(name, QByteArray::fromStdString(folder.string()));
    }
    qputenv("VX_KEYCHAIN_BACKEND", "file");
    Vexelworks::TokenStore().saveToken(Vexelworks::AccessToken{std::string(vx::devservice::kDemoTokenKey),
                                                               std::string(vx::devservice::kDemoTokenSecret)});
  }

  // Starts the program with the shim; once it has painted the search view, returns what the shim
  // recorded until then, and ends the program.
  std::map<std::string, int> launchUntilFirstPaint(const std::filesystem::path& log) {
    QProcess app;
    QProcessEnvironment environment = shimmedEnvironment(log);
    environment.insert("VX_STARTUP_MARKER", "1");
    environment.insert("VX_API_BASE_URL", QString::fromStdString(service_.baseURL()));
    environment.insert("VX_WEB_BASE_URL", QString::fromStdString(service_.baseURL()));
    app.setProcessEnvironment(environment);
    app.setProcessChannelMode(QProcess::SeparateChannels);
    QByteArray output;
    QObject::connect(&app, &QProcess::readyReadStandardOutput, [&] { output += app.readAllStandardOutput(); });
    app.start(QStringLiteral(VX_APP_BINARY), {});
    EXPECT_TRUE(app.waitForStarted(30000));
    const bool painted =
        QTest::qWaitFor([&] { return output.contains(kMarker) || app.state() == QProcess::NotRunning; }, 120000);
    // Everything the main thread did before it printed the marker is in the log by now.
    const auto counts = recordedCalls(log);
    EXPECT_TRUE(painted && output.contains(kMarker))
        << "the program did not paint the search view (state " << app.state() << ", exit " << app.exitCode()
        << "); its output: " << output.toStdString() << "; its errors: " << app.readAllStandardError().toStdString();
    app.terminate();
    if (!app.waitForFinished(30000)) {
      app.kill();
      app.waitForFinished(30000);
    }
    return counts;
  }

  vx::devservice::DevService service_;
  vx::test::TemporaryFolder home_{"vx-mainthreadsync"};
};

// The shim itself: a program that syncs on its main thread is seen doing so.
TEST_F(MainThreadSyncXvfbTest, ShimRecordsAMainThreadFsync) {
  const auto log = home_.path() / "dd-calls.txt";
  QProcess dd;
  dd.setProcessEnvironment(shimmedEnvironment(log));
  dd.start(QStringLiteral("dd"), {"if=/dev/zero", QString::fromStdString("of=" + (home_.path() / "dd.bin").string()),
                                  "bs=512", "count=1", "conv=fsync"});
  ASSERT_TRUE(dd.waitForFinished(60000));
  ASSERT_EQ(dd.exitCode(), 0) << dd.readAllStandardError().toStdString();
  const auto counts = recordedCalls(log);
  EXPECT_EQ(counts.count("loaded"), 1u) << describe(counts);
  EXPECT_GE(counts.count("fsync") ? counts.at("fsync") : 0, 1) << describe(counts);
}

TEST_F(MainThreadSyncXvfbTest, NoSyncCallOnTheMainThreadBeforeTheFirstPaint) {
  for (const char* launch : {"first", "second"}) {
    SCOPED_TRACE(launch);
    const auto log = home_.path() / (std::string(launch) + "-calls.txt");
    auto counts = launchUntilFirstPaint(log);
    EXPECT_GE(counts["loaded"], 1) << "the shim was not loaded into the program";
    counts.erase("loaded");
    EXPECT_TRUE(counts.empty()) << "main-thread sync calls before the first paint: " << describe(counts);
  }
}

}  // namespace
