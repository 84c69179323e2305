#include "telemetry/ZerEvuzev/Ingestion/MSIngestionCall.h"

#include "telemetry/ZerEvuzev/Ingestion/MSHttpUtil.h"
#include "telemetry/ZerEvuzev/Ingestion/MSZEErrors.h"
#include "telemetry/ZerEvuzev/Util/MSLogger.h"

#include <chrono>
#include <mutex>

MSIngestionCall::MSIngestionCall(std::vector<double> intervals) : retryIntervals(std::move(intervals)) {}

MSIngestionCall::~MSIngestionCall() { resetTimer(); }

double MSIngestionCall::delayForRetryCount(unsigned count) const {
  return static_cast<double>(MSHttpUtil::retryDelaySteps(retryIntervals, count, 1));  // whole seconds
}

void MSIngestionCall::startRetryTimerWithStatusCode(int statusCode, const std::optional<vx::Error>& error) {
  resetTimer();
  timerSource = vx::DispatchTimer::make(vx::DispatchQueue::global());
  const double delay = delayForRetryCount(retryCount);
  MSLogWarning(kMSLogTag, "Call attempt #%u failed with %s, it will be retried in %.f ms.", retryCount,
               MSHttpUtil::describeFailure(statusCode, error).c_str(), delay * 1000);
  ++retryCount;
  std::weak_ptr<MSIngestionCall> weakSelf = weak_from_this();
  timerSource->setEventHandler([weakSelf] {
    auto self = weakSelf.lock();
    if (!self) return;
    if (auto ingestion = self->delegate.lock()) ingestion->sendCallAsync(self);
  });
  // One shot: the handler's send either ends the call or starts the next timer.
  timerSource->schedule(std::chrono::duration_cast<vx::Duration>(std::chrono::duration<double>(delay)), std::nullopt,
                        std::chrono::seconds(1));
  timerSource->resume();
}

void MSIngestionCall::resetTimer() {
  if (timerSource) {
    timerSource->cancel();
    timerSource.reset();
  }
}

void MSIngestionCall::resetRetry() {
  retryCount = 0;
  resetTimer();
}

MSIngestionCall::Outcome MSIngestionCall::ingestionCallCompleted(const std::optional<vx::HTTPURLResponse>& response,
                                                                 const vx::Bytes&,
                                                                 const std::optional<vx::Error>& error,
                                                                 bool networkUp) {
  Outcome outcome;
  const int status = vx::statusCodeOf(response);
  if (MSHttpUtil::isNoInternetConnectionError(error) || MSHttpUtil::isSSLConnectionError(error)) {
    // A connection lost while the network is up (a server closing a kept-alive connection, say)
    // brings no network change to resend on: it is retried on the timer, as a busy service is.
    if (networkUp && error->code == vx::kURLErrorNetworkConnectionLost && !hasReachedMaxRetries()) {
      startRetryTimerWithStatusCode(status, error);
      return outcome;
    }
    // Kept, unsubmitted: the next resume sends it again.
    resetRetry();
    MSLogInfo(kMSLogTag, "Ingestion call failed with error: %s", error->description.c_str());
    return outcome;
  }
  const bool recoverable = MSHttpUtil::isRecoverableError(status);
  if (recoverable && !hasReachedMaxRetries()) {
    startRetryTimerWithStatusCode(status, error);
    return outcome;
  }
  outcome.finished = true;
  outcome.error = error;
  // Only 200 counts as delivered: the ingestion service answers nothing else on success.
  if (!outcome.error && status != 200) {
    outcome.error = vx::Error(kMSZEErrorDomain, kMSZEConnectionHttpErrorCode, kMSZEConnectionHttpErrorDesc,
                              nlohmann::json{{kMSZEConnectionHttpCodeKey, status}});
  }
  const bool recoverableExhausted = recoverable && hasReachedMaxRetries();
  const bool fatal = outcome.error && outcome.error->code != vx::kURLErrorCancelled && !recoverableExhausted;
  outcome.result = recoverableExhausted ? MSIngestionCallResult::RecoverableError
                   : fatal              ? MSIngestionCallResult::FatalError
                                        : MSIngestionCallResult::Completed;
  return outcome;
}
