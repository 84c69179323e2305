// The pool's lanes: one thread per worker that carries the queued jobs (`submit`'s, and those of
// `run` that found every worker busy) to its worker, hands it the next ones behind the job it draws,
// offers them to the other lanes when that job runs long, and answers each job exactly once
// however many copies of it were handed about; and the spare worker's lane, which gives the newest
// queued jobs a short trial while every worker is held by a job that runs long.
//
// Trusts: nothing from the worker; each job's reply is awaited and checked by `await`
// (RenderReply.cpp). The mailbox's word that a worker has begun drawing is taken only as a hint of
// when its start ended, bounded by kStartAllowance. Checks: a job's copies share one ticket,
// answered once under the pool's lock; a worker that ended takes its handed jobs along unanswered,
// and they go back to the queue.
#include "app/service/images/RenderPool.h"

#include "app/service/images/RenderOwnWorkers.h"
#include "app/service/images/RenderSharedMemory.h"
#include "app/service/images/RenderWorkerProcess.h"

#include <sys/eventfd.h>

namespace Vexelworks {

using render::JobKind;
using render::processCPUSeconds;

namespace {

using Clock = std::chrono::steady_clock;

// A worker's start (the program loaded, its libraries and fonts warmed up, its sandbox applied:
// 40 - 100 ms on a busy machine) is not its job's time: a job counts toward handBackAfter from when
// its worker is first seen drawing, or, for a worker that never says so, from this long after it
// was first seen.
constexpr auto kStartAllowance = std::chrono::seconds(1);

}  // namespace

void RenderPool::ensureLanes() {
  if (!lanes_.empty() || stopping_) return;
  const int count = std::max(1, options_.limits.workers);
  workers_.resize(static_cast<std::size_t>(count));
  restAt_.assign(static_cast<std::size_t>(count), {});
  idleEndAt_.assign(static_cast<std::size_t>(count), {});
  // Each lane holds its worker while starting it.
  for (auto& worker : workers_) worker.busy = true;
  for (int i = 0; i < count; ++i) lanes_.emplace_back([this, i] { lane(static_cast<std::size_t>(i)); });
  if (options_.limits.spareWorker) spareLane_ = std::thread([this] { spareLane(); });
  reaperWake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (reaperWake_ >= 0) reaper_ = std::thread([this] { watch(); });
}

void RenderPool::lane(std::size_t index) {
  // Each lane's worker starts with it, so the first job finds it ready.
  std::string why;
  Worker& worker = workers_[index];
  spawn(worker, why);
  {
    std::lock_guard lock(mutex_);
    worker.busy = false;
    // Started ahead of any job: ended as one let go, if none comes.
    idleEndAt_[index] = Clock::now() + options_.limits.workerIdle;
  }
  wake_.notify_all();
  Handed handed;
  for (;;) {
    Job job;
    auto started = handed.since;
    double cpuBefore = handed.cpu;
    if (!handed.jobs.empty()) {
      job = std::move(handed.jobs.front());
      handed.jobs.pop_front();
    } else {
      const Taken taken = takeQueued(index, job);
      if (taken == Taken::stopped) return;
      if (taken == Taken::none) continue;
      started = Clock::now();
      cpuBefore = processCPUSeconds(worker.pid, worker.clockKnown, worker.clock);
    }
    // The next queued jobs go to the worker now, behind this one: it starts each as soon as it has
    // answered the one before, without waiting for this thread to read the answer and come back.
    handAhead(worker, handed.jobs);
    drawLaneJob(index, job, handed, started, cpuBefore);
  }
}

RenderPool::Taken RenderPool::takeQueued(std::size_t index, Job& job) {
  Worker& worker = workers_[index];
  std::unique_lock lock(mutex_);
  const auto wanted = [&] { return stopping_ || (!queue_.empty() && !worker.busy); };
  for (;;) {
    // While a look at its idle worker's size is due, until then.
    for (auto due = restAt_[index]; due != Clock::time_point{}; due = restAt_[index]) {
      if (wake_.wait_until(lock, due, wanted)) break;
      // Let go again meanwhile (by a caller of run()): it rests from then on.
      if (restAt_[index] != due) continue;
      restAt_[index] = {};
      if (worker.busy || worker.pid <= 0) break;
      worker.busy = true;
      lock.unlock();
      endIfLargeAtRest(worker);
      lock.lock();
      worker.busy = false;
    }
    // Woken for a queued job, or for a look due (a caller of run() let the worker go after its
    // job: nothing queued, and its size is looked at all the same), or, with its worker rested,
    // until it has been unused for workerIdle.
    const auto endAt = idleEndAt_[index];
    const auto woken = [&] { return wanted() || restAt_[index] != Clock::time_point{} || idleEndAt_[index] != endAt; };
    if (endAt == Clock::time_point{}) {
      wake_.wait(lock, woken);
    } else if (!wake_.wait_until(lock, endAt, woken)) {
      idleEndAt_[index] = {};
      if (!worker.busy && worker.pid > 0) {
        worker.busy = true;
        lock.unlock();
        endUnused(worker);
        lock.lock();
        worker.busy = false;
      }
    }
    if (wanted()) break;
  }
  if (stopping_) {
    // Jobs still queued are refused rather than left waiting.
    while (!queue_.empty()) {
      auto left = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      finish(left, poolError(kSVGDocumentNoWorker, "The render workers have stopped."));
      lock.lock();
    }
    return Taken::stopped;
  }
  job = std::move(queue_.front());
  queue_.pop_front();
  // A copy of a job another worker answered meanwhile.
  if (job.ticket->answered) return Taken::none;
  if (auto refused = strikes_.refusal(job.hash)) {
    lock.unlock();
    finish(job, std::move(*refused));
    return Taken::none;
  }
  if (job.own) {
    // Bytes that leave the application: drawn by a worker of the artwork's own, not this lane's.
    lock.unlock();
    finish(job, runOwn(job));
    return Taken::none;
  }
  worker.busy = true;
  lock.unlock();
  if (auto error = hand(worker, job, true)) {
    {
      std::lock_guard relock(mutex_);
      worker.busy = false;
    }
    finish(job, std::move(*error));
    return Taken::none;
  }
  return Taken::job;
}

void RenderPool::handAhead(Worker& worker, std::deque<Job>& handed) {
  while (handed.size() < kHandedAhead) {
    std::optional<Job> next;
    {
      std::lock_guard lock(mutex_);
      while (!stopping_ && !queue_.empty() && !next) {
        if (!handed.empty() && handed.size() >= queue_.size()) break;  // the others' share
        if (queue_.front().ticket->answered) {
          queue_.pop_front();
        } else if (strikes_.refusal(queue_.front().hash) || queue_.front().own) {
          break;
        } else {
          next = std::move(queue_.front());
          queue_.pop_front();
        }
      }
    }
    if (!next) return;
    if (hand(worker, *next, false)) {
      {
        std::lock_guard lock(mutex_);
        queue_.push_front(std::move(*next));
      }
      wake_.notify_all();
      return;
    }
    handed.push_back(std::move(*next));
  }
}

void RenderPool::drawLaneJob(std::size_t index, Job& job, Handed& handed, Clock::time_point started, double cpuBefore) {
  Worker& worker = workers_[index];
  {
    std::lock_guard lock(mutex_);
    worker.drawingSince = started;
  }
  // Run long, the job lets the jobs handed behind it go to other workers, and tells the spare.
  auto result = await(worker, job, started, cpuBefore, [&] {
    if (!handed.jobs.empty()) offerHanded(handed.jobs);
    if (options_.limits.spareWorker) spareWake_.notify_one();
  });
  handed.since = Clock::now();
  handed.cpu = processCPUSeconds(worker.pid, worker.clockKnown, worker.clock);
  if (worker.pid <= 0) {
    requeueHanded(handed.jobs);
  } else {
    takeBackOffered(handed.jobs);
  }
  if (job.fault != render::Fault::none) {
    // Failed by its worker: counted against the artwork, or from outside tried once more on a
    // fresh worker (unless another copy of it was answered meanwhile).
    bool answered = false;
    {
      std::lock_guard lock(mutex_);
      answered = job.ticket->answered;
    }
    if (answered) {
      job.fault = render::Fault::none;
    } else {
      result = retried(worker, job, std::move(result));
    }
  }
  if (needsConfirming(job, result)) {
    bool answered = false;
    {
      std::lock_guard lock(mutex_);
      answered = job.ticket->answered;
    }
    bool lied = false;
    if (!answered) result = confirmed(job, lied);
    // Refusing what it can draw: whatever took it over, it draws nothing more (once it holds no
    // job handed behind this one).
    if (lied && handed.jobs.empty() && worker.pid > 0) end(worker, true);
  }
  bool idle = false;
  {
    std::lock_guard lock(mutex_);
    worker.drawingSince = {};
    if (result.ok()) worker.drew(job.hash);
    // It stays taken while it holds jobs handed to it.
    worker.busy = !handed.jobs.empty();
    idle = !worker.busy;
  }
  if (idle) noteIdle(worker);
  finish(job, std::move(result));
}

// A worker that ended took the jobs handed to it along: they go back to the front of the queue, in
// their order, except those answered already or with a copy elsewhere.
void RenderPool::requeueHanded(std::deque<Job>& handed) {
  if (handed.empty()) return;
  {
    std::lock_guard lock(mutex_);
    for (; !handed.empty(); handed.pop_back()) {
      auto& left = handed.back();
      if (left.ticket->answered) continue;
      if (left.ticket->copies > 1) {
        --left.ticket->copies;
        continue;
      }
      queue_.push_front(std::move(left));
    }
  }
  wake_.notify_all();
}

// The job being drawn runs long: the jobs handed behind it are offered to the queue too, so a free
// worker may draw them now rather than after it.
void RenderPool::offerHanded(std::deque<Job>& handed) {
  std::vector<Job> copies;
  for (auto& waiting : handed) {
    // A caller's bytes last only until its job is answered, which another copy may do: from now on
    // both copies hold their own (this one may still be sent again, to a fresh worker).
    if (!waiting.svg) {
      waiting.svg = std::make_shared<const Bytes>(waiting.text.begin(), waiting.text.end());
      waiting.text = std::span<const std::uint8_t>(*waiting.svg);
    }
    copies.push_back(waiting);
    copies.back().place.reset();  // the original keeps it while its worker may draw there
  }
  bool offered = false;
  {
    std::lock_guard lock(mutex_);
    for (auto copy = copies.rbegin(); copy != copies.rend(); ++copy) {
      if (copy->ticket->answered || copy->ticket->copies > 1 || stopping_) continue;
      ++copy->ticket->copies;
      queue_.push_front(std::move(*copy));
      offered = true;
    }
  }
  if (offered) wake_.notify_all();
}

// The job before them answered: the copies of handed jobs no other worker took are taken back.
void RenderPool::takeBackOffered(const std::deque<Job>& handed) {
  std::lock_guard lock(mutex_);
  for (const auto& waiting : handed) {
    if (waiting.ticket->copies < 2) continue;
    const auto copy =
        std::find_if(queue_.begin(), queue_.end(), [&](const Job& queued) { return queued.ticket == waiting.ticket; });
    if (copy == queue_.end()) continue;
    queue_.erase(copy);
    --waiting.ticket->copies;
  }
}

void RenderPool::spareLane() {
  Options trialOptions = options_;
  trialOptions.limits.workers = 1;
  trialOptions.limits.spareWorker = false;
  trialOptions.limits.deadline = std::min(options_.limits.spareTrial, options_.limits.deadline);
  // A trial cut short is never the artwork's fault, however little of the processor it got.
  trialOptions.limits.starvedBelow = 0;
  trialOptions.limits.busyDeadlines = 1;
  trialOptions.limits.retryOnFreshWorker = false;
  // When each worker (by process) was first seen drawing; the time point's start: already drawing
  // when first seen.
  std::unordered_map<pid_t, Clock::time_point> began;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    bool allLong = false;
    const auto candidate = spareCandidate(began, allLong);
    if (candidate != queue_.end()) {
      Job job = std::move(*candidate);
      queue_.erase(candidate);
      ++spareTrials_;
      lock.unlock();
      spareTrial(std::move(job), trialOptions);
      lock.lock();
      continue;
    }
    // Nothing queued needs it (its trials are over): the spare worker ends until jobs queue behind
    // long ones again.
    if (spare_) {
      auto ending = std::move(spare_);
      lock.unlock();
      ending.reset();
      lock.lock();
      continue;
    }
    // Looked at again when a lane's job turns long, and, while jobs are queued or every worker's
    // job is long, as often as one of them may turn long or a job may queue behind them.
    if (allLong || !queue_.empty()) {
      spareWake_.wait_for(lock, options_.limits.handBackAfter / 2);
    } else {
      spareWake_.wait(lock);
    }
  }
}

