// Recovery into a store at its size limit, killed with SIGKILL at random points: a backlog of one
// transaction's worth of logs far larger than the store, recovered by forked children over a
// real SQLite file with a 100 KB limit. Each child is killed once or twice (inside the commit,
// right after it and before the journal settles it, or after a random time), then one recovers
// to the end. The store must then hold exactly the newest logs it has room for, in order: a run
// without gaps ending at the newest, as long as a recovery never killed leaves. (A recovery that
// stored again logs it had saved and evicted before the kill pushes the newest out.)
// And a full disk during recovery: one error line per transaction, not one per log; nothing
// stored is deleted and every log is stored once room is back. At the size limit on a full disk
// a recovering start tries once, quietly and cheaply, and goes on by itself once a save succeeds.
// And the limit keeps the logs tracked last: logs whose saves failed on a full disk, recovered at
// the next start after a kill, never push out logs tracked after them.
#include "RecoveryKillSupport.h"

#include "telemetry/support/MSTelemetryTestSupport.h"
#include "telemetry/support/MSTestDevice.h"

#include "support/FullDisk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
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

// ---- At the size limit on a full disk ----

// A small disk of its own mounted at the SDK folder's `name` (in this child's mount namespace);
// "" or what failed.
std::string mountSmallDisk(const std::string& name, const char* size) {
  if (!enterPrivateMountNamespace()) return "namespace";
  // A guard, not a measure: a save that spins ends the child instead of hanging the test.
  const rlimit processor{120, 120};
  ::setrlimit(RLIMIT_CPU, &processor);
  const fs::path folder = MSUtility::zerEvuzevDirectoryURL() / name;
  std::error_code error;
  fs::create_directories(folder, error);
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, size) != 0) return std::string("mount: ") + std::strerror(errno);
  return "";
}

