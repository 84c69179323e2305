/*
 * Wraps one HTTP request and its retry schedule. The constructor prepares the body: it is gzipped
 * when compression is on and the body is large enough, and it gets a default JSON content type.
 * The retry methods keep a count and a single timer that fires the given event after the delay for
 * the current attempt. mutex_ guards the count and the timer, and destruction cancels a pending
 * timer.
 */
#include "telemetry/ZerEvuzev/Http/MSHttpCall.h"

#include "telemetry/ZerEvuzev/Ingestion/MSCompression.h"
#include "telemetry/ZerEvuzev/Ingestion/MSHttpUtil.h"
#include "telemetry/ZerEvuzev/Util/MSLogger.h"

MSHttpCall::MSHttpCall(std::string url, std::string method, const vx::HTTPHeaderFields& headers,
                       std::optional<vx::Bytes> data, std::vector<double> retryIntervals, bool compressionEnabled,
                       MSHttpRequestCompletionHandler completionHandler)
    : url(std::move(url)),
      method(std::move(method)),
      headers_(headers),
      data_(std::move(data)),
      retryIntervals_(std::move(retryIntervals)),
      completionHandler_(std::move(completionHandler)) {
  // Only bodies of at least kCompressionThreshold bytes are compressed; if compression gives
  // nothing, the original body and headers stay.
  if (compressionEnabled && data_ && data_->size() >= kCompressionThreshold) {
    if (auto compressed = MSCompression::compressData(data_)) {
      data_ = std::move(compressed);
      headers_.set("Content-Encoding", "gzip");
    }
  }
  // A Content-Type is added only when there is a body and the caller set none.
  if (data_ && !headers_.contains("Content-Type")) headers_.set("Content-Type", "application/json");
}

MSHttpCall::~MSHttpCall() {
  std::lock_guard lock(mutex_);
  if (timerSource_) timerSource_->cancel();
}

std::uint32_t MSHttpCall::retryCount() {
  std::lock_guard lock(mutex_);
  return retryCount_;
}

bool MSHttpCall::hasReachedMaxRetries() {
  std::lock_guard lock(mutex_);
  // With three intervals this is false for counts 0 to 2 and true from 3 on.
  return retryCount_ >= retryIntervals_.size();
}

void MSHttpCall::resetRetry() {
  std::lock_guard lock(mutex_);
  if (timerSource_) {
    timerSource_->cancel();
    timerSource_.reset();
  }
  retryCount_ = 0;
}

std::uint64_t MSHttpCall::delayForRetryCount(std::uint32_t count) const {
  // The delay for the given attempt, in milliseconds, computed by MSHttpUtil from retryIntervals_.
  return MSHttpUtil::retryDelaySteps(retryIntervals_, count, 1000);  // milliseconds
}

void MSHttpCall::startRetryTimerWithStatusCode(int statusCode, std::optional<std::uint64_t> retryAfterMs,
                                               std::function<void()> event) {
  std::lock_guard lock(mutex_);
  // Any earlier timer is cancelled so that only one retry is ever pending.
  if (timerSource_) timerSource_->cancel();
  timerSource_ = vx::DispatchTimer::make(vx::DispatchQueue::global());
  // A server-given retry-after delay wins; the count is read before it is incremented, so the
  // first failure uses attempt 0's delay.
  const std::uint64_t delay = retryAfterMs ? *retryAfterMs : delayForRetryCount(retryCount_);
  MSLogWarning(kMSLogTag, "Call attempt #%u failed with status code: %d, it will be retried in %llu ms.", retryCount_,
               statusCode, static_cast<unsigned long long>(delay));
  ++retryCount_;
  timerSource_->setEventHandler(std::move(event));
  // Fires once, with no repeat, allowing one second of leeway.
  timerSource_->schedule(std::chrono::milliseconds(delay), std::nullopt, std::chrono::seconds(1));
  timerSource_->resume();
}
