#include "platform/net/URLSession.h"

#include "platform/signal-safe/SignalStack.h"
#include "platform/foundation/URL.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace vx {

// ---------------------------------------------------------------------------------------------
// Error table

namespace {

struct CurlErrorMapping {
  CURLcode curl;
  std::int64_t code;
  const char* description;
};

// Every transport failure maps here, and only here. Codes not listed become kURLErrorUnknown.
constexpr CurlErrorMapping kCurlErrorTable[] = {
    {CURLE_ABORTED_BY_CALLBACK, kURLErrorCancelled, "cancelled"},
    {CURLE_OPERATION_TIMEDOUT, kURLErrorTimedOut, "The request timed out."},
    {CURLE_COULDNT_RESOLVE_HOST, kURLErrorCannotFindHost, "A server with the specified hostname could not be found."},
    {CURLE_COULDNT_RESOLVE_PROXY, kURLErrorCannotFindHost, "A server with the specified hostname could not be found."},
    {CURLE_COULDNT_CONNECT, kURLErrorCannotConnectToHost, "Could not connect to the server."},
    {CURLE_GOT_NOTHING, kURLErrorNetworkConnectionLost, "The network connection was lost."},
    {CURLE_PARTIAL_FILE, kURLErrorNetworkConnectionLost, "The network connection was lost."},
    {CURLE_SEND_ERROR, kURLErrorNetworkConnectionLost, "The network connection was lost."},
    {CURLE_RECV_ERROR, kURLErrorNetworkConnectionLost, "The network connection was lost."},
    {CURLE_URL_MALFORMAT, kURLErrorBadURL, "bad URL"},
    {CURLE_UNSUPPORTED_PROTOCOL, kURLErrorUnsupportedURL, "unsupported URL"},
    {CURLE_SSL_CONNECT_ERROR, kURLErrorSecureConnectionFailed,
     "An SSL error has occurred and a secure connection to the server cannot be made."},
    {CURLE_SSL_CIPHER, kURLErrorSecureConnectionFailed,
     "An SSL error has occurred and a secure connection to the server cannot be made."},
    {CURLE_PEER_FAILED_VERIFICATION, kURLErrorServerCertificateUntrusted,
     "The certificate for this server is invalid."},
    {CURLE_SSL_PINNEDPUBKEYNOTMATCH, kURLErrorServerCertificateUntrusted,
     "The certificate for this server is invalid."},
    {CURLE_SSL_INVALIDCERTSTATUS, kURLErrorServerCertificateUntrusted, "The certificate for this server is invalid."},
    {CURLE_SSL_ISSUER_ERROR, kURLErrorServerCertificateHasUnknownRoot,
     "The certificate for this server was signed by an unknown certifying authority."},
    {CURLE_SSL_CACERT_BADFILE, kURLErrorServerCertificateHasUnknownRoot,
     "The certificate for this server was signed by an unknown certifying authority."},
    {CURLE_SSL_CERTPROBLEM, kURLErrorClientCertificateRejected, "The server did not accept the certificate."},
    {CURLE_SSL_CLIENTCERT, kURLErrorClientCertificateRequired, "The server requires a client certificate."},
    {CURLE_SSL_ENGINE_NOTFOUND, kURLErrorCannotLoadFromNetwork, "A TLS error occurred."},
    {CURLE_SSL_ENGINE_SETFAILED, kURLErrorCannotLoadFromNetwork, "A TLS error occurred."},
    {CURLE_SSL_ENGINE_INITFAILED, kURLErrorCannotLoadFromNetwork, "A TLS error occurred."},
    {CURLE_SSL_SHUTDOWN_FAILED, kURLErrorCannotLoadFromNetwork, "A TLS error occurred."},
    {CURLE_SSL_CRL_BADFILE, kURLErrorCannotLoadFromNetwork, "A TLS error occurred."},
    {CURLE_USE_SSL_FAILED, kURLErrorCannotLoadFromNetwork, "A TLS error occurred."},
};

// A failed connect whose socket error says the machine has no route out.
bool isNoNetworkErrno(int osErrno) { return osErrno == ENETUNREACH || osErrno == ENETDOWN || osErrno == EHOSTUNREACH; }

}  // namespace

