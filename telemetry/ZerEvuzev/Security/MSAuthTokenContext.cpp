/*
 * Keeps the history of auth tokens, each with its account and validity span, stores it encrypted
 * in the user defaults, and notifies registered delegates. Delegates hear when the token or the
 * account changes, or when the current token needs refreshing. One mutex guards the history and
 * the delegate list. The history is loaded from the defaults on first use and cached, and every
 * change is written back through setAuthTokenHistoryLocked. Delegates are held weakly and are
 * called only after the lock is released, from a snapshot of the live ones.
 */
#include "telemetry/ZerEvuzev/Security/MSAuthTokenContext.h"

#include "platform/foundation/Clock.h"
#include "telemetry/ZerEvuzev/Model/MSArchiving.h"
#include "telemetry/ZerEvuzev/Util/MSLogger.h"
#include "telemetry/ZerEvuzev/Util/MSSharedInstance.h"
#include "telemetry/ZerEvuzev/Util/MSUtility.h"

#include <algorithm>

std::shared_ptr<MSAuthTokenContext> MSAuthTokenContext::sharedInstance() {
  return MSSharedInstance<MSAuthTokenContext>::slot().get();
}

void MSAuthTokenContext::resetSharedInstance() { MSSharedInstance<MSAuthTokenContext>::slot().reset(); }

MSAuthTokenContext::MSAuthTokenContext(std::shared_ptr<MSUserDefaults> defaults)
    : defaults_(std::move(defaults)), encrypter_(defaults_) {}

void MSAuthTokenContext::setAuthToken(const std::optional<std::string>& authToken,
                                      const std::optional<std::string>& accountId,
                                      const std::optional<vx::Date>& expiresOn) {
  // Clearing the token also clears the account and the expiry, so a signed-out entry carries
  // neither.
  const std::optional<std::string> newAccountId = authToken ? accountId : std::nullopt;
  const std::optional<vx::Date> newExpiresOn = authToken ? expiresOn : std::nullopt;
  std::vector<std::shared_ptr<MSAuthTokenContextDelegate>> delegates;
  bool isNewAccount = false;
  {
    std::lock_guard lock(mutex_);
    std::vector<MSAuthTokenInfoPtr> history = historyLocked();
    const MSAuthTokenInfoPtr last = history.empty() ? nullptr : history.back();
    // Setting the same token as the latest entry changes nothing and notifies no one.
    if (last && last->authToken() == authToken) return;
    // An empty history counts as a new account, so the first token always reports its account id.
    isNewAccount = !last || last->accountId() != newAccountId;

    const vx::Date now = vx::wallNow();
    vx::Date start = now;
    // Handles a previous token that has already expired, say one that expired at 10:00 when now is
    // 10:05. A new account's token first adds an empty entry spanning 10:00 to 10:05 and then
    // starts at 10:05. The same account's token, or a sign-out, is backdated to start at 10:00.
    if (last && last->expiresOn() && now > *last->expiresOn()) {
      if (authToken && isNewAccount) {
        // The old token lapsed before this account signed in: that gap was signed out.
        history.push_back(std::make_shared<MSAuthTokenInfo>(std::nullopt, std::nullopt, *last->expiresOn(), now));
      } else {
        start = *last->expiresOn();
      }
    }
    // A null token on an empty history adds no entry, so the history stays empty and is stored as
    // none.
    if (authToken || !history.empty()) {
      history.push_back(std::make_shared<MSAuthTokenInfo>(authToken, newAccountId, start, newExpiresOn));
    }
    // Keeps only the newest kMSMaxAuthTokenArraySize entries; with one entry too many, only the
    // oldest is dropped.
    if (history.size() > kMSMaxAuthTokenArraySize) {
      history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(kMSMaxAuthTokenArraySize));
      MSLogDebug(kMSLogTag, "Size of the token history is exceeded. The oldest token has been removed.");
    }
    // The delegate snapshot is taken under the lock, but the callbacks below run after it is
    // released, so a delegate that calls back into the context does not run while the lock is
    // held.
    delegates = delegatesSnapshotLocked();
    setAuthTokenHistoryLocked(history);
  }
  for (const auto& delegate : delegates) {
    delegate->authTokenContextDidUpdateAuthToken(*this, authToken);
    if (isNewAccount) {
      std::optional<std::string> shown = newAccountId;
      // Delegates receive the account id cut to a UTF-8 prefix of at most
      // kMSMaxAccountIdLengthInDelegate.
      if (shown) shown = MSUtility::utf8Prefix(*shown, kMSMaxAccountIdLengthInDelegate);
      delegate->authTokenContextDidUpdateAccountId(*this, shown);
    }
  }
}

