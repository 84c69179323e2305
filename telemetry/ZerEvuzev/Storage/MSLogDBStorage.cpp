#include "telemetry/ZerEvuzev/Storage/MSLogDBStorage.h"

#include "platform/foundation/UUID.h"
#include "platform/security/Crypto.h"
#include "telemetry/ZerEvuzev/Model/CommonSchema/MSCommonSchemaLog.h"
#include "telemetry/ZerEvuzev/Model/MSArchiving.h"
#include "telemetry/ZerEvuzev/Util/MSLogger.h"
#include "telemetry/ZerEvuzev/Util/MSUtility.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace {

constexpr std::size_t kDeleteChunkSize = 500;  // well below SQLite's bound-parameter limit
constexpr int kLoadCachePages = 64;

std::string q(const char* name) { return MSDBStorage::quotedIdentifier(name); }

std::int64_t milliseconds(vx::Date date) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
}

// "?, ?, ?" for `count` parameters.
std::string placeholders(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "?" : ", ?";
  return text;
}

std::string describe(const MSDBValue& value) {
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return std::to_string(*integer);
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return "NULL";
}

std::string joined(const std::vector<std::int64_t>& ids, const char* separator) {
  std::string text;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += separator;
    text += std::to_string(ids[i]);
  }
  return text;
}

}  // namespace

MSDBSchema MSLogDBStorage::logsSchema() {
  return MSDBSchema{{kMSLogTableName,
                     {{kMSIdColumnName, {"INTEGER", "PRIMARY KEY", "AUTOINCREMENT"}},
                      {kMSGroupIdColumnName, {"TEXT", "NOT NULL"}},
                      {kMSLogColumnName, {"TEXT", "NOT NULL"}},
                      {kMSTargetTokenColumnName, {"TEXT"}},
                      {kMSTargetKeyColumnName, {"TEXT"}},
                      {kMSPriorityColumnName, {"INTEGER"}},
                      {kMSTimestampColumnName, {"INTEGER"}},
                      {kMSSequenceColumnName, {"INTEGER"}}}},
                    {kMSJournalSavesTableName,
                     {{kMSGroupIdColumnName, {"TEXT", "NOT NULL"}},
                      {kMSJournalColumnName, {"TEXT", "NOT NULL"}},
                      {kMSFirstEntryColumnName, {"INTEGER", "NOT NULL"}},
                      {kMSLastEntryColumnName, {"INTEGER", "NOT NULL"}}}},
                    {kMSJournalMarksTableName,
                     {{kMSJournalColumnName, {"TEXT", "NOT NULL"}},
                      {kMSMarkedEntryColumnName, {"INTEGER", "NOT NULL"}},
                      {kMSSequenceColumnName, {"INTEGER", "NOT NULL"}}}}};
}

MSLogDBStorage::MSLogDBStorage(const std::string& filename, std::shared_ptr<MSEncrypter> encrypter, bool deferSetUp)
    : MSDBStorage(logsSchema(), kMSDatabaseVersion, filename, true),
      targetTokenEncrypter_(encrypter ? std::move(encrypter) : std::make_shared<MSEncrypter>()) {
  const auto indexes = columnsIndexes(logsSchema()).at(kMSLogTableName);
  idColumnIndex_ = indexes.at(kMSIdColumnName);
  groupIdColumnIndex_ = indexes.at(kMSGroupIdColumnName);
  logColumnIndex_ = indexes.at(kMSLogColumnName);
  targetTokenColumnIndex_ = indexes.at(kMSTargetTokenColumnName);
  if (!deferSetUp) prepare();
}

void MSLogDBStorage::prepare() {
  if (prepared_) return;
  if (setUpDatabaseIfNeeded() != SQLITE_OK) return;  // tried again at the next operation
  prepared_ = true;
  warnAboutColumnOrder();
}

void MSLogDBStorage::warnAboutColumnOrder() {
  const auto columns = executeSelectionQuery("SELECT name FROM pragma_table_info(?) ORDER BY cid", {kMSLogTableName});
  if (columns.empty()) return;
  const auto schema = logsSchema();
  const auto& expected = schema.at(kMSLogTableName);
  bool sameOrder = columns.size() == expected.size();
  for (std::size_t i = 0; sameOrder && i < columns.size(); ++i) {
    sameOrder = MSDBText(columns[i], 0) == expected[i].first;
  }
  if (!sameOrder) {
    // Rows are read by column name, so they are recovered as they are.
    MSLogWarning(kMSLogTag,
                 "The table \"%s\" has its columns in another order than this version makes; "
                 "its rows are read by column name.",
                 kMSLogTableName);
  }
}

std::optional<MSLogDBStorage::Row> MSLogDBStorage::rowForLog(const MSLogPtr& log, const std::string& groupId,
                                                             std::uint64_t flags, const vx::Bytes* archive) {
  if (!log) return std::nullopt;
  std::optional<vx::Bytes> made;
  if (archive == nullptr) {
    auto result = MSArchivedData(*log);
    if (!result) {
      MSLogError(kMSLogTag, "Failed to archive the log: %s", result.error().description.c_str());
      return std::nullopt;
    }
    made = std::move(*result);
    archive = &*made;
  }
  Row row;
  std::string base64Data = vx::base64Encode(*archive);
  row.bytes = base64Data.size();
  // Kept for the date conditions of loads and counts; the order of the store is the sequence.
  const std::int64_t timestamp = log->timestamp ? milliseconds(*log->timestamp) : 0;
  row.priority = static_cast<std::int64_t>(flags & 0xff);

  if (dynamic_cast<const MSCommonSchemaLog*>(log.get()) != nullptr) {
    const auto tokens = log->transmissionTargetTokens();
    MSDBValue encryptedToken = nullptr;
    MSDBValue targetKey = nullptr;
    if (!tokens.empty()) {
      const std::string& token = *tokens.begin();
      if (auto encrypted = targetTokenEncrypter_->encryptString(token)) {
        encryptedToken = std::move(*encrypted);
      } else {
        MSLogError(kMSLogTag, "Failed to encrypt the target token; the log is stored without it.");
      }
      if (auto key = MSUtility::targetKeyFromTargetToken(token)) targetKey = std::move(*key);
    }
    row.columns = q(kMSGroupIdColumnName) + ", " + q(kMSLogColumnName) + ", " + q(kMSTargetTokenColumnName) + ", " +
                  q(kMSTargetKeyColumnName) + ", " + q(kMSPriorityColumnName) + ", " + q(kMSTimestampColumnName);
    row.values = {groupId,  std::move(base64Data), std::move(encryptedToken), std::move(targetKey), row.priority,
                  timestamp};
  } else {
    row.columns = q(kMSGroupIdColumnName) + ", " + q(kMSLogColumnName) + ", " + q(kMSPriorityColumnName) + ", " +
                  q(kMSTimestampColumnName);
    row.values = {groupId, std::move(base64Data), row.priority, timestamp};
  }
  composeInsert(row, std::nullopt);
  return row;
}

