#include "app/service/images/RenderWorkerProcess.h"

#include "app/service/images/RenderPool.h"
#include "app/service/images/RenderProtocol.h"
#include "app/service/images/RenderSharedMemory.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <spawn.h>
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
#include <future>
#include <map>
#include <set>
#include <string_view>

extern char** environ;

namespace Vexelworks {

namespace render {

namespace {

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

// The filter WorkerStarter's thread carries (and each worker inherits): a kill, tkill, tgkill,
// rt_sigqueueinfo, rt_tgsigqueueinfo or pidfd_send_signal whose signal is not one a crash raises
// (nor 0, a look, nor the C library's own two) ends the caller by SIGSYS. A worker signals no
// other process (its own filter), so it is its own stop or end that is refused. Calls of other
// architectures go on to the worker's own filter, which refuses them all. This thread only.
bool refuseSelfSignals() {
  constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
  constexpr std::uint32_t kEnd = SECCOMP_RET_KILL_PROCESS;
  // A crash's signals, SIGCHLD, SIGCONT, SIGURG, SIGWINCH (ignored), the C library's cancellation
  // and set-ID signals (32, 33); the rest stop or end a process by default.
  constexpr std::uint32_t kRaisable[] = {0,       SIGILL, SIGTRAP, SIGABRT, SIGBUS,   SIGFPE, SIGSEGV, SIGCHLD,
                                         SIGCONT, SIGURG, SIGXCPU, SIGXFSZ, SIGWINCH, 32,     33};
  constexpr std::uint32_t kCount = sizeof kRaisable / sizeof kRaisable[0];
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
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kRaisable[i], static_cast<std::uint8_t>(kCount - i), 0));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, kEnd));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, kAllow));
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  // Without no_new_privs an unprivileged thread may not load a filter; it is this thread's alone,
  // and passes to the workers (which set it themselves too).
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

}  // namespace

WorkerStarter::WorkerStarter() {
  std::promise<bool> ready;
  auto filtered = ready.get_future();
  thread_ = std::thread([this, &ready] {
    ready.set_value(refuseSelfSignals());
    run();
  });
  filtered_ = filtered.get();
}

WorkerStarter::~WorkerStarter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void WorkerStarter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || task_; });
    if (!task_) return;
    task_();
    task_ = nullptr;
    wake_.notify_all();
  }
}

int WorkerStarter::start(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                         int socket, int arena, int mailbox, pid_t& pid) {
  int started = ECHILD;
  bool done = false;
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [&] { return !task_ || stopping_; });
  if (stopping_) return ECHILD;
  task_ = [&] {
    started = startWorkerProcess(arguments, environment, socket, arena, mailbox, pid);
    done = true;
  };
  wake_.notify_all();
  wake_.wait(lock, [&] { return done; });
  return started;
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
                       int socket, int arena, int mailbox, pid_t& pid) {
  if (socket < 0 || arguments.empty()) return EMFILE;
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv;
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, socket, kWorkerSocketFD);
  if (arena >= 0) posix_spawn_file_actions_adddup2(&actions, arena, kWorkerArenaFD);
  if (mailbox >= 0) posix_spawn_file_actions_adddup2(&actions, mailbox, kWorkerMailboxFD);
  std::vector<std::string> entries = environment;
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const int spawned = posix_spawn(&pid, copies.front().c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned;
}

int processHandle(pid_t pid) { return pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1; }

namespace {

// The seccomp filters the process `pid` holds (ended, not yet reaped, it still holds them); -1 when
// they cannot be read.
int seccompFilters(pid_t pid) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::string text(4096, '\0');
  ssize_t got = 0;
  do {
    got = read(fd, text.data(), text.size());
  } while (got < 0 && errno == EINTR);
  close(fd);
  if (got <= 0) return -1;
  text.resize(static_cast<std::size_t>(got));
  const auto at = text.find("Seccomp_filters:");
  if (at == std::string::npos) return -1;
  return std::atoi(text.c_str() + at + std::strlen("Seccomp_filters:"));
}

}  // namespace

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
  end.ready = seccompFilters(pid) > startFilters;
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
    // Its own filter refuses calls with an error; this one comes from the starter's (WorkerStarter).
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
  // The filters a worker starts with: the starter's, when it has one.
  const int startFilters = starter_ && starter_->refusesSelfSignals() ? 1 : 0;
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
