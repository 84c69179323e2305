// The common-schema mirroring tests' set-up: logs with target tokens, and a fixture that starts
// from a fresh SDK, analytics service and ticket cache and leaves them so.
#pragma once

#include "telemetry/ZerEvuzev/Core/MSZerEvuzev.h"
#include "telemetry/ZerEvuzev/Ingestion/MSTicketCache.h"
#include "telemetry/ZerEvuzev/Model/CommonSchema/MSCommonSchemaLog.h"
#include "telemetry/ZerEvuzevAnalytics/MSAnalytics.h"
#include "telemetry/support/MSTelemetryTestSupport.h"

#include "platform/foundation/Clock.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

inline std::shared_ptr<MSCommonSchemaLog> csLog(const std::string& name, const std::string& token) {
  auto log = MSTestTokenLog(name, {token})->toCommonSchemaLogForTargetToken(token, 0);
  log->name = name;
  return log;
}

class MSUniCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MSZerEvuzev::resetSharedInstance();
    MSAnalytics::resetSharedInstance();
    MSUserDefaults::shared()->removeObjectForKey("MSZerEvuzevIsEnabled");
    MSUserDefaults::shared()->removeObjectForKey("kMSAnalyticsIsEnabledKey");
    MSTicketCache::sharedInstance().clearCache();
  }
  void TearDown() override {
    if (auto group = MSZerEvuzev::sharedInstance()->channelGroup()) group->logsDispatchQueue()->sync([] {});
    MSZerEvuzev::resetSharedInstance();
    MSAnalytics::resetSharedInstance();
    MSTicketCache::sharedInstance().clearCache();
    MSLogger::resetForTesting();
  }
};
