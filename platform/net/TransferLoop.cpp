#include "platform/net/TransferLoop.h"

#include "platform/signal-safe/SignalStack.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace vx {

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

// A header line's name or value without the white space around it.
std::string trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(begin, end - begin));
}

}  // namespace

URLSession::TransferLoop::TransferLoop(URLSessionConfiguration configuration) : config(std::move(configuration)) {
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

void URLSession::TransferLoop::start(std::shared_ptr<DispatchQueue> queue,
                                     std::shared_ptr<ServedSerialQueue> ownQueue) {
  delegateQueue = std::move(queue);
  served = std::move(ownQueue);
  const auto kind = delegateQueue->kind();
  batchDeliveries = kind == DispatchQueue::Kind::serial || kind == DispatchQueue::Kind::main;
  thread = std::thread([this] { run(); });
}

void URLSession::TransferLoop::shutdown() {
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

URLSession::TransferLoop::~TransferLoop() {
  // Handles go before the share they point at and the multi that held them.
  for (auto& transfer : idle) release(*transfer);
  idle.clear();
  for (curl_slist* list : defaultHeaders) curl_slist_free_all(list);
  curl_multi_cleanup(multi);
  if (share != nullptr) curl_share_cleanup(share);
}

void URLSession::TransferLoop::queueWake() {
  bool wake = false;
  {
    std::lock_guard lock(mutex);
    wake = sleeping;
    sleeping = false;
  }
  if (wake) curl_multi_wakeup(multi);
}

void URLSession::TransferLoop::post(Command command) {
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

std::size_t URLSession::TransferLoop::tasksInFlight() const {
  std::lock_guard lock(mutex);
  return inFlight;
}

void URLSession::TransferLoop::run() {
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
  // Frees the loop here when the session left it to this thread (see shutdown()).
  std::shared_ptr<TransferLoop> last;
  std::lock_guard lock(mutex);
  last = std::move(selfOwned);
}

void URLSession::TransferLoop::handle(Command& command) {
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

Duration URLSession::TransferLoop::timeoutOf(const URLRequest& request, const URLSessionConfiguration& config) {
  Duration timeout =
      request.timeoutInterval > Duration::zero() ? request.timeoutInterval : config.timeoutIntervalForRequest;
  return timeout <= Duration::zero() ? std::chrono::seconds(60) : timeout;
}

std::chrono::steady_clock::time_point URLSession::TransferLoop::deadlineOf(const URLSessionDataTask& task) const {
  return task.resumedAt_ +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeoutOf(task.originalRequest(), config));
}

void URLSession::TransferLoop::hostKey(std::string_view url, std::string& key) {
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

void URLSession::TransferLoop::admit(const std::shared_ptr<URLSessionDataTask>& task) {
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

Error URLSession::TransferLoop::waitTimedOutError(std::chrono::milliseconds waited) {
  return urlErrorForCurlCode(
      CURLE_OPERATION_TIMEDOUT, 0,
      "Operation timed out after " + std::to_string(waited.count()) + " milliseconds with 0 bytes received");
}

void URLSession::TransferLoop::expireWaiting() {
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

bool URLSession::TransferLoop::socketsReady() {
  int ready = 0;
  return curl_multi_poll(multi, nullptr, 0, 0, &ready) == CURLM_OK && ready > 0;
}

int URLSession::TransferLoop::pollTimeoutMs() const {
  if (waitingCount == 0) return 1000;
  const auto left = nextWaitingDeadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 1000));
}

void URLSession::TransferLoop::released(Host* entry) {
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

void URLSession::TransferLoop::dropWaiting(const URLSessionDataTask* task) {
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

void URLSession::TransferLoop::queueDelivery(std::shared_ptr<URLSessionDataTask> task, std::vector<std::uint8_t> data,
                                             std::optional<HTTPURLResponse> response, std::optional<Error> error) {
  outbox.push_back({std::move(task), std::move(data), std::move(response), std::move(error)});
}

void URLSession::TransferLoop::flush() {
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

void URLSession::TransferLoop::deliver(Delivery delivery) {
  delegateQueue->async([delivery = std::move(delivery)]() mutable { delivery.run(); });
}

void URLSession::TransferLoop::abandon(Transfer& transfer) {
  curl_multi_remove_handle(multi, transfer.easy);
  auto task = std::move(transfer.task);
  Host* host = std::exchange(transfer.host, nullptr);
  recycle(detach(transfer));
  queueDelivery(std::move(task), {}, std::nullopt, urlCancelledError());
  released(host);
}

std::unique_ptr<URLSession::TransferLoop::Transfer> URLSession::TransferLoop::detach(Transfer& transfer) {
  const std::size_t slot = transfer.slot;
  std::unique_ptr<Transfer> owned = std::move(active[slot]);
  if (slot + 1 != active.size()) {
    active[slot] = std::move(active.back());
    active[slot]->slot = slot;
  }
  active.pop_back();
  return owned;
}

std::unique_ptr<URLSession::TransferLoop::Transfer> URLSession::TransferLoop::acquire() {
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
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &TransferLoop::writeBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &TransferLoop::writeHeader);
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

void URLSession::TransferLoop::release(Transfer& transfer) {
  if (share != nullptr) {
    // The list of cookie files the handle named; the cookies themselves live on in the share.
    curl_easy_setopt(transfer.easy, CURLOPT_COOKIEFILE, static_cast<const char*>(nullptr));
  }
  curl_easy_cleanup(transfer.easy);
  transfer.easy = nullptr;
}

void URLSession::TransferLoop::recycle(std::unique_ptr<Transfer> transfer) {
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

size_t URLSession::TransferLoop::writeBody(char* data, size_t size, size_t count, void* context) {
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

size_t URLSession::TransferLoop::writeHeader(char* data, size_t size, size_t count, void* context) {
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

curl_slist* URLSession::TransferLoop::headerList(const URLRequest& request) const {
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

void URLSession::TransferLoop::add(const std::shared_ptr<URLSessionDataTask>& task, Host* host) {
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

void URLSession::TransferLoop::collectFinished() {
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
      std::string text =
          transfer->errorBuffer[0] != '\0' ? std::string(transfer->errorBuffer) : std::string(curl_easy_strerror(code));
      queueDelivery(std::move(task), {}, std::nullopt, urlErrorForCurlCode(code, static_cast<int>(osErrno), text));
    }
    Host* host = std::exchange(transfer->host, nullptr);
    recycle(detach(*transfer));
    released(host);
  }
}

}  // namespace vx
