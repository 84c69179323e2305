#include "app/service/images/RenderOwnWorkers.h"

#include "platform/foundation/HostInfo.h"

#include <algorithm>

namespace Vexelworks {

namespace render {

namespace {

// Confirmed refusals remembered: far more than the icons of a few pages.
constexpr std::size_t kConfirmedKept = 4096;

// What a pool counts that the pool which made pools of their own adds up.
constexpr std::uint64_t (RenderPool::*kCounters[])() const = {
    &RenderPool::workersStarted,     &RenderPool::jobsSent,    &RenderPool::jobsRunByCallers,
    &RenderPool::jobsThroughMailbox, &RenderPool::repliesRung, &RenderPool::documentsReused,
    &RenderPool::bitmapsInArena,     &RenderPool::restLooks,   &RenderPool::workersEndedAtRest,
    &RenderPool::workerPeakKB};

}  // namespace

OwnWorkers::OwnWorkers(const RenderPool::Options& options, const std::vector<std::string>& workerEnvironment,
                       std::shared_ptr<WorkerStarter> starter)
    : options_(options), workerEnvironment_(workerEnvironment), starter_(std::move(starter)) {
  // One worker each, drawing nothing but its artwork's jobs: no spare (its trials would draw on a
  // worker of their own anyway), and no arena (bitmaps come here only to confirm a refusal).
  options_.limits.workers = 1;
  options_.limits.spareWorker = false;
  options_.limits.arenaBytes = 0;
  for (const auto counter : kCounters) retired_.emplace_back(counter, 0);
  int atOnce = options.limits.ownWorkersAtOnce;
  if (atOnce <= 0) atOnce = std::max(vx::HostInfo::processorCount(), options.limits.ownWorkers);
  atOnce_ = static_cast<std::size_t>(std::max(1, atOnce));
}

OwnWorkers::~OwnWorkers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  idleWake_.notify_all();
  turn_.notify_all();
  if (ender_.joinable()) ender_.join();
}

void OwnWorkers::endIdle() {
  const auto idle = options_.limits.ownWorkerIdle;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const auto now = std::chrono::steady_clock::now();
    // Those a job let go beyond Limits::ownWorkers, ended here rather than on the caller's thread.
    std::vector<std::shared_ptr<RenderPool>> ending = std::move(letGo_);
    letGo_.clear();
    auto next = std::chrono::steady_clock::time_point::max();
    for (auto own = owns_.begin(); own != owns_.end();) {
      if (own->users == 0 && now - own->idleSince >= idle) {
        retire(*own->pool);
        ending.push_back(std::move(own->pool));
        own = owns_.erase(own);
        continue;
      }
      if (own->users == 0) next = std::min(next, own->idleSince + idle);
      ++own;
    }
    if (!ending.empty()) {
      lock.unlock();
      ending.clear();
      lock.lock();
      continue;
    }
    if (next == std::chrono::steady_clock::time_point::max()) {
      enderWaitsForAny_ = true;
      idleWake_.wait(lock);
      enderWaitsForAny_ = false;
    } else {
      idleWake_.wait_until(lock, next);
    }
  }
}

OwnWorkers::Drawn OwnWorkers::run(JobKind kind, std::span<const std::uint8_t> svg, int width, int height,
                                  const RenderPool::ArtworkDigest& artwork, bool kept) {
  std::shared_ptr<RenderPool> pool;
  std::vector<std::shared_ptr<RenderPool>> making;  // pools ended to make room, destroyed unlocked
  {
    std::unique_lock lock(mutex_);
    const auto mine = [&] {
      return std::find_if(owns_.begin(), owns_.end(), [&](const Own& kept) { return kept.artwork == artwork; });
    };
    // Its turn: fewer than atOnce_ pools in use, or one of its artwork made meanwhile.
    turn_.wait(lock, [&] { return stopping_ || inUse() < atOnce_ || mine() != owns_.end(); });
    auto own = mine();
    if (own == owns_.end()) {
      // Room for it among those alive, the least recently used at rest ended; then made without
      // starting anything: its worker starts with its first job.
      // Those let go and not yet ended count as alive: ended now, with them.
      making = std::move(letGo_);
      letGo_.clear();
      for (auto& ending : trim(atOnce_ - 1)) making.push_back(std::move(ending));
      owns_.push_back(Own{artwork, std::shared_ptr<RenderPool>(
                                       new RenderPool(options_, workerEnvironment_, RenderPool::Role::own, starter_))});
      own = std::prev(owns_.end());
      peak_ = std::max(peak_, owns_.size());
    }
    ++own->users;
    own->lastUsed = ++tick_;
    pool = own->pool;
    if (!ender_.joinable()) ender_ = std::thread([this] { endIdle(); });
  }
  making.clear();
  Drawn drawn{pool->runKnown(kind, svg, width, height, artwork, kept), std::nullopt};
  if (!drawn.result.ok()) drawn.remembered = pool->refusalOf(artwork);
  bool enderHasWork = false;
  {
    std::lock_guard lock(mutex_);
    bool idle = false;
    for (auto& own : owns_) {
      if (own.pool != pool) continue;
      if (--own.users == 0) {
        own.idleSince = std::chrono::steady_clock::now();
        idle = true;
      }
    }
    // Ended by the ender's thread: a pool's end waits for its threads and its worker, which the
    // caller, holding its result, need not.
    for (auto& ending : trim(static_cast<std::size_t>(std::max(0, options_.limits.ownWorkers)))) {
      letGo_.push_back(std::move(ending));
    }
    // An ender waiting for an earlier idle end sees this one after it: woken only with pools to
    // end, or with no end due before this one.
    enderHasWork = !letGo_.empty() || (idle && enderWaitsForAny_);
  }
  if (enderHasWork) idleWake_.notify_all();
  turn_.notify_all();
  return drawn;
}

