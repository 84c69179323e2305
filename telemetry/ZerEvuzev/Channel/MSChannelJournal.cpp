#include "telemetry/ZerEvuzev/Channel/MSChannelJournal.h"

#include "telemetry/ZerEvuzev/Model/MSArchiving.h"
#include "telemetry/ZerEvuzev/Util/MSLogger.h"

#include "platform/foundation/FileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

namespace {

constexpr char kLog = 'E';
constexpr char kSaving = 'S';
constexpr char kSettled = 'D';
constexpr char kBatch = 'P';
constexpr char kAcknowledged = 'A';
// The file's identity (a random number), its first record: an entry is that identity and its
// number, whatever its log holds. Files of earlier versions have none (and are given one when
// recovered); their saves begun before it are judged by the log's own fields.
constexpr char kIdentity = 'I';
// A record body larger than this is taken for damage, not data.
constexpr std::uint32_t kMaxBodySize = 64u << 20;

std::uint64_t checksum(char type, std::string_view body) {
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
  auto mix = [&hash](unsigned char byte) {
    hash ^= byte;
    hash *= 1099511628211ull;
  };
  mix(static_cast<unsigned char>(type));
  for (unsigned char byte : body) mix(byte);
  return hash;
}

void putU32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}
void putU64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}
void putText(std::string& out, std::string_view text) {
  putU32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// Reads little-endian fields off a body, failing (not reading past the end) on a short body.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool u32(std::uint32_t& value) {
    if (data_.size() < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(data_[i])) << (8 * i);
    data_.remove_prefix(4);
    return true;
  }
  bool u64(std::uint64_t& value) {
    if (data_.size() < 8) return false;
    value = 0;
    for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(static_cast<unsigned char>(data_[i])) << (8 * i);
    data_.remove_prefix(8);
    return true;
  }
  bool text(std::string& value) {
    std::uint32_t size = 0;
    if (!u32(size) || data_.size() < size) return false;
    value.assign(data_.substr(0, size));
    data_.remove_prefix(size);
    return true;
  }

 private:
  std::string_view data_;
};

struct LoggedEntry {
  std::uint64_t flags = 0;
  std::vector<std::string> tokens;
  std::string archive;
};

// A log record's fields; false when its body is short.
bool parseLogBody(std::string_view body, std::uint64_t& entry, LoggedEntry& logged) {
  Reader reader(body);
  std::uint32_t tokenCount = 0;
  if (!reader.u64(entry) || !reader.u64(logged.flags) || !reader.u32(tokenCount)) return false;
  for (std::uint32_t i = 0; i < tokenCount; ++i) {
    std::string token;
    if (!reader.text(token)) return false;
    logged.tokens.push_back(std::move(token));
  }
  return reader.text(logged.archive);
}
struct BatchEntry {
  std::string batchId;
  std::vector<std::int64_t> rowIds;
};

std::string logBody(std::uint64_t entry, std::uint64_t flags, const std::set<std::string>& tokens,
                    const vx::Bytes& archive) {
  std::string body;
  body.reserve(archive.size() + 64);
  putU64(body, entry);
  putU64(body, flags);
  putU32(body, static_cast<std::uint32_t>(tokens.size()));
  for (const auto& token : tokens) putText(body, token);
  putText(body, std::string_view(reinterpret_cast<const char*>(archive.data()), archive.size()));
  return body;
}

std::string frame(char type, const std::string& body) {
  std::string record;
  record.reserve(body.size() + 13);
  record.push_back(type);
  putU32(record, static_cast<std::uint32_t>(body.size()));
  record.append(body);
  putU64(record, checksum(type, body));
  return record;
}

// Journals open in this process, by path: two units of one group id would otherwise share a file
// and cut each other's entries away. Never destroyed: units held by other process-wide objects
// close their journals during exit, after function-local statics may already be gone.
std::mutex& openPathsMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::set<std::string>& openPaths() {
  static auto* paths = new std::set<std::string>;
  return *paths;
}

// A file's identity: random, so that files made one after another (and removed) are never taken
// for one another.
std::uint64_t newIdentity() {
  std::random_device random;
  std::uint64_t value = 0;
  while (value == 0) value = (static_cast<std::uint64_t>(random()) << 32) ^ random();
  return value;
}

std::string identityText(std::uint64_t identity) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(identity));
  return text;
}

std::string identityRecord(std::uint64_t identity) {
  std::string body;
  putU64(body, identity);
  return frame(kIdentity, body);
}

