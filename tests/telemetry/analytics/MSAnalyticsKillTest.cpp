// Events tracked through the analytics service reach the local service once, however the
// process is killed: a child tracks numbered events (from one thread or several) and is killed
// with SIGKILL at random points, 20 times, each run recovering what the last one left; a last run
// sends the rest. Counted by event id at the service: no event whose trackEvent returned is
// lost, no run sends an event twice, and an event arrives again only from a batch that was on
// the wire when its run was killed (the service had it, the run never heard the 200), at most
// one batch's worth per kill.
#include "telemetry/ZerEvuzev/Channel/MSChannelUnitConfiguration.h"
#include "telemetry/analytics/MSAnalyticsTestSupport.h"

#include "platform/foundation/UUID.h"
#include "tools/devservice/DevService.h"

#include "support/ReportingChild.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>

extern char** environ;

using namespace std::chrono_literals;

namespace {

constexpr int kKills = 20;
constexpr long kEventsPerRun = 200;  // killed after half of them on average: 2,000 over the runs
constexpr std::size_t kBatchSize = MSChannelUnitConfiguration::kMSDefaultBatchSizeLimit;
constexpr std::size_t kPendingBatchesLimit = MSChannelUnitConfiguration::kMSDefaultPendingBatchesLimit;

void killAndReap(const vx::test::ReportingChild& child) {
  ::kill(child.pid, SIGKILL);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
}

// Every receipt of an event: the run that sent it and the request it came in.
struct Receipt {
  int run;
  std::size_t request;
  long number;
};

std::map<std::string, std::vector<Receipt>> receiptsById(const vx::devservice::DevService& service,
                                                         const std::map<std::string, int>& runOfInstallId) {
  std::map<std::string, std::vector<Receipt>> receipts;
  const auto requests = service.requests("/logs");
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto run = runOfInstallId.find(requests[i].header("Install-ID").value_or(""));
    const auto body = nlohmann::json::parse(requests[i].body, nullptr, false);
    if (body.is_discarded() || !body.contains("logs")) continue;
    for (const auto& log : body["logs"]) {
      if (log.value("type", "") != "event") continue;
      const std::string name = log.value("name", "");
      if (name.rfind("n-", 0) != 0) continue;
      receipts[log.value("id", "")].push_back(
          {run == runOfInstallId.end() ? -1 : run->second, i, std::strtol(name.c_str() + 2, nullptr, 10)});
    }
  }
  return receipts;
}

class MSAnalyticsKillTest : public ::testing::TestWithParam<int> {};

TEST_P(MSAnalyticsKillTest, KilledRunsLoseNoEventAndResendOnlyWhatWasOnTheWire) {
  const int threads = GetParam();
  MSDeleteLogStore();
  vx::devservice::DevService service;
  ASSERT_TRUE(service.start().ok());
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(threads) + " thread(s)");
  std::mt19937 random(seed);
  std::uniform_int_distribution<long> trackedBeforeKill(0, kEventsPerRun);

  std::set<long> returned;  // events whose trackEvent returned before the kill
  std::map<std::string, int> runOfInstallId;
  for (int run = 0; run <= kKills; ++run) {
    const std::string installId = vx::UUID::make().uuidString();
    runOfInstallId[installId] = run;
    const bool last = run == kKills;  // tracks one more event and sends everything
    const auto child = vx::test::spawnReportingChild(
        VX_ANALYTICS_KILL_CHILD, {service.baseURL(), installId, std::to_string(run * kEventsPerRun),
                                  std::to_string(last ? 1 : kEventsPerRun), std::to_string(threads), "{fd}"});
    ASSERT_GT(child.pid, 0) << "could not start " << VX_ANALYTICS_KILL_CHILD;
    const long target = last ? 1 : trackedBeforeKill(random);  // 0: killed while it starts and recovers
    long n = 0;
    for (long reported = 0; reported < target && vx::test::readReportedNumber(child.readFd, n); ++reported)
      returned.insert(n);
    if (last) {
      const auto received = [&] {
        std::set<long> numbers;
        for (const auto& [id, list] : receiptsById(service, runOfInstallId)) numbers.insert(list.front().number);
        return std::includes(numbers.begin(), numbers.end(), returned.begin(), returned.end());
      };
      // Waits for each new request until every returned event has arrived (or no request comes).
      while (!received() && service.waitForRequests(service.requests("/logs").size() + 1, 30s)) {
      }
    }
    killAndReap(child);
    while (vx::test::readReportedNumber(child.readFd, n)) returned.insert(n);  // reported before it died
    ::close(child.readFd);
  }

  const auto receipts = receiptsById(service, runOfInstallId);
  std::set<long> received;
  std::size_t duplicates = 0;
  std::map<int, std::set<std::size_t>> resentRequests;  // per run, its requests whose events came again
  for (const auto& [id, list] : receipts) {
    received.insert(list.front().number);
    for (std::size_t i = 0; i + 1 < list.size(); ++i) {
      ++duplicates;
      EXPECT_NE(list[i].run, list[i + 1].run)
          << "event " << list[i].number << " (" << id << ") sent twice by run " << list[i].run;
      resentRequests[list[i].run].insert(list[i].request);
    }
  }
  std::size_t lost = 0;
  for (long n : returned) {
    if (received.count(n) == 0) ++lost;
  }
  std::size_t resentBatches = 0;
  for (const auto& [run, requests] : resentRequests) {
    EXPECT_LE(requests.size(), kPendingBatchesLimit)
        << "run " << run << " had more batches resent than it can have on the wire";
    resentBatches += requests.size();
  }
  std::cout << returned.size() << " events tracked over " << kKills << " killed runs (" << threads
            << " thread(s)): " << received.size() << " received, " << lost << " lost, " << duplicates
            << " received twice, from " << resentBatches << " batch(es) on the wire at a kill\n";
  EXPECT_EQ(lost, 0u);
  EXPECT_LE(duplicates, kKills * kBatchSize) << "more than one batch per kill arrived twice";
  EXPECT_LE(resentBatches, static_cast<std::size_t>(kKills)) << "more than one batch per kill arrived twice";
  MSDeleteLogStore();
}

INSTANTIATE_TEST_SUITE_P(Threads, MSAnalyticsKillTest, ::testing::Values(1, 4));

}  // namespace
