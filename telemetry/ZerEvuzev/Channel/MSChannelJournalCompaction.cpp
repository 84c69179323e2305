// The channel journal's compaction: the unsettled entries' records copied into a new file,
// synced, then renamed over the journal, whose folder is synced after.
#include "telemetry/ZerEvuzev/Channel/MSChannelJournal.h"

#include "telemetry/ZerEvuzev/Channel/MSChannelJournalRecord.h"
#include "telemetry/ZerEvuzev/Util/MSLogger.h"

#include "platform/foundation/FileSystem.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

using namespace ms_journal;

namespace {

std::mutex& testingMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::uint64_t& allowanceForTesting() {
  static std::uint64_t bytes = 0;
  return bytes;
}
std::function<int(int)>& syncForTesting() {
  static auto* sync = new std::function<int(int)>;
  return *sync;
}
std::function<void(std::string_view)>& compactionObserver() {
  static auto* observer = new std::function<void(std::string_view)>;
  return *observer;
}

}  // namespace

std::uint64_t MSChannelJournal::allowanceForNewJournal() {
  std::lock_guard lock(testingMutex());
  return allowanceForTesting() > 0 ? allowanceForTesting() : kCompactionAllowance;
}

void MSChannelJournal::setSyncForTesting(std::function<int(int fd)> sync) {
  std::lock_guard lock(testingMutex());
  syncForTesting() = std::move(sync);
}

int MSChannelJournal::syncDescriptor(int fd) const {
  std::function<int(int)> sync;
  {
    std::lock_guard lock(testingMutex());
    sync = syncForTesting();
  }
  return sync ? sync(fd) : ::fsync(fd);
}

void MSChannelJournal::syncFolder() {
  const auto folder = path_.parent_path().empty() ? std::filesystem::path(".") : path_.parent_path();
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || syncDescriptor(fd) != 0) {
    // The new file is in place for this run; only a power cut before the folder reaches the disk
    // could bring the old one back, which holds everything the new one does.
    MSLogWarning(kMSLogTag, "Could not sync the folder of the channel journal %s: %s", path_.c_str(),
                 std::strerror(errno));
  }
  if (fd >= 0) ::close(fd);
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
    // On the disk before it takes the old file's place: renamed first, a power cut could leave
    // the journal's name on a file whose bytes never reached the disk (empty, or cut), and every
    // unsettled entry with it.
    ok = syncDescriptor(out) == 0;
    // The one moment the new file takes the old one's place: a kill before it leaves the old
    // file whole, after it the new one.
    ok = ok && ::rename(temporary.c_str(), path_.c_str()) == 0;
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
  // The rename itself is the folder's to keep: until the folder is on the disk, a power cut may
  // bring the old file back (harmless: it holds everything the new one does, and more).
  syncFolder();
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
