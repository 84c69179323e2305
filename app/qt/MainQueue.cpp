#include "app/qt/MainQueue.h"

#include "platform/foundation/DispatchQueue.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <atomic>
#include <mutex>
#include <utility>

namespace Vexelworks {

namespace {

const QEvent::Type kDrainEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

}  // namespace

struct QtMainQueue::State {
  class Drainer;

  std::mutex mutex;  // guards drainer and spare against the destructor and each other
  Drainer* drainer = nullptr;
  // The next drain event, made on the GUI thread, which is the only one that reads it: a waking
  // thread only hands its pointer to Qt. (An event made on the waking thread would be read by
  // the GUI thread through Qt's event queue, whose locking the race checker cannot see.)
  QEvent* spare = nullptr;
  std::atomic<bool> pending{false};
  std::atomic<std::size_t> count{0};

  // On the GUI thread. At most one drain event is on its way (pending), so one spare is enough.
  void makeSpare() {
    std::lock_guard lock(mutex);
    if (spare == nullptr) spare = new QEvent(kDrainEvent);
  }

  void wake();
};

// Lives on the GUI thread; each drain event empties the main queue.
class QtMainQueue::State::Drainer final : public QObject {
 public:
  explicit Drainer(State* state) : state_(state) {}

  bool event(QEvent* event) override {
    if (event->type() != kDrainEvent) return QObject::event(event);
    // The next event is ready before pending is cleared, so a wake after that always has one.
    state_->makeSpare();
    // Cleared before draining so a block posted while we drain schedules another turn.
    state_->pending.store(false);
    state_->count.fetch_add(1);
    vx::DispatchQueue::drainMainQueue();
    return true;
  }

 private:
  State* state_;
};

void QtMainQueue::State::wake() {
  if (pending.exchange(true)) return;  // an event is already on its way
  std::lock_guard lock(mutex);
  if (drainer != nullptr && spare != nullptr) QCoreApplication::postEvent(drainer, std::exchange(spare, nullptr));
}

QtMainQueue::QtMainQueue() : state_(std::make_shared<State>()) {
  vx::DispatchQueue::adoptMainThread();
  state_->drainer = new State::Drainer(state_.get());
  state_->makeSpare();
  std::weak_ptr<State> weak = state_;
  vx::DispatchQueue::setMainQueueWakeHandler([weak] {
    if (auto state = weak.lock()) state->wake();
  });
  // Whatever was posted before we started is served on the loop's next turn.
  state_->wake();
}

QtMainQueue::~QtMainQueue() {
  vx::DispatchQueue::setMainQueueWakeHandler(nullptr);
  std::lock_guard lock(state_->mutex);
  delete state_->drainer;  // also drops its pending events
  state_->drainer = nullptr;
  delete std::exchange(state_->spare, nullptr);
}

std::size_t QtMainQueue::drainCount() const { return state_->count.load(); }

}  // namespace Vexelworks
