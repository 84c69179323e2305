/*
 * Groups channel units that share one ingestion, one storage and one serial dispatch queue, and
 * passes each unit's callbacks on to the group's delegates. make supplies default ingestion and
 * storage, and queues the database store's preparation as the queue's first task. Each added unit
 * gets the group as its delegate and has a pending-log check queued after that preparation. Units
 * and weak delegate references are kept under one mutex, and filter questions go to a snapshot of
 * the live delegates. Enable, pause and resume go to the ingestion first and then to every unit.
 */
#include "telemetry/ZerEvuzev/Channel/MSChannelGroupDefault.h"

#include "telemetry/ZerEvuzev/Ingestion/MSZerEvuzevIngestion.h"
#include "telemetry/ZerEvuzev/Security/MSAuthTokenContext.h"
#include "telemetry/ZerEvuzev/Storage/MSLogDBStorage.h"

#include <algorithm>

std::shared_ptr<MSChannelGroupDefault> MSChannelGroupDefault::make(const vx::UUID& installId,
                                                                   const std::string& logUrl) {
  // The ingestion posts to logUrl and is built with the install ID as text; storage falls back to
  // the default database store.
  return make(MSHttpIngestion::make<MSZerEvuzevIngestion>(logUrl, installId.uuidString()));
}

std::shared_ptr<MSChannelGroupDefault> MSChannelGroupDefault::make(std::shared_ptr<MSIngestionProtocol> ingestion,
                                                                   std::shared_ptr<MSStorage> storage) {
  // The store's file is created, checked or migrated as the queue's first work, never on the
  // caller's thread (the application's start-up): those steps wait for the disk.
  if (!storage) storage = std::make_shared<MSLogDBStorage>(MSLogDBStorage::kMSDBFileName, nullptr, true);
  std::shared_ptr<MSChannelGroupDefault> group(new MSChannelGroupDefault(std::move(ingestion), storage));
  // Only a database store has its preparation queued; any other storage a caller passes in is used
  // as given. The task is queued before make returns, so it runs ahead of every unit's pending-log
  // check.
  if (auto store = std::dynamic_pointer_cast<MSLogDBStorage>(storage)) {
    group->logsDispatchQueue_->async([store] { store->prepare(); });
  }
  return group;
}

MSChannelGroupDefault::MSChannelGroupDefault(std::shared_ptr<MSIngestionProtocol> ingestion,
                                             std::shared_ptr<MSStorage> storage)
    : ingestion_(std::move(ingestion)),
      storage_(std::move(storage)),
      logsDispatchQueue_(vx::DispatchQueue::makeSerial(kMSLogsDispatchQueueLabel)) {}

std::shared_ptr<MSChannelUnitProtocol> MSChannelGroupDefault::addChannelUnitWithConfiguration(
    const std::shared_ptr<MSChannelUnitConfiguration>& configuration) {
  return addChannelUnitWithConfiguration(configuration, nullptr);
}

std::shared_ptr<MSChannelUnitProtocol> MSChannelGroupDefault::addChannelUnitWithConfiguration(
    const std::shared_ptr<MSChannelUnitConfiguration>& configuration,
    const std::shared_ptr<MSIngestionProtocol>& ingestion) {
  // A null configuration adds nothing and gives nullptr.
  if (!configuration) return nullptr;
  // A unit-specific ingestion replaces the group's only for that unit; storage and queue stay
  // shared.
  auto unit =
      MSChannelUnitDefault::make(ingestion ? ingestion : ingestion_, storage_, configuration, logsDispatchQueue_);
  // shared_from_this needs the group to be owned by a shared_ptr, which make arranges. The unit's
  // callbacks then reach the group's delegate-forwarding methods below.
  unit->addDelegate(shared_from_this());
  // Queued on the serial queue, so it runs after the store's preparation queued in make.
  logsDispatchQueue_->async([unit] { unit->checkPendingLogs(); });
  {
    std::lock_guard lock(mutex_);
    channels_.push_back(unit);
  }
  // The delegates are told only after the unit is in the list, so a delegate can already find it
  // through channelUnitForGroupId.
  enumerateDelegates([&](MSChannelDelegate& delegate) { delegate.channelGroupDidAddChannelUnit(this, unit); });
  MSAuthTokenContext::sharedInstance()->addDelegate(unit);
  return unit;
}

