// Workers of one artwork each: what leaves the application (PNG, PDF and EPS bytes, by file, copy
// or drag, and the PDF the image store makes of each artwork for export) is drawn by a worker that
// has been handed no other artwork since it started, so no artwork drawn before (a grid cell that
// took its worker over) can decide another's export. Each artwork asked for gets a pool of one
// worker of its own (a RenderPool with the same limits, its deadline, CPU time, memory look at rest,
// watcher and retry on a fresh worker), kept for that artwork's next jobs (every size and form of
// one export, drawn from the document it keeps parsed); the least recently used beyond
// `Limits::ownWorkers` are ended, so the number of workers stays small however many artworks are
// exported, and one unused for `Limits::ownWorkerIdle` is ended. No more than
// `Limits::ownWorkersAtOnce` are alive at once: exports of more artworks together take turns. A
// first export of an artwork pays the start of its worker.
//
// Also here: a refusal from a shared worker (one handed other artworks since it started) is not
// believed until a worker of the artwork's own says the same; confirmed refusals are remembered (by
// artwork, kind and size), so an unreadable icon shown again costs no second worker.
//
// Trusts: nothing from the workers (each pool checks its replies, and RenderResultCheck.h what
// they carry). Checks: a pool is handed jobs of its artwork alone.
#pragma once

#include "app/service/images/RenderPool.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

namespace Vexelworks::render {

// Whether the result of a job of `kind` leaves the application (and so is drawn by a worker of its
// artwork's own).
inline bool leavesApplication(JobKind kind) { return carriesBytes(kind); }

class OwnWorkers {
 public:
  OwnWorkers(const RenderPool::Options& options, const std::vector<std::string>& workerEnvironment,
             std::shared_ptr<WorkerStarter> starter);
  ~OwnWorkers();
  OwnWorkers(const OwnWorkers&) = delete;
  OwnWorkers& operator=(const OwnWorkers&) = delete;

  // The job drawn by the worker of `artwork`'s own (started for it, or kept for it alone), and the
  // refusal that pool now remembers for it, if any.
  struct Drawn {
    vx::Result<RenderOutput> result;
    std::optional<vx::Error> remembered;
  };
  Drawn run(JobKind kind, std::span<const std::uint8_t> svg, int width, int height,
            const RenderPool::ArtworkDigest& artwork, bool kept = false);

  // Refusals a worker alone for the artwork confirmed, by artwork, kind and size.
  bool confirmedBefore(const RenderPool::ArtworkDigest& artwork, JobKind kind, int width, int height) const;
  void noteConfirmed(const RenderPool::ArtworkDigest& artwork, JobKind kind, int width, int height);

  // Counts over every pool of its own this made, the ended ones included (RenderPool's accessors).
  std::uint64_t sum(std::uint64_t (RenderPool::*counter)() const) const;
  std::vector<pid_t> pids() const;
  std::size_t kept() const;
  std::size_t peak() const;

 private:
  struct Own {
    RenderPool::ArtworkDigest artwork;
    std::shared_ptr<RenderPool> pool;
    int users = 0;
    std::uint64_t lastUsed = 0;
    std::chrono::steady_clock::time_point idleSince{};
  };
  // Ends the pools unused for Limits::ownWorkerIdle, and those a job let go beyond
  // Limits::ownWorkers, on a thread of its own that sleeps without a deadline while none is kept.
  void endIdle();
  // Ends the least recently used pools not in use beyond `most`; returns them, to be destroyed
  // outside the lock.
  std::vector<std::shared_ptr<RenderPool>> trim(std::size_t most);
  std::size_t inUse() const;
  void retire(const RenderPool& pool);

  RenderPool::Options options_;
  std::vector<std::string> workerEnvironment_;
  std::shared_ptr<WorkerStarter> starter_;  // the pool's, which made this
  mutable std::mutex mutex_;
  std::condition_variable idleWake_;
  // Woken when a pool is let go, for an artwork waiting for its turn (atOnce_).
  std::condition_variable turn_;
  std::size_t atOnce_ = 0;
  std::size_t peak_ = 0;
  bool stopping_ = false;
  std::thread ender_;
  std::vector<Own> owns_;
  std::vector<std::shared_ptr<RenderPool>> letGo_;  // trimmed after a job, for the ender to end
  bool enderWaitsForAny_ = false;                   // the ender waits with no idle end due
  std::uint64_t tick_ = 0;
  // What ended pools counted, by counter.
  std::vector<std::pair<std::uint64_t (RenderPool::*)() const, std::uint64_t>> retired_;
  using Confirmed = std::tuple<std::array<std::uint8_t, 32>, JobKind, int, int>;
  std::set<Confirmed> confirmed_;
  std::deque<Confirmed> confirmedOrder_;
};

}  // namespace Vexelworks::render
