#include "app/service/images/RenderWorkerProcess.h"

#include "app/service/images/ProcText.h"
#include "app/service/images/RenderPool.h"
#include "app/service/images/RenderProtocol.h"
#include "app/service/images/RenderSharedMemory.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <set>
#include <string_view>

extern char** environ;

namespace Vexelworks {

namespace render {

namespace {

// The seccomp filters held by what the status file `path` describes (a process ended and not yet
// reaped still holds them); -1 when they cannot be read.
int seccompFilters(const char* path) {
  const auto text = readProcText(path, 4096);
  const auto at = text.find("Seccomp_filters:");
  if (at == std::string::npos) return -1;
  return std::atoi(text.c_str() + at + std::strlen("Seccomp_filters:"));
}

std::string signalName(int signal) {
  const char* name = sigabbrev_np(signal);
  return name != nullptr ? std::string("SIG") + name : std::to_string(signal);
}

// What of the application's environment a worker gets: only what drawing reads (fontconfig's
// folders and settings, through HOME and the XDG folders; the language of text; the time zone of a
// PDF's dates; gdk-pixbuf's loaders). Not the application's tokens, proxies, or anything else.
bool drawingReads(std::string_view entry) {
  const auto name = entry.substr(0, entry.find('='));
  for (const std::string_view exact :
       {"HOME", "LANG", "LANGUAGE", "TZ", "GDK_PIXBUF_MODULE_FILE", "GDK_PIXBUF_MODULEDIR"}) {
    if (name == exact) return true;
  }
  for (const std::string_view prefix : {"LC_", "XDG_", "FONTCONFIG_", "FC_"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// The filter each worker the starter starts is given between fork and exec: a kill, tkill,
// tgkill, rt_sigqueueinfo, rt_tgsigqueueinfo or pidfd_send_signal whose signal is not one a crash
// raises (nor 0, a look, nor the C library's own two) ends the caller by SIGSYS. A worker signals
// no other process (its own filter), so it is its own stop or end that is refused. Calls of other
// architectures go on to the worker's own filter, which refuses them all. Built in the
// application, loaded only in the child: never on a thread of the application's, whose crash
// writer parks the other threads with a real-time signal.
std::vector<sock_filter> refuseSelfSignals() {
  constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
  constexpr std::uint32_t kEnd = SECCOMP_RET_KILL_PROCESS;
  constexpr std::uint32_t kCount = kWorkerSelfSignals.size();
  const auto argument = [](int index) {
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + sizeof(std::uint64_t) * index);
  };
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, kAllow),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x40000000, 0, 1),  // x32
      BPF_STMT(BPF_RET | BPF_K, kAllow),
      // The signal is the second argument of these (instruction 13 loads it) ...
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_kill, 6, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_tkill, 5, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_sigqueueinfo, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_send_signal, 3, 0),
      // ... and the third of these (instruction 15).
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_tgkill, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_tgsigqueueinfo, 3, 0),
      BPF_STMT(BPF_RET | BPF_K, kAllow),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(1)),
      BPF_STMT(BPF_JMP | BPF_JA | BPF_K, 1),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(2)),
      // No signal at all: the kernel refuses it.
      BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, 64, static_cast<std::uint8_t>(kCount + 1), 0),
  };
  for (std::uint32_t i = 0; i < kCount; ++i) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(kWorkerSelfSignals[i]),
                               static_cast<std::uint8_t>(kCount - i), 0));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, kEnd));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, kAllow));
  return program;
}

// The filter above, built once.
const sock_fprog& selfSignalFilter() {
  static const std::vector<sock_filter> program = refuseSelfSignals();
  static const sock_fprog filter{static_cast<unsigned short>(program.size()), const_cast<sock_filter*>(program.data())};
  return filter;
}

// Whether this kernel loads such a filter (seccomp filters that can end a whole process).
bool selfSignalFilterAvailable() {
  std::uint32_t action = SECCOMP_RET_KILL_PROCESS;
  return syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
}

