// The log store on a disk that is really full, not at the store's own size limit: a forked child
// mounts a small tmpfs (in a mount namespace of its own) under the SDK folder, stores logs there,
// fills the rest of the disk with a file and stores one more log. The save fails as one that may
// succeed later, with an error line, and no stored log is deleted for it; once the file is gone
// the same log is stored. (At the size limit the oldest logs still make room: see
// MSLogDBStorageTest.FullDatabaseEvictsEqualOrLowerPriorityOnly.)
// And a full disk with the store at its size limit, where the deletions that would make room fail
// too: every save fails for now after one try, the episode costs a few lines and little processor
// time however many saves it holds, nothing stored is deleted, and saving resumes once room is
// back.
#include "telemetry/ZerEvuzev/Storage/MSLogDBStorage.h"

#include "telemetry/ZerEvuzev/Storage/MSLogDBStorageTestSupport.h"
#include "telemetry/support/MSTelemetryTestSupport.h"

#include "support/FullDisk.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

// ---- At the size limit ----

constexpr int kFilling = 300;             // logs of about 900 bytes: several times the store
constexpr int kSavesOnTheFullDisk = 200;  // half of them one by one, half journaled

std::string saveAtTheLimitOnAFullDisk() {
  if (!enterPrivateMountNamespace()) return "namespace";
  // A guard, not a measure: a save that spins ends the child here instead of hanging the test.
  const rlimit processor{120, 120};
  ::setrlimit(RLIMIT_CPU, &processor);
  const fs::path folder = MSUtility::zerEvuzevDirectoryURL() / "fulllimit";
  std::error_code error;
  fs::create_directories(folder, error);
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") != 0) {
    return std::string("mount: ") + std::strerror(errno);
  }
  MSLogDBStorage storage("fulllimit/Logs.sqlite");
  storage.setMaxStorageSize(64 * 1024, nullptr);
  for (int n = 0; n < kFilling; ++n) {
    if (storage.storeLog(MSNumberedLog(n, 600), "g", 1) != MSLogSaveResult::stored)
      return "a save below the disk's room failed";
  }
  const std::size_t atTheLimit = storage.countLogs();
  if (atTheLimit >= static_cast<std::size_t>(kFilling)) return "the store never reached its size limit";
  const fs::path filler = folder / "filler";
  if (!fillCompletely(filler)) return "could not fill the disk";

  std::size_t lines = 0;
  double used = 0;
  {
    MSLogRecorder recorder(MSLogLevel::Warning);
    const double before = processorSeconds();
    for (int i = 0; i < kSavesOnTheFullDisk; ++i) {
      const auto log = MSNumberedLog(kFilling + i, 600);
      const auto outcome =
          i % 2 == 0 ? storage.storeLog(log, "g", 1)
                     : storage
                           .storeJournaledLogs(
                               {{log, 1, nullptr, "00000000feedface", static_cast<std::uint64_t>(i), false}}, "g",
                               {{"00000000feedface", static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(i)}},
                               true, false)
                           .front();
      if (outcome != MSLogSaveResult::failed) {
        return "save " + std::to_string(i) + " on the full disk gave " + std::to_string(static_cast<int>(outcome)) +
               ", not 'failed'";
      }
    }
    used = processorSeconds() - before;
    lines = recorder.lines().size();
  }
  std::printf("%d saves at the size limit on a full disk: %.3f s of processor, %zu warning or error line(s)\n",
              kSavesOnTheFullDisk, used, lines);
  std::fflush(stdout);  // the child leaves with _exit
  if (kProcessorBoundsHold && used >= 1.0)
    return "the saves on the full disk took " + std::to_string(used) + " s of processor";
  if (lines == 0 || lines > 5) return std::to_string(lines) + " warning or error lines for one episode";
  if (storage.countLogs() != atTheLimit) return "the full disk left " + std::to_string(storage.countLogs()) + " logs";

  fs::remove(filler, error);
  MSLogRecorder recorder(MSLogLevel::Info);
  if (storage.storeLog(MSNumberedLog(10000, 600), "g", 1) != MSLogSaveResult::stored) {
    return "the save failed once room was back";
  }
  if (recorder.count("Logs are stored again.") != 1) return "the end of the episode was not said";
  return "";
}

TEST(MSLogDBStorageFullDiskTest, AFullDiskAtTheSizeLimitFailsEachSaveOnceAndQuietly) {
  expectChildChecksPass(saveAtTheLimitOnAFullDisk);
}

}  // namespace
