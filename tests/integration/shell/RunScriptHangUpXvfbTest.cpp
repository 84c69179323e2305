// scripts/run on a real pseudo-terminal with the real application on a real X server, signed in, an
// icon copied (so the application holds its export folder in XDG_RUNTIME_DIR), then hung up as a
// terminal closed through its shell hangs it up: twice, 2 ms apart (the shell's hang-up, then the
// system's). Sent by the test to the terminal's foreground process group, the script being the
// terminal's own process or typed into an interactive shell there (also with a SIGTERM after them,
// as a session's end sends), or by the system, the terminal closed under the shell. Every try: the
// run ends with 129; the application ends by a normal exit with status 0, which only the end of its
// ordered stop reaches (it returns from main after telemetry, error reporting, settings and the
// background work have stopped; a signal that cut the quit short shows as that signal), told by a
// pidfd; its export folder is removed (by its exit handler, after the ordered stop); the service's
// temporary log is removed; once the terminal is closed, no process of the run is left and the
// service no longer answers. The second hang-up used to end the application 2 ms into its quit.
#include "app/service/auth/TokenStore.h"
#include "app/service/export/Pasteboard.h"
#include "app/service/Settings.h"
#include "tools/devservice/IconAPI.h"
#include "tools/scripts/RunScriptSupport.h"

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>

#include "integration/shell/XTestInput.h"

#include <sys/ioctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace Vexelworks {
namespace {

using namespace vx::test::run;
using namespace std::chrono_literals;
using Vexelworks::testing::exportFoldersIn;
using Vexelworks::testing::XTestInput;
using vx::test::eventually;

// How a process ended, asked of a pidfd: the kernel keeps the wait status for any holder of the
// pidfd once the process is reaped, whoever its parent is (Linux 6.15 and later). The layout is
// the kernel's struct pidfd_info up to its exit code (its first version, 64 bytes).
struct PidfdInfo {
  std::uint64_t mask = 0;
  std::uint64_t cgroupId = 0;
  std::uint32_t ids[11] = {};
  std::int32_t exitCode = 0;
};
static_assert(sizeof(PidfdInfo) == 64);
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);
constexpr std::uint64_t kPidfdInfoExit = 1u << 3;

class ProcessEnd {
 public:
  explicit ProcessEnd(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~ProcessEnd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ProcessEnd(const ProcessEnd&) = delete;
  ProcessEnd& operator=(const ProcessEnd&) = delete;

  bool watching() const { return fd_ >= 0; }
  // The process's wait status once it has ended and been reaped; none before. `error` is set
  // when the kernel cannot tell.
  std::optional<int> status(std::string& error) const {
    PidfdInfo info;
    info.mask = kPidfdInfoExit;
    if (::ioctl(fd_, kPidfdGetInfo, &info) != 0) {
      // Reaped processes answer ESRCH when the kernel keeps no exit for them.
      error = std::string("PIDFD_GET_INFO: ") + std::strerror(errno);
      return std::nullopt;
    }
    if ((info.mask & kPidfdInfoExit) == 0) return std::nullopt;
    return info.exitCode;
  }

 private:
  int fd_;
};

std::string describe(int waitStatus) {
  if (WIFEXITED(waitStatus)) return "exit " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) return std::string("killed by ") + strsignal(WTERMSIG(waitStatus));
  return "wait status " + std::to_string(waitStatus);
}

class RunScriptHangUpXvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X server";
    if (QStandardPaths::findExecutable("xclip").isEmpty()) GTEST_SKIP() << "xclip is not installed";
    ASSERT_TRUE(input_.ok()) << "no XTest extension";
    adoptOrphans();
    // Signed in from the start, copies as PNG: the application the run starts reads both from
    // this test's private folders, whose names it inherits.
    TokenStore().saveToken(
        AccessToken{std::string(vx::devservice::kDemoTokenKey), std::string(vx::devservice::kDemoTokenSecret)});
    saveIconPasteboardType(PasteboardType::png);
  }

  std::optional<std::filesystem::path> copyAndReadTheFile() {
    return copyFirstIconAndReadItsFile(input_, static_cast<int>(kStartPatience.count()));
  }

  XTestInput input_;
};

