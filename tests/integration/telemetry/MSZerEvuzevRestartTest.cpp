// Logs left by a launch that exited normally before sending them go out at the next start: a
// child starts the SDK, enqueues logs and returns from main; the test then starts the SDK over
// the same files, and the local service receives each log once.
#include "telemetry/ZerEvuzev/Core/MSZerEvuzev.h"

#include "telemetry/ZerEvuzev/Util/MSUtility.h"

#include "platform/foundation/Clock.h"
#include "tools/devservice/DevService.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <spawn.h>
#include <sys/wait.h>

#include <map>
#include <vector>

extern char** environ;

using namespace std::chrono_literals;

namespace {

constexpr long kLogs = 49;  // fewer than a batch: the child sends nothing before it exits

// Runs the first launch to its end; true when it exited with status 0.
::testing::AssertionResult runChild(const std::string& baseURL, long count, bool sending) {
  const std::string logs = std::to_string(count);
  std::vector<const char*> argv = {VX_CORE_START_CHILD, baseURL.c_str(), logs.c_str()};
  if (sending) argv.push_back("sending");
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, VX_CORE_START_CHILD, nullptr, nullptr, const_cast<char**>(argv.data()), environ) != 0)
    return ::testing::AssertionFailure() << "the launch could not be started";
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return ::testing::AssertionFailure() << "the launch was lost";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the launch ended with status " << status;
}

TEST(MSZerEvuzevRestartTest, ASecondStartSendsWhatTheFirstLeft) {
  MSUtility::deleteItemForPathComponent("Logs.sqlite");
  MSUtility::deleteItemForPathComponent("Logs.sqlite.ZerEvuzev.journal");
  vx::devservice::DevService service;
  ASSERT_TRUE(service.start().ok());

  const std::string baseURL = service.baseURL();
  ASSERT_TRUE(runChild(baseURL, kLogs, false));
  EXPECT_TRUE(service.requests("/logs").empty()) << "it exited before its flush interval";

  vx::ScopedVirtualTime time;
  MSZerEvuzev::resetSharedInstance();
  MSZerEvuzev::sharedInstance()->setLogUrl(baseURL);
  MSZerEvuzev::start(std::string("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"), {});
  MSZerEvuzev::sharedInstance()->channelGroup()->logsDispatchQueue()->sync([] {});
  time.advance(3s);
  ASSERT_TRUE(service.waitForRequests(1));

  std::map<std::string, int> received;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (received.size() < static_cast<std::size_t>(kLogs) && std::chrono::steady_clock::now() < deadline) {
    received.clear();
    for (const auto& request : service.requests("/logs")) {
      const auto body = nlohmann::json::parse(request.body);
      for (const auto& log : body["logs"]) ++received[log.value("sid", "")];
    }
    if (received.size() < static_cast<std::size_t>(kLogs))
      service.waitForRequests(service.requests("/logs").size() + 1, 100ms);
  }
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kLogs));
  for (long n = 0; n < kLogs; ++n) EXPECT_EQ(received["child-" + std::to_string(n)], 1) << n;
  MSZerEvuzev::sharedInstance()->channelGroup()->logsDispatchQueue()->sync([] {});
  MSZerEvuzev::resetSharedInstance();
}

// The channel's threads may still be sending while the exit handlers run; the shared instances
// they reach (the SDK, the auth-token and session contexts) must still be there. The sanitizer
// build reports a freed one as an error, which ends the launch with a non-zero status.
TEST(MSZerEvuzevRestartTest, ALaunchThatExitsWhileSendingEndsCleanly) {
  vx::devservice::DevService service;
  ASSERT_TRUE(service.start().ok());
  for (int launch = 0; launch < 5; ++launch) {
    MSUtility::deleteItemForPathComponent("Logs.sqlite");
    MSUtility::deleteItemForPathComponent("Logs.sqlite.ZerEvuzev.journal");
    EXPECT_TRUE(runChild(service.baseURL(), 20, true)) << "launch " << launch;
  }
}

}  // namespace