// Read as well as appended to: a compaction copies the unsettled entries' records out of it.
int openForAppend(const std::filesystem::path& path, int extraFlags = 0) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | extraFlags, 0600);
}

std::string entryRecord(char type, std::uint64_t entry) {
  std::string body;
  putU64(body, entry);
  return frame(type, body);
}

std::string acknowledgedRecord(const std::string& batchId) {
  std::string body;
  putText(body, batchId);
  return frame(kAcknowledged, body);
}

// Reads exactly `size` bytes at `offset`; false on an error or a short file.
bool readAt(int fd, std::uint64_t offset, std::size_t size, std::string& into) {
  into.resize(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, into.data() + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

std::mutex& testingMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::uint64_t& allowanceForTesting() {
  static std::uint64_t bytes = 0;
  return bytes;
}
std::function<void(std::string_view)>& compactionObserver() {
  static auto* observer = new std::function<void(std::string_view)>;
  return *observer;
}

}  // namespace

std::unique_ptr<MSChannelJournal> MSChannelJournal::open(const std::filesystem::path& path) {
  std::lock_guard lock(openPathsMutex());
  if (openPaths().count(path.string()) != 0) {
    MSLogWarning(kMSLogTag, "The channel journal %s is in use by another unit; this unit keeps none.", path.c_str());
    return nullptr;
  }
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  // What the last run left is set aside under a name of its own, so that recovery can read it on
  // the queue while this run appends to a new file from the first enqueue on. Earlier files set
  // aside (a recovery cut short, logs that could not be stored) are recovered with it, oldest
  // first.
  std::map<std::uint64_t, std::filesystem::path> setAside;
  const std::string prefix = path.filename().string() + kSetAsideInfix;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), ignored)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file(ignored)) continue;
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string number = name.substr(prefix.size());
    if (!std::all_of(number.begin(), number.end(), [](unsigned char c) { return std::isdigit(c) != 0; }) ||
        number.size() > 18) {
      continue;
    }
    setAside[std::stoull(number)] = entry.path();
  }
  // A compaction cut short by the end of the last run: the journal itself is whole.
  std::filesystem::remove(path.string() + kCompactSuffix, ignored);
  struct stat status {};
  // Only a file: anything else where the journal belongs (a folder) makes the open below fail.
  if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    const std::uint64_t next = setAside.empty() ? 1 : setAside.rbegin()->first + 1;
    const std::filesystem::path target = path.string() + kSetAsideInfix + std::to_string(next);
    if (::rename(path.c_str(), target.c_str()) != 0) {
      // Appending behind what is to be recovered would mix the two runs: no journal this run; the
      // file stays for the next start.
      MSLogError(kMSLogTag, "Could not set the channel journal %s aside for recovery: %s", path.c_str(),
                 std::strerror(errno));
      return nullptr;
    }
    setAside[next] = target;
  }
  const int fd = openForAppend(path);
  if (fd < 0) {
    MSLogError(kMSLogTag, "Could not open the channel journal %s: %s", path.c_str(), std::strerror(errno));
    return nullptr;
  }
  openPaths().insert(path.string());
  std::unique_ptr<MSChannelJournal> journal(new MSChannelJournal(path, fd));
  for (auto& [number, file] : setAside) {
    SetAside set;
    set.path = std::move(file);
    journal->recovering_.push_back(std::move(set));
  }
  return journal;
}

MSChannelJournal::MSChannelJournal(std::filesystem::path path, int fd)
    : path_(std::move(path)), fd_(fd), identity_(newIdentity()), allowance_([] {
        std::lock_guard lock(testingMutex());
        return allowanceForTesting() > 0 ? allowanceForTesting() : kCompactionAllowance;
      }()) {
  struct stat status {};
  if (::fstat(fd_, &status) == 0) goodEnd_ = static_cast<std::uint64_t>(status.st_size);
}

MSChannelJournal::~MSChannelJournal() {
  if (fd_ >= 0) ::close(fd_);
  for (const auto& set : recovering_) {
    if (set.fd >= 0) ::close(set.fd);
    if (set.readFd >= 0) ::close(set.readFd);
  }
  std::lock_guard lock(openPathsMutex());
  openPaths().erase(path_.string());
}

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

