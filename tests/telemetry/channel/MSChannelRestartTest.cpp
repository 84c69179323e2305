// What a killed process leaves goes out at the next start, once: a child enqueues numbered logs
// and is killed with SIGKILL; the test then opens a unit over the same database and journal and
// counts, by session id, what the local service receives.
//
// - Logs only in the journal, the journal damaged first by a full disk (a torn record, then
//   records appended once room is back: the torn record is cut away) or by a flipped byte in the
//   middle: recovery reads every whole record, before and after the damage.
// - Logs already in the store: they are sent without any new log being enqueued.
#include "support/ReportingChild.h"
#include "telemetry/channel/ChannelTestSupport.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

extern char** environ;

using namespace std::chrono_literals;

namespace {

constexpr const char* kDatabase = "restart.sqlite";

// Reads `count` reported numbers, then kills the child; the numbers it reported.
std::set<long> runAndKill(const std::string& mode, const std::string& baseURL, long count) {
  std::set<long> reported;
  const auto child = vx::test::spawnReportingChild(VX_CHANNEL_RESTART_CHILD,
                                                   {mode, kDatabase, baseURL, std::to_string(count), "{fd}"});
  EXPECT_GT(child.pid, 0) << "could not start " << VX_CHANNEL_RESTART_CHILD;
  if (child.pid <= 0) return reported;
  long n = 0;
  while (static_cast<long>(reported.size()) < count && vx::test::readReportedNumber(child.readFd, n)) {
    reported.insert(n);
  }
  ::kill(child.pid, SIGKILL);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << mode << ": status " << status;
  ::close(child.readFd);
  return reported;
}

std::filesystem::path journalPath() {
  const MSLogDBStorage storage(kDatabase);
  return storage.dbFileURL().parent_path() / (std::string(kDatabase) + ".restart.journal");
}

void removeStore() {
  MSLogDBStorage(kDatabase).dropDatabase();
  std::filesystem::remove(journalPath());
}

// The next start: a unit over the same files, sending to the service. Waits for each request
// until `expected` distinct logs "n-…" arrived (or no request comes any more); the receipts per
// session id.
std::map<std::string, int> restartAndReceive(const vx::devservice::DevService& service, std::size_t expected) {
  auto storage = std::make_shared<MSLogDBStorage>(kDatabase);
  auto ingestion = MSHttpIngestion::make<MSZerEvuzevIngestion>(service.baseURL(), vx::UUID::make().uuidString());
  ingestion->setAppSecret(kChannelTestAppSecret);
  auto queue = vx::DispatchQueue::makeSerial("restart-test");
  auto unit = MSChannelUnitDefault::make(ingestion, storage,
                                         std::make_shared<MSChannelUnitConfiguration>("restart", 1, 3, 500, 1), queue);
  std::map<std::string, int> received;
  const auto count = [&] {
    received.clear();
    for (const auto& sid : receivedSids(service)) {
      if (sid.rfind("n-", 0) == 0) ++received[sid];
    }
    return received.size();
  };
  while (count() < expected && service.waitForRequests(service.requests("/logs").size() + 1, 20s)) {
  }
  unit->setEnabled(false, false);
  queue->sync([] {});
  return received;
}

struct JournalCase {
  const char* name;
  const char* mode;
  bool flipMiddleByte;
  std::size_t lost;  // whole records that cannot be read: the flipped one
  // Damage recovery had to skip, told in a warning. A torn record is cut away before the next
  // append, so after a full disk there is none.
  std::size_t damageWarnings;
};

class MSChannelRestartJournalTest : public ::testing::TestWithParam<JournalCase> {};

TEST_P(MSChannelRestartJournalTest, RecoveryReadsEveryWholeRecordAroundDamage) {
  const auto& param = GetParam();
  constexpr long kLogs = 300;
  removeStore();
  vx::devservice::DevService service;
  ASSERT_TRUE(service.start().ok());
  const auto reported = runAndKill(param.mode, service.baseURL(), kLogs);
  ASSERT_EQ(reported.size(), static_cast<std::size_t>(kLogs));
  ASSERT_TRUE(service.requests("/logs").empty()) << "the child's queue was held";
  if (param.flipMiddleByte) {
    const int fd = ::open(journalPath().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat status {};
    ASSERT_EQ(::fstat(fd, &status), 0);
    const off_t middle = status.st_size / 2;
    unsigned char byte = 0;
    ASSERT_EQ(::pread(fd, &byte, 1, middle), 1);
    byte ^= 0x5a;
    ASSERT_EQ(::pwrite(fd, &byte, 1, middle), 1);
    ::close(fd);
  }

  MSLogRecorder logs(MSLogLevel::Warning);
  const auto received = restartAndReceive(service, kLogs - param.lost);
  EXPECT_EQ(logs.count("damaged byte(s)"), param.damageWarnings);
  std::size_t lost = 0;
  std::string missing;
  for (long n : reported) {
    const auto found = received.find("n-" + std::to_string(n));
    if (found == received.end()) {
      if (++lost <= 5) missing += " n-" + std::to_string(n);
      continue;
    }
    EXPECT_EQ(found->second, 1) << "n-" << n << " received " << found->second << " times";
  }
  EXPECT_EQ(lost, param.lost) << "of " << kLogs << "; missing:" << missing << " ...";
  removeStore();
}

INSTANTIATE_TEST_SUITE_P(Damage, MSChannelRestartJournalTest,
                         ::testing::Values(JournalCase{"TornByAFullDisk", "fulldisk", false, 0, 0},
                                           JournalCase{"FlippedByteInTheMiddle", "journal", true, 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MSChannelRestartTest, LogsStoredByAKilledRunGoOutWithoutANewLog) {
  constexpr long kLogs = 7;  // fewer than a batch
  removeStore();
  vx::devservice::DevService service;
  ASSERT_TRUE(service.start().ok());
  const auto reported = runAndKill("stored", service.baseURL(), kLogs);
  ASSERT_EQ(reported.size(), static_cast<std::size_t>(kLogs));
  ASSERT_TRUE(service.requests("/logs").empty()) << "the child's ingestion was paused";

  const auto received = restartAndReceive(service, kLogs);
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kLogs));
  for (long n : reported) EXPECT_EQ(received.at("n-" + std::to_string(n)), 1) << n;
  removeStore();
}

}  // namespace