// Reaps a child of this process that has ended or is ending (a server killed, a worker it forked
// ahead and lost).
void reapChild(pid_t pid) {
  while (pid > 0 && waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The longest a fork server may take to answer a start, its warm-up included.
constexpr std::chrono::milliseconds kServerAnswerWithin{10'000};

// The kernel's sigaction, as rt_sigaction takes it.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

// Everything the child of a worker's start needs, made before the fork: after it, in a process of
// many threads, the child may make only system calls (no allocation, no lock).
struct ChildStart {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int socket = -1, arena = -1, mailbox = -1;
  const sock_fprog* filter = nullptr;  // loaded after no_new_privs; none: none
  int report = -1;                     // the errno of a step that failed goes here
  const sigset_t* mask = nullptr;      // the starting thread's own, given back before the exec
};

// Writes the errno of the step that failed for the parent to read, and ends the child.
[[noreturn]] __attribute__((no_sanitize("address", "thread", "undefined"))) void failChild(int report) {
  const int error = errno;
  syscall(SYS_write, report, &error, sizeof error);
  syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// The child between fork and exec: raw system calls only, none of them through an interceptor,
// and no sanitizer's bookkeeping (its state may be held by another thread of the parent's).
[[noreturn]] __attribute__((no_sanitize("address", "thread", "undefined"))) void runChild(const ChildStart& start) {
  // A handler of the application's must not run here; exec resets the rest.
  for (long signal = 1; signal <= 64; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    KernelSigaction old{};
    if (syscall(SYS_rt_sigaction, signal, nullptr, &old, sizeof old.mask) != 0) continue;
    if (old.handler == SIG_DFL || old.handler == SIG_IGN) continue;
    KernelSigaction reset{};
    reset.handler = SIG_DFL;
    syscall(SYS_rt_sigaction, signal, &reset, nullptr, sizeof reset.mask);
  }
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, start.mask, nullptr, sizeof(std::uint64_t));
  if (start.socket >= 0 && syscall(SYS_dup2, start.socket, kWorkerSocketFD) < 0) failChild(start.report);
  if (start.arena >= 0 && syscall(SYS_dup2, start.arena, kWorkerArenaFD) < 0) failChild(start.report);
  if (start.mailbox >= 0 && syscall(SYS_dup2, start.mailbox, kWorkerMailboxFD) < 0) failChild(start.report);
  if (start.filter != nullptr) {
    // Without no_new_privs an unprivileged process may not load a filter (the worker sets it too).
    if (syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L) != 0) failChild(start.report);
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0L, start.filter) != 0) failChild(start.report);
  }
  syscall(SYS_execve, start.path, start.argv, start.envp);
  failChild(start.report);
}

}  // namespace

WorkerStarter::WorkerStarter(bool serve, std::chrono::milliseconds serverIdle)
    : filtered_(selfSignalFilterAvailable()), serve_(serve), serverIdle_(serverIdle) {
  if (filtered_) selfSignalFilter();  // built here, not on the starter's thread
}

WorkerStarter::~WorkerStarter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void WorkerStarter::run() {
  std::unique_lock lock(mutex_);
  const auto asked = [&] { return stopping_ || task_; };
  for (;;) {
    if (server_ > 0) {
      // A server unused for serverIdle_ is ended; then nothing is due.
      if (!wake_.wait_until(lock, lastStart_ + serverIdle_, asked)) {
        endServer();
        continue;
      }
    } else {
      wake_.wait(lock, asked);
    }
    if (!task_) {
      endServer();
      return;
    }
    task_();
    task_ = nullptr;
    wake_.notify_all();
  }
}

int WorkerStarter::start(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                         int socket, int arena, int mailbox, pid_t& pid) {
  int started = ECHILD;
  bool done = false;
  // Its thread is started with the first worker, by the application's thread that asks for it.
  std::call_once(threadStarted_, [this] {
    // The starter's thread starts with this thread's filters; none that cannot be read.
    inheritedFilters_ = std::max(0, seccompFilters("/proc/thread-self/status"));
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), kWorkerStarterThreadName);
      run();
    });
  });
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [&] { return !task_ || stopping_; });
  if (stopping_) return ECHILD;
  task_ = [&] {
    started = -1;
    if (serve_ && (server_ <= 0 || arguments == serverArguments_)) {
      // A server that failed is ended; the next try starts another.
      for (int attempt = 0; attempt < 2 && started != 0; ++attempt) {
        started = startFromServer(arguments, environment, socket, arena, mailbox, pid);
      }
    }
    if (started != 0) started = startWorkerProcess(arguments, environment, socket, arena, mailbox, pid, filtered_);
    lastStart_ = std::chrono::steady_clock::now();
    done = true;
  };
  wake_.notify_all();
  wake_.wait(lock, [&] { return done; });
  return started;
}

