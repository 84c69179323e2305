#include "platform/foundation/DispatchQueue.h"

#include "platform/foundation/BackgroundWork.h"
#include "platform/signal-safe/SignalStack.h"
#include "platform/foundation/Error.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace vx {
namespace {

// Blocks of the queues this thread is running right now, innermost last (sync nests).
thread_local std::vector<const DispatchQueue*> tlsRunning;

struct RunningScope {
  explicit RunningScope(const DispatchQueue* queue) { tlsRunning.push_back(queue); }
  ~RunningScope() { tlsRunning.pop_back(); }
};

// A sync() caller waiting for its block. The block runs only if it claims the waiter first; the
// end of background work answers a waiter whose block has not started, and the caller returns
// without it (the block, still queued, then finds the waiter answered and does nothing).
struct SyncWaiter {
  enum class State { waiting, running, done, answeredUnrun };
  std::mutex mutex;
  std::condition_variable changed;
  State state = State::waiting;
  const bool mainQueue;

  explicit SyncWaiter(bool onMainQueue) : mainQueue(onMainQueue) {}

  bool claim() {
    std::lock_guard lock(mutex);
    if (state != State::waiting) return false;
    state = State::running;
    return true;
  }
  void finish(State outcome) {
    {
      std::lock_guard lock(mutex);
      state = outcome;
    }
    changed.notify_all();
  }
  // Answers a waiter whose block has not started; one that runs is left to finish.
  void answerUnrun() {
    {
      std::lock_guard lock(mutex);
      if (state != State::waiting) return;
      state = State::answeredUnrun;
    }
    changed.notify_all();
  }
  // True when the block ran.
  bool wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return state == State::done || state == State::answeredUnrun; });
    return state == State::done;
  }
};

// Shared worker threads, named kQueueWorkerThreadName. A new thread is started whenever work
// arrives and no worker is idle (up to a cap), so blocks that wait on each other cannot starve the
// pool; idle workers leave after a while. end() closes the pool for the process's exit (see
// endBackgroundWork).
class WorkerPool {
 public:
  static WorkerPool& shared() {
    static auto* pool = new WorkerPool();  // leaked: workers may outlive static destruction
    return *pool;
  }

  void submit(std::function<void()> job) {
    std::vector<std::thread> retired;
    {
      std::lock_guard lock(mutex_);
      if (phase_ == Phase::ended) {
        // Kept, never run nor destroyed: its captures may be what the exit is tearing down.
        parked_.push_back(std::move(job));
        return;
      }
      jobs_.push_back(std::move(job));
      if (idle_ > 0) wake_.notify_one();
      // Idle workers that have not woken yet are already spoken for by earlier jobs.
      if (jobs_.size() > static_cast<std::size_t>(idle_) && workers_.size() < kMaxThreads) {
        auto worker = workers_.emplace(workers_.end());
        // The worker takes the lock before it looks at its entry, so the entry is complete.
        worker->thread = std::thread([this, worker] { work(worker); });
      }
      retired.swap(retired_);
    }
    for (auto& thread : retired) thread.join();
  }

  // True once the pool has ended; read under a queue's lock, so it is a flag of its own.
  bool ended() const { return ended_.load(); }

