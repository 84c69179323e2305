#include "app/service/images/RenderBlame.h"

#include "app/service/images/ProcText.h"
#include "app/service/images/RenderProtocol.h"
#include "app/service/images/RenderWorkerProcess.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace Vexelworks::render {

bool workerMayRaise(int signal) {
  // SIGPIPE and SIGSYS the kernel raises on a worker (a write to a socket it shut, a call its
  // filter refuses); 0 is no signal a process can end by.
  if (signal == SIGPIPE || signal == SIGSYS) return true;
  return signal != 0 &&
         std::find(kWorkerSelfSignals.begin(), kWorkerSelfSignals.end(), signal) != kWorkerSelfSignals.end();
}

Fault faultOfEnd(const WorkerEnd& end) {
  // Not reaped: the pool's own wait failed.
  if (!end.reaped) return Fault::notItsOwn;
  // Before its sandbox was in place a worker has read no artwork, though one may wait on its
  // socket: an end then (an exit for a sandbox that could not be set up or a protocol step of the
  // pool's, a crash in its warm-up) is its start's, never an artwork's.
  if (!end.ready) return Fault::notItsOwn;
  // Killed here after its socket closed while it ran on: what no worker drawing does.
  if (end.killed) return Fault::itsOwn;
  const int status = end.status;
  if (WIFEXITED(status)) {
    // Every exit is the artwork's, whatever status it claims; the memory ceiling's took time.
    return WEXITSTATUS(status) == kExitOutOfMemory ? Fault::itsOwn : Fault::itsOwnSeenAtOnce;
  }
  if (WIFSIGNALED(status)) {
    switch (WTERMSIG(status)) {
      case SIGXCPU:  // its CPU time
      case SIGSEGV:
      case SIGBUS:
      case SIGABRT:  // librsvg's panics, glib's assertions
      case SIGILL:
      case SIGFPE:
      case SIGTRAP:
        return Fault::itsOwn;
      default:
        // SIGKILL not sent here (the out-of-memory killer, a user), SIGTERM, SIGHUP, SIGINT, ...: no
        // worker can raise these on itself.
        return workerMayRaise(WTERMSIG(status)) ? Fault::itsOwnSeenAtOnce : Fault::notItsOwn;
    }
  }
  return Fault::notItsOwn;
}

SchedulerTimes schedulerTimes(pid_t pid) {
  SchedulerTimes times;
  if (pid <= 0) return times;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  DIR* const tasks = opendir(path);
  if (tasks == nullptr) return times;
  bool any = false;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    // "run-ns wait-ns timeslices": time on a processor, time runnable on a run queue.
    std::snprintf(path, sizeof path, "/proc/%d/task/%.16s/schedstat", static_cast<int>(pid), entry->d_name);
    const auto stats = readProcText(path);
    unsigned long long ran = 0;
    unsigned long long waited = 0;
    if (std::sscanf(stats.c_str(), "%llu %llu", &ran, &waited) != 2) continue;
    any = true;
    times.ran += static_cast<double>(ran) / 1e9;
    times.waited += static_cast<double>(waited) / 1e9;
    // The state follows the name in parentheses, which may itself hold any character.
    std::snprintf(path, sizeof path, "/proc/%d/task/%.16s/stat", static_cast<int>(pid), entry->d_name);
    const auto stat = readProcText(path);
    const auto close = stat.rfind(')');
    const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
    if (state == 'R') times.runnable = true;
    if (state == 'D') times.inDiskWait = true;
  }
  closedir(tasks);
  // A kernel without scheduler statistics shows zeros for every thread that has run.
  times.known = any && (times.ran > 0 || times.waited > 0);
  return times;
}

bool busyWithNoJob(pid_t pid, double idleCPU, std::chrono::steady_clock::duration sinceAnswer) {
  if (idleCPU > kIdleProcessorSeconds) return true;
  if (sinceAnswer < kBusySince) return false;
  const double since = std::chrono::duration<double>(sinceAnswer).count();
  return idleCPU >= since * 0.8 && schedulerTimes(pid).runnable;
}

