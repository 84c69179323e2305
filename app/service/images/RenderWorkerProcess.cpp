#include "app/service/images/RenderWorkerProcess.h"

#include "app/service/images/RenderPool.h"
#include "app/service/images/RenderProtocol.h"
#include "app/service/images/RenderSharedMemory.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <cstring>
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

}  // namespace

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

WorkerEnd endWorkerProcess(pid_t pid, int handle, bool kill, std::chrono::steady_clock::time_point graceUntil) {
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

Fault faultOf(const WorkerEnd& end) {
  if (!end.reaped) return Fault::outside;
  // Killed here after its socket closed while it ran on: what no worker drawing does.
  if (end.killed) return Fault::artwork;
  const int status = end.status;
  // An exit of its own mid-job: the memory ceiling, or a library ending the process.
  if (WIFEXITED(status)) return Fault::artwork;
  if (!WIFSIGNALED(status)) return Fault::outside;
  switch (WTERMSIG(status)) {
    case SIGXCPU:  // its CPU time
    case SIGSEGV:
    case SIGBUS:
    case SIGABRT:  // librsvg's panics, glib's assertions
    case SIGILL:
    case SIGFPE:
    case SIGTRAP:
    case SIGSYS:  // a call the sandbox ends the worker for
      return Fault::artwork;
    default:  // SIGKILL not sent here (the out-of-memory killer, a user), SIGTERM, SIGINT, ...
      return Fault::outside;
  }
}

std::string describeEnd(const WorkerEnd& end, std::uint64_t addressSpace, double cpuSeconds) {
  if (!end.reaped) return "ended";
  const int status = end.status;
  if (WIFEXITED(status)) {
    switch (WEXITSTATUS(status)) {
      case kExitOutOfMemory:
        return "ran out of memory under its ceiling of " + std::to_string(addressSpace >> 20) + " MiB";
      case kExitSandboxFailed:
        return "could not set up its sandbox";
      default:
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    }
  }
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    if (signal == SIGXCPU) {
      return "passed its CPU time of " + std::to_string(cpuSeconds) + " s (" + signalName(signal) + ")";
    }
    return "ended by " + signalName(signal);
  }
  return "ended";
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
                           : options_.testJobs          ? defaultWorkerPath() + "-probes"
                                                        : defaultWorkerPath();
  std::vector<std::string> arguments{path, "--address-space=" + std::to_string(options_.limits.addressSpace),
                                     "--cpu-seconds=" + std::to_string(options_.limits.cpuSeconds)};
  if (!options_.sandbox) arguments.emplace_back("--no-sandbox");
  if (options_.testJobs) arguments.emplace_back("--test-jobs");
  pid_t pid = 0;
  const int spawned = render::startWorkerProcess(arguments, workerEnvironment_, child, arenaFD, mailboxFD, pid);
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
  worker.handle = render::processHandle(pid);
  // Read at each job's start; found once (finding it is a system call of its own).
  worker.clockKnown = clock_getcpuclockid(pid, &worker.clock) == 0;
  std::lock_guard lock(mutex_);
  worker.pid = pid;
  worker.recent = {};  // a new worker has parsed nothing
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

void RenderPool::reap() {
  // Its own pidfds, by process: the holder of a worker closes the worker's own when it ends it.
  std::map<pid_t, int> watched;
  // Workers seen ended while held: their holder finds the end (the socket closes); looked at again
  // shortly, in case it let the worker go without.
  std::set<pid_t> held;
  for (;;) {
    std::vector<pid_t> running;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      for (const auto& worker : workers_) {
        if (worker.pid > 0) running.push_back(worker.pid);
      }
    }
    for (auto entry = watched.begin(); entry != watched.end();) {
      if (std::find(running.begin(), running.end(), entry->first) != running.end()) {
        ++entry;
        continue;
      }
      close(entry->second);
      entry = watched.erase(entry);
    }
    for (const pid_t pid : running) {
      if (watched.contains(pid)) continue;
      if (const int handle = render::processHandle(pid); handle >= 0) watched.emplace(pid, handle);
    }
    std::vector<pollfd> watches{{reaperWake_, POLLIN, 0}};
    std::vector<pid_t> pids{0};
    for (const auto& [pid, handle] : watched) {
      if (held.contains(pid)) continue;
      watches.push_back({handle, POLLIN, 0});
      pids.push_back(pid);
    }
    const int timeout = held.empty() ? -1 : 5;
    held.clear();
    if (poll(watches.data(), watches.size(), timeout) < 0) continue;
    if ((watches[0].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      (void)!read(reaperWake_, &count, sizeof count);
    }
    for (std::size_t i = 1; i < watches.size(); ++i) {
      if ((watches[i].revents & POLLIN) == 0) continue;
      Worker* ended = nullptr;
      {
        std::lock_guard lock(mutex_);
        for (auto& worker : workers_) {
          if (worker.pid != pids[i]) continue;
          if (worker.busy) {
            held.insert(pids[i]);
          } else {
            worker.busy = true;
            ended = &worker;
          }
          break;
        }
      }
      if (ended == nullptr) continue;
      // Ended while no one held it (a kill from outside between jobs): reaped now, not when the
      // next job finds it gone; that job starts a fresh worker.
      end(*ended, false);
      {
        std::lock_guard lock(mutex_);
        ended->busy = false;
      }
      wake_.notify_all();
    }
  }
  for (const auto& [pid, handle] : watched) close(handle);
}

std::string RenderPool::end(Worker& worker, bool kill, std::chrono::steady_clock::time_point graceUntil) {
  render::closeFD(worker.socket);
  if (worker.pid <= 0) {
    render::closeFD(worker.handle);
    return "not running";
  }
  if (graceUntil == std::chrono::steady_clock::time_point{}) graceUntil = std::chrono::steady_clock::now() + kEndGrace;
  const auto ended = render::endWorkerProcess(worker.pid, worker.handle, kill, graceUntil);
  render::closeFD(worker.handle);
  worker.ended = ended;
  {
    std::lock_guard lock(mutex_);
    worker.pid = 0;
    worker.arena.reset();  // its memory goes once the bitmaps drawn there are let go
    worker.mailbox.reset();
    if (ended.reaped) endedPeakKB_ = std::max(endedPeakKB_, ended.peakKB);
  }
  return render::describeEnd(ended, options_.limits.addressSpace, options_.limits.cpuSeconds);
}

}  // namespace Vexelworks
