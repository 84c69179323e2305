#include "telemetry/ZerEvuzev/Channel/MSChannelJournal.h"

#include "telemetry/ZerEvuzev/Channel/MSChannelJournalRecord.h"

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

using namespace ms_journal;

namespace {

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
    : path_(std::move(path)), fd_(fd), identity_(newIdentity()), allowance_(allowanceForNewJournal()) {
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
  // While writes fail (a full disk), the failure is said once, not for every log enqueued.
  std::optional<MSLogQuietScope> quiet;
  if (writesFailing_) quiet.emplace();
  if (!cutTornTailLocked()) {
    MSLogError(kMSLogTag, "Could not cut the torn tail of the channel journal %s: %s", path_.c_str(),
               std::strerror(errno));
    writesFailing_ = true;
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
    writesFailing_ = true;
    return std::nullopt;
  }
  quiet.reset();
  if (writesFailing_) {
    MSLogInfo(kMSLogTag, "The channel journal %s is written again.", path_.c_str());
    writesFailing_ = false;
  }
  const std::uint64_t offset = goodEnd_ + (records.size() - given.size());
  goodEnd_ += records.size();
  if (identify) identified_ = true;
  return offset;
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