std::size_t OwnWorkers::inUse() const {
  return static_cast<std::size_t>(
      std::count_if(owns_.begin(), owns_.end(), [](const Own& own) { return own.users > 0; }));
}

std::size_t OwnWorkers::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

std::vector<std::shared_ptr<RenderPool>> OwnWorkers::trim(std::size_t most) {
  std::vector<std::shared_ptr<RenderPool>> ending;
  while (owns_.size() > most) {
    auto oldest = owns_.end();
    for (auto own = owns_.begin(); own != owns_.end(); ++own) {
      if (own->users == 0 && (oldest == owns_.end() || own->lastUsed < oldest->lastUsed)) oldest = own;
    }
    if (oldest == owns_.end()) break;  // every one in use: trimmed when the next is let go
    retire(*oldest->pool);
    ending.push_back(std::move(oldest->pool));
    owns_.erase(oldest);
  }
  return ending;
}

void OwnWorkers::retire(const RenderPool& pool) {
  for (auto& [counter, total] : retired_) {
    const std::uint64_t counted = (pool.*counter)();
    total = counter == &RenderPool::workerPeakKB ? std::max(total, counted) : total + counted;
  }
}

std::uint64_t OwnWorkers::sum(std::uint64_t (RenderPool::*counter)() const) const {
  std::vector<std::shared_ptr<RenderPool>> pools;
  std::uint64_t total = 0;
  {
    std::lock_guard lock(mutex_);
    for (const auto& own : owns_) pools.push_back(own.pool);
    for (const auto& [retired, counted] : retired_) {
      if (retired == counter) total = counted;
    }
  }
  for (const auto& pool : pools) {
    const std::uint64_t counted = ((*pool).*counter)();
    total = counter == &RenderPool::workerPeakKB ? std::max(total, counted) : total + counted;
  }
  return total;
}

std::vector<pid_t> OwnWorkers::pids() const {
  std::vector<std::shared_ptr<RenderPool>> pools;
  {
    std::lock_guard lock(mutex_);
    for (const auto& own : owns_) pools.push_back(own.pool);
  }
  std::vector<pid_t> pids;
  for (const auto& pool : pools) {
    for (const pid_t pid : pool->workerPids()) {
      if (pid > 0) pids.push_back(pid);
    }
  }
  return pids;
}

std::size_t OwnWorkers::kept() const {
  std::lock_guard lock(mutex_);
  return owns_.size();
}

bool OwnWorkers::confirmedBefore(const RenderPool::ArtworkDigest& artwork, JobKind kind, int width, int height) const {
  std::lock_guard lock(mutex_);
  return confirmed_.contains(Confirmed{artwork.bytes, kind, width, height});
}

void OwnWorkers::noteConfirmed(const RenderPool::ArtworkDigest& artwork, JobKind kind, int width, int height) {
  std::lock_guard lock(mutex_);
  const Confirmed key{artwork.bytes, kind, width, height};
  if (!confirmed_.insert(key).second) return;
  confirmedOrder_.push_back(key);
  if (confirmedOrder_.size() > kConfirmedKept) {
    confirmed_.erase(confirmedOrder_.front());
    confirmedOrder_.pop_front();
  }
}

}  // namespace render

// ---- The pool's side: jobs that leave the application, and refusals confirmed ----

vx::Result<RenderOutput> RenderPool::runOwn(Job& job) {
  auto drawn = own_->run(job.kind, job.text, job.width, job.height, job.hash, job.kept);
  if (drawn.remembered) strikes_.remember(job.hash, *drawn.remembered);
  return std::move(drawn.result);
}

bool RenderPool::needsConfirming(const Job& job, const vx::Result<RenderOutput>& result) const {
  // A document's refusal, said by a worker that had been handed other artworks: it may be theirs.
  return !result.ok() && !job.alone && !render::isProbe(job.kind) && result.error().domain == kSVGDocumentErrorDomain &&
         result.error().code >= kSVGDocumentUnreadable && result.error().code <= kSVGDocumentTooComplex &&
         role_ == Role::shared && !own_->confirmedBefore(job.hash, job.kind, job.width, job.height);
}

vx::Result<RenderOutput> RenderPool::confirmed(Job& job, bool& lied) {
  lied = false;
  auto again = runOwn(job);
  if (again.ok()) {
    // Drawn by a worker of its own: the shared worker refused what it could draw.
    lied = true;
    std::lock_guard lock(mutex_);
    ++refusalsOverturned_;
    return again;
  }
  const bool documents = again.error().domain == kSVGDocumentErrorDomain &&
                         again.error().code >= kSVGDocumentUnreadable && again.error().code <= kSVGDocumentTooComplex;
  if (documents) own_->noteConfirmed(job.hash, job.kind, job.width, job.height);
  return again;
}

std::uint64_t RenderPool::refusalsOverturned() const {
  std::lock_guard lock(mutex_);
  return refusalsOverturned_;
}

std::vector<pid_t> RenderPool::ownWorkerPids() const { return own_->pids(); }

std::size_t RenderPool::ownWorkersKept() const { return own_->kept(); }

std::size_t RenderPool::ownWorkersPeak() const { return own_->peak(); }

std::uint64_t RenderPool::ownWorkersStarted() const { return own_->sum(&RenderPool::workersStarted); }

std::uint64_t RenderPool::ownDocumentsReused() const { return own_->sum(&RenderPool::documentsReused); }

}  // namespace Vexelworks
