// Recovery into a store at its size limit, killed with SIGKILL at random points: a backlog of one
// transaction's worth of logs far larger than the store, recovered by forked children over a
// real SQLite file with a 100 KB limit. Each child is killed once or twice (inside the commit,
// right after it and before the journal settles it, or after a random time), then one recovers
// to the end. The store must then hold exactly the newest logs it has room for, in order: a run
// without gaps ending at the newest, as long as a recovery never killed leaves. (A recovery that
// stored again logs it had saved and evicted before the kill pushes the newest out.)
// And a full disk during recovery: one error line per transaction, not one per log; nothing
// stored is deleted and every log is stored once room is back.
#include "RecoveryKillSupport.h"

#include "telemetry/support/MSTelemetryTestSupport.h"
#include "telemetry/support/MSTestDevice.h"

#include "support/FullDisk.h"

#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <thread>

namespace {

using namespace recovery_kill;
using namespace vx::test;
using Clock = std::chrono::steady_clock;

constexpr const char* kGroup = "limit";
constexpr std::int64_t kLimit = 100 * 1024;
constexpr int kPerRound = 450;  // one transaction of the recovery, about five times the store
constexpr int kRounds = 8;

std::shared_ptr<MSLogWithProperties> paddedLog(int n) {
  auto log = std::make_shared<MSLogWithProperties>();
  log->type = "channelEvent";
  log->timestamp = vx::Date(std::chrono::milliseconds(1765400000000LL + n));
  log->sid = "n-" + std::to_string(n);
  log->device = MSTestDevice();
  log->properties = std::map<std::string, std::string>{{"n", std::to_string(n)}, {"pad", std::string(600, 'p')}};
  return log;
}

void journal(const std::string& database, int from, int to) {
  auto journal = MSChannelJournal::open(journalPath(database, kGroup));
  ASSERT_NE(journal, nullptr);
  for (int n = from; n < to; ++n) ASSERT_TRUE(journal->appendLog(*paddedLog(n), 1));
}

// Whether the stored logs are the newest `newest` ends, each once and in order: "" or what is not.
std::string newestRun(const std::vector<std::string>& stored, int newest) {
  if (stored.empty()) return "nothing stored";
  const int first = newest - static_cast<int>(stored.size()) + 1;
  std::string wrong;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (std::stoi(stored[i]) != first + static_cast<int>(i)) {
      wrong += " row " + std::to_string(i) + " holds " + stored[i] + " for " + std::to_string(first + i) + ";";
    }
  }
  return wrong;
}

// A child killed by the parent `delay` after it started.
int runChildKilledAfter(const std::string& database, Clock::duration delay) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) recoverInChild(database, kGroup, kLimit, {});
  std::this_thread::sleep_for(delay);
  ::kill(child, SIGKILL);
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return status;
}

TEST(MSChannelRecoveryAtLimitTest, KillsDuringARecoveryAtTheLimitLeaveExactlyTheNewestLogs) {
  const std::string database = MSTestDatabaseName();
  removeStore(database, kGroup);
  { MSLogDBStorage made(database); }
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);

  // Round 0 is never killed: what it keeps is what the store has room for.
  std::size_t room = 0;
  Clock::duration cleanRecovery{};
  int killed = 0;
  for (int round = 0; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    journal(database, round * kPerRound, (round + 1) * kPerRound);
    if (round > 0) {
      // First a kill inside the transaction's commit or right after it, which always lands.
      const bool before = random() % 2 == 0;
      int status = runChild(database, kGroup, kLimit,
                            {before ? KillPoint::Kind::beforeCommit : KillPoint::Kind::afterCommit, 1});
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
      ++killed;
      // Then one late in the backlog, where a store that saves one log per commit has evicted many
      // of the logs it saved: after a commit among the last ones (only where saves commit one by
      // one), or after a random time.
      if (random() % 2 == 0) {
        const int late = kPerRound - 2 - static_cast<int>(random() % 100);
        status = runChild(database, kGroup, kLimit, {KillPoint::Kind::afterCommit, late});
      } else {
        const auto span = std::max<Clock::duration>(cleanRecovery, std::chrono::milliseconds(50));
        status = runChildKilledAfter(database, span * (random() % 1000) / 1000);
      }
      ASSERT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
                  (WIFEXITED(status) && WEXITSTATUS(status) == 0))
          << "status " << status;
      if (WIFSIGNALED(status)) ++killed;
    }
    const auto start = Clock::now();
    const int finished = runChild(database, kGroup, kLimit, {});
    cleanRecovery = Clock::now() - start;
    ASSERT_TRUE(WIFEXITED(finished) && WEXITSTATUS(finished) == 0) << "status " << finished;

    // The newest logs, one by one: a run without gaps ending at the last one journaled.
    const auto stored = storedProperty(database, kGroup, "n");
    EXPECT_EQ(newestRun(stored, (round + 1) * kPerRound - 1), "");
    if (round == 0) {
      room = stored.size();
      ASSERT_GT(room, 20u);
      ASSERT_LT(room, static_cast<std::size_t>(kPerRound)) << "the store is at its limit";
    } else {
      EXPECT_EQ(stored.size(), room) << "as many as a recovery never killed keeps";
    }
  }
  EXPECT_GE(killed, kRounds);
}

