// The one HTTP layer of the project: a URL session over libcurl's multi interface. The
// application's service client and both reporting clients send every request through it.
//
// A session owns one worker thread that drives all of its transfers; completions are handed to
// the session's delegate queue. A session made without a queue has a serial one of its own that
// the worker serves itself: its completions run on the worker between turns, so a completion
// holds up the session's transfers while it runs (as it holds up the completions after it). Every data task's
// completion is called exactly once: with the response, with a transport error, or with the "cancelled" error (-999)
// when the task is cancelled or the session is invalidated or destroyed first.
#pragma once

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Error.h"
#include "platform/net/HTTPHeaderFields.h"
#include "platform/net/URLError.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx {

class URL;

// One HTTP request.
struct URLRequest {
  URLRequest() = default;
  explicit URLRequest(std::string url, std::string method = "GET")
      : url(std::move(url)), httpMethod(std::move(method)) {}
  // From a parsed URL (its text form).
  explicit URLRequest(const URL& url, std::string method = "GET");

  std::string url;
  std::string httpMethod = "GET";
  HTTPHeaderFields headers;
  std::vector<std::uint8_t> body;
  // Zero means the session's default timeout, never "no timeout".
  Duration timeoutInterval = Duration::zero();
  // Asks for a compressed reply ("Accept-Encoding: gzip") and hands back the decoded body.
  bool acceptGzip = false;
  // Most bytes of reply body to keep, counted after gzip/deflate decoding; a longer reply fails
  // with kURLErrorDataLengthExceedsMaximum. Zero means the session's cap.
  std::size_t maximumResponseBodyBytes = 0;

  void setBody(std::string_view text) { body.assign(text.begin(), text.end()); }
};

// The HTTP part of a reply.
struct HTTPURLResponse {
  int statusCode = 0;
  HTTPHeaderFields headers;
  // The URL that answered (after redirects, which are followed).
  std::string url;
};

// Status 0 when no HTTP response arrived.
inline int statusCodeOf(const std::optional<HTTPURLResponse>& response) { return response ? response->statusCode : 0; }

struct URLSessionConfiguration {
  // Whole-request timeout used when a request's own timeout is zero. Zero here is taken as 60 s.
  Duration timeoutIntervalForRequest = std::chrono::seconds(60);
  // At most this many connections to one host at a time (0: no limit); further requests wait.
  int httpMaximumConnectionsPerHost = 6;
  // Ephemeral sessions keep no cookies and no cache. Persistent ones keep cookies in memory
  // for the session's lifetime.
  bool ephemeral = false;
  // Sent with every request unless the request sets the same field itself.
  HTTPHeaderFields httpAdditionalHeaders;
  // Reply-body cap (decoded bytes) for requests that set none of their own. Zero here is taken as
  // the default: a reply must never grow without limit in memory (a small gzip body can expand
  // a thousandfold).
  static constexpr std::size_t kDefaultMaximumResponseBodyBytes = 32u << 20;
  std::size_t maximumResponseBodyBytes = kDefaultMaximumResponseBodyBytes;

  static URLSessionConfiguration defaultConfiguration() { return {}; }
  static URLSessionConfiguration ephemeralConfiguration() {
    URLSessionConfiguration c;
    c.ephemeral = true;
    return c;
  }
};

class URLSession;

// (data, response, error): `response` is absent when no HTTP response arrived; `error` is absent
// on success (any HTTP status counts as success at this layer).
using DataTaskCompletion = std::function<void(std::vector<std::uint8_t> data, std::optional<HTTPURLResponse> response,
                                              std::optional<Error> error)>;

class URLSessionDataTask : public std::enable_shared_from_this<URLSessionDataTask> {
 public:
  enum class State { suspended, running, canceling, completed };

  // Starts the transfer; does nothing after the first call or after cancel. The request's timeout
  // counts from here, however long it then waits for a free connection.
  void resume();
  // Stops the transfer; the completion runs once with -999 unless it already ran (or is
  // about to run with the real outcome).
  void cancel();