bool spinsWithNoJob(pid_t pid, std::chrono::steady_clock::duration over) {
  const auto first = schedulerTimes(pid);
  if (!first.known || !first.runnable) return false;
  for (int look = 0; look < 10; ++look) {
    std::this_thread::sleep_for(over / 10);
    if (!schedulerTimes(pid).runnable) return false;
  }
  return schedulerTimes(pid).ran > first.ran;
}

bool JobLook::asleep(pid_t pid) {
  const auto now = std::chrono::steady_clock::now();
  const auto times = schedulerTimes(pid);
  if (!times.known) return false;
  if (!looked_) {
    looked_ = true;
    first_ = times;
    firstAt_ = now;
  }
  const double busy = times.ran + times.waited;
  if (times.runnable) {
    ++runnableLooks_;
  } else if (!times.inDiskWait) {
    ++asleepLooks_;
  }
  // Runnable (running, or waiting for a processor), more than the wake-ups of threads with nothing
  // to do, or a wait for the disk (a page of its program or a font read in): not asleep.
  constexpr double kWakeUps = 0.005;
  if (busySince_ == std::chrono::steady_clock::time_point{} || times.runnable || times.inDiskWait ||
      busy - busy_ > kWakeUps) {
    busy_ = busy;
    busySince_ = now;
    return false;
  }
  return now - busySince_ >= asleepAfter_;
}

bool JobLook::starved(pid_t pid, double spent, std::chrono::duration<double> allowed, double starvedBelow) {
  if (spent >= allowed.count() * starvedBelow) return false;
  (void)asleep(pid);
  // Without the kernel's word, the clock alone: too little of the processor reads as starved.
  if (!looked_) return true;
  // Since it was first looked at (the wait's first sleep): found runnable at least as often as
  // asleep (a wait for a processor is counted only once it ends, so what the looks found counts
  // too), or, of the time it did not run, it spent most waiting for a processor: starved. Else it
  // slept, free to run: its own doing.
  if (runnableLooks_ >= asleepLooks_) return true;
  const auto times = schedulerTimes(pid);
  const double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - firstAt_).count();
  const double notRunning = window - (times.ran - first_.ran);
  return times.known && times.waited - first_.waited >= notRunning / 2;
}

double JobLook::queueWait(pid_t pid) const {
  if (!looked_) return 0;
  const auto times = schedulerTimes(pid);
  return times.known ? std::max(0.0, times.waited - first_.waited) : 0;
}

bool Strikes::strike(const ArtworkDigest& artwork, const vx::Error& error, bool alone) {
  std::lock_guard lock(mutex_);
  const bool before = !struck_.insert(artwork).second;
  if (!alone) return false;
  // Proven on a worker that had been handed nothing else, after a strike before: refused from now on.
  if (before) {
    refused_.emplace(artwork, error);
    return true;
  }
  provenOnce_.insert(artwork);
  return false;
}

void Strikes::cleared(const ArtworkDigest& artwork) {
  std::lock_guard lock(mutex_);
  if (!provenOnce_.contains(artwork)) struck_.erase(artwork);
}

bool Strikes::suspected(const ArtworkDigest& artwork) const {
  std::lock_guard lock(mutex_);
  return struck_.contains(artwork);
}

void Strikes::remember(const ArtworkDigest& artwork, const vx::Error& error) {
  std::lock_guard lock(mutex_);
  refused_.emplace(artwork, error);
}

std::optional<vx::Error> Strikes::refusal(const ArtworkDigest& artwork) const {
  std::lock_guard lock(mutex_);
  const auto found = refused_.find(artwork);
  if (found == refused_.end()) return std::nullopt;
  return found->second;
}

}  // namespace Vexelworks::render
