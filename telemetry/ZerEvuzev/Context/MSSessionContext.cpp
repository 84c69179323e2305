/*
 * Keeps one history entry for this launch, made at construction and restamped by setSessionId, and
 * writes the whole history to the user defaults whenever it changes. Lookups by date go through
 * the shared history helpers, and every member except the constructor takes the context's lock.
 */
#include "telemetry/ZerEvuzev/Context/MSSessionContext.h"

#include "platform/foundation/Clock.h"
#include "telemetry/ZerEvuzev/Context/MSHistoryStore.h"
#include "telemetry/ZerEvuzev/Util/MSUtility.h"
#include "telemetry/ZerEvuzev/Util/MSSharedInstance.h"

std::shared_ptr<MSSessionContext> MSSessionContext::sharedInstance() {
  return MSSharedInstance<MSSessionContext>::slot().get();
}

void MSSessionContext::resetSharedInstance() { MSSharedInstance<MSSessionContext>::slot().reset(); }

MSSessionContext::MSSessionContext(std::shared_ptr<MSUserDefaults> defaults) : defaults_(std::move(defaults)) {
  sessionHistory_ = MSLoadHistory<MSSessionHistoryInfo>(*defaults_, kHistoryKey);
  MSLogDebug(kMSLogTag, "%zu session(s) in the history.", sessionHistory_.size());
  currentSessionInfo_ = std::make_shared<MSSessionHistoryInfo>(vx::wallNow(), std::nullopt);
  // The launch's entry is added in memory only; it reaches the defaults with the first
  // setSessionId or clear.
  sessionHistory_.push_back(currentSessionInfo_);
}

std::optional<std::string> MSSessionContext::sessionId() const {
  std::lock_guard lock(mutex_);
  return currentSessionInfo_->sessionId;
}

void MSSessionContext::setSessionId(const std::optional<std::string>& sessionId) {
  std::lock_guard lock(mutex_);
  // Only this launch's own entry is replaced; after a clear without keeping it the history may
  // end with an entry of an earlier launch, which must stay.
  if (!sessionHistory_.empty() && sessionHistory_.back() == currentSessionInfo_) sessionHistory_.pop_back();
  currentSessionInfo_->sessionId = sessionId;
  // Restamping moves the entry's time to now, so sessionIdAt for any date up to this moment does
  // not find this id.
  currentSessionInfo_->timestamp = vx::wallNow();
  sessionHistory_.push_back(currentSessionInfo_);
  saveHistoryLocked();
  MSLogVerbose(kMSLogTag, "Stored new session with id:%s and timestamp: %s.", sessionId ? sessionId->c_str() : "(null)",
               MSUtility::dateToISO8601(*currentSessionInfo_->timestamp).c_str());
}

std::optional<std::string> MSSessionContext::sessionIdAt(vx::Date date) const {
  std::lock_guard lock(mutex_);
  return MSValueAt(sessionHistory_, date, [](const MSSessionHistoryInfo& info) { return info.sessionId; });
}

void MSSessionContext::clearSessionHistoryAndKeepCurrentSession(bool keepCurrentSession) {
  std::lock_guard lock(mutex_);
  sessionHistory_.clear();
  // Without keeping, the history is written empty; currentSessionInfo_ still holds the launch's
  // entry, and the next setSessionId appends it again.
  if (keepCurrentSession) sessionHistory_.push_back(currentSessionInfo_);
  saveHistoryLocked();
  MSLogVerbose(kMSLogTag, "Cleared old sessions.");
}

MSSessionHistoryInfo MSSessionContext::currentSessionInfo() const {
  std::lock_guard lock(mutex_);
  // A copy, so later changes to the launch's entry do not reach the caller.
  return *currentSessionInfo_;
}

std::vector<MSSessionHistoryInfo> MSSessionContext::sessionHistory() const {
  std::lock_guard lock(mutex_);
  std::vector<MSSessionHistoryInfo> copy;
  copy.reserve(sessionHistory_.size());
  for (const auto& info : sessionHistory_) copy.push_back(*info);
  return copy;
}

void MSSessionContext::saveHistoryLocked() { MSSaveHistory(*defaults_, kHistoryKey, sessionHistory_); }
