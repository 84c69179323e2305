// A compaction that outlives a power cut: the compacted file reaches the disk before it takes the
// journal's place, and the journal's folder (which holds the rename) after. The syncs are traced
// through the journal's sync function, which looks at the file system as each one happens: the
// first is of the compacted file while the journal's name still holds the old file, the second of
// the folder once the name holds the compacted one. A sync that fails leaves the old file whole.
#include "ChannelTestSupport.h"

#include "support/TemporaryFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <optional>

namespace {

namespace fs = std::filesystem;

// What a sync found when it was called.
struct Sync {
  std::string target;              // what the descriptor names
  ino_t inode = 0;                 // of the descriptor
  ino_t journalInode = 0;          // of the file under the journal's name then
  std::uintmax_t syncedBytes = 0;  // the descriptor's size (a file's)
};

std::string descriptorTarget(int fd) {
  char target[PATH_MAX] = {};
  const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
  return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

ino_t inodeOf(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// Appends and settles logs, one kept unsettled, until the journal compacts (or `limit` logs).
void appendUntilCompacted(MSChannelJournal& journal, int limit) {
  ASSERT_TRUE(journal.appendLog(*numberedLog(0), 1));
  for (int n = 1; journal.compactionCount() == 0 && n < limit; ++n) {
    const auto entry = journal.appendLog(*numberedLog(n), 1);
    ASSERT_TRUE(entry);
    journal.settle(*entry);
  }
}

class MSChannelJournalCompactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MSChannelJournal::setCompactionAllowanceForTesting(4096);
    journal = MSChannelJournal::open(path);
    MSChannelJournal::setCompactionAllowanceForTesting(0);
    ASSERT_NE(journal, nullptr);
  }
  void TearDown() override { MSChannelJournal::setSyncForTesting(nullptr); }

  // Closes the journal and opens it again as the next start does: the logs it finds never stored,
  // or none when it cannot be opened.
  std::optional<std::size_t> logsFoundAtNextStart() {
    journal.reset();
    auto next = MSChannelJournal::open(path);
    if (next == nullptr) return std::nullopt;
    return next
        ->recover([](const MSAbstractLog&, std::size_t) { return false; },
                  [](const std::vector<std::int64_t>&) { return true; })
        .logCount;
  }

  vx::test::TemporaryFolder folder{"journal-compaction"};
  const fs::path path = folder.file("Logs.sqlite.compaction.journal");
  std::unique_ptr<MSChannelJournal> journal;
};

TEST_F(MSChannelJournalCompactionTest, TheCompactedFileIsSyncedBeforeItReplacesTheJournalAndTheFolderAfter) {
  std::vector<Sync> syncs;
  MSChannelJournal::setSyncForTesting([&](int fd) {
    struct stat status {};
    ::fstat(fd, &status);
    syncs.push_back({descriptorTarget(fd), status.st_ino, inodeOf(path),
                     S_ISREG(status.st_mode) ? static_cast<std::uintmax_t>(status.st_size) : 0});
    return ::fsync(fd);
  });
  appendUntilCompacted(*journal, 10000);
  MSChannelJournal::setSyncForTesting(nullptr);
  ASSERT_EQ(journal->compactionCount(), 1u);
  ASSERT_EQ(syncs.size(), 2u);

  // The compacted file, whole, while the journal's name still holds the old file.
  EXPECT_EQ(syncs[0].target, path.string() + ".compact");
  EXPECT_NE(syncs[0].journalInode, syncs[0].inode) << "synced after it replaced the journal";
  EXPECT_EQ(syncs[0].inode, inodeOf(path)) << "the synced file is the journal now";
  EXPECT_EQ(syncs[0].syncedBytes, fs::file_size(path)) << "synced before all of it was written";
  // Then the folder, once the rename is done.
  EXPECT_EQ(syncs[1].target, folder.path().string());
  EXPECT_EQ(syncs[1].journalInode, syncs[0].inode) << "the folder was synced before the rename";

  // What was kept unsettled is what the next start finds.
  EXPECT_EQ(logsFoundAtNextStart(), 1u);
}

TEST_F(MSChannelJournalCompactionTest, ACompactedFileThatCannotBeSyncedNeverReplacesTheJournal) {
  int calls = 0;
  MSChannelJournal::setSyncForTesting([&](int) {
    ++calls;
    errno = EIO;
    return -1;
  });
  MSLogRecorder recorder(MSLogLevel::Error);
  appendUntilCompacted(*journal, 300);
  MSChannelJournal::setSyncForTesting(nullptr);
  EXPECT_GT(calls, 0) << "no compaction was tried";
  EXPECT_EQ(journal->compactionCount(), 0u);
  EXPECT_GT(recorder.count("Could not compact the channel journal"), 0u);
  EXPECT_FALSE(fs::exists(path.string() + ".compact"));

  // The old file is whole: every entry it holds is read back, the unsettled one among them.
  EXPECT_EQ(logsFoundAtNextStart(), 1u);
}

}  // namespace