  // Takes a sync() caller's waiter in, to be answered by the end, in one step with the look at
  // the phase: false when the end has come (for the main queue, once it has begun: the main queue
  // is not served during the end), and the caller must not wait.
  bool admitSync(const std::shared_ptr<SyncWaiter>& waiter) {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::ended || (waiter->mainQueue && phase_ != Phase::open)) return false;
    syncWaiters_.push_back(waiter);
    return true;
  }

  void forgetSync(const std::shared_ptr<SyncWaiter>& waiter) {
    std::lock_guard lock(mutex_);
    std::erase(syncWaiters_, waiter);
  }

  // Runs what is queued and what it posts until nothing is left, for at most `patience`, then
  // takes no more: the idle workers are joined, and a block still running past the patience is
  // left to finish alone. True when everything had finished.
  bool end(Duration patience) {
    const auto until = MonotonicClock::now() + patience;
    std::unique_lock lock(mutex_);
    if (phase_ == Phase::open) phase_ = Phase::ending;
    // Nobody serves the main queue from here on: its syncs are answered now, so a block that
    // waits on one (the crash prompt's) finishes instead of holding the end for its patience.
    answerSyncsLocked(true);
    // The main queue is not served meanwhile: what waits there belongs to tests and windows
    // that are gone.
    quietened_.wait_until(lock, until, [this] { return (jobs_.empty() && busy_ == 0) || phase_ == Phase::ended; });
    const bool finished = jobs_.empty() && busy_ == 0;
    phase_ = Phase::ended;
    ended_ = true;
    // No block starts from here on: every sync still waiting is answered.
    answerSyncsLocked(false);
    for (auto& job : jobs_) parked_.push_back(std::move(job));
    jobs_.clear();
    wake_.notify_all();
    // Idle workers leave now that the pool is ended; a busy one leaves after its block, alone.
    std::vector<std::thread> leaving;
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->busy) {
        it->thread.detach();
      } else {
        leaving.push_back(std::move(it->thread));
      }
      it = workers_.erase(it);
    }
    leaving.insert(leaving.end(), std::make_move_iterator(retired_.begin()), std::make_move_iterator(retired_.end()));
    retired_.clear();
    lock.unlock();
    for (auto& thread : leaving) thread.join();
    return finished;
  }

 private:
  struct Worker {
    std::thread thread;
    bool busy = false;
  };
  using Workers = std::list<Worker>;
  enum class Phase { open, ending, ended };

  static constexpr std::size_t kMaxThreads = 128;
  static constexpr auto kIdleExit = std::chrono::seconds(15);

  // Answers the waiting syncs (only the main queue's, or all) and forgets them.
  void answerSyncsLocked(bool mainQueueOnly) {
    std::erase_if(syncWaiters_, [mainQueueOnly](const std::shared_ptr<SyncWaiter>& waiter) {
      if (mainQueueOnly && !waiter->mainQueue) return false;
      waiter->answerUnrun();
      return true;
    });
  }

  void work(Workers::iterator worker) {
    // A fatal-signal handler must run here even when a block overflows the stack.
    thread_signal_stack_install();
    pthread_setname_np(pthread_self(), kQueueWorkerThreadName);
    std::unique_lock lock(mutex_);
    for (;;) {
      if (phase_ == Phase::ended) return;  // end() has taken this worker's entry
      if (jobs_.empty()) {
        ++idle_;
        const bool woke = wake_.wait_for(lock, kIdleExit, [this] { return !jobs_.empty() || phase_ == Phase::ended; });
        --idle_;
        if (phase_ == Phase::ended) return;
        if (!woke) {
          // Joined by whoever next submits or ends the pool.
          retired_.push_back(std::move(worker->thread));
          workers_.erase(worker);
          return;
        }
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      worker->busy = true;
      ++busy_;
      lock.unlock();
      job();
      job = nullptr;  // release captures before taking the lock again
      lock.lock();
      --busy_;
      if (phase_ == Phase::ended) return;  // detached by end() while the block ran
      worker->busy = false;
      if (phase_ == Phase::ending && busy_ == 0 && jobs_.empty()) quietened_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable quietened_;
  std::deque<std::function<void()>> jobs_;
  std::deque<std::function<void()>> parked_;
  Workers workers_;
  std::vector<std::thread> retired_;
  int idle_ = 0;
  int busy_ = 0;
  Phase phase_ = Phase::open;
  std::atomic<bool> ended_{false};
  std::vector<std::shared_ptr<SyncWaiter>> syncWaiters_;
};

struct Item {
  DispatchQueue::Block block;
  bool barrier = false;
};

class SerialQueue final : public DispatchQueue {
 public:
  explicit SerialQueue(std::string label) : DispatchQueue(std::move(label), Kind::serial) {}

 protected:
  void enqueue(Block block, bool) override {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(block));
    if (!draining_) {
      draining_ = true;
      auto self = std::static_pointer_cast<SerialQueue>(shared_from_this());
      WorkerPool::shared().submit([self] { self->drain(); });
    }
  }

  bool enterForCaller() override {
    std::lock_guard lock(mutex_);
    if (running_) return false;
    running_ = true;
    return true;
  }

  void leaveForCaller() override {
    std::lock_guard lock(mutex_);
    running_ = false;
  }

 private:
  // Runs a batch of blocks, then hands the rest back to the pool so other queues get turns. Once
  // the pool has ended it starts none: a block that outlasted the end's patience is the last.
  void drain() {
    RunningScope scope(this);
    for (int count = 0; count < 64; ++count) {
      Block block;
      {
        std::lock_guard lock(mutex_);
        // Only this drain's own block: before it, a sync caller may be running one after the end.
        if (count > 0) running_ = false;
        if (items_.empty() || WorkerPool::shared().ended()) {
          draining_ = false;
          return;
        }
        block = std::move(items_.front());
        items_.pop_front();
        running_ = true;
      }
      block();
    }
    std::lock_guard lock(mutex_);
    running_ = false;
    if (items_.empty() || WorkerPool::shared().ended()) {
      draining_ = false;
      return;
    }
    auto self = std::static_pointer_cast<SerialQueue>(shared_from_this());
    WorkerPool::shared().submit([self] { self->drain(); });
  }

  std::mutex mutex_;
  std::deque<Block> items_;
  bool draining_ = false;
  // A block of this queue runs now (the pool's, or a sync caller's after the end).
  bool running_ = false;
};

class ConcurrentQueue final : public DispatchQueue {
 public:
  explicit ConcurrentQueue(std::string label) : DispatchQueue(std::move(label), Kind::concurrent) {}

 protected:
  void enqueue(Block block, bool barrier) override {
    std::lock_guard lock(mutex_);
    items_.push_back(Item{std::move(block), barrier});
    pumpLocked();
  }

  // Blocks run side by side, never beside a barrier.
  bool enterForCaller() override {
    std::lock_guard lock(mutex_);
    return !barrierRunning_;
  }

 private:
  void pumpLocked() {
    while (!items_.empty() && !barrierRunning_) {
      Item& front = items_.front();
      if (front.barrier) {
        if (running_ > 0) return;
        barrierRunning_ = true;
      }
      ++running_;
      auto self = std::static_pointer_cast<ConcurrentQueue>(shared_from_this());
      WorkerPool::shared().submit([self, block = std::move(front.block), barrier = front.barrier]() mutable {
        {
          RunningScope scope(self.get());
          block();
          block = nullptr;
        }
        self->finished(barrier);
      });
      items_.pop_front();
    }
  }

  void finished(bool barrier) {
    std::lock_guard lock(mutex_);
    --running_;
    if (barrier) barrierRunning_ = false;
    pumpLocked();
  }

  std::mutex mutex_;
  std::deque<Item> items_;
  int running_ = 0;
  bool barrierRunning_ = false;
};

struct MainState {
  std::mutex mutex;
  std::condition_variable posted;
  std::deque<DispatchQueue::Block> items;
  std::function<void()> wakeHandler;
  std::atomic<pid_t> mainThread{static_cast<pid_t>(getpid())};
};

MainState& mainState() {
  static auto* state = new MainState();  // leaked: posts may arrive during exit
  return *state;
}

pid_t currentThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

class MainQueue final : public DispatchQueue {
 public:
  MainQueue() : DispatchQueue("com.vexelworks.main-queue", Kind::main) {}

 protected:
  void enqueue(Block block, bool) override {
    auto& state = mainState();
    std::function<void()> wake;
    {
      std::lock_guard lock(state.mutex);
      state.items.push_back(std::move(block));
      wake = state.wakeHandler;
    }
    state.posted.notify_all();
    if (wake) wake();
  }

  bool runSync(const Block& block) override {
    if (isMainThread()) {
      block();
      return true;
    }
    return DispatchQueue::runSync(block);
  }
};

}  // namespace