// Gives the first unit added with a matching group id, or nullptr when none matches.
std::shared_ptr<MSChannelUnitProtocol> MSChannelGroupDefault::channelUnitForGroupId(const std::string& groupId) {
  std::lock_guard lock(mutex_);
  for (const auto& unit : channels_) {
    if (unit->configuration().groupId() == groupId) return unit;
  }
  return nullptr;
}

std::vector<std::shared_ptr<MSChannelUnitProtocol>> MSChannelGroupDefault::channels() {
  std::lock_guard lock(mutex_);
  // Returns a copy so callers such as setEnabled can iterate over the units without holding the
  // lock.
  return channels_;
}

void MSChannelGroupDefault::setLogUrl(const std::string& logUrl) {
  if (ingestion_) ingestion_->setBaseURL(logUrl);
}

void MSChannelGroupDefault::setAppSecret(const std::string& appSecret) {
  // Only the ZerEvuzev ingestion takes an app secret; for any other ingestion the call does
  // nothing.
  if (auto* ingestion = dynamic_cast<MSZerEvuzevIngestion*>(ingestion_.get())) ingestion->setAppSecret(appSecret);
}

void MSChannelGroupDefault::setMaxStorageSize(std::int64_t sizeInBytes, std::function<void(bool)> completionHandler) {
  // Runs on the logs queue, after storage work already queued. A missing completion handler is
  // replaced by a no-op, so storage always gets a callable.
  logsDispatchQueue_->async([storage = storage_, sizeInBytes, completionHandler = std::move(completionHandler)] {
    storage->setMaxStorageSize(
        sizeInBytes, completionHandler ? completionHandler : [](bool) {});
  });
}

// ---- Delegates ----

std::vector<std::shared_ptr<MSChannelDelegate>> MSChannelGroupDefault::delegatesSnapshot() {
  // Expired delegates are skipped. The calls themselves are made on the returned copy, outside the
  // lock.
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<MSChannelDelegate>> live;
  for (const auto& weak : delegates_) {
    if (auto delegate = weak.lock()) live.push_back(std::move(delegate));
  }
  return live;
}

void MSChannelGroupDefault::addDelegate(const std::shared_ptr<MSChannelDelegate>& delegate) {
  // Delegates are held weakly, so the group never keeps one alive. Null and duplicate additions
  // are ignored, and expired entries are pruned first.
  if (!delegate) return;
  std::lock_guard lock(mutex_);
  delegates_.erase(std::remove_if(delegates_.begin(), delegates_.end(), [](const auto& d) { return d.expired(); }),
                   delegates_.end());
  for (const auto& weak : delegates_) {
    if (weak.lock() == delegate) return;
  }
  delegates_.push_back(delegate);
}

void MSChannelGroupDefault::removeDelegate(const std::shared_ptr<MSChannelDelegate>& delegate) {
  std::lock_guard lock(mutex_);
  // Removes the given delegate and prunes every expired entry in the same pass.
  delegates_.erase(std::remove_if(delegates_.begin(), delegates_.end(),
                                  [&](const auto& d) {
                                    auto live = d.lock();
                                    return !live || live == delegate;
                                  }),
                   delegates_.end());
}

void MSChannelGroupDefault::channelPrepareLog(MSChannelProtocol* channel, const MSLogPtr& log) {
  enumerateDelegates([&](MSChannelDelegate& d) { d.channelPrepareLog(channel, log); });
}

void MSChannelGroupDefault::channelDidPrepareLog(MSChannelProtocol* channel, const MSLogPtr& log,
                                                 const std::string& internalId, std::uint64_t flags) {
  enumerateDelegates([&](MSChannelDelegate& d) { d.channelDidPrepareLog(channel, log, internalId, flags); });
}

void MSChannelGroupDefault::channelUnitWillArchiveLog(MSChannelUnitProtocol* channelUnit, const MSLogPtr& log) {
  enumerateDelegates([&](MSChannelDelegate& d) { d.channelUnitWillArchiveLog(channelUnit, log); });
}

void MSChannelGroupDefault::channelDidJournalLog(MSChannelProtocol* channel, const MSLogPtr& log,
                                                 const std::string& internalId) {
  enumerateDelegates([&](MSChannelDelegate& d) { d.channelDidJournalLog(channel, log, internalId); });
}

