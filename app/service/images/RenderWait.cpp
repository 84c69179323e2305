#include "app/service/images/RenderWait.h"

#include "app/service/images/RenderPool.h"
#include "app/service/images/RenderSharedMemory.h"
#include "app/service/images/RenderSpin.h"
#include "app/service/images/RenderWorkerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace Vexelworks::render {

namespace {

// Milliseconds left until `deadline`, rounded up so a wait never ends just before it; 0 once
// passed.
int millisecondsUntil(WaitClock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - WaitClock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
}

}  // namespace

bool waitFor(int socket, short events, WaitClock::time_point deadline) {
  for (;;) {
    pollfd watch{socket, events, 0};
    const int timeout = millisecondsUntil(deadline);
    const int ready = poll(&watch, 1, timeout);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
    if (timeout == 0 || WaitClock::now() >= deadline) return false;
  }
}

bool sendWithin(int socket, const iovec* parts, std::size_t count, std::span<const int> fds,
                WaitClock::time_point deadline, bool& timedOut) {
  timedOut = false;
  for (;;) {
    if (sendRecord(socket, parts, count, fds, MSG_DONTWAIT)) return true;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (!waitFor(socket, POLLOUT, deadline)) {
      timedOut = WaitClock::now() >= deadline;
      return false;
    }
  }
}

ssize_t receiveWithin(int socket, void* buffer, std::size_t size, int& fd, WaitClock::time_point deadline,
                      bool& timedOut) {
  timedOut = false;
  for (;;) {
    const ssize_t got = receiveRecord(socket, buffer, size, fd, MSG_DONTWAIT);
    if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return got;
    if (!waitFor(socket, POLLIN, deadline)) {
      timedOut = WaitClock::now() >= deadline;
      errno = EAGAIN;
      return -1;
    }
  }
}

WaitEnd waitForReply(const ReplyWait& wait, std::uint64_t& rung) {
  Mailbox* const box = wait.box;
  bool toldLong = !wait.longRunning;
  const auto replied = [&] { return box != nullptr && box->replies.load(std::memory_order_acquire) == wait.number; };
  // The pool's flag taken back after a sleep; a doorbell the worker rang for it (having taken the
  // flag) is read, and waited for until the deadline: a worker that takes the flag and rings
  // nothing holds no one past it.
  enum class Bell { none, read, lost, late };
  const auto awake = [&] {
    if (box == nullptr || box->poolAsleep.exchange(0) != 0) return Bell::none;
    // Room for more than a doorbell, so that a longer record is seen for what it is.
    std::uint8_t bell[8] = {};
    int carried = -1;
    bool timedOut = false;
    const ssize_t got = receiveWithin(wait.socket, bell, sizeof bell, carried, wait.deadline, timedOut);
    const bool withDescriptor = carried >= 0;
    closeFD(carried);
    if (timedOut) return Bell::late;
    if (got == 1 && bell[0] == kDoorbell && !withDescriptor) {
      ++rung;
      return Bell::read;
    }
    // Anything else is not the worker's to send; a worker that ended after answering sends none.
    return got == 0 ? Bell::none : Bell::lost;
  };
  const auto afterAwake = [](Bell bell) -> std::optional<WaitEnd> {
    if (bell == Bell::lost) return WaitEnd::doorbellLost;
    if (bell == Bell::late) return WaitEnd::deadline;
    return std::nullopt;
  };
  Mailbox* const cpus = box != nullptr ? box : wait.processors;
  const auto besideWorker = [&] { return cpus != nullptr && sharingProcessor(cpus->poolCPU, cpus->workerCPU); };
  spinUntil(wait.socket, wait.spin, replied, besideWorker);
  for (;;) {
    if (replied()) return WaitEnd::mailbox;
    const auto now = WaitClock::now();
    if (now >= wait.deadline) return WaitEnd::deadline;
    auto until = wait.deadline;
    if (!toldLong) {
      if (now >= wait.longAt) {
        toldLong = true;
        wait.longRunning();
      } else {
        until = std::min(until, wait.longAt);
      }
    }
    if (box != nullptr) {
      box->poolAsleep.store(1);
      if (replied()) {
        if (const auto ended = afterAwake(awake())) return *ended;
        return WaitEnd::mailbox;
      }
    }
    if (wait.watch) until = std::min(until, WaitClock::now() + kWatchEvery);
    pollfd watch{wait.socket, POLLIN, 0};
    const int ready = poll(&watch, 1, millisecondsUntil(until));
    const int pollError = errno;
    if (const auto ended = afterAwake(awake())) return *ended;
    if (ready < 0 && pollError != EINTR) return WaitEnd::failed;
    if (ready == 0 && wait.watch && !replied()) {
      if (const auto seen = wait.watch()) return *seen;
    }
    // A record other than the doorbell (read above): the reply on the socket, or the worker gone.
    if (ready > 0) {
      if (box == nullptr) return WaitEnd::socket;
      pollfd more{wait.socket, POLLIN, 0};
      if (poll(&more, 1, 0) > 0) return WaitEnd::socket;
    }
  }
}

}  // namespace Vexelworks::render

