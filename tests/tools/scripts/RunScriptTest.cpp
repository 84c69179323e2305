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
// - With the port held by another program (one answering HTTP, one that never answers, one that
//   holds the port without listening): a message naming the port, a status other than 0, no
//   application started.
#include "support/Eventually.h"
#include "support/ServiceProcess.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using vx::test::eventually;
using vx::test::TemporaryFolder;
using vx::testing::RawConnection;

// Patience for a run to start: the script checks the packages and the application starts under a
// sanitizer on a machine that may be busy. A guard against a hang, not a measure.
constexpr auto kStartPatience = std::chrono::milliseconds(240s);
// Patience for a run to end once told to.
constexpr auto kEndPatience = std::chrono::milliseconds(120s);

// A process as /proc/<pid>/stat shows it.
struct ProcessStat {
  std::string name;
  char state = 0;
  pid_t parent = 0;
};

// A file of /proc/<pid>, empty once the process is gone (read with read(2): a stream would throw
// when the process goes while it reads).
std::string procFile(pid_t pid, const char* name) {
  std::string text;
  const int fd = open(("/proc/" + std::to_string(pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return text;
}

std::optional<ProcessStat> statOf(pid_t pid) {
  const std::string stat = procFile(pid, "stat");
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) return std::nullopt;
  ProcessStat process;
  process.name = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 2));
  rest >> process.state >> process.parent;
  return process;
}

// Every process now, by id.
std::map<pid_t, ProcessStat> everyProcess() {
  std::map<pid_t, ProcessStat> processes;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (auto stat = statOf(pid)) processes.emplace(pid, std::move(*stat));
  }
  return processes;
}

// The processes whose parent is `parent` and whose name is `name`.
std::vector<pid_t> childrenNamed(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  for (const auto& [pid, process] : everyProcess()) {
    if (process.parent == parent && process.name == name) found.push_back(pid);
  }
  return found;
}

// The live processes below `root` (zombies have ended), by id.
std::map<pid_t, ProcessStat> descendantsOf(pid_t root) {
  const auto processes = everyProcess();
  std::map<pid_t, ProcessStat> found;
  std::vector<pid_t> parents{root};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    for (const auto& [pid, process] : processes) {
      if (process.parent != parent) continue;
      parents.push_back(pid);
      if (process.state != 'Z' && process.state != 'X') found.emplace(pid, process);
    }
  }
  return found;
}

// The names of `processes`, for a failure's message.
std::string namesOf(const std::map<pid_t, ProcessStat>& processes) {
  std::string names;
  for (const auto& [pid, process] : processes) names += process.name + " (" + std::to_string(pid) + ") ";
  return names;
}

// Whether one of `processes` is named `name` (a name as the kernel keeps it: 15 characters).
bool hasNamed(const std::map<pid_t, ProcessStat>& processes, const std::string& name) {
  for (const auto& [pid, process] : processes) {
    if (process.name == name.substr(0, 15)) return true;
  }
  return false;
}

// This test adopts what a run leaves when its script goes (a child subreaper), so whatever the run
// started is found below it, the render workers (in sessions of their own) and the processes of a
// script that is gone included. Adopted processes that end are reaped here, `keep` aside.
void adoptOrphans() {
  static const bool adopted = prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
  ASSERT_TRUE(adopted);
}
void reapAdopted(pid_t keep) {
  for (const auto& [pid, process] : everyProcess()) {
    if (process.parent == getpid() && process.state == 'Z' && pid != keep) waitpid(pid, nullptr, WNOHANG);
  }
}

