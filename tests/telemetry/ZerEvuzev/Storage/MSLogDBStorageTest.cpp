// The log store on real SQLite files: batches, priorities, eviction, target tokens, dates,
// migration and damaged files.
#include "telemetry/ZerEvuzev/Storage/MSLogDBStorage.h"

#include "platform/foundation/KeyedArchiver.h"
#include "platform/security/Crypto.h"
#include "platform/security/Keychain.h"
#include "telemetry/ZerEvuzev/Model/MSArchiving.h"
#include "telemetry/ZerEvuzev/Model/MSCustomProperties.h"
#include "telemetry/ZerEvuzev/Model/MSTypedProperty.h"
#include "telemetry/ZerEvuzev/Storage/MSLogDBStorageTestSupport.h"
#include "telemetry/support/MSTelemetryTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <limits>
#include <set>

namespace {

namespace fs = std::filesystem;

struct Loaded {
  std::vector<MSLogPtr> logs;
  std::optional<std::string> batchId;
  bool more = false;
};

Loaded load(MSLogDBStorage& storage, const std::string& group, std::size_t limit,
            const std::optional<std::vector<std::string>>& excluded = std::nullopt,
            const std::optional<vx::Date>& after = std::nullopt, const std::optional<vx::Date>& before = std::nullopt) {
  Loaded result;
  bool called = false;
  result.more =
      storage.loadLogsWithGroupId(group, limit, excluded, after, before,
                                  [&](const std::vector<MSLogPtr>& logs, const std::optional<std::string>& id) {
                                    called = true;
                                    result.logs = logs;
                                    result.batchId = id;
                                  });
  EXPECT_TRUE(called);
  return result;
}

std::vector<std::string> seqs(const std::vector<MSLogPtr>& logs) {
  std::vector<std::string> result;
  for (const auto& log : logs) result.push_back(MSLogSeq(log));
  return result;
}

// The file at `name` holds the current schema (version 7): the columns of "logs" in their order
// and its indexes, the eviction index among them.
void expectTheCurrentSchema(const std::string& name) {
  EXPECT_EQ(MSRawColumn(name, "PRAGMA user_version"), std::vector<std::string>{"7"});
  EXPECT_EQ(MSRawColumn(name, "SELECT name FROM pragma_table_info('logs') ORDER BY cid"),
            (std::vector<std::string>{"id", "groupId", "log", "targetToken", "targetKey", "priority", "timestamp",
                                      "sequence"}));
  EXPECT_EQ(
      MSRawColumn(name, "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'logs' ORDER BY name"),
      (std::vector<std::string>{"ix_logs_groupId_priority_id", "ix_logs_priority", "ix_logs_priority_sequence_id"}));
}

class MSLogDBStorageTest : public testing::Test {
 protected:
  void SetUp() override { storage = std::make_unique<MSLogDBStorage>(name); }
  std::string name = MSTestDatabaseName();
  std::unique_ptr<MSLogDBStorage> storage;
};

TEST_F(MSLogDBStorageTest, LoadsDisjointBatchesWithinTheLimit) {
  for (int i = 0; i < 51; ++i) ASSERT_TRUE(storage->saveLog(MSNumberedLog(i), "Analytics", 1));
  EXPECT_EQ(storage->countLogs(), 51u);

  const auto first = load(*storage, "Analytics", 50);
  EXPECT_EQ(first.logs.size(), 50u);
  EXPECT_TRUE(first.more);
  ASSERT_TRUE(first.batchId);
  EXPECT_TRUE(vx::UUID::parse(*first.batchId));
  EXPECT_EQ(MSLogSeq(first.logs.front()), "seq-0");
  // The loaded log is the saved one, with its 64-bit millisecond time intact.
  EXPECT_TRUE(first.logs.front()->isEqual(*MSNumberedLog(0)));

  const auto second = load(*storage, "Analytics", 50);
  EXPECT_EQ(seqs(second.logs), std::vector<std::string>{"seq-50"});
  EXPECT_FALSE(second.more);
  EXPECT_NE(second.batchId, first.batchId);

  const auto third = load(*storage, "Analytics", 50);
  EXPECT_TRUE(third.logs.empty());
  EXPECT_FALSE(third.batchId);
  EXPECT_EQ(storage->batches().size(), 2u);

  storage->deleteLogsWithBatchId(*first.batchId, "Analytics");
  EXPECT_EQ(storage->countLogs(), 1u);
  EXPECT_EQ(storage->batches().size(), 1u);
  storage->deleteLogsWithBatchId("unknown", "Analytics");
  storage->deleteLogsWithBatchId(*second.batchId, "Other");  // a batch belongs to its group
  EXPECT_EQ(storage->countLogs(), 1u);
  storage->deleteLogsWithBatchId(*second.batchId, "Analytics");
  EXPECT_EQ(storage->countLogs(), 0u);
  EXPECT_TRUE(storage->batches().empty());
}

TEST_F(MSLogDBStorageTest, HigherPriorityFirstThenOldest) {
  ASSERT_TRUE(storage->saveLog(MSNumberedLog(0), "g", 1));
  ASSERT_TRUE(storage->saveLog(MSNumberedLog(1), "g", 2));
  ASSERT_TRUE(storage->saveLog(MSNumberedLog(2), "g", 1));
  ASSERT_TRUE(storage->saveLog(MSNumberedLog(3), "g", 0x302));  // priority 2; higher bits are not priority
  EXPECT_EQ(MSRawColumn(name, "SELECT priority FROM logs ORDER BY id"), (std::vector<std::string>{"1", "2", "1", "2"}));
  EXPECT_EQ(seqs(load(*storage, "g", 10).logs), (std::vector<std::string>{"seq-1", "seq-3", "seq-0", "seq-2"}));
  EXPECT_FALSE(storage->saveLog(nullptr, "g", 1));
}

// Batches are kept per group: "Analytics" is not "Analytics/one".
TEST_F(MSLogDBStorageTest, DeletingAGroupKeepsBatchesOfAGroupItPrefixes) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(storage->saveLog(MSNumberedLog(i), "Analytics", 1));
  for (int i = 10; i < 13; ++i) ASSERT_TRUE(storage->saveLog(MSNumberedLog(i), "Analytics/one", 1));
  const auto outOne = load(*storage, "Analytics/one", 2);
  ASSERT_EQ(outOne.logs.size(), 2u);
  ASSERT_EQ(load(*storage, "Analytics", 1).logs.size(), 1u);