// The stored logs' numbers, sorted.
std::vector<int> storedNumbers(const std::string& database) {
  std::vector<int> numbers;
  for (const auto& n : storedProperty(database, kGroup, "n")) numbers.push_back(std::stoi(n));
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

constexpr int kAtTheLimit = 150;  // padded logs before the backlog: the store is at its limit
constexpr int kFullDiskBacklog = 2000;

std::string recoverAtTheLimitOnAFullDisk() {
  if (auto failure = mountSmallDisk("limitfulldisk", "size=2m"); !failure.empty()) return failure;
  const std::string database = "limitfulldisk/Logs.sqlite";
  {
    MSLogDBStorage storage(database);
    storage.setMaxStorageSize(kLimit, nullptr);
    for (int n = 0; n < kAtTheLimit; ++n) {
      if (storage.storeLog(paddedLog(-kAtTheLimit + n), kGroup, 1) != MSLogSaveResult::stored) {
        return "an early save failed";
      }
    }
    if (storage.countLogs() >= static_cast<std::size_t>(kAtTheLimit)) return "the store is not at its limit";
    auto journal = MSChannelJournal::open(journalPath(database, kGroup));
    if (!journal) return "no journal";
    for (int n = 0; n < kFullDiskBacklog; ++n) {
      if (!journal->appendLog(*smallLog(n), 1)) return "the backlog could not be journaled";
    }
  }
  const auto before = storedNumbers(database);
  const fs::path filler = MSUtility::zerEvuzevDirectoryURL() / "limitfulldisk" / "filler";
  if (!fillCompletely(filler)) return "could not fill the disk";

  auto storage = std::make_shared<MSLogDBStorage>(database);
  storage->setMaxStorageSize(kLimit, nullptr);
  auto queue = vx::DispatchQueue::makeSerial("limit-full-disk");
  std::shared_ptr<MSChannelUnitDefault> unit;
  std::size_t lines = 0;
  double used = 0;
  {
    MSLogRecorder recorder(MSLogLevel::Warning);
    const double start = processorSeconds();
    unit = MSRecoveredUnit(storage, kGroup, queue);
    used = processorSeconds() - start;
    lines = recorder.lines().size();
  }
  std::printf(
      "a recovering start at the size limit on a full disk (%d logs to recover): %.3f s of processor, %zu "
      "warning or error line(s)\n",
      kFullDiskBacklog, used, lines);
  std::fflush(stdout);  // the child leaves with _exit
  if (kProcessorBoundsHold && used >= 1.0)
    return "the recovery on the full disk took " + std::to_string(used) + " s of processor";
  if (lines == 0 || lines > 10) return std::to_string(lines) + " warning or error lines for the recovery";
  if (storedNumbers(database) != before) return "the full disk changed what was stored";

  // Room again: the next save that succeeds takes the backlog up where it stopped.
  fs::remove(filler);
  // Ready to take logs (an app secret), though nothing is sent: nothing listens at its address.
  std::dynamic_pointer_cast<MSZerEvuzevIngestion>(unit->ingestion())->setAppSecret(std::string("secret"));
  unit->enqueueItem(paddedLog(kFullDiskBacklog + 1000), 1);
  queue->sync([] {});
  const auto after = storedNumbers(database);
  unit->setEnabled(false, false);
  queue->sync([] {});
  if (after.size() < 20) return "only " + std::to_string(after.size()) + " logs are stored";
  if (after.back() != kFullDiskBacklog + 1000) {
    return "the log saved once room was back is not stored (" + std::to_string(after.size()) + " stored, the newest " +
           std::to_string(after.back()) + ")";
  }
  // The newest logs tracked, as many as there is room for: the end of the backlog and the new one.
  for (std::size_t i = 0; i + 1 < after.size(); ++i) {
    const int expected = kFullDiskBacklog - static_cast<int>(after.size() - 1 - i);
    if (after[i] != expected) {
      return "stored log " + std::to_string(i) + " is " + std::to_string(after[i]) + ", not " +
             std::to_string(expected) + ": the newest logs were not kept";
    }
  }
  return "";
}

TEST(MSChannelRecoveryAtLimitTest, ARecoveryAtTheLimitOnAFullDiskTriesOnceAndGoesOnWhenRoomIsBack) {
  expectChildChecksPass(recoverAtTheLimitOnAFullDisk);
}

constexpr int kFailedOnTheFullDisk = 50;
constexpr int kTrackedAfter = 400;

// A run that tracks logs whose saves fail on a full disk (they stay in the journal), then, with
// room again, more logs than the store has room for, and is killed. Each save as a unit makes it:
// the log with its journal entry, recorded in the save's transaction. With `clockAhead` the logs
// whose saves fail carry a time that far ahead of the later ones (a clock stepped back between).
[[noreturn]] void trackAroundAFullDiskAndDie(const std::string& database, const fs::path& filler,
                                             std::chrono::milliseconds clockAhead) {
  auto storage = std::make_shared<MSLogDBStorage>(database);
  storage->setMaxStorageSize(kLimit, nullptr);
  auto journal = MSChannelJournal::open(journalPath(database, kGroup));
  if (!journal) std::_Exit(3);
  const auto save = [&](const MSLogPtr& log, std::uint64_t entry) {
    const auto key = journal->entryKey(entry);
    if (!key) std::_Exit(3);
    journal->markSaving(entry);
    return storage
        ->storeJournaledLogs({{log, 1, nullptr, key->journal, key->entry, false}}, kGroup,
                             {{key->journal, key->entry, key->entry}}, true, false)
        .front();
  };
  std::vector<std::pair<MSLogPtr, std::uint64_t>> failing;
  for (int n = 0; n < kFailedOnTheFullDisk; ++n) {
    auto log = paddedLog(n);
    *log->timestamp += clockAhead;
    const auto entry = journal->appendLog(*log, 1);
    if (!entry) std::_Exit(3);
    failing.emplace_back(log, *entry);
  }
  if (!fillCompletely(filler)) std::_Exit(3);
  for (const auto& [log, entry] : failing) {
    if (save(log, entry) != MSLogSaveResult::failed) std::_Exit(5);
  }
  std::error_code ignored;
  fs::remove(filler, ignored);
  for (int n = kFailedOnTheFullDisk; n < kFailedOnTheFullDisk + kTrackedAfter; ++n) {
    const auto log = paddedLog(n);
    const auto entry = journal->appendLog(*log, 1);
    if (!entry) std::_Exit(3);
    if (save(log, *entry) != MSLogSaveResult::stored) std::_Exit(6);
    journal->settle(*entry);
  }
  ::kill(::getpid(), SIGKILL);
  std::_Exit(7);
}

std::string theNewestSurviveAFullDiskAKillAndARestart(std::chrono::milliseconds clockAhead) {
  if (auto failure = mountSmallDisk("newestfulldisk", "size=2m"); !failure.empty()) return failure;
  const std::string database = "newestfulldisk/Logs.sqlite";
  const fs::path filler = MSUtility::zerEvuzevDirectoryURL() / "newestfulldisk" / "filler";
  const pid_t run = ::fork();
  if (run < 0) return "fork";
  if (run == 0) trackAroundAFullDiskAndDie(database, filler, clockAhead);
  int status = 0;
  if (::waitpid(run, &status, 0) != run) return "waitpid";
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) return "the run ended with status " + std::to_string(status);
  // What the run stored and acknowledged: the newest logs the store had room for.
  const auto acknowledged = storedNumbers(database);
  if (acknowledged.size() < 20 || acknowledged.front() < kFailedOnTheFullDisk) return "the run stored the wrong logs";

  const int restart = runChild(database, kGroup, kLimit, {});
  if (!WIFEXITED(restart) || WEXITSTATUS(restart) != 0)
    return "the restart ended with status " + std::to_string(restart);
  const auto after = storedNumbers(database);
  std::size_t lost = 0;
  for (const int n : acknowledged) lost += std::binary_search(after.begin(), after.end(), n) ? 0 : 1;
  std::printf(
      "full disk, kill, restart (failed saves tracked %lld h ahead): %zu newest stored logs before the restart, %zu "
      "of them lost after it\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::hours>(clockAhead).count()), acknowledged.size(),
      lost);
  std::fflush(stdout);
  if (lost != 0) return std::to_string(lost) + " of the newest logs were pushed out by logs tracked before them";
  return "";
}

// The logs whose saves failed were tracked while the clock was right, or ahead by an hour or 30
// days (stepped back before the logs after them): the order is the journal's either way.
TEST(MSChannelRecoveryAtLimitTest, TheNewestLogsSurviveAFullDiskAKillAndARestart) {
  using std::chrono::hours;
  for (const auto ahead : {hours(0), hours(1), hours(24 * 30)}) {
    SCOPED_TRACE("clock ahead by " + std::to_string(ahead.count()) + " h");
    expectChildChecksPass([ahead] { return theNewestSurviveAFullDiskAKillAndARestart(ahead); });
  }
}

}  // namespace