std::deque<RenderPool::Job>::iterator RenderPool::spareCandidate(std::unordered_map<pid_t, Clock::time_point>& began,
                                                                 bool& allLong) {
  const auto now = Clock::now();
  // The spare's turn: every worker's lane job has run long (a caller's job, untimed, leaves its
  // worker counted as free), counted from when the worker was first seen drawing.
  const auto drawingFrom = [&](const Worker& worker) {
    auto seen = began.find(worker.pid);
    const bool drawing = !worker.mailbox || worker.mailbox->workerCPU.load(std::memory_order_relaxed) >= 0;
    if (seen == began.end()) {
      // Already drawing when first seen: its jobs count from their start. Else not yet, from now.
      seen = began.emplace(worker.pid, drawing ? Clock::time_point{} : now + kStartAllowance).first;
    } else if (drawing && seen->second > now) {
      seen->second = now;
    }
    return std::max(worker.drawingSince, seen->second);
  };
  allLong = std::all_of(workers_.begin(), workers_.end(), [&](const Worker& worker) {
    return worker.busy && worker.pid > 0 && worker.drawingSince != Clock::time_point{} &&
           now - drawingFrom(worker) >= options_.limits.handBackAfter;
  });
  // Workers gone are forgotten.
  std::erase_if(began, [&](const auto& entry) {
    return std::none_of(workers_.begin(), workers_.end(),
                        [&](const Worker& worker) { return worker.pid == entry.first; });
  });
  if (!allLong) return queue_.end();
  // The newest queued job that has had no trial yet.
  for (auto queued = queue_.rbegin(); queued != queue_.rend(); ++queued) {
    if (queued->tried || queued->ticket->answered || strikes_.refusal(queued->hash) || queued->own) continue;
    return std::prev(queued.base());
  }
  return queue_.end();
}