  const auto deleted = storage->deleteLogsWithGroupId("Analytics");
  EXPECT_EQ(seqs(deleted), (std::vector<std::string>{"seq-0", "seq-1", "seq-2"}));
  EXPECT_EQ(storage->countLogs(), 3u);
  ASSERT_EQ(storage->batches().size(), 1u);
  EXPECT_EQ(storage->batches().begin()->first.first, "Analytics/one");

  // The batch still out is not loaded a second time.
  EXPECT_EQ(seqs(load(*storage, "Analytics/one", 10).logs), std::vector<std::string>{"seq-12"});
  storage->deleteLogsWithBatchId(*outOne.batchId, "Analytics/one");
  EXPECT_EQ(storage->countLogs(), 1u);
}

TEST_F(MSLogDBStorageTest, TargetTokensAreStoredEncryptedWithTheirKey) {
  const std::string token = "4dacf0fe57734a4cb3fa94f7c6a0e92f-secret-token-value";
  ASSERT_TRUE(storage->saveLog(MSTokenLog(0, token), "one", 1));
  ASSERT_TRUE(storage->saveLog(MSNumberedLog(1), "one", 1));

  const auto storedTokens = MSRawColumn(name, "SELECT targetToken FROM logs ORDER BY id");
  ASSERT_EQ(storedTokens.size(), 2u);
  EXPECT_EQ(storedTokens[0].find("secret"), std::string::npos);
  EXPECT_EQ(storedTokens[0].find(token), std::string::npos);
  EXPECT_EQ(storedTokens[1], "NULL");
  EXPECT_EQ(MSRawColumn(name, "SELECT targetKey FROM logs ORDER BY id"),
            (std::vector<std::string>{"4dacf0fe57734a4cb3fa94f7c6a0e92f", "NULL"}));

  // A later launch decrypts the token back onto the log.
  storage.reset();
  MSLogDBStorage later(name);
  const auto loaded = load(later, "one", 10);
  ASSERT_EQ(loaded.logs.size(), 2u);
  EXPECT_NE(dynamic_cast<MSCommonSchemaLog*>(loaded.logs[0].get()), nullptr);
  EXPECT_EQ(loaded.logs[0]->transmissionTargetTokens(), std::set<std::string>{token});
  EXPECT_TRUE(loaded.logs[1]->transmissionTargetTokens().empty());
}

TEST_F(MSLogDBStorageTest, ExcludedTargetKeysSkipOnlyTheirLogs) {
  ASSERT_TRUE(storage->saveLog(MSTokenLog(0, "keyA-token"), "one", 1));
  ASSERT_TRUE(storage->saveLog(MSTokenLog(1, "keyB-token"), "one", 1));
  ASSERT_TRUE(storage->saveLog(MSNumberedLog(2), "one", 1));
  EXPECT_EQ(seqs(load(*storage, "one", 10, std::vector<std::string>{"keyA"}).logs),
            (std::vector<std::string>{"seq-1", "seq-2"}));
  EXPECT_EQ(seqs(load(*storage, "one", 10, std::vector<std::string>{}).logs), std::vector<std::string>{"seq-0"});
}

// Group ids, target keys and tokens with quotes are data, not SQL.
TEST_F(MSLogDBStorageTest, QuotesInGroupKeyAndTokenAreJustText) {
  const std::string group = "it's \"group\"); DELETE FROM logs; --";
  const std::string token = "o'key\"-x'); DROP TABLE logs; --";
  ASSERT_TRUE(storage->saveLog(MSTokenLog(0, token), group, 1));
  ASSERT_TRUE(storage->saveLog(MSNumberedLog(1), "other", 1));
  EXPECT_EQ(MSRawColumn(name, "SELECT groupId FROM logs ORDER BY id"), (std::vector<std::string>{group, "other"}));
  EXPECT_EQ(MSRawColumn(name, "SELECT targetKey FROM logs WHERE id = 1"), std::vector<std::string>{"o'key\""});

  EXPECT_TRUE(load(*storage, group, 10, std::vector<std::string>{"o'key\""}).logs.empty());
  const auto loaded = load(*storage, group, 10, std::vector<std::string>{"x' OR '1'='1"});
  ASSERT_EQ(loaded.logs.size(), 1u);
  EXPECT_EQ(loaded.logs[0]->transmissionTargetTokens(), std::set<std::string>{token});
  EXPECT_EQ(storage->deleteLogsWithGroupId(group).size(), 1u);
  EXPECT_EQ(storage->countLogs(), 1u);
}

