/*
 * Sends log containers over HTTP. sendAsync registers each batch as a pending MSIngestionCall
 * keyed by batch id, and sendCallAsync turns that call into a data task on a session made when
 * first needed. requestCompleted lets the call decide whether it is finished or will retry, and
 * callCompletedWithResult then removes it. paused_ (network down) and enabled_ both gate sending;
 * pausing keeps pending calls, and resuming resubmits those not in flight. A reachability observer
 * drives pause and resume, syncNotifier keeps the notifier running only while enabled, and weakly
 * held delegates hear of pauses, resumes and fatal errors.
 */
#include "telemetry/ZerEvuzev/Ingestion/MSHttpIngestion.h"

#include "platform/foundation/URL.h"
#include "telemetry/ZerEvuzev/Ingestion/MSCompression.h"
#include "telemetry/ZerEvuzev/Ingestion/MSHttpUtil.h"
#include "telemetry/ZerEvuzev/Ingestion/MSZEErrors.h"
#include "telemetry/ZerEvuzev/Util/MSLogger.h"

#include <algorithm>
#include <cctype>

MSHttpIngestion::MSHttpIngestion(std::string baseURL, std::string apiPath, MSHeaders headers,
                                 MSQueryStrings queryStrings, MSReachabilityPtr reachability,
                                 MSHeaderValueMask maskHeaderValue, std::vector<double> retryIntervals,
                                 std::size_t maxNumberOfConnections)
    : maskHeaderValue_(maskHeaderValue),
      baseURL_(std::move(baseURL)),
      apiPath_(std::move(apiPath)),
      reachability_(std::move(reachability)),
      httpHeaders_(std::move(headers)),
      maxNumberOfConnections_(maxNumberOfConnections),
      callsRetryIntervals_(std::move(retryIntervals)) {
  // The send URL is the base plus the API path, followed by the query strings.
  sendURL_ = baseURL_ + apiPath_;
  if (!queryStrings.empty()) {
    std::string query;
    for (const auto& [key, value] : queryStrings) {
      // Pairs are joined with "&" in the map's key order, so a=1 and b=2 become "a=1&b=2", and the
      // whole query is then percent-encoded.
      query += (query.empty() ? "" : "&") + key + "=" + value;
    }
    sendURL_ += "?" + vx::URL::percentEncode(query, vx::PercentEncoding::Query);
  }
  // Serial queue for session callbacks and for the deferred syncNotifier.
  sessionQueue_ = vx::DispatchQueue::makeSerial("com.revererav.zerevuzev.ingestion");
}

void MSHttpIngestion::startObservingReachability() {
  // Captured weakly so the observer does not keep the ingestion alive; weak_from_this is empty
  // unless a shared_ptr owns the object, and then notifications do nothing.
  std::weak_ptr<MSHttpIngestion> weakSelf = weak_from_this();
  auto& center = reachability_ && reachability_->options().center ? *reachability_->options().center
                                                                  : vx::NotificationCenter::defaultCenter();
  reachabilityObserver_ = vx::ScopedObserver(center, center.addObserver(kMSReachabilityChangedNotification, nullptr,
                                                                        nullptr, [weakSelf](const vx::Notification&) {
                                                                          if (auto self = weakSelf.lock())
                                                                            self->networkStateChanged();
                                                                        }));
  // Starts the notifier if the ingestion is enabled.
  syncNotifier();
}

MSHttpIngestion::~MSHttpIngestion() {
  if (reachability_) reachability_->stopNotifier();
  reachabilityObserver_.reset();
  std::lock_guard lock(mutex_);
  // Pending retry timers are cancelled; the session then finishes its running tasks before it is
  // invalidated.
  for (auto& [id, call] : pendingCalls_) call->resetTimer();
  if (session_) session_->finishTasksAndInvalidate();
}

bool MSHttpIngestion::isPaused() {
  std::lock_guard lock(mutex_);
  return paused_;
}

bool MSHttpIngestion::isEnabled() {
  std::lock_guard lock(mutex_);
  return enabled_;
}

std::string MSHttpIngestion::sendURL() {
  std::lock_guard lock(mutex_);
  return sendURL_;
}

std::map<std::string, std::shared_ptr<MSIngestionCall>> MSHttpIngestion::pendingCalls() {
  std::lock_guard lock(mutex_);
  return pendingCalls_;
}

std::shared_ptr<vx::URLSession> MSHttpIngestion::session() {
  std::lock_guard lock(mutex_);
  return sessionLocked();
}

