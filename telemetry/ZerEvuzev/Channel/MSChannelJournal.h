// The channel unit's write-ahead journal, a file beside the log database. Enqueueing returns
// before the group's queue stores the log, and a sent batch is deleted only once its answer has
// hopped back onto that queue; a process killed in either gap would lose a log or send a
// delivered batch again. The journal closes both gaps:
//
// - an enqueued log is appended (archive, flags, target tokens) on the caller's thread; the queue
//   marks the entry "saving" before it saves and "settled" after;
// - a batch is recorded with its row ids before it is sent, marked "acknowledged" the moment a
//   200 arrives (on the sender's thread), and settled once its rows are deleted.
//
// Each record is one write() to the page cache, never flushed to the disk: a killed process
// loses nothing that was written (a power cut may). When every entry is settled the file is cut
// back to empty. While some stay unsettled (batches out for as long as their sends are retried,
// logs waiting on the queue), the file is compacted once its settled records outweigh both a
// fixed allowance and what is unsettled: the unsettled entries' records (with their marks) are
// copied under the same identity and numbers into "<file>.compact", which is synced to the disk
// and renamed over the file, whose folder is synced after; a kill (or a power cut) before the
// rename leaves the old file whole, after it the new one. The record format, the compaction and
// the recovery each have a file of their own (MSChannelJournalRecord.h,
// MSChannelJournalCompaction.cpp, MSChannelJournalRecovery.cpp). So the file
// holds what is not yet in the store, the batches out, and at most the allowance besides.
// At the next start open() sets what is left aside ("<file>.recover-<n>") and
// starts a new file, so the caller can enqueue at once; recover(), on the queue, turns what was
// set aside into work, reading the files record by record (what it holds at once is the state of
// their unsettled entries, never their logs): logs never stored (an entry marked "saving" counts
// as stored when the store's record of saved entries names it), which readRecoveredLogs() then
// reads back a few at a time, and rows of acknowledged batches to delete. Their
// entries keep being marked and settled in the file that names them, which goes once nothing in
// it is left unsettled.
// A file starts with its identity (random): an entry is that identity and its number, so a store
// can record in a save's own transaction which entries it saved, whatever their logs hold and
// whatever became of their rows since. Files of an earlier version have none; recovery writes one
// into them, and a save such a version began is judged by the log's fields among the newest rows.
// Records carry a checksum; a record torn by a full disk is cut away before the next append, and
// damage found at recovery is skipped, never what follows it.
#pragma once

#include "telemetry/ZerEvuzev/Model/MSAbstractLog.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

class MSChannelJournal {
 public:
  // A log the previous run enqueued and never stored, re-entered under a new entry.
  struct PendingLog {
    std::uint64_t entry = 0;
    std::uint64_t flags = 0;
    MSLogPtr log;
    vx::Bytes archive;  // what the journal holds for it, the log's archive
  };
  // A batch the service acknowledged whose rows are still stored, under its entry in the file.
  struct DeliveredBatch {
    std::uint64_t entry = 0;
    std::string batchId;
    std::vector<std::int64_t> rowIds;
  };
  struct Recovery {
    // The logs never stored, handed out by readRecoveredLogs() a few at a time.
    std::size_t logCount = 0;
    std::vector<std::int64_t> rowIdsToDelete;  // rows of batches the service acknowledged
    // The acknowledged batches when their rows could not be deleted: still unsettled, so they are
    // known until settled, in this run or the next.
    std::vector<DeliveredBatch> undeletedBatches;
    // Whether everything recovery resolved is settled in the files (so the store's records of
    // those saves are no longer needed).
    bool settledAll = true;
  };
  // An entry's identity: the identity of the file it is journaled in (hex) and its number there.
  struct EntryKey {
    std::string journal;
    std::uint64_t entry = 0;
  };

  // Opens (creating) the file, after setting a non-empty one aside for recover(); nullptr when it
  // cannot be opened or set aside (error line; the old file stays) or another journal of this
  // process has it open (warning: a second unit of the same group id keeps none).
  static std::unique_ptr<MSChannelJournal> open(const std::filesystem::path& path);
  ~MSChannelJournal();
  MSChannelJournal(const MSChannelJournal&) = delete;
  MSChannelJournal& operator=(const MSChannelJournal&) = delete;