pid_t WorkerStarter::serverPid() const {
  std::lock_guard lock(mutex_);
  return server_;
}

std::uint64_t WorkerStarter::serversStarted() const {
  std::lock_guard lock(mutex_);
  return serversStarted_;
}

bool WorkerStarter::startServer(const std::vector<std::string>& arguments,
                                const std::vector<std::string>& environment) {
  int pair[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
  int child = pair[1];
  moveAboveWorkerDescriptors(child);
  std::vector<std::string> serving = arguments;
  serving.emplace_back("--serve");
  pid_t pid = 0;
  const int started = child >= 0 ? startWorkerProcess(serving, environment, child, -1, -1, pid, filtered_) : EMFILE;
  closeFD(child);
  if (started != 0) {
    close(pair[0]);
    return false;
  }
  server_ = pid;
  control_ = pair[0];
  serverArguments_ = arguments;
  ++serversStarted_;
  return true;
}

std::optional<std::int32_t> WorkerStarter::readServer(std::chrono::steady_clock::time_point until) {
  for (;;) {
    std::int32_t record[2] = {0, 0};
    const ssize_t got = recv(control_, record, sizeof record, MSG_DONTWAIT);
    if (got == static_cast<ssize_t>(sizeof record)) {
      // Only a child of this process, not yet reaped, is taken from its word.
      siginfo_t info{};
      const bool ours =
          record[1] > 0 && waitid(P_PID, static_cast<id_t>(record[1]), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
      if (record[0] == kForkHanded) {
        if (record[1] == ahead_) ahead_ = 0;
        if (record[1] > 0 && !ours) return -ECHILD;
        return record[1];
      }
      if (record[0] == kForkReady && ours) ahead_ = record[1];
      if (record[0] == kForkGone && ours) {
        if (record[1] == ahead_) ahead_ = 0;
        reapChild(record[1]);
      }
      continue;
    }
    if (got > 0) return -EPROTO;  // a record no server sends
    if (got == 0 || (errno != EAGAIN && errno != EINTR)) return std::nullopt;
    if (until == std::chrono::steady_clock::time_point{}) return std::nullopt;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd answer{control_, POLLIN, 0};
    if (poll(&answer, 1, static_cast<int>(left.count())) == 0) return std::nullopt;
  }
}

void WorkerStarter::endServer() {
  if (server_ > 0) {
    // It reads no artwork and holds nothing of a worker's: ended, not asked.
    ::kill(server_, SIGKILL);
    reapChild(server_);
    server_ = 0;
  }
  if (control_ >= 0) {
    // What it said before it ended (a worker forked ahead), then that worker, never handed over.
    (void)readServer({});
    if (ahead_ > 0) {
      ::kill(ahead_, SIGKILL);
      reapChild(ahead_);
    }
  }
  ahead_ = 0;
  closeFD(control_);
}

int WorkerStarter::startFromServer(const std::vector<std::string>& arguments,
                                   const std::vector<std::string>& environment, int socket, int arena, int mailbox,
                                   pid_t& pid) {
  if (server_ <= 0 && !startServer(arguments, environment)) return ECHILD;
  std::uint8_t flags = (arena >= 0 ? kForkWithArena : 0) | (mailbox >= 0 ? kForkWithMailbox : 0);
  const iovec part{&flags, 1};
  const int fds[] = {socket, arena, mailbox};  // those not -1, in order
  const bool sent = sendRecord(control_, &part, 1, fds);
  // Its first answer waits for its warm-up (tens of milliseconds, seconds on a loaded machine).
  const auto handed = sent ? readServer(std::chrono::steady_clock::now() + kServerAnswerWithin) : std::nullopt;
  if (!handed || *handed <= 0) {
    endServer();
    return handed && *handed < 0 ? -*handed : ECHILD;
  }
  pid = *handed;
  return 0;
}

void moveAboveWorkerDescriptors(int& fd) {
  // dup2 onto itself would keep close-on-exec set, and placing one could overwrite another.
  if (fd < 0 || fd > kWorkerMailboxFD) return;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, kWorkerMailboxFD + 1);
  close(fd);
  fd = moved;
}

std::vector<std::string> workerEnvironment() {
  std::vector<std::string> kept;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (drawingReads(*entry)) kept.emplace_back(*entry);
  }
  return kept;
}

int startWorkerProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                       int socket, int arena, int mailbox, pid_t& pid, bool refuseSelfSignals) {
  if (socket < 0 || arguments.empty()) return EMFILE;
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv;
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> entries = environment;
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // The child says on this pipe why it could not become the worker; the exec closes it.
  int report[2] = {-1, -1};
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  moveAboveWorkerDescriptors(report[1]);
  if (report[1] < 0) {
    close(report[0]);
    return EMFILE;
  }
  sigset_t all;
  sigset_t mask;
  sigfillset(&all);
  ChildStart start;
  start.path = copies.front().c_str();
  start.argv = argv.data();
  start.envp = envp.data();
  start.socket = socket;
  start.arena = arena;
  start.mailbox = mailbox;
  start.filter = refuseSelfSignals ? &selfSignalFilter() : nullptr;
  start.report = report[1];
  start.mask = &mask;
  // No signal reaches the child before it has put the application's handlers aside.
  pthread_sigmask(SIG_SETMASK, &all, &mask);
  const pid_t child = _Fork();
  if (child == 0) runChild(start);
  const int forkError = errno;
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  close(report[1]);
  if (child < 0) {
    close(report[0]);
    return forkError;
  }
  int error = 0;
  ssize_t got = 0;
  do {
    got = read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    // It never became the worker: reaped here, as no one else knows it.
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return error != 0 ? error : ECHILD;
  }
  pid = child;
  return 0;
}

int processHandle(pid_t pid) { return pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1; }

