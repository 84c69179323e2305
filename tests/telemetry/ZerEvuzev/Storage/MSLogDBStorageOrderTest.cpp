// The size limit evicts in the order logs were tracked, whatever the wall clock said: logs
// tracked while the clock was ahead (an hour, 30 days) and then stepped back, newer logs tracked
// by a clock a day behind, newer logs without a time. On a real SQLite file at its limit, every
// log is then delivered batch by batch (loaded, then deleted as a sent batch is): exactly the
// newest logs the store has room for arrive, each once.
// And migrations: a store at its limit on a disk without room for the eviction index keeps its
// schema version and its logs, and gets the index at a later open once there is room; on a disk
// without room even for the new column its setup fails and is tried again by each operation.
#include "telemetry/ZerEvuzev/Storage/MSLogDBStorage.h"

#include "platform/foundation/Clock.h"
#include "platform/security/Crypto.h"
#include "telemetry/ZerEvuzev/Model/MSArchiving.h"
#include "telemetry/ZerEvuzev/Storage/MSLogDBStorageTestSupport.h"
#include "telemetry/support/MSTelemetryTestSupport.h"

#include "support/FullDisk.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vx::test;

constexpr std::int64_t kLimit = 64 * 1024;
constexpr int kEarlier = 150;
constexpr int kNewer = 150;
constexpr std::size_t kPadding = 600;

// Every log of the group sent batch by batch until none is left: each number as often as it came.
std::map<int, int> deliverAll(MSLogDBStorage& storage, const std::string& group) {
  std::map<int, int> delivered;
  for (;;) {
    std::vector<MSLogPtr> batch;
    std::optional<std::string> batchId;
    storage.loadLogsWithGroupId(group, 50, std::nullopt, std::nullopt, std::nullopt,
                                [&](const std::vector<MSLogPtr>& logs, const std::optional<std::string>& id) {
                                  batch = logs;
                                  batchId = id;
                                });
    if (batch.empty() || !batchId) break;
    for (const auto& log : batch) ++delivered[std::stoi(MSLogSeq(log).substr(4))];
    EXPECT_TRUE(storage.deleteLogsWithBatchId(*batchId, group));
  }
  return delivered;
}

// "" when `delivered` is the newest logs ending at `last`, each once; else what is wrong.
std::string newestEachOnce(const std::map<int, int>& delivered, int last) {
  if (delivered.empty()) return "nothing delivered";
  std::string wrong;
  int expected = last - static_cast<int>(delivered.size()) + 1;
  for (const auto& [n, count] : delivered) {
    if (n != expected) wrong += " " + std::to_string(n) + " in place of " + std::to_string(expected) + ";";
    if (count != 1) wrong += " " + std::to_string(n) + " delivered " + std::to_string(count) + " times;";
    ++expected;
  }
  return wrong;
}

struct ClockCase {
  const char* name;
  std::chrono::milliseconds earlierShift;               // the clock's error while the earlier logs were tracked
  std::optional<std::chrono::milliseconds> newerShift;  // the newer logs' (none: they have no time)
};

class MSLogDBStorageOrderTest : public testing::TestWithParam<ClockCase> {};

// Logs tracked by the wall clock as the case has it: the earlier ones, then the newer ones, each
// saved as it is tracked, far more than the store has room for.
TEST_P(MSLogDBStorageOrderTest, TheNewestTrackedAreKeptWhateverTheClockSaid) {
  const auto& param = GetParam();
  const std::string name = MSTestDatabaseName();
  MSLogDBStorage storage(name);
  storage.setMaxStorageSize(kLimit, nullptr);
  // The clock the logs are tracked by: wrong by the case's error, then set right (or wrong the
  // other way); a millisecond passes between logs.
  const auto now = vx::WallClock::now();
  std::shared_ptr<vx::VirtualScheduler> clock;
  for (int n = 0; n < kEarlier + kNewer; ++n) {
    if (n == 0 || n == kEarlier) {
      const auto shift = n == 0 ? param.earlierShift : param.newerShift.value_or(0ms);
      clock = std::make_shared<vx::VirtualScheduler>(now + shift + std::chrono::milliseconds(n));
      vx::Scheduler::setCurrent(clock);
    }
    auto log = MSNumberedLog(n, kPadding);
    log->timestamp = vx::wallNow();
    if (n >= kEarlier && !param.newerShift) log->timestamp.reset();
    clock->advance(1ms);
    ASSERT_EQ(storage.storeLog(log, "g", 1), MSLogSaveResult::stored) << "log " << n;
  }
  vx::Scheduler::setCurrent(nullptr);
  const auto delivered = deliverAll(storage, "g");
  std::printf("%s: the newest %zu of %d tracked logs delivered (the store's room), each once\n", param.name,
              delivered.size(), kEarlier + kNewer);
  EXPECT_EQ(newestEachOnce(delivered, kEarlier + kNewer - 1), "");
  // The room of a 64 KiB store for these logs, whatever the clock.
  EXPECT_GE(delivered.size(), 20u);
  EXPECT_LT(delivered.size(), static_cast<std::size_t>(kNewer));
}