namespace {

// The length of the whole record with a right checksum at `offset` (its type and body set), or 0.
std::size_t wholeRecordAt(std::string_view content, std::size_t offset, char& type, std::string_view& body) {
  if (content.size() - offset < 13) return 0;
  type = content[offset];
  if (type != kLog && type != kSaving && type != kSettled && type != kBatch && type != kAcknowledged &&
      type != kIdentity) {
    return 0;
  }
  std::uint32_t size = 0;
  Reader(content.substr(offset + 1, 4)).u32(size);
  if (size > kMaxBodySize || content.size() - offset - 13 < size) return 0;
  body = content.substr(offset + 5, size);
  std::uint64_t sum = 0;
  Reader(content.substr(offset + 5 + size, 8)).u64(sum);
  if (sum != checksum(type, body)) return 0;
  return 13 + static_cast<std::size_t>(size);
}

}  // namespace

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

namespace {

// Reads a file's records in order through a window of the file, never the whole of it.
class RecordScanner {
 public:
  RecordScanner(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  // The length of the whole record with a right checksum at `offset` (its type and body set), or 0.
  std::size_t recordAt(std::uint64_t offset, char& type, std::string_view& body) {
    if (size_ - offset < 13 || !hold(offset, 13)) return 0;
    std::uint32_t size = 0;
    Reader(std::string_view(window_).substr(offset - windowStart_ + 1, 4)).u32(size);
    if (size > kMaxBodySize || size_ - offset - 13 < size || !hold(offset, 13 + std::size_t{size})) return 0;
    return wholeRecordAt(window_, static_cast<std::size_t>(offset - windowStart_), type, body);
  }

 private:
  static constexpr std::size_t kWindow = 1 << 20;
  // Whether the window holds [offset, offset + count) (read when it does not).
  bool hold(std::uint64_t offset, std::size_t count) {
    if (offset >= windowStart_ && offset + count <= windowStart_ + window_.size()) return true;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(std::max(count, kWindow), size_ - offset));
    if (!readAt(fd_, offset, want, window_)) {
      window_.clear();
      return false;
    }
    windowStart_ = offset;
    return count <= window_.size();
  }

  int fd_;
  std::uint64_t size_;
  std::string window_;
  std::uint64_t windowStart_ = 0;
};

}  // namespace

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

