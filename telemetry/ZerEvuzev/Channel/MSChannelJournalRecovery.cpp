// The channel journal's recovery: what earlier runs left in the files set aside at open, read
// record by record, judged against the store, handed out a few logs at a time, and settled in
// the files that name them.
#include "telemetry/ZerEvuzev/Channel/MSChannelJournal.h"

#include "telemetry/ZerEvuzev/Channel/MSChannelJournalRecord.h"
#include "telemetry/ZerEvuzev/Model/MSArchiving.h"
#include "telemetry/ZerEvuzev/Util/MSLogger.h"

#include "platform/foundation/FileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

using namespace ms_journal;

// What one file set aside holds, and what recovery decided for its entries.
// Only the unsettled entries are kept while a file is read (a settling record drops its entry),
// and of a log only where its record is: what is held is bounded by what was unsettled at once,
// whatever the file's length.
struct MSChannelJournal::RecoveredFile {
  std::uint64_t identity = 0;  // 0: none (a file of an earlier version)
  bool stampIdentity = false;  // given one now, to be written before anything else is appended
  bool unreadable = false;     // could not be opened: kept for a later start
  struct LogRecord {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
  };
  std::map<std::uint64_t, LogRecord> logs;
  std::set<std::uint64_t> saving;
  // Saves begun after the file's identity was written: the store's record of saved entries
  // tells whether they committed.
  std::set<std::uint64_t> savingIdentified;
  std::map<std::uint64_t, BatchEntry> batches;
  std::set<std::string> acknowledged;
  std::uint64_t wholeEnd = 0;  // the end of the last whole record
  std::uint64_t size = 0;
  std::vector<std::uint64_t> resolved;  // entries that need nothing more
  std::set<std::uint64_t> open;         // entries still to be settled
};

MSChannelJournal::Recovery MSChannelJournal::recover(const StoredCheck& alreadyStored,
                                                     const DeliveredDeletion& deleteDelivered,
                                                     const SaveCommitted& saveCommitted) {
  // No lock is held while the callbacks run: enqueueing threads append to the journal meanwhile.
  std::vector<RecoveredFile> files;
  files.reserve(recovering_.size());
  for (std::size_t file = 0; file < recovering_.size(); ++file) {
    const auto& path = recovering_[file].path;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      MSLogError(kMSLogTag, "Could not read the channel journal %s: %s; it is kept for the next start.", path.c_str(),
                 std::strerror(errno));
      files.emplace_back().unreadable = true;
      continue;
    }
    files.push_back(readSetAsideFile(fd, path));
    std::lock_guard lock(recoveringMutex_);
    recovering_[file].readFd = fd;
  }
  for (std::size_t file = 0; file < files.size(); ++file) {
    if (files[file].unreadable) continue;
    if (files[file].identity == 0) {
      // A file of an earlier version: its entries get an identity before any of them is marked.
      files[file].identity = newIdentity();
      files[file].stampIdentity = true;
    }
    std::lock_guard lock(recoveringMutex_);
    recovering_[file].identity = identityText(files[file].identity);
  }
  Recovery recovery;
  deleteAcknowledgedBatches(files, deleteDelivered, recovery);
  collectUnstoredLogs(files, alreadyStored, saveCommitted, recovery);
  recovery.settledAll = settleResolvedEntries(files);
  return recovery;
}

MSChannelJournal::RecoveredFile MSChannelJournal::readSetAsideFile(int fd, const std::filesystem::path& path) {
  RecoveredFile into;
  struct stat status {};
  if (::fstat(fd, &status) == 0) into.size = static_cast<std::uint64_t>(status.st_size);
  RecordScanner scanner(fd, into.size);
  // A record is taken only whole and with its checksum right. Damage in the middle (a record
  // torn by a full disk that could not be cut back, a flipped byte) must not hide the records
  // after it: the reader moves on to the next offset where a whole, valid record starts.
  std::uint64_t offset = 0;
  while (offset < into.size) {
    char type = 0;
    std::string_view body;
    std::size_t length = scanner.recordAt(offset, type, body);
    if (length == 0) {
      std::uint64_t next = offset + 1;
      while (next < into.size && (length = scanner.recordAt(next, type, body)) == 0) ++next;
      if (length == 0) {
        MSLogWarning(kMSLogTag, "The channel journal %s ends in %llu damaged byte(s) at offset %llu; they are ignored.",
                     path.c_str(), static_cast<unsigned long long>(into.size - offset),
                     static_cast<unsigned long long>(offset));
        break;
      }
      MSLogWarning(
          kMSLogTag, "The channel journal %s has %llu damaged byte(s) at offset %llu; the records after them are read.",
          path.c_str(), static_cast<unsigned long long>(next - offset), static_cast<unsigned long long>(offset));
      offset = next;
    }
    readRecord(type, body, offset, static_cast<std::uint32_t>(length), into);
    offset += length;
    into.wholeEnd = offset;
  }
  return into;
}

