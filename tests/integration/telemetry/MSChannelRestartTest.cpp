// What a killed process leaves goes out at the next start, once: a child enqueues numbered logs
// and is killed with SIGKILL; the test then opens a unit over the same database and journal and
// counts, by session id, what the local service receives.
//
// - Logs only in the journal, the journal damaged first by a full disk (a torn record, then
//   records appended once room is back: the torn record is cut away) or by a flipped byte in the
//   middle: recovery reads every whole record, before and after the damage.
// - Logs already in the store: they are sent without any new log being enqueued.
// - A batch the service acknowledged while the store could not delete its rows (another
//   connection held the database's write lock), then a start whose recovery could not delete them
//   either: the rows are named again in the new journal, deleted at the start after that and
//   never sent again; the logs the store could not take meanwhile wait in the journal.
// - A journal that cannot be replaced at a start (its new file cannot be made) while the store
//   cannot take its logs: the entries keep their numbers, and the logs enqueued after them get
//   new ones, so the next start finds every log.
// - An event the validation changed on the queue after it was journaled, the run killed once the
//   store took its row and before the journal recorded that: the next start finds the stored row
//   by the event's id although its bytes differ from the journal's copy, and sends it once.
#include "support/ReportingChild.h"
#include "telemetry/ZerEvuzev/Channel/MSChannelJournal.h"
#include "telemetry/ZerEvuzev/Model/MSArchiving.h"
#include "telemetry/ZerEvuzevAnalytics/Internals/Model/MSEventLog.h"
#include "telemetry/ZerEvuzevAnalytics/MSAnalytics.h"
#include "telemetry/ZerEvuzev/Channel/ChannelTestSupport.h"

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