std::optional<MSChannelJournal::EntryKey> MSChannelJournal::entryKey(std::uint64_t entry) {
  if (entry >= kSetAsideEntries) {
    std::lock_guard lock(recoveringMutex_);
    const std::size_t index = static_cast<std::size_t>(entry - kSetAsideEntries);
    if (index >= setAsideEntries_.size()) return std::nullopt;
    const auto [file, local] = setAsideEntries_[index];
    if (recovering_[file].identity.empty()) return std::nullopt;
    return EntryKey{recovering_[file].identity, local};
  }
  std::lock_guard lock(mutex_);
  if (!identified_) return std::nullopt;
  return EntryKey{identityText(identity_), entry};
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

bool MSChannelJournal::cutTornTailLocked() {
  if (!tornTail_) return true;
  if (::ftruncate(fd_, static_cast<off_t>(goodEnd_)) != 0) return false;
  tornTail_ = false;
  return true;
}

std::optional<std::uint64_t> MSChannelJournal::writeRecordLocked(char type, const std::string& body) {
  return writeRecordsLocked(frame(type, body));
}

std::optional<std::uint64_t> MSChannelJournal::writeRecordsLocked(const std::string& given) {
  if (fd_ < 0) return std::nullopt;
  // A record appended behind a torn one would be read only past damage: the tail is cut back
  // to the last whole record first, and nothing is appended while that cannot be done.
  if (!cutTornTailLocked()) {
    MSLogError(kMSLogTag, "Could not cut the torn tail of the channel journal %s: %s", path_.c_str(),
               std::strerror(errno));
    return std::nullopt;
  }
  // An empty file (a new one, or one cut back once all was settled) starts with its identity.
  const bool identify = goodEnd_ == 0;
  const std::string records = identify ? identityRecord(identity_) + given : given;
  if (!vx::writeAll(fd_, records)) {
    const int failure = errno;
    // A full disk takes only the start of the records, which stays in the file until cut away.
    tornTail_ = true;
    cutTornTailLocked();
    MSLogError(kMSLogTag, "Could not write to the channel journal %s: %s", path_.c_str(), std::strerror(failure));
    return std::nullopt;
  }
  const std::uint64_t offset = goodEnd_ + (records.size() - given.size());
  goodEnd_ += records.size();
  if (identify) identified_ = true;
  return offset;
}

void MSChannelJournal::setCompactionAllowanceForTesting(std::uint64_t bytes) {
  std::lock_guard lock(testingMutex());
  allowanceForTesting() = bytes;
}

void MSChannelJournal::setCompactionObserverForTesting(std::function<void(std::string_view step)> observer) {
  std::lock_guard lock(testingMutex());
  compactionObserver() = std::move(observer);
}

std::size_t MSChannelJournal::compactionCount() {
  std::lock_guard lock(mutex_);
  return compactions_;
}

bool MSChannelJournal::forgetLiveLocked(std::uint64_t entry) {
  const auto live = unsettled_.find(entry);
  if (live == unsettled_.end()) return false;
  liveBytes_ -= live->second.length;
  if (live->second.saving) liveBytes_ -= entryRecord(kSaving, entry).size();
  if (live->second.acknowledged) liveBytes_ -= acknowledgedRecord(live->second.batchId).size();
  if (!live->second.batchId.empty()) unsettledBatches_.erase(live->second.batchId);
  unsettled_.erase(live);
  return true;
}

void MSChannelJournal::compactIfDueLocked() {
  if (goodEnd_ < nextCompactionAt_) return;
  // Settled records are dead weight: once they outweigh the allowance and also what is still
  // unsettled (so that the copying stays in proportion to what was appended), they go.
  const std::uint64_t live = liveBytes_ + identityRecord(identity_).size();
  const std::uint64_t dead = goodEnd_ > live ? goodEnd_ - live : 0;
  if (dead < allowance_ || dead < liveBytes_) return;
  if (!compactLocked()) nextCompactionAt_ = goodEnd_ + allowance_;
}

bool MSChannelJournal::compactLocked() {
  std::function<void(std::string_view)> observe;
  {
    std::lock_guard lock(testingMutex());
    observe = compactionObserver();
  }
  const auto step = [&observe](std::string_view name) {
    if (observe) observe(name);
  };
  const std::filesystem::path temporary = path_.string() + kCompactSuffix;
  const int out = openForAppend(temporary, O_TRUNC);
  if (out < 0) {
    MSLogError(kMSLogTag, "Could not compact the channel journal %s: %s", path_.c_str(), std::strerror(errno));
    return false;
  }
  step("opened");
  // The same identity and numbers: the store's records of saved entries still name them.
  std::string buffer = identityRecord(identity_);
  std::uint64_t flushed = 0;
  std::vector<std::uint64_t> offsets;
  offsets.reserve(unsettled_.size());
  std::string record;
  bool ok = true;
  for (const auto& [entry, live] : unsettled_) {
    const char expected = live.batchId.empty() ? kLog : kBatch;
    if (!readAt(fd_, live.offset, live.length, record) || record.empty() || record[0] != expected) {
      ok = false;
      break;
    }
    offsets.push_back(flushed + buffer.size());
    buffer += record;
    if (live.saving) buffer += entryRecord(kSaving, entry);
    if (live.acknowledged) buffer += acknowledgedRecord(live.batchId);
    if (buffer.size() >= (1u << 20)) {
      if (!vx::writeAll(out, buffer)) {
        ok = false;
        break;
      }
      flushed += buffer.size();
      buffer.clear();
    }
    step("copied");
  }
  if (ok && vx::writeAll(out, buffer)) {
    flushed += buffer.size();
    step("written");
    // The one moment the new file takes the old one's place: a kill before it leaves the old
    // file whole, after it the new one.
    ok = ::rename(temporary.c_str(), path_.c_str()) == 0;
  } else {
    ok = false;
  }
  if (!ok) {
    MSLogError(kMSLogTag, "Could not compact the channel journal %s: %s", path_.c_str(), std::strerror(errno));
    ::close(out);
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return false;
  }
  step("renamed");
  ::close(fd_);
  fd_ = out;
  goodEnd_ = flushed;
  tornTail_ = false;
  identified_ = true;
  nextCompactionAt_ = 0;
  std::size_t index = 0;
  for (auto& [entry, live] : unsettled_) live.offset = offsets[index++];
  ++compactions_;
  return true;
}

std::optional<std::uint64_t> MSChannelJournal::appendLog(const MSAbstractLog& log, std::uint64_t flags) {
  auto archive = MSArchivedData(log);
  if (!archive) {
    MSLogError(kMSLogTag, "Could not archive a log for the channel journal: %s", archive.error().description.c_str());
    return std::nullopt;
  }
  return appendLog(log, *archive, flags);
}

std::optional<std::uint64_t> MSChannelJournal::appendLog(const MSAbstractLog& log, const vx::Bytes& archive,
                                                         std::uint64_t flags) {
  const auto tokens = log.transmissionTargetTokens();
  std::lock_guard lock(mutex_);
  const std::uint64_t entry = nextEntry_++;
  const std::string record = frame(kLog, logBody(entry, flags, tokens, archive));
  const auto offset = writeRecordsLocked(record);
  if (!offset) return std::nullopt;
  LiveEntry live;
  live.offset = *offset;
  live.length = static_cast<std::uint32_t>(record.size());
  unsettled_[entry] = std::move(live);
  liveBytes_ += record.size();
  return entry;
}

void MSChannelJournal::markSaving(std::uint64_t entry) { markSaving(std::vector<std::uint64_t>{entry}); }

void MSChannelJournal::markSaving(const std::vector<std::uint64_t>& entries) {
  std::vector<std::uint64_t> live;
  std::vector<std::uint64_t> setAside;
  for (const auto entry : entries) (entry >= kSetAsideEntries ? setAside : live).push_back(entry);
  if (!setAside.empty()) recordSetAside(kSaving, setAside);
  if (live.empty()) return;
  std::lock_guard lock(mutex_);
  std::string records;
  std::vector<LiveEntry*> marked;
  for (const auto entry : live) {
    const auto found = unsettled_.find(entry);
    if (found == unsettled_.end() || found->second.saving) continue;
    records += entryRecord(kSaving, entry);
    marked.push_back(&found->second);
  }
  if (records.empty() || !writeRecordsLocked(records)) return;
  for (auto* entry : marked) entry->saving = true;
  liveBytes_ += records.size();
}

bool MSChannelJournal::settle(std::uint64_t entry) { return settle(std::vector<std::uint64_t>{entry}); }

bool MSChannelJournal::settle(const std::vector<std::uint64_t>& entries) {
  std::vector<std::uint64_t> live;
  std::vector<std::uint64_t> setAside;
  for (const auto entry : entries) (entry >= kSetAsideEntries ? setAside : live).push_back(entry);
  const bool setAsideWritten = setAside.empty() || recordSetAside(kSettled, setAside);
  if (live.empty()) return setAsideWritten;
  std::lock_guard lock(mutex_);
  std::string records;
  for (const auto entry : live) {
    if (forgetLiveLocked(entry)) records += entryRecord(kSettled, entry);
  }
  if (records.empty()) return setAsideWritten;
  if (unsettled_.empty()) {
    // Nothing left to recover: start the file over (appends go to its new end).
    if (::ftruncate(fd_, 0) == 0) {
      goodEnd_ = 0;
      tornTail_ = false;
      identified_ = false;
      nextCompactionAt_ = 0;
      return setAsideWritten;
    }
  }
  const bool written = writeRecordsLocked(records).has_value();
  // Unwritten settling records leave their entries in the file until a compaction drops them.
  compactIfDueLocked();
  return written && setAsideWritten;
}

std::optional<std::uint64_t> MSChannelJournal::appendBatch(const std::string& batchId,
                                                           const std::vector<std::int64_t>& rowIds) {
  std::lock_guard lock(mutex_);
  const std::uint64_t entry = nextEntry_++;
  std::string body;
  putU64(body, entry);
  putText(body, batchId);
  putU32(body, static_cast<std::uint32_t>(rowIds.size()));
  for (auto id : rowIds) putU64(body, static_cast<std::uint64_t>(id));
  const std::string record = frame(kBatch, body);
  const auto offset = writeRecordsLocked(record);
  if (!offset) return std::nullopt;
  LiveEntry live;
  live.offset = *offset;
  live.length = static_cast<std::uint32_t>(record.size());
  live.batchId = batchId;
  unsettled_[entry] = std::move(live);
  unsettledBatches_[batchId] = entry;
  liveBytes_ += record.size();
  return entry;
}

void MSChannelJournal::acknowledgeBatch(const std::string& batchId) {
  const std::string record = acknowledgedRecord(batchId);
  std::lock_guard lock(mutex_);
  // Only a batch still out needs it: recovery matches it to the batch's own unsettled entry.
  const auto batch = unsettledBatches_.find(batchId);
  if (batch == unsettledBatches_.end()) return;
  auto& live = unsettled_.at(batch->second);
  if (live.acknowledged || !writeRecordsLocked(record)) return;
  live.acknowledged = true;
  liveBytes_ += record.size();
}

std::size_t MSChannelJournal::unsettledCount() {
  std::size_t count = 0;
  {
    std::lock_guard lock(recoveringMutex_);
    for (const auto& set : recovering_) count += set.unsettled.size();
  }
  std::lock_guard lock(mutex_);
  return count + unsettled_.size();
}