TEST_F(MSLogDBStorageTest, DatesCompareInMilliseconds) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(storage->saveLog(MSNumberedLog(i), "g", 1));
  const vx::Date at2 = vx::Date(std::chrono::milliseconds(1765400000002LL));
  EXPECT_EQ(MSRawColumn(name, "SELECT timestamp FROM logs WHERE id = 3"), std::vector<std::string>{"1765400000002"});
  EXPECT_EQ(storage->countLogsBeforeDate(at2), 3u);  // equal counts
  EXPECT_EQ(seqs(load(*storage, "g", 10, std::nullopt, std::nullopt, at2).logs),
            (std::vector<std::string>{"seq-0", "seq-1"}));
  EXPECT_EQ(seqs(load(*storage, "g", 10, std::nullopt, at2, std::nullopt).logs),
            (std::vector<std::string>{"seq-2", "seq-3", "seq-4"}));
}

TEST_F(MSLogDBStorageTest, FullDatabaseEvictsEqualOrLowerPriorityOnly) {
  MSLogRecorder recorder(MSLogLevel::Verbose);
  std::optional<bool> changed;
  storage->setMaxStorageSize(64 * 1024, [&](bool ok) { changed = ok; });
  ASSERT_EQ(changed, true);

  for (int i = 0; i < 5; ++i) ASSERT_TRUE(storage->saveLog(MSNumberedLog(1000 + i, 1500), "high", 2));
  // Far more low-priority logs than fit: each save succeeds by evicting the oldest low ones.
  for (int i = 0; i < 80; ++i) ASSERT_TRUE(storage->saveLog(MSNumberedLog(i, 1500), "low", 1)) << i;
  EXPECT_GT(recorder.count("Deleted a log with id"), 0u);
  EXPECT_GT(recorder.count("oldest log(s) with equal or lower priority deleted."), 0u);
  const auto high = load(*storage, "high", 100);
  EXPECT_EQ(high.logs.size(), 5u);
  const auto low = seqs(load(*storage, "low", 100).logs);
  ASSERT_FALSE(low.empty());
  ASSERT_LT(low.size(), 80u);
  EXPECT_EQ(low.back(), "seq-79");
  EXPECT_EQ(low.front(), "seq-" + std::to_string(80 - low.size()));  // the newest survived

  // Only high-priority rows left and full: a low-priority log is discarded, whatever bits above
  // the priority its flags carry.
  storage->deleteLogsWithGroupId("low");
  storage->deleteLogsWithBatchId(*high.batchId, "high");
  // Fill with high-priority logs until one of them had to evict another.
  const std::size_t evictionsSoFar = recorder.count("Deleted a log with id");
  int saved = 0;
  while (recorder.count("Deleted a log with id") == evictionsSoFar) {
    ASSERT_TRUE(storage->saveLog(MSNumberedLog(2000 + saved, 1500), "high", 2));
    ASSERT_LT(++saved, 200);
  }
  const std::size_t before = storage->countLogs();
  const std::size_t deletedBefore = recorder.count("Deleted a log with id");
  EXPECT_FALSE(storage->saveLog(MSNumberedLog(1, 1500), "low", 0x0101));
  EXPECT_EQ(recorder.count("Storage is full and no logs with equal or lower priority exist; discarding the log."), 1u);
  EXPECT_EQ(storage->countLogs(), before);
  EXPECT_EQ(recorder.count("Deleted a log with id"), deletedBefore);
}

TEST_F(MSLogDBStorageTest, LogLargerThanTheDatabaseIsRefused) {
  MSLogRecorder recorder(MSLogLevel::Verbose);
  storage->setMaxStorageSize(40 * 1024, nullptr);
  ASSERT_TRUE(storage->saveLog(MSNumberedLog(0), "g", 1));
  EXPECT_FALSE(storage->saveLog(MSNumberedLog(1, 60 * 1024), "g", 1));
  EXPECT_EQ(recorder.count("to store in database. Current maximum database size is 40960 bytes."), 1u);
  EXPECT_EQ(storage->countLogs(), 1u);
}