DispatchQueue::DispatchQueue(std::string label, Kind kind) : label_(std::move(label)), kind_(kind) {}

DispatchQueue::~DispatchQueue() = default;

std::shared_ptr<DispatchQueue> DispatchQueue::makeSerial(std::string label) {
  return std::make_shared<SerialQueue>(std::move(label));
}

std::shared_ptr<DispatchQueue> DispatchQueue::makeConcurrent(std::string label) {
  return std::make_shared<ConcurrentQueue>(std::move(label));
}

std::shared_ptr<DispatchQueue> DispatchQueue::main() {
  static auto* queue = new std::shared_ptr<DispatchQueue>(std::make_shared<MainQueue>());
  return *queue;
}

std::shared_ptr<DispatchQueue> DispatchQueue::global() {
  static auto* queue =
      new std::shared_ptr<DispatchQueue>(std::make_shared<ConcurrentQueue>("com.vexelworks.global-queue"));
  return *queue;
}

struct ServedSerialQueue::State {
  std::function<void()> wake;
  mutable std::mutex mutex;
  std::deque<Block> items;
  // Set by stopServing(): the pool-served queue that runs this one's blocks from then on.
  std::shared_ptr<DispatchQueue> fallback;
  // A block of this queue runs now: the serving thread's, or a sync caller's after the end of
  // background work.
  bool servingBlock = false;
  bool callerBlock = false;
};

