// A unit whose journal holds a large backlog: making the unit returns before the backlog is
// stored, the backlog is stored on the queue ahead of the unit's other work, in transactions, and
// the journal set aside for it is gone once it is stored; the rows hold the journal's bytes, not
// archives made again. No local service: the ingestion is paused, so nothing is sent.
#include "telemetry/ZerEvuzev/Channel/ChannelChildSupport.h"
#include "telemetry/ZerEvuzev/Channel/MSChannelJournal.h"
#include "telemetry/ZerEvuzev/Channel/MSChannelUnitDefault.h"
#include "telemetry/ZerEvuzev/Ingestion/MSZerEvuzevIngestion.h"
#include "telemetry/ZerEvuzev/Storage/MSLogDBStorage.h"
#include "telemetry/ZerEvuzev/Storage/MSLogDBStorageTestSupport.h"
#include "telemetry/support/MSCountingDevice.h"
#include "telemetry/support/MSTelemetryTestSupport.h"

#include "platform/foundation/Base64.h"
#include "platform/foundation/UUID.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kGroup = "recovery";

std::shared_ptr<MSLogWithProperties> journaledLog(const std::string& sid) {
  auto log = std::make_shared<MSLogWithProperties>();
  log->type = "channelEvent";
  log->timestamp = vx::wallNow();
  log->sid = sid;
  log->device = MSTestDevice();
  log->properties = std::map<std::string, std::string>{{"sid", sid}};
  return log;
}

fs::path journalPath(const std::string& database) {
  const auto path = MSDatabasePath(database);
  return path.parent_path() / (path.filename().string() + "." + kGroup + ".journal");
}

// The files set aside for recovery beside the journal.
std::size_t setAsideFiles(const std::string& database) {
  const std::string prefix = journalPath(database).filename().string() + ".recover-";
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(journalPath(database).parent_path())) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

TEST(MSChannelRecoveryTest, AStartWithALargeJournalReturnsBeforeTheBacklogIsStored) {
  constexpr long kJournaled = 3000;
  const std::string database = MSTestDatabaseName();
  MSUtility::deleteItemForPathComponent(database);
  fs::remove(journalPath(database));
  {
    // What a killed run leaves: logs enqueued, none stored.
    auto journal = MSChannelJournal::open(journalPath(database));
    ASSERT_NE(journal, nullptr);
    for (long n = 0; n < kJournaled; ++n) ASSERT_TRUE(journal->appendLog(*journaledLog("n-" + std::to_string(n)), 1));
  }
  auto storage = std::make_shared<MSLogDBStorage>(database);
  auto ingestion = MSHttpIngestion::make<MSZerEvuzevIngestion>("http://127.0.0.1:9", vx::UUID::make().uuidString());
  ingestion->setAppSecret(kChannelTestAppSecret);  // else no new log is taken
  ingestion->pause();
  auto queue = vx::DispatchQueue::makeSerial("recovery-test");

  // The queue is held until the unit is made and a new log enqueued. A start that waited for the
  // recovery would wait for this too: the hold then gives up after a minute, so that such a start
  // fails below instead of hanging.
  std::promise<void> release;
  queue->async([held = release.get_future().share()] { held.wait_for(60s); });
  MSLogRecorder recorder(MSLogLevel::Verbose);
  auto unit = MSChannelUnitDefault::make(ingestion, storage,
                                         std::make_shared<MSChannelUnitConfiguration>(kGroup, 1, 3, 50, 3), queue);
  unit->enqueueItem(journaledLog("late"), 1);
  EXPECT_EQ(MSRawColumn(database, "SELECT COUNT(*) FROM logs"), std::vector<std::string>{"0"})
      << "the start waited for the backlog";
  release.set_value();
  queue->sync([] {});

  // Every journaled log once, all before the log enqueued after the start.
  std::map<std::string, int> stored;
  std::string newest;
  for (const auto& row : storage->logsFromDBWithGroupId(kGroup)) {
    ++stored[row.log->sid.value_or("")];
    newest = row.log->sid.value_or("");
  }
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(kJournaled + 1));
  for (const auto& [sid, count] : stored) EXPECT_EQ(count, 1) << sid;
  EXPECT_EQ(newest, "late") << "the backlog is stored ahead of the unit's other work";
  EXPECT_EQ(recorder.count("in one transaction."), static_cast<std::size_t>((kJournaled + 499) / 500));
  EXPECT_EQ(unit->journal()->unsettledCount(), 0u);
  EXPECT_EQ(setAsideFiles(database), 0u) << "the recovered journal is removed";
  unit->setEnabled(false, false);
  queue->sync([] {});
}

// Each recovered log's row is the archive its journal record holds, byte for byte, which is also
// what archiving the log read back from it gives; recovery archives none of them again.
TEST(MSChannelRecoveryTest, RecoveredLogsAreStoredAsTheJournalHoldsThemWithoutArchivingAgain) {
  const std::string database = MSTestDatabaseName();
  MSUtility::deleteItemForPathComponent(database);
  fs::remove(journalPath(database));
  MSCountingDevicesReadBack countingDevices;

  std::vector<MSLogPtr> logs;
  logs.push_back(journaledLog("plain"));
  auto empty = journaledLog("no properties");
  empty->properties.reset();
  logs.push_back(empty);
  auto odd = journaledLog("odd text");
  odd->properties = std::map<std::string, std::string>{{"k\xFF", std::string(300, 'v')}, {"", "empty key"}};
  logs.push_back(odd);
  auto targeted = MSTokenLog(1, "tenant-token");
  targeted->device = MSTestDevice();
  logs.push_back(targeted);

  std::vector<vx::Bytes> journaled;
  {
    auto journal = MSChannelJournal::open(journalPath(database));
    ASSERT_NE(journal, nullptr);
    for (const auto& log : logs) {
      auto archive = MSArchivedData(*log);
      ASSERT_TRUE(archive);
      journaled.push_back(*archive);
      ASSERT_TRUE(journal->appendLog(*log, *archive, 1));
    }
  }

  auto storage = std::make_shared<MSLogDBStorage>(database);
  auto ingestion = MSHttpIngestion::make<MSZerEvuzevIngestion>("http://127.0.0.1:9", vx::UUID::make().uuidString());
  ingestion->setAppSecret(kChannelTestAppSecret);
  ingestion->pause();
  auto queue = vx::DispatchQueue::makeSerial("recovery-test");
  const long before = MSCountingDevice::archives().load();
  auto unit = MSChannelUnitDefault::make(ingestion, storage,
                                         std::make_shared<MSChannelUnitConfiguration>(kGroup, 1, 3, 50, 3), queue);
  queue->sync([] {});
  EXPECT_EQ(MSCountingDevice::archives().load() - before, 0) << "a recovered log was archived again";

  const auto rows = MSRawColumn(database, "SELECT log FROM logs ORDER BY id");
  ASSERT_EQ(rows.size(), journaled.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const auto stored = vx::base64Decode(rows[i]);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, journaled[i]);
    // What the store made of the log read back from the journal before.
    auto readBack = MSUnarchiveObject<MSAbstractLog>(journaled[i]);
    ASSERT_TRUE(readBack);
    const auto tokens = logs[i]->transmissionTargetTokens();
    if (!tokens.empty()) (*readBack)->setTransmissionTargetTokens(tokens);
    const auto remade = MSArchivedData(**readBack);
    ASSERT_TRUE(remade);
    EXPECT_EQ(*stored, *remade);
  }
  EXPECT_EQ(unit->journal()->unsettledCount(), 0u);
  unit->setEnabled(false, false);
  queue->sync([] {});
}

}  // namespace
