// A worker's size between jobs, measured rather than counted: once a worker has rested after its
// jobs (kRestGrace after it was last let go, by its lane or a caller of run(); it returns its freed
// heap and lets heavy documents go when it falls asleep), its lane reads its resident size from
// the kernel (/proc/<pid>/statm), off every caller's path, once per pause rather than per cell.
// A worker above kMaxRestingBytes then is ended, and a fresh one is started for the next job. No
// artwork is blamed: what a worker holds may be any of the documents it keeps.
//
// Trusts: the kernel's word on the worker's size, never the worker's. Checks: the size is read
// while the lane holds the worker, for the process it holds.
#include "app/service/images/RenderPool.h"
#include "app/service/images/ProcText.h"
#include "app/service/images/RenderOwnWorkers.h"
#include "app/service/images/ResidentSize.h"

#include <unistd.h>

#include <cstdlib>

namespace Vexelworks {

namespace {

// How long a worker let go is given to rest before its size is looked at again: it waits for a
// next job awake for 2 ms, then returns what it can; on a busy machine it may wait for a processor
// for far longer than that.
constexpr auto kRestGrace = std::chrono::milliseconds(200);

// The resident size of process `pid` in bytes, from /proc/<pid>/statm ("size resident ...", in
// pages); none when it cannot be read (the process has ended).
std::optional<std::uint64_t> residentBytes(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(pid));
  const auto text = render::readProcText(path, 128);
  if (text.empty()) return std::nullopt;
  return render::residentBytesFromStatm(text.c_str());
}

}  // namespace

void RenderPool::noteIdle(Worker& worker) {
  bool armed = false;
  {
    std::lock_guard lock(mutex_);
    const auto index = static_cast<std::size_t>(&worker - workers_.data());
    if (worker.busy || worker.pid <= 0 || index >= restAt_.size()) return;
    armed = restAt_[index] == std::chrono::steady_clock::time_point{};
    const auto now = std::chrono::steady_clock::now();
    restAt_[index] = now + kRestGrace;
    idleEndAt_[index] = now + options_.limits.workerIdle;
  }
  // Its lane sleeps without a deadline until told; one already told looks when it wakes.
  if (armed) wake_.notify_all();
}

void RenderPool::endIfLargeAtRest(Worker& worker) {
  const auto resident = residentBytes(worker.pid);
  const bool large = resident && *resident > kMaxRestingBytes;
  if (large) end(worker, true);
  std::lock_guard lock(mutex_);
  ++restLooks_;
  if (large) ++endedAtRest_;
}

std::uint64_t RenderPool::restLooks() const {
  const std::uint64_t own = own_->sum(&RenderPool::restLooks);
  std::lock_guard lock(mutex_);
  return restLooks_ + own;
}

std::uint64_t RenderPool::workersEndedAtRest() const {
  const std::uint64_t own = own_->sum(&RenderPool::workersEndedAtRest);
  std::lock_guard lock(mutex_);
  return endedAtRest_ + own;
}

void RenderPool::endUnused(Worker& worker) {
  end(worker, false);
  std::lock_guard lock(mutex_);
  ++endedIdle_;
}

std::uint64_t RenderPool::workersEndedIdle() const {
  std::lock_guard lock(mutex_);
  return endedIdle_;
}

std::uint64_t RenderPool::spareTrials() const {
  std::lock_guard lock(mutex_);
  return spareTrials_;
}

}  // namespace Vexelworks