Error urlErrorForCurlCode(int curlCode, int osErrno, std::string_view message) {
  std::int64_t code = kURLErrorUnknown;
  std::string description = "An unknown error occurred.";
  for (const auto& entry : kCurlErrorTable) {
    if (static_cast<int>(entry.curl) == curlCode) {
      code = entry.code;
      description = entry.description;
      break;
    }
  }
  if (curlCode == CURLE_COULDNT_CONNECT && isNoNetworkErrno(osErrno)) {
    code = kURLErrorNotConnectedToInternet;
    description = "The Internet connection appears to be offline.";
  }
  nlohmann::json info = {
      {"curlCode", curlCode},
      {"curlMessage",
       message.empty() ? std::string(curl_easy_strerror(static_cast<CURLcode>(curlCode))) : std::string(message)},
  };
  if (osErrno != 0) info["errno"] = osErrno;
  return Error(kURLErrorDomain, code, std::move(description), std::move(info));
}

Error urlCancelledError() { return Error(kURLErrorDomain, kURLErrorCancelled, "cancelled"); }

Error urlBodyTooLargeError(std::size_t limit) {
  return Error(kURLErrorDomain, kURLErrorDataLengthExceedsMaximum,
               "The reply body is larger than the " + std::to_string(limit) + " bytes allowed.",
               nlohmann::json{{"maximumBytes", limit}});
}

// ---------------------------------------------------------------------------------------------
// Header fields

namespace {
std::string trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(begin, end - begin));
}
}  // namespace

HTTPHeaderFields::HTTPHeaderFields(std::initializer_list<std::pair<std::string, std::string>> fields)
    : fields_(fields) {}

bool HTTPHeaderFields::namesEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void HTTPHeaderFields::set(std::string_view name, std::string value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const auto& f) { return namesEqual(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::move(value));
    return;
  }
  it->second = std::move(value);
  auto next = std::next(it);
  fields_.erase(std::remove_if(next, fields_.end(), [&](const auto& f) { return namesEqual(f.first, name); }),
                fields_.end());
}

void HTTPHeaderFields::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void HTTPHeaderFields::remove(std::string_view name) {
  fields_.erase(
      std::remove_if(fields_.begin(), fields_.end(), [&](const auto& f) { return namesEqual(f.first, name); }),
      fields_.end());
}

std::optional<std::string> HTTPHeaderFields::value(std::string_view name) const {
  for (const auto& f : fields_) {
    if (namesEqual(f.first, name)) return f.second;
  }
  return std::nullopt;
}

std::optional<std::string> HTTPHeaderFields::combinedValue(std::string_view name) const {
  std::optional<std::string> result;
  for (const auto& f : fields_) {
    if (!namesEqual(f.first, name)) continue;
    if (result) {
      *result += ", ";
      *result += f.second;
    } else {
      result = f.second;
    }
  }
  return result;
}

URLRequest::URLRequest(const URL& u, std::string method) : url(u.string()), httpMethod(std::move(method)) {}

// ---------------------------------------------------------------------------------------------
// Data task

URLSessionDataTask::URLSessionDataTask(std::weak_ptr<URLSession> session, std::uint64_t identifier, URLRequest request,
                                       DataTaskCompletion completion)
    : session_(std::move(session)),
      identifier_(identifier),
      request_(std::move(request)),
      completion_(std::move(completion)) {}

URLSessionDataTask::~URLSessionDataTask() = default;

void URLSessionDataTask::resume() {
  State expected = State::suspended;
  if (!state_.compare_exchange_strong(expected, State::running)) return;
  resumedAt_ = std::chrono::steady_clock::now();
  auto self = shared_from_this();
  if (auto session = session_.lock()) {
    session->start(self);
  } else {
    // The session is gone: nothing can run the transfer.
    state_ = State::completed;
    complete({}, std::nullopt, urlCancelledError());
  }
}

void URLSessionDataTask::cancel() {
  State previous = state_.load();
  do {
    if (previous == State::canceling || previous == State::completed) return;
  } while (!state_.compare_exchange_weak(previous, State::canceling));
  auto self = shared_from_this();
  auto session = session_.lock();
  if (previous == State::running && session) {
    if (session->cancelHookForTesting_) session->cancelHookForTesting_(*this);
    session->cancel(self);  // the engine stops the transfer and delivers -999
  } else if (session) {
    session->deliver(self, {}, std::nullopt, urlCancelledError());
  } else {
    complete({}, std::nullopt, urlCancelledError());
  }
}

bool URLSessionDataTask::complete(std::vector<std::uint8_t> data, std::optional<HTTPURLResponse> response,
                                  std::optional<Error> error) {
  if (completed_.exchange(true)) return false;
  state_ = State::completed;
  DataTaskCompletion completion = std::move(completion_);
  completion_ = nullptr;
  if (completion) completion(std::move(data), std::move(response), std::move(error));
  return true;
}

