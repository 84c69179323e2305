// The journal keeps what the store keeps while the service refuses every batch: 20,000 events
// into a 100 KB store with the local service answering 503 (the batches out stay unsettled for
// as long as their sends are retried; the retries wait on virtual time, so they never end here).
// The journal file stays within the store's limit and the compaction allowance after every
// burst, and the next start, a new process that opens the store and recovers the journal, peaks
// far below what the events would take in memory.
#include "JournalStartSupport.h"

#include "support/ChildRerun.h"

namespace {

namespace fs = std::filesystem;
using vx::devservice::Fault;

constexpr long kEvents = 20000;
constexpr long kBurst = 500;
constexpr const char* kNextStartVariable = "VX_JOURNAL_NEXT_START";

TEST(MSChannelJournalSizeTest, TwentyThousandRefusedEventsKeepTheJournalWithinTheStoresLimit) {
  // The store and the journal live in memory (tmpfs): 20,000 saves that each wait for the disk
  // would take minutes, and neither the journal's size nor the next start's memory depends on it.
  // Set before the SDK's folder is first resolved; the next start is handed the same folder.
  if (const char* value = vx::test::rerunValue(kNextStartVariable)) {
    setenv("XDG_DATA_HOME", value, 1);
    nextStart(MSTestDatabaseName());
    return;
  }
  std::string folder = "/dev/shm/vx-journal-size-XXXXXX";
  if (!fs::is_directory("/dev/shm") || ::mkdtemp(folder.data()) == nullptr) {
    folder = (fs::temp_directory_path() / "vx-journal-size-XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  }
  setenv("XDG_DATA_HOME", folder.c_str(), 1);
  const std::string database = MSTestDatabaseName();
  fs::create_directories(journalPath(database).parent_path());
  MSUtility::deleteItemForPathComponent(database);
  for (const auto& entry : fs::directory_iterator(journalPath(database).parent_path())) {
    if (entry.path().filename().string().rfind(journalPath(database).filename().string(), 0) == 0) {
      fs::remove(entry.path());
    }
  }
  std::uintmax_t largest = 0;
  std::size_t compactions = 0;
  {
    vx::ScopedVirtualTime time;
    vx::devservice::DevService service;
    ASSERT_TRUE(service.start().ok());
    service.setFault("/logs", Fault::withStatus(503));
    auto storage = std::make_shared<MSLogDBStorage>(database);
    storage->setMaxStorageSize(kStoreLimit, nullptr);
    auto ingestion = MSHttpIngestion::make<MSZerEvuzevIngestion>(service.baseURL(), vx::UUID::make().uuidString());
    auto group = MSChannelGroupDefault::make(ingestion, storage);
    group->setAppSecret(kChannelTestAppSecret);
    MSUserDefaults::shared()->removeObjectForKey(std::string("MSChannelStartTimer:") + kGroup);
    auto unit = std::dynamic_pointer_cast<MSChannelUnitDefault>(
        group->addChannelUnitWithConfiguration(std::make_shared<MSChannelUnitConfiguration>(kGroup, 1, 3, 50, 3)));
    ASSERT_NE(unit, nullptr);
    ASSERT_NE(unit->journal(), nullptr);
    for (long from = 0; from < kEvents; from += kBurst) {
      for (long n = from; n < from + kBurst; ++n) unit->enqueueItem(eventLog(n), 1);
      group->logsDispatchQueue()->sync([] {});
      largest = std::max(largest, fileSize(journalPath(database)));
    }
    // Every batch slot is taken by a batch the service refused: the sends are being retried.
    ASSERT_TRUE(eventually([&] { return service.requests("/logs").size() >= 3; }));
    std::size_t pending = 0;
    group->logsDispatchQueue()->sync([&] { pending = unit->pendingBatchIds().size(); });
    EXPECT_EQ(pending, 3u);
    EXPECT_EQ(unit->journal()->unsettledCount(), 3u) << "the batches out, nothing else";
    compactions = unit->journal()->compactionCount();
    const auto last = fileSize(journalPath(database));
    std::printf("journal after %ld refused events: %ju bytes (largest after a burst %ju), %zu compaction(s)\n", kEvents,
                last, largest, compactions);
    unit->setEnabled(false, false);
    group->logsDispatchQueue()->sync([] {});
    // The process ends here for the journal: the service stops, nothing is settled any more.
    unit.reset();
    group.reset();
  }
  EXPECT_LT(largest, 1100u * 1000);
  EXPECT_GT(compactions, 0u);
  // What the next start finds: the journal (the batches out) and the store.
  keepQuarantineSmallInChildren();
  EXPECT_TRUE(vx::test::rerunCurrentTestInChild(kNextStartVariable, folder));
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
