// The SQLite log store: telemetry logs kept as Base64 keyed archives in the table "logs" of
// "Logs.sqlite" (schema version 7), ordered by persistence priority, evicting the logs of equal or
// lower priority tracked first when the size limit is reached, and remembering in memory which
// rows are out in a batch so that they are not loaded twice. A common-schema log keeps one of its
// target tokens encrypted beside the archive, with the token's target key.
//
// "Tracked first" is the store's own order, never the wall clock (which may be stepped back or
// ahead, or missing from a log): each row has a "sequence" the store gives it. A log saved as it
// is tracked takes the next one; a log recovered from a channel journal takes a place just before
// the first log saved after it was tracked. Rows of older versions have none and count as tracked
// before every row that has one.
//
// Columns: "id", "groupId", "log", "targetToken", "targetKey", "priority", "timestamp" (ms since
// 1970), "sequence". Every operation runs on the channel group's serial logs queue; the batch map
// has no lock of its own.
#pragma once

#include "telemetry/ZerEvuzev/Security/MSEncrypter.h"
#include "telemetry/ZerEvuzev/Storage/MSDBStorage.h"
#include "telemetry/ZerEvuzev/Storage/MSStorage.h"

#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

class MSLogDBStorage : public MSDBStorage, public MSStorage {
 public:
  static constexpr const char* kMSDBFileName = "Logs.sqlite";
  static constexpr unsigned kMSDatabaseVersion = 7;
  // The index batches are read from (group, priority descending, id), added in version 5.
  static constexpr const char* kMSBatchIndexName = "ix_logs_groupId_priority_id";
  // The index the size limit evicts by (priority, sequence, id), added in version 7.
  static constexpr const char* kMSEvictionIndexName = "ix_logs_priority_sequence_id";
  // The index version 6 evicted by (priority, wall-clock time, id); version 7 drops it.
  static constexpr const char* kMSTimestampIndexName = "ix_logs_priority_timestamp_id";
  static constexpr const char* kMSLogTableName = "logs";
  static constexpr const char* kMSIdColumnName = "id";
  static constexpr const char* kMSGroupIdColumnName = "groupId";
  static constexpr const char* kMSLogColumnName = "log";
  static constexpr const char* kMSTargetTokenColumnName = "targetToken";
  static constexpr const char* kMSTargetKeyColumnName = "targetKey";
  static constexpr const char* kMSPriorityColumnName = "priority";
  static constexpr const char* kMSTimestampColumnName = "timestamp";
  static constexpr const char* kMSSequenceColumnName = "sequence";
  // Which journal entries' saves committed, written in the transaction of the save itself: a
  // row may be evicted by later saves, its record of having been saved may not. A table of its
  // own, so it is created in older files when they are opened (no migration of "logs").
  static constexpr const char* kMSJournalSavesTableName = "journalSaves";
  static constexpr const char* kMSJournalColumnName = "journal";
  static constexpr const char* kMSFirstEntryColumnName = "firstEntry";
  static constexpr const char* kMSLastEntryColumnName = "lastEntry";
  // Where a journal's logs that were not saved as they were tracked belong: the sequence of the
  // first log of that journal saved after a save failed for now, with its entry. A journal's
  // entry numbers follow the order its logs were tracked in, so an entry recovered later goes
  // just before the first mark of its journal past it. Written in that save's transaction.
  static constexpr const char* kMSJournalMarksTableName = "journalMarks";
  static constexpr const char* kMSMarkedEntryColumnName = "markedEntry";

  // A batch out for sending: the group it belongs to and its id. Batches are kept per group
  // exactly, so one group's batches never count as another's whose id it begins.
  using BatchKey = std::pair<std::string, std::string>;  // group id, batch id
  using Batches = std::map<BatchKey, std::vector<std::int64_t>>;

  // The entries first..last of one channel journal file (named by the file's own identity) whose
  // logs a transaction saved.
  struct JournalRange {
    std::string journal;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
  };
  // A journaled log to save: its flags and, when made already, its archive; its journal file's
  // identity and entry (empty: not known); whether it is recovered from an earlier run's journal
  // rather than saved as it is tracked.
  struct JournaledLog {
    MSLogPtr log;
    std::uint64_t flags = 0;
    const vx::Bytes* archive = nullptr;
    std::string journal;
    std::uint64_t entry = 0;
    bool recovered = false;
  };

  // A stored row as read back.
  struct StoredLog {
    std::int64_t id = 0;
    MSLogPtr log;
  };

  // "Logs.sqlite" in the SDK folder; `filename` names another file there (tools, tests). The
  // encrypter keeps its key metadata in the shared user defaults unless one is given. With
  // `deferSetUp` the file is not touched here: prepare() (or the first operation) creates or
  // migrates it, on the thread the store's work runs on.
  explicit MSLogDBStorage(const std::string& filename = kMSDBFileName, std::shared_ptr<MSEncrypter> encrypter = nullptr,
                          bool deferSetUp = false);