void MSLogDBStorage::composeInsert(Row& row, std::optional<std::int64_t> placed) {
  const std::string columns = row.columns + ", " + q(kMSSequenceColumnName);
  const std::string values = placeholders(row.values.size()) + ", " + (placed ? std::string("?") : nextSequenceSql());
  row.bindings = row.values;
  if (placed) row.bindings.emplace_back(*placed);
  row.sequence = placed.value_or(std::numeric_limits<std::int64_t>::max());
  row.insert = "INSERT INTO " + q(kMSLogTableName) + " (" + columns + ") VALUES (" + values + ")";
  // The same insert as a selection of its values. SQLite keeps a statement journal for that form,
  // so an insert the size limit refuses inside a transaction undoes only itself: the plain form
  // gives the whole transaction up, with the deletions that were to make room.
  row.insertInTransaction = "INSERT INTO " + q(kMSLogTableName) + " (" + columns + ") SELECT " + values;
}

const std::string& MSLogDBStorage::nextSequenceSql() {
  if (!nextSequenceSql_.empty()) return nextSequenceSql_;
  // Past every id the table ever gave (its AUTOINCREMENT counter never goes back, whatever is
  // deleted), so a log saved now follows every stored one, and every mark made so far. A table
  // made without AUTOINCREMENT (by hand) has no counter: past its largest row id then.
  bool counted = true;
  const int code = executeQueryUsingBlock([&](sqlite3* db) {
    counted = tableExists("sqlite_sequence", db);
    return SQLITE_OK;
  });
  const std::string sequence =
      counted ? "(SELECT COALESCE(MAX(\"seq\"), 0) + 1 FROM \"sqlite_sequence\" WHERE \"name\" = '" +
                    std::string(kMSLogTableName) + "')"
              : "(SELECT COALESCE(MAX(_rowid_), 0) + 1 FROM " + q(kMSLogTableName) + ")";
  if (code != SQLITE_OK) {
    static const std::string fallback =
        "(SELECT COALESCE(MAX(\"seq\"), 0) + 1 FROM \"sqlite_sequence\" WHERE \"name\" = 'logs')";
    return fallback;  // the file could not be opened now: asked again next time
  }
  nextSequenceSql_ = sequence;
  return nextSequenceSql_;
}

MSLogSaveResult MSLogDBStorage::storeLog(const MSLogPtr& log, const std::string& groupId, std::uint64_t flags) {
  return storeRow(rowForLog(log, groupId, flags));
}

MSLogSaveResult MSLogDBStorage::storeArchivedLog(const MSLogPtr& log, const vx::Bytes& archive,
                                                 const std::string& groupId, std::uint64_t flags) {
  return storeRow(rowForLog(log, groupId, flags, &archive));
}

MSLogSaveResult MSLogDBStorage::storeRow(const std::optional<Row>& row) {
  if (!row) return MSLogSaveResult::refused;
  MSLogSaveResult outcome = MSLogSaveResult::failed;
  {
    std::optional<MSLogQuietScope> quiet;
    if (savesFailing_) quiet.emplace();
    executeQueryUsingBlock([&](sqlite3* db) {
      int code = SQLITE_OK;
      outcome = storeRowInOpenedDatabase(db, *row, code);
      return code;
    });
  }
  noteSaveOutcome(outcome);
  return outcome;
}

void MSLogDBStorage::noteSaveOutcome(MSLogSaveResult outcome) {
  if (outcome == MSLogSaveResult::failed) {
    if (!savesFailing_) {
      // The lines of this first failure went out at error level; until a save succeeds, the same
      // failure is not said again for every log (a full disk may last hours, logs keep coming).
      MSLogError(kMSLogTag,
                 "Logs cannot be stored for now; the store tries again with each new log and says so "
                 "once saving works again.");
      savesFailing_ = true;
    }
    return;
  }
  if (outcome == MSLogSaveResult::stored && savesFailing_) {
    MSLogInfo(kMSLogTag, "Logs are stored again.");
    savesFailing_ = false;
  }
}

bool MSLogDBStorage::rowTooLarge(sqlite3* db, const Row& row) const {
  const std::int64_t maxSize = getMaxPageCountInOpenedDatabase(db) * pageSize();
  if (static_cast<std::int64_t>(row.bytes) < maxSize) return false;
  MSLogError(kMSLogTag,
             "Log is too large (%zu bytes) to store in database. Current maximum database size is %zu bytes.",
             row.bytes, static_cast<std::size_t>(maxSize < 0 ? 0 : maxSize));
  return true;
}

