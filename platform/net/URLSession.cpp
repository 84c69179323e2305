// The data task and the session facade; the session's transfers run in its TransferLoop.
#include "platform/net/URLSession.h"

#include "platform/foundation/URL.h"
#include "platform/net/TransferLoop.h"

#include <chrono>
#include <utility>

namespace vx {

// Keeps only the URL's text form, so both constructors leave the request holding a plain string.
URLRequest::URLRequest(const URL& u, std::string method) : url(u.string()), httpMethod(std::move(method)) {}

// Holds the session only weakly, so a task kept by a caller never keeps the session or its worker
// alive.
URLSessionDataTask::URLSessionDataTask(std::weak_ptr<URLSession> session, std::uint64_t identifier, URLRequest request,
                                       DataTaskCompletion completion)
    : session_(std::move(session)),
      identifier_(identifier),
      request_(std::move(request)),
      completion_(std::move(completion)) {}

URLSessionDataTask::~URLSessionDataTask() = default;

void URLSessionDataTask::resume() {
  State expected = State::suspended;
  // Only the first resume from suspended gets past this check; a repeat resume, or one after
  // cancel, finds another state and does nothing.
  if (!state_.compare_exchange_strong(expected, State::running)) return;
  // Written before start() posts the task, so the worker reads it only after this write.
  resumedAt_ = std::chrono::steady_clock::now();
  // The session's queues need an owning pointer to keep the task alive; dataTask always creates
  // tasks inside a shared_ptr.
  auto self = shared_from_this();
  if (auto session = session_.lock()) {
    session->start(self);
  } else {
    // The session is gone: nothing can run the transfer.
    state_ = State::completed;
    // With no session there is no delegate queue, so the completion runs at once on the calling
    // thread.
    complete({}, std::nullopt, urlCancelledError());
  }
}

void URLSessionDataTask::cancel() {
  State previous = state_.load();
  do {
    // compare_exchange_weak reloads previous on failure, so after the loop previous holds the
    // state that canceling replaced.
    if (previous == State::canceling || previous == State::completed) return;
  } while (!state_.compare_exchange_weak(previous, State::canceling));
  auto self = shared_from_this();
  auto session = session_.lock();
  // Only a running task has been posted to the worker, so only the worker can stop it and deliver
  // its one completion.
  if (previous == State::running && session) {
    if (session->cancelHookForTesting_) session->cancelHookForTesting_(*this);
    session->cancel(self);  // the loop stops the transfer and delivers -999
  } else if (session) {
    // A suspended task never reached the worker; its -999 still goes through the loop so that it
    // runs on the delegate queue.
    session->deliver(self, {}, std::nullopt, urlCancelledError());
  } else {
    complete({}, std::nullopt, urlCancelledError());
  }
}

bool URLSessionDataTask::complete(std::vector<std::uint8_t> data, std::optional<HTTPURLResponse> response,
                                  std::optional<Error> error) {
  // The first caller wins. A later one, such as a real outcome arriving after a cancel, returns
  // false and its data is dropped.
  if (completed_.exchange(true)) return false;
  state_ = State::completed;
  // Moved out and cleared, so whatever the completion captures is released after its single call.
  DataTaskCompletion completion = std::move(completion_);
  completion_ = nullptr;
  if (completion) completion(std::move(data), std::move(response), std::move(error));
  return true;
}

URLSession::URLSession(URLSessionConfiguration configuration, std::shared_ptr<DispatchQueue> delegateQueue)
    : configuration_(std::move(configuration)), delegateQueue_(std::move(delegateQueue)) {
  // Created before the session's own queue, so the queue's wake callback can refer to it.
  loop_ = std::make_shared<TransferLoop>(configuration_);
  std::shared_ptr<ServedSerialQueue> ownQueue;
  if (!delegateQueue_) {
    // The loop is given this queue below, so the callback holds the loop only weakly; once the
    // loop is gone, wakes do nothing.
    ownQueue = ServedSerialQueue::make("vx.urlsession.delegate", [loop = std::weak_ptr<TransferLoop>(loop_)] {
      if (auto running = loop.lock()) running->queueWake();
    });
    delegateQueue_ = ownQueue;
  }
  // ownQueue stays null when the caller supplied a queue, so the loop only posts completions to
  // that queue.
  loop_->start(delegateQueue_, std::move(ownQueue));
}

std::shared_ptr<URLSession> URLSession::make(URLSessionConfiguration configuration,
                                             std::shared_ptr<DispatchQueue> delegateQueue) {
  // Uses new because the constructor is private to make().
  return std::shared_ptr<URLSession>(new URLSession(std::move(configuration), std::move(delegateQueue)));
}

std::shared_ptr<URLSession> URLSession::shared() {
  // Never destroyed: completions may still arrive while the process exits.
  static const auto* session = new std::shared_ptr<URLSession>(make());
  return *session;
}

URLSession::~URLSession() {
  loop_->shutdown();
  loop_.reset();
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTask(URLRequest request, DataTaskCompletion completion) {
  // Starts at 1 and counts up, so each task of this session gets its own identifier.
  const auto identifier = nextIdentifier_.fetch_add(1);
  return std::shared_ptr<URLSessionDataTask>(
      new URLSessionDataTask(weak_from_this(), identifier, std::move(request), std::move(completion)));
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTask(std::string url, DataTaskCompletion completion) {
  return dataTask(URLRequest(std::move(url)), std::move(completion));
}

void URLSession::start(const std::shared_ptr<URLSessionDataTask>& task) {
  // Setting canceling overwrites the running state that resume() set, so a later cancel() returns
  // early. The -999 still goes through the loop to the delegate queue.
  if (isInvalidated()) {
    task->state_ = URLSessionDataTask::State::canceling;
    deliver(task, {}, std::nullopt, urlCancelledError());
    return;
  }
  // Only posts a command; the transfer is added on the worker thread.
  loop_->post({TransferLoop::CommandKind::add, task});
}

void URLSession::cancel(const std::shared_ptr<URLSessionDataTask>& task) {
  loop_->post({TransferLoop::CommandKind::cancel, task});
}

void URLSession::deliver(const std::shared_ptr<URLSessionDataTask>& task, std::vector<std::uint8_t> data,
                         std::optional<HTTPURLResponse> response, std::optional<Error> error) {
  loop_->deliver({task, std::move(data), std::move(response), std::move(error)});
}

void URLSession::invalidateAndCancel() {
  // The flag is set first, so any start() that follows refuses; cancelAll then ends the tasks
  // already posted.
  invalidated_.store(true);
  loop_->post({TransferLoop::CommandKind::cancelAll, nullptr});
}

// Only the flag is set; transfers already posted run to their end.
void URLSession::finishTasksAndInvalidate() { invalidated_.store(true); }

bool URLSession::isInvalidated() const { return invalidated_.load(); }

std::size_t URLSession::tasksInFlight() const { return loop_->tasksInFlight(); }

void URLSession::setCancelHookForTesting(std::function<void(const URLSessionDataTask&)> hook) {
  // cancel() reads this without a lock, which is why it must be set before any cancel.
  cancelHookForTesting_ = std::move(hook);
}

}  // namespace vx