// Reads `reports` reported numbers (`count` unless given), then kills the child; the numbers it
// reported.
std::set<long> runAndKill(const std::string& mode, const std::string& baseURL, long count, long reports = -1) {
  if (reports < 0) reports = count;
  std::set<long> reported;
  const auto child = vx::test::spawnReportingChild(VX_CHANNEL_RESTART_CHILD,
                                                   {mode, kDatabase, baseURL, std::to_string(count), "{fd}"});
  EXPECT_GT(child.pid, 0) << "could not start " << VX_CHANNEL_RESTART_CHILD;
  if (child.pid <= 0) return reported;
  long n = 0;
  while (static_cast<long>(reported.size()) < reports && vx::test::readReportedNumber(child.readFd, n)) {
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
  std::error_code ignored;
  std::filesystem::remove(journalPath().string() + ".new", ignored);
}

// The next start: a unit over the same files, sending to the service. Waits for each request
// until `expected` distinct logs whose session id begins with `prefix` arrived (or no request
// comes any more); the receipts per session id of every log received.
std::map<std::string, int> restartAndReceive(const vx::devservice::DevService& service, std::size_t expected,
                                             const std::string& prefix = "n-") {
  auto storage = std::make_shared<MSLogDBStorage>(kDatabase);
  auto ingestion = MSHttpIngestion::make<MSZerEvuzevIngestion>(service.baseURL(), vx::UUID::make().uuidString());
  ingestion->setAppSecret(kChannelTestAppSecret);
  auto queue = vx::DispatchQueue::makeSerial("restart-test");
  auto unit = MSChannelUnitDefault::make(ingestion, storage,
                                         std::make_shared<MSChannelUnitConfiguration>("restart", 1, 3, 500, 1), queue);
  std::map<std::string, int> received;
  const auto count = [&] {
    received.clear();
    std::size_t withPrefix = 0;
    for (const auto& sid : receivedSids(service)) {
      if (++received[sid] == 1 && sid.rfind(prefix, 0) == 0) ++withPrefix;
    }
    return withPrefix;
  };
  // The requests are counted before the check, so one arriving during it ends the wait at once.
  for (;;) {
    const std::size_t seen = service.requests("/logs").size();
    if (count() >= expected || !service.waitForRequests(seen + 1, 20s)) break;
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

TEST(MSChannelRestartTest, AcknowledgedRowsTheStoreCouldNotDeleteAreNeverSentAgain) {
  constexpr long kBatch = 50;  // the child's batch size: the 50th log sends them
  constexpr long kWaiting = 5;
  removeStore();
  vx::devservice::DevService service;
  ASSERT_TRUE(service.start().ok());
  // The batch is acknowledged while another connection holds the write lock, and 5 more logs are
  // enqueued that the store cannot take: the killed run leaves the batch unsettled and the 5 in
  // the journal.
  const auto reported = runAndKill("delivered", service.baseURL(), kBatch, kBatch + kWaiting);
  ASSERT_EQ(reported.size(), static_cast<std::size_t>(kBatch + kWaiting));
  ASSERT_EQ(receivedSids(service).size(), static_cast<std::size_t>(kBatch)) << "one batch of 50";

  {
    // The next start cannot delete the rows either (nor store anything): its new journal names
    // the batch again beside the 5 logs, so a kill right after it forgets nothing.
    const DatabaseWriteLock lock(MSLogDBStorage(kDatabase).dbFileURL());
    ASSERT_TRUE(lock.held());
    const auto unsettled = runAndKill("recover", service.baseURL(), 1);
    ASSERT_EQ(unsettled.size(), 1u);
    EXPECT_EQ(*unsettled.begin(), kWaiting + 1) << "entries unsettled after recovery: the 5 logs and the batch";
  }
  EXPECT_EQ(receivedSids(service).size(), static_cast<std::size_t>(kBatch)) << "nothing sent while locked";

  // Writable again: the rows are deleted at the start, and the 5 logs stored and sent. Any row of
  // the batch still stored would be loaded with them (oldest first, one batch of up to 500).
  const auto received = restartAndReceive(service, kWaiting, "m-");
  for (long n = 0; n < kBatch; ++n) {
    const auto found = received.find("n-" + std::to_string(n));
    EXPECT_TRUE(found != received.end() && found->second == 1)
        << "n-" << n << " received " << (found == received.end() ? 0 : found->second) << " times";
  }
  for (long k = 0; k < kWaiting; ++k) {
    const auto found = received.find("m-" + std::to_string(k));
    EXPECT_TRUE(found != received.end() && found->second == 1)
        << "m-" << k << " received " << (found == received.end() ? 0 : found->second) << " times";
  }
  EXPECT_EQ(received.size(), static_cast<std::size_t>(kBatch + kWaiting));
  removeStore();
}

TEST(MSChannelRestartTest, AJournalThatCannotBeReplacedNumbersItsEntriesAsBefore) {
  constexpr long kJournaled = 20;
  constexpr long kLater = 5;
  removeStore();
  vx::devservice::DevService service;
  ASSERT_TRUE(service.start().ok());
  // 10 logs stored (their entries 1-10 settled and the file cut back), then 20 only journaled
  // (entries 11-30).
  ASSERT_EQ(runAndKill("storedthenjournal", service.baseURL(), kJournaled, 10 + kJournaled).size(),
            static_cast<std::size_t>(10 + kJournaled));

  {
    // A directory where the new journal would be written: the old file stays. The store cannot
    // take the 20 logs, so their entries stay unsettled in it, beside 5 logs enqueued afterwards.
    std::filesystem::create_directory(journalPath().string() + ".new");
    const DatabaseWriteLock lock(MSLogDBStorage(kDatabase).dbFileURL());
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(runAndKill("journal", service.baseURL(), kLater).size(), static_cast<std::size_t>(kLater));
    std::filesystem::remove(journalPath().string() + ".new");
  }
  EXPECT_TRUE(service.requests("/logs").empty());

  const auto received = restartAndReceive(service, 10 + kJournaled + kLater, "");
  std::vector<std::string> expected;
  for (long k = 0; k < 10; ++k) expected.push_back("s-" + std::to_string(k));
  for (long k = 0; k < kJournaled; ++k) expected.push_back("a-" + std::to_string(k));
  for (long k = 0; k < kLater; ++k) expected.push_back("n-" + std::to_string(k));
  for (const auto& sid : expected) {
    const auto found = received.find(sid);
    EXPECT_TRUE(found != received.end() && found->second == 1)
        << sid << " received " << (found == received.end() ? 0 : found->second) << " times";
  }
  EXPECT_EQ(received.size(), expected.size());
  removeStore();
}

// The receipts per log id of every log the service accepted.
std::map<std::string, int> receivedIds(const vx::devservice::DevService& service) {
  std::map<std::string, int> ids;
  for (const auto& request : service.requests("/logs")) {
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.contains("logs")) continue;
    for (const auto& log : body["logs"]) ++ids[log.value("id", "")];
  }
  return ids;
}

TEST(MSChannelRestartTest, AnEventChangedOnTheQueueAfterItWasJournaledIsStoredAndSentOnce) {
  MSAnalytics::registerArchivableClasses();  // the journal and the store hold an event log
  removeStore();
  vx::devservice::DevService service;
  ASSERT_TRUE(service.start().ok());
  // The child's validation gave the event an empty property map on the queue, after its journal
  // copy (without properties) was written; it was killed once the store had the row.
  ASSERT_EQ(runAndKill("validated", service.baseURL(), 1).size(), 1u);
  ASSERT_TRUE(service.requests("/logs").empty()) << "the child was killed before it could send";

  const auto rows = MSLogDBStorage(kDatabase).logsFromDBWithGroupId("restart");
  ASSERT_EQ(rows.size(), 1u);
  const auto* stored = dynamic_cast<const MSEventLog*>(rows.front().log.get());
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->eventId, kChannelValidatedEventId);
  EXPECT_EQ(stored->properties, (std::map<std::string, std::string>{})) << "validated on the queue";
  const auto storedArchive = MSArchivedData(*stored);
  ASSERT_TRUE(storedArchive);

  // The journal as a start reads it, from a copy: its one log whose save began and was never
  // settled is the event as first enqueued.
  std::vector<vx::Bytes> journaled;
  std::size_t candidates = 0;
  {
    const std::filesystem::path copy = journalPath().string() + ".copy";
    std::filesystem::copy_file(journalPath(), copy, std::filesystem::copy_options::overwrite_existing);
    auto journal = MSChannelJournal::open(copy);
    ASSERT_NE(journal, nullptr);
    const auto recovery = journal->recover(
        [&](const MSAbstractLog& log, std::size_t saves) {
          const auto* event = dynamic_cast<const MSEventLog*>(&log);
          EXPECT_TRUE(event != nullptr && event->eventId == kChannelValidatedEventId && !event->properties);
          const auto archive = MSArchivedData(log);
          EXPECT_TRUE(archive);
          if (archive) journaled.push_back(*archive);
          candidates = saves;
          return true;
        },
        nullptr);
    EXPECT_EQ(recovery.logCount, 0u);
    journal.reset();
    std::filesystem::remove(copy);
  }
  ASSERT_EQ(journaled.size(), 1u) << "one save begun and never settled";
  EXPECT_EQ(candidates, 1u);
  ASSERT_NE(journaled.front(), *storedArchive) << "the stored bytes differ from the journal's";

  // The next start: the event goes out once, and nothing of the group is left to go later.
  auto storage = std::make_shared<MSLogDBStorage>(kDatabase);
  auto ingestion = MSHttpIngestion::make<MSZerEvuzevIngestion>(service.baseURL(), vx::UUID::make().uuidString());
  ingestion->setAppSecret(kChannelTestAppSecret);
  auto queue = vx::DispatchQueue::makeSerial("restart-test");
  auto unit = MSChannelUnitDefault::make(ingestion, storage,
                                         std::make_shared<MSChannelUnitConfiguration>("restart", 1, 0, 500, 1), queue);
  EXPECT_TRUE(eventually([&] { return receivedIds(service).count(kChannelValidatedEventId) != 0; }));
  EXPECT_TRUE(eventually([&] {
    std::size_t left = 1;
    queue->sync([&] { left = storage->countLogs(); });
    return left == 0;
  })) << "the sent rows were deleted";
  unit->setEnabled(false, false);
  queue->sync([] {});
  const auto received = receivedIds(service);
  EXPECT_EQ(received.size(), 1u);
  const auto found = received.find(kChannelValidatedEventId);
  EXPECT_TRUE(found != received.end() && found->second == 1)
      << "received " << (found == received.end() ? 0 : found->second) << " times";
  removeStore();
}

}  // namespace