TEST_F(RunScriptHangUpXvfbTest, TwoHangUpsTwoMillisecondsApartQuitOnceAndCleanly) {
  using Start = TerminalRun::Start;
  const struct {
    const char* name;
    Start how;
    // Sent to the terminal's foreground group 2 ms apart; none: the terminal is closed instead
    // (the shell passes its hang-up on to the run, and the system hangs the run up as the shell
    // goes).
    std::vector<int> sent;
    int tries;
  } cases[] = {
      {"the script is the terminal's own process", Start::scriptLeads, {SIGHUP, SIGHUP}, 8},
      {"the script was typed into the terminal's shell", Start::typedIntoShell, {SIGHUP, SIGHUP}, 8},
      {"typed into the shell, the terminal closed", Start::typedIntoShell, {}, 8},
      {"typed into the shell, a SIGTERM after the hang-ups", Start::typedIntoShell, {SIGHUP, SIGHUP, SIGTERM}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int clean = 0;
    std::map<std::string, int> outcomes;  // the application's end, counted
    for (int attempt = 0; attempt < c.tries; ++attempt) {
      SCOPED_TRACE("try " + std::to_string(attempt));
      const int port = freePort();
      ASSERT_GT(port, 0);
      TerminalRun run;
      ASSERT_TRUE(run.start(port, c.how, {"QT_QPA_PLATFORM=xcb"})) << run.shown();
      const auto log = waitForTheService([&] { return run.shown(); }, port);
      ASSERT_FALSE(log.empty());
      EXPECT_EQ(log.parent_path(), run.temporaryFolder());
      // The script (the terminal's process, or the shell's child) and the application, which
      // takes its quit signals and shows its window; an icon copied gives it its export folder.
      pid_t script = c.how == Start::scriptLeads ? run.pid() : 0;
      pid_t app = 0;
      ASSERT_TRUE(eventually(
          [&] {
            if (script == 0) {
              const auto scripts = childrenNamed(run.pid(), "bash");
              if (scripts.size() == 1) script = scripts[0];
            }
            for (const auto& [pid, process] : descendantsOf(getpid())) {
              if (process.name == "Vexelworks" && catches(pid, SIGHUP) && catches(pid, SIGTERM)) app = pid;
            }
            return script != 0 && app != 0;
          },
          kStartPatience))
          << run.shown();
      const auto file = copyAndReadTheFile();
      ASSERT_TRUE(file.has_value()) << "no copy could be read as a file\n" << run.shown();
      ASSERT_EQ(file->parent_path().parent_path(), run.runtimeFolder());
      ASSERT_EQ(exportFoldersIn(run.runtimeFolder()).size(), 1u);
      ProcessEnd appEnd(app);
      ASSERT_TRUE(appEnd.watching()) << std::strerror(errno);

      if (c.sent.empty()) {
        run.hangUp();
      } else {
        const pid_t group = run.foregroundGroup();
        ASSERT_GT(group, 0);
        for (std::size_t i = 0; i < c.sent.size(); ++i) {
          // The case itself: the shell's hang-up, then the system's, 2 ms later.
          if (i > 0) std::this_thread::sleep_for(2ms);
          ASSERT_EQ(kill(-group, c.sent[i]), 0);
        }
      }

      // The run's status: the test's own child's; what the shell shows once the run ended; or,
      // the shell gone with the terminal, the script's, adopted by this test.
      std::optional<int> runStatus;
      std::string shown;
      if (c.how == Start::scriptLeads || c.sent.empty()) {
        int waited = 0;
        EXPECT_TRUE(eventually(
            [&] {
              if (c.how == Start::scriptLeads) return run.ended(&waited);
              return waitpid(script, &waited, WNOHANG) == script;
            },
            kEndPatience))
            << "the run did not end, or the shell took its status";
        if (WIFEXITED(waited)) runStatus = WEXITSTATUS(waited);
      } else {
        const std::regex ended("run ended with status ([0-9]+)");
        std::smatch shownStatus;
        EXPECT_TRUE(eventually(
            [&] {
              shown = run.shown();
              return std::regex_search(shown, shownStatus, ended);
            },
            kEndPatience))
            << "the run did not end:\n"
            << shown;
        if (!shownStatus.empty()) runStatus = std::stoi(shownStatus[1]);
      }
      EXPECT_EQ(runStatus, std::optional<int>(129)) << shown;

      std::optional<int> appStatus;
      std::string pidfdError;
      EXPECT_TRUE(eventually([&] { return (appStatus = appEnd.status(pidfdError)).has_value() || !pidfdError.empty(); },
                             kEndPatience))
          << "the application did not end";
      ASSERT_TRUE(pidfdError.empty()) << "the kernel does not tell how the application ended: " << pidfdError;
      ASSERT_TRUE(appStatus.has_value());
      ++outcomes[describe(*appStatus)];
      const bool orderedStop = WIFEXITED(*appStatus) && WEXITSTATUS(*appStatus) == 0;
      EXPECT_TRUE(orderedStop) << "the quit was cut short: " << describe(*appStatus) << "\n" << run.shown();
      const auto leftFolders = exportFoldersIn(run.runtimeFolder());
      EXPECT_TRUE(leftFolders.empty()) << "the export folder was left: " << leftFolders.front();
      const bool logRemoved = !std::filesystem::exists(log) && std::filesystem::is_empty(run.temporaryFolder());
      EXPECT_TRUE(logRemoved) << "the run left its log behind: " << log;

      // The terminal closed: nothing of the run is left below this test (which adopts orphans).
      run.hangUp();
      EXPECT_TRUE(eventually([&] { return run.ended(); }, kEndPatience)) << "the terminal's process is left";
      std::map<pid_t, ProcessStat> left;
      EXPECT_TRUE(eventually(
          [&] {
            reapAdopted(-1);
            left = descendantsOf(getpid());
            return left.empty();
          },
          kEndPatience))
          << "left running: " << namesOf(left);
      EXPECT_FALSE(healthAnswers(port)) << "the service still answers";
      if (runStatus == std::optional<int>(129) && orderedStop && leftFolders.empty() && logRemoved && left.empty()) {
        ++clean;
      }
    }
    std::string ends;
    for (const auto& [end, count] : outcomes) ends += " " + end + ": " + std::to_string(count) + ";";
    std::printf("hang-ups (%s): %d of %d tries quit once and cleanly; the application's end:%s\n", c.name, clean,
                c.tries, ends.c_str());
  }
}

}  // namespace
}  // namespace Vexelworks