void MSAuthTokenContext::addDelegate(const std::shared_ptr<MSAuthTokenContextDelegate>& delegate) {
  if (!delegate) return;
  std::lock_guard lock(mutex_);
  // A delegate already registered is ignored, compared by identity; expired weak entries stay in
  // the list until removeDelegate prunes them.
  for (const auto& existing : delegates_) {
    if (existing.lock() == delegate) return;
  }
  delegates_.push_back(delegate);
}

void MSAuthTokenContext::removeDelegate(const std::shared_ptr<MSAuthTokenContextDelegate>& delegate) {
  std::lock_guard lock(mutex_);
  // Besides the given delegate, this also drops every entry whose owner is gone.
  std::erase_if(delegates_, [&](const auto& existing) {
    auto strong = existing.lock();
    return !strong || strong == delegate;
  });
}

// Read under the lock: the history is replaced by setters on other threads.
std::optional<std::string> MSAuthTokenContext::authToken() {
  std::lock_guard lock(mutex_);
  const auto& history = historyLocked();
  // The latest entry holds the current token; an empty history means no token.
  return history.empty() ? std::nullopt : history.back()->authToken();
}

std::optional<std::string> MSAuthTokenContext::accountId() {
  std::lock_guard lock(mutex_);
  const auto& history = historyLocked();
  return history.empty() ? std::nullopt : history.back()->accountId();
}

std::vector<MSAuthTokenValidityInfo> MSAuthTokenContext::authTokenValidityArray() {
  std::lock_guard lock(mutex_);
  const auto& history = historyLocked();
  std::vector<MSAuthTokenValidityInfo> result;
  // With no history the result is one span with no token and no bounds, so callers always get at
  // least one span.
  if (history.empty()) {
    result.emplace_back(std::nullopt, std::nullopt, std::nullopt);
    return result;
  }
  for (std::size_t i = 0; i < history.size(); ++i) {
    const auto& entry = history[i];
    std::optional<vx::Date> end = entry->expiresOn();
    // Each span ends where the next entry starts, when that start is known, and otherwise at its
    // own expiry. Entries starting at 9:00 and 10:00 make the first span end at 10:00, while the
    // last span ends at its expiresOn.
    if (i + 1 < history.size() && history[i + 1]->startTime()) end = history[i + 1]->startTime();
    result.emplace_back(entry->authToken(), entry->startTime(), end);
  }
  return result;
}

void MSAuthTokenContext::removeAuthToken(const std::optional<std::string>& authToken) {
  std::lock_guard lock(mutex_);
  std::vector<MSAuthTokenInfoPtr> history = historyLocked();
  // The last entry is the current token and is never removed, so a history of one entry stays as
  // it is.
  if (history.size() <= 1) {
    MSLogDebug(kMSLogTag, "Couldn't remove token from history; token history is empty or contains only current one.");
    return;
  }
  // Only the oldest entry can be removed, and only when its token matches the one given, including
  // a null token for a signed-out gap.
  if (history.front()->authToken() != authToken) {
    MSLogDebug(kMSLogTag, "Couldn't remove token from history; the token isn't oldest or is already removed.");
    return;
  }
  history.erase(history.begin());
  setAuthTokenHistoryLocked(history);
  MSLogDebug(kMSLogTag, "The token has been removed from the history.");
}

std::vector<MSAuthTokenInfoPtr> MSAuthTokenContext::authTokenHistory() {
  std::lock_guard lock(mutex_);
  return historyLocked();
}

void MSAuthTokenContext::setAuthTokenHistory(const std::vector<MSAuthTokenInfoPtr>& history) {
  std::lock_guard lock(mutex_);
  setAuthTokenHistoryLocked(history);
}