void RenderPool::spareTrial(Job job, const Options& trialOptions) {
  // The spare's workers get this pool's environment, read where it was made, not here.
  if (!spare_)
    spare_ = std::unique_ptr<RenderPool>(new RenderPool(trialOptions, workerEnvironment_, Role::spare, starter_));
  auto result = spare_->runKnown(job.kind, job.text, job.width, job.height, job.hash, job.kept);
  // Past the trial, or its worker gone: the workers draw it, with their deadline and their
  // judgement. A refusal is theirs to give too (the spare's worker drew other artworks, and a
  // refusal of a worker that did is confirmed before anyone hears it). Any answer drawn is the
  // artwork's own.
  const bool cutShort = !result.ok();
  if (!cutShort) {
    finish(job, std::move(result));
    return;
  }
  job.tried = true;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      queue_.push_back(std::move(job));
      wake_.notify_all();
      return;
    }
  }
  finish(job, poolError(kSVGDocumentNoWorker, "The render workers have stopped."));
}

void RenderPool::finish(Job& job, vx::Result<RenderOutput> result) {
  Completion completion;
  {
    std::lock_guard lock(mutex_);
    if (job.ticket->answered) return;
    job.ticket->answered = true;
    completion = std::move(job.ticket->completion);
  }
  completion(std::move(result));
}

}  // namespace Vexelworks