INSTANTIATE_TEST_SUITE_P(Cases, MSLogDBStorageOrderTest,
                         ::testing::Values(ClockCase{"ClockRight", 0ms, 0ms},
                                           ClockCase{"AheadAnHourThenSteppedBack", 1h, 0ms},
                                           ClockCase{"AheadThirtyDaysThenSteppedBack", 24h * 30, 0ms},
                                           ClockCase{"NewerTrackedADayBehind", 0ms, -24h},
                                           ClockCase{"NewerWithoutATime", 0ms, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// A log recovered from a journal is placed where it was tracked: logs of a journal whose saves
// failed go before the first log of that journal saved after them, however far ahead the clock
// was when they were tracked; logs of a journal without such a mark go before the first log this
// store saved as tracked. At the limit the recovered ones are then the oldest: they take only room
// that is free, never a newer log's, and are the first evicted.
TEST(MSLogDBStorageRecoveredOrderTest, RecoveredLogsGoWhereTheyWereTracked) {
  const std::string name = MSTestDatabaseName();
  const std::string journal = "00000000feedface";
  const auto now = vx::WallClock::now();
  const auto tracked = [&](int n, std::chrono::milliseconds shift) {
    auto log = MSNumberedLog(n, kPadding);
    log->timestamp = now + shift + std::chrono::milliseconds(n);
    return log;
  };
  // A run: entries 1..10 tracked 30 days ahead fail for now (the store's file is locked, as by a
  // full disk), entries 11..300 are stored with the clock stepped back.
  {
    MSLogDBStorage storage(name);
    storage.setMaxStorageSize(kLimit, nullptr);
    sqlite3* lock = nullptr;
    ASSERT_EQ(sqlite3_open(MSDatabasePath(name).c_str(), &lock), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(lock, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    for (int n = 1; n <= 10; ++n) {
      const auto outcome =
          storage
              .storeJournaledLogs({{tracked(n, 24h * 30), 1, nullptr, journal, static_cast<std::uint64_t>(n), false}},
                                  "g", {}, false, false)
              .front();
      ASSERT_EQ(outcome, MSLogSaveResult::failed) << "log " << n;
    }
    sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(lock);
    for (int n = 11; n <= kEarlier; ++n) {
      const auto outcome =
          storage
              .storeJournaledLogs({{tracked(n, 0ms), 1, nullptr, journal, static_cast<std::uint64_t>(n), false}}, "g",
                                  {}, false, false)
              .front();
      ASSERT_EQ(outcome, MSLogSaveResult::stored) << "log " << n;
    }
    EXPECT_EQ(MSRawColumn(name, "SELECT COUNT(*) FROM journalMarks"), std::vector<std::string>{"1"});
  }
  const auto before = MSRawColumn(name, "SELECT id FROM logs ORDER BY id");
  ASSERT_LT(before.size(), static_cast<std::size_t>(kEarlier - 10)) << "the store is at its limit";

  // The next run recovers entries 1..10 (placed before entry 11, which evicted them long ago: so
  // they only take room that is free), saves logs 301..400 as tracked, then recovers a second
  // journal's logs 1001..1005 that have no mark (tracked before this run's first log).
  MSLogDBStorage storage(name);
  storage.setMaxStorageSize(kLimit, nullptr);
  std::vector<MSLogDBStorage::JournaledLog> recovered;
  std::vector<MSLogPtr> keep;
  for (int n = 1; n <= 10; ++n) {
    keep.push_back(tracked(n, 24h * 30));
    recovered.push_back({keep.back(), 1, nullptr, journal, static_cast<std::uint64_t>(n), true});
  }
  // The ids that stay: none of the stored logs made way for a recovered one.
  const auto kept = [&](const std::vector<std::string>& ids) {
    auto now = MSRawColumn(name, "SELECT id FROM logs ORDER BY id");
    return std::includes(now.begin(), now.end(), ids.begin(), ids.end(),
                         [](const std::string& a, const std::string& b) { return std::stoll(a) < std::stoll(b); });
  };
  for (const auto outcome : storage.storeJournaledLogs(recovered, "g", {}, false, true)) {
    EXPECT_NE(outcome, MSLogSaveResult::failed);
  }
  EXPECT_TRUE(kept(before)) << "a newer log was pushed out by a recovered one";
  for (int n = kEarlier + 1; n <= kEarlier + 100; ++n) {
    ASSERT_EQ(storage.storeLog(tracked(n, -24h), "g", 1), MSLogSaveResult::stored);
  }
  // The recovered logs went first: the newest tracked fill the store.
  const auto newest = MSRawColumn(name, "SELECT id FROM logs ORDER BY id");
  recovered.clear();
  for (int n = 1001; n <= 1005; ++n) {
    keep.push_back(tracked(n, 24h * 30));
    recovered.push_back({keep.back(), 1, nullptr, "00000000cafebabe", static_cast<std::uint64_t>(n), true});
  }
  for (const auto outcome : storage.storeJournaledLogs(recovered, "g", {}, false, true)) {
    EXPECT_NE(outcome, MSLogSaveResult::failed);
  }
  EXPECT_TRUE(kept(newest)) << "a newer log was pushed out by a recovered one";
  // Delivered: the newest tracked as tracked, each once, and of the recovered ones what free room
  // took (each once too).
  auto delivered = deliverAll(storage, "g");
  std::map<int, int> recoveredDelivered;
  for (auto it = delivered.begin(); it != delivered.end();) {
    if (it->first > kEarlier + 100) {
      recoveredDelivered.insert(*it);
      it = delivered.erase(it);
    } else {
      ++it;
    }
  }
  EXPECT_EQ(newestEachOnce(delivered, kEarlier + 100), "");
  EXPECT_EQ(delivered.size(), newest.size());
  for (const auto& [n, count] : recoveredDelivered) EXPECT_EQ(count, 1) << n;
}

// ---- A migration at the limit ----

// A version 6 file: its table (no sequence), its three indexes, and `logs` logs.
void makeVersionSixStore(const std::string& name, int logs) {
  std::string sql =
      "PRAGMA auto_vacuum = FULL;"
      "CREATE TABLE \"logs\" (\"id\" INTEGER PRIMARY KEY AUTOINCREMENT, \"groupId\" TEXT NOT NULL, \"log\" TEXT NOT "
      "NULL, \"targetToken\" TEXT, \"targetKey\" TEXT, \"priority\" INTEGER, \"timestamp\" INTEGER);"
      "CREATE TABLE \"journalSaves\" (\"groupId\" TEXT NOT NULL, \"journal\" TEXT NOT NULL, \"firstEntry\" INTEGER "
      "NOT NULL, \"lastEntry\" INTEGER NOT NULL);"
      "CREATE INDEX \"ix_logs_priority\" ON \"logs\" (\"priority\");"
      "CREATE INDEX \"ix_logs_groupId_priority_id\" ON \"logs\" (\"groupId\", \"priority\" DESC, \"id\" ASC);"
      "CREATE INDEX \"ix_logs_priority_timestamp_id\" ON \"logs\" (\"priority\" ASC, \"timestamp\" ASC, \"id\" ASC);"
      "PRAGMA user_version = 6; BEGIN;";
  for (int n = 0; n < logs; ++n) {
    sql += "INSERT INTO logs (groupId, log, priority, timestamp) VALUES ('g', '" +
           vx::base64Encode(*MSArchivedData(*MSNumberedLog(n, kPadding))) + "', 1, " +
           std::to_string(1765400000000LL + n) + ");";
  }
  MSRawExecute(name, sql + "COMMIT;");
}

std::vector<std::string> logIndexes(const std::string& name) {
  return MSRawColumn(name, "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'logs' ORDER BY name");
}

std::string migrateOnAFullDiskThenWithRoom() {
  if (!enterPrivateMountNamespace()) return "namespace";
  const fs::path folder = MSUtility::zerEvuzevDirectoryURL() / "migrationfulldisk";
  std::error_code error;
  fs::create_directories(folder, error);
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=2m") != 0)
    return std::string("mount: ") + std::strerror(errno);
  const std::string name = "migrationfulldisk/Logs.sqlite";
  constexpr int kStored = 1500;
  makeVersionSixStore(name, kStored);
  const auto stored = MSRawColumn(name, "SELECT id || ':' || log FROM logs ORDER BY id");
  if (stored.size() != static_cast<std::size_t>(kStored)) return "the file was not made";

  // No room at all: not even the new column can be added. The store is not used as it is: its
  // setup fails (said once), saves fail for now, and nothing in the file changes.
  const fs::path filler = folder / "filler";
  if (!fillCompletely(filler)) return "could not fill the disk";
  {
    MSLogRecorder recorder(MSLogLevel::Warning);
    MSLogDBStorage storage(name);
    for (int n = 0; n < 3; ++n) {
      if (storage.storeLog(MSNumberedLog(kStored + n, kPadding), "g", 1) != MSLogSaveResult::failed) {
        return "a save on the full disk did not fail for now";
      }
    }
    if (recorder.count("cannot be opened or set up now") != 1) return "the failing setup was not said once";
  }
  if (MSRawColumn(name, "PRAGMA user_version") != std::vector<std::string>{"6"}) return "the version moved";
  if (MSRawColumn(name, "SELECT id || ':' || log FROM logs ORDER BY id") != stored) return "logs changed";
  fs::remove(filler, error);

  // Room for a column, not for an index over 1,500 rows.
  if (!fillUpTo(filler, 24 * 1024)) return "could not fill the disk";
  {
    MSLogRecorder recorder(MSLogLevel::Warning);
    MSLogDBStorage storage(name);
    if (recorder.count("the next start tries them again") != 1) return "the unfinished migration was not said";
  }
  if (MSRawColumn(name, "PRAGMA user_version") != std::vector<std::string>{"6"}) {
    return "the version moved to " + MSRawColumn(name, "PRAGMA user_version").front() + " with the index missing";
  }
  for (const auto& index : logIndexes(name)) {
    if (index == MSLogDBStorage::kMSEvictionIndexName) return "the index was made on a full disk?";
  }
  if (MSRawColumn(name, "SELECT id || ':' || log FROM logs ORDER BY id") != stored) return "logs changed";

  fs::remove(filler, error);
  {
    MSLogRecorder recorder(MSLogLevel::Verbose);
    MSLogDBStorage storage(name);
    if (recorder.count("database from version 6 to 7.") != 1) return "the later open did not migrate again";
  }
  if (MSRawColumn(name, "PRAGMA user_version") != std::vector<std::string>{"7"}) return "the version did not move";
  const auto indexes = logIndexes(name);
  if (indexes !=
      std::vector<std::string>{"ix_logs_groupId_priority_id", "ix_logs_priority", "ix_logs_priority_sequence_id"}) {
    std::string found;
    for (const auto& index : indexes) found += index + " ";
    return "indexes after the later open: " + found;
  }
  if (MSRawColumn(name, "SELECT id || ':' || log FROM logs ORDER BY id") != stored) return "logs changed";
  // The logs of version 6 are the oldest: a save at the limit (the file's size) evicts the first.
  MSLogDBStorage storage(name);
  const auto pages = MSRawColumn(name, "PRAGMA page_count");
  storage.setMaxStorageSize(std::stoll(pages.front()) * storage.pageSize(), nullptr);
  if (storage.storeLog(MSNumberedLog(kStored, kPadding), "g", 1) != MSLogSaveResult::stored) return "no save";
  const auto first = MSRawColumn(name, "SELECT id FROM logs ORDER BY id LIMIT 1");
  if (first.empty() || first.front() == "1") return "the oldest log of version 6 was not the one evicted";
  return "";
}

TEST(MSLogDBStorageMigrationAtTheLimitTest, AnIndexThatFailsOnAFullDiskIsMadeAtALaterOpen) {
  expectChildChecksPass(migrateOnAFullDiskThenWithRoom);
}

}  // namespace