// The caller must hold mutex_. The session is created on first use and again after applyEnabled
// has deleted it.
std::shared_ptr<vx::URLSession> MSHttpIngestion::sessionLocked() {
  if (!session_) {
    vx::URLSessionConfiguration configuration = vx::URLSessionConfiguration::defaultConfiguration();
    configuration.timeoutIntervalForRequest = std::chrono::seconds(60);
    configuration.httpMaximumConnectionsPerHost = static_cast<int>(maxNumberOfConnections_);
    // Telemetry requests carry no cookies.
    configuration.ephemeral = true;
    session_ = vx::URLSession::make(configuration, sessionQueue_);
  }
  return session_;
}

// ---- Sending ----

void MSHttpIngestion::sendAsync(std::shared_ptr<MSLogContainer> data, std::optional<std::string> authToken,
                                MSSendAsyncCompletionHandler handler) {
  // For an invalid container the handler gets the error, with the batch id if there is one and ""
  // otherwise.
  if (!data || !data->isValid()) {
    const vx::Error error(kMSZEErrorDomain, kMSZELogInvalidContainerErrorCode, kMSZELogInvalidContainerErrorDesc);
    MSLogError(kMSLogTag, "%s", error.description.c_str());
    if (handler) handler(data && data->batchId ? *data->batchId : std::string(), std::nullopt, {}, error);
    return;
  }
  // A container without a batch id is keyed by the empty string.
  const std::string callId = data->batchId.value_or("");
  std::shared_ptr<MSIngestionCall> call;
  {
    std::lock_guard lock(mutex_);
    // A pending call of the same batch is sent again as it is (its data and handler unchanged).
    auto found = pendingCalls_.find(callId);
    if (found != pendingCalls_.end()) {
      call = found->second;
    } else {
      call = std::make_shared<MSIngestionCall>(callsRetryIntervals_);
      // shared_from_this requires that a shared_ptr owns this ingestion.
      call->delegate = std::static_pointer_cast<MSIngestionCallDelegate>(shared_from_this());
      call->data = std::move(data);
      call->authToken = std::move(authToken);
      call->callId = callId;
      call->completionHandler = std::move(handler);
      pendingCalls_[callId] = call;
    }
    // Called for new and existing calls alike; while paused or disabled sendCallAsync does nothing
    // and the call waits for resume.
    sendCallAsync(call);
  }
}

void MSHttpIngestion::sendCallAsync(const std::shared_ptr<MSIngestionCall>& call) {
  std::lock_guard lock(mutex_);
  if (paused_ || !enabled_) return;
  // Only the call currently registered under its id is sent, so a stale call object is dropped.
  if (!call || pendingCalls_.count(call->callId) == 0 || pendingCalls_[call->callId] != call) return;
  auto request = createRequest(call->data, call->eTag, call->authToken);
  // Without a request the call stays pending and unsent.
  if (!request) return;
  std::weak_ptr<MSHttpIngestion> weakSelf = weak_from_this();
  const std::string callId = call->callId;
  auto task = sessionLocked()->dataTask(
      std::move(*request),
      [weakSelf, callId](vx::Bytes data, std::optional<vx::HTTPURLResponse> response, std::optional<vx::Error> error) {
        if (auto self = weakSelf.lock()) {
          self->requestCompleted(callId, std::move(data), std::move(response), std::move(error));
        }
      });
  task->resume();
  // Marks the call as in flight; pause and resume skip such calls.
  call->submitted = true;
}

void MSHttpIngestion::requestCompleted(const std::string& callId, vx::Bytes data,
                                       std::optional<vx::HTTPURLResponse> response, std::optional<vx::Error> error) {
  std::lock_guard lock(mutex_);
  if (error) {
    MSLogDebug(kMSLogTag, "HTTP request error with code: %lld, domain: %s, description: %s",
               static_cast<long long>(error->code), error->domain.c_str(), error->description.c_str());
  } else if (MSLogger::currentLogLevel() <= MSLogLevel::Verbose) {
    const std::string payload =
        MSHttpPayloadForLog(data, response ? response->headers.value("Content-Type") : std::nullopt);
    MSLogVerbose(kMSLogTag, "HTTP response received with status code: %d, payload:\n%s", vx::statusCodeOf(response),
                 payload.c_str());
  }
  auto found = pendingCalls_.find(callId);
  // A call removed meanwhile (disabled with deletion) has nothing left to report.
  if (found == pendingCalls_.end()) return;
  auto call = found->second;
  // Cleared before the call decides its outcome; the call is also told whether ingestion is
  // currently unpaused.
  call->submitted = false;
  const auto outcome = call->ingestionCallCompleted(response, data, error, !paused_);
  // An unfinished call stays pending for its retry, and the handler is not called yet.
  if (!outcome.finished) return;
  // The handler runs before the call is removed.
  if (call->completionHandler) call->completionHandler(callId, response, data, outcome.error);
  callCompletedWithResult(call, outcome.result);
}

