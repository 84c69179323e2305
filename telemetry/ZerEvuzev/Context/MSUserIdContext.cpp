/*
 * Keeps the user id of this launch in one entry shared with the persisted history, checks ids
 * against the two back ends' rules, and notifies weakly held delegates when the id changes. Each
 * change writes the whole history to the user defaults under the lock, and delegates are called
 * after the lock is released.
 */
#include "telemetry/ZerEvuzev/Context/MSUserIdContext.h"

#include "platform/foundation/Clock.h"
#include "telemetry/ZerEvuzev/Context/MSHistoryStore.h"
#include "telemetry/ZerEvuzev/Model/CommonSchema/MSCSModelConstants.h"
#include "telemetry/ZerEvuzev/Util/MSUtility.h"
#include "telemetry/ZerEvuzev/Util/MSSharedInstance.h"

#include <algorithm>

std::shared_ptr<MSUserIdContext> MSUserIdContext::sharedInstance() {
  return MSSharedInstance<MSUserIdContext>::slot().get();
}

void MSUserIdContext::resetSharedInstance() { MSSharedInstance<MSUserIdContext>::slot().reset(); }

bool MSUserIdContext::isUserIdValidForZerEvuzev(const std::optional<std::string>& userId) {
  if (!userId) return true;
  // The limit applies to MSUtility::utf8Length of the id: 256 passes, 257 is logged and rejected.
  if (MSUtility::utf8Length(*userId) > kMaxUserIdLength) {
    MSLogError(kMSLogTag, "userId is limited to %d characters.", static_cast<int>(kMaxUserIdLength));
    return false;
  }
  return true;
}

bool MSUserIdContext::isUserIdValidForUniCollector(const std::optional<std::string>& userId) {
  if (!userId) return true;
  if (userId->empty()) {
    MSLogError(kMSLogTag, "userId must not be empty.");
    return false;
  }
  // Only the first colon counts: what comes before it must equal the schema prefix constant, and
  // anything after it, further colons included, is accepted if it is not empty.
  const std::size_t colon = userId->find(':');
  if (colon == std::string::npos) return true;
  const std::string prefix = userId->substr(0, colon);
  if (prefix != MSCSModelConstants::kUserIdPrefix) {
    MSLogError(kMSLogTag, "userId prefix must be '%s', '%s' is not supported.", MSCSModelConstants::kUserIdPrefix,
               prefix.c_str());
    return false;
  }
  // An id made of the prefix and a colon with nothing after it is rejected here; an id with no
  // colon at all was already accepted above.
  if (colon == userId->size() - 1) {
    MSLogError(kMSLogTag, "userId must not be empty.");
    return false;
  }
  return true;
}

std::optional<std::string> MSUserIdContext::prefixedUserIdFromUserId(const std::optional<std::string>& userId) {
  return MSCSModelConstants::prefixedUserId(userId);
}

MSUserIdContext::MSUserIdContext(std::shared_ptr<MSUserDefaults> defaults) : defaults_(std::move(defaults)) {
  userIdHistory_ = MSLoadHistory<MSUserIdHistoryInfo>(*defaults_, kHistoryKey);
  MSLogDebug(kMSLogTag, "%zu userId(s) in the history.", userIdHistory_.size());
  const vx::Date now = vx::wallNow();
  // userIdAt answers from the newest entry earlier than the date: after an entry without a user
  // id that is not in the future, another one at this launch's start answers nothing differently.
  // The launch's start then costs no write (one less on the way to the first window); the entry
  // is written with the history's next change.
  bool changesNoAnswer = false;
  for (auto it = userIdHistory_.rbegin(); it != userIdHistory_.rend(); ++it) {
    // Entries without a timestamp are skipped, and only the newest timestamped entry decides; one
    // dated after now leaves the flag false, so the history is written.
    if (!(*it)->timestamp) continue;
    changesNoAnswer = !(*it)->userId && *(*it)->timestamp <= now;
    break;
  }
  currentUserIdInfo_ = std::make_shared<MSUserIdHistoryInfo>(now, std::nullopt);
  userIdHistory_.push_back(currentUserIdInfo_);
  // saveHistoryLocked expects the lock to be held, even during construction.
  std::lock_guard lock(mutex_);
  if (!changesNoAnswer) saveHistoryLocked();
}