TEST_F(MSLogDBStorageTest, RowsThatDoNotUnarchiveAreDeleted) {
  MSLogRecorder recorder(MSLogLevel::Verbose);
  ASSERT_TRUE(storage->saveLog(MSNumberedLog(0), "g", 1));
  MSRawExecute(name, "INSERT INTO logs (groupId, log, priority, timestamp) VALUES ('g', 'bm90IGFuIGFyY2hpdmU=', 1, 0)");
  MSRawExecute(name, "INSERT INTO logs (groupId, log, targetToken, priority, timestamp) VALUES ('g', '" +
                         vx::base64Encode(*MSArchivedData(*MSNumberedLog(2))) + "', 'AAAA', 1, 0)");
  const auto loaded = load(*storage, "g", 10);
  EXPECT_EQ(seqs(loaded.logs), (std::vector<std::string>{"seq-0", "seq-2"}));
  EXPECT_TRUE(loaded.logs[1]->transmissionTargetTokens().empty());
  EXPECT_EQ(recorder.count("Deserialization failed for log with Id 2"), 1u);
  EXPECT_EQ(recorder.count("Failed to decrypt the target token for log with Id 3."), 1u);
  EXPECT_EQ(storage->countLogs(), 2u);
}

// A file whose "id" column is not the row id can hold rows with ids that are not integers:
// such rows could never be loaded, sent or deleted by id, so they are removed with a warning.
TEST(MSLogDBStorageDamagedRowsTest, RowsWhoseIdIsNotAnIntegerAreRemoved) {
  const std::string name = MSTestDatabaseName();
  const std::string good = vx::base64Encode(*MSArchivedData(*MSNumberedLog(1)));
  const std::string other = vx::base64Encode(*MSArchivedData(*MSNumberedLog(2)));
  MSRawExecute(name,
               "CREATE TABLE \"logs\" (\"id\", \"groupId\" TEXT NOT NULL, \"log\" TEXT NOT NULL, "
               "\"targetToken\" TEXT, \"targetKey\" TEXT, \"priority\" INTEGER, \"timestamp\" INTEGER);"
               "PRAGMA user_version = 4;"
               "INSERT INTO logs VALUES (1, 'g', '" +
                   good +
                   "', NULL, NULL, 1, 0);"
                   "INSERT INTO logs VALUES ('abc', 'g', '" +
                   other +
                   "', NULL, NULL, 1, 0);"
                   "INSERT INTO logs VALUES (NULL, 'g', '" +
                   other +
                   "', NULL, NULL, 1, 0);"
                   "INSERT INTO logs VALUES (2.5, 'g', '" +
                   other + "', NULL, NULL, 1, 0);");
  MSLogRecorder recorder(MSLogLevel::Verbose);
  MSLogDBStorage storage(name);
  EXPECT_EQ(storage.countLogs(), 4u);
  const auto loaded = load(storage, "g", 10);
  EXPECT_EQ(seqs(loaded.logs), std::vector<std::string>{"seq-1"});
  EXPECT_EQ(recorder.count("its id is not an integer"), 3u);
  EXPECT_EQ(storage.countLogs(), 1u);
  EXPECT_EQ(MSRawColumn(name, "SELECT id FROM logs"), std::vector<std::string>{"1"});
  // Nothing unreadable is left to be met again.
  EXPECT_EQ(seqs(load(storage, "g", 10).logs), std::vector<std::string>{});
  EXPECT_EQ(recorder.count("its id is not an integer"), 3u);
}

// A table whose columns stand in another order is read by column name: its rows are recovered,
// with a warning, and new logs go in beside them.
TEST(MSLogDBStorageDamagedRowsTest, ATableWithReorderedColumnsIsReadByName) {
  const std::string name = MSTestDatabaseName();
  const std::string archived = vx::base64Encode(*MSArchivedData(*MSNumberedLog(3)));
  MSRawExecute(name,
               "CREATE TABLE \"logs\" (\"timestamp\" INTEGER, \"priority\" INTEGER, \"targetKey\" TEXT, "
               "\"targetToken\" TEXT, \"log\" TEXT NOT NULL, \"groupId\" TEXT NOT NULL, "
               "\"id\" INTEGER PRIMARY KEY AUTOINCREMENT);"
               "PRAGMA user_version = 4;"
               "INSERT INTO logs (timestamp, priority, log, groupId) VALUES (0, 1, '" +
                   archived + "', 'g');");
  MSLogRecorder recorder(MSLogLevel::Verbose);
  MSLogDBStorage storage(name);
  EXPECT_EQ(recorder.count("columns in another order"), 1u);
  ASSERT_TRUE(storage.saveLog(MSTokenLog(4, "key-token"), "g", 1));
  const auto loaded = load(storage, "g", 10);
  ASSERT_EQ(seqs(loaded.logs), (std::vector<std::string>{"seq-3", "seq-4"}));
  EXPECT_TRUE(loaded.logs[0]->isEqual(*MSNumberedLog(3)));
  EXPECT_EQ(loaded.logs[1]->transmissionTargetTokens(), (std::set<std::string>{"key-token"}));
  EXPECT_EQ(recorder.count("Deserialization failed"), 0u);
  storage.deleteLogsWithBatchId(*loaded.batchId, "g");
  EXPECT_EQ(storage.countLogs(), 0u);
}