MSLogSaveResult MSLogDBStorage::storeRowInOpenedDatabase(sqlite3* db, const Row& row, int& code) {
  if (rowTooLarge(db, row)) {
    code = SQLITE_TOOBIG;
    return MSLogSaveResult::refused;
  }
  const std::int64_t maxPages = getMaxPageCountInOpenedDatabase(db);
  int result = executeNonSelectionQuery(row.insert, db, row.bindings);
  // SQLite answers "full" both at the size limit (its page limit) and when the disk itself is
  // full. Only the first is the store's rule to evict by; on a full disk, deleting stored logs
  // that were never sent would lose them for a log that may well not fit either.
  if (result == SQLITE_FULL && !atSizeLimit(db, maxPages, row.bytes)) {
    MSLogError(kMSLogTag,
               "Could not store the log: the disk is full (the database is below its size limit); "
               "no stored log is deleted for it.");
    code = result;
    return MSLogSaveResult::failed;
  }
  // At the limit on a full disk the deletions that would make room fail too (their rollback
  // journal has no room), or the commit does: the save fails for now, after one try.
  bool noRoomOnDisk = false;
  if (result == SQLITE_FULL) {
    // The deletions and the insert commit together: one write to the disk instead of one per
    // deletion and another for the insert. Should SQLite give the transaction up on the way (it
    // may, on "full"), the same steps run again without one, from the unchanged file.
    Eviction eviction;
    if (executeNonSelectionQuery("BEGIN IMMEDIATE", db) == SQLITE_OK) {
      eviction = evictForRow(db, row, true);
      if (eviction.abandoned && !eviction.deletionFailed) {
        eviction = evictForRow(db, row, false);
      } else if (sqlite3_get_autocommit(db) == 0) {
        // A failed deletion undoes the whole transaction; otherwise what it did commits.
        const int commit = eviction.deletionFailed ? SQLITE_OK : executeNonSelectionQuery("COMMIT", db);
        if (eviction.deletionFailed || commit != SQLITE_OK) {
          executeNonSelectionQuery("ROLLBACK", db);
          if (commit != SQLITE_OK) {
            eviction.code = commit;
            eviction.deletionFailed = true;
          }
        }
      }
    } else {
      eviction = evictForRow(db, row, false);
    }
    result = eviction.code;
    noRoomOnDisk = eviction.deletionFailed;
  }
  code = result;
  if (result == SQLITE_OK) {
    MSLogVerbose(kMSLogTag, "Log is stored with id: '%lld'", static_cast<long long>(sqlite3_last_insert_rowid(db)));
    if (!row.recovered) noteFirstTrackedSequence(db);
    return MSLogSaveResult::stored;
  }
  if (noRoomOnDisk) {
    MSLogError(kMSLogTag,
               "Could not store the log: the database is at its size limit and making room in it could not be "
               "written (SQLite error %d; a full disk?); no stored log is deleted for it.",
               result);
    return MSLogSaveResult::failed;
  }
  if (result == SQLITE_FULL) {
    reportRefusedAtTheLimit(db, row);
    return MSLogSaveResult::refused;
  }
  return MSLogSaveResult::failed;
}

void MSLogDBStorage::reportRefusedAtTheLimit(sqlite3* db, const Row& row) {
  // Logs of its priority tracked after it fill the room: it goes as the oldest would, which at
  // the limit is the rule, not a fault (a backlog recovered after newer logs were stored).
  const auto newer =
      executeSelectionQuery("SELECT 1 FROM " + q(kMSLogTableName) + " WHERE " + q(kMSPriorityColumnName) + " = ? AND " +
                                q(kMSSequenceColumnName) + " > ? LIMIT 1",
                            db, {row.priority, row.sequence});
  if (!newer.empty()) {
    MSLogDebug(kMSLogTag,
               "Storage is full and every stored log of its priority was tracked after this one; "
               "discarding it as the oldest.");
    return;
  }
  MSLogError(kMSLogTag, "Storage is full and no logs with equal or lower priority exist; discarding the log.");
}

std::optional<std::int64_t> MSLogDBStorage::recoveredPlace(sqlite3* db, const std::string& journal,
                                                           std::uint64_t entry) {
  if (!journal.empty()) {
    const auto marks = executeSelectionQuery("SELECT MIN(" + q(kMSSequenceColumnName) + ") FROM " +
                                                 q(kMSJournalMarksTableName) + " WHERE " + q(kMSJournalColumnName) +
                                                 " = ? AND " + q(kMSMarkedEntryColumnName) + " > ?",
                                             db, {journal, static_cast<std::int64_t>(entry)});
    // Just before it: rows of one sequence are in the order of their ids, and this row's id
    // follows every stored one, so it also follows the logs already placed there.
    if (const auto mark = marks.empty() ? std::nullopt : MSDBInteger(marks.front(), 0)) return *mark - 1;
  }
  // Every later log of its journal failed too: it was tracked after every log stored from it,
  // and before any this run tracked.
  if (firstTrackedSequence_) return *firstTrackedSequence_ - 1;
  return std::nullopt;
}

void MSLogDBStorage::noteFirstTrackedSequence(sqlite3* db) {
  if (firstTrackedSequence_) return;
  const auto rows = executeSelectionQuery(
      "SELECT " + q(kMSSequenceColumnName) + " FROM " + q(kMSLogTableName) + " WHERE _rowid_ = last_insert_rowid()",
      db);
  if (const auto sequence = rows.empty() ? std::nullopt : MSDBInteger(rows.front(), 0)) {
    firstTrackedSequence_ = *sequence;
  }
}

MSLogDBStorage::Eviction MSLogDBStorage::evictForRow(sqlite3* db, const Row& row, bool inTransaction) {
  // Make room by dropping the logs tracked first (in the store's order, not by their wall-clock
  // time, nor by when they reached the store: logs recovered from a journal must not push out logs
  // tracked after them) whose stored priority is not above this one's, a few candidates at a time: most saves need one,
  // and reading every candidate first made each save at the limit read the whole table. Deleted rows leave the order,
  // so the next few are those after the ones kept (rows without an integer id, which are skipped). A deletion that
  // fails ends the eviction: it would fail again for the same row (a full disk), and the save is given up for now.
  constexpr std::int64_t kCandidates = 16;
  // Of the row's own priority, only logs tracked no later than it: a log older than all of them
  // (one recovered from a journal after newer ones were stored) is the one the limit drops. Rows
  // of older versions (no sequence) were tracked before all the others.
  const std::string select = "SELECT " + q(kMSIdColumnName) + " FROM " + q(kMSLogTableName) + " WHERE " +
                             q(kMSPriorityColumnName) + " <= ? AND (" + q(kMSPriorityColumnName) + " < ? OR " +
                             q(kMSSequenceColumnName) + " IS NULL OR " + q(kMSSequenceColumnName) + " <= ?) ORDER BY " +
                             q(kMSPriorityColumnName) + " ASC, " + q(kMSSequenceColumnName) + " ASC, " +
                             q(kMSIdColumnName) + " ASC LIMIT ? OFFSET ?";
  Eviction eviction;
  eviction.code = SQLITE_FULL;
  long deleted = 0;
  std::int64_t skipped = 0;
  while (eviction.code == SQLITE_FULL) {
    const auto candidates =
        executeSelectionQuery(select, db, {row.priority, row.priority, row.sequence, kCandidates, skipped});
    if (candidates.empty()) break;
    for (const auto& candidate : candidates) {
      const auto id = MSDBInteger(candidate, 0);
      if (!id) {
        ++skipped;
        continue;
      }
      const int deleteCode = deleteLogsFromDBWithColumnValues({*id}, kMSIdColumnName, db);
      if (deleteCode != SQLITE_OK) {
        eviction.code = deleteCode;
        eviction.deletionFailed = true;
        if (inTransaction && sqlite3_get_autocommit(db) != 0) eviction.abandoned = true;
        return eviction;
      }
      MSLogDebug(kMSLogTag, "Deleted a log with id %lld to store a new log.", static_cast<long long>(*id));
      ++deleted;
      eviction.code = executeNonSelectionQuery(inTransaction ? row.insertInTransaction : row.insert, db, row.bindings);
      if (inTransaction && sqlite3_get_autocommit(db) != 0) {
        eviction.abandoned = true;  // SQLite rolled the deletions back with the transaction
        return eviction;
      }
      if (eviction.code != SQLITE_FULL) break;
    }
  }
  if (deleted > 0) {
    MSLogDebug(kMSLogTag, "Log storage was over capacity, %ld oldest log(s) with equal or lower priority deleted.",
               deleted);
  }
  return eviction;
}