std::optional<std::string> MSUserIdContext::userId() const {
  std::lock_guard lock(mutex_);
  return currentUserIdInfo_->userId;
}

void MSUserIdContext::setUserId(const std::optional<std::string>& userId) {
  std::vector<std::shared_ptr<MSUserIdContextDelegate>> delegates;
  {
    std::lock_guard lock(mutex_);
    // An unchanged id returns before restamping, writing or notifying, so setting the same id
    // twice keeps the first timestamp.
    if (userId == currentUserIdInfo_->userId) return;
    currentUserIdInfo_->timestamp = vx::wallNow();
    currentUserIdInfo_->userId = userId;
    // The launch's entry is moved to the end rather than duplicated.
    if (!userIdHistory_.empty() && userIdHistory_.back() == currentUserIdInfo_) userIdHistory_.pop_back();
    userIdHistory_.push_back(currentUserIdInfo_);
    saveHistoryLocked();
    MSLogVerbose(kMSLogTag, "Stored new userId:%s and timestamp: %s.", userId ? userId->c_str() : "(null)",
                 MSUtility::dateToISO8601(*currentUserIdInfo_->timestamp).c_str());
    // Live delegates are copied under the lock and called after it is released; since std::mutex
    // is not recursive, a delegate calling userId() from its callback would otherwise deadlock.
    for (const auto& weak : delegates_) {
      if (auto delegate = weak.lock()) delegates.push_back(std::move(delegate));
    }
  }
  for (const auto& delegate : delegates) delegate->userIdContextDidUpdateUserId(*this, userId);
}

std::optional<std::string> MSUserIdContext::userIdAt(vx::Date date) const {
  std::lock_guard lock(mutex_);
  return MSValueAt(userIdHistory_, date, [](const MSUserIdHistoryInfo& info) { return info.userId; });
}

void MSUserIdContext::clearUserIdHistory() {
  std::lock_guard lock(mutex_);
  userIdHistory_.clear();
  // The launch's entry is always kept, so the written history is never empty.
  userIdHistory_.push_back(currentUserIdInfo_);
  saveHistoryLocked();
  MSLogVerbose(kMSLogTag, "Cleared old userIds while keeping current userId.");
}

void MSUserIdContext::addDelegate(const std::shared_ptr<MSUserIdContextDelegate>& delegate) {
  if (!delegate) return;
  std::lock_guard lock(mutex_);
  // Expired entries are pruned on each add, and a delegate already present is not added twice.
  std::erase_if(delegates_, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : delegates_) {
    if (weak.lock() == delegate) return;
  }
  delegates_.push_back(delegate);
}

void MSUserIdContext::removeDelegate(const std::shared_ptr<MSUserIdContextDelegate>& delegate) {
  std::lock_guard lock(mutex_);
  std::erase_if(delegates_, [&](const auto& weak) {
    auto held = weak.lock();
    return !held || held == delegate;
  });
}

MSUserIdHistoryInfo MSUserIdContext::currentUserIdInfo() const {
  std::lock_guard lock(mutex_);
  return *currentUserIdInfo_;
}

std::vector<MSUserIdHistoryInfo> MSUserIdContext::userIdHistory() const {
  std::lock_guard lock(mutex_);
  std::vector<MSUserIdHistoryInfo> copy;
  copy.reserve(userIdHistory_.size());
  for (const auto& info : userIdHistory_) copy.push_back(*info);
  return copy;
}

void MSUserIdContext::saveHistoryLocked() { MSSaveHistory(*defaults_, kHistoryKey, userIdHistory_); }