  State state() const { return state_.load(); }
  std::uint64_t taskIdentifier() const { return identifier_; }
  const URLRequest& originalRequest() const { return request_; }

  ~URLSessionDataTask();

 private:
  friend class URLSession;
  URLSessionDataTask(std::weak_ptr<URLSession> session, std::uint64_t identifier, URLRequest request,
                     DataTaskCompletion completion);
  // Runs the completion once; later calls do nothing. Returns whether this call ran it.
  bool complete(std::vector<std::uint8_t> data, std::optional<HTTPURLResponse> response, std::optional<Error> error);

  std::weak_ptr<URLSession> session_;
  std::uint64_t identifier_;
  URLRequest request_;
  DataTaskCompletion completion_;
  std::atomic<State> state_{State::suspended};
  std::atomic<bool> completed_{false};
  // When resume() ran: set before the worker hears of the task, read only by the worker.
  std::chrono::steady_clock::time_point resumedAt_;
};

class URLSession : public std::enable_shared_from_this<URLSession> {
 public:
  // `delegateQueue` receives every completion; none: a serial queue of the session's own,
  // served by its worker thread.
  static std::shared_ptr<URLSession> make(URLSessionConfiguration configuration = {},
                                          std::shared_ptr<DispatchQueue> delegateQueue = nullptr);
  // A process-wide session with the default configuration.
  static std::shared_ptr<URLSession> shared();

  // Destroying the session cancels whatever is still in flight; each of those completions runs
  // once with -999 (on the delegate queue). It waits for the worker to end and close its
  // connections, unless a completion is running on the session's own queue: then it returns at
  // once, and the worker ends when that completion returns.
  ~URLSession();
  URLSession(const URLSession&) = delete;
  URLSession& operator=(const URLSession&) = delete;

  // A new suspended task. After invalidation the task completes with -999 when resumed.
  std::shared_ptr<URLSessionDataTask> dataTask(URLRequest request, DataTaskCompletion completion);
  std::shared_ptr<URLSessionDataTask> dataTask(std::string url, DataTaskCompletion completion);

  // Cancels every task (each completes with -999) and refuses new ones.
  void invalidateAndCancel();
  // Refuses new tasks; the ones already resumed run to their end.
  void finishTasksAndInvalidate();
  bool isInvalidated() const;

  const URLSessionConfiguration& configuration() const { return configuration_; }
  const std::shared_ptr<DispatchQueue>& delegateQueue() const { return delegateQueue_; }

  // Tasks resumed and not yet finished (for tests and diagnostics).
  std::size_t tasksInFlight() const;

  // Tests only: runs on the cancelling thread inside URLSessionDataTask::cancel() of a resumed
  // task, after the task is marked cancelling and before the worker hears of it, so a test can
  // hold a cancel at that point. Set it before any task of the session is cancelled.
  void setCancelHookForTesting(std::function<void(const URLSessionDataTask&)> hook);

  struct TransferLoop;  // the worker thread that runs the transfers on curl (TransferLoop.h)

 private:
  URLSession(URLSessionConfiguration configuration, std::shared_ptr<DispatchQueue> delegateQueue);
  friend class URLSessionDataTask;
  void start(const std::shared_ptr<URLSessionDataTask>& task);
  void cancel(const std::shared_ptr<URLSessionDataTask>& task);
  void deliver(const std::shared_ptr<URLSessionDataTask>& task, std::vector<std::uint8_t> data,
               std::optional<HTTPURLResponse> response, std::optional<Error> error);

  URLSessionConfiguration configuration_;
  std::shared_ptr<DispatchQueue> delegateQueue_;
  std::shared_ptr<TransferLoop> loop_;
  std::atomic<std::uint64_t> nextIdentifier_{1};
  std::atomic<bool> invalidated_{false};
  std::function<void(const URLSessionDataTask&)> cancelHookForTesting_;
};

}  // namespace vx
