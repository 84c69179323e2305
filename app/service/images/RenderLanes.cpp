// The pool's lanes: one thread per worker that carries the queued jobs (`submit`'s, and those of
// `run` that found every worker busy) to its worker, hands it the next ones behind the job it draws,
// offers them to the other lanes when that job runs long, and answers each job exactly once
// however many copies of it were handed about.
//
// Trusts: nothing from the worker; each job's reply is awaited and checked by `await`
// (RenderReply.cpp). Checks: a job's copies share one ticket, answered once under the pool's lock;
// a worker that ended takes its handed jobs along unanswered, and they go back to the queue.
#include "app/service/images/RenderPool.h"

#include "app/service/images/RenderSharedMemory.h"
#include "app/service/images/RenderWorkerProcess.h"

#include <sys/eventfd.h>

namespace Vexelworks {

using render::JobKind;
using render::processCPUSeconds;

void RenderPool::ensureLanes() {
  if (!lanes_.empty() || stopping_) return;
  if (!starter_) starter_ = std::make_unique<render::WorkerStarter>();
  const int count = std::max(1, options_.limits.workers);
  workers_.resize(static_cast<std::size_t>(count));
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
  }
  wake_.notify_all();
  // Queued jobs handed to the worker while it draws the one before, in the order it takes them,
  // and when the last reply came (the worker started the next one then).
  std::deque<Job> handed;
  auto handedStart = std::chrono::steady_clock::now();
  double handedCPU = 0;
  // A worker that ended took the jobs handed to it along: they go back to the front of the queue,
  // in their order, except those answered already or with a copy elsewhere.
  const auto requeueHanded = [&] {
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
  };
  // The job being drawn runs long: the jobs handed behind it are offered to the queue too, so a
  // free worker may draw them now rather than after it.
  const auto offerHanded = [&] {
    std::vector<Job> copies;
    for (auto& waiting : handed) {
      // A caller's bytes last only until its job is answered, which another copy may do: from now
      // on both copies hold their own (this one may still be sent again, to a fresh worker).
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
  };
  // The job before them answered: the copies of handed jobs no other worker took are taken back.
  const auto takeBackOffered = [&] {
    std::lock_guard lock(mutex_);
    for (const auto& waiting : handed) {
      if (waiting.ticket->copies < 2) continue;
      const auto copy = std::find_if(queue_.begin(), queue_.end(),
                                     [&](const Job& queued) { return queued.ticket == waiting.ticket; });
      if (copy == queue_.end()) continue;
      queue_.erase(copy);
      --waiting.ticket->copies;
    }
  };
  for (;;) {
    Job job;
    auto started = handedStart;
    double cpuBefore = handedCPU;
    if (!handed.empty()) {
      job = std::move(handed.front());
      handed.pop_front();
    } else {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || (!queue_.empty() && !worker.busy); });
      if (stopping_) {
        // Jobs still queued are refused rather than left waiting.
        while (!queue_.empty()) {
          auto left = std::move(queue_.front());
          queue_.pop_front();
          lock.unlock();
          finish(left, poolError(kSVGDocumentNoWorker, "The render workers have stopped."));
          lock.lock();
        }
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
      // A copy of a job another worker answered meanwhile.
      if (job.ticket->answered) continue;
      if (const auto found = refused_.find(job.hash); found != refused_.end()) {
        auto refused = found->second;
        lock.unlock();
        finish(job, std::move(refused));
        continue;
      }
      worker.busy = true;
      lock.unlock();
      if (auto error = hand(worker, job, true)) {
        {
          std::lock_guard relock(mutex_);
          worker.busy = false;
        }
        finish(job, std::move(*error));
        continue;
      }
      started = std::chrono::steady_clock::now();
      cpuBefore = processCPUSeconds(worker.pid, worker.clockKnown, worker.clock);
    }
    // The next queued jobs go to the worker now, behind this one: it starts each as soon as it has
    // answered the one before, without waiting for this thread to read the answer and come back.
    while (handed.size() < kHandedAhead) {
      std::optional<Job> next;
      {
        std::lock_guard lock(mutex_);
        while (!stopping_ && !queue_.empty() && !next) {
          if (!handed.empty() && handed.size() >= queue_.size()) break;  // the others' share
          if (queue_.front().ticket->answered) {
            queue_.pop_front();
          } else if (refused_.contains(queue_.front().hash)) {
            break;
          } else {
            next = std::move(queue_.front());
            queue_.pop_front();
          }
        }
      }
      if (!next) break;
      if (hand(worker, *next, false)) {
        {
          std::lock_guard lock(mutex_);
          queue_.push_front(std::move(*next));
        }
        wake_.notify_all();
        break;
      }
      handed.push_back(std::move(*next));
    }
    {
      std::lock_guard lock(mutex_);
      worker.drawingSince = started;
    }
    // Run long, the job lets the jobs handed behind it go to other workers, and tells the spare.
    auto result = await(worker, job, started, cpuBefore, [&] {
      if (!handed.empty()) offerHanded();
      if (options_.limits.spareWorker) spareWake_.notify_one();
    });
    handedStart = std::chrono::steady_clock::now();
    handedCPU = processCPUSeconds(worker.pid, worker.clockKnown, worker.clock);
    if (worker.pid <= 0) {
      requeueHanded();
    } else {
      takeBackOffered();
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
    {
      std::lock_guard lock(mutex_);
      worker.drawingSince = {};
      if (result.ok()) worker.drew(job.hash);
      // It stays taken while it holds jobs handed to it.
      worker.busy = !handed.empty();
    }
    finish(job, std::move(result));
  }
}

void RenderPool::spareLane() {
  const auto trialOptions = [&] {
    Options spare = options_;
    spare.limits.workers = 1;
    spare.limits.spareWorker = false;
    spare.limits.deadline = std::min(options_.limits.spareTrial, options_.limits.deadline);
    // A trial cut short is never the artwork's fault, however little of the processor it got.
    spare.limits.starvedBelow = 0;
    spare.limits.retryOnFreshWorker = false;
    return spare;
  };
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    // Its turn: every worker's lane job has run long (a caller's job, untimed, leaves its worker
    // counted as free), and a queued job has had no trial yet: the newest.
    const auto now = std::chrono::steady_clock::now();
    const bool allLong = std::all_of(workers_.begin(), workers_.end(), [&](const Worker& worker) {
      return worker.busy && worker.drawingSince != std::chrono::steady_clock::time_point{} &&
             now - worker.drawingSince >= options_.limits.handBackAfter;
    });
    auto candidate = queue_.end();
    if (allLong) {
      for (auto queued = queue_.rbegin(); queued != queue_.rend(); ++queued) {
        if (queued->tried || queued->ticket->answered || refused_.contains(queued->hash)) continue;
        candidate = std::prev(queued.base());
        break;
      }
    }
    if (candidate == queue_.end()) {
      // Nothing waits: the spare worker ends until the next jobs queue behind long ones.
      if (spare_ && queue_.empty()) {
        auto ending = std::move(spare_);
        lock.unlock();
        ending.reset();
        lock.lock();
        continue;
      }
      // Looked at again when a lane's job turns long, and, while all of them are, as often as
      // jobs may be queued behind them.
      if (allLong) {
        spareWake_.wait_for(lock, options_.limits.handBackAfter / 2);
      } else {
        spareWake_.wait(lock);
      }
      continue;
    }
    Job job = std::move(*candidate);
    queue_.erase(candidate);
    lock.unlock();
    // The spare's workers get this pool's environment, read where it was made, not here.
    if (!spare_) spare_ = std::unique_ptr<RenderPool>(new RenderPool(trialOptions(), workerEnvironment_));
    auto result = spare_->run(job.kind, job.text, job.width, job.height);
    // Past the trial, or its worker gone: the workers draw it, with their deadline and their
    // judgement. Any other answer is the artwork's own.
    const bool cutShort = !result.ok() && (result.error().code == kSVGDocumentWorkerRefused ||
                                           result.error().code == kSVGDocumentNoWorker);
    if (!cutShort) {
      finish(job, std::move(result));
      lock.lock();
      continue;
    }
    job.tried = true;
    lock.lock();
    if (stopping_) {
      lock.unlock();
      finish(job, poolError(kSVGDocumentNoWorker, "The render workers have stopped."));
      lock.lock();
      continue;
    }
    queue_.push_back(std::move(job));
    wake_.notify_all();
  }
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
