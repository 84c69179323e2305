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

int openForAppend(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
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
    : path_(std::move(path)), fd_(fd), identity_(newIdentity()) {
  struct stat status {};
  if (::fstat(fd_, &status) == 0) goodEnd_ = static_cast<std::uint64_t>(status.st_size);
}

MSChannelJournal::~MSChannelJournal() {
  if (fd_ >= 0) ::close(fd_);
  for (const auto& set : recovering_) {
    if (set.fd >= 0) ::close(set.fd);
  }
  std::lock_guard lock(openPathsMutex());
  openPaths().erase(path_.string());
}

// What one file set aside holds, and what recovery decided for its entries.
struct MSChannelJournal::RecoveredFile {
  std::uint64_t identity = 0;  // 0: none (a file of an earlier version)
  bool stampIdentity = false;  // given one now, to be written before anything else is appended
  std::map<std::uint64_t, LoggedEntry> logs;
  std::set<std::uint64_t> saving;
  // Saves begun after the file's identity was written: the store's record of saved entries
  // tells whether they committed.
  std::set<std::uint64_t> savingIdentified;
  std::set<std::uint64_t> settled;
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
  for (const auto& set : recovering_) files.push_back(readSetAsideFile(set.path));
  for (std::size_t file = 0; file < files.size(); ++file) {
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

MSChannelJournal::RecoveredFile MSChannelJournal::readSetAsideFile(const std::filesystem::path& path) {
  RecoveredFile into;
  std::string content;
  {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    content = text.str();
  }
  into.size = content.size();
  // A record is taken only whole and with its checksum right. Damage in the middle (a record
  // torn by a full disk that could not be cut back, a flipped byte) must not hide the records
  // after it: the reader moves on to the next offset where a whole, valid record starts.
  std::size_t offset = 0;
  while (offset < content.size()) {
    char type = 0;
    std::string_view body;
    std::size_t length = wholeRecordAt(content, offset, type, body);
    if (length == 0) {
      std::size_t next = offset + 1;
      while (next < content.size() && (length = wholeRecordAt(content, next, type, body)) == 0) ++next;
      if (length == 0) {
        MSLogWarning(kMSLogTag, "The channel journal %s ends in %zu damaged byte(s) at offset %zu; they are ignored.",
                     path.c_str(), content.size() - offset, offset);
        break;
      }
      MSLogWarning(kMSLogTag,
                   "The channel journal %s has %zu damaged byte(s) at offset %zu; the records after them are read.",
                   path.c_str(), next - offset, offset);
      offset = next;
    }
    offset += length;
    into.wholeEnd = offset;
    readRecord(type, body, into);
  }
  return into;
}

void MSChannelJournal::readRecord(char type, std::string_view body, RecoveredFile& into) {
  Reader reader(body);
  std::uint64_t entry = 0;
  switch (type) {
    case kLog: {
      LoggedEntry logged;
      std::uint32_t tokenCount = 0;
      if (!reader.u64(entry) || !reader.u64(logged.flags) || !reader.u32(tokenCount)) break;
      bool ok = true;
      for (std::uint32_t i = 0; i < tokenCount && ok; ++i) {
        std::string token;
        ok = reader.text(token);
        logged.tokens.push_back(std::move(token));
      }
      if (ok && reader.text(logged.archive)) into.logs[entry] = std::move(logged);
      break;
    }
    case kSaving:
      if (reader.u64(entry)) {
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
      if (reader.u64(entry)) into.settled.insert(entry);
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
      if (files[file].settled.count(entry) == 0 && files[file].acknowledged.count(batch.batchId) != 0) {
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
      if (file.settled.count(entry) == 0 && file.saving.count(entry) != 0 && !judgedByRecord(file, entry)) {
        ++savingCount;
      }
    }
  }
  // The logs still to store, file by file in the order they were journaled.
  for (std::size_t file = 0; file < files.size(); ++file) {
    auto& from = files[file];
    for (const auto& [entry, logged] : from.logs) {
      if (from.settled.count(entry) != 0) continue;
      vx::Bytes archive(logged.archive.begin(), logged.archive.end());
      auto log = MSUnarchiveObject<MSAbstractLog>(archive);
      if (!log) {
        MSLogError(kMSLogTag, "A journaled log could not be read back: %s", log.error().description.c_str());
        from.resolved.push_back(entry);
        continue;
      }
      if (judgedByRecord(from, entry)) {
        if (saveCommitted(identityText(from.identity), entry)) {
          from.resolved.push_back(entry);
          continue;
        }
      } else if (from.saving.count(entry) != 0 && alreadyStored(**log, savingCount)) {
        from.resolved.push_back(entry);
        continue;
      }
      std::set<std::string> tokens(logged.tokens.begin(), logged.tokens.end());
      if (!tokens.empty()) (*log)->setTransmissionTargetTokens(tokens);
      from.open.insert(entry);
      recovery.logs.push_back({publicEntry(file, entry), logged.flags, *log, std::move(archive)});
    }
  }
}

bool MSChannelJournal::settleResolvedEntries(std::vector<RecoveredFile>& files) {
  std::lock_guard lock(recoveringMutex_);
  bool written = true;
  for (std::size_t file = 0; file < files.size(); ++file) {
    auto& set = recovering_[file];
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

bool MSChannelJournal::writeRecordLocked(char type, const std::string& body) {
  return writeRecordsLocked(frame(type, body));
}

bool MSChannelJournal::writeRecordsLocked(const std::string& given) {
  if (fd_ < 0) return false;
  // A record appended behind a torn one would be read only past damage: the tail is cut back
  // to the last whole record first, and nothing is appended while that cannot be done.
  if (!cutTornTailLocked()) {
    MSLogError(kMSLogTag, "Could not cut the torn tail of the channel journal %s: %s", path_.c_str(),
               std::strerror(errno));
    return false;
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
    return false;
  }
  goodEnd_ += records.size();
  if (identify) identified_ = true;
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
  if (!writeRecordLocked(kLog, logBody(entry, flags, tokens, archive))) return std::nullopt;
  unsettled_.insert(entry);
  return entry;
}

void MSChannelJournal::markSaving(std::uint64_t entry) { markSaving(std::vector<std::uint64_t>{entry}); }

void MSChannelJournal::markSaving(const std::vector<std::uint64_t>& entries) {
  std::vector<std::uint64_t> live;
  std::vector<std::uint64_t> setAside;
  for (const auto entry : entries) (entry >= kSetAsideEntries ? setAside : live).push_back(entry);
  if (!setAside.empty()) recordSetAside(kSaving, setAside);
  if (live.empty()) return;
  std::string records;
  for (const auto entry : live) {
    std::string body;
    putU64(body, entry);
    records += frame(kSaving, body);
  }
  std::lock_guard lock(mutex_);
  writeRecordsLocked(records);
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
    if (unsettled_.erase(entry) == 0) continue;
    std::string body;
    putU64(body, entry);
    records += frame(kSettled, body);
  }
  if (records.empty()) return setAsideWritten;
  if (unsettled_.empty()) {
    // Nothing left to recover: start the file over (appends go to its new end).
    if (::ftruncate(fd_, 0) == 0) {
      goodEnd_ = 0;
      tornTail_ = false;
      identified_ = false;
      return setAsideWritten;
    }
  }
  return writeRecordsLocked(records) && setAsideWritten;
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
  if (!writeRecordLocked(kBatch, body)) return std::nullopt;
  unsettled_.insert(entry);
  return entry;
}

void MSChannelJournal::acknowledgeBatch(const std::string& batchId) {
  std::string body;
  putText(body, batchId);
  std::lock_guard lock(mutex_);
  writeRecordLocked(kAcknowledged, body);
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
