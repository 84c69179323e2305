// scripts/run as a terminal runs it, with the programs of this build (a stand-in `cmake` on the
// PATH leaves the build as it is), the local service started by the script and the real
// application on Qt's offscreen platform.
// - In a process group of its own: Ctrl+C (SIGINT to the whole group) ends the run with 130, the
//   application having quit on its own, SIGTERM to the script with 143, the application quitting by
//   itself with its status; each leaves nothing behind: no process of the group, no service
//   answering, no temporary service log.
// - On a real pseudo-terminal: closing the terminal, whether the script is the terminal's own
//   process or was typed into an interactive shell on it, ends every process the run started (the
//   application, its render workers, the service) and leaves no temporary log.
// - With a stand-in service that starts and says nothing: hung up twice, 2 ms apart, while the
//   script waits for it (on an idle and on a busy processor), the run ends with 129 once and
//   leaves nothing; past its patience (VX_DEVSERVICE_START_SECONDS) it ends with 1 and a message
//   naming the port. (Hang-ups of the application with its export folder, on an X server:
//   tests/integration/shell/RunScriptHangUpXvfbTest.cpp.)
// - With the port held by another program (one answering HTTP, one that never answers, one that
//   holds the port without listening): a message naming the port, a status other than 0, no
//   application started.
#include "tools/scripts/RunScriptSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace vx::test::run;
using namespace std::chrono_literals;
using vx::test::eventually;
using vx::test::TemporaryFolder;

TEST(RunScriptTest, EndsCleanlyByCtrlCBySIGTERMOrByTheApplicationQuitting) {
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(VX_BUILD_DIR) / "app/Vexelworks"));
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(VX_BUILD_DIR) / "tools/devservice/devservice"));
  enum class End { ctrlC, terminated, applicationQuits };
  const struct {
    const char* name;
    End end;
    int status;
  } cases[] = {
      {"Ctrl+C", End::ctrlC, 130},
      {"SIGTERM to the script", End::terminated, 143},
      {"the application quits", End::applicationQuits, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = freePort();
    ASSERT_GT(port, 0);
    ScriptRun run;
    ASSERT_TRUE(run.start(port));
    // The script says where the service listens and where it logs once the service is up.
    const auto log = waitForTheService([&] { return run.output(); }, port);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.parent_path(), run.temporaryFolder());
    ASSERT_EQ(childrenNamed(run.pid(), "devservice").size(), 1u);
    // The application runs and takes SIGINT as its Quit command.
    pid_t app = 0;
    ASSERT_TRUE(eventually(
        [&] {
          const auto apps = childrenNamed(run.pid(), "Vexelworks");
          app = apps.size() == 1 ? apps[0] : 0;
          return app != 0 && catches(app, SIGINT);
        },
        kStartPatience))
        << run.output();

    switch (c.end) {
      case End::ctrlC:
        ASSERT_EQ(kill(-run.pid(), SIGINT), 0);
        break;
      case End::terminated:
        ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
        break;
      case End::applicationQuits:
        ASSERT_EQ(kill(app, SIGTERM), 0);
        break;
    }
    const int status = run.waitForExit();
    EXPECT_EQ(status, c.status) << run.output();
    ASSERT_NE(status, -1) << "the run did not end";
    EXPECT_TRUE(eventually([&] { return groupGone(run.group()); }, kEndPatience)) << "a process of the run is left";
    EXPECT_FALSE(std::filesystem::exists(log)) << log;
    EXPECT_TRUE(std::filesystem::is_empty(run.temporaryFolder())) << "the run left files behind";
    EXPECT_FALSE(healthAnswers(port)) << "the service still answers";
    run.killGroup();
    // What the script and the programs it ran wrote (a sanitizer's report included).
    std::printf("--- output of the run (%s) ---\n%s--- end of the output ---\n", c.name, run.output().c_str());
  }
}