// A NaN is equal to itself, so a log holding one is equal to itself, before and after storage.
TEST(MSLogDBStorageDamagedRowsTest, ALogHoldingNaNIsEqualToItself) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  MSDoubleTypedProperty property;
  property.name = "n";
  property.value = nan;
  MSDoubleTypedProperty negative = property;
  negative.value = -nan;
  EXPECT_TRUE(property.isEqual(property));
  EXPECT_TRUE(property.isEqual(negative));
  EXPECT_EQ(property.hash(), negative.hash());
  MSDoubleTypedProperty one = property;
  one.value = 1;
  EXPECT_FALSE(property.isEqual(one));

  auto log = std::make_shared<MSCustomPropertiesLog>();
  log->timestamp = vx::Date(std::chrono::milliseconds(1765400000000LL));
  log->sid = "seq-nan";
  log->properties = vx::ValueMap{{"n", vx::Value(nan)}, {"list", vx::ValueArray{vx::Value(nan), vx::Value(1)}}};
  EXPECT_TRUE(log->isEqual(*log));
  auto other = std::make_shared<MSCustomPropertiesLog>();
  other->timestamp = log->timestamp;
  other->sid = log->sid;
  other->properties = vx::ValueMap{{"n", vx::Value(1.0)}, {"list", vx::ValueArray{vx::Value(nan), vx::Value(1)}}};
  EXPECT_FALSE(log->isEqual(*other));

  const std::string name = MSTestDatabaseName();
  MSLogDBStorage storage(name);
  ASSERT_TRUE(storage.saveLog(log, "g", 1));
  const auto loaded = load(storage, "g", 10);
  ASSERT_EQ(loaded.logs.size(), 1u);
  EXPECT_TRUE(loaded.logs[0]->isEqual(*log));
}

TEST(MSLogDBStorageMigrationTest, VersionZeroFileIsMigrated) {
  const std::string name = MSTestDatabaseName();
  const std::string archived = vx::base64Encode(*MSArchivedData(*MSNumberedLog(7)));
  MSRawExecute(name,
               "CREATE TABLE \"logs\" (\"id\" INTEGER PRIMARY KEY AUTOINCREMENT, \"groupId\" TEXT NOT NULL, "
               "\"log\" TEXT NOT NULL); INSERT INTO logs (groupId, log) VALUES ('g', '" +
                   archived + "');");
  EXPECT_EQ(MSRawColumn(name, "PRAGMA user_version"), std::vector<std::string>{"0"});

  MSLogRecorder recorder(MSLogLevel::Verbose);
  MSLogDBStorage storage(name);
  EXPECT_EQ(recorder.count("database from version 0 to 7."), 1u);
  expectTheCurrentSchema(name);
  EXPECT_EQ(MSRawColumn(name, "SELECT priority || '/' || timestamp FROM logs"), std::vector<std::string>{"1/0"});

  ASSERT_TRUE(storage.saveLog(MSTokenLog(8, "key-token"), "g", 2));
  EXPECT_EQ(seqs(load(storage, "g", 10).logs), (std::vector<std::string>{"seq-8", "seq-7"}));
}

// The plan SQLite makes for a statement, one line per step.
std::string queryPlan(const std::string& name, const std::string& query) {
  sqlite3* db = nullptr;
  std::string plan;
  EXPECT_EQ(sqlite3_open(MSDatabasePath(name).c_str(), &db), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + query).c_str(), -1, &statement, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    const auto* detail = reinterpret_cast<const char*>(sqlite3_column_text(statement, 3));
    plan += std::string(detail != nullptr ? detail : "") + " | ";
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return plan;
}

