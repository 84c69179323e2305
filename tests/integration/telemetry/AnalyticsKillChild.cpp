// The process the analytics kill test starts over and over: it starts the SDK with the analytics
// service against the local service (recovering what the last, killed run left), under the
// install id it is given, then tracks events "n-<k>" for k in [first, first + count) from
// `threads` threads, writing each k to a pipe once its trackEvent has returned. It then waits to
// be ended with SIGKILL while the unit sends.
//
// With "fulldisk" after the pipe, one thread tracks with sending paused: `count` events stored,
// then 20 while no file of the process may grow past the database's size (a full disk: the
// database cannot take them, the journal can), then `count` more once room is back, and waits.
//
//   telemetry_analytics_kill_child <service base URL> <install id> <first> <count> <threads> <pipe fd> [fulldisk]
#include "telemetry/ZerEvuzev/Context/MSUserDefaults.h"
#include "telemetry/ZerEvuzev/Core/MSZerEvuzev.h"
#include "telemetry/ZerEvuzev/Storage/MSLogDBStorage.h"
#include "telemetry/ZerEvuzev/Util/MSUtility.h"
#include "telemetry/ZerEvuzevAnalytics/MSAnalytics.h"

#include "tests/support/ReportingChild.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

void track(long n, int fd) {
  MSAnalytics::trackEvent("n-" + std::to_string(n));
  if (!vx::test::reportNumber(fd, n)) std::_Exit(3);
}

void drain() {
  MSZerEvuzev::sharedInstance()->channelGroup()->logsDispatchQueue()->sync([] {});
}

// Tracks around a full disk (see above); returns when every event was tracked.
int trackAroundAFullDisk(long first, long count, int fd) {
  constexpr long kOnFullDisk = 20;
  MSAnalytics::pause();
  long n = first;
  for (; n < first + count; ++n) track(n, fd);
  drain();

  struct stat database {};
  const auto path = MSUtility::fullURLForPathComponent(MSLogDBStorage::kMSDBFileName);
  if (!path || ::stat(path->c_str(), &database) != 0) return 4;
  rlimit room{};
  ::getrlimit(RLIMIT_FSIZE, &room);
  rlimit full = room;
  full.rlim_cur = static_cast<rlim_t>(database.st_size);
  std::signal(SIGXFSZ, SIG_IGN);
  if (::setrlimit(RLIMIT_FSIZE, &full) != 0) return 5;
  for (; n < first + count + kOnFullDisk; ++n) track(n, fd);
  drain();
  if (::setrlimit(RLIMIT_FSIZE, &room) != 0) return 6;

  for (; n < first + 2 * count + kOnFullDisk; ++n) track(n, fd);
  drain();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && !(argc == 8 && std::string(argv[7]) == "fulldisk")) {
    std::cerr << "usage: " << argv[0] << " <base URL> <install id> <first> <count> <threads> <pipe fd> [fulldisk]\n";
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

  if (argc == 8) {
    if (const int failed = trackAroundAFullDisk(first, count, fd)) return failed;
    for (;;) ::pause();
  }

  std::atomic<long> next{first};
  std::vector<std::thread> trackers;
  for (long t = 0; t < threads; ++t) {
    trackers.emplace_back([&] {
      for (long n = next++; n < first + count; n = next++) {
        // No properties: the unit's validation fills them in after the log was journaled.
        track(n, fd);
      }
    });
  }
  for (auto& tracker : trackers) tracker.join();
  for (;;) ::pause();
}