namespace Vexelworks {

namespace {

// How often free workers are looked at: often for a while after their last job, rarely after.
constexpr auto kLookEvery = std::chrono::milliseconds(100);
constexpr auto kLookRarelyEvery = std::chrono::milliseconds(1000);
constexpr auto kLookOftenFor = std::chrono::seconds(5);

// A worker as the watcher follows it: its place in the pool and its serial, never its pid alone (a
// pid freed by one worker may be the next one's).
struct Identity {
  std::size_t index = 0;
  std::uint64_t serial = 0;
  auto operator<=>(const Identity&) const = default;
};

// The watcher's own bookkeeping, per worker process: its pidfd (the watcher's own, opened from the
// worker's under the pool's lock, so it is that process's whatever its pid becomes), and, while
// free, the jobs it had been handed when first seen free and when.
struct Watched {
  int handle = -1;
  std::uint64_t jobs = 0;
  std::chrono::steady_clock::time_point since{};
};

}  // namespace

void RenderPool::watch() {
  using Clock = std::chrono::steady_clock;
  std::map<Identity, Watched> watched;
  // Workers seen ended while held: their holder finds the end (the socket closes); looked at again
  // shortly, in case it let the worker go without.
  std::set<Identity> held;
  for (;;) {
    struct Seen {
      Identity who;
      pid_t pid;
      int socket;
      bool free;
      std::uint64_t jobs;
      double idleCPU;
      Clock::duration sinceAnswer;
      int handle;  // a copy of its pidfd, for one the watcher does not follow yet
    };
    std::vector<Seen> seen;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      ++watchPasses_;
      for (std::size_t index = 0; index < workers_.size(); ++index) {
        const auto& worker = workers_[index];
        if (worker.pid <= 0) continue;
        const Identity who{index, worker.serial};
        // Its socket and clock are its holder's to change while it is held.
        const bool free = !worker.busy;
        // Its pidfd is closed only under this lock: copied here, it is this process's.
        const int handle = watched.contains(who) || worker.handle < 0 ? -1 : fcntl(worker.handle, F_DUPFD_CLOEXEC, 0);
        double idle = 0;
        Clock::duration since{};
        if (free && worker.answered) {
          idle = render::processCPUSeconds(worker.pid, worker.clockKnown, worker.clock) - worker.cpuAtAnswer;
          since = Clock::now() - worker.answeredAt;
        }
        seen.push_back({who, worker.pid, free ? worker.socket : -1, free, worker.jobsHanded, idle, since, handle});
      }
    }
    // Workers gone (or replaced: another serial) are forgotten, their pidfds closed.
    for (auto entry = watched.begin(); entry != watched.end();) {
      const bool running =
          std::any_of(seen.begin(), seen.end(), [&](const Seen& one) { return one.who == entry->first; });
      if (running) {
        ++entry;
        continue;
      }
      render::closeFD(entry->second.handle);
      entry = watched.erase(entry);
    }
    const auto now = Clock::now();
    std::vector<pollfd> watches{{reaperWake_, POLLIN, 0}};
    std::vector<Identity> whose{{}};
    // Running workers are looked at now and then whatever happens: one let go after a job wakes
    // no one.
    int timeout = held.empty() ? (seen.empty() ? -1 : static_cast<int>(kLookRarelyEvery.count())) : 5;
    for (auto& one : seen) {
      auto [entry, added] = watched.try_emplace(one.who);
      if (added) {
        entry->second.handle = one.handle;
      } else {
        render::closeFD(one.handle);
      }
      Watched& watching = entry->second;
      if (!held.contains(one.who) && watching.handle >= 0) {
        watches.push_back({watching.handle, POLLIN, 0});
        whose.push_back(one.who);
      }
      // A worker that has drawn nothing yet may still be warming up; one held is its holder's.
      if (!one.free || one.jobs == 0) continue;
      if (watching.jobs != one.jobs) watching = {watching.handle, one.jobs, now};
      watches.push_back({one.socket, POLLIN, 0});
      whose.push_back(one.who);
      const auto every = now - watching.since < kLookOftenFor ? kLookEvery : kLookRarelyEvery;
      timeout = std::min(timeout, static_cast<int>(every.count()));
      lookAtFree(one.who.index, one.who.serial, one.jobs, one.pid, one.idleCPU, one.sinceAnswer);
    }
    held.clear();
    if (poll(watches.data(), watches.size(), timeout) < 0) continue;
    if ((watches[0].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      (void)!read(reaperWake_, &count, sizeof count);
    }
    for (std::size_t i = 1; i < watches.size(); ++i) {
      if (watches[i].revents == 0) continue;
      const auto& who = whose[i];
      const bool isHandle = watched.contains(who) && watched[who].handle == watches[i].fd;
      if (isHandle || (watches[i].revents & (POLLHUP | POLLERR)) != 0) {
        if (!endedFree(who.index, who.serial)) held.insert(who);
      } else {
        blameFree(who.index, who.serial, "sent a record while it had no job");
      }
    }
  }
  for (auto& [who, watching] : watched) render::closeFD(watching.handle);
}

void RenderPool::lookAtFree(std::size_t index, std::uint64_t serial, std::uint64_t jobs, pid_t pid, double idleCPU,
                            std::chrono::steady_clock::duration sinceAnswer) {
  if (render::processStopped(pid)) {
    // It cannot stop itself (the starter's filter): someone else did. Ended, nothing blamed.
    blameFree(index, serial, "was stopped while it had no job", jobs, false);
  } else if (render::busyWithNoJob(pid, idleCPU, sinceAnswer)) {
    blameFree(index, serial, "used the processor while it had no job", jobs);
  }
}

RenderPool::Worker* RenderPool::claimFree(std::size_t index, std::uint64_t serial, std::optional<std::uint64_t> jobs) {
  std::lock_guard lock(mutex_);
  if (index >= workers_.size()) return nullptr;
  auto& worker = workers_[index];
  // Another process now, taken, or handed a job since it was looked at (what was seen may be that
  // job's).
  if (worker.pid <= 0 || worker.serial != serial || worker.busy || (jobs && worker.jobsHanded != *jobs)) {
    return nullptr;
  }
  worker.busy = true;
  return &worker;
}

void RenderPool::letGo(Worker& worker) {
  {
    std::lock_guard lock(mutex_);
    worker.busy = false;
  }
  wake_.notify_all();
}

bool RenderPool::endedFree(std::size_t index, std::uint64_t serial) {
  Worker* const worker = claimFree(index, serial);
  if (worker == nullptr) return false;
  // Ended (or ending: its socket closed) while no one held it: reaped now, not when the next job
  // finds it gone; that job starts a fresh worker. An end of its own doing after a job counts
  // against the artwork it parsed last.
  blameIdle(*worker, "", false);
  letGo(*worker);
  return true;
}

void RenderPool::blameFree(std::size_t index, std::uint64_t serial, const std::string& what,
                           std::optional<std::uint64_t> jobs, bool blame) {
  Worker* const worker = claimFree(index, serial, jobs);
  if (worker == nullptr) return;
  // Looked at again once held: with no job in flight, whatever it did is unasked.
  const bool sent = what != "sent a record while it had no job" || sentUnasked(*worker);
  if (sent) blameIdle(*worker, what, true, blame);
  letGo(*worker);
}

std::uint64_t RenderPool::watchPasses() const {
  std::lock_guard lock(mutex_);
  return watchPasses_;
}

bool RenderPool::idleWithinShare(Worker& worker) {
  double cpuThen = 0;
  std::chrono::steady_clock::time_point then{};
  {
    std::lock_guard lock(mutex_);
    // Handed its next job soon after its answer (an export's next size, a page's next cell): what
    // it did meanwhile is seen by the watcher, or by that job (spentFarMore).
    if (!worker.answered || std::chrono::steady_clock::now() - worker.answeredAt < render::kBusySince) return true;
    cpuThen = worker.cpuAtAnswer;
    then = worker.answeredAt;
  }
  const double idle = render::processCPUSeconds(worker.pid, worker.clockKnown, worker.clock) - cpuThen;
  if (!render::busyWithNoJob(worker.pid, idle, std::chrono::steady_clock::now() - then)) return true;
  blameIdle(worker, "used the processor while it had no job");
  return false;
}

void RenderPool::blameIdle(Worker& worker, const std::string& what, bool kill, bool blame) {
  std::uint64_t jobs = 0;
  ArtworkDigest artwork{};
  bool alone = false;
  {
    std::lock_guard lock(mutex_);
    jobs = worker.jobsHanded;
    artwork = worker.lastArtwork;
    alone = worker.firstOther == 0;
  }
  const std::string how = end(worker, kill);
  // Killed here for what it did, or ended of itself by its own doing.
  const auto fault = render::faultOfEnd(worker.ended);
  const bool blamed = blame && (kill || fault == render::Fault::itsOwn || fault == render::Fault::itsOwnSeenAtOnce);
  if (jobs == 0 || !blamed) return;
  const std::string description = kill ? what + " and was killed (" + how + ")" : how + " while it had no job";
  strikes_.strike(
      artwork, poolError(kSVGDocumentWorkerRefused, "The artwork was refused: its render worker " + description + "."),
      alone);
}

}  // namespace Vexelworks