std::vector<MSLogSaveResult> MSLogDBStorage::storeLogs(const std::vector<std::pair<MSLogPtr, std::uint64_t>>& logs,
                                                       const std::string& groupId,
                                                       const std::vector<const vx::Bytes*>& archives) {
  std::vector<MSLogSaveResult> outcomes(logs.size(), MSLogSaveResult::failed);
  std::vector<std::optional<Row>> rows;
  rows.reserve(logs.size());
  for (std::size_t i = 0; i < logs.size(); ++i) {
    rows.push_back(rowForLog(logs[i].first, groupId, logs[i].second, i < archives.size() ? archives[i] : nullptr));
  }
  bool one = false;  // all in one transaction
  std::optional<MSLogQuietScope> quiet;
  if (savesFailing_) quiet.emplace();
  executeQueryUsingBlock([&](sqlite3* db) {
    if (executeNonSelectionQuery("BEGIN IMMEDIATE", db) != SQLITE_OK) return SQLITE_BUSY;
    const bool first = !firstTrackedSequence_;
    std::vector<MSLogSaveResult> done(logs.size(), MSLogSaveResult::failed);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (!rows[i] || rowTooLarge(db, *rows[i])) {
        done[i] = MSLogSaveResult::refused;
        continue;
      }
      // Anything but a plain insert (the size limit, a full disk, an error) is left to the saves
      // one by one, which know each case.
      if (executeNonSelectionQuery(rows[i]->insert, db, rows[i]->bindings) != SQLITE_OK) {
        if (sqlite3_get_autocommit(db) == 0) executeNonSelectionQuery("ROLLBACK", db);
        if (first) firstTrackedSequence_.reset();
        return SQLITE_ERROR;
      }
      done[i] = MSLogSaveResult::stored;
      if (first) noteFirstTrackedSequence(db);
    }
    const int commit = executeNonSelectionQuery("COMMIT", db);
    if (commit != SQLITE_OK) {
      if (sqlite3_get_autocommit(db) == 0) executeNonSelectionQuery("ROLLBACK", db);
      if (first) firstTrackedSequence_.reset();
      return commit;
    }
    MSLogVerbose(kMSLogTag, "Stored %zu log(s) in one transaction.", logs.size());
    outcomes = std::move(done);
    one = true;
    return SQLITE_OK;
  });
  quiet.reset();
  if (one) {
    noteSaveOutcome(MSLogSaveResult::stored);
    return outcomes;
  }
  for (std::size_t i = 0; i < logs.size(); ++i) outcomes[i] = storeRow(rows[i]);
  return outcomes;
}