// ---------------------------------------------------------------------------------------------
// The curl worker

namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Loopback never goes through a proxy, whatever the environment says.
std::string noProxyList() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      list += ',';
      list += value;
      break;
    }
  }
  return list;
}

}  // namespace

struct URLSession::Engine : std::enable_shared_from_this<URLSession::Engine> {
  // One transfer's state. Kept with its easy handle after the transfer ends and reused for a
  // later one: making and freeing a handle per request costs more than the request on loopback,
  // and a reset handle still finds the multi's open connections.
  struct Host;
  struct Transfer {
    std::shared_ptr<URLSessionDataTask> task;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    bool ownsHeaders = false;  // false: one of the engine's shared default lists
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
  // holding its last reference) leaves the engine to finish on its own.
  const URLSessionConfiguration config;
  std::shared_ptr<DispatchQueue> delegateQueue;
  // The session's own delegate queue, which this worker serves itself: a completion then runs
  // here, and the request it starts goes out on the same turn, with no thread to wake either
  // way. None when the session was given a queue.
  std::shared_ptr<ServedSerialQueue> served;
  // Set when the session is destroyed on the worker thread: the worker then owns the engine
  // until it has finished.
  std::shared_ptr<Engine> selfOwned;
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

  explicit Engine(URLSessionConfiguration configuration) : config(std::move(configuration)) {
    initCurlOnce();
    noProxy = noProxyList();
    multi = curl_multi_init();
    if (multi == nullptr) fatalError("curl_multi_init failed");
    if (config.httpMaximumConnectionsPerHost > 0) {
      curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(config.httpMaximumConnectionsPerHost));
      // Keep enough idle connections that a busy host reuses them instead of reconnecting.
      curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS,
                        static_cast<long>(std::max(config.httpMaximumConnectionsPerHost * 4, 16)));
    }
    if (!config.ephemeral) {
      share = curl_share_init();
      if (share != nullptr) curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    }
  }

  // Starts the worker; completions go to `queue` (served by the worker when it is `ownQueue`).
  void start(std::shared_ptr<DispatchQueue> queue, std::shared_ptr<ServedSerialQueue> ownQueue) {
    delegateQueue = std::move(queue);
    served = std::move(ownQueue);
    const auto kind = delegateQueue->kind();
    batchDeliveries = kind == DispatchQueue::Kind::serial || kind == DispatchQueue::Kind::main;
    thread = std::thread([this] { run(); });
  }

  // The session is going: the worker cancels what is left and ends. This waits for it, unless
  // the worker is running blocks of the served queue: one of them may be what destroys the
  // session, or may wait for the destroying thread. The worker then keeps the engine and frees
  // it once it has finished; the caller must not touch the engine after this returns.
  void shutdown() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
      hasCommands.store(true, std::memory_order_release);
      if (runningBlocks || thread.get_id() == std::this_thread::get_id()) {
        // The worker checks `stopping` when the blocks are done; it takes `selfOwned` under
        // this lock, so it cannot have finished yet.
        selfOwned = shared_from_this();
        thread.detach();
        return;
      }
    }
    curl_multi_wakeup(multi);
    thread.join();
  }

  ~Engine() {
    // Handles go before the share they point at and the multi that held them.
    for (auto& transfer : idle) release(*transfer);
    idle.clear();
    for (curl_slist* list : defaultHeaders) curl_slist_free_all(list);
    curl_multi_cleanup(multi);
    if (share != nullptr) curl_share_cleanup(share);
  }

  // A block arrived on the served delegate queue: a sleeping worker wakes to run it.
  void queueWake() {
    bool wake = false;
    {
      std::lock_guard lock(mutex);
      wake = sleeping;
      sleeping = false;
    }
    if (wake) curl_multi_wakeup(multi);
  }

  void post(Command command) {
    bool wake = false;
    {
      std::lock_guard lock(mutex);
      if (command.kind == CommandKind::add) ++inFlight;
      commands.push_back(std::move(command));
      hasCommands.store(true, std::memory_order_release);
      // One wake-up is enough however many commands arrive before the worker looks.
      wake = sleeping;
      sleeping = false;
    }
    // A worker that is not asleep sees the command on its next turn without a wake-up.
    if (wake) curl_multi_wakeup(multi);
  }

  std::size_t tasksInFlight() const {
    std::lock_guard lock(mutex);
    return inFlight;
  }

  // --- worker thread ---

  void run() {
    // A fatal-signal handler must run here even when this thread overflows its stack.
    thread_signal_stack_install();
    std::deque<Command> batch;
    int heldTurns = 0;  // turns the completions in `outbox` have waited for more
    for (;;) {
      bool stop = false;
      if (hasCommands.load(std::memory_order_acquire)) {
        std::lock_guard lock(mutex);
        batch.swap(commands);
        hasCommands.store(false, std::memory_order_relaxed);
        stop = stopping;
      }
      for (auto& command : batch) handle(command);
      batch.clear();
      if (stop) break;

      int running = 0;
      curl_multi_perform(multi, &running);
      collectFinished();
      expireWaiting();
      // When more replies are already waiting, take them in first and hand every completion
      // over together: each hand-over may wake a thread of the delegate queue, which costs
      // this thread as much as reading a reply. Only for a few turns, so that a long download
      // whose socket stays readable never holds completions back.
      // A served queue costs no wake-up: its completions run right away.
      if (!served && !outbox.empty() && outbox.size() < kMaxDeliveryBatch && heldTurns < kMaxHeldTurns &&
          !active.empty() && socketsReady()) {
        ++heldTurns;
        continue;
      }
      heldTurns = 0;
      flush();
      if (served) {
        bool run = false;
        {
          std::lock_guard lock(mutex);
          run = !stopping;
          runningBlocks = run;
        }
        if (run) served->runPending();
      }

      {
        std::lock_guard lock(mutex);
        runningBlocks = false;
        if (!commands.empty() || stopping || (served && served->hasPending())) continue;
        sleeping = true;
      }
      int ready = 0;
      curl_multi_poll(multi, nullptr, 0, pollTimeoutMs(), &ready);
      std::lock_guard lock(mutex);
      sleeping = false;
    }
    // Whatever is left is abandoned: each task completes once with -999, on the pool from here
    // on, as blocks posted to the served queue later will: a thread that waits for this worker
    // to end must not wait for those completions too.
    if (served) served->stopServing();
    dropWaiting(nullptr);
    while (!active.empty()) abandon(*active.back());
    std::deque<Command> rest;
    {
      std::lock_guard lock(mutex);
      rest.swap(commands);
    }
    for (auto& command : rest) {
      if (command.kind == CommandKind::add) queueDelivery(command.task, {}, std::nullopt, urlCancelledError());
    }
    flush();
    // Frees the engine here when the session left it to this thread (see shutdown()).
    std::shared_ptr<Engine> last;
    std::lock_guard lock(mutex);
    last = std::move(selfOwned);
  }

  void handle(Command& command) {
    switch (command.kind) {
      case CommandKind::add:
        if (command.task->state() != URLSessionDataTask::State::running) {
          queueDelivery(command.task, {}, std::nullopt, urlCancelledError());
        } else {
          admit(command.task);
        }
        break;
      case CommandKind::cancel:
        for (auto& transfer : active) {
          if (transfer->task == command.task) {
            abandon(*transfer);
            return;
          }
        }
        dropWaiting(command.task.get());
        break;
      case CommandKind::cancelAll:
        dropWaiting(nullptr);
        while (!active.empty()) abandon(*active.back());
        break;
    }
  }

  static Duration timeoutOf(const URLRequest& request, const URLSessionConfiguration& config) {
    Duration timeout =
        request.timeoutInterval > Duration::zero() ? request.timeoutInterval : config.timeoutIntervalForRequest;
    return timeout <= Duration::zero() ? std::chrono::seconds(60) : timeout;
  }

  // A request's time is up this long after resume(), however long it then waited for the worker
  // or for a free connection.
  std::chrono::steady_clock::time_point deadlineOf(const URLSessionDataTask& task) const {
    return task.resumedAt_ +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeoutOf(task.originalRequest(), config));
  }

  // "scheme://host:port" of a URL, lowercased, without user info: requests that can share
  // connections share a key. Anything unparsable is its own key; curl reports its error.
  static void hostKey(std::string_view url, std::string& key) {
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) {
      key.assign(url);
      return;
    }
    std::string_view authority = url.substr(schemeEnd + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    key.assign(url.substr(0, schemeEnd + 3));
    key += authority;
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }

  // Starts the request at once while its host has a free connection; else it waits its turn.
  void admit(const std::shared_ptr<URLSessionDataTask>& task) {
    if (config.httpMaximumConnectionsPerHost <= 0) {
      add(task, nullptr);
      return;
    }
    hostKey(task->originalRequest().url, keyScratch);
    auto it = hosts.find(keyScratch);
    if (it == hosts.end()) it = hosts.try_emplace(keyScratch).first;
    Host& host = it->second;
    if (host.running < static_cast<std::size_t>(config.httpMaximumConnectionsPerHost) && host.waiting.empty()) {
      add(task, &host);
      return;
    }
    const auto deadline = deadlineOf(*task);
    host.waiting.push_back({task, deadline});
    ++waitingCount;
    nextWaitingDeadline = std::min(nextWaitingDeadline, deadline);
  }

  static Error waitTimedOutError(std::chrono::milliseconds waited) {
    return urlErrorForCurlCode(
        CURLE_OPERATION_TIMEDOUT, 0,
        "Operation timed out after " + std::to_string(waited.count()) + " milliseconds with 0 bytes received");
  }

  // Fails the waiting requests whose time is up, as curl fails a transfer that runs too long.
  void expireWaiting() {
    const auto now = std::chrono::steady_clock::now();
    if (waitingCount == 0 || now < nextWaitingDeadline) return;
    nextWaitingDeadline = std::chrono::steady_clock::time_point::max();
    for (auto it = hosts.begin(); it != hosts.end();) {
      auto& waiting = it->second.waiting;
      for (auto w = waiting.begin(); w != waiting.end();) {
        if (w->deadline <= now) {
          // A cancel whose command the worker has not yet taken still wins over the timeout.
          const bool cancelled = w->task->state() != URLSessionDataTask::State::running;
          const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - w->task->resumedAt_);
          queueDelivery(std::move(w->task), {}, std::nullopt,
                        cancelled ? urlCancelledError() : waitTimedOutError(waited));
          w = waiting.erase(w);
          --waitingCount;
        } else {
          nextWaitingDeadline = std::min(nextWaitingDeadline, w->deadline);
          ++w;
        }
      }
      it = it->second.running == 0 && waiting.empty() ? hosts.erase(it) : std::next(it);
    }
  }

  // Completions are held back at most this many, for at most this many turns, while more replies
  // are ready (see run()).
  static constexpr std::size_t kMaxDeliveryBatch = 16;
  static constexpr int kMaxHeldTurns = 4;

  // Whether a connection of a running transfer has something to read or can take more, without
  // waiting.
  bool socketsReady() {
    int ready = 0;
    return curl_multi_poll(multi, nullptr, 0, 0, &ready) == CURLM_OK && ready > 0;
  }

  // How long the worker may sleep: until the first waiting request's time is up, at most 1 s.
  int pollTimeoutMs() const {
    if (waitingCount == 0) return 1000;
    const auto left = nextWaitingDeadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, 1000));
  }

  // A transfer counted in `entry` ended: the next request waiting for that host starts.
  void released(Host* entry) {
    if (entry == nullptr) return;
    Host& host = *entry;
    if (host.running > 0) --host.running;
    const auto limit = static_cast<std::size_t>(config.httpMaximumConnectionsPerHost);
    // A waiting request cancelled meanwhile completes here without going out (add checks),
    // though the worker has not yet seen the command its cancel() is about to post.
    while (host.running < limit && !host.waiting.empty()) {
      Waiting next = std::move(host.waiting.front());
      host.waiting.pop_front();
      --waitingCount;
      add(next.task, &host);
    }
    if (host.running == 0 && host.waiting.empty() && hosts.size() > kMaxIdleHosts) {
      std::erase_if(hosts, [](const auto& item) { return item.second.running == 0 && item.second.waiting.empty(); });
    }
  }

  // Completes waiting requests with -999: the one of `task`, or all of them (nullptr).
  void dropWaiting(const URLSessionDataTask* task) {
    if (waitingCount == 0) return;
    for (auto it = hosts.begin(); it != hosts.end();) {
      auto& waiting = it->second.waiting;
      for (auto w = waiting.begin(); w != waiting.end();) {
        if (task == nullptr || w->task.get() == task) {
          queueDelivery(std::move(w->task), {}, std::nullopt, urlCancelledError());
          w = waiting.erase(w);
          --waitingCount;
        } else {
          ++w;
        }
      }
      it = it->second.running == 0 && waiting.empty() ? hosts.erase(it) : std::next(it);
    }
  }

  void queueDelivery(std::shared_ptr<URLSessionDataTask> task, std::vector<std::uint8_t> data,
                     std::optional<HTTPURLResponse> response, std::optional<Error> error) {
    outbox.push_back({std::move(task), std::move(data), std::move(response), std::move(error)});
  }

  // Hands the completions gathered this turn to the delegate queue, in the order they finished:
  // in one block when the queue is serial, one block each when it may run them side by side.
  void flush() {
    if (outbox.empty()) return;
    {
      std::lock_guard lock(mutex);
      inFlight -= std::min(inFlight, outbox.size());
    }
    if (batchDeliveries && outbox.size() > 1) {
      delegateQueue->async([batch = std::move(outbox)]() mutable {
        for (auto& d : batch) d.run();
      });
    } else {
      for (auto& d : outbox) deliver(std::move(d));
    }
    outbox.clear();
  }

  // Hands one completion to the delegate queue.
  void deliver(Delivery delivery) {
    delegateQueue->async([delivery = std::move(delivery)]() mutable { delivery.run(); });
  }

  // Stops a transfer that is in the multi and completes its task with -999.
  void abandon(Transfer& transfer) {
    curl_multi_remove_handle(multi, transfer.easy);
    auto task = std::move(transfer.task);
    Host* host = std::exchange(transfer.host, nullptr);
    recycle(detach(transfer));
    queueDelivery(std::move(task), {}, std::nullopt, urlCancelledError());
    released(host);
  }

  std::unique_ptr<Transfer> detach(Transfer& transfer) {
    const std::size_t slot = transfer.slot;
    std::unique_ptr<Transfer> owned = std::move(active[slot]);
    if (slot + 1 != active.size()) {
      active[slot] = std::move(active.back());
      active[slot]->slot = slot;
    }
    active.pop_back();
    return owned;
  }

  // A transfer whose handle has the options every transfer shares: a reused one when there is
  // one. A kept handle still has them from its first transfer; add() sets the rest each time.
  std::unique_ptr<Transfer> acquire() {
    if (!idle.empty()) {
      std::unique_ptr<Transfer> transfer = std::move(idle.back());
      idle.pop_back();
      return transfer;
    }
    auto transfer = std::make_unique<Transfer>();
    transfer->easy = curl_easy_init();
    if (transfer->easy == nullptr) return nullptr;
    CURL* easy = transfer->easy;
    // The transfer lives at a fixed address for as long as its handle does.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorBuffer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Engine::writeBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Engine::writeHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxy.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (share != nullptr) {
      curl_easy_setopt(easy, CURLOPT_SHARE, share);
      curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");  // cookies in memory only, in the share
    }
    return transfer;
  }

  // Frees a transfer's handle for good.
  void release(Transfer& transfer) {
    if (share != nullptr) {
      // The list of cookie files the handle named; the cookies themselves live on in the share.
      curl_easy_setopt(transfer.easy, CURLOPT_COOKIEFILE, static_cast<const char*>(nullptr));
    }
    curl_easy_cleanup(transfer.easy);
    transfer.easy = nullptr;
  }

  void recycle(std::unique_ptr<Transfer> transfer) {
    transfer->task.reset();
    transfer->host = nullptr;
    // The handle must not point at a list that is freed here.
    if (transfer->ownsHeaders) {
      curl_easy_setopt(transfer->easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
      curl_slist_free_all(transfer->headers);
    }
    transfer->headers = nullptr;
    transfer->ownsHeaders = false;
    transfer->body = {};
    transfer->bodyTooLarge = false;
    transfer->response = HTTPURLResponse();
    transfer->errorBuffer[0] = '\0';
    if (idle.size() < kMaxIdleTransfers) {
      idle.push_back(std::move(transfer));
    } else {
      release(*transfer);
    }
  }

  static size_t writeBody(char* data, size_t size, size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const size_t n = size * count;
    // curl hands over decoded bytes, so the cap also bounds gzip and deflate expansion.
    if (n > transfer->bodyLimit - transfer->body.size()) {  // body never exceeds the limit
      transfer->bodyTooLarge = true;
      return 0;  // stops the transfer with CURLE_WRITE_ERROR
    }
    transfer->body.insert(transfer->body.end(), data, data + n);
    return n;
  }

  static size_t writeHeader(char* data, size_t size, size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.substr(0, 5) == "HTTP/") {
      // A new response starts (after a 100 Continue or a redirect): forget the earlier one.
      transfer->response.headers = HTTPHeaderFields();
      return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    transfer->response.headers.add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    return n;
  }

  // The header lines of a request: the session's fields it does not set itself, then its own.
  curl_slist* headerList(const URLRequest& request) const {
    curl_slist* list = nullptr;
    auto append = [&](const std::string& name, const std::string& value) {
      // "Name;" sends a field with an empty value; "Name:" would remove it.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      if (auto* next = curl_slist_append(list, line.c_str())) list = next;
    };
    for (const auto& [name, value] : config.httpAdditionalHeaders.all()) {
      if (!request.headers.contains(name)) append(name, value);
    }
    for (const auto& [name, value] : request.headers.all()) append(name, value);
    // curl labels every POST body as form data; a request with no body declares no type.
    if (request.body.empty() && !request.headers.contains("Content-Type") &&
        !config.httpAdditionalHeaders.contains("Content-Type")) {
      if (auto* next = curl_slist_append(list, "Content-Type:")) list = next;
    }
    // No "Expect: 100-continue" round trip for bodies.
    if (!request.headers.contains("Expect")) {
      if (auto* next = curl_slist_append(list, "Expect:")) list = next;
    }
    return list;
  }

  // Puts the request into the multi, counted in `host` when there is one. A request
  // cancelled before its turn came completes with -999 and never goes out; one whose time ran out
  // before it (it counts from resume()) fails as curl's own timeout would. Curl gets what is left.
  void add(const std::shared_ptr<URLSessionDataTask>& task, Host* host) {
    if (task->state() != URLSessionDataTask::State::running) {
      queueDelivery(task, {}, std::nullopt, urlCancelledError());
      return;
    }
    const URLRequest& request = task->originalRequest();
    const auto now = std::chrono::steady_clock::now();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadlineOf(*task) - now);
    if (left.count() <= 0) {
      queueDelivery(task, {}, std::nullopt,
                    waitTimedOutError(std::chrono::duration_cast<std::chrono::milliseconds>(now - task->resumedAt_)));
      return;
    }
    std::unique_ptr<Transfer> transfer = acquire();
    if (!transfer) {
      queueDelivery(task, {}, std::nullopt, urlErrorForCurlCode(CURLE_OUT_OF_MEMORY));
      return;
    }
    transfer->task = task;

    // Only what differs between requests is set here; acquire() set the rest once per handle.
    CURL* easy = transfer->easy;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));

    transfer->bodyLimit = request.maximumResponseBodyBytes > 0 ? request.maximumResponseBodyBytes
                          : config.maximumResponseBodyBytes > 0
                              ? config.maximumResponseBodyBytes
                              : URLSessionConfiguration::kDefaultMaximumResponseBodyBytes;
    // A reply that announces a longer body is refused before any of it is read.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer->bodyLimit));

    if (request.acceptGzip) {
      // curl sends the header and decodes the body itself.
      curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
      transfer->setAcceptEncoding = true;
    } else if (transfer->setAcceptEncoding) {
      curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, static_cast<const char*>(nullptr));
      transfer->setAcceptEncoding = false;
    }

    // Back to a plain GET first, whatever the handle's last request was.
    if (transfer->setPostFields) {
      // Setting the body makes curl's method POST; the GET below puts it back.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
      transfer->setPostFields = false;
    }
    if (transfer->setCustomRequest) {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
      transfer->setCustomRequest = false;
    }
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);  // also clears a HEAD's "no body"
    const std::string_view method = request.httpMethod.empty() ? std::string_view("GET") : request.httpMethod;
    if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || !request.body.empty()) {  // a plain GET is set above
      if (!request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS,
                         request.body.empty() ? "" : reinterpret_cast<const char*>(request.body.data()));
        transfer->setPostFields = true;
      }
      if (method != "POST") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());  // copied
        transfer->setCustomRequest = true;
      }
    }

    if (request.headers.empty()) {
      // Same lines for every such request: built once.
      curl_slist*& shared = defaultHeaders[request.body.empty() ? 0 : 1];
      if (shared == nullptr) shared = headerList(request);
      transfer->headers = shared;
      transfer->ownsHeaders = false;
    } else {
      transfer->headers = headerList(request);
      transfer->ownsHeaders = true;
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers);

    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
      recycle(std::move(transfer));
      queueDelivery(task, {}, std::nullopt, urlErrorForCurlCode(CURLE_FAILED_INIT));
      return;
    }
    if (host != nullptr) ++host->running;
    transfer->host = host;
    transfer->slot = active.size();
    active.push_back(std::move(transfer));
  }

  // Completes every transfer curl reports done.
  void collectFinished() {
    int remaining = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &remaining)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode code = message->data.result;
      char* context = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &context);
      auto* transfer = reinterpret_cast<Transfer*>(context);
      if (transfer == nullptr || transfer->easy != easy) continue;
      curl_multi_remove_handle(multi, easy);

      auto task = std::move(transfer->task);
      if (code == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        char* effective = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
        transfer->response.statusCode = static_cast<int>(status);
        transfer->response.url = effective != nullptr ? effective : task->originalRequest().url;
        queueDelivery(std::move(task), std::move(transfer->body), std::move(transfer->response), std::nullopt);
      } else if (transfer->bodyTooLarge || code == CURLE_FILESIZE_EXCEEDED) {
        queueDelivery(std::move(task), {}, std::nullopt, urlBodyTooLargeError(transfer->bodyLimit));
      } else {
        long osErrno = 0;
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
        std::string text = transfer->errorBuffer[0] != '\0' ? std::string(transfer->errorBuffer)
                                                            : std::string(curl_easy_strerror(code));
        queueDelivery(std::move(task), {}, std::nullopt, urlErrorForCurlCode(code, static_cast<int>(osErrno), text));
      }
      Host* host = std::exchange(transfer->host, nullptr);
      recycle(detach(*transfer));
      released(host);
    }
  }
};