void MSHttpIngestion::callCompletedWithResult(const std::shared_ptr<MSIngestionCall>& call,
                                              MSIngestionCallResult result) {
  std::lock_guard lock(mutex_);
  // The caller may hold the lock (a completed request), so the notifier is stopped later, on the
  // session queue, where no lock of ours is held.
  const auto stopNotifierLater = [this] {
    sessionQueue_->async([weakSelf = weak_from_this()] {
      if (auto self = weakSelf.lock()) self->syncNotifier();
    });
  };
  if (result == MSIngestionCallResult::RecoverableError) {
    // A recoverable error disables the ingestion and keeps pending calls; a fatal one disables it,
    // deletes them and tells the delegates. The notifier is synced only when the state really
    // changed.
    if (applyEnabled(false, false)) stopNotifierLater();
  } else if (result == MSIngestionCallResult::FatalError) {
    if (applyEnabled(false, true)) stopNotifierLater();
    forEachDelegate([this](MSIngestionDelegate& delegate) { delegate.ingestionDidReceiveFatalError(this); });
  }
  // The call is removed by its id; an empty id is only logged.
  if (call && !call->callId.empty()) {
    pendingCalls_.erase(call->callId);
    MSLogInfo(kMSLogTag, "Removed call id:%s from pending calls:%s", call->callId.c_str(),
              [&] {
                std::string ids;
                for (const auto& [id, pending] : pendingCalls_) ids += (ids.empty() ? "" : ", ") + id;
                return "{" + ids + "}";
              }()
                  .c_str());
  } else {
    MSLogWarning(kMSLogTag, "Call object is invalid");
  }
}

// ---- State ----

void MSHttpIngestion::pause() {
  std::lock_guard lock(mutex_);
  // A second pause does nothing.
  if (paused_) return;
  MSLogInfo(kMSLogTag, "Pause ingestion.");
  paused_ = true;
  for (auto& [id, call] : pendingCalls_) {
    // Calls not in flight get their retry state reset; calls in flight finish and see paused_ when
    // they complete.
    if (!call->submitted) call->resetRetry();
  }
  forEachDelegate([this](MSIngestionDelegate& delegate) { delegate.ingestionDidPause(this); });
}

void MSHttpIngestion::resume() {
  std::lock_guard lock(mutex_);
  // A disabled ingestion stays paused even when the network comes back.
  if (!paused_ || !enabled_) return;
  MSLogInfo(kMSLogTag, "Resume ingestion.");
  paused_ = false;
  // A copy: sending may end a call (and remove it) before the loop moves on.
  const auto calls = pendingCalls_;
  for (const auto& [id, call] : calls) {
    if (!call->submitted) sendCallAsync(call);
  }
  forEachDelegate([this](MSIngestionDelegate& delegate) { delegate.ingestionDidResume(this); });
}

void MSHttpIngestion::setEnabled(bool isEnabled, bool deleteDataOnDisabled) {
  // The notifier is synced only when the enabled state changed.
  if (applyEnabled(isEnabled, deleteDataOnDisabled)) syncNotifier();
}

bool MSHttpIngestion::applyEnabled(bool isEnabled, bool deleteDataOnDisabled) {
  std::lock_guard lock(mutex_);
  if (enabled_ == isEnabled) return false;
  // Enabling sets only the flag; paused_ keeps its value until networkStateChanged resumes
  // sending.
  enabled_ = isEnabled;
  if (!isEnabled) {
    // Disabling always pauses first.
    pause();
    if (deleteDataOnDisabled) {
      if (session_) {
        // Cancels tasks in flight; resetting session_ makes the next send build a new session.
        session_->invalidateAndCancel();
        session_.reset();
      }
      for (auto& [id, call] : pendingCalls_) call->resetTimer();
      // Dropped calls never get their completion handlers called.
      pendingCalls_.clear();
    }
  }
  return true;
}

void MSHttpIngestion::syncNotifier() {
  // Without a reachability object no notifier is managed.
  if (!reachability_) return;
  // Whoever comes last applies the latest state, so two threads enabling and disabling at once
  // never leave the notifier running while disabled or stopped while enabled. The notifier
  // posts at once when started; that notification resumes when the network is up, and one
  // arriving while disabled changes nothing.
  std::lock_guard notifierLock(notifierMutex_);
  // Lock order is notifierMutex_ and then mutex_; mutex_ is held only to read the flag.
  bool enabled = false;
  {
    std::lock_guard lock(mutex_);
    enabled = enabled_;
  }
  // notifierRunning_ records the last state applied, so an unchanged state does nothing.
  if (enabled == notifierRunning_) return;
  notifierRunning_ = enabled;
  if (enabled) {
    reachability_->startNotifier();
  } else {
    reachability_->stopNotifier();
  }
}