std::vector<MSLogSaveResult> MSLogDBStorage::storeJournaledLogs(const std::vector<JournaledLog>& logs,
                                                                const std::string& groupId,
                                                                const std::vector<JournalRange>& ranges,
                                                                bool replaceRanges, bool batch) {
  std::vector<MSLogSaveResult> outcomes(logs.size(), MSLogSaveResult::failed);
  std::vector<std::optional<Row>> rows;
  rows.reserve(logs.size());
  std::int64_t topPriority = 0;
  for (const auto& journaled : logs) {
    rows.push_back(rowForLog(journaled.log, groupId, journaled.flags, journaled.archive));
    if (rows.back()) topPriority = std::max(topPriority, rows.back()->priority);
  }
  // The records of the saves are rows too: at the limit they make room like a log of the
  // transaction's highest priority.
  std::vector<Row> records;
  for (const auto& range : ranges) {
    Row record;
    record.insert = "INSERT INTO " + q(kMSJournalSavesTableName) + " (" + q(kMSGroupIdColumnName) + ", " +
                    q(kMSJournalColumnName) + ", " + q(kMSFirstEntryColumnName) + ", " + q(kMSLastEntryColumnName) +
                    ") VALUES (?, ?, ?, ?)";
    record.insertInTransaction = "INSERT INTO " + q(kMSJournalSavesTableName) + " (" + q(kMSGroupIdColumnName) + ", " +
                                 q(kMSJournalColumnName) + ", " + q(kMSFirstEntryColumnName) + ", " +
                                 q(kMSLastEntryColumnName) + ") SELECT ?, ?, ?, ?";
    record.bindings = {groupId, range.journal, static_cast<std::int64_t>(range.first),
                       static_cast<std::int64_t>(range.last)};
    record.bytes = range.journal.size() + groupId.size() + 32;
    record.priority = topPriority;  // and its sequence the last: it may make room like any log
    records.push_back(std::move(record));
  }
  // The mark of a journal whose save as tracked failed for now, made with its next one that is
  // saved: the sequence that log takes.
  const auto markFor = [&](const JournaledLog& journaled, const Row& row) {
    Row mark;
    const std::string columns =
        q(kMSJournalColumnName) + ", " + q(kMSMarkedEntryColumnName) + ", " + q(kMSSequenceColumnName);
    const std::string values = "?, ?, (SELECT " + q(kMSSequenceColumnName) + " FROM " + q(kMSLogTableName) +
                               " WHERE _rowid_ = last_insert_rowid())";
    mark.insert = "INSERT INTO " + q(kMSJournalMarksTableName) + " (" + columns + ") VALUES (" + values + ")";
    mark.insertInTransaction = "INSERT INTO " + q(kMSJournalMarksTableName) + " (" + columns + ") SELECT " + values;
    mark.bindings = {journaled.journal, static_cast<std::int64_t>(journaled.entry)};
    mark.bytes = journaled.journal.size() + 32;
    mark.priority = row.priority;
    return mark;
  };

  enum class Ending { committed, diskFull, abandoned, failed };
  Ending ending = Ending::failed;
  std::set<std::string> marked;  // journals marked in the transaction
  std::optional<MSLogQuietScope> quiet;
  if (savesFailing_) quiet.emplace();
  int failure = SQLITE_OK;
  std::int64_t lastRowId = 0;
  executeQueryUsingBlock([&](sqlite3* db) {
    const std::int64_t maxPages = getMaxPageCountInOpenedDatabase(db);
    if (const int begin = executeNonSelectionQuery("BEGIN IMMEDIATE", db); begin != SQLITE_OK) {
      if (begin == SQLITE_FULL) ending = Ending::diskFull;
      failure = begin;
      return begin;
    }
    const auto giveUp = [&](int code) {
      // "Full" below the size limit: the disk's own room is gone (the journal's pages included).
      if (code == SQLITE_FULL && ending == Ending::failed) ending = Ending::diskFull;
      if (sqlite3_get_autocommit(db) == 0) executeNonSelectionQuery("ROLLBACK", db);
      failure = code;
      return code;
    };
    // Inserts in the selection form (a refusal undoes only the statement), evicting at the limit.
    const auto put = [&](const Row& row) {
      int code = executeNonSelectionQuery(row.insertInTransaction, db, row.bindings);
      if (code == SQLITE_OK) return code;
      if (sqlite3_get_autocommit(db) != 0) {
        ending = Ending::abandoned;
      } else if (code == SQLITE_FULL && atSizeLimit(db, maxPages, row.bytes)) {
        const auto eviction = evictForRow(db, row, true);
        code = eviction.code;
        // A deletion that failed is the disk's room, whatever became of the transaction: trying
        // the logs one by one would fail the same way for each.
        if (eviction.deletionFailed) {
          ending = Ending::diskFull;
        } else if (eviction.abandoned) {
          ending = Ending::abandoned;
        }
      } else if (code == SQLITE_FULL) {
        ending = Ending::diskFull;
      }
      return code;
    };
    // A recovered log goes where it was tracked, not where it arrives: before the logs tracked
    // after it. Placed before any insert, so the marks of this transaction play no part.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i] && logs[i].recovered) {
        rows[i]->recovered = true;
        composeInsert(*rows[i], recoveredPlace(db, logs[i].journal, logs[i].entry));
      }
    }
    if (replaceRanges) {
      const int code = executeNonSelectionQuery(
          "DELETE FROM " + q(kMSJournalSavesTableName) + " WHERE " + q(kMSGroupIdColumnName) + " = ?", db, {groupId});
      if (code != SQLITE_OK) return giveUp(code);
    }
    for (const auto& record : records) {
      if (const int code = put(record); code != SQLITE_OK) return giveUp(code);
    }
    std::vector<MSLogSaveResult> done(logs.size(), MSLogSaveResult::failed);
    std::optional<std::int64_t> firstTracked;
    marked.clear();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (!rows[i] || rowTooLarge(db, *rows[i])) {
        done[i] = MSLogSaveResult::refused;
        continue;
      }
      const auto& journaled = logs[i];
      const int code = put(*rows[i]);
      if (code == SQLITE_OK) {
        done[i] = MSLogSaveResult::stored;
        lastRowId = sqlite3_last_insert_rowid(db);
        if (!journaled.recovered && !firstTracked && !firstTrackedSequence_) {
          const auto found = executeSelectionQuery("SELECT " + q(kMSSequenceColumnName) + " FROM " +
                                                       q(kMSLogTableName) + " WHERE _rowid_ = last_insert_rowid()",
                                                   db);
          if (!found.empty()) firstTracked = MSDBInteger(found.front(), 0);
        }
        if (!journaled.recovered && !journaled.journal.empty() && journalsToMark_.count(journaled.journal) != 0 &&
            marked.insert(journaled.journal).second) {
          if (const int markCode = put(markFor(journaled, *rows[i])); markCode != SQLITE_OK) return giveUp(markCode);
        }
        continue;
      }
      if (ending == Ending::failed && code == SQLITE_FULL) {
        // At the limit with nothing of equal or lower priority left to evict.
        reportRefusedAtTheLimit(db, *rows[i]);
        done[i] = MSLogSaveResult::refused;
        continue;
      }
      return giveUp(code);
    }
    const int commit = executeNonSelectionQuery("COMMIT", db);
    if (commit != SQLITE_OK) return giveUp(commit);
    ending = Ending::committed;
    outcomes = std::move(done);
    if (firstTracked && !firstTrackedSequence_) firstTrackedSequence_ = firstTracked;
    return SQLITE_OK;
  });
  if (ending == Ending::committed) {
    for (const auto& journal : marked) journalsToMark_.erase(journal);
  }

  switch (ending) {
    case Ending::committed:
      if (batch) {
        MSLogVerbose(kMSLogTag, "Stored %zu log(s) in one transaction.", logs.size());
      } else {
        MSLogVerbose(kMSLogTag, "Log is stored with id: '%lld'", static_cast<long long>(lastRowId));
      }
      break;
    case Ending::diskFull:
      // One line for the transaction, however many logs it held.
      MSLogError(kMSLogTag,
                 "Could not store %zu log(s): the disk is full (the database is below its size limit); "
                 "no stored log is deleted for them.",
                 logs.size());
      break;
    case Ending::abandoned:
      // SQLite gave the whole transaction up: the saves go one by one, as before there was one
      // transaction for them (without the record of the saves: the journal's own identity of
      // the logs decides at the next start).
      MSLogWarning(kMSLogTag, "The transaction of %zu log(s) was given up; they are stored one by one.", logs.size());
      for (std::size_t i = 0; i < logs.size(); ++i) {
        outcomes[i] = storeRow(rows[i]);
        // One that fails for now leaves the rest failed too, without a try each.
        if (outcomes[i] == MSLogSaveResult::failed) break;
      }
      break;
    case Ending::failed:
      MSLogError(kMSLogTag, "Could not store %zu log(s) now (SQLite error %d); they may be saved later.", logs.size(),
                 failure);
      break;
  }
  quiet.reset();
  if (ending != Ending::abandoned) {
    noteSaveOutcome(ending == Ending::committed ? MSLogSaveResult::stored : MSLogSaveResult::failed);
  }
  // A log saved as tracked that failed for now comes back from the journal at a later start: the
  // next log of its journal that is saved marks where it belongs.
  for (std::size_t i = 0; i < logs.size() && i < outcomes.size(); ++i) {
    if (outcomes[i] == MSLogSaveResult::failed && !logs[i].recovered && !logs[i].journal.empty()) {
      journalsToMark_.insert(logs[i].journal);
    }
  }
  return outcomes;
}

