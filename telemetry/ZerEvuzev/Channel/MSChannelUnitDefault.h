// A channel unit: takes the logs of one group, lets the channel delegates prepare and filter each
// one, stores it in the log store and sends stored logs in batches through an ingestion once
// enough have gathered or the flush interval has passed. All state lives on the channel group's
// serial queue; only stamping, validation and preparation run on the enqueueing thread.
//
// Beside the store, each unit over the SQLite log store keeps a journal (MSChannelJournal.h), so a
// log whose enqueue returned survives the process being killed before the queue stored it, and
// a batch the service acknowledged is not sent again after such a kill.
#pragma once

#include "platform/foundation/DispatchQueue.h"
#include "telemetry/ZerEvuzev/Channel/MSChannelJournal.h"
#include "telemetry/ZerEvuzev/Channel/MSChannelProtocol.h"
#include "telemetry/ZerEvuzev/Security/MSAuthTokenContext.h"
#include "telemetry/ZerEvuzev/Storage/MSLogDBStorage.h"
#include "telemetry/ZerEvuzev/Storage/MSStorage.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class MSChannelUnitDefault : public MSChannelUnitProtocol,
                             public MSIngestionDelegate,
                             public MSAuthTokenContextDelegate,
                             public std::enable_shared_from_this<MSChannelUnitDefault> {
 public:
  static constexpr const char* kMSStartTimestampPrefix = "MSChannelStartTimer";

  // Registers the unit as the ingestion's delegate and pauses it (with the ingestion as the
  // identifying object) when the ingestion is paused. Logs a previous run left in the unit's
  // journal are stored on the queue ahead of any other work of the unit; this returns without
  // waiting for them.
  static std::shared_ptr<MSChannelUnitDefault> make(std::shared_ptr<MSIngestionProtocol> ingestion,
                                                    std::shared_ptr<MSStorage> storage,
                                                    std::shared_ptr<MSChannelUnitConfiguration> configuration,
                                                    std::shared_ptr<vx::DispatchQueue> logsDispatchQueue);
  ~MSChannelUnitDefault() override;
  MSChannelUnitDefault(const MSChannelUnitDefault&) = delete;
  MSChannelUnitDefault& operator=(const MSChannelUnitDefault&) = delete;

  // ---- MSChannelProtocol ----
  void addDelegate(const std::shared_ptr<MSChannelDelegate>& delegate) override;
  void removeDelegate(const std::shared_ptr<MSChannelDelegate>& delegate) override;
  void pauseWithIdentifyingObject(const MSIdentifyingObject& identifyingObject) override;
  void resumeWithIdentifyingObject(const MSIdentifyingObject& identifyingObject) override;
  void setEnabled(bool isEnabled, bool deleteDataOnDisabled) override;

  // ---- MSChannelUnitProtocol ----
  const MSChannelUnitConfiguration& configuration() const override { return *configuration_; }
  void enqueueItem(const MSLogPtr& item, std::uint64_t flags) override;
  void checkPendingLogs() override;
  void pauseSendingLogsWithToken(const std::string& token) override;
  void resumeSendingLogsWithToken(const std::string& token) override;

  // ---- MSIngestionDelegate ----
  void ingestionDidPause(MSIngestionProtocol* ingestion) override;
  void ingestionDidResume(MSIngestionProtocol* ingestion) override;
  void ingestionDidReceiveFatalError(MSIngestionProtocol* ingestion) override;

  // ---- MSAuthTokenContextDelegate ----
  void authTokenContextDidUpdateAuthToken(MSAuthTokenContext& context,
                                          const std::optional<std::string>& authToken) override;

  // ---- Queue operations (call on the queue) ----
  void flushQueue();
  void flushQueueForTokenArray(const std::vector<MSAuthTokenValidityInfo>& tokenArray, std::size_t tokenIndex);
  void flushNextBatchFromQueueForTokenArray(const std::vector<MSAuthTokenValidityInfo>& tokenArray,
                                            std::size_t tokenIndex);
  void sendLogContainer(const std::shared_ptr<MSLogContainer>& container,
                        const std::vector<MSAuthTokenValidityInfo>& tokenArray, std::size_t tokenIndex);
  void pauseWithIdentifyingObjectSync(const MSIdentifyingObject& identifyingObject);
  void resumeWithIdentifyingObjectSync(const MSIdentifyingObject& identifyingObject);
  // Asynchronously on the queue.
  void deleteAllLogsWithError(const vx::Error& error);
  void deleteAllLogsWithErrorSync(const vx::Error& error);
  // Arms the one-shot flush timer `seconds` from now (only while enabled).
  void startTimer(std::uint64_t seconds);
  // Seconds to wait before the next flush; 0: flush now. Intervals over 3 s run from a start
  // time kept in the user defaults, so they carry over to the next launch.
  std::uint64_t resolveFlushInterval();
  void resetTimer();
  // "MSChannelStartTimer:<group id>".
  std::string oldestPendingLogTimestampKey() const;

  // ---- State (read on the queue) ----
  const std::shared_ptr<vx::DispatchQueue>& logsDispatchQueue() const { return logsDispatchQueue_; }
  const std::shared_ptr<MSIngestionProtocol>& ingestion() const { return ingestion_; }
  const std::shared_ptr<MSStorage>& storage() const { return storage_; }
  std::size_t itemsCount() const { return itemsCount_; }
  const std::vector<std::string>& pendingBatchIds() const { return pendingBatchIds_; }
  bool availableBatchFromStorage() const { return availableBatchFromStorage_; }
  bool pendingBatchQueueFull() const { return pendingBatchQueueFull_; }
  bool enabled() const { return enabled_; }
  bool paused() const { return paused_; }
  bool discardLogs() const { return discardLogs_; }
  bool hasTimer() const { return timerSource_ != nullptr; }
  const std::set<std::string>& pausedTargetKeys() const { return pausedTargetKeys_; }
  // Live objects holding the unit paused.
  std::size_t pausedIdentifyingObjectsCount();
  // The journal, when the storage is the SQLite log store.
  MSChannelJournal* journal() const { return journal_.get(); }

 private:
  MSChannelUnitDefault(std::shared_ptr<MSIngestionProtocol> ingestion, std::shared_ptr<MSStorage> storage,
                       std::shared_ptr<MSChannelUnitConfiguration> configuration,
                       std::shared_ptr<vx::DispatchQueue> logsDispatchQueue);
  void start();
  // The part of enqueueing that runs on the queue (filter, readiness, discard mode, save).
  // `archive` is the one the journal wrote, if any.
  void enqueueOnQueue(const MSLogPtr& item, std::uint64_t flags, const std::string& internalId,
                      std::optional<std::uint64_t> journalEntry, std::shared_ptr<const vx::Bytes> archive);
  // Saves (with the log's archive when it was made already); true when stored. A save that failed
  // but may succeed later (a full disk, a busy file) leaves the log's journal entry unsettled, so
  // the next start stores it.
  bool saveLog(const MSLogPtr& item, std::uint64_t flags, std::optional<std::uint64_t> journalEntry,
               const vx::Bytes* archive);
  void recoverJournal();
  // Stores the logs recovery found never stored, a transaction's worth at a time. A transaction
  // that fails for now (a full disk) ends it, its logs kept: each try costs one transaction, and
  // the next save that succeeds goes on from there (logs past it wait in their files meanwhile).
  void storeRecoveredBacklog();
  // Stores journaled logs with the store's record of their entries' saves, in one transaction,
  // and settles the entries of those not failed for now; each log's outcome.
  std::vector<MSLogSaveResult> storeJournaled(MSLogDBStorage& store,
                                              const std::vector<MSLogDBStorage::JournaledLog>& logs,
                                              const std::vector<std::uint64_t>& entries, bool batch);
  void batchAnswered(const std::shared_ptr<MSLogContainer>& container, const std::string& batchId, int statusCode,
                     const std::optional<vx::Error>& error, const std::vector<MSAuthTokenValidityInfo>& tokenArray,
                     std::size_t tokenIndex);
  void settleBatch(const std::string& batchId);
  // Deletes the rows of delivered batches whose deletion failed before; each one deleted is settled.
  void deleteUndeletedBatches();
  // Whether one of the newest `candidates` rows of this group in the SQLite store is the log (a
  // save the last run began and may have committed), compared by identity.
  bool storedAlready(const MSAbstractLog& log, std::size_t candidates);
  // The logs of this group the store already holds, counted once at start so they go out at the
  // first chance instead of waiting for the next enqueue.
  void countStoredLogs();
  void notifyFailureBeforeSendingForItem(const MSLogPtr& item, const vx::Error& error);
  // The live delegates, copied under the table's lock; callers run them after it is released.
  std::vector<std::shared_ptr<MSChannelDelegate>> delegatesSnapshot();
  template <class F>
  void enumerateDelegates(F&& block);
  void pruneIdentifyingObjects();

  std::shared_ptr<MSChannelUnitConfiguration> configuration_;
  std::shared_ptr<vx::DispatchQueue> logsDispatchQueue_;
  std::shared_ptr<MSIngestionProtocol> ingestion_;
  std::shared_ptr<MSStorage> storage_;
  std::shared_ptr<MSChannelJournal> journal_;  // shared with send completions

  std::mutex delegatesMutex_;
  std::vector<std::weak_ptr<MSChannelDelegate>> delegates_;

  // Queue state.
  std::shared_ptr<vx::DispatchTimer> timerSource_;
  std::size_t itemsCount_ = 0;
  std::vector<std::string> pendingBatchIds_;
  std::map<std::string, std::uint64_t> batchJournalEntries_;  // batch id to its journal entry
  // Batches the service acknowledged whose rows could not be deleted yet: the store keeps them
  // out of loads and their journal entries stay unsettled until the rows are gone.
  std::set<std::string> undeletedBatchIds_;
  bool availableBatchFromStorage_ = false;
  bool pendingBatchQueueFull_ = false;
  bool enabled_ = true;
  bool paused_ = false;
  bool discardLogs_ = false;
  std::map<const void*, std::weak_ptr<const void>> pausedIdentifyingObjects_;
  std::set<std::string> pausedTargetKeys_;
  // During recovery: how many of the group's newest rows were read, and the identities of their
  // logs.
  std::optional<std::pair<std::size_t, std::set<std::string>>> newestStoredIdentities_;
  // The store's records of saved journal entries that must stay: their entries' settling could
  // not be written, so a later start still asks about them. Every save's transaction rewrites the
  // group's records as these and its own (so they never pile up).
  std::vector<MSLogDBStorage::JournalRange> keptJournalRanges_;
  // Recovered logs whose transaction failed for now, tried again first; whether recovery waits
  // for a save to succeed; what it stored of how many.
  std::vector<MSChannelJournal::PendingLog> unsavedBacklog_;
  bool backlogWaiting_ = false;
  std::size_t backlogStored_ = 0;
  std::size_t backlogCount_ = 0;
};