// A file as each earlier version made it (and one of version 6 whose eviction index could not be
// made) with three logs: it migrates to this version with every column and index, its logs read
// back whole, and, tracked before every log saved from now on, they are the first the size limit
// evicts.
TEST(MSLogDBStorageMigrationTest, EveryEarlierVersionMigratesAndItsLogsAreTheOldest) {
  struct Version {
    const char* name;
    unsigned version;
    bool indexByTime;  // version 6's index was made
  };
  const Version versions[] = {{"0", 0, false}, {"1", 1, false}, {"2", 2, false}, {"3", 3, false},
                              {"4", 4, false}, {"5", 5, false}, {"6", 6, true},  {"6-without-its-index", 6, false}};
  for (const auto& v : versions) {
    SCOPED_TRACE(std::string("version ") + v.name);
    const std::string name = MSTestDatabaseName() + "-" + v.name;
    std::string columns = "\"id\" INTEGER PRIMARY KEY AUTOINCREMENT, \"groupId\" TEXT NOT NULL, \"log\" TEXT NOT NULL";
    if (v.version >= 1) columns += ", \"targetToken\" TEXT";
    if (v.version >= 2) columns += ", \"targetKey\" TEXT";
    if (v.version >= 3) columns += ", \"priority\" INTEGER";
    if (v.version >= 4) columns += ", \"timestamp\" INTEGER";
    std::string sql = "PRAGMA auto_vacuum = FULL; CREATE TABLE \"logs\" (" + columns + ");";
    if (v.version >= 3) sql += "CREATE INDEX \"ix_logs_priority\" ON \"logs\" (\"priority\");";
    if (v.version >= 5) {
      sql += "CREATE INDEX \"ix_logs_groupId_priority_id\" ON \"logs\" (\"groupId\", \"priority\" DESC, \"id\" ASC);";
    }
    if (v.version >= 6) {
      sql +=
          "CREATE TABLE \"journalSaves\" (\"groupId\" TEXT NOT NULL, \"journal\" TEXT NOT NULL, \"firstEntry\" "
          "INTEGER NOT NULL, \"lastEntry\" INTEGER NOT NULL);";
    }
    if (v.indexByTime) {
      sql +=
          "CREATE INDEX \"ix_logs_priority_timestamp_id\" ON \"logs\" (\"priority\" ASC, \"timestamp\" ASC, "
          "\"id\" ASC);";
    }
    sql += "PRAGMA user_version = " + std::to_string(v.version) + ";";
    for (int n = 0; n < 3; ++n) {
      // Their time far ahead: it plays no part in the order.
      auto log = MSNumberedLog(n, 500);
      log->timestamp = *log->timestamp + std::chrono::hours(24 * 365);
      const std::string archive = "'" + vx::base64Encode(*MSArchivedData(*log)) + "'";
      if (v.version >= 4) {
        sql += "INSERT INTO logs (groupId, log, priority, timestamp) VALUES ('g', " + archive + ", 1, " +
               std::to_string(1765400000000LL + 31536000000LL + n) + ");";
      } else if (v.version >= 3) {
        sql += "INSERT INTO logs (groupId, log, priority) VALUES ('g', " + archive + ", 1);";
      } else {
        sql += "INSERT INTO logs (groupId, log) VALUES ('g', " + archive + ");";
      }
    }
    MSRawExecute(name, sql);

    MSLogRecorder recorder(MSLogLevel::Verbose);
    MSLogDBStorage storage(name);
    EXPECT_EQ(recorder.count("database from version " + std::to_string(v.version) + " to 7."), 1u);
    expectTheCurrentSchema(name);
    EXPECT_EQ(MSRawColumn(name, "SELECT name FROM sqlite_master WHERE name = 'journalMarks'"),
              std::vector<std::string>{"journalMarks"});

    // At the limit (the file's size now), a log tracked now evicts the oldest first: the
    // migrated ones, in the order they were stored.
    storage.setMaxStorageSize(std::stoll(MSRawColumn(name, "PRAGMA page_count").front()) * storage.pageSize(), nullptr);
    ASSERT_TRUE(storage.saveLog(MSNumberedLog(10, 2000), "g", 1));
    const auto kept = seqs(load(storage, "g", 10).logs);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back(), "seq-10");
    EXPECT_LT(kept.size(), 4u) << "a migrated log made room";
    for (std::size_t i = 0; i + 1 < kept.size(); ++i) {
      EXPECT_EQ(kept[i], "seq-" + std::to_string(3 - static_cast<int>(kept.size() - 1) + static_cast<int>(i)))
          << "the oldest went first";
    }
  }
}

// A file as version 4 made it (its table, its one index on priority, its version) with logs of two
// groups and three priorities: the next start adds the batch index, every log is read back in
// batch order, and neither a batch nor an eviction sorts the stored rows any more.
TEST(MSLogDBStorageMigrationTest, AVersionFourFileGainsTheBatchIndexAndKeepsEveryLog) {
  const std::string name = MSTestDatabaseName();
  std::string sql =
      "PRAGMA auto_vacuum = FULL;"
      "CREATE TABLE \"logs\" (\"id\" INTEGER PRIMARY KEY AUTOINCREMENT, \"groupId\" TEXT NOT NULL, \"log\" TEXT NOT "
      "NULL, \"targetToken\" TEXT, \"targetKey\" TEXT, \"priority\" INTEGER, \"timestamp\" INTEGER);"
      "CREATE INDEX \"ix_logs_priority\" ON \"logs\" (\"priority\");"
      "PRAGMA user_version = 4; BEGIN;";
  constexpr int kLogs = 300;
  std::vector<std::pair<int, int>> expected;  // group "a": (priority, n) in batch order
  for (int n = 0; n < kLogs; ++n) {
    const int priority = 1 + n % 3;
    const std::string group = n % 4 == 0 ? "b" : "a";
    sql += "INSERT INTO logs (groupId, log, priority, timestamp) VALUES ('" + group + "', '" +
           vx::base64Encode(*MSArchivedData(*MSNumberedLog(n))) + "', " + std::to_string(priority) + ", " +
           std::to_string(1765400000000LL + n) + ");";
    if (group == "a") expected.emplace_back(priority, n);
  }
  MSRawExecute(name, sql + "COMMIT;");
  std::stable_sort(expected.begin(), expected.end(), [](const auto& x, const auto& y) { return x.first > y.first; });

  MSLogRecorder recorder(MSLogLevel::Verbose);
  MSLogDBStorage storage(name);
  EXPECT_EQ(recorder.count("database from version 4 to 7."), 1u);
  EXPECT_EQ(MSRawColumn(name, "PRAGMA user_version"), std::vector<std::string>{"7"});
  EXPECT_EQ(
      MSRawColumn(name, "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'logs' ORDER BY name"),
      (std::vector<std::string>{"ix_logs_groupId_priority_id", "ix_logs_priority", "ix_logs_priority_sequence_id"}));

  // Batches of 50 take group "a" whole, highest priority first, then oldest, none twice.
  std::vector<std::string> read;
  for (;;) {
    const auto batch = load(storage, "a", 50);
    for (const auto& seq : seqs(batch.logs)) read.push_back(seq);
    if (batch.logs.empty()) break;
  }
  std::vector<std::string> order;
  for (const auto& [priority, n] : expected) order.push_back("seq-" + std::to_string(n));
  EXPECT_EQ(read, order);
  EXPECT_EQ(seqs(load(storage, "b", 1000).logs).size(), static_cast<std::size_t>(kLogs / 4));

  // The statements as the store runs them: a batch with every condition it may carry, and the
  // eviction's candidates.
  const std::vector<std::string> statements = {
      "SELECT _rowid_, \"id\", \"log\", \"targetToken\" FROM \"logs\" WHERE \"groupId\" = 'a' ORDER BY \"priority\" "
      "DESC, \"id\" ASC LIMIT 51",
      "SELECT _rowid_, \"id\", \"log\", \"targetToken\" FROM \"logs\" WHERE \"groupId\" = 'a' AND (\"targetKey\" IS "
      "NULL OR \"targetKey\" NOT IN ('k1', 'k2')) AND \"id\" NOT IN (1, 2, 3) AND \"timestamp\" >= 0 AND "
      "\"timestamp\" < 1865400000000 ORDER BY \"priority\" DESC, \"id\" ASC LIMIT 51",
      "SELECT \"id\" FROM \"logs\" WHERE \"priority\" <= 2 AND (\"priority\" < 2 OR \"sequence\" IS NULL OR "
      "\"sequence\" <= 1865400000000) ORDER BY \"priority\" ASC, \"sequence\" ASC, \"id\" ASC LIMIT 16 OFFSET 0",
  };
  for (const auto& statement : statements) {
    const auto plan = queryPlan(name, statement);
    ASSERT_FALSE(plan.empty());
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << statement << "\n" << plan;
  }
  EXPECT_NE(queryPlan(name, statements[0]).find("ix_logs_groupId_priority_id"), std::string::npos);
  EXPECT_NE(queryPlan(name, statements[1]).find("ix_logs_groupId_priority_id"), std::string::npos);
  EXPECT_NE(queryPlan(name, statements[2]).find("ix_logs_priority_sequence_id"), std::string::npos);
}