std::vector<MSLogDBStorage::JournalRange> MSLogDBStorage::journalRanges(const std::string& groupId) {
  std::vector<JournalRange> ranges;
  const auto found = executeSelectionQuery(
      "SELECT " + q(kMSJournalColumnName) + ", " + q(kMSFirstEntryColumnName) + ", " + q(kMSLastEntryColumnName) +
          " FROM " + q(kMSJournalSavesTableName) + " WHERE " + q(kMSGroupIdColumnName) + " = ?",
      {groupId});
  for (const auto& row : found) {
    const auto first = MSDBInteger(row, 1);
    const auto last = MSDBInteger(row, 2);
    if (!first || !last) continue;
    ranges.push_back(
        {MSDBText(row, 0).value_or(""), static_cast<std::uint64_t>(*first), static_cast<std::uint64_t>(*last)});
  }
  return ranges;
}

bool MSLogDBStorage::deleteJournalRanges(const std::string& groupId) {
  const int code = executeNonSelectionQuery(
      "DELETE FROM " + q(kMSJournalSavesTableName) + " WHERE " + q(kMSGroupIdColumnName) + " = ?", {groupId});
  if (code != SQLITE_OK) {
    MSLogError(kMSLogTag, "Could not forget the recorded saves of group %s (SQLite error %d).", groupId.c_str(), code);
    return false;
  }
  return true;
}

bool MSLogDBStorage::atSizeLimit(sqlite3* db, std::int64_t maxPages, std::size_t rowBytes) const {
  if (pageSize() <= 0) return false;
  // The pages the row needs, and a few for the splits of the table, its index and the pointer
  // map that adding them may take.
  constexpr std::int64_t kSplitPages = 8;
  const std::int64_t rowPages = static_cast<std::int64_t>(rowBytes) / pageSize() + 1;
  return getPageCountInOpenedDatabase(db) + rowPages + kSplitPages > maxPages;
}

bool MSLogDBStorage::loadLogsWithGroupId(const std::string& groupId, std::size_t limit,
                                         const std::optional<std::vector<std::string>>& excludedTargetKeys,
                                         const std::optional<vx::Date>& afterDate,
                                         const std::optional<vx::Date>& beforeDate,
                                         const MSLoadDataCompletionHandler& completionHandler) {
  // Rows out in one of this group's batches.
  std::vector<std::int64_t> idsInBatches;
  for (const auto& [key, ids] : batches_) {
    if (key.first == groupId) idsInBatches.insert(idsInBatches.end(), ids.begin(), ids.end());
  }

  std::string condition = q(kMSGroupIdColumnName) + " = ?";
  MSDBBindings bindings{groupId};
  if (excludedTargetKeys && !excludedTargetKeys->empty()) {
    // A log without a target key is never one of the excluded keys' logs (NOT IN alone would
    // drop it, as NULL compares to nothing).
    condition += " AND (" + q(kMSTargetKeyColumnName) + " IS NULL OR " + q(kMSTargetKeyColumnName) + " NOT IN (" +
                 placeholders(excludedTargetKeys->size()) + "))";
    bindings.insert(bindings.end(), excludedTargetKeys->begin(), excludedTargetKeys->end());
  }
  if (!idsInBatches.empty()) {
    condition += " AND " + q(kMSIdColumnName) + " NOT IN (" + placeholders(idsInBatches.size()) + ")";
    bindings.insert(bindings.end(), idsInBatches.begin(), idsInBatches.end());
  }
  if (afterDate) {
    condition += " AND " + q(kMSTimestampColumnName) + " >= ?";
    bindings.emplace_back(milliseconds(*afterDate));
  }
  if (beforeDate) {
    condition += " AND " + q(kMSTimestampColumnName) + " < ?";
    bindings.emplace_back(milliseconds(*beforeDate));
  }
  condition += " ORDER BY " + q(kMSPriorityColumnName) + " DESC, " + q(kMSIdColumnName) + " ASC LIMIT ?";
  // One more than asked tells whether more logs are waiting; -1 is SQLite's "no limit".
  const bool unlimited = limit >= static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  bindings.emplace_back(unlimited ? std::int64_t{-1} : static_cast<std::int64_t>(limit) + 1);

  auto rows = logsWithCondition(condition, bindings);
  bool moreLogsAvailable = false;
  if (rows.size() > limit) {
    rows.resize(limit);
    moreLogsAvailable = true;
  }

  std::vector<MSLogPtr> logs;
  std::vector<std::int64_t> ids;
  logs.reserve(rows.size());
  ids.reserve(rows.size());
  for (auto& row : rows) {
    ids.push_back(row.id);
    logs.push_back(std::move(row.log));
  }
  std::optional<std::string> batchId;
  if (!logs.empty()) {
    batchId = vx::UUID::make().uuidString();
    batches_[{groupId, *batchId}] = ids;
    MSLogVerbose(kMSLogTag, "Load log(s) with id(s) '%s' as batch Id:%s", joined(ids, "','").c_str(), batchId->c_str());
  }
  if (completionHandler) completionHandler(logs, batchId);
  return moreLogsAvailable;
}

