// A start over a journal as large as the earlier versions let it grow behind batches out: the
// next start, a new process, recovers it without holding it.
#include "JournalStartSupport.h"

#include "telemetry/ZerEvuzev/Model/MSArchiving.h"

#include "support/ChildRerun.h"

namespace {

namespace fs = std::filesystem;

// A journal as large as the earlier versions let it grow (tens of MB of settled records, here
// about 60 MB, with a few logs never stored at its end), set aside at the next start: recovery reads it through a
// window, holding only what is unsettled, so the start adds far less memory than the file's length and stores the logs
// it left.
TEST(MSChannelJournalRecoveryMemoryTest, ARecoveryReadsAGrownJournalWithoutHoldingIt) {
  constexpr long kSettled = 90000;
  constexpr long kUnstored = 100;
  constexpr const char* kGrownStartVariable = "VX_JOURNAL_GROWN_START";
  const std::string database = MSTestDatabaseName();
  if (vx::test::rerunValue(kGrownStartVariable) != nullptr) {
    // Far less than the file: holding it would add its 60 MB and more.
    nextStart(database, 45LL * 1024 * 1024);
    return;
  }
  MSUtility::deleteItemForPathComponent(database);
  fs::create_directories(journalPath(database).parent_path());
  for (const auto& entry : fs::directory_iterator(journalPath(database).parent_path())) {
    if (entry.path().filename().string().rfind(journalPath(database).filename().string(), 0) == 0) {
      fs::remove(entry.path());
    }
  }
  {
    // No compaction: the file grows as it did before.
    MSChannelJournal::setCompactionAllowanceForTesting(std::uint64_t{1} << 40);
    auto journal = MSChannelJournal::open(journalPath(database));
    MSChannelJournal::setCompactionAllowanceForTesting(0);
    ASSERT_NE(journal, nullptr);
    ASSERT_TRUE(journal->appendBatch("refused-batch", {1, 2, 3}));
    // The settled logs' records only need their size: one archive serves for all of them.
    const auto settledLog = eventLog(-1);
    const auto archive = MSArchivedData(*settledLog);
    ASSERT_TRUE(archive);
    for (long n = 0; n < kSettled; ++n) {
      const auto entry = journal->appendLog(*settledLog, *archive, 1);
      ASSERT_TRUE(entry);
      journal->markSaving(*entry);
      journal->settle(*entry);
    }
    for (long n = 0; n < kUnstored; ++n) ASSERT_TRUE(journal->appendLog(*eventLog(n), 1));
    EXPECT_EQ(journal->compactionCount(), 0u);
  }
  const auto size = fileSize(journalPath(database));
  std::printf("grown journal: %ju bytes\n", size);
  EXPECT_GT(size, 50u * 1000 * 1000);
  keepQuarantineSmallInChildren();
  EXPECT_TRUE(vx::test::rerunCurrentTestInChild(kGrownStartVariable, "1"));
}

}  // namespace
