// The process the analytics kill test starts over and over: it starts the SDK with the analytics
// service against the local service (recovering what the last, killed run left), under the
// install id it is given, then tracks events "n-<k>" for k in [first, first + count) from
// `threads` threads, writing each k to a pipe once its trackEvent has returned. It then waits to
// be ended with SIGKILL while the unit sends.
//
//   telemetry_analytics_kill_child <service base URL> <install id> <first> <count> <threads> <pipe fd>
#include "telemetry/ZerEvuzev/Context/MSUserDefaults.h"
#include "telemetry/ZerEvuzev/Core/MSZerEvuzev.h"
#include "telemetry/ZerEvuzevAnalytics/MSAnalytics.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: " << argv[0] << " <base URL> <install id> <first> <count> <threads> <pipe fd>\n";
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const long first = std::strtol(argv[3], nullptr, 10);
  const long count = std::strtol(argv[4], nullptr, 10);
  const long threads = std::strtol(argv[5], nullptr, 10);
  const int fd = static_cast<int>(std::strtol(argv[6], nullptr, 10));

  // Each run names itself in every request it sends, so the test knows which run sent what.
  MSUserDefaults::shared()->setObject(vx::Value(std::string(argv[2])), MSZerEvuzev::kMSInstallIdKey);
  MSZerEvuzev::sharedInstance()->setLogUrl(argv[1]);
  MSZerEvuzev::start(std::string("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"), {MSAnalytics::sharedInstance()});

  std::atomic<long> next{first};
  std::vector<std::thread> trackers;
  for (long t = 0; t < threads; ++t) {
    trackers.emplace_back([&] {
      for (long n = next++; n < first + count; n = next++) {
        // No properties: the unit's validation fills them in after the log was journaled.
        MSAnalytics::trackEvent("n-" + std::to_string(n));
        if (::write(fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) std::_Exit(3);
      }
    });
  }
  for (auto& tracker : trackers) tracker.join();
  for (;;) ::pause();
}
