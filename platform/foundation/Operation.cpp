/*
 * Runs units of work once each, and schedules them on a queue that limits how many run at a time.
 * An Operation's start runs main once, then finish. finish hands the completion block to the
 * global dispatch queue and calls the finish observers. A queue keeps waiting and running lists in
 * a shared State. pump moves operations whose dependencies are finished, or which are cancelled,
 * into running and starts them on the global queue. Each operation's finish observer calls back
 * into the State, which frees a slot and pumps again.
 */
#include "platform/foundation/Operation.h"

#include "platform/foundation/Error.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

namespace vx {

Operation::Operation() = default;
Operation::~Operation() = default;

// Starting twice or after finishing does nothing. A cancelled operation is marked finished without
// main running, so observers and queues still see it end.
void Operation::start() {
  if (isFinished() || isExecuting()) return;
  if (isCancelled()) {
    finish();
    return;
  }
  setExecuting(true);
  main();
  finish();
}

void Operation::cancel() { cancelled_ = true; }

// Dependencies are held weakly, so a dependency that no longer exists counts as finished.
bool Operation::isReady() const {
  std::lock_guard lock(mutex_);
  for (const auto& weak : dependencies_) {
    if (auto dependency = weak.lock(); dependency && !dependency->isFinished()) return false;
  }
  return true;
}

void Operation::setCompletionBlock(std::function<void()> block) {
  std::lock_guard lock(mutex_);
  completion_ = std::move(block);
}

void Operation::addDependency(const std::shared_ptr<Operation>& operation) {
  // Null and self-dependencies are ignored; a self-dependency would leave the operation never
  // ready.
  if (!operation || operation.get() == this) return;
  std::lock_guard lock(mutex_);
  dependencies_.push_back(operation);
}

void Operation::setExecuting(bool executing) { executing_ = executing; }

// Only the first call does anything. The completion block and observers are taken out under the
// lock and run after it is released, so they may call back into this operation without
// deadlocking. The completion runs asynchronously; observers run on the finishing thread.
void Operation::finish() {
  std::function<void()> completion;
  std::vector<Observer> observers;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    executing_ = false;
    finished_ = true;
    completion = std::move(completion_);
    completion_ = nullptr;
    observers.swap(finishObservers_);
  }
  if (completion) DispatchQueue::global()->async(std::move(completion));
  for (auto& observer : observers) observer();
}

// An observer added after finishing runs at once on the caller's thread, so it is never lost.
void Operation::addFinishObserver(Observer observer) {
  {
    std::lock_guard lock(mutex_);
    if (!finished_) {
      finishObservers_.push_back(std::move(observer));
      return;
    }
  }
  observer();
}

// Kept in a shared_ptr so that dispatched work and finish observers can keep it alive, or check
// for it, after the queue object itself is gone.
struct OperationQueue::State : std::enable_shared_from_this<OperationQueue::State> {
  std::string name;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::shared_ptr<Operation>> waiting;
  std::vector<std::shared_ptr<Operation>> running;
  int maxConcurrent = kDefaultMaxConcurrentOperationCount;
  bool suspended = false;

  // A negative count selects the default of twice the hardware threads, at least 4;
  // hardware_concurrency returning 0 gives 4. Zero is raised to 1. For example, 8 hardware threads
  // give 16.
  int width() const {
    if (maxConcurrent < 0) {
      // Read once: the count comes from sysfs, and the pump asks for every operation it starts.
      static const int defaultWidth = static_cast<int>(std::max(4u, std::thread::hardware_concurrency() * 2));
      return defaultWidth;
    }
    return std::max(1, maxConcurrent);
  }