  // Creates, checks or migrates the file unless done (with a warning when its columns stand in
  // another order than this version makes).
  void prepare();

  // ---- MSStorage ----
  // At the size limit the oldest logs of equal or lower priority make room, one by one. A full
  // disk below that limit deletes nothing: the save fails (error line) and may be tried later.
  MSLogSaveResult storeLog(const MSLogPtr& log, const std::string& groupId, std::uint64_t flags) override;
  MSLogSaveResult storeArchivedLog(const MSLogPtr& log, const vx::Bytes& archive, const std::string& groupId,
                                   std::uint64_t flags) override;
  // Stores the logs (each with its flags) in one transaction: one write to the disk for all. When
  // they do not all go in plainly (the size limit, a full disk, a busy file) nothing of that
  // transaction stays and each log is saved on its own as storeLog does. Each log's outcome.
  // `archives`, when given, holds for each log its archive made already (or nullptr: made here).
  std::vector<MSLogSaveResult> storeLogs(const std::vector<std::pair<MSLogPtr, std::uint64_t>>& logs,
                                         const std::string& groupId,
                                         const std::vector<const vx::Bytes*>& archives = {});
  // Saves the logs and records `ranges` as saved in ONE transaction, evicting the oldest logs of
  // equal or lower priority at the size limit inside it: either every log is stored (or refused
  // for good: too large, not archivable, no room with nothing to evict) and the ranges with them,
  // or nothing is (a full disk below the limit, a busy file: every outcome "failed", one error
  // line for the transaction). So a process killed at any point leaves the journal entries
  // either saved and recorded or neither. `replaceRanges` first forgets the group's earlier
  // ranges (their entries are settled in the journal). `batch` says which line tells of the
  // commit: "Stored <n> log(s) in one transaction." or, for one log, "Log is stored with id".
  std::vector<MSLogSaveResult> storeJournaledLogs(const std::vector<JournaledLog>& logs, const std::string& groupId,
                                                  const std::vector<JournalRange>& ranges, bool replaceRanges,
                                                  bool batch);
  // The group's recorded ranges; deleting them: false when the database refused (error line).
  std::vector<JournalRange> journalRanges(const std::string& groupId);
  bool deleteJournalRanges(const std::string& groupId);
  bool loadLogsWithGroupId(const std::string& groupId, std::size_t limit,
                           const std::optional<std::vector<std::string>>& excludedTargetKeys,
                           const std::optional<vx::Date>& afterDate, const std::optional<vx::Date>& beforeDate,
                           const MSLoadDataCompletionHandler& completionHandler) override;
  bool deleteLogsWithBatchId(const std::string& batchId, const std::string& groupId) override;
  std::vector<MSLogPtr> deleteLogsWithGroupId(const std::string& groupId) override;
  std::size_t countLogs() override;
  std::size_t countLogsBeforeDate(vx::Date date) override;
  void setMaxStorageSize(std::int64_t sizeInBytes, const std::function<void(bool)>& completionHandler) override {
    MSDBStorage::setMaxStorageSize(sizeInBytes, completionHandler);
  }

  // ---- Rows ----
  std::vector<StoredLog> logsFromDBWithGroupId(const std::string& groupId);
  // Rows matching the condition (SQL with "?" for the bindings; empty: every row), in the
  // condition's order, columns read by name. Rows that cannot be unarchived are deleted (error
  // line); rows whose id is not an integer are deleted by row id (warning line).
  std::vector<StoredLog> logsWithCondition(const std::string& condition, const MSDBBindings& bindings = {});
  // The deletions: true when done, false when the database refused (error line).
  bool deleteLogFromDBWithId(std::int64_t logId);
  bool deleteLogsFromDBWithColumnValue(const MSDBValue& value, const std::string& columnName);
  bool deleteLogsFromDBWithColumnValues(const std::vector<MSDBValue>& values, const std::string& columnName);
  static int deleteLogsFromDBWithColumnValues(const std::vector<MSDBValue>& values, const std::string& columnName,
                                              sqlite3* db);
  static int createPriorityIndex(sqlite3* db);
  static int createBatchIndex(sqlite3* db);
  static int createEvictionIndex(sqlite3* db);

  // Whether the last save failed for now (a full disk, a read-only file): the failure was said
  // once, and saves say nothing more until one succeeds.
  bool savesFailing() const { return savesFailing_; }