// True when `pid` has a handler of its own for `signal` (SigCgt of /proc/<pid>/status).
bool catches(pid_t pid, int signal) {
  std::istringstream in(procFile(pid, "status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
    return (mask >> (signal - 1)) & 1u;
  }
  return false;
}

bool groupGone(pid_t group) {
  reapAdopted(-1);
  return kill(-group, 0) != 0 && errno == ESRCH;
}

bool healthAnswers(int port) {
  RawConnection connection(port);
  if (!connection.connected() || !connection.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return false;
  const auto reply = connection.readReply();
  return reply && reply->status == 200;
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// A socket bound to a port of 127.0.0.1 the system picks; -1 when none could be had.
int boundSocket(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

// A port nobody listens on now.
int freePort() {
  int port = 0;
  const int fd = boundSocket(port);
  if (fd >= 0) close(fd);
  return port;
}

// What a run needs around it: a stand-in `cmake`, a temporary folder of its own (where the
// service's log goes), a runtime folder for the application, and the environment naming them.
class RunFolders {
 public:
  RunFolders() : bin_("vx-run-bin"), temporary_("vx-run-tmp"), runtime_("vx-run-xdg") {
    // The build is this test's own, built already: nothing to configure or build.
    const auto cmake = bin_.write("cmake", "#!/bin/sh\nexit 0\n");
    chmod(cmake.c_str(), 0755);
    chmod(runtime_.path().c_str(), 0700);
  }

  // This process's environment with the run's own, and `extra`.
  std::vector<std::string> environment(int port, const std::vector<std::string>& extra = {}) const {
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
    environment.insert(environment.end(), extra.begin(), extra.end());
    return environment;
  }

  const std::filesystem::path& temporaryFolder() const { return temporary_.path(); }

 private:
  TemporaryFolder bin_;
  TemporaryFolder temporary_;
  TemporaryFolder runtime_;
};

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// In a child about to run what a terminal runs: every signal as it comes.
void defaultSignals() {
  for (int number : {SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGHUP, SIGCHLD}) ::signal(number, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

const std::string kScript = std::string(VX_SOURCE_DIR) + "/scripts/run";
const std::regex kAnnounced("Local service on http://127\\.0\\.0\\.1:([0-9]+) \\(log: ([^)\r\n]+)\\)");

// One run of scripts/run in a process group of its own (its leader), its output in a file.
class ScriptRun {
 public:
  ScriptRun() : output_("vx-run-out") {}
  ~ScriptRun() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool start(int port) {
    auto environment = folders_.environment(port);
    auto envp = pointersTo(environment);
    const std::string output = output_.file("output").string();
    char bash[] = "bash";
    char* argv[] = {bash, const_cast<char*>(kScript.c_str()), nullptr};

    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      // As a terminal starts a command: a group of its own.
      setpgid(0, 0);
      defaultSignals();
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
  const std::filesystem::path& temporaryFolder() const { return folders_.temporaryFolder(); }

  // The run's exit status once it ends, -1 when it did not end or not by exit.
  int waitForExit(std::chrono::milliseconds patience = kEndPatience) {
    int status = 0;
    pid_t ended = 0;
    eventually([&] { return (ended = waitpid(pid_, &status, WNOHANG)) != 0; }, patience);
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
  RunFolders folders_;
  TemporaryFolder output_;
  pid_t pid_ = -1;
  pid_t group_ = -1;
};

// Waits for a run's script to announce the service and for the service to answer; the log it
// named, empty when that did not come.
std::filesystem::path waitForTheService(const std::function<std::string()>& output, int port) {
  std::smatch announced;
  std::string shown;
  if (!eventually(
          [&] {
            shown = output();
            return std::regex_search(shown, announced, kAnnounced);
          },
          kStartPatience)) {
    ADD_FAILURE() << "the service was not announced:\n" << shown;
    return {};
  }
  EXPECT_EQ(std::stoi(announced[1]), port);
  const std::filesystem::path log = announced[2].str();
  EXPECT_TRUE(std::filesystem::exists(log)) << log;
  EXPECT_TRUE(eventually([&] { return healthAnswers(port); }, kStartPatience)) << output();
  return log;
}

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

// A run on a pseudo-terminal: the script as the terminal's own process (the session leader, as a
// terminal window that runs it directly), or an interactive shell there into which the command is
// typed. Closing the terminal (the master side) hangs it up.
class TerminalRun {
 public:
  enum class Start { scriptLeads, typedIntoShell };

  ~TerminalRun() {
    if (master_ >= 0) close(master_);
    if (pid_ > 0) {
      for (const auto& [pid, process] : descendantsOf(getpid())) kill(pid, SIGKILL);
      waitpid(pid_, nullptr, 0);
      reapAdopted(-1);
    }
  }

  bool start(int port, Start how) {
    auto environment = folders_.environment(port, {"PS1=$ ", "HISTFILE=", "TERM=dumb"});
    auto envp = pointersTo(environment);
    char bash[] = "bash";
    char noRC[] = "--norc";
    char noProfile[] = "--noprofile";
    char interactive[] = "-i";
    char* scriptArgv[] = {bash, const_cast<char*>(kScript.c_str()), nullptr};
    char* shellArgv[] = {bash, noRC, noProfile, interactive, nullptr};
    char** argv = how == Start::scriptLeads ? scriptArgv : shellArgv;
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      defaultSignals();
      execve("/bin/bash", argv, envp.data());
      _exit(127);
    }
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    if (how == Start::typedIntoShell) {
      // Typed once the shell shows its prompt (what is typed before may be read by no one yet).
      if (!eventually([&] { return shown().find("$ ") != std::string::npos; }, kStartPatience)) return false;
      const std::string command = "bash '" + kScript + "'\n";
      if (write(master_, command.data(), command.size()) != static_cast<ssize_t>(command.size())) return false;
    }
    return true;
  }

  pid_t pid() const { return pid_; }
  const std::filesystem::path& temporaryFolder() const { return folders_.temporaryFolder(); }

  // What the terminal has shown so far (read as it comes, so writers never wait on a full terminal).
  const std::string& shown() {
    char buffer[4096];
    ssize_t n = 0;
    while (master_ >= 0 && (n = read(master_, buffer, sizeof buffer)) > 0)
      shown_.append(buffer, static_cast<std::size_t>(n));
    return shown_;
  }

  // Closes the terminal: the system hangs it up.
  void hangUp() {
    shown();
    ::close(master_);
    master_ = -1;
  }

  // True once the terminal's own process has ended (and is reaped).
  bool ended() {
    if (pid_ <= 0) return true;
    if (waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }

 private:
  RunFolders folders_;
  pid_t pid_ = -1;
  int master_ = -1;
  std::string shown_;
};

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
