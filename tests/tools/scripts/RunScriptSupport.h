// What the tests of scripts/run share: the processes of a run as /proc shows them, the folders
// and environment a run gets, a run in a process group of its own, and a run on a real
// pseudo-terminal. VX_SOURCE_DIR and VX_BUILD_DIR name this source tree and its build.
#pragma once

#include "support/Eventually.h"
#include "support/ServiceProcess.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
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

namespace vx::test::run {

using namespace std::chrono_literals;
using vx::test::eventually;
using vx::test::TemporaryFolder;
using vx::testing::RawConnection;

// Patience for a run to start: the script checks the packages and the application starts under a
// sanitizer on a machine that may be busy. A guard against a hang, not a measure.
inline constexpr auto kStartPatience = std::chrono::milliseconds(240s);
// Patience for a run to end once told to.
inline constexpr auto kEndPatience = std::chrono::milliseconds(120s);

// A process as /proc/<pid>/stat shows it.
struct ProcessStat {
  std::string name;
  char state = 0;
  pid_t parent = 0;
};

// A file of /proc/<pid>, empty once the process is gone (read with read(2): a stream would throw
// when the process goes while it reads).
inline std::string procFile(pid_t pid, const char* name) {
  std::string text;
  const int fd = open(("/proc/" + std::to_string(pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return text;
}

inline std::optional<ProcessStat> statOf(pid_t pid) {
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
inline std::map<pid_t, ProcessStat> everyProcess() {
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
inline std::vector<pid_t> childrenNamed(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  for (const auto& [pid, process] : everyProcess()) {
    if (process.parent == parent && process.name == name) found.push_back(pid);
  }
  return found;
}

// The live processes below `root` (zombies have ended), by id.
inline std::map<pid_t, ProcessStat> descendantsOf(pid_t root) {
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
inline std::string namesOf(const std::map<pid_t, ProcessStat>& processes) {
  std::string names;
  for (const auto& [pid, process] : processes) names += process.name + " (" + std::to_string(pid) + ") ";
  return names;
}

// Whether one of `processes` is named `name` (a name as the kernel keeps it: 15 characters).
inline bool hasNamed(const std::map<pid_t, ProcessStat>& processes, const std::string& name) {
  for (const auto& [pid, process] : processes) {
    if (process.name == name.substr(0, 15)) return true;
  }
  return false;
}

// This test adopts what a run leaves when its script goes (a child subreaper), so whatever the run
// started is found below it, the render workers (in sessions of their own) and the processes of a
// script that is gone included. Adopted processes that end are reaped here, `keep` aside.
inline void adoptOrphans() {
  static const bool adopted = prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
  ASSERT_TRUE(adopted);
}
inline void reapAdopted(pid_t keep) {
  for (const auto& [pid, process] : everyProcess()) {
    if (process.parent == getpid() && process.state == 'Z' && pid != keep) waitpid(pid, nullptr, WNOHANG);
  }
}

// True when `pid` has a handler of its own for `signal` (SigCgt of /proc/<pid>/status).
inline bool catches(pid_t pid, int signal) {
  std::istringstream in(procFile(pid, "status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
    return (mask >> (signal - 1)) & 1u;
  }
  return false;
}

inline bool groupGone(pid_t group) {
  reapAdopted(-1);
  return kill(-group, 0) != 0 && errno == ESRCH;
}

inline bool healthAnswers(int port) {
  RawConnection connection(port);
  if (!connection.connected() || !connection.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return false;
  const auto reply = connection.readReply();
  return reply && reply->status == 200;
}

inline sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// A socket bound to a port of 127.0.0.1 the system picks; -1 when none could be had.
inline int boundSocket(int& port) {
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
inline int freePort() {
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

  // This process's environment with the run's own, and `extra` ("NAME=value", each in place of
  // what the others give that name).
  std::vector<std::string> environment(int port, const std::vector<std::string>& extra = {}) const {
    const char* path = std::getenv("PATH");
    std::vector<std::string> own = {
        "PATH=" + bin_.path().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
        "TMPDIR=" + temporary_.path().string(),
        "XDG_RUNTIME_DIR=" + runtime_.path().string(),
        "QT_QPA_PLATFORM=offscreen",
        std::string("VX_RUN_BUILD_DIR=") + VX_BUILD_DIR,
        "VX_DEVSERVICE_PORT=" + std::to_string(port),
    };
    own.insert(own.end(), extra.begin(), extra.end());
    const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::map<std::string, std::string> byName;
    for (char** variable = environ; *variable != nullptr; ++variable) {
      const std::string entry = *variable;
      const std::string name = nameOf(entry);
      if (name == "VX_API_BASE_URL" || name == "VX_WEB_BASE_URL") continue;
      byName[name] = entry;
    }
    for (const auto& entry : own) byName[nameOf(entry)] = entry;
    std::vector<std::string> environment;
    for (auto& [name, entry] : byName) environment.push_back(std::move(entry));
    return environment;
  }

  const std::filesystem::path& runtimeFolder() const { return runtime_.path(); }
  const std::filesystem::path& temporaryFolder() const { return temporary_.path(); }

 private:
  TemporaryFolder bin_;
  TemporaryFolder temporary_;
  TemporaryFolder runtime_;
};

inline std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// In a child about to run what a terminal runs: every signal as it comes.
inline void defaultSignals() {
  for (int number : {SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGHUP, SIGCHLD}) ::signal(number, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

inline const std::string kScript = std::string(VX_SOURCE_DIR) + "/scripts/run";
inline const std::regex kAnnounced("Local service on http://127\\.0\\.0\\.1:([0-9]+) \\(log: ([^)\r\n]+)\\)");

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

  // `extra`: variables of the run's environment ("NAME=value") in place of the usual ones.
  bool start(int port, const std::vector<std::string>& extra = {}) {
    auto environment = folders_.environment(port, extra);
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
inline std::filesystem::path waitForTheService(const std::function<std::string()>& output, int port) {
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

// One processor of those this process may use, shared by whatever is pinned to it with `spinners`
// processes that spin there until this goes: a busy machine, where the run's processes wait
// their turn at any point (between a signal's trap and what follows it, for one).
class BusyProcessor {
 public:
  explicit BusyProcessor(int spinners) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) cpu_ = cpu;
    }
    for (int i = 0; i < spinners && cpu_ >= 0; ++i) {
      const pid_t spinner = fork();
      if (spinner == 0) {
        pinTo(cpu_);
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (spinner > 0) spinners_.push_back(spinner);
    }
  }
  ~BusyProcessor() {
    for (const pid_t spinner : spinners_) kill(spinner, SIGKILL);
    for (const pid_t spinner : spinners_) waitpid(spinner, nullptr, 0);
  }
  BusyProcessor(const BusyProcessor&) = delete;
  BusyProcessor& operator=(const BusyProcessor&) = delete;

  // The processor, -1 when none could be had.
  int cpu() const { return cpu_; }
  // Whether `pid` is one of the spinning processes.
  bool spins(pid_t pid) const { return std::find(spinners_.begin(), spinners_.end(), pid) != spinners_.end(); }
  // Pins the calling process (and what it starts after) to `cpu`.
  static void pinTo(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
  }

 private:
  int cpu_ = -1;
  std::vector<pid_t> spinners_;
};

// A run on a pseudo-terminal: the script as the terminal's own process (the session leader, as a
// terminal window that runs it directly), or an interactive shell there into which the command is
// typed, followed by one that shows the run's status ("run ended with status N"). Closing the
// terminal (the master side) hangs it up.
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

  // `extra`: variables of the run's environment ("NAME=value") in place of the usual ones; `cpu`:
  // the one processor the run may use (-1: any).
  bool start(int port, Start how, const std::vector<std::string>& extra = {}, int cpu = -1) {
    std::vector<std::string> variables = {"PS1=$ ", "HISTFILE=", "TERM=dumb"};
    variables.insert(variables.end(), extra.begin(), extra.end());
    auto environment = folders_.environment(port, variables);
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
      if (cpu >= 0) BusyProcessor::pinTo(cpu);
      execve("/bin/bash", argv, envp.data());
      _exit(127);
    }
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    if (how == Start::typedIntoShell) {
      // Typed once the shell shows its prompt (what is typed before may be read by no one yet).
      if (!eventually([&] { return shown().find("$ ") != std::string::npos; }, kStartPatience)) return false;
      const std::string command = "bash '" + kScript + "'; echo \"run ended with status $?\"\n";
      if (write(master_, command.data(), command.size()) != static_cast<ssize_t>(command.size())) return false;
    }
    return true;
  }

  pid_t pid() const { return pid_; }
  const std::filesystem::path& temporaryFolder() const { return folders_.temporaryFolder(); }
  const std::filesystem::path& runtimeFolder() const { return folders_.runtimeFolder(); }

  // What the terminal has shown so far (read as it comes, so writers never wait on a full terminal).
  const std::string& shown() {
    char buffer[4096];
    ssize_t n = 0;
    while (master_ >= 0 && (n = read(master_, buffer, sizeof buffer)) > 0)
      shown_.append(buffer, static_cast<std::size_t>(n));
    return shown_;
  }

  // The terminal's foreground process group (the command it runs: the script and what it
  // started), -1 once the terminal is closed or has none.
  pid_t foregroundGroup() const { return master_ >= 0 ? tcgetpgrp(master_) : -1; }

  // Closes the terminal: the system hangs it up.
  void hangUp() {
    if (master_ < 0) return;
    shown();
    ::close(master_);
    master_ = -1;
  }

  // True once the terminal's own process has ended (and is reaped); its wait status in `status`.
  bool ended(int* status = nullptr) {
    if (pid_ <= 0) return true;
    int waited = 0;
    if (waitpid(pid_, &waited, WNOHANG) != pid_) return false;
    if (status != nullptr) *status = waited;
    pid_ = -1;
    return true;
  }

 private:
  RunFolders folders_;
  pid_t pid_ = -1;
  int master_ = -1;
  std::string shown_;
};

}  // namespace vx::test::run