// ---------------------------------------------------------------------------------------------
// Session

URLSession::URLSession(URLSessionConfiguration configuration, std::shared_ptr<DispatchQueue> delegateQueue)
    : configuration_(std::move(configuration)), delegateQueue_(std::move(delegateQueue)) {
  engine_ = std::make_shared<Engine>(configuration_);
  std::shared_ptr<ServedSerialQueue> ownQueue;
  if (!delegateQueue_) {
    ownQueue = ServedSerialQueue::make("vx.urlsession.delegate", [engine = std::weak_ptr<Engine>(engine_)] {
      if (auto running = engine.lock()) running->queueWake();
    });
    delegateQueue_ = ownQueue;
  }
  engine_->start(delegateQueue_, std::move(ownQueue));
}

std::shared_ptr<URLSession> URLSession::make(URLSessionConfiguration configuration,
                                             std::shared_ptr<DispatchQueue> delegateQueue) {
  return std::shared_ptr<URLSession>(new URLSession(std::move(configuration), std::move(delegateQueue)));
}

std::shared_ptr<URLSession> URLSession::shared() {
  // Never destroyed: completions may still arrive while the process exits.
  static const auto* session = new std::shared_ptr<URLSession>(make());
  return *session;
}

URLSession::~URLSession() {
  engine_->shutdown();
  engine_.reset();
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTask(URLRequest request, DataTaskCompletion completion) {
  const auto identifier = nextIdentifier_.fetch_add(1);
  return std::shared_ptr<URLSessionDataTask>(
      new URLSessionDataTask(weak_from_this(), identifier, std::move(request), std::move(completion)));
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTask(std::string url, DataTaskCompletion completion) {
  return dataTask(URLRequest(std::move(url)), std::move(completion));
}

void URLSession::start(const std::shared_ptr<URLSessionDataTask>& task) {
  if (isInvalidated()) {
    task->state_ = URLSessionDataTask::State::canceling;
    deliver(task, {}, std::nullopt, urlCancelledError());
    return;
  }
  engine_->post({Engine::CommandKind::add, task});
}

void URLSession::cancel(const std::shared_ptr<URLSessionDataTask>& task) {
  engine_->post({Engine::CommandKind::cancel, task});
}

void URLSession::deliver(const std::shared_ptr<URLSessionDataTask>& task, std::vector<std::uint8_t> data,
                         std::optional<HTTPURLResponse> response, std::optional<Error> error) {
  engine_->deliver({task, std::move(data), std::move(response), std::move(error)});
}

void URLSession::invalidateAndCancel() {
  invalidated_.store(true);
  engine_->post({Engine::CommandKind::cancelAll, nullptr});
}

void URLSession::finishTasksAndInvalidate() { invalidated_.store(true); }

bool URLSession::isInvalidated() const { return invalidated_.load(); }

std::size_t URLSession::tasksInFlight() const { return engine_->tasksInFlight(); }

void URLSession::setCancelHookForTesting(std::function<void(const URLSessionDataTask&)> hook) {
  cancelHookForTesting_ = std::move(hook);
}

}  // namespace vx