std::shared_ptr<ServedSerialQueue> ServedSerialQueue::make(std::string label, std::function<void()> wake) {
  return std::shared_ptr<ServedSerialQueue>(new ServedSerialQueue(std::move(label), std::move(wake)));
}

ServedSerialQueue::ServedSerialQueue(std::string label, std::function<void()> wake)
    : DispatchQueue(std::move(label), Kind::serial), state_(std::make_unique<State>()) {
  state_->wake = std::move(wake);
}

ServedSerialQueue::~ServedSerialQueue() = default;

void ServedSerialQueue::enqueue(Block block, bool) {
  std::shared_ptr<DispatchQueue> fallback;
  {
    std::lock_guard lock(state_->mutex);
    fallback = state_->fallback;
    if (!fallback) state_->items.push_back(std::move(block));
  }
  if (!fallback) {
    state_->wake();
    return;
  }
  forward(*fallback, std::move(block));
}

void ServedSerialQueue::forward(DispatchQueue& fallback, Block block) {
  // The fallback keeps this queue alive and marks it current while the block runs, so sync()
  // and isCurrent() still answer for this queue.
  fallback.async([self = shared_from_this(), block = std::move(block)] {
    RunningScope scope(self.get());
    block();
  });
}

std::size_t ServedSerialQueue::runPending() {
  std::deque<Block> batch;
  {
    std::lock_guard lock(state_->mutex);
    batch.swap(state_->items);
  }
  RunningScope scope(this);
  std::size_t count = 0;
  for (;;) {
    Block block;
    {
      std::lock_guard lock(state_->mutex);
      state_->servingBlock = false;
      if (batch.empty()) break;
      if (state_->callerBlock) {
        // A sync caller runs its block after the end of background work: the rest waits for it,
        // in front of what was posted meanwhile.
        state_->items.insert(state_->items.begin(), std::make_move_iterator(batch.begin()),
                             std::make_move_iterator(batch.end()));
        break;
      }
      block = std::move(batch.front());
      batch.pop_front();
      state_->servingBlock = true;
    }
    block();
    ++count;
  }
  return count;
}

