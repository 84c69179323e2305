// Events tracked through the analytics service reach the local service once, however the
// process is killed: a child tracks numbered events (from one thread or several) and is killed
// with SIGKILL at random points, 20 times, each run recovering what the last one left; a last run
// sends the rest. Counted by event id at the service: no event whose trackEvent returned is
// lost, no run sends an event twice, and an event arrives again only from a batch that was on
// the wire when its run was killed (the service had it, the run never heard the 200), and then
// with every other event of that batch.
//
// The analytics unit keeps up to 3 batches in flight (its pending-batch limit), so a kill can
// land with up to 3 batches answered by the service and not yet by the run: that is the bound
// per kill. (The channel kill test configures one batch in flight and holds each kill to it.)
//
// And a full disk loses nothing the client accepted: a run stores events with sending paused,
// tracks more while the database cannot grow (its journal can), tracks more once room is back
// and is killed; the next run delivers every one of them, once.
#include "telemetry/ZerEvuzev/Channel/MSChannelUnitConfiguration.h"
#include "telemetry/ZerEvuzevAnalytics/MSAnalyticsTestSupport.h"

#include "platform/foundation/UUID.h"
#include "tools/devservice/DevService.h"

#include "support/ReportingChild.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

// Waits for request after request until every event in `returned` has arrived, however long the
// runs take on a busy machine. The guard on each wait only keeps a run that will never send again
// from hanging the test (the count then shows what was lost). The requests are counted before
// the check, so one arriving during it ends the wait at once.
void waitUntilReceived(const vx::devservice::DevService& service, const std::map<std::string, int>& runOfInstallId,
                       const std::set<long>& returned) {
  const auto received = [&] {
    std::set<long> numbers;
    for (const auto& [id, list] : receiptsById(service, runOfInstallId)) numbers.insert(list.front().number);
    return std::includes(numbers.begin(), numbers.end(), returned.begin(), returned.end());
  };
  for (;;) {
    const std::size_t seen = service.requests("/logs").size();
    if (received() || !service.waitForRequests(seen + 1, 300s)) break;
  }
}

struct Figures {
  std::size_t received = 0, lost = 0, duplicates = 0, resentBatches = 0;
  std::string perKill;  // " <batches>/<events>" received again, for each killed run in order
};

// Checks the receipts against the events whose trackEvent returned, over runs 0..runs-1 (the last
// one not killed): none lost, none sent twice by one run, and per run at most the pending-batch
// limit of its batches received again, each of them whole.
Figures checkReceipts(const std::map<std::string, std::vector<Receipt>>& receipts, const std::set<long>& returned,
                      int runs) {
  Figures figures;
  std::set<long> received;
  std::map<std::size_t, std::set<std::string>> eventsOfRequest;
  std::map<int, std::set<std::size_t>> resentRequests;  // per run, its requests whose events came again
  std::map<int, std::set<std::string>> resentEvents;    // per run, the events that came again
  for (const auto& [id, arrivals] : receipts) {
    // By run: a killed run's last request may reach the service after the next run's first.
    auto list = arrivals;
    std::sort(list.begin(), list.end(), [](const Receipt& a, const Receipt& b) {
      return std::tie(a.run, a.request) < std::tie(b.run, b.request);
    });
    received.insert(list.front().number);
    for (const auto& receipt : list) {
      EXPECT_GE(receipt.run, 0) << "event " << receipt.number << " came from no run";
      eventsOfRequest[receipt.request].insert(id);
    }
    for (std::size_t i = 0; i + 1 < list.size(); ++i) {
      ++figures.duplicates;
      EXPECT_LT(list[i].run, list[i + 1].run)
          << "event " << list[i].number << " (" << id << ") sent twice by run " << list[i].run;
      resentRequests[list[i].run].insert(list[i].request);
      resentEvents[list[i].run].insert(id);
    }
  }
  for (long n : returned) {
    if (received.count(n) == 0) {
      if (++figures.lost <= 5) ADD_FAILURE() << "n-" << n << " was tracked but never received";
    }
  }
  for (const auto& [run, requests] : resentRequests) {
    EXPECT_LT(run, runs - 1) << "the last run was not killed, yet its events came again";
    EXPECT_LE(requests.size(), kPendingBatchesLimit)
        << "run " << run << " had " << requests.size() << " batches received again, more than it can have in flight";
    std::set<std::string> whole;
    for (std::size_t request : requests) whole.insert(eventsOfRequest[request].begin(), eventsOfRequest[request].end());
    EXPECT_EQ(resentEvents[run], whole) << "run " << run << ": what came again is not whole batches";
    figures.resentBatches += requests.size();
  }
  for (int run = 0; run + 1 < runs; ++run) {
    const auto requests = resentRequests.find(run);
    const auto events = resentEvents.find(run);
    figures.perKill += " " + std::to_string(requests == resentRequests.end() ? 0 : requests->second.size()) + "/" +
                       std::to_string(events == resentEvents.end() ? 0 : events->second.size());
  }
  figures.received = received.size();
  return figures;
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
    if (last) waitUntilReceived(service, runOfInstallId, returned);
    killAndReap(child);
    while (vx::test::readReportedNumber(child.readFd, n)) returned.insert(n);  // reported before it died
    ::close(child.readFd);
  }

  const auto figures = checkReceipts(receiptsById(service, runOfInstallId), returned, kKills + 1);
  std::cout << kKills << " kills, " << threads << " thread(s): " << returned.size() << " events tracked, "
            << figures.received << " received, " << figures.lost << " lost, " << figures.duplicates
            << " received twice; received again per kill (batches/events):" << figures.perKill << "\n";
  EXPECT_EQ(figures.lost, 0u);
  EXPECT_LE(figures.duplicates, kKills * kBatchSize) << "more than one batch per kill arrived twice";
  EXPECT_LE(figures.resentBatches, static_cast<std::size_t>(kKills)) << "more than one batch per kill arrived twice";
  MSDeleteLogStore();
}