  // Starts what the width allows, in order, skipping operations whose dependencies are pending.
  void pump() {
    std::vector<std::shared_ptr<Operation>> toStart;
    {
      std::lock_guard lock(mutex);
      if (suspended) return;
      // Waiting operations are scanned in insertion order. A later ready operation may start ahead
      // of an earlier one that is blocked on its dependencies.
      for (auto it = waiting.begin(); it != waiting.end() && static_cast<int>(running.size()) < width();) {
        // Cancelled operations start even while their dependencies are pending, because start
        // finishes them at once and they leave the queue.
        if (!(*it)->isReady() && !(*it)->isCancelled()) {
          ++it;
          continue;
        }
        running.push_back(*it);
        toStart.push_back(*it);
        it = waiting.erase(it);
      }
    }
    for (auto& operation : toStart) {
      auto self = shared_from_this();
      DispatchQueue::global()->async([self, operation] {
        // The observer is added before start, so the queue hears of the finish; it matches by raw
        // pointer, as running holds the shared_ptr.
        operation->addFinishObserver([self, raw = operation.get()] { self->finished(raw); });
        operation->start();
      });
    }
  }

  // Wakes waitUntilAllOperationsAreFinished and fills the freed slot.
  void finished(Operation* operation) {
    {
      std::lock_guard lock(mutex);
      auto it = std::find_if(running.begin(), running.end(),
                             [operation](const auto& item) { return item.get() == operation; });
      if (it != running.end()) running.erase(it);
    }
    changed.notify_all();
    pump();
  }
};

OperationQueue::OperationQueue(std::string name) : state_(std::make_shared<State>()) { state_->name = std::move(name); }

// Unsuspending lets pump start the cancelled waiting operations so they finish and leave; it does
// not wait for running ones.
OperationQueue::~OperationQueue() {
  cancelAllOperations();
  setSuspended(false);
}

void OperationQueue::setMaxConcurrentOperationCount(int count) {
  {
    std::lock_guard lock(state_->mutex);
    state_->maxConcurrent = count;
  }
  state_->pump();
}

int OperationQueue::maxConcurrentOperationCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->maxConcurrent;
}

void OperationQueue::addOperation(std::shared_ptr<Operation> operation) {
  if (!operation) return;
  // An operation belongs to at most one run, so one that is executing or finished cannot be queued
  // again.
  if (operation->isFinished() || operation->isExecuting()) {
    fatalError("an operation that has already run cannot be added to a queue");
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->waiting.push_back(operation);
  }
  // Dependants wait for their dependencies, wherever those run.
  std::weak_ptr<State> weak = state_;
  {
    // Each dependency's finish triggers a pump, so this queue rechecks readiness even when the
    // dependency runs elsewhere. The weak pointer keeps the observer from holding the queue's
    // State alive.
    std::lock_guard lock(operation->mutex_);
    for (const auto& dependency : operation->dependencies_) {
      if (auto strong = dependency.lock()) {
        strong->addFinishObserver([weak] {
          if (auto state = weak.lock()) state->pump();
        });
      }
    }
  }
  state_->pump();
}

std::shared_ptr<Operation> OperationQueue::addOperation(std::function<void()> block) {
  auto operation = std::make_shared<BlockOperation>(std::move(block));
  addOperation(operation);
  return operation;
}

// Cancels a snapshot, then pumps so cancelled waiting operations start and finish at once; a
// suspended queue keeps them until it resumes.
void OperationQueue::cancelAllOperations() {
  for (auto& operation : operations()) operation->cancel();
  state_->pump();
}

// Returns once nothing is running and nothing waits, or once the queue is suspended, because
// waiting work cannot start then. finished and setSuspended do the waking.
void OperationQueue::waitUntilAllOperationsAreFinished() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock,
                       [this] { return state_->running.empty() && (state_->waiting.empty() || state_->suspended); });
}

std::size_t OperationQueue::operationCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting.size() + state_->running.size();
}

// Running operations come first, then waiting ones in queue order.
std::vector<std::shared_ptr<Operation>> OperationQueue::operations() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::shared_ptr<Operation>> all(state_->running.begin(), state_->running.end());
  all.insert(all.end(), state_->waiting.begin(), state_->waiting.end());
  return all;
}

void OperationQueue::setSuspended(bool suspended) {
  {
    std::lock_guard lock(state_->mutex);
    state_->suspended = suspended;
  }
  state_->changed.notify_all();
  if (!suspended) state_->pump();
}

bool OperationQueue::isSuspended() const {
  std::lock_guard lock(state_->mutex);
  return state_->suspended;
}

const std::string& OperationQueue::name() const { return state_->name; }

}  // namespace vx