bool ServedSerialQueue::enterForCaller() {
  std::shared_ptr<DispatchQueue> fallback;
  {
    std::lock_guard lock(state_->mutex);
    fallback = state_->fallback;
    if (!fallback) {
      if (state_->servingBlock || state_->callerBlock) return false;
      state_->callerBlock = true;
      return true;
    }
  }
  // The pool's serial queue runs this one's blocks.
  return fallback->enterForCaller();
}

void ServedSerialQueue::leaveForCaller() {
  std::shared_ptr<DispatchQueue> fallback;
  bool pending = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->callerBlock) {
      state_->callerBlock = false;
      pending = !state_->items.empty() && !state_->fallback;
    } else {
      fallback = state_->fallback;
    }
  }
  if (fallback) fallback->leaveForCaller();
  // The serving thread left what waited for the caller's block.
  if (pending) state_->wake();
}

bool ServedSerialQueue::hasPending() const {
  std::lock_guard lock(state_->mutex);
  return !state_->items.empty();
}

void ServedSerialQueue::stopServing() {
  std::lock_guard lock(state_->mutex);
  if (state_->fallback) return;
  state_->fallback = makeSerial(label());
  // Under the lock, so blocks posted from here on queue behind these, keeping their order.
  for (auto& block : state_->items) forward(*state_->fallback, std::move(block));
  state_->items.clear();
}

void DispatchQueue::async(Block block) {
  if (!block) return;
  enqueue(std::move(block), false);
}

void DispatchQueue::async(DispatchGroup& group, Block block) {
  group.enter();
  // The group is a handle on shared state: the copy keeps it alive until the block has run.
  enqueue(
      [group, block = std::move(block)]() mutable {
        if (block) block();
        group.leave();
      },
      false);
}

void DispatchQueue::asyncBarrier(Block block) {
  if (!block) return;
  enqueue(std::move(block), true);
}

bool DispatchQueue::sync(const Block& block) {
  if (!block) return true;
  if (isCurrent()) {
    block();
    return true;
  }
  return runSync(block);
}

bool DispatchQueue::runSync(const Block& block) {
  auto& pool = WorkerPool::shared();
  auto waiter = std::make_shared<SyncWaiter>(kind_ == Kind::main);
  if (!pool.admitSync(waiter)) {
    // The end has come and no worker takes the block: the caller runs it, as this queue's block,
    // unless one of the queue's own still runs past the end's patience. Nobody serves the main
    // queue any more.
    if (kind_ == Kind::main || !enterForCaller()) return false;
    struct Leave {
      DispatchQueue* queue;
      ~Leave() { queue->leaveForCaller(); }
    } leave{this};
    RunningScope scope(this);
    block();
    return true;
  }
  // Admitted: the end answers the waiter if the block has not started by then, also when the
  // end comes between the admission and the enqueue.
  enqueue(
      [waiter, &block] {
        // `block` lives while its caller waits, and the caller waits while the waiter runs.
        if (!waiter->claim()) return;
        block();
        waiter->finish(SyncWaiter::State::done);
      },
      false);
  const bool ran = waiter->wait();
  pool.forgetSync(waiter);
  return ran;
}

void DispatchQueue::asyncAfter(Duration delay, Block block) {
  if (!block) return;
  if (delay <= Duration::zero()) {
    async(std::move(block));
    return;
  }
  auto scheduler = Scheduler::current();
  auto self = shared_from_this();
  scheduler->schedule(scheduler->monotonicNow() + delay,
                      [self, block = std::move(block)]() mutable { self->async(std::move(block)); });
}

bool DispatchQueue::isCurrent() const {
  if (kind_ == Kind::main) return isMainThread();
  return std::find(tlsRunning.begin(), tlsRunning.end(), this) != tlsRunning.end();
}

std::size_t DispatchQueue::drainMainQueue() {
  auto& state = mainState();
  std::deque<Block> batch;
  {
    std::lock_guard lock(state.mutex);
    batch.swap(state.items);
  }
  RunningScope scope(main().get());
  std::size_t count = 0;
  while (!batch.empty()) {
    Block block = std::move(batch.front());
    batch.pop_front();
    block();
    ++count;
  }
  return count;
}