  // Whether the store holds the log (by its identity: a delegate may have changed its fields
  // after it was journaled). `candidates` is how many saves were cut short by the end of the last
  // run: each was the newest of its group when it happened.
  using StoredCheck = std::function<bool(const MSAbstractLog& log, std::size_t candidates)>;
  // Whether the store recorded, in the save's own transaction, that the entry's log was saved.
  using SaveCommitted = std::function<bool(const std::string& journal, std::uint64_t entry)>;
  // Deletes the rows of acknowledged batches; false when they could not all be deleted.
  using DeliveredDeletion = std::function<bool(const std::vector<std::int64_t>& rowIds)>;
  // Reads what earlier runs left (the files open() set aside): the unstored logs and the
  // acknowledged batches whose rows `deleteDelivered` could not delete come back under entries of
  // their own, marked and settled like any other; the rest is settled. `alreadyStored` is asked
  // only for logs whose save had begun. `deleteDelivered` is handed the rows of acknowledged
  // batches before their entries are settled, so that a process killed at any point of recovery
  // still knows them. A file set aside is removed once nothing in it is unsettled; until then the
  // next start recovers it again. Damaged records are skipped (warning line) and the records after
  // them read. Call once, on one thread (the queue), before marking or settling what it returns;
  // appends from other threads may run meanwhile. With `saveCommitted`, a save begun after its
  // file's identity was written is judged by it alone (exactly, by the entry's identity);
  // without it, or for saves begun by an earlier version, by `alreadyStored`.
  Recovery recover(const StoredCheck& alreadyStored, const DeliveredDeletion& deleteDelivered,
                   const SaveCommitted& saveCommitted = nullptr);
  // The next (at most `count`) of the logs recover() found never stored, in the order they were
  // journaled, read from their files now; empty once all were handed out. A log that cannot be
  // read back is settled (error line) and skipped. The queue, after recover().
  std::vector<PendingLog> readRecoveredLogs(std::size_t count);
  // The identity a store records a save of the entry under; std::nullopt when its file has none
  // written (a save of it is then judged by the log's fields).
  std::optional<EntryKey> entryKey(std::uint64_t entry);

  // Any thread. The entry of the log; std::nullopt when it could not be written (error line;
  // the log then goes on in memory only).
  std::optional<std::uint64_t> appendLog(const MSAbstractLog& log, std::uint64_t flags);
  // The same with the log's archive made by the caller (what MSArchivedData gives for it).
  std::optional<std::uint64_t> appendLog(const MSAbstractLog& log, const vx::Bytes& archive, std::uint64_t flags);
  // The queue, just before the store is asked to save the entry's log (or the logs of several,
  // saved together: one write).
  void markSaving(std::uint64_t entry);
  void markSaving(const std::vector<std::uint64_t>& entries);
  // The entry is stored, dropped or deleted: it needs nothing more. False when that could not
  // be written (a later start then sees the entry again).
  bool settle(std::uint64_t entry);
  bool settle(const std::vector<std::uint64_t>& entries);
  // The queue, before the batch is sent. std::nullopt when it could not be written.
  std::optional<std::uint64_t> appendBatch(const std::string& batchId, const std::vector<std::int64_t>& rowIds);
  // Any thread: the service answered 200 for the batch.
  void acknowledgeBatch(const std::string& batchId);

  const std::filesystem::path& path() const { return path_; }
  // Entries not settled yet.
  std::size_t unsettledCount();

  // Settled bytes the live file may hold besides its unsettled entries before it is compacted.
  static constexpr std::uint64_t kCompactionAllowance = 256 * 1024;
  // Tests: the allowance of journals opened from now on (0: kCompactionAllowance).
  static void setCompactionAllowanceForTesting(std::uint64_t bytes);
  // Tests: called at each step of a compaction, under the journal's lock: `step` is "opened"
  // (the new file made), "copied" (after each unsettled entry's records went to it), "written"
  // (before the rename), "renamed" (before the journal appends to the new file).
  static void setCompactionObserverForTesting(std::function<void(std::string_view step)> observer);
  // Tests: `sync` replaces fsync() for the syncs of a compaction (its result is theirs): first
  // the compacted file's descriptor, before it is renamed over the journal, then the journal's
  // folder's, after (nullptr: fsync() again).
  static void setSyncForTesting(std::function<int(int fd)> sync);
  // Compactions done since the journal was opened.
  std::size_t compactionCount();

 private:
  // "<file>.recover-<n>": a file set aside at open, n growing with each.
  static constexpr const char* kSetAsideInfix = ".recover-";
  // "<file>.compact": the compacted file while it is written; one left by a kill is removed.
  static constexpr const char* kCompactSuffix = ".compact";
  // Entries of the files set aside are numbered from here, the live file's from 1.
  static constexpr std::uint64_t kSetAsideEntries = std::uint64_t{1} << 62;
  struct SetAside {
    std::filesystem::path path;
    int fd = -1;  // opened at the first record appended
    std::uint64_t goodEnd = 0;
    bool tornTail = false;
    bool finished = false;              // removed
    std::set<std::uint64_t> unsettled;  // its own entry numbers
    std::string identity;               // hex; empty when none is written in it
    int readFd = -1;                    // while recovered logs are still to be read from it
  };
  // An unsettled entry of the live file: where its record is, and the marks it carries.
  struct LiveEntry {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    bool saving = false;
    std::string batchId;  // a batch's
    bool acknowledged = false;
  };
  // A log recovery hands out: its record in a file set aside.
  struct PendingRecord {
    std::uint64_t entry = 0;  // public
    std::size_t file = 0;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
  };

