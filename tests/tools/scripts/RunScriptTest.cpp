// scripts/run as a terminal runs it: in a process group of its own, with the programs of this
// build (a stand-in `cmake` on the PATH leaves the build as it is), the local service started by
// the script and the real application on Qt's offscreen platform. Ctrl+C (SIGINT to the whole
// group) ends the run with 130, the application having quit on its own, and leaves nothing
// behind: no process of the group, no service answering, no temporary service log. The
// application quitting by itself ends the run with its status, as cleanly.
#include "support/ServiceProcess.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using vx::test::TemporaryFolder;
using vx::testing::RawConnection;

// Polls `condition` until it holds or `timeout` passes.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// The processes whose parent is `parent` and whose name (/proc/<pid>/stat) is `name`.
std::vector<pid_t> childrenNamed(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && stat.substr(open + 1, close - open - 1) == name) found.push_back(std::stoi(pid));
  }
  return found;
}

// True when `pid` has a handler of its own for `signal` (SigCgt of /proc/<pid>/status).
bool catches(pid_t pid, int signal) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
    return (mask >> (signal - 1)) & 1u;
  }
  return false;
}

bool groupGone(pid_t group) { return kill(-group, 0) != 0 && errno == ESRCH; }

bool healthAnswers(int port) {
  RawConnection connection(port);
  if (!connection.connected() || !connection.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return false;
  const auto reply = connection.readReply();
  return reply && reply->status == 200;
}

// A port nobody listens on now.
int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// One run of scripts/run in a process group of its own (its leader), its output in a file.
class ScriptRun {
 public:
  ScriptRun() : bin_("vx-run-bin"), temporary_("vx-run-tmp"), runtime_("vx-run-xdg"), output_("vx-run-out") {}
  ~ScriptRun() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool start(int port) {
    // The build is this test's own, built already: nothing to configure or build.
    const auto cmake = bin_.write("cmake", "#!/bin/sh\nexit 0\n");
    chmod(cmake.c_str(), 0755);
    chmod(runtime_.path().c_str(), 0700);
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
      const std::string entry = *variable;
      const std::string name = entry.substr(0, entry.find('='));
      if (name == "VX_API_BASE_URL" || name == "VX_WEB_BASE_URL" || name == "PATH" || name == "TMPDIR" ||
          name == "XDG_RUNTIME_DIR" || name == "QT_QPA_PLATFORM") {
        continue;
      }
      environment.push_back(entry);
    }
    const char* path = std::getenv("PATH");
    environment.push_back("PATH=" + bin_.path().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    environment.push_back("TMPDIR=" + temporary_.path().string());
    environment.push_back("XDG_RUNTIME_DIR=" + runtime_.path().string());
    environment.push_back("QT_QPA_PLATFORM=offscreen");
    environment.push_back(std::string("VX_RUN_BUILD_DIR=") + VX_BUILD_DIR);
    environment.push_back("VX_DEVSERVICE_PORT=" + std::to_string(port));
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string script = std::string(VX_SOURCE_DIR) + "/scripts/run";
    const std::string output = output_.file("output").string();
    char bash[] = "bash";
    char* argv[] = {bash, const_cast<char*>(script.c_str()), nullptr};

    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      // As a terminal starts a command: a group of its own, every signal as it comes.
      setpgid(0, 0);
      for (int number : {SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) ::signal(number, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (out < 0 || in < 0) _exit(126);
      dup2(in, STDIN_FILENO);
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      execve("/bin/bash", argv, envp.data());
      _exit(127);
    }
    setpgid(pid_, pid_);
    return true;
  }

  pid_t pid() const { return pid_; }
  std::string output() const { return output_.read("output"); }
  const std::filesystem::path& temporaryFolder() const { return temporary_.path(); }

  // The run's exit status once it ends within `timeout`, -1 when it did not end or not by exit.
  int waitForExit(std::chrono::milliseconds timeout) {
    int status = 0;
    pid_t ended = 0;
    waitFor([&] { return (ended = waitpid(pid_, &status, WNOHANG)) != 0; }, timeout);
    if (ended != pid_) return -1;
    group_ = pid_;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The group the run led (once it ended).
  pid_t group() const { return group_; }
  // Kills what is left of the group (after a failure).
  void killGroup() const {
    if (group_ > 0) kill(-group_, SIGKILL);
  }

 private:
  TemporaryFolder bin_;
  TemporaryFolder temporary_;
  TemporaryFolder runtime_;
  TemporaryFolder output_;
  pid_t pid_ = -1;
  pid_t group_ = -1;
};

TEST(RunScriptTest, EndsCleanlyByCtrlCOrByTheApplicationQuitting) {
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(VX_BUILD_DIR) / "app/Vexelworks"));
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(VX_BUILD_DIR) / "tools/devservice/devservice"));
  enum class End { ctrlC, applicationQuits };
  const struct {
    const char* name;
    End end;
    int status;
  } cases[] = {
      {"Ctrl+C", End::ctrlC, 130},
      {"the application quits", End::applicationQuits, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = freePort();
    ASSERT_GT(port, 0);
    ScriptRun run;
    ASSERT_TRUE(run.start(port));
    // The script says where the service listens and where it logs once the service is up.
    std::smatch announced;
    std::string output;
    const std::regex line("Local service on http://127\\.0\\.0\\.1:([0-9]+) \\(log: ([^)]+)\\)");
    ASSERT_TRUE(waitFor(
        [&] {
          output = run.output();
          return std::regex_search(output, announced, line);
        },
        180s))
        << output;
    ASSERT_EQ(std::stoi(announced[1]), port);
    const std::filesystem::path log = announced[2].str();
    EXPECT_EQ(log.parent_path(), run.temporaryFolder());
    EXPECT_TRUE(std::filesystem::exists(log));
    ASSERT_TRUE(waitFor([&] { return healthAnswers(port); }, 60s)) << run.output();
    ASSERT_EQ(childrenNamed(run.pid(), "devservice").size(), 1u);
    // The application runs and takes SIGINT as its Quit command.
    pid_t app = 0;
    ASSERT_TRUE(waitFor(
        [&] {
          const auto apps = childrenNamed(run.pid(), "Vexelworks");
          app = apps.size() == 1 ? apps[0] : 0;
          return app != 0 && catches(app, SIGINT);
        },
        180s))
        << run.output();

    if (c.end == End::ctrlC) {
      ASSERT_EQ(kill(-run.pid(), SIGINT), 0);
    } else {
      ASSERT_EQ(kill(app, SIGTERM), 0);
    }
    const int status = run.waitForExit(120s);
    EXPECT_EQ(status, c.status) << run.output();
    ASSERT_NE(status, -1) << "the run did not end";
    EXPECT_TRUE(waitFor([&] { return groupGone(run.group()); }, 30s)) << "a process of the run is left";
    EXPECT_FALSE(std::filesystem::exists(log)) << log;
    EXPECT_TRUE(std::filesystem::is_empty(run.temporaryFolder())) << "the run left files behind";
    EXPECT_FALSE(healthAnswers(port)) << "the service still answers";
    run.killGroup();
    // What the script and the programs it ran wrote (a sanitizer's report included).
    std::printf("--- output of the run (%s) ---\n%s--- end of the output ---\n", c.name, run.output().c_str());
  }
}

}  // namespace