WorkerEnd endWorkerProcess(pid_t pid, int handle, bool kill, std::chrono::steady_clock::time_point graceUntil,
                           int startFilters) {
  WorkerEnd end;
  if (pid <= 0) return end;
  if (!kill) {
    // Ended, or about to: its socket closes while it ends. Given until graceUntil.
    siginfo_t info{};
    const auto ended = [&] {
      info.si_pid = 0;
      return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    };
    while (!ended()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(graceUntil - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        kill = true;
        break;
      }
      if (handle >= 0) {
        pollfd watch{handle, POLLIN, 0};
        poll(&watch, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
      } else {
        usleep(1000);
      }
    }
  }
  if (kill) {
    ::kill(pid, SIGKILL);
    end.killed = true;
  }
  // Ended (or ending by the kill): what it held is read before it is reaped, while its pid is still
  // its own.
  siginfo_t gone{};
  while (waitid(P_PID, static_cast<id_t>(pid), &gone, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  char status[40];
  std::snprintf(status, sizeof status, "/proc/%d/status", static_cast<int>(pid));
  end.ready = seccompFilters(status) > startFilters;
  rusage usage{};
  pid_t reaped = 0;
  do {
    reaped = wait4(pid, &end.status, 0, &usage);
  } while (reaped < 0 && errno == EINTR);
  end.reaped = reaped > 0;
  if (end.reaped) end.peakKB = static_cast<std::uint64_t>(usage.ru_maxrss);
  // A worker that ended of itself before the kill came did not end by it.
  if (end.reaped && !(WIFSIGNALED(end.status) && WTERMSIG(end.status) == SIGKILL)) end.killed = false;
  return end;
}

std::string describeEnd(const WorkerEnd& end, std::uint64_t addressSpace, double cpuSeconds) {
  if (!end.reaped) return "ended";
  const int status = end.status;
  if (WIFEXITED(status)) {
    switch (WEXITSTATUS(status)) {
      case kExitOutOfMemory:
        return "ran out of memory under its ceiling of " + std::to_string(addressSpace >> 20) + " MiB";
      case kExitSandboxFailed:
        // After its sandbox was in place, a status like any other.
        if (!end.ready) return "could not set up its sandbox";
        return "exited with status " + std::to_string(WEXITSTATUS(status));
      default:
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    }
  }
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    if (signal == SIGXCPU) {
      return "passed its CPU time of " + std::to_string(cpuSeconds) + " s (" + signalName(signal) + ")";
    }
    // Its own filter refuses calls with an error; this one comes from the one loaded at its start
    // (WorkerStarter).
    if (signal == SIGSYS) return "tried to stop or end itself with a signal (SIGSYS)";
    return "ended by " + signalName(signal);
  }
  return "ended";
}

bool processStopped(pid_t pid) {
  if (pid <= 0) return false;
  siginfo_t info{};
  // Left to be reported again; a stop that a SIGCONT ended is no longer reported.
  return waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid &&
         info.si_code == CLD_STOPPED;
}

double processCPUSeconds(pid_t pid, bool known, clockid_t clock) {
  timespec used{};
  if (pid <= 0 || !known || clock_gettime(clock, &used) != 0) return 0;
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

}  // namespace render

bool RenderPool::spawn(Worker& worker, std::string& why) {
  using render::closeFD;
  using render::moveAboveWorkerDescriptors;
  int pair[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    why = std::string("socketpair: ") + std::strerror(errno);
    return false;
  }
  // The worker's bitmap arena; without one, every bitmap comes in a memfd of its own.
  int arenaFD = -1;
  auto arena =
      options_.limits.arenaBytes > 0 ? render::BitmapArena::make(options_.limits.arenaBytes, arenaFD) : nullptr;
  int mailboxFD = -1;
  auto mailbox = render::makeMailbox(mailboxFD);
  int child = pair[1];
  moveAboveWorkerDescriptors(child);
  moveAboveWorkerDescriptors(arenaFD);
  moveAboveWorkerDescriptors(mailboxFD);
  if (arenaFD < 0) arena = nullptr;
  if (mailboxFD < 0) mailbox = nullptr;
  // The tests' worker carries the probes; the one users get refuses them.
  const std::string path = !options_.workerPath.empty() ? options_.workerPath
                           : options_.testJobs          ? probesWorkerPath()
                                                        : defaultWorkerPath();
  std::vector<std::string> arguments{path, "--address-space=" + std::to_string(options_.limits.addressSpace),
                                     "--cpu-seconds=" + std::to_string(options_.limits.cpuSeconds),
                                     "--parent=" + std::to_string(getpid())};
  if (!options_.sandbox) arguments.emplace_back("--no-sandbox");
  if (options_.testJobs) arguments.emplace_back("--test-jobs");
  pid_t pid = 0;
  const int spawned = starter_->start(arguments, workerEnvironment_, child, arenaFD, mailboxFD, pid);
  closeFD(child);
  closeFD(arenaFD);
  closeFD(mailboxFD);
  if (spawned != 0) {
    close(pair[0]);
    why = "cannot start " + path + ": " + std::strerror(spawned);
    return false;
  }
  // The pool's end never blocks: every wait on a worker is a poll bounded by a deadline.
  fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
  worker.socket = pair[0];
  const int handle = render::processHandle(pid);
  // Read at each job's start; found once (finding it is a system call of its own).
  worker.clockKnown = clock_getcpuclockid(pid, &worker.clock) == 0;
  std::lock_guard lock(mutex_);
  worker.handle = handle;
  worker.pid = pid;
  worker.serial = ++serials_;
  worker.answered = false;
  worker.cpuAtAnswer = 0;
  worker.lastSuspected = false;
  worker.recent = {};  // a new worker has parsed nothing
  worker.jobsHanded = 0;
  worker.firstOther = 0;
  worker.recentJobs.clear();
  worker.mailReplies = 0;
  worker.arena = std::move(arena);
  worker.mailbox = std::move(mailbox);
  ++started_;
  // The reaper watches it from now on.
  if (reaperWake_ >= 0) {
    const std::uint64_t one = 1;
    (void)!write(reaperWake_, &one, sizeof one);
  }
  return true;
}

std::string RenderPool::end(Worker& worker, bool kill, std::chrono::steady_clock::time_point graceUntil) {
  render::closeFD(worker.socket);
  if (worker.pid <= 0) {
    std::lock_guard lock(mutex_);
    render::closeFD(worker.handle);
    return "not running";
  }
  if (graceUntil == std::chrono::steady_clock::time_point{}) graceUntil = std::chrono::steady_clock::now() + kEndGrace;
  const int startFilters = starter_ ? starter_->startFilters() : 0;
  auto ended = render::endWorkerProcess(worker.pid, worker.handle, kill, graceUntil, startFilters);
  {
    std::lock_guard lock(mutex_);
    // A worker that answered a job had its sandbox in place, whatever filters it holds.
    ended.ready = ended.ready || worker.answered;
    worker.ended = ended;
    // Closed under the lock: the watcher copies it under the lock.
    render::closeFD(worker.handle);
    worker.pid = 0;
    worker.arena.reset();  // its memory goes once the bitmaps drawn there are let go
    worker.mailbox.reset();
    if (ended.reaped) endedPeakKB_ = std::max(endedPeakKB_, ended.peakKB);
  }
  return render::describeEnd(ended, options_.limits.addressSpace, options_.limits.cpuSeconds);
}

}  // namespace Vexelworks
