// A journal entry is known by an identity of its own, not by its log's fields: two logs without
// an "id", of the same class and type, in the same millisecond and session, are two logs. The
// state under test is the one a kill between marking a transaction of saves and its commit
// leaves: the first log stored and settled in the transaction before, the second marked as being
// saved and never committed. The next start stores the second, once, and nothing twice.
#include "RecoveryKillSupport.h"

#include "telemetry/support/MSTestDevice.h"

#include <fstream>
#include <iterator>
#include <map>

namespace {

using namespace recovery_kill;

constexpr const char* kGroup = "identity";
// Recovery stores 500 logs per transaction: the twins are the last log of the first
// transaction and the first of the second.
constexpr int kPerTransaction = 500;
constexpr int kJournaled = kPerTransaction + 20;
constexpr int kFirstTwin = kPerTransaction - 1;

std::shared_ptr<MSLogWithProperties> journaledLog(int n, vx::Date time, const std::string& sid) {
  auto log = std::make_shared<MSLogWithProperties>();
  log->type = "channelEvent";
  log->timestamp = time;
  log->sid = sid;
  log->device = MSTestDevice();
  log->properties = std::map<std::string, std::string>{{"n", std::to_string(n)}};
  return log;
}

TEST(MSChannelRecoveryIdentityTest, TwoIdLessLogsOfOneMillisecondAreBothRecoveredOnceAfterAKillBeforeACommit) {
  const std::string database = MSTestDatabaseName();
  removeStore(database, kGroup);
  {
    auto journal = MSChannelJournal::open(journalPath(database, kGroup));
    ASSERT_NE(journal, nullptr);
    const vx::Date twinTime(std::chrono::milliseconds(1765400000123LL));
    for (int n = 0; n < kJournaled; ++n) {
      const bool twin = n == kFirstTwin || n == kFirstTwin + 1;
      const auto log = twin ? journaledLog(n, twinTime, "twin-session")
                            : journaledLog(n, vx::Date(std::chrono::milliseconds(1765400000000LL + 1000 * n)),
                                           "n-" + std::to_string(n));
      ASSERT_TRUE(journal->appendLog(*log, 1));
    }
  }
  { MSLogDBStorage made(database); }

  // Killed inside the commit of the second transaction: the first is stored and settled, the
  // second marked and never stored.
  const int killed = runChild(database, kGroup, 0, {KillPoint::Kind::beforeCommit, 2});
  ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << "status " << killed;
  ASSERT_EQ(storedProperty(database, kGroup, "n").size(), static_cast<std::size_t>(kPerTransaction))
      << "the first transaction alone committed";

  const int finished = runChild(database, kGroup, 0, {});
  ASSERT_TRUE(WIFEXITED(finished) && WEXITSTATUS(finished) == 0) << "status " << finished;

  std::map<int, int> stored;
  for (const auto& n : storedProperty(database, kGroup, "n")) ++stored[std::stoi(n)];
  std::size_t lost = 0;
  std::size_t twice = 0;
  for (int n = 0; n < kJournaled; ++n) {
    const auto found = stored.find(n);
    if (found == stored.end()) {
      ++lost;
      ADD_FAILURE() << "log " << n << " is lost";
    } else if (found->second != 1) {
      ++twice;
      ADD_FAILURE() << "log " << n << " is stored " << found->second << " times";
    }
  }
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(twice, 0u);
  EXPECT_EQ(stored.count(kFirstTwin), 1u);
  EXPECT_EQ(stored.count(kFirstTwin + 1), 1u);
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(kJournaled));
}

// Files the earlier version wrote: a journal without an identity (its first record, 'I', then a
// 4-byte size, 8 bytes and an 8-byte checksum, is what this version adds) and a database of
// version 5 without the table of saved entries. Recovery reads both, gives the journal an identity
// before it marks anything, adds the table, and a kill before the second transaction's commit
// still leaves every log stored once, the id-less twins included.
TEST(MSChannelRecoveryIdentityTest, FilesOfTheEarlierVersionAreRecoveredThroughAKill) {
  const std::string database = MSTestDatabaseName();
  removeStore(database, kGroup);
  const auto path = journalPath(database, kGroup);
  {
    auto journal = MSChannelJournal::open(path);
    ASSERT_NE(journal, nullptr);
    const vx::Date twinTime(std::chrono::milliseconds(1765400000123LL));
    for (int n = 0; n < kJournaled; ++n) {
      const bool twin = n == kFirstTwin || n == kFirstTwin + 1;
      ASSERT_TRUE(journal->appendLog(
          *journaledLog(n, twin ? twinTime : vx::Date(std::chrono::milliseconds(1765400000000LL + 1000 * n)),
                        twin ? "twin-session" : "n-" + std::to_string(n)),
          1));
    }
  }
  {
    std::ifstream in(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(content.size(), 21u);
    ASSERT_EQ(content[0], 'I');
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content.substr(21);
  }
  MSRawExecute(database,
               "CREATE TABLE \"logs\" (\"id\" INTEGER PRIMARY KEY AUTOINCREMENT, \"groupId\" TEXT NOT NULL, "
               "\"log\" TEXT NOT NULL, \"targetToken\" TEXT, \"targetKey\" TEXT, \"priority\" INTEGER, "
               "\"timestamp\" INTEGER);"
               "CREATE INDEX \"ix_logs_priority\" ON \"logs\" (\"priority\");"
               "CREATE INDEX \"ix_logs_groupId_priority_id\" ON \"logs\" (\"groupId\", \"priority\" DESC, \"id\" ASC);"
               "PRAGMA user_version = 5;");

  const int killed = runChild(database, kGroup, 0, {KillPoint::Kind::beforeCommit, 2});
  ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << "status " << killed;
  EXPECT_EQ(MSRawColumn(database, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'journalSaves'"),
            std::vector<std::string>{"journalSaves"});
  const int finished = runChild(database, kGroup, 0, {});
  ASSERT_TRUE(WIFEXITED(finished) && WEXITSTATUS(finished) == 0) << "status " << finished;

  std::map<int, int> stored;
  for (const auto& n : storedProperty(database, kGroup, "n")) ++stored[std::stoi(n)];
  for (int n = 0; n < kJournaled; ++n) EXPECT_EQ(stored[n], 1) << "log " << n;
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(kJournaled));
  EXPECT_EQ(MSRawColumn(database, "PRAGMA user_version"), std::vector<std::string>{"7"});
}

}  // namespace