TEST(RunScriptTest, ClosingTheTerminalEndsEveryProcessOfTheRunAndLeavesNoLog) {
  adoptOrphans();
  const struct {
    const char* name;
    TerminalRun::Start how;
  } cases[] = {
      {"the script is the terminal's own process", TerminalRun::Start::scriptLeads},
      {"the script was typed into the terminal's shell", TerminalRun::Start::typedIntoShell},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = freePort();
    ASSERT_GT(port, 0);
    TerminalRun run;
    ASSERT_TRUE(run.start(port, c.how)) << run.shown();
    const auto log = waitForTheService([&] { return run.shown(); }, port);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.parent_path(), run.temporaryFolder());
    // The application takes its quit signals, and its render workers have started.
    std::map<pid_t, ProcessStat> started;
    ASSERT_TRUE(eventually(
        [&] {
          started = descendantsOf(run.pid());
          for (const auto& [pid, process] : started) {
            if (process.name == "Vexelworks" && catches(pid, SIGHUP) && catches(pid, SIGTERM) &&
                hasNamed(started, "vexelworks-render-worker") && hasNamed(started, "devservice")) {
              return true;
            }
          }
          return false;
        },
        kStartPatience))
        << namesOf(started) << "\n"
        << run.shown();

    run.hangUp();
    // The terminal's process goes, then everything the run started: nothing is left below this
    // test (which adopts what loses its parent).
    EXPECT_TRUE(eventually([&] { return run.ended(); }, kEndPatience)) << "the terminal's process is left";
    std::map<pid_t, ProcessStat> left;
    EXPECT_TRUE(eventually(
        [&] {
          reapAdopted(run.pid());
          left = descendantsOf(getpid());
          return left.empty();
        },
        kEndPatience))
        << "left running: " << namesOf(left) << " of " << namesOf(started);
    EXPECT_FALSE(std::filesystem::exists(log)) << log;
    EXPECT_TRUE(std::filesystem::is_empty(run.temporaryFolder())) << "the run left files behind";
    EXPECT_FALSE(healthAnswers(port)) << "the service still answers";
    std::printf("--- the terminal (%s) ---\n%s\n--- end of the terminal ---\n", c.name, run.shown().c_str());
  }
}

// A build whose service is a stand-in that says nothing: it notes that it started (in the file
// VX_TEST_SERVICE_STARTED names) and waits; the run's own application is never reached.
class SilentServiceBuild {
 public:
  SilentServiceBuild() : build_("vx-run-silent-build") {
    const auto service = build_.write("tools/devservice/devservice",
                                      "#!/bin/sh\necho \"$$\" >\"$VX_TEST_SERVICE_STARTED\"\nexec sleep 600\n");
    chmod(service.c_str(), 0755);
  }
  // The environment of a run with this build, its service noting its start in `started`.
  std::vector<std::string> variables(const std::filesystem::path& started) const {
    return {"VX_RUN_BUILD_DIR=" + build_.path().string(), "VX_TEST_SERVICE_STARTED=" + started.string()};
  }

 private:
  TemporaryFolder build_;
};