void DispatchQueue::setMainQueueWakeHandler(std::function<void()> handler) {
  bool pending = false;
  {
    std::lock_guard lock(mainState().mutex);
    mainState().wakeHandler = handler;
    pending = !mainState().items.empty();
  }
  if (handler && pending) handler();
}

void DispatchQueue::adoptMainThread() { mainState().mainThread = currentThreadId(); }

bool DispatchQueue::isMainThread() { return mainState().mainThread.load() == currentThreadId(); }

bool endBackgroundWork(Duration patience) {
  // Timers first: what falls due from now on is not started.
  endRealTimers();
  const bool finished = WorkerPool::shared().end(patience);
  if (!finished) {
    std::fprintf(stderr, "Background work was still running when the process ended it; exiting without it\n");
  }
  return finished;
}

// --- semaphore ---

struct DispatchSemaphore::State {
  std::mutex mutex;
  std::condition_variable changed;
  long value = 0;
};

DispatchSemaphore::DispatchSemaphore(long value) : state_(std::make_shared<State>()) { state_->value = value; }

void DispatchSemaphore::signal() {
  // A waiter may return and destroy this handle as soon as the count is up: the state must
  // outlive the notification.
  const std::shared_ptr<State> state = state_;
  {
    std::lock_guard lock(state->mutex);
    ++state->value;
  }
  state->changed.notify_one();
}

bool DispatchSemaphore::wait(std::optional<Duration> timeout) {
  std::unique_lock lock(state_->mutex);
  auto ready = [this] { return state_->value > 0; };
  if (timeout) {
    if (!state_->changed.wait_for(lock, *timeout, ready)) return false;
  } else {
    state_->changed.wait(lock, ready);
  }
  --state_->value;
  return true;
}

// --- group ---

struct DispatchGroup::State {
  std::mutex mutex;
  std::condition_variable emptied;
  long count = 0;
  std::vector<std::pair<std::shared_ptr<DispatchQueue>, DispatchQueue::Block>> notifications;
};

DispatchGroup::DispatchGroup() : state_(std::make_shared<State>()) {}

void DispatchGroup::enter() {
  std::lock_guard lock(state_->mutex);
  ++state_->count;
}

void DispatchGroup::leave() {
  // A waiter may return and destroy this handle as soon as the count is zero: the state must
  // outlive the notification.
  const std::shared_ptr<State> state = state_;
  std::vector<std::pair<std::shared_ptr<DispatchQueue>, DispatchQueue::Block>> ready;
  {
    std::lock_guard lock(state->mutex);
    if (state->count <= 0) fatalError("DispatchGroup::leave() without a matching enter()");
    if (--state->count > 0) return;
    ready.swap(state->notifications);
  }
  state->emptied.notify_all();
  for (auto& [queue, block] : ready) queue->async(std::move(block));
}

void DispatchGroup::notify(std::shared_ptr<DispatchQueue> queue, DispatchQueue::Block block) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->count > 0) {
      state_->notifications.emplace_back(std::move(queue), std::move(block));
      return;
    }
  }
  queue->async(std::move(block));
}

bool DispatchGroup::wait(std::optional<Duration> timeout) {
  std::unique_lock lock(state_->mutex);
  auto empty = [this] { return state_->count == 0; };
  if (timeout) return state_->emptied.wait_for(lock, *timeout, empty);
  state_->emptied.wait(lock, empty);
  return true;
}

// --- timer ---

struct DispatchTimer::State {
  std::mutex mutex;
  std::shared_ptr<DispatchQueue> queue;
  DispatchQueue::Block handler;
  DispatchQueue::Block cancelHandler;
  Duration start{0};
  std::optional<Duration> interval;
  bool scheduled = false;
  bool resumed = false;
  bool cancelled = false;
  std::uint64_t generation = 0;
  Scheduler::Token token = 0;
  std::shared_ptr<Scheduler> scheduler;
  MonotonicTime nextDeadline;
};