// How the store evicted before saves at the size limit ran in one transaction: every candidate
// id read first (equal or lower priority, lowest priority first, then tracked first), then each deleted
// and committed on its own and the insert tried again, until it goes in or none is left. Run on
// a copy of the file with the same page limit; the outcome (stored or refused).
bool evictAsBefore(const std::string& name, std::int64_t maxPages, const std::string& groupId, const MSLogPtr& log,
                   std::int64_t priority) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(MSDatabasePath(name).c_str(), &db), SQLITE_OK);
  sqlite3_exec(db, ("PRAGMA max_page_count = " + std::to_string(maxPages)).c_str(), nullptr, nullptr, nullptr);
  const std::string archive = vx::base64Encode(*MSArchivedData(*log));
  const auto insert = [&] {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO logs (groupId, log, priority, timestamp) VALUES (?, ?, ?, ?)", -1, &statement,
                       nullptr);
    sqlite3_bind_text(statement, 1, groupId.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, archive.c_str(), static_cast<int>(archive.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(statement, 3, priority);
    sqlite3_bind_int64(
        statement, 4,
        std::chrono::duration_cast<std::chrono::milliseconds>(log->timestamp->time_since_epoch()).count());
    const int code = sqlite3_step(statement);
    sqlite3_finalize(statement);
    return code;
  };
  int result = insert();
  if (result == SQLITE_FULL) {
    std::vector<std::int64_t> candidates;
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, "SELECT id FROM logs WHERE priority <= ? ORDER BY priority ASC, timestamp ASC, id ASC", -1,
                       &select, nullptr);
    sqlite3_bind_int64(select, 1, priority);
    while (sqlite3_step(select) == SQLITE_ROW) candidates.push_back(sqlite3_column_int64(select, 0));
    sqlite3_finalize(select);
    for (const auto id : candidates) {
      EXPECT_EQ(sqlite3_exec(db, ("DELETE FROM logs WHERE id IN (" + std::to_string(id) + ")").c_str(), nullptr,
                             nullptr, nullptr),
                SQLITE_OK);
      result = insert();
      if (result != SQLITE_FULL) break;
    }
  }
  sqlite3_close(db);
  EXPECT_TRUE(result == SQLITE_DONE || result == SQLITE_FULL) << result;
  return result == SQLITE_DONE;
}

struct EvictionCase {
  const char* name;
  std::vector<int> storedPriorities;  // repeated over the stored rows, oldest first
  std::size_t storedPadding;
  int priority;  // of each new log
  std::size_t padding;
  int saves;
};

class MSLogDBStorageEvictionTest : public testing::TestWithParam<EvictionCase> {};