void MSChannelJournal::readRecord(char type, std::string_view body, std::uint64_t offset, std::uint32_t length,
                                  RecoveredFile& into) {
  Reader reader(body);
  std::uint64_t entry = 0;
  switch (type) {
    case kLog: {
      LoggedEntry logged;
      if (parseLogBody(body, entry, logged)) into.logs[entry] = {offset, length};
      break;
    }
    case kSaving:
      if (reader.u64(entry) && into.logs.count(entry) != 0) {
        into.saving.insert(entry);
        if (into.identity != 0) into.savingIdentified.insert(entry);
      }
      break;
    case kIdentity: {
      std::uint64_t identity = 0;
      if (reader.u64(identity) && into.identity == 0) into.identity = identity;
      break;
    }
    case kSettled:
      // The entry needs nothing more: what it held is dropped at once.
      if (reader.u64(entry)) {
        into.logs.erase(entry);
        into.saving.erase(entry);
        into.savingIdentified.erase(entry);
        const auto batch = into.batches.find(entry);
        if (batch != into.batches.end()) {
          into.acknowledged.erase(batch->second.batchId);
          into.batches.erase(batch);
        }
      }
      break;
    case kBatch: {
      BatchEntry batch;
      std::uint32_t count = 0;
      if (!reader.u64(entry) || !reader.text(batch.batchId) || !reader.u32(count)) break;
      bool ok = true;
      for (std::uint32_t i = 0; i < count && ok; ++i) {
        std::uint64_t id = 0;
        ok = reader.u64(id);
        batch.rowIds.push_back(static_cast<std::int64_t>(id));
      }
      if (ok) into.batches[entry] = std::move(batch);
      break;
    }
    case kAcknowledged: {
      std::string batchId;
      if (reader.text(batchId)) into.acknowledged.insert(std::move(batchId));
      break;
    }
    default:
      break;
  }
}

void MSChannelJournal::deleteAcknowledgedBatches(std::vector<RecoveredFile>& files,
                                                 const DeliveredDeletion& deleteDelivered, Recovery& recovery) {
  struct Delivered {
    std::size_t file;
    std::uint64_t entry;
    const BatchEntry* batch;
  };
  std::vector<Delivered> delivered;
  for (std::size_t file = 0; file < files.size(); ++file) {
    for (const auto& [entry, batch] : files[file].batches) {
      if (files[file].acknowledged.count(batch.batchId) != 0) {
        recovery.rowIdsToDelete.insert(recovery.rowIdsToDelete.end(), batch.rowIds.begin(), batch.rowIds.end());
        delivered.push_back({file, entry, &batch});
      }
    }
  }
  // The rows of acknowledged batches go before their entries are settled: a process killed in
  // between finds them named again and deletes them again (row ids are never reused). Rows that
  // could not be deleted keep their entries open until a later deletion settles them.
  const bool deleted = delivered.empty() || (deleteDelivered && deleteDelivered(recovery.rowIdsToDelete));
  for (const auto& batch : delivered) {
    if (deleted) {
      files[batch.file].resolved.push_back(batch.entry);
    } else {
      files[batch.file].open.insert(batch.entry);
      recovery.undeletedBatches.push_back(
          {publicEntry(batch.file, batch.entry), batch.batch->batchId, batch.batch->rowIds});
    }
  }
}