  const Batches& batches() const { return batches_; }
  void setBatches(Batches batches) { batches_ = std::move(batches); }
  std::size_t idColumnIndex() const { return idColumnIndex_; }
  std::size_t groupIdColumnIndex() const { return groupIdColumnIndex_; }
  std::size_t logColumnIndex() const { return logColumnIndex_; }
  std::size_t targetTokenColumnIndex() const { return targetTokenColumnIndex_; }
  MSEncrypter& targetTokenEncrypter() { return *targetTokenEncrypter_; }

  // The table's schema as this version creates it.
  static MSDBSchema logsSchema();

 protected:
  MSDBMigration customizeDatabase(sqlite3* db) override;
  MSDBMigration migrateDatabase(sqlite3* db, unsigned fromVersion) override;

 private:
  // A log as the insert statement that stores it.
  struct Row {
    std::string insert;
    std::string insertInTransaction;  // the same, undoing only itself when refused
    MSDBBindings bindings;
    std::size_t bytes = 0;  // the archive's text
    std::int64_t priority = 0;
    std::string columns;  // the quoted columns the values go in, the sequence not among them
    MSDBBindings values;
    // Its place in the store's order: the logs of its priority it may evict are those at or
    // before it (a log saved as it is tracked: all of them).
    std::int64_t sequence = std::numeric_limits<std::int64_t>::max();
    bool recovered = false;  // from an earlier run's journal, not saved as tracked
  };
  // Builds the row's statements from its column list and their bindings, with the sequence last:
  // the next one, or `placed`.
  void composeInsert(Row& row, std::optional<std::int64_t> placed);
  // The SQL expression of the next sequence: past every id the table ever gave.
  const std::string& nextSequenceSql();
  // std::nullopt when the log cannot be archived (error line). `archive`, when given, is the log's
  // archive made by the caller.
  std::optional<Row> rowForLog(const MSLogPtr& log, const std::string& groupId, std::uint64_t flags,
                               const vx::Bytes* archive = nullptr);
  MSLogSaveResult storeRow(const std::optional<Row>& row);
  // Larger than the whole store may be (error line).
  bool rowTooLarge(sqlite3* db, const Row& row) const;
  // The save of one row on an open handle, evicting at the size limit; `code` gets the SQLite
  // result.
  MSLogSaveResult storeRowInOpenedDatabase(sqlite3* db, const Row& row, int& code);
  // What making room for a row came to: the last result (the insert's, or the deletion's that
  // failed); `abandoned` when SQLite gave up the transaction it ran in (its deletions undone);
  // `deletionFailed` when a deletion failed (a full disk: the eviction stops at once).
  struct Eviction {
    int code = 0;  // SQLITE_OK
    bool abandoned = false;
    bool deletionFailed = false;
  };
  // Deletes the rows of equal or lower priority tracked first until the row goes in.
  Eviction evictForRow(sqlite3* db, const Row& row, bool inTransaction);
  // The line for a row the size limit refuses: at debug level when logs of its priority tracked
  // after it fill the room (it goes as the oldest), else at error level.
  void reportRefusedAtTheLimit(sqlite3* db, const Row& row);
  // The place of a log recovered from `journal` at `entry`: just before the first mark of its
  // journal past it, else before the first log this store saved as it was tracked, else none
  // (it goes after every stored log, as if tracked now).
  std::optional<std::int64_t> recoveredPlace(sqlite3* db, const std::string& journal, std::uint64_t entry);
  // Remembers the first sequence this store gave a log saved as it was tracked.
  void noteFirstTrackedSequence(sqlite3* db);
  // Ends or begins an episode of saves failing for now: its first failure is said at error level,
  // the lines of the ones after it at debug level, its end at info level.
  void noteSaveOutcome(MSLogSaveResult outcome);
  // Whether an insert of `rowBytes` that SQLite found no room for ran into the page limit (rather
  // than a full disk): the pages in use and those the row needs reach it.
  bool atSizeLimit(sqlite3* db, std::int64_t maxPages, std::size_t rowBytes) const;
  // A warning line when the stored table's columns are not in this version's order.
  void warnAboutColumnOrder();
  Batches batches_;
  std::size_t idColumnIndex_ = 0;
  std::size_t groupIdColumnIndex_ = 0;
  std::size_t logColumnIndex_ = 0;
  std::size_t targetTokenColumnIndex_ = 0;
  std::shared_ptr<MSEncrypter> targetTokenEncrypter_;
  bool prepared_ = false;
  bool savesFailing_ = false;  // the last save failed for now
  // The first sequence given to a log saved as it was tracked by this store (this run): logs
  // recovered from an earlier run's journal were tracked before it.
  std::optional<std::int64_t> firstTrackedSequence_;
  // Journals a save as tracked failed for now in: the next one of theirs that succeeds is marked.
  std::set<std::string> journalsToMark_;
  std::string nextSequenceSql_;
};