bool MSLogDBStorage::deleteLogsWithBatchId(const std::string& batchId, const std::string& groupId) {
  const auto found = batches_.find({groupId, batchId});
  if (found == batches_.end()) return true;
  if (!found->second.empty() &&
      !deleteLogsFromDBWithColumnValues(std::vector<MSDBValue>(found->second.begin(), found->second.end()),
                                        kMSIdColumnName)) {
    return false;  // still out in its batch, so not loaded again
  }
  batches_.erase(found);
  return true;
}

std::vector<MSLogPtr> MSLogDBStorage::deleteLogsWithGroupId(const std::string& groupId) {
  auto rows = logsFromDBWithGroupId(groupId);
  // Only this group's batches: "Analytics" must not forget the batches of "Analytics/one".
  std::erase_if(batches_, [&](const auto& entry) { return entry.first.first == groupId; });
  deleteLogsFromDBWithColumnValue(groupId, kMSGroupIdColumnName);
  std::vector<MSLogPtr> logs;
  logs.reserve(rows.size());
  for (auto& row : rows) logs.push_back(std::move(row.log));
  return logs;
}

std::size_t MSLogDBStorage::countLogs() { return countEntriesForTable(kMSLogTableName, std::nullopt); }

std::size_t MSLogDBStorage::countLogsBeforeDate(vx::Date date) {
  return countEntriesForTable(kMSLogTableName, q(kMSTimestampColumnName) + " <= ?", {milliseconds(date)});
}

std::vector<MSLogDBStorage::StoredLog> MSLogDBStorage::logsFromDBWithGroupId(const std::string& groupId) {
  return logsWithCondition(q(kMSGroupIdColumnName) + " = ? ORDER BY " + q(kMSIdColumnName) + " ASC", {groupId});
}

std::vector<MSLogDBStorage::StoredLog> MSLogDBStorage::logsWithCondition(const std::string& condition,
                                                                         const MSDBBindings& bindings) {
  // Columns by name, never by position: a file whose table has its columns in another order is
  // read correctly. The row id comes first so that a row whose "id" is not an integer can still
  // be removed; it could never be loaded, sent or deleted by id and would stay for ever.
  enum : std::size_t { kRowId, kId, kLog, kTargetToken };
  std::string query = "SELECT _rowid_, " + q(kMSIdColumnName) + ", " + q(kMSLogColumnName) + ", " +
                      q(kMSTargetTokenColumnName) + " FROM " + q(kMSLogTableName);
  if (!condition.empty()) query += " WHERE " + condition;

  // Each row is read while it is current: the archive is decoded from SQLite's own copy of the
  // text, with no row of cells made first.
  std::vector<StoredLog> logs;
  std::vector<MSDBValue> damagedIds;
  std::vector<MSDBValue> rowsWithoutId;
  const auto text = [](sqlite3_stmt* row, int column) -> std::optional<std::string_view> {
    if (sqlite3_column_type(row, column) != SQLITE_TEXT) return std::nullopt;
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
    const int length = sqlite3_column_bytes(row, column);
    if (bytes == nullptr) return std::string_view();
    return std::string_view(bytes, static_cast<std::size_t>(length));
  };
  executeQueryUsingBlock([&](sqlite3* db) {
    // The selection reads the table once, in order, and the connection closes after it: a
    // small page cache serves that as well as the default one without first allocating (and
    // then freeing) megabytes of it on every load.
    const std::string cacheSize = "PRAGMA cache_size = " + std::to_string(kLoadCachePages);
    sqlite3_exec(db, cacheSize.c_str(), nullptr, nullptr, nullptr);
    return forEachRowOfSelectionQuery(query, db, bindings, [&](sqlite3_stmt* row) {
      if (sqlite3_column_type(row, kId) != SQLITE_INTEGER) {
        if (sqlite3_column_type(row, kRowId) == SQLITE_INTEGER) {
          const std::int64_t rowId = sqlite3_column_int64(row, kRowId);
          MSLogWarning(kMSLogTag, "Removing the stored row %lld: its id is not an integer.",
                       static_cast<long long>(rowId));
          rowsWithoutId.emplace_back(rowId);
        }
        return;
      }
      const std::int64_t id = sqlite3_column_int64(row, kId);
      std::shared_ptr<MSAbstractLog> log;
      std::string reason = "The log deserialized to NULL.";
      if (const auto archive = text(row, kLog)) {
        auto data = vx::base64Decode(*archive, vx::Base64DecodeMode::ignoreUnknownCharacters);
        if (!data) {
          reason = data.error().description;
        } else if (auto object = MSUnarchiveObject<MSAbstractLog>(*data); !object) {
          reason = object.error().description;
        } else {
          log = std::move(object.value());
        }
      }
      if (!log) {
        MSLogError(kMSLogTag, "Deserialization failed for log with Id %lld: %s", static_cast<long long>(id),
                   reason.c_str());
        damagedIds.emplace_back(id);
        return;
      }
      if (const auto token = text(row, kTargetToken)) {
        if (token->empty()) {
          MSLogError(kMSLogTag, "Unexpected empty target token for log with Id %lld.", static_cast<long long>(id));
        } else if (auto decrypted = targetTokenEncrypter_->decryptString(std::string(*token))) {
          log->addTransmissionTargetToken(*decrypted);
        } else {
          MSLogError(kMSLogTag, "Failed to decrypt the target token for log with Id %lld.", static_cast<long long>(id));
        }
      }
      logs.push_back({id, std::move(log)});
    });
  });
  if (!damagedIds.empty()) deleteLogsFromDBWithColumnValues(damagedIds, kMSIdColumnName);
  if (!rowsWithoutId.empty()) deleteLogsFromDBWithColumnValues(rowsWithoutId, "_rowid_");
  return logs;
}

bool MSLogDBStorage::deleteLogFromDBWithId(std::int64_t logId) {
  return deleteLogsFromDBWithColumnValues({MSDBValue(logId)}, kMSIdColumnName);
}

bool MSLogDBStorage::deleteLogsFromDBWithColumnValue(const MSDBValue& value, const std::string& columnName) {
  return deleteLogsFromDBWithColumnValues(std::vector<MSDBValue>{value}, columnName);
}