// On the first call this reads, decrypts and unarchives the stored data, and caches the result in
// history_; any failure caches an empty history. Later calls return the cache without touching the
// defaults. The returned reference points into history_ and must only be used while the lock is
// held.
std::vector<MSAuthTokenInfoPtr>& MSAuthTokenContext::historyLocked() {
  if (history_) return *history_;
  std::vector<MSAuthTokenInfoPtr> loaded;
  const auto stored = defaults_->objectForKey(kMSAuthTokenHistoryKey);
  if (!stored) {
    // No token was ever set (or the history was emptied): nothing failed.
    MSLogDebug(kMSLogTag, "No history state was stored; the history is empty.");
  } else {
    bool ok = false;
    // A stored value that is not data, a failed decryption or a failed unarchive all lead to the
    // warning and an empty history.
    if (stored->dataValue()) {
      if (auto plain = encrypter_.decryptData(*stored->dataValue())) {
        auto history = MSUnarchiveObjects<MSAuthTokenInfo>(*plain);
        if (history) {
          loaded = std::move(history.value());
          ok = true;
        }
      }
    }
    if (ok) {
      MSLogDebug(kMSLogTag, "Retrieved history state.");
    } else {
      MSLogWarning(kMSLogTag, "Failed to retrieve history state or none was found.");
    }
  }
  history_ = std::move(loaded);
  return *history_;
}

void MSAuthTokenContext::setAuthTokenHistoryLocked(const std::vector<MSAuthTokenInfoPtr>& history) {
  // An empty history removes the stored key instead of storing an empty archive.
  if (history.empty()) {
    // An empty history is stored as none: nothing to encrypt, nothing that can fail.
    history_ = history;
    if (defaults_->objectForKey(kMSAuthTokenHistoryKey)) defaults_->removeObjectForKey(kMSAuthTokenHistoryKey);
    MSLogDebug(kMSLogTag, "Saved new history state (empty).");
    return;
  }
  // The history is archived and then encrypted; if either step fails, both the cache and the
  // stored value stay unchanged.
  std::optional<vx::Bytes> encrypted;
  auto archived = MSArchivedData(vx::ArchivableArray(history.begin(), history.end()));
  if (archived) encrypted = encrypter_.encryptData(*archived);
  if (!encrypted) {
    MSLogWarning(kMSLogTag, "Failed to save new history state.");
    return;
  }
  // The cache is replaced only after encryption has succeeded, so the cache and the stored value
  // hold the same history.
  history_ = history;
  defaults_->setObject(vx::Value(std::move(*encrypted)), kMSAuthTokenHistoryKey);
  MSLogDebug(kMSLogTag, "Saved new history state.");
}

std::vector<std::shared_ptr<MSAuthTokenContextDelegate>> MSAuthTokenContext::delegatesSnapshotLocked() {
  std::vector<std::shared_ptr<MSAuthTokenContextDelegate>> snapshot;
  for (const auto& weak : delegates_) {
    if (auto delegate = weak.lock()) snapshot.push_back(std::move(delegate));
  }
  return snapshot;
}

// Asks delegates for a refresh only when the given span's token is the current one and expiresSoon
// is true; a null or older token is ignored.
void MSAuthTokenContext::checkIfTokenNeedsToBeRefreshed(const MSAuthTokenValidityInfo& tokenValidityInfo) {
  std::vector<std::shared_ptr<MSAuthTokenContextDelegate>> delegates;
  std::optional<std::string> currentAccountId;
  {
    std::lock_guard lock(mutex_);
    const auto& history = historyLocked();
    if (history.empty()) return;
    const auto& current = history.back();
    if (!tokenValidityInfo.authToken() || tokenValidityInfo.authToken() != current->authToken()) return;
    if (!tokenValidityInfo.expiresSoon()) return;
    currentAccountId = current->accountId();
    delegates = delegatesSnapshotLocked();
  }
  for (const auto& delegate : delegates) {
    MSLogInfo(kMSLogTag, "The token needs to be refreshed.");
    delegate->authTokenContextRefreshAuthTokenForAccountId(*this, currentAccountId);
  }
}

// Runs the reset at most once. The flag is cleared under the lock, and setAuthToken is then called
// outside it because it takes the same lock.
void MSAuthTokenContext::finishInitialize() {
  {
    std::lock_guard lock(mutex_);
    if (!resetAuthTokenRequired_) return;
    resetAuthTokenRequired_ = false;
  }
  setAuthToken(std::nullopt, std::nullopt, std::nullopt);
}

// Once this has run, finishInitialize returns without clearing the token.
void MSAuthTokenContext::preventResetAuthTokenAfterStart() {
  std::lock_guard lock(mutex_);
  resetAuthTokenRequired_ = false;
}

bool MSAuthTokenContext::resetAuthTokenRequired() {
  std::lock_guard lock(mutex_);
  return resetAuthTokenRequired_;
}