void MSChannelJournal::collectUnstoredLogs(std::vector<RecoveredFile>& files, const StoredCheck& alreadyStored,
                                           const SaveCommitted& saveCommitted, Recovery& recovery) {
  // A save begun and not settled may have committed. Where the store recorded the entry's save in
  // the save's own transaction, that record says so, whatever became of the row since (later saves
  // may have evicted it) and whatever the log holds. Otherwise (saves begun by an earlier version)
  // those that committed are the group's newest rows, as many as such saves, found by the log's
  // own identity.
  const auto judgedByRecord = [&](const RecoveredFile& file, std::uint64_t entry) {
    return saveCommitted && file.savingIdentified.count(entry) != 0;
  };
  std::size_t savingCount = 0;
  for (const auto& file : files) {
    for (const auto& [entry, logged] : file.logs) {
      if (file.saving.count(entry) != 0 && !judgedByRecord(file, entry)) {
        ++savingCount;
      }
    }
  }
  // The logs still to store, file by file in the order they were journaled. Only where each is
  // in its file is kept; readRecoveredLogs() reads them a few at a time.
  for (std::size_t file = 0; file < files.size(); ++file) {
    auto& from = files[file];
    if (from.unreadable) continue;
    int fd = -1;
    {
      std::lock_guard lock(recoveringMutex_);
      fd = recovering_[file].readFd;
    }
    for (const auto& [entry, record] : from.logs) {
      if (judgedByRecord(from, entry)) {
        if (saveCommitted(identityText(from.identity), entry)) {
          from.resolved.push_back(entry);
          continue;
        }
      } else if (from.saving.count(entry) != 0) {
        // Begun by an earlier version: judged by the log's own fields.
        auto logged = readLogRecord(fd, record.offset, record.length);
        if (!logged || alreadyStored(*logged->log, savingCount)) {
          from.resolved.push_back(entry);
          continue;
        }
      }
      from.open.insert(entry);
      pending_.push_back({publicEntry(file, entry), file, record.offset, record.length});
    }
  }
  recovery.logCount = pending_.size();
}

std::optional<MSChannelJournal::PendingLog> MSChannelJournal::readLogRecord(int fd, std::uint64_t offset,
                                                                            std::uint32_t length) {
  std::string bytes;
  char type = 0;
  std::string_view body;
  std::uint64_t entry = 0;
  LoggedEntry logged;
  if (fd < 0 || !readAt(fd, offset, length, bytes) || wholeRecordAt(bytes, 0, type, body) != length || type != kLog ||
      !parseLogBody(body, entry, logged)) {
    MSLogError(kMSLogTag, "A journaled log could not be read back from its file.");
    return std::nullopt;
  }
  vx::Bytes archive(logged.archive.begin(), logged.archive.end());
  auto log = MSUnarchiveObject<MSAbstractLog>(archive);
  if (!log) {
    MSLogError(kMSLogTag, "A journaled log could not be read back: %s", log.error().description.c_str());
    return std::nullopt;
  }
  std::set<std::string> tokens(logged.tokens.begin(), logged.tokens.end());
  if (!tokens.empty()) (*log)->setTransmissionTargetTokens(tokens);
  return PendingLog{entry, logged.flags, *log, std::move(archive)};
}

std::vector<MSChannelJournal::PendingLog> MSChannelJournal::readRecoveredLogs(std::size_t count) {
  std::vector<PendingLog> logs;
  std::vector<std::uint64_t> unreadable;
  while (nextPending_ < pending_.size() && logs.size() < count) {
    const PendingRecord record = pending_[nextPending_++];
    int fd = -1;
    {
      std::lock_guard lock(recoveringMutex_);
      fd = recovering_[record.file].readFd;
    }
    auto logged = readLogRecord(fd, record.offset, record.length);
    if (!logged) {
      unreadable.push_back(record.entry);  // nothing to store: it needs nothing more
      continue;
    }
    logged->entry = record.entry;
    logs.push_back(std::move(*logged));
  }
  if (!unreadable.empty()) settle(unreadable);
  if (nextPending_ == pending_.size()) {
    pending_.clear();
    pending_.shrink_to_fit();
    nextPending_ = 0;
  }
  return logs;
}