INSTANTIATE_TEST_SUITE_P(Threads, MSAnalyticsKillTest, ::testing::Values(1, 4));

TEST(MSAnalyticsFullDiskTest, EventsTrackedAroundAFullDiskAreDeliveredAfterAKill) {
  constexpr long kStored = 100;  // before the disk is full, and again after
  constexpr long kOnFullDisk = 20;
  MSDeleteLogStore();
  vx::devservice::DevService service;
  ASSERT_TRUE(service.start().ok());
  std::map<std::string, int> runOfInstallId;
  std::set<long> returned;
  for (int run = 0; run < 2; ++run) {
    const std::string installId = vx::UUID::make().uuidString();
    runOfInstallId[installId] = run;
    std::vector<std::string> arguments{
        service.baseURL(), installId, std::to_string(run * 1000), std::to_string(run == 0 ? kStored : 1), "1", "{fd}"};
    if (run == 0) arguments.emplace_back("fulldisk");
    const auto child = vx::test::spawnReportingChild(VX_ANALYTICS_KILL_CHILD, arguments);
    ASSERT_GT(child.pid, 0) << "could not start " << VX_ANALYTICS_KILL_CHILD;
    const long expected = run == 0 ? 2 * kStored + kOnFullDisk : 1;
    long n = 0;
    for (long reported = 0; reported < expected && vx::test::readReportedNumber(child.readFd, n); ++reported)
      returned.insert(n);
    ASSERT_EQ(returned.size(), static_cast<std::size_t>(run == 0 ? expected : expected + 2 * kStored + kOnFullDisk))
        << "run " << run << " ended early";
    if (run == 0) {
      // Only events wait while paused: the start's own log may go once its channel's interval passes.
      EXPECT_TRUE(receiptsById(service, runOfInstallId).empty()) << "events were sent while sending was paused";
    } else {
      // The next start stores what the journal kept and sends everything.
      waitUntilReceived(service, runOfInstallId, returned);
    }
    killAndReap(child);
    ::close(child.readFd);
  }

  const auto receipts = receiptsById(service, runOfInstallId);
  std::size_t lost = 0, twice = 0;
  for (long n : returned) {
    std::size_t times = 0;
    for (const auto& [id, list] : receipts) {
      if (list.front().number == n) times += list.size();
    }
    if (times == 0 && ++lost <= 5) ADD_FAILURE() << "n-" << n << " was tracked but never received";
    if (times > 1) ++twice;
  }
  std::cout << returned.size() << " events tracked (" << kOnFullDisk << " of them on a full disk), 1 kill: " << lost
            << " lost, " << twice << " received twice\n";
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(twice, 0u) << "nothing was on the wire at the kill";
  MSDeleteLogStore();
}

}  // namespace