bool MSLogDBStorage::deleteLogsFromDBWithColumnValues(const std::vector<MSDBValue>& values,
                                                      const std::string& columnName) {
  return executeQueryUsingBlock(
             [&](sqlite3* db) { return deleteLogsFromDBWithColumnValues(values, columnName, db); }) == SQLITE_OK;
}

int MSLogDBStorage::deleteLogsFromDBWithColumnValues(const std::vector<MSDBValue>& values,
                                                     const std::string& columnName, sqlite3* db) {
  // The description is only made when a line is written.
  const auto description = [&] {
    std::string text = "Deletion of log(s) by " + columnName + " with value(s) '";
    for (std::size_t i = 0; i < values.size(); ++i) text += (i > 0 ? "','" : "") + describe(values[i]);
    return text + "'";
  };
  int code = SQLITE_OK;
  for (std::size_t start = 0; start < values.size() && code == SQLITE_OK; start += kDeleteChunkSize) {
    const std::size_t count = std::min(kDeleteChunkSize, values.size() - start);
    const std::string statement = "DELETE FROM " + q(kMSLogTableName) + " WHERE " + quotedIdentifier(columnName) +
                                  " IN (" + placeholders(count) + ")";
    if (count == values.size()) {
      code = executeNonSelectionQuery(statement, db, values);
    } else {
      const MSDBBindings chunk(values.begin() + static_cast<std::ptrdiff_t>(start),
                               values.begin() + static_cast<std::ptrdiff_t>(start + count));
      code = executeNonSelectionQuery(statement, db, chunk);
    }
  }
  if (code == SQLITE_OK) {
    MSLogVerbose(kMSLogTag, "%s succeeded.", description().c_str());
  } else {
    MSLogError(kMSLogTag, "%s failed.", description().c_str());
  }
  return code;
}

int MSLogDBStorage::createPriorityIndex(sqlite3* db) {
  const std::string name = std::string("ix_") + kMSLogTableName + "_" + kMSPriorityColumnName;
  return executeNonSelectionQuery("CREATE INDEX IF NOT EXISTS " + quotedIdentifier(name) + " ON " + q(kMSLogTableName) +
                                      " (" + q(kMSPriorityColumnName) + ")",
                                  db);
}

int MSLogDBStorage::createBatchIndex(sqlite3* db) {
  // A batch is the group's rows in this order: read straight off the index, the first rows found
  // are the batch, however many are stored (without it every row of the group was sorted).
  return executeNonSelectionQuery("CREATE INDEX IF NOT EXISTS " + quotedIdentifier(kMSBatchIndexName) + " ON " +
                                      q(kMSLogTableName) + " (" + q(kMSGroupIdColumnName) + ", " +
                                      q(kMSPriorityColumnName) + " DESC, " + q(kMSIdColumnName) + " ASC)",
                                  db);
}

int MSLogDBStorage::createEvictionIndex(sqlite3* db) {
  // The size limit evicts the logs tracked first: read off this index, the first candidates are
  // found without sorting the table on every save at the limit.
  return executeNonSelectionQuery("CREATE INDEX IF NOT EXISTS " + quotedIdentifier(kMSEvictionIndexName) + " ON " +
                                      q(kMSLogTableName) + " (" + q(kMSPriorityColumnName) + " ASC, " +
                                      q(kMSSequenceColumnName) + " ASC, " + q(kMSIdColumnName) + " ASC)",
                                  db);
}

MSDBMigration MSLogDBStorage::customizeDatabase(sqlite3* db) {
  // Without an index the store works, only slower: a file that could not get one keeps version 0
  // and is given it by the migration at a later start.
  const bool indexed =
      createPriorityIndex(db) == SQLITE_OK && createBatchIndex(db) == SQLITE_OK && createEvictionIndex(db) == SQLITE_OK;
  return indexed ? MSDBMigration::complete : MSDBMigration::unfinished;
}

MSDBMigration MSLogDBStorage::migrateDatabase(sqlite3* db, unsigned fromVersion) {
  // Each step can run again: a migration left unfinished (a full disk) runs again from the same
  // stored version at a later start, over what it did already. A column the statements need is
  // required (the file is not used without it); an index only makes them faster.
  const auto addColumn = [&](const char* name, const char* type) {
    const auto found =
        executeSelectionQuery("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?", db, {kMSLogTableName, name});
    if (!found.empty() && MSDBInteger(found.front(), 0).value_or(0) > 0) return true;
    return executeNonSelectionQuery("ALTER TABLE " + q(kMSLogTableName) + " ADD COLUMN " + q(name) + " " + type, db) ==
           SQLITE_OK;
  };
  bool finished = true;
  // Each step falls through to the next, as every older version lacks the later columns too.
  switch (fromVersion) {
    case 0:
      if (!addColumn(kMSTargetTokenColumnName, "TEXT")) return MSDBMigration::unusable;
      [[fallthrough]];
    case 1:
      if (!addColumn(kMSTargetKeyColumnName, "TEXT")) return MSDBMigration::unusable;
      [[fallthrough]];
    case 2:
      if (!addColumn(kMSPriorityColumnName, "INTEGER DEFAULT 1")) return MSDBMigration::unusable;
      finished = createPriorityIndex(db) == SQLITE_OK && finished;
      [[fallthrough]];
    case 3:
      if (!addColumn(kMSTimestampColumnName, "INTEGER DEFAULT 0")) return MSDBMigration::unusable;
      [[fallthrough]];
    case 4:
      finished = createBatchIndex(db) == SQLITE_OK && finished;
      [[fallthrough]];
    case 5:
      // Version 6 added an index by the wall clock, dropped again below.
      [[fallthrough]];
    case 6:
      // Rows stored so far keep no sequence: they were tracked before any row saved from now on.
      if (!addColumn(kMSSequenceColumnName, "INTEGER")) return MSDBMigration::unusable;
      if (!tableExists(kMSJournalMarksTableName, db)) return MSDBMigration::unusable;
      if (createEvictionIndex(db) == SQLITE_OK) {
        finished = executeNonSelectionQuery("DROP INDEX IF EXISTS " + quotedIdentifier(kMSTimestampIndexName), db) ==
                       SQLITE_OK &&
                   finished;
      } else {
        finished = false;
      }
      break;
    default:
      break;
  }
  return finished ? MSDBMigration::complete : MSDBMigration::unfinished;
}
