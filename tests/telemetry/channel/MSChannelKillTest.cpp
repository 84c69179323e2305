// Nothing lost, nothing sent twice: a child enqueues and sends logs in a loop and is killed with
// SIGKILL at random points, 50 times, each run recovering what the last one left; a last start
// sends the rest. Counted by log (session id) at the local service: every log whose enqueue had
// returned arrived; no run sent a log twice; and a log arrived again in a later run only when its
// batch was still unacknowledged at a kill (the service had it, the killed child never heard the
// 200: no client can know that batch arrived), at most one batch's worth per kill and never more
// than a run's pending-batch limit.
//
// Each run sends its own install id, so every container is put to the run that sent it even when
// the service records a killed run's last request after the next run has begun.
#include "support/ReportingChild.h"
#include "telemetry/channel/ChannelTestSupport.h"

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

constexpr int kKills = 50;
constexpr std::size_t kPendingBatchesLimit = 3;  // as the child's unit is configured
constexpr std::size_t kBatchSize = 10;

TEST(MSChannelKillTest, KilledRunsLoseNoLogAndResendOnlyWhatWasOnTheWire) {
  vx::devservice::DevService service;
  ASSERT_TRUE(service.start().ok());
  const std::string database = "kill.sqlite";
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
  auto unit = MSChannelUnitDefault::make(ingestion, storage,
                                         std::make_shared<MSChannelUnitConfiguration>("kill", 1, 3, 10, 3), queue);
  const auto allReceived = [&] {
    std::set<std::string> sids;
    for (const auto& sid : receivedSids(service)) sids.insert(sid);
    return std::all_of(returned.begin(), returned.end(),
                       [&](long n) { return sids.count("n-" + std::to_string(n)) != 0; });
  };
  while (!allReceived() && service.waitForRequests(service.requests("/logs").size() + 1, 20s)) {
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
  const auto requests = service.requests("/logs");
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto installId = requests[i].header("Install-ID").value_or("");
    const auto run = runOfInstallId.find(installId);
    ASSERT_NE(run, runOfInstallId.end()) << "container " << i << " came from no run: \"" << installId << "\"";
    const auto body = nlohmann::json::parse(requests[i].body, nullptr, false);
    ASSERT_FALSE(body.is_discarded());
    for (const auto& log : body["logs"]) receipts[log.value("sid", "")].push_back({run->second, i});
  }
  for (auto& [sid, list] : receipts) std::sort(list.begin(), list.end());

  // Per run, the containers it never heard acknowledged: those whose logs came again from a later
  // run.
  std::map<int, std::set<std::size_t>> unacknowledged;
  std::size_t lost = 0, resent = 0;
  for (long n : returned) {
    if (receipts.count("n-" + std::to_string(n)) == 0) {
      ++lost;
      ADD_FAILURE() << "n-" << n << " was enqueued but never received";
    }
  }
  for (const auto& [sid, list] : receipts) {
    for (std::size_t i = 0; i + 1 < list.size(); ++i) {
      ++resent;
      if (list[i].run == list[i + 1].run) {
        ADD_FAILURE() << sid << " sent twice by run " << list[i].run << " (containers " << list[i].container << " and "
                      << list[i + 1].container << ")";
      }
      unacknowledged[list[i].run].insert(list[i].container);
    }
  }
  std::size_t resentBatches = 0;
  for (const auto& [run, containers] : unacknowledged) {
    EXPECT_LE(containers.size(), kPendingBatchesLimit)
        << "run " << run << " had " << containers.size()
        << " delivered batches received again, more than it can have on the wire";
    resentBatches += containers.size();
  }
  std::cout << returned.size() << " logs enqueued over " << kKills << " killed runs; " << receipts.size()
            << " received, " << lost << " lost, " << resent << " received twice, from " << resentBatches
            << " batch(es) on the wire at a kill\n";
  EXPECT_EQ(lost, 0u);
  // What arrives twice is at most one batch per kill: the one whose 200 the killed run never heard.
  EXPECT_LE(resent, kKills * kBatchSize);
  EXPECT_LE(resentBatches, static_cast<std::size_t>(kKills));
}

}  // namespace