// ---- A full disk during recovery ----

constexpr int kEarlier = 20;
constexpr int kBacklog = 1800;  // four transactions
constexpr std::uintmax_t kRoomLeft = 24 * 1024;

std::shared_ptr<MSLogWithProperties> smallLog(int n) {
  auto log = std::make_shared<MSLogWithProperties>();
  log->type = "channelEvent";
  log->timestamp = vx::Date(std::chrono::milliseconds(1765400000000LL + n));
  log->sid = "n-" + std::to_string(n);
  log->properties = std::map<std::string, std::string>{{"n", std::to_string(n)}};
  return log;
}

// A recovery in this process; the number of stored logs of the group after it.
std::size_t recoverHere(const std::string& database) {
  auto storage = std::make_shared<MSLogDBStorage>(database);
  auto queue = vx::DispatchQueue::makeSerial("recovery-full-disk");
  const auto unit = MSRecoveredUnit(storage, kGroup, queue);
  std::size_t count = 0;
  queue->sync([&] { count = storage->logsFromDBWithGroupId(kGroup).size(); });
  unit->setEnabled(false, false);
  queue->sync([] {});
  return count;
}

std::string recoverOnAFullDisk() {
  if (!enterPrivateMountNamespace()) return "namespace";
  const fs::path folder = MSUtility::zerEvuzevDirectoryURL() / "recoveryfulldisk";
  std::error_code error;
  fs::create_directories(folder, error);
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=2m") != 0)
    return std::string("mount: ") + std::strerror(errno);
  const std::string database = "recoveryfulldisk/Logs.sqlite";
  {
    MSLogDBStorage storage(database);
    for (int n = 0; n < kEarlier; ++n) {
      if (storage.storeLog(smallLog(-1 - n), kGroup, 1) != MSLogSaveResult::stored) return "an early save failed";
    }
    auto journal = MSChannelJournal::open(journalPath(database, kGroup));
    if (!journal) return "no journal";
    for (int n = 0; n < kBacklog; ++n) {
      if (!journal->appendLog(*smallLog(n), 1)) return "the backlog could not be journaled";
    }
  }
  const fs::path filler = folder / "filler";
  if (!fillUpTo(filler, kRoomLeft)) return "could not fill the disk";

  std::size_t stored = 0;
  std::size_t fullDiskLines = 0;
  {
    MSLogRecorder recorder(MSLogLevel::Verbose);
    stored = recoverHere(database);
    for (const auto& line : recorder.lines()) {
      if (line.level == MSLogLevel::Error && line.message.find("the disk is full") != std::string::npos)
        ++fullDiskLines;
    }
  }
  if (stored != static_cast<std::size_t>(kEarlier)) {
    return "the full disk left " + std::to_string(stored) + " stored logs, not the " + std::to_string(kEarlier) +
           " earlier ones";
  }
  const std::size_t transactions = (kBacklog + 499) / 500;
  if (fullDiskLines == 0 || fullDiskLines > transactions) {
    return "error lines naming the full disk: " + std::to_string(fullDiskLines) + " for " +
           std::to_string(transactions) + " transactions";
  }

  fs::remove(filler, error);
  stored = recoverHere(database);
  if (stored != static_cast<std::size_t>(kEarlier + kBacklog)) {
    return "once room was back " + std::to_string(stored) + " logs are stored, not " +
           std::to_string(kEarlier + kBacklog);
  }
  std::map<std::string, int> once;
  for (const auto& n : storedProperty(database, kGroup, "n")) ++once[n];
  for (const auto& [n, count] : once) {
    if (count != 1) return "log " + n + " is stored " + std::to_string(count) + " times";
  }
  if (once.size() != static_cast<std::size_t>(kEarlier + kBacklog)) return "logs are missing";
  return "";
}

TEST(MSChannelRecoveryAtLimitTest, AFullDiskDuringRecoveryIsOneErrorLinePerTransactionAndLosesNothing) {
  expectChildChecksPass(recoverOnAFullDisk);
}

}  // namespace
