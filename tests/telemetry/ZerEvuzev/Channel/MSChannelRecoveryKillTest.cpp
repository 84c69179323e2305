// A recovery killed with SIGKILL, again and again, loses no journaled log and stores none twice:
// forked children recover the same journal and store; each is killed at another moment (right
// after a transaction of the backlog committed and before the journal settled it, or whenever
// the parent sees the store reach some count), and a last one recovers to the end. Nothing is
// sent (the ingestion is paused), so every log must be stored exactly once.
#include "RecoveryKillSupport.h"

#include "telemetry/support/MSTestDevice.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

namespace {

namespace fs = std::filesystem;

constexpr const char* kGroup = "recovery";
constexpr long kJournaled = 5000;  // ten transactions of 500

fs::path journalPath(const std::string& database) { return recovery_kill::journalPath(database, kGroup); }

// The rows stored, read through a connection of the test's own (0 while the file is locked).
long storedRows(const std::string& database) {
  sqlite3* db = nullptr;
  long count = 0;
  if (sqlite3_open_v2(MSDatabasePath(database).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM logs", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      count = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return count;
}

// The child: a unit over the journal and the store, which recovers on its queue. With
// `killAtTransaction`, it kills itself right after that transaction of the backlog committed;
// with `hold`, it waits to be killed once recovered; otherwise it exits when recovered.
[[noreturn]] void recoverInChild(const std::string& database, int killAtTransaction, bool hold) {
  if (killAtTransaction > 0) {
    MSLogger::setCurrentLogLevel(MSLogLevel::Verbose);
    static std::atomic<int> committed{0};
    MSLogger::setLogHandler([killAtTransaction](const MSLogMessageProvider& message, MSLogLevel, const std::string&,
                                                const char*, const char*, unsigned) {
      if (message().find("in one transaction.") != std::string::npos && ++committed == killAtTransaction) {
        ::kill(::getpid(), SIGKILL);
      }
    });
  }
  const auto unit = MSRecoveredUnit(std::make_shared<MSLogDBStorage>(database), kGroup,
                                    vx::DispatchQueue::makeSerial("recovery-kill-child"));
  if (hold) {
    for (;;) ::pause();
  }
  std::_Exit(unit->journal() != nullptr && unit->journal()->unsettledCount() == 0 ? 0 : 4);
}

struct KillPoint {
  int afterTransaction;  // the child kills itself after this commit; 0: the parent kills it
  long moreRows;         // the parent kills once the store holds this many more rows
};

TEST(MSChannelRecoveryKillTest, ARecoveryKilledAtAnyMomentLosesNothingAndStoresNothingTwice) {
  const std::string database = MSTestDatabaseName();
  recovery_kill::removeStore(database, kGroup);
  {
    auto journal = MSChannelJournal::open(journalPath(database));
    ASSERT_NE(journal, nullptr);
    for (long n = 0; n < kJournaled; ++n) {
      auto log = std::make_shared<MSLogWithProperties>();
      log->type = "channelEvent";
      log->timestamp = vx::wallNow();
      log->sid = "n-" + std::to_string(n);
      log->device = MSTestDevice();
      ASSERT_TRUE(journal->appendLog(*log, 1));
    }
  }
  { MSLogDBStorage made(database); }  // the file exists before the children race to read it

  // Kills after a commit and before its settling, and wherever the parent's kill lands (often in
  // the middle of the next transaction); enough logs are left for each.
  const std::vector<KillPoint> points = {{1, 0}, {2, 0}, {0, 300}, {0, 700}, {1, 0}};
  for (const auto& point : points) {
    const long before = storedRows(database);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) recoverInChild(database, point.afterTransaction, point.afterTransaction == 0);
    if (point.afterTransaction == 0) {
      // Polled: the store's count is the only sign of the child's progress the parent can see.
      while (storedRows(database) < before + point.moreRows) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ::kill(child, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "status " << status << " at " << point.afterTransaction << "/" << point.moreRows;
    EXPECT_GE(storedRows(database), before);
  }

  const pid_t last = ::fork();
  ASSERT_GE(last, 0);
  if (last == 0) recoverInChild(database, 0, false);
  int status = 0;
  ASSERT_EQ(::waitpid(last, &status, 0), last);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  std::map<std::string, int> stored;
  for (const auto& sid : MSRawColumn(database, "SELECT log FROM logs")) {
    const auto data = vx::base64Decode(sid, vx::Base64DecodeMode::ignoreUnknownCharacters);
    ASSERT_TRUE(data);
    const auto log = MSUnarchiveObject<MSAbstractLog>(*data);
    ASSERT_TRUE(log);
    ++stored[(*log)->sid.value_or("")];
  }
  std::size_t lost = 0;
  std::size_t twice = 0;
  for (long n = 0; n < kJournaled; ++n) {
    const auto found = stored.find("n-" + std::to_string(n));
    if (found == stored.end()) {
      ++lost;
    } else if (found->second != 1) {
      ++twice;
    }
  }
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(twice, 0u);
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(kJournaled));
}

}  // namespace
