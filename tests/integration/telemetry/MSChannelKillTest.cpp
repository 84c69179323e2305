// Nothing lost, nothing sent twice: a child enqueues and sends logs in a loop and is killed with
// SIGKILL at random points, 10 times per test (5 tests, each over a database of its own, so ctest
// runs them side by side), each run recovering what the last one left; a last start sends the
// rest. Counted by log (each log's session id is its own) at the local service: every log whose
// enqueue had returned arrived; no run sent a log twice; and a log arrived again in a later run
// only from the batch its run had on the wire at the kill (the service had it, the killed child
// never heard the 200: no client can know that batch arrived). The child keeps one batch in
// flight, so that is at most one batch per kill: the last batch of that run, all of it.
//
// Each run sends its own install id, so every container is put to the run that sent it even when
// the service records a killed run's last request after the next run has begun.
#include "support/ReportingChild.h"
#include "telemetry/ZerEvuzev/Channel/ChannelTestSupport.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <tuple>

extern char** environ;

using namespace std::chrono_literals;

namespace {

constexpr int kKills = 10;  // per test
constexpr int kTests = 5;
constexpr std::size_t kBatchSize = 10;  // as the child's unit is configured, with one batch in flight

class MSChannelKillTest : public ::testing::TestWithParam<int> {};

TEST_P(MSChannelKillTest, KilledRunsLoseNoLogAndResendOnlyTheBatchOnTheWire) {
  vx::devservice::DevService service;
  ASSERT_TRUE(service.start().ok());
  const std::string database = "kill-" + std::to_string(GetParam()) + ".sqlite";
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> reportsBeforeKill(0, 40);

  std::set<long> returned;  // logs whose enqueue returned before the kill
  std::map<std::string, int> runOfInstallId;
  for (int run = 0; run < kKills; ++run) {
    const std::string installId = vx::UUID::make().uuidString();
    runOfInstallId[installId] = run;
    const auto child = vx::test::spawnReportingChild(
        VX_CHANNEL_KILL_CHILD, {database, service.baseURL(), std::to_string(run * 1000000L), "{fd}", installId});
    ASSERT_GT(child.pid, 0) << "could not start " << VX_CHANNEL_KILL_CHILD;
    const int target = reportsBeforeKill(random);  // 0: killed while it starts and recovers
    long n = 0;
    for (int reported = 0; reported < target && vx::test::readReportedNumber(child.readFd, n); ++reported)
      returned.insert(n);
    ::kill(child.pid, SIGKILL);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "run " << run << " status " << status;
    while (vx::test::readReportedNumber(child.readFd, n)) returned.insert(n);  // reported before it died
    ::close(child.readFd);
  }

  // The next start sends what is left: recovered from the journal or already stored, it goes out
  // without a new log. Waits for each request until every returned log has arrived.
  const std::string lastInstallId = vx::UUID::make().uuidString();
  runOfInstallId[lastInstallId] = kKills;
  auto storage = std::make_shared<MSLogDBStorage>(database);
  auto ingestion = MSHttpIngestion::make<MSZerEvuzevIngestion>(service.baseURL(), lastInstallId);
  ingestion->setAppSecret(kChannelTestAppSecret);
  auto queue = vx::DispatchQueue::makeSerial("kill-test");
  auto unit = MSChannelUnitDefault::make(
      ingestion, storage, std::make_shared<MSChannelUnitConfiguration>("kill", 1, 3, kBatchSize, 1), queue);
  const auto allReceived = [&] {
    std::set<std::string> sids;
    for (const auto& sid : receivedSids(service)) sids.insert(sid);
    return std::all_of(returned.begin(), returned.end(),
                       [&](long n) { return sids.count("n-" + std::to_string(n)) != 0; });
  };
  // The requests are counted before the check, so one arriving during it ends the wait at once.
  for (;;) {
    const std::size_t seen = service.requests("/logs").size();
    if (allReceived() || !service.waitForRequests(seen + 1, 20s)) break;
  }
  unit->setEnabled(false, false);
  queue->sync([] {});

  // Each receipt: the run that sent it and the container (request index) it came in.
  struct Receipt {
    int run;
    std::size_t container;
    bool operator<(const Receipt& o) const { return std::tie(run, container) < std::tie(o.run, o.container); }
  };
  std::map<std::string, std::vector<Receipt>> receipts;
  std::map<std::size_t, std::set<std::string>> logsOfContainer;
  std::map<int, std::size_t> lastContainerOfRun;
  const auto requests = service.requests("/logs");
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto installId = requests[i].header("Install-ID").value_or("");
    const auto run = runOfInstallId.find(installId);
    ASSERT_NE(run, runOfInstallId.end()) << "container " << i << " came from no run: \"" << installId << "\"";
    const auto body = nlohmann::json::parse(requests[i].body, nullptr, false);
    ASSERT_FALSE(body.is_discarded());
    for (const auto& log : body["logs"]) {
      const std::string sid = log.value("sid", "");
      receipts[sid].push_back({run->second, i});
      logsOfContainer[i].insert(sid);
    }
    // One batch in flight: a run's containers arrive in the order it sent them.
    lastContainerOfRun[run->second] = i;
  }
  for (auto& [sid, list] : receipts) std::sort(list.begin(), list.end());

  std::size_t lost = 0, resent = 0;
  for (long n : returned) {
    if (receipts.count("n-" + std::to_string(n)) == 0 && ++lost <= 5) {
      ADD_FAILURE() << "n-" << n << " was enqueued but never received";
    }
  }
  std::map<int, std::set<std::size_t>> resentContainers;  // per run, its containers whose logs came again
  std::map<int, std::set<std::string>> resentLogs;        // per run, the logs that came again
  for (const auto& [sid, list] : receipts) {
    for (std::size_t i = 0; i + 1 < list.size(); ++i) {
      ++resent;
      if (list[i].run == list[i + 1].run) {
        ADD_FAILURE() << sid << " sent twice by run " << list[i].run << " (containers " << list[i].container << " and "
                      << list[i + 1].container << ")";
      }
      resentContainers[list[i].run].insert(list[i].container);
      resentLogs[list[i].run].insert(sid);
    }
  }
  std::string perKill;
  for (int run = 0; run < kKills; ++run) {
    const auto& containers = resentContainers[run];
    perKill += " " + std::to_string(resentLogs[run].size());
    if (containers.empty()) continue;
    EXPECT_EQ(containers.size(), 1u) << "run " << run << " had " << containers.size()
                                     << " batches received again; it had one at most on the wire";
    const std::size_t container = *containers.rbegin();
    EXPECT_EQ(container, lastContainerOfRun[run]) << "run " << run << ": the batch received again was not its last";
    EXPECT_EQ(resentLogs[run], logsOfContainer[container])
        << "run " << run << ": what came again is not that whole batch";
  }
  EXPECT_TRUE(resentContainers[kKills].empty()) << "the last start was not killed, yet its logs came again";
  std::cout << kKills << " kills: " << returned.size() << " logs enqueued, " << receipts.size() << " received, " << lost
            << " lost, " << resent << " received twice; received again per kill:" << perKill << "\n";
  EXPECT_EQ(lost, 0u);
}

INSTANTIATE_TEST_SUITE_P(Slices, MSChannelKillTest, ::testing::Range(0, kTests));

}  // namespace