// Two hang-ups 2 ms apart while the script waits for its service to say it listens (as a terminal
// closed through its shell hangs up, while the service is still starting), on an idle machine and
// on a busy one (the run shares one processor with two spinning processes, so the second hang-up
// lands anywhere in the first one's trap and cleanup): the run ends with 129 once, its cleanup
// whole: the temporary log removed, the service ended, nothing of the run left. The second
// hang-up used to run the trap's `exit` again inside the cleanup, before it removed the log.
TEST(RunScriptTest, TwoHangUpsDuringTheServiceStartEndTheRunOnceAndRemoveItsLog) {
  adoptOrphans();
  SilentServiceBuild build;
  const struct {
    const char* name;
    int spinners;
    int tries;
  } cases[] = {
      {"an idle machine", 0, 15},
      {"a busy machine", 2, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BusyProcessor busy(c.spinners);
    if (c.spinners > 0) {
      ASSERT_GE(busy.cpu(), 0);
    }
    int clean = 0;
    for (int attempt = 0; attempt < c.tries; ++attempt) {
      SCOPED_TRACE("try " + std::to_string(attempt));
      TemporaryFolder marks("vx-run-service-started");
      const auto started = marks.path() / "started";
      const int port = freePort();
      ASSERT_GT(port, 0);
      TerminalRun run;
      ASSERT_TRUE(
          run.start(port, TerminalRun::Start::scriptLeads, build.variables(started), c.spinners > 0 ? busy.cpu() : -1))
          << run.shown();
      // The service has started (and the log is made) but has said nothing: the script waits.
      ASSERT_TRUE(eventually([&] { return std::filesystem::exists(started); }, kStartPatience)) << run.shown();
      const pid_t group = run.foregroundGroup();
      ASSERT_GT(group, 0);
      ASSERT_EQ(kill(-group, SIGHUP), 0);
      std::this_thread::sleep_for(2ms);  // the case itself: the shell's hang-up, then the system's
      ASSERT_EQ(kill(-group, SIGHUP), 0);
      int status = 0;
      ASSERT_TRUE(eventually([&] { return run.ended(&status); }, kEndPatience)) << "the run did not end";
      const bool ended129 = WIFEXITED(status) && WEXITSTATUS(status) == 129;
      EXPECT_TRUE(ended129) << "wait status " << status << "\n" << run.shown();
      const bool noLog = std::filesystem::is_empty(run.temporaryFolder());
      EXPECT_TRUE(noLog) << "the run left its log behind";
      std::map<pid_t, ProcessStat> left;
      EXPECT_TRUE(eventually(
          [&] {
            reapAdopted(-1);
            left = descendantsOf(getpid());
            for (auto it = left.begin(); it != left.end();) it = busy.spins(it->first) ? left.erase(it) : std::next(it);
            return left.empty();
          },
          kEndPatience))
          << "left running: " << namesOf(left);
      if (ended129 && noLog && left.empty()) ++clean;
    }
    std::printf("two hang-ups during the service's start (%s): %d of %d tries ended with 129 and left nothing\n",
                c.name, clean, c.tries);
  }
}

// A service that does not say it listens within the patience (VX_DEVSERVICE_START_SECONDS, here
// 1 s) ends the run with 1 and a message naming the port, the service ended and no log left.
TEST(RunScriptTest, AServiceSilentPastItsPatienceEndsTheRunWithAMessage) {
  SilentServiceBuild build;
  TemporaryFolder marks("vx-run-service-started");
  const int port = freePort();
  ASSERT_GT(port, 0);
  ScriptRun run;
  auto variables = build.variables(marks.path() / "started");
  variables.push_back("VX_DEVSERVICE_START_SECONDS=1");
  ASSERT_TRUE(run.start(port, variables));
  const int status = run.waitForExit(kStartPatience);
  const std::string output = run.output();
  EXPECT_EQ(status, 1) << output;
  EXPECT_TRUE(std::filesystem::exists(marks.path() / "started")) << "the service was not started";
  EXPECT_TRUE(std::regex_search(output, std::regex("port " + std::to_string(port) + " within 1 s"))) << output;
  EXPECT_FALSE(std::regex_search(output, kAnnounced)) << output;
  EXPECT_TRUE(eventually([&] { return groupGone(run.group()); }, kEndPatience)) << "a process of the run is left";
  EXPECT_TRUE(std::filesystem::is_empty(run.temporaryFolder())) << "the run left its log behind";
  run.killGroup();
}

// Another program on the port: one answering HTTP, even as the service's health check does, one
// that takes connections and never answers, one that holds the port without listening. The run
// says which port is taken, ends with a status other than 0, starts no application and leaves
// nothing behind.
class PortHolder {
 public:
  enum class Kind { answersNotFound, answersHealthy, neverAnswers, bindsOnly };

  explicit PortHolder(Kind kind) : kind_(kind) {
    fd_ = boundSocket(port_);
    if (fd_ < 0 || kind == Kind::bindsOnly) return;
    if (listen(fd_, 16) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    if (kind == Kind::neverAnswers) return;
    stop_ = eventfd(0, EFD_CLOEXEC);
    server_ = std::thread([this] { serve(); });
  }
  ~PortHolder() {
    if (server_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = write(stop_, &one, sizeof one);
      server_.join();
    }
    if (stop_ >= 0) close(stop_);
    if (fd_ >= 0) close(fd_);
  }

  int port() const { return fd_ >= 0 ? port_ : 0; }

 private:
  // Answers every request, whatever it asks, as a plain HTTP program would.
  void serve() {
    const std::string answer = kind_ == Kind::answersHealthy
                                   ? "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n"
                                     "Connection: close\r\n\r\n{\"status\":\"ok\"}"
                                   : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    for (;;) {
      pollfd waits[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(waits, 2, -1) < 0 || (waits[1].revents & POLLIN) != 0) return;
      const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string request;
      char buffer[4096];
      ssize_t n = 0;
      while (request.find("\r\n\r\n") == std::string::npos && (n = recv(client, buffer, sizeof buffer, 0)) > 0) {
        request.append(buffer, static_cast<std::size_t>(n));
      }
      [[maybe_unused]] const ssize_t sent = send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      close(client);
    }
  }

  Kind kind_;
  int fd_ = -1;
  int port_ = 0;
  int stop_ = -1;
  std::thread server_;
};

TEST(RunScriptTest, APortHeldByAnotherProgramIsNamedAndEndsTheRun) {
  const struct {
    const char* name;
    PortHolder::Kind kind;
    const char* says;  // besides the port
  } cases[] = {
      {"an HTTP program", PortHolder::Kind::answersNotFound, "not the local service"},
      {"an HTTP program with a health check", PortHolder::Kind::answersHealthy, "not the local service"},
      {"a listener that never answers", PortHolder::Kind::neverAnswers, "did not answer"},
      {"a program holding the port without listening", PortHolder::Kind::bindsOnly, "Address already in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PortHolder holder(c.kind);
    ASSERT_GT(holder.port(), 0);
    ScriptRun run;
    ASSERT_TRUE(run.start(holder.port()));
    const int status = run.waitForExit(kStartPatience);
    const std::string output = run.output();
    ASSERT_NE(status, -1) << "the run did not end:\n" << output;
    EXPECT_NE(status, 0) << output;
    EXPECT_TRUE(std::regex_search(output, std::regex("[Pp]ort " + std::to_string(holder.port()) + "\\b"))) << output;
    EXPECT_NE(output.find(c.says), std::string::npos) << output;
    EXPECT_FALSE(std::regex_search(output, kAnnounced)) << output;
    EXPECT_TRUE(eventually([&] { return groupGone(run.group()); }, kEndPatience)) << "a process of the run is left";
    EXPECT_TRUE(std::filesystem::is_empty(run.temporaryFolder())) << "the run left files behind";
    run.killGroup();
  }
}

}  // namespace