void MSHttpIngestion::networkStateChanged() {
  // Without a reachability object the network counts as reachable, so this resumes.
  const auto status = reachability_ ? reachability_->currentStatus() : vx::NetworkStatus::reachableViaWiFi;
  if (status == vx::NetworkStatus::notReachable) {
    MSLogInfo(kMSLogTag, "Internet connection is down.");
    pause();
  } else {
    MSLogInfo(kMSLogTag, "Internet connection is up.");
    resume();
  }
}

void MSHttpIngestion::setBaseURL(const std::string& baseURL) {
  std::lock_guard lock(mutex_);
  // The new base is checked together with the API path; it must parse as an absolute URL with a
  // host part, and the current URL must parse too.
  const auto parsed = vx::URL::parse(baseURL + apiPath_);
  const auto current = vx::URL::parse(sendURL_);
  if (!parsed || !parsed->isAbsolute() || !parsed->hasAuthority() || !current) {
    MSLogInfo(kMSLogTag, "Failed to update HTTP URL %s with %s", sendURL_.c_str(), baseURL.c_str());
    return;
  }
  std::string url = *parsed->scheme() + "://";
  if (parsed->user()) {
    url += *parsed->user();
    if (parsed->password()) url += ":" + *parsed->password();
    url += "@";
  }
  url += *parsed->host();
  if (parsed->port()) url += ":" + std::to_string(*parsed->port());
  url += parsed->path();
  // The query part is carried over from the current send URL, because a base change leaves the
  // query strings unchanged.
  if (current->query()) url += "?" + *current->query();
  sendURL_ = url;
  baseURL_ = baseURL;
}

// ---- Delegates ----

void MSHttpIngestion::addDelegate(const std::shared_ptr<MSIngestionDelegate>& delegate) {
  std::lock_guard lock(mutex_);
  // Null delegates and duplicates are ignored.
  if (!delegate) return;
  for (const auto& weak : delegates_) {
    if (weak.lock() == delegate) return;
  }
  delegates_.push_back(delegate);
}

void MSHttpIngestion::removeDelegate(const std::shared_ptr<MSIngestionDelegate>& delegate) {
  std::lock_guard lock(mutex_);
  delegates_.erase(std::remove_if(delegates_.begin(), delegates_.end(),
                                  [&](const std::weak_ptr<MSIngestionDelegate>& weak) {
                                    auto strong = weak.lock();
                                    // Also sweeps out delegates that have expired.
                                    return !strong || strong == delegate;
                                  }),
                   delegates_.end());
}

template <class F>
void MSHttpIngestion::forEachDelegate(F&& f) {
  // Iterates over a copy so a callback can add or remove delegates without breaking the loop.
  const auto delegates = delegates_;
  for (const auto& weak : delegates) {
    if (auto delegate = weak.lock()) f(*delegate);
  }
}

// ---- Logging ----

void MSHttpIngestion::setBodyAndLog(vx::URLRequest& request, const std::string& body) {
  vx::Bytes bytes(body.begin(), body.end());
  std::optional<vx::Bytes> compressed;
  // Bodies below the threshold are sent plain, and so is any body whose compression fails.
  if (bytes.size() >= kMSCompressionThreshold) compressed = MSCompression::compressData(bytes);
  if (compressed) {
    request.body = std::move(*compressed);
    request.headers.set(kMSHeaderContentEncodingKey, kMSHeaderContentEncoding);
  } else {
    request.body = std::move(bytes);
  }
  // The URL and headers are printed only at verbose level.
  if (MSLogger::currentLogLevel() <= MSLogLevel::Verbose) {
    MSLogVerbose(kMSLogTag, "URL: %s", request.url.c_str());
    MSLogVerbose(kMSLogTag, "Headers: %s", prettyPrintHeaders(request.headers).c_str());
  }
}

std::string MSHttpIngestion::prettyPrintHeaders(const vx::HTTPHeaderFields& headers) {
  std::string text;
  for (const auto& [key, value] : headers.all()) {
    if (!text.empty()) text += ", ";
    // Each value goes through maskHeaderValue_ with its key when a mask is set, and is printed as
    // it is otherwise.
    text += key + " = " + (maskHeaderValue_ ? maskHeaderValue_(value, key) : value);
  }
  return text;
}

std::optional<std::string> MSHttpIngestion::eTagFromResponse(const std::optional<vx::HTTPURLResponse>& response) {
  if (!response) return std::nullopt;
  for (const auto& [name, value] : response->headers.all()) {
    std::string lower = name;
    // Header names are compared case-insensitively, so "etag" or "ETAG" match; the first match
    // wins.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "etag") return value;
  }
  return std::nullopt;
}