// Saves at the size limit evict the same logs, in the same order, with the same outcome as the
// store did before: the store and that procedure start from copies of one full file.
TEST_P(MSLogDBStorageEvictionTest, SavesAtTheLimitEvictAsBefore) {
  const auto& param = GetParam();
  const std::string name = MSTestDatabaseName();
  const std::string copy = name + ".before";
  MSUtility::deleteItemForPathComponent(copy);
  MSLogDBStorage storage(name);
  storage.setMaxStorageSize(64 * 1024, nullptr);
  const std::int64_t maxPages = 64 * 1024 / storage.pageSize();
  // Filled to the limit in one transaction; the selection form keeps it when a row is refused.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(MSDatabasePath(name).c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, ("PRAGMA max_page_count = " + std::to_string(maxPages) + "; BEGIN").c_str(), nullptr, nullptr,
                 nullptr);
    for (int n = 0;; ++n) {
      const int priority = param.storedPriorities[static_cast<std::size_t>(n) % param.storedPriorities.size()];
      const std::string sql = "INSERT INTO logs (groupId, log, priority, timestamp) SELECT 'g" + std::to_string(n % 2) +
                              "', '" + vx::base64Encode(*MSArchivedData(*MSNumberedLog(n, param.storedPadding))) +
                              "', " + std::to_string(priority) + ", " + std::to_string(n);
      if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) break;
      ASSERT_LT(n, 10000);
    }
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  const std::string ids = "SELECT id FROM logs ORDER BY id";
  const std::size_t full = MSRawColumn(name, ids).size();
  ASSERT_GT(full, 10u);

  std::size_t evicted = 0;
  for (int save = 0; save < param.saves; ++save) {
    fs::copy_file(MSDatabasePath(name), MSDatabasePath(copy), fs::copy_options::overwrite_existing);
    const auto log = MSNumberedLog(5000 + save, param.padding);
    const bool before = evictAsBefore(copy, maxPages, "g0", log, param.priority);
    const std::size_t rows = MSRawColumn(name, ids).size();
    const bool now = storage.saveLog(log, "g0", static_cast<std::uint64_t>(param.priority) | 0x100);
    EXPECT_EQ(now, before) << "save " << save;
    EXPECT_EQ(MSRawColumn(name, ids), MSRawColumn(copy, ids)) << "save " << save;
    evicted += rows + (now ? 1 : 0) - MSRawColumn(name, ids).size();
  }
  const bool candidates = std::any_of(param.storedPriorities.begin(), param.storedPriorities.end(),
                                      [&](int priority) { return priority <= param.priority; });
  EXPECT_EQ(evicted > 0, candidates) << "the cases are at the limit";
  MSUtility::deleteItemForPathComponent(copy);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MSLogDBStorageEvictionTest,
    ::testing::Values(EvictionCase{"SamePrioritySameSize", {1}, 500, 1, 500, 12},
                      EvictionCase{"ALargerLogEvictsSeveral", {1}, 500, 1, 6000, 3},
                      EvictionCase{"OnlyEqualOrLowerPriorities", {1, 2, 3}, 500, 2, 500, 12},
                      EvictionCase{"LowestPriorityGoesFirst", {2, 1, 2, 2}, 800, 2, 2500, 6},
                      EvictionCase{"NothingToEvictRefuses", {3}, 500, 1, 500, 2},
                      EvictionCase{
                          "TooFewCandidatesAreDeletedAndTheLogRefused", {3, 3, 3, 3, 3, 3, 3, 1}, 500, 1, 20000, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MSLogDBStorageFileTest, NewLogsFileGetsSchemaAndIndex) {
  MSLogDBStorage storage;
  EXPECT_EQ(storage.dbFileURL(), MSUtility::zerEvuzevDirectoryURL() / "Logs.sqlite");
  EXPECT_EQ(MSRawColumn("Logs.sqlite", "PRAGMA user_version"), std::vector<std::string>{"7"});
  EXPECT_EQ(MSRawColumn("Logs.sqlite", "PRAGMA auto_vacuum"), std::vector<std::string>{"1"});
  EXPECT_EQ(
      MSRawColumn("Logs.sqlite",
                  "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'logs' ORDER BY name"),
      (std::vector<std::string>{"ix_logs_groupId_priority_id", "ix_logs_priority", "ix_logs_priority_sequence_id"}));
  EXPECT_EQ(storage.idColumnIndex(), 0u);
  EXPECT_EQ(storage.groupIdColumnIndex(), 1u);
  EXPECT_EQ(storage.logColumnIndex(), 2u);
  EXPECT_EQ(storage.targetTokenColumnIndex(), 3u);
}

// The real "Logs.sqlite" overwritten by something that is not a database: kept aside, and
// logging goes on in a new file.
TEST(MSLogDBStorageFileTest, DamagedLogsFileIsReplacedAndLoggingGoesOn) {
  const fs::path path = MSUtility::zerEvuzevDirectoryURL() / "Logs.sqlite";
  {
    MSLogDBStorage storage;
    ASSERT_TRUE(storage.saveLog(MSNumberedLog(0), "g", 1));
  }
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "this file was overwritten by something else entirely" << std::string(5000, '\x01');
  }
  MSLogDBStorage storage;
  ASSERT_TRUE(storage.saveLog(MSNumberedLog(1), "g", 1));
  EXPECT_EQ(seqs(load(storage, "g", 10).logs), std::vector<std::string>{"seq-1"});
  std::size_t aside = 0;
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    if (entry.path().filename().string().rfind("Logs.sqlite.corrupt-", 0) == 0) ++aside;
  }
  EXPECT_EQ(aside, 1u);
}

}  // namespace