  MSChannelJournal(std::filesystem::path path, int fd);
  // The compaction allowance of a journal opened now.
  static std::uint64_t allowanceForNewJournal();
  // fsync() (or the function tests set); 0 when done.
  int syncDescriptor(int fd) const;
  // Syncs the journal's folder after a compaction's rename (warning line when it cannot).
  void syncFolder();

  // What one file set aside holds, and what recovery decided for its entries.
  struct RecoveredFile;
  // recover()'s phases, in their order. Reads the whole, checksummed records of a file set aside,
  // skipping damage.
  static RecoveredFile readSetAsideFile(int fd, const std::filesystem::path& path);
  static void readRecord(char type, std::string_view body, std::uint64_t offset, std::uint32_t length,
                         RecoveredFile& into);
  // Hands the rows of acknowledged, unsettled batches to `deleteDelivered`; their entries are
  // resolved when it succeeds, else handed back as undeleted batches.
  void deleteAcknowledgedBatches(std::vector<RecoveredFile>& files, const DeliveredDeletion& deleteDelivered,
                                 Recovery& recovery);
  // The unsettled logs the store does not hold, under new entries; the rest resolved.
  void collectUnstoredLogs(std::vector<RecoveredFile>& files, const StoredCheck& alreadyStored,
                           const SaveCommitted& saveCommitted, Recovery& recovery);
  // Settles the resolved entries in their files (after the identity of a file that had none) and
  // removes the files left with nothing unsettled; false when a record could not be written.
  bool settleResolvedEntries(std::vector<RecoveredFile>& files);
  // The log of the record at `offset` of a file set aside (read there now); std::nullopt, with an
  // error line, when it cannot be read back.
  static std::optional<PendingLog> readLogRecord(int fd, std::uint64_t offset, std::uint32_t length);
  // Appends; the offset the given records start at, std::nullopt when not written.
  std::optional<std::uint64_t> writeRecordLocked(char type, const std::string& body);
  std::optional<std::uint64_t> writeRecordsLocked(const std::string& records);
  // Compacts the live file when its settled records outweigh the allowance and the unsettled.
  void compactIfDueLocked();
  bool compactLocked();
  // Settles an entry of the live file in memory; whether it was unsettled.
  bool forgetLiveLocked(std::uint64_t entry);
  // The entry recover() hands out for an entry of a file set aside.
  std::uint64_t publicEntry(std::size_t file, std::uint64_t entry);
  // Appends one record of `type` per entry (the file's own numbers) in one write.
  bool appendToSetAsideLocked(SetAside& set, char type, const std::vector<std::uint64_t>& entries);
  bool appendRecordsToSetAsideLocked(SetAside& set, const std::string& records);
  void finishSetAsideIfDoneLocked(SetAside& set);
  // Marks or settles entries recover() handed out; false when not written.
  bool recordSetAside(char type, const std::vector<std::uint64_t>& entries);
  // Cuts the file back to goodEnd_ after a short write; false (errno set) when it cannot.
  bool cutTornTailLocked();

  std::filesystem::path path_;
  int fd_;
  const std::uint64_t identity_;  // written first in the file
  std::mutex mutex_;
  bool identified_ = false;  // the file holds its identity
  std::uint64_t nextEntry_ = 1;
  // The end of the last whole record, and whether a short write left the start of one after it.
  std::uint64_t goodEnd_ = 0;
  bool tornTail_ = false;
  bool writesFailing_ = false;  // the last append failed (said once until one succeeds)
  std::map<std::uint64_t, LiveEntry> unsettled_;
  std::map<std::string, std::uint64_t> unsettledBatches_;  // batch id to its entry
  // The bytes of the unsettled entries' records and marks: what a compaction would copy.
  std::uint64_t liveBytes_ = 0;
  const std::uint64_t allowance_;
  // The size the file may reach before the next compaction is tried (after one that failed).
  std::uint64_t nextCompactionAt_ = 0;
  std::size_t compactions_ = 0;

  std::mutex recoveringMutex_;  // the files set aside, read by unsettledCount() from any thread
  std::vector<SetAside> recovering_;
  std::vector<std::pair<std::size_t, std::uint64_t>> setAsideEntries_;  // (file, its entry)
  // The logs recover() found never stored, and the next one readRecoveredLogs() hands out.
  std::vector<PendingRecord> pending_;
  std::size_t nextPending_ = 0;
};
