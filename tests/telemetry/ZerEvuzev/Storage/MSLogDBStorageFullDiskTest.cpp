// The log store on a disk that is really full, not at the store's own size limit: a forked child
// mounts a small tmpfs (in a mount namespace of its own) under the SDK folder, stores logs there,
// fills the rest of the disk with a file and stores one more log. The save fails as one that may
// succeed later, with an error line, and no stored log is deleted for it; once the file is gone
// the same log is stored. (At the size limit the oldest logs still make room: see
// MSLogDBStorageTest.FullDatabaseEvictsEqualOrLowerPriorityOnly.)
#include "telemetry/ZerEvuzev/Storage/MSLogDBStorage.h"

#include "telemetry/ZerEvuzev/Storage/MSLogDBStorageTestSupport.h"
#include "telemetry/support/MSTelemetryTestSupport.h"

#include "support/FullDisk.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace vx::test;

constexpr int kStoredLogs = 30;
// Room left on the disk: enough for the rollback journal of a deletion, not for the large log.
constexpr std::uintmax_t kRoomLeft = 32 * 1024;
constexpr std::size_t kLargeLogPadding = 96 * 1024;

// The child's checks; an empty string when every one held, otherwise what failed.
std::string runOnAFullDisk() {
  if (!enterPrivateMountNamespace()) return "namespace";
  const fs::path folder = MSUtility::zerEvuzevDirectoryURL() / "fulldisk";
  std::error_code error;
  fs::create_directories(folder, error);
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") != 0) {
    return std::string("mount: ") + std::strerror(errno);
  }

  MSLogRecorder recorder(MSLogLevel::Verbose);
  MSLogDBStorage storage("fulldisk/Logs.sqlite");
  for (int i = 0; i < kStoredLogs; ++i) {
    if (storage.storeLog(MSNumberedLog(i, 200), "g", 1) != MSLogSaveResult::stored) return "an early save failed";
  }
  const fs::path filler = folder / "filler";
  if (!fillUpTo(filler, kRoomLeft)) return "could not fill the disk";

  const auto large = MSNumberedLog(1000, kLargeLogPadding);
  const auto onFullDisk = storage.storeLog(large, "g", 1);
  if (storage.countLogs() != static_cast<std::size_t>(kStoredLogs)) {
    return "the full disk left " + std::to_string(storage.countLogs()) + " of " + std::to_string(kStoredLogs) +
           " stored logs";
  }
  if (recorder.count("Deleted a log with id") != 0) return "a stored log was deleted for the new one";
  if (onFullDisk != MSLogSaveResult::failed) {
    return "a save on the full disk gave " + std::to_string(static_cast<int>(onFullDisk)) + ", not 'failed'";
  }
  std::size_t errorLines = 0;
  for (const auto& line : recorder.lines()) {
    if (line.level == MSLogLevel::Error && line.message.find("the disk is full") != std::string::npos) ++errorLines;
  }
  if (errorLines != 1) return "error lines naming the full disk: " + std::to_string(errorLines);

  fs::remove(filler, error);
  if (storage.storeLog(large, "g", 1) != MSLogSaveResult::stored) return "the save failed once room was back";
  if (storage.countLogs() != static_cast<std::size_t>(kStoredLogs) + 1) return "not every log is stored at the end";
  return "";
}

TEST(MSLogDBStorageFullDiskTest, AFullDiskDeletesNoStoredLogAndTheSaveCanBeTriedAgain) {
  expectChildChecksPass(runOnAFullDisk);
}

}  // namespace