DispatchTimer::DispatchTimer(std::shared_ptr<DispatchQueue> queue) : state_(std::make_unique<State>()) {
  state_->queue = std::move(queue);
}

std::shared_ptr<DispatchTimer> DispatchTimer::make(std::shared_ptr<DispatchQueue> queue) {
  return std::shared_ptr<DispatchTimer>(new DispatchTimer(std::move(queue)));
}

DispatchTimer::~DispatchTimer() {
  std::lock_guard lock(state_->mutex);
  if (state_->scheduler && state_->token) state_->scheduler->cancel(state_->token);
}

void DispatchTimer::schedule(Duration start, std::optional<Duration> interval, Duration) {
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled) return;
  state_->start = std::max(start, Duration::zero());
  state_->interval = interval && *interval > Duration::zero() ? interval : std::nullopt;
  state_->scheduled = true;
  if (state_->resumed) {
    auto scheduler = Scheduler::current();
    arm(scheduler->monotonicNow() + state_->start);
  }
}

void DispatchTimer::setEventHandler(DispatchQueue::Block handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

void DispatchTimer::setCancelHandler(DispatchQueue::Block handler) {
  std::lock_guard lock(state_->mutex);
  state_->cancelHandler = std::move(handler);
}

void DispatchTimer::resume() {
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled || state_->resumed) return;
  state_->resumed = true;
  if (state_->scheduled) arm(Scheduler::current()->monotonicNow() + state_->start);
}

// Called with the state's mutex held.
void DispatchTimer::arm(MonotonicTime deadline) {
  if (state_->scheduler && state_->token) state_->scheduler->cancel(state_->token);
  state_->scheduler = Scheduler::current();
  const std::uint64_t generation = ++state_->generation;
  state_->nextDeadline = deadline;
  std::weak_ptr<DispatchTimer> weak = weak_from_this();
  state_->token = state_->scheduler->schedule(deadline, [weak, generation] {
    if (auto timer = weak.lock()) timer->fire(generation);
  });
}

void DispatchTimer::fire(std::uint64_t generation) {
  std::shared_ptr<DispatchQueue> queue;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled || generation != state_->generation) return;
    state_->token = 0;
    queue = state_->queue;
    if (state_->interval) arm(state_->nextDeadline + *state_->interval);
  }
  std::weak_ptr<DispatchTimer> weak = weak_from_this();
  queue->async([weak, generation] {
    auto timer = weak.lock();
    if (!timer) return;
    DispatchQueue::Block handler;
    {
      std::lock_guard lock(timer->state_->mutex);
      if (timer->state_->cancelled || generation > timer->state_->generation) return;
      handler = timer->state_->handler;
    }
    if (handler) handler();
  });
}

void DispatchTimer::cancel() {
  DispatchQueue::Block cancelHandler;
  std::shared_ptr<DispatchQueue> queue;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    if (state_->scheduler && state_->token) state_->scheduler->cancel(state_->token);
    state_->token = 0;
    cancelHandler = std::move(state_->cancelHandler);
    queue = state_->queue;
  }
  if (cancelHandler) queue->async(std::move(cancelHandler));
}

bool DispatchTimer::isCancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

// --- run loop ---

bool RunLoop::runUntil(const std::function<bool()>& done, Duration timeout) {
  const auto deadline = MonotonicClock::now() + timeout;
  auto& state = mainState();
  for (;;) {
    DispatchQueue::drainMainQueue();
    if (done()) return true;
    if (MonotonicClock::now() >= deadline) return done();
    std::unique_lock lock(state.mutex);
    // Wake on a post, or every few milliseconds to look at conditions set by other threads.
    state.posted.wait_for(lock, std::chrono::milliseconds(2), [&state] { return !state.items.empty(); });
  }
}

void RunLoop::runFor(Duration duration) {
  runUntil([] { return false; }, duration);
}

}  // namespace vx
