// Common-schema mirroring: twin units, per-tenant numbering under concurrent enqueueing,
// filtering and name rules, the ticket cache, and logs with target tokens that reach the local
// service's common-schema endpoint.
#include "telemetry/ZerEvuzev/Channel/MSUniCollectorChannelDelegate.h"
#include "telemetry/ZerEvuzev/Core/MSZerEvuzev.h"
#include "telemetry/ZerEvuzev/Ingestion/MSHttpUtil.h"
#include "telemetry/ZerEvuzev/Ingestion/MSTicketCache.h"
#include "telemetry/ZerEvuzev/Ingestion/MSUniCollectorIngestion.h"
#include "telemetry/ZerEvuzev/Ingestion/MSZEErrors.h"
#include "telemetry/ZerEvuzev/Util/MSUtility.h"
#include "telemetry/ZerEvuzevAnalytics/MSAnalytics.h"
#include "telemetry/ZerEvuzev/Channel/UniCollectorTestSupport.h"
#include "telemetry/support/MSTelemetryTestSupport.h"

#include "platform/foundation/Clock.h"
#include "platform/security/Gzip.h"
#include "tools/devservice/DevService.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <thread>

using namespace std::chrono_literals;

namespace {

// The analytics unit's flush interval of 7 is passed on to its twin. The twin's group id is the
// unit's id with "/one" appended. The twin gets no twin of its own, so no "Analytics/one/one" unit
// exists, and the channel group holds the very object the delegate returns.
TEST_F(MSUniCollectorTest, EachOrdinaryUnitGetsOneTwinWithItsFlushInterval) {
  auto analytics = MSAnalytics::sharedInstance();
  analytics->setFlushInterval(7);
  MSZerEvuzev::start(std::string("target=") + kMSTestTokenA, {analytics});
  auto sdk = MSZerEvuzev::sharedInstance();
  auto delegate = sdk->uniCollectorChannelDelegate();
  ASSERT_TRUE(delegate);
  // The lookup takes the ordinary unit's group id. Asking with the twin's own id, "Analytics/one",
  // returns nothing, as the check below shows.
  auto twin = delegate->uniCollectorChannelForGroupId("Analytics");
  ASSERT_TRUE(twin);
  EXPECT_EQ(twin->configuration().groupId(), "Analytics/one");
  EXPECT_EQ(twin->configuration().flushInterval(), 7u);
  EXPECT_TRUE(delegate->uniCollectorChannelForGroupId("ZerEvuzev")) << "the core unit has a twin too";
  EXPECT_FALSE(delegate->uniCollectorChannelForGroupId("Analytics/one"));
  EXPECT_FALSE(sdk->channelGroup()->channelUnitForGroupId("Analytics/one/one"));
  EXPECT_EQ(sdk->channelGroup()->channelUnitForGroupId("Analytics/one"), twin);
}

// channelPrepareLog numbers logs per iKey. The three token-A logs get seq 1, 2 and 3 under one
// epoch, while the token-B log starts again at 1 under a different epoch. Every log carries the
// delegate's install id.
TEST_F(MSUniCollectorTest, TenantsAreNumberedFromOneAndAGroupWipeStartsANewEpoch) {
  const auto installId = vx::UUID::make();
  MSUniCollectorChannelDelegate delegate(installId, std::nullopt);
  EXPECT_EQ(delegate.baseUrl(), MSUniCollectorChannelDelegate::kMSUniCollectorDefaultBaseUrl);
  std::vector<std::shared_ptr<MSCommonSchemaLog>> logs;
  for (int i = 0; i < 3; ++i) logs.push_back(csLog("eventName", kMSTestTokenA));
  logs.push_back(csLog("eventName", kMSTestTokenB));
  for (const auto& log : logs) delegate.channelPrepareLog(nullptr, log);
  EXPECT_EQ(logs[0]->ext->sdkExt->seq, 1);
  EXPECT_EQ(logs[1]->ext->sdkExt->seq, 2);
  EXPECT_EQ(logs[2]->ext->sdkExt->seq, 3);
  EXPECT_EQ(logs[0]->ext->sdkExt->epoch, logs[2]->ext->sdkExt->epoch);
  EXPECT_EQ(logs[3]->ext->sdkExt->seq, 1);
  EXPECT_NE(logs[3]->ext->sdkExt->epoch, logs[0]->ext->sdkExt->epoch);
  EXPECT_EQ(logs[0]->ext->sdkExt->installId, installId);

  // A disabled unit is not the group: the numbers stay.
  auto group = MSChannelGroupDefault::make(vx::UUID::make(), "http://127.0.0.1:9");
  // Disabling an ordinary unit, even with deletion (third argument true), is not a group wipe, so
  // token A's counter stays at 3.
  auto unit = group->addChannelUnitWithConfiguration(std::make_shared<MSChannelUnitConfiguration>("Unit"));
  delegate.channelDidSetEnabled(unit.get(), false, true);
  EXPECT_EQ(delegate.epochAndSeqForIKey(*logs[0]->iKey)->seq, 3u);
  // Disabling the group without deletion keeps the counter. The call with deletion that follows
  // clears it, so the next token-A log restarts at seq 1 in a new epoch.
  delegate.channelDidSetEnabled(group.get(), false, false);
  EXPECT_TRUE(delegate.epochAndSeqForIKey(*logs[0]->iKey)) << "disabled without deletion";
  delegate.channelDidSetEnabled(group.get(), false, true);
  auto next = csLog("eventName", kMSTestTokenA);
  delegate.channelPrepareLog(nullptr, next);
  EXPECT_EQ(next->ext->sdkExt->seq, 1);
  EXPECT_NE(next->ext->sdkExt->epoch, logs[0]->ext->sdkExt->epoch);
  // Waits until everything already queued on the group's log queue has run, before the group goes
  // out of scope.
  group->logsDispatchQueue()->sync([] {});
}

// Logs of one tenant enqueued from several threads at once: every number from 1 to N exactly once.
TEST_F(MSUniCollectorTest, ConcurrentNumberingGivesEachSequenceNumberOnce) {
  // Four threads each prepare 250 token-A logs at the same time, all on one shared delegate and so
  // on one tenant counter.
  MSUniCollectorChannelDelegate delegate(vx::UUID::make(), std::nullopt);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 250;
  std::vector<std::vector<std::shared_ptr<MSCommonSchemaLog>>> logs(kThreads);
  for (auto& batch : logs) {
    for (int i = 0; i < kPerThread; ++i) batch.push_back(csLog("eventName", kMSTestTokenA));
  }
  std::vector<std::thread> threads;
  for (auto& batch : logs) {
    threads.emplace_back([&delegate, &batch] {
      for (const auto& log : batch) delegate.channelPrepareLog(nullptr, log);
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::int64_t> seen;
  std::set<std::string> epochs;
  for (const auto& batch : logs) {
    for (const auto& log : batch) {
      seen.insert(log->ext->sdkExt->seq);
      epochs.insert(*log->ext->sdkExt->epoch);
    }
  }
  // 1000 distinct values whose smallest is 1 and largest is 1000 can only be every number from 1
  // to 1000, each exactly once.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(*seen.begin(), 1);
  EXPECT_EQ(*seen.rbegin(), kThreads * kPerThread);
  // A single epoch shows that concurrent first use of the tenant did not start two numbering runs.
  EXPECT_EQ(epochs.size(), 1u);
}

// The table gives the rule's bounds. A missing or empty name fails. Otherwise 4 to 100 characters
// pass. A leading dot or underscore, a trailing dot, a doubled dot or a hyphen fails, and so do
// "abc" and 101 characters.
TEST_F(MSUniCollectorTest, LogNamesFollowTheRule) {
  MSLogRecorder recorder(MSLogLevel::Error);
  const struct {
    std::optional<std::string> name;
    bool valid;
  } cases[] = {
      {std::nullopt, false},
      {"", false},
      {"a", false},
      {"abc", false},
      {"abc.", false},
      {"abcd", true},
      {"a.b.c_d", true},
      {"a..bc", false},
      {"_abc", false},
      {".abc", false},
      {"ab-cd", false},
      {std::string(100, 'a'), true},
      {std::string(101, 'a'), false},
      {std::string(200000, 'a'), false},
      {"caf\xc3\xa9x", false},
  };
  // The failure message shows at most 20 characters, so the 200000-character case stays readable.
  for (const auto& c : cases) {
    EXPECT_EQ(MSUniCollectorChannelDelegate::validateLogName(c.name), c.valid)
        << (c.name ? c.name->substr(0, 20) : "(none)");
  }
  // Exactly the two cases that are nullopt or empty log the "nil or empty" message. The other
  // rejections log the pattern message at least once.
  EXPECT_EQ(recorder.count("Log validation failed. Name must not be nil or empty."), 2u);
  EXPECT_GE(recorder.count("Log validation failed. Name must match"), 1u);
}

// An ordinary unit keeps a plain log but filters any log with a target token, whether or not it is
// already in common schema. The twin keeps a common-schema log with a valid name and drops one
// named "ab", which fails validateLogName.
TEST_F(MSUniCollectorTest, FilteringKeepsTokenLogsOutOfOrdinaryUnits) {
  MSUniCollectorChannelDelegate delegate(vx::UUID::make(), std::nullopt);
  auto group = MSChannelGroupDefault::make(vx::UUID::make(), "http://127.0.0.1:9");
  auto ordinary = group->addChannelUnitWithConfiguration(std::make_shared<MSChannelUnitConfiguration>("Unit"));
  auto twin = group->addChannelUnitWithConfiguration(std::make_shared<MSChannelUnitConfiguration>("Unit/one"));
  auto plain = MSTestTokenLog("plainLog", {});
  auto withToken = MSTestTokenLog("tokenLog", {kMSTestTokenA});
  EXPECT_FALSE(delegate.channelUnitShouldFilterLog(ordinary.get(), plain));
  EXPECT_TRUE(delegate.channelUnitShouldFilterLog(ordinary.get(), withToken));
  EXPECT_TRUE(delegate.channelUnitShouldFilterLog(ordinary.get(), csLog("goodName", kMSTestTokenA)));
  EXPECT_FALSE(delegate.channelUnitShouldFilterLog(twin.get(), csLog("goodName", kMSTestTokenA)));
  EXPECT_TRUE(delegate.channelUnitShouldFilterLog(twin.get(), csLog("ab", kMSTestTokenA)));
  // shouldSendLogToUniCollector is true for the token log. It is false both for the plain log and
  // for a log already converted to common schema.
  EXPECT_TRUE(MSUniCollectorChannelDelegate::shouldSendLogToUniCollector(withToken));
  EXPECT_FALSE(MSUniCollectorChannelDelegate::shouldSendLogToUniCollector(plain));
  EXPECT_FALSE(MSUniCollectorChannelDelegate::shouldSendLogToUniCollector(csLog("goodName", kMSTestTokenA)));
  group->logsDispatchQueue()->sync([] {});
}

// Four threads run 500 rounds each over ten keys, setting, reading and sometimes removing tickets,
// so operations on the same keys overlap. Afterwards single-threaded checks confirm that set,
// remove-by-nullopt and clearCache still behave.
TEST_F(MSUniCollectorTest, TheTicketCacheIsSafeFromManyThreads) {
  auto& cache = MSTicketCache::sharedInstance();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string key = "key" + std::to_string(i % 10);
        cache.setTicket("p:" + std::to_string(t), key);
        (void)cache.ticketFor(key);
        // i % 50 == 0 holds for i = 0, 50, …, 450, which is ten removals per thread. Each of them
        // removes "key0", since every multiple of 50 is also a multiple of 10.
        if (i % 50 == 0) cache.setTicket(std::nullopt, key);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The concurrent phase used only key0 to key9, so "k" holds no ticket here.
  cache.setTicket("d:ticket", "k");
  EXPECT_EQ(cache.ticketFor("k"), "d:ticket");
  cache.setTicket(std::nullopt, "k");
  EXPECT_FALSE(cache.ticketFor("k"));
  cache.setTicket("d:ticket", "k");
  cache.clearCache();
  EXPECT_FALSE(cache.ticketFor("k"));
}

}  // namespace