bool MSChannelJournal::settleResolvedEntries(std::vector<RecoveredFile>& files) {
  std::lock_guard lock(recoveringMutex_);
  bool written = true;
  for (std::size_t file = 0; file < files.size(); ++file) {
    auto& set = recovering_[file];
    if (files[file].unreadable) continue;
    set.unsettled = std::move(files[file].open);
    set.goodEnd = files[file].wholeEnd;
    // Damage at the end is cut away before the next record, as after a short write.
    set.tornTail = files[file].wholeEnd < files[file].size;
    if (!set.unsettled.empty()) {
      // The identity goes first: the saves marked after it are judged by the store's record.
      // Unwritten, the file stays without one and its entries are judged as before.
      if (files[file].stampIdentity && !appendRecordsToSetAsideLocked(set, identityRecord(files[file].identity))) {
        set.identity.clear();
        written = false;
      }
      // Logs found stored (or unreadable) and batches whose rows are gone need nothing more:
      // settled, so that a later start does not judge them again.
      if (!appendToSetAsideLocked(set, kSettled, files[file].resolved)) written = false;
    }
    finishSetAsideIfDoneLocked(set);
  }
  return written;
}

std::uint64_t MSChannelJournal::publicEntry(std::size_t file, std::uint64_t entry) {
  // Entries of the files set aside live in a range of their own, far above the live file's.
  const std::uint64_t number = kSetAsideEntries + setAsideEntries_.size();
  setAsideEntries_.push_back({file, entry});
  return number;
}

bool MSChannelJournal::appendToSetAsideLocked(SetAside& set, char type, const std::vector<std::uint64_t>& entries) {
  if (entries.empty()) return true;
  std::string records;
  for (const auto entry : entries) {
    std::string body;
    putU64(body, entry);
    records += frame(type, body);
  }
  return appendRecordsToSetAsideLocked(set, records);
}

bool MSChannelJournal::appendRecordsToSetAsideLocked(SetAside& set, const std::string& records) {
  if (set.fd < 0) set.fd = ::open(set.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (set.fd < 0) {
    MSLogError(kMSLogTag, "Could not open the channel journal %s: %s", set.path.c_str(), std::strerror(errno));
    return false;
  }
  if (set.tornTail) {
    if (::ftruncate(set.fd, static_cast<off_t>(set.goodEnd)) != 0) {
      MSLogError(kMSLogTag, "Could not cut the damaged tail of the channel journal %s: %s", set.path.c_str(),
                 std::strerror(errno));
      return false;
    }
    set.tornTail = false;
  }
  if (!vx::writeAll(set.fd, records)) {
    MSLogError(kMSLogTag, "Could not write to the channel journal %s: %s", set.path.c_str(), std::strerror(errno));
    set.tornTail = true;
    return false;
  }
  set.goodEnd += records.size();
  return true;
}

void MSChannelJournal::finishSetAsideIfDoneLocked(SetAside& set) {
  if (!set.unsettled.empty() || set.finished) return;
  // Nothing in it needs anything more: the file goes.
  if (set.fd >= 0) ::close(set.fd);
  set.fd = -1;
  if (set.readFd >= 0) ::close(set.readFd);
  set.readFd = -1;
  set.finished = true;
  std::error_code error;
  std::filesystem::remove(set.path, error);
  if (error) {
    MSLogError(kMSLogTag, "Could not remove the recovered channel journal %s: %s", set.path.c_str(),
               error.message().c_str());
  }
}

bool MSChannelJournal::recordSetAside(char type, const std::vector<std::uint64_t>& entries) {
  std::lock_guard lock(recoveringMutex_);
  bool written = true;
  std::map<std::size_t, std::vector<std::uint64_t>> byFile;
  for (const auto entry : entries) {
    const std::size_t index = static_cast<std::size_t>(entry - kSetAsideEntries);
    if (index >= setAsideEntries_.size()) continue;
    const auto [file, local] = setAsideEntries_[index];
    if (recovering_[file].finished) continue;
    if (type == kSettled && recovering_[file].unsettled.count(local) == 0) continue;
    byFile[file].push_back(local);
  }
  for (auto& [file, locals] : byFile) {
    auto& set = recovering_[file];
    if (type == kSettled) {
      for (const auto local : locals) set.unsettled.erase(local);
      if (set.unsettled.empty()) {
        finishSetAsideIfDoneLocked(set);
        continue;
      }
    }
    if (!appendToSetAsideLocked(set, type, locals)) written = false;
  }
  return written;
}
