// The worker behind a URL session: one thread that runs every transfer of the session on curl's
// multi handle, waits in curl_multi_poll between turns, admits requests per host up to the
// connection limit and hands completions to the session's delegate queue. Used by URLSession.cpp
// only; it is the one header of this folder that shows libcurl.
#pragma once

#include "platform/net/URLSession.h"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vx {

struct URLSession::TransferLoop : std::enable_shared_from_this<URLSession::TransferLoop> {
  // One transfer's state. Kept with its easy handle after the transfer ends and reused for a
  // later one: making and freeing a handle per request costs more than the request on loopback,
  // and a reset handle still finds the multi's open connections.
  struct Host;
  struct Transfer {
    std::shared_ptr<URLSessionDataTask> task;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    bool ownsHeaders = false;  // false: one of the loop's shared default lists
    std::vector<std::uint8_t> body;
    std::size_t bodyLimit = 0;  // decoded bytes allowed
    bool bodyTooLarge = false;  // the write callback stopped the transfer at the limit
    HTTPURLResponse response;
    std::size_t slot = 0;  // index in `active`
    // The admission group it counts in (see `hosts`; none without a connection limit). An entry
    // of `hosts` stays while a transfer counts in it.
    Host* host = nullptr;
    // Options the last transfer on this handle set beyond the common ones, undone before the
    // next (the handle is never reset: setting the common options again costs more than the
    // request itself on loopback).
    bool setPostFields = false;
    bool setCustomRequest = false;
    bool setAcceptEncoding = false;
    char errorBuffer[CURL_ERROR_SIZE] = {};
  };

  enum class CommandKind { add, cancel, cancelAll };
  struct Command {
    CommandKind kind;
    std::shared_ptr<URLSessionDataTask> task;
  };

  struct Delivery {
    std::shared_ptr<URLSessionDataTask> task;
    std::vector<std::uint8_t> data;
    std::optional<HTTPURLResponse> response;
    std::optional<Error> error;

    void run() { task->complete(std::move(data), std::move(response), std::move(error)); }
  };

  // Idle handles kept for reuse; more than this are freed.
  static constexpr std::size_t kMaxIdleTransfers = 64;

  // Copies of the session's settings: a session destroyed on the worker thread (by a completion
  // holding its last reference) leaves the loop to finish on its own.
  const URLSessionConfiguration config;
  std::shared_ptr<DispatchQueue> delegateQueue;
  // The session's own delegate queue, which this worker serves itself: a completion then runs
  // here, and the request it starts goes out on the same turn, with no thread to wake either
  // way. None when the session was given a queue.
  std::shared_ptr<ServedSerialQueue> served;
  // Set when the session is destroyed on the worker thread: the worker then owns the loop
  // until it has finished.
  std::shared_ptr<TransferLoop> selfOwned;
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  std::string noProxy;
  bool batchDeliveries = false;  // the delegate queue runs blocks one at a time anyway
  std::thread thread;

  mutable std::mutex mutex;
  std::deque<Command> commands;
  bool stopping = false;
  bool sleeping = false;       // guarded by mutex: the worker waits in curl_multi_poll
  bool runningBlocks = false;  // guarded by mutex: the worker runs blocks of the served queue
  std::size_t inFlight = 0;    // guarded by mutex: added and not yet finished
  std::atomic<bool> hasCommands{false};

  // Requests to one host beyond the connection limit wait here rather than in the multi: curl
  // walks every handle it holds on each turn, so a thousand parked handles cost every transfer.
  struct Waiting {
    std::shared_ptr<URLSessionDataTask> task;
    std::chrono::steady_clock::time_point deadline;  // resumed + timeout
  };
  struct Host {
    std::size_t running = 0;
    std::deque<Waiting> waiting;
  };

  // Worker thread only. A host's entry is kept while idle, so that steady traffic to one host
  // neither makes nor frees one per request; idle entries go once there are many.
  static constexpr std::size_t kMaxIdleHosts = 32;
  std::unordered_map<std::string, Host> hosts;
  std::string keyScratch;  // hostKey's output, reused
  std::size_t waitingCount = 0;
  std::chrono::steady_clock::time_point nextWaitingDeadline = std::chrono::steady_clock::time_point::max();
  std::vector<std::unique_ptr<Transfer>> active;
  std::vector<std::unique_ptr<Transfer>> idle;
  std::vector<Delivery> outbox;
  curl_slist* defaultHeaders[2] = {nullptr, nullptr};  // requests without own fields: [has body]