void MSChannelGroupDefault::channelDidCompleteEnqueueingLog(MSChannelProtocol* channel, const MSLogPtr& log,
                                                            const std::string& internalId) {
  enumerateDelegates([&](MSChannelDelegate& d) { d.channelDidCompleteEnqueueingLog(channel, log, internalId); });
}

void MSChannelGroupDefault::channelWillSendLog(MSChannelProtocol* channel, const MSLogPtr& log) {
  enumerateDelegates([&](MSChannelDelegate& d) { d.channelWillSendLog(channel, log); });
}

void MSChannelGroupDefault::channelDidSucceedSendingLog(MSChannelProtocol* channel, const MSLogPtr& log) {
  enumerateDelegates([&](MSChannelDelegate& d) { d.channelDidSucceedSendingLog(channel, log); });
}

void MSChannelGroupDefault::channelDidFailSendingLog(MSChannelProtocol* channel, const MSLogPtr& log,
                                                     const std::optional<vx::Error>& error) {
  enumerateDelegates([&](MSChannelDelegate& d) { d.channelDidFailSendingLog(channel, log, error); });
}

void MSChannelGroupDefault::channelDidSetEnabled(MSChannelProtocol* channel, bool isEnabled,
                                                 bool deleteDataOnDisabled) {
  enumerateDelegates([&](MSChannelDelegate& d) { d.channelDidSetEnabled(channel, isEnabled, deleteDataOnDisabled); });
}

void MSChannelGroupDefault::channelDidPauseWithIdentifyingObject(MSChannelProtocol* channel,
                                                                 const MSIdentifyingObject& identifyingObject) {
  enumerateDelegates([&](MSChannelDelegate& d) { d.channelDidPauseWithIdentifyingObject(channel, identifyingObject); });
}

void MSChannelGroupDefault::channelDidResumeWithIdentifyingObject(MSChannelProtocol* channel,
                                                                  const MSIdentifyingObject& identifyingObject) {
  enumerateDelegates(
      [&](MSChannelDelegate& d) { d.channelDidResumeWithIdentifyingObject(channel, identifyingObject); });
}

bool MSChannelGroupDefault::channelUnitShouldFilterLog(MSChannelUnitProtocol* channelUnit, const MSLogPtr& log) {
  // The delegates are asked in the order they were added, and the first that answers true decides.
  // With no live delegates the log is not filtered.
  for (const auto& delegate : delegatesSnapshot()) {
    if (delegate->channelUnitShouldFilterLog(channelUnit, log)) return true;
  }
  return false;
}

bool MSChannelGroupDefault::channelUnitFilterMayChangeLog(MSChannelUnitProtocol* channelUnit,
                                                          const MSAbstractLog& log) {
  for (const auto& delegate : delegatesSnapshot()) {
    if (delegate->channelUnitFilterMayChangeLog(channelUnit, log)) return true;
  }
  return false;
}

// ---- Enable, pause, resume ----

void MSChannelGroupDefault::setEnabled(bool isEnabled, bool deleteDataOnDisabled) {
  // The ingestion is switched first, then each unit, and last the delegates are told, with the
  // group itself passed as the channel.
  if (ingestion_) ingestion_->setEnabled(isEnabled, deleteDataOnDisabled);
  for (const auto& unit : channels()) unit->setEnabled(isEnabled, deleteDataOnDisabled);
  enumerateDelegates([&](MSChannelDelegate& d) { d.channelDidSetEnabled(this, isEnabled, deleteDataOnDisabled); });
}

void MSChannelGroupDefault::pauseWithIdentifyingObject(const MSIdentifyingObject& identifyingObject) {
  // Pausing turns the ingestion off without deleting data; resuming turns it back on the same way.
  // Unlike setEnabled, no delegate is notified here.
  if (ingestion_) ingestion_->setEnabled(false, false);
  for (const auto& unit : channels()) unit->pauseWithIdentifyingObject(identifyingObject);
}

void MSChannelGroupDefault::resumeWithIdentifyingObject(const MSIdentifyingObject& identifyingObject) {
  if (ingestion_) ingestion_->setEnabled(true, false);
  for (const auto& unit : channels()) unit->resumeWithIdentifyingObject(identifyingObject);
}