  explicit TransferLoop(URLSessionConfiguration configuration);

  // Starts the worker; completions go to `queue` (served by the worker when it is `ownQueue`).
  void start(std::shared_ptr<DispatchQueue> queue, std::shared_ptr<ServedSerialQueue> ownQueue);

  // The session is going: the worker cancels what is left and ends. This waits for it, unless
  // the worker is running blocks of the served queue: one of them may be what destroys the
  // session, or may wait for the destroying thread. The worker then keeps the loop and frees
  // it once it has finished; the caller must not touch the loop after this returns.
  void shutdown();

  ~TransferLoop();

  // A block arrived on the served delegate queue: a sleeping worker wakes to run it.
  void queueWake();

  void post(Command command);

  std::size_t tasksInFlight() const;

  // --- worker thread ---

  void run();

  void handle(Command& command);

  static Duration timeoutOf(const URLRequest& request, const URLSessionConfiguration& config);

  // A request's time is up this long after resume(), however long it then waited for the worker
  // or for a free connection.
  std::chrono::steady_clock::time_point deadlineOf(const URLSessionDataTask& task) const;

  // "scheme://host:port" of a URL, lowercased, without user info: requests that can share
  // connections share a key. Anything unparsable is its own key; curl reports its error.
  static void hostKey(std::string_view url, std::string& key);

  // Starts the request at once while its host has a free connection; else it waits its turn.
  void admit(const std::shared_ptr<URLSessionDataTask>& task);

  static Error waitTimedOutError(std::chrono::milliseconds waited);

  // Fails the waiting requests whose time is up, as curl fails a transfer that runs too long.
  void expireWaiting();

  // Completions are held back at most this many, for at most this many turns, while more replies
  // are ready (see run()).
  static constexpr std::size_t kMaxDeliveryBatch = 16;
  static constexpr int kMaxHeldTurns = 4;

  // Whether a connection of a running transfer has something to read or can take more, without
  // waiting.
  bool socketsReady();

  // How long the worker may sleep: until the first waiting request's time is up, at most 1 s.
  int pollTimeoutMs() const;

  // A transfer counted in `entry` ended: the next request waiting for that host starts.
  void released(Host* entry);

  // Completes waiting requests with -999: the one of `task`, or all of them (nullptr).
  void dropWaiting(const URLSessionDataTask* task);

  void queueDelivery(std::shared_ptr<URLSessionDataTask> task, std::vector<std::uint8_t> data,
                     std::optional<HTTPURLResponse> response, std::optional<Error> error);

  // Hands the completions gathered this turn to the delegate queue, in the order they finished:
  // in one block when the queue is serial, one block each when it may run them side by side.
  void flush();

  // Hands one completion to the delegate queue.
  void deliver(Delivery delivery);

  // Stops a transfer that is in the multi and completes its task with -999.
  void abandon(Transfer& transfer);

  std::unique_ptr<Transfer> detach(Transfer& transfer);

  // A transfer whose handle has the options every transfer shares: a reused one when there is
  // one. A kept handle still has them from its first transfer; add() sets the rest each time.
  std::unique_ptr<Transfer> acquire();

  // Frees a transfer's handle for good.
  void release(Transfer& transfer);

  void recycle(std::unique_ptr<Transfer> transfer);

  static size_t writeBody(char* data, size_t size, size_t count, void* context);

  static size_t writeHeader(char* data, size_t size, size_t count, void* context);

  // The header lines of a request: the session's fields it does not set itself, then its own.
  curl_slist* headerList(const URLRequest& request) const;

  // Puts the request into the multi, counted in `host` when there is one. A request
  // cancelled before its turn came completes with -999 and never goes out; one whose time ran out
  // before it (it counts from resume()) fails as curl's own timeout would. Curl gets what is left.
  void add(const std::shared_ptr<URLSessionDataTask>& task, Host* host);

  // Completes every transfer curl reports done.
  void collectFinished();
};

}  // namespace vx
