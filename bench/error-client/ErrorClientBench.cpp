// The error-reporting client's costs on the caller's thread and with a backlog:
// - events captured per second with sending disabled: build, serialise and write to disk, as the
//   application does for every reported failure, with the bytes each event takes on disk;
// - a backlog: 1,000 and 10,000 events stored while the service was down, then a client started
//   with the local service back (in-process, real HTTP on 127.0.0.1): the time until every stored
//   event is delivered, each counted once at the service, and the ratio of the two (linear: 10);
// - the time of one capture (sendEvent) on an idle client and while a backlog of 10,000 is being
//   delivered, and their ratio (1 when the backlog costs a capture nothing).
// The figures and ratio lines are printed together at the end.
#include "reporting/error-client/PloverClient.h"

#include "tests/support/DeliveredOnceEach.h"
#include "tools/devservice/DevService.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kStorePath = "(/.*)?/api/([^/]+)/store/";
constexpr int kCapturesTimed = 200;

std::map<std::string, double>& figures() {
  static std::map<std::string, double> map;
  return map;
}

const std::string& isolatedHome() {
  static const std::string home = [] {
    std::string pattern = (fs::temp_directory_path() / "vx-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    setenv("XDG_CACHE_HOME", pattern.c_str(), 1);
    setenv("XDG_CONFIG_HOME", pattern.c_str(), 1);
    return pattern;
  }();
  return home;
}

vx::devservice::DevService& service() {
  static vx::devservice::DevService* instance = [] {
    vx::devservice::DevService::Options options;
    options.maxLoggedRequests = 40000;  // every request of the largest run stays countable
    auto* s = new vx::devservice::DevService(options);
    if (!s->start().ok()) std::abort();
    return s;
  }();
  return *instance;
}

std::string serviceDsn() { return "http://pub:sec@127.0.0.1:" + std::to_string(service().port()) + "/42"; }

std::shared_ptr<PloverClient> makeDisabledClient() {
  (void)isolatedHome();
  return PloverClient::make({{"dsn", "http://pub:sec@127.0.0.1:1/42"}, {"enabled", false}});
}

std::shared_ptr<PloverEvent> captureLikeEvent(long n) {
  auto event = std::make_shared<PloverEvent>(PloverSeverity::error);
  event->message = "Failed to load icons: The request timed out. (" + std::to_string(n) + ")";
  return event;
}

void BM_CaptureEventToDisk(benchmark::State& state) {
  auto client = makeDisabledClient();
  client->setMaxEvents(10);
  client->breadcrumbs()->addBreadcrumb(PloverBreadcrumb(PloverSeverity::info, "info"));
  for (auto _ : state) {
    auto event = std::make_shared<PloverEvent>(PloverSeverity::error);
    event->message = "Failed to load icons: The request timed out.";
    client->sendEvent(event);
  }
  std::uintmax_t bytes = 0;
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(client->fileManager()->eventsPath())) {
    bytes += entry.file_size();
    ++files;
  }
  state.SetItemsProcessed(state.iterations());
  if (files > 0) state.counters["bytes_per_event"] = static_cast<double>(bytes) / files;
  client->fileManager()->deleteAllFolders();
}
BENCHMARK(BM_CaptureEventToDisk)->Unit(benchmark::kMicrosecond);

// Stores `count` events as a client whose sends all failed would have left them (the service was
// down); their ids, for counting at the service.
std::vector<std::string> storeBacklog(long count) {
  (void)isolatedHome();
  auto writer = PloverClient::make({{"dsn", serviceDsn()}, {"enabled", false}});
  if (!writer) std::abort();
  writer->fileManager()->deleteAllFolders();
  writer = PloverClient::make({{"dsn", serviceDsn()}, {"enabled", false}});
  writer->setMaxEvents(static_cast<std::size_t>(count) + 1000);
  writer->breadcrumbs()->clear();
  writer->breadcrumbs()->addBreadcrumb(PloverBreadcrumb(PloverSeverity::info, "info"));
  std::vector<std::string> ids;
  ids.reserve(static_cast<std::size_t>(count));
  // Prepared as a capture does and written as its store does; nothing to trim below the limit.
  for (long i = 0; i < count; ++i) {
    auto event = captureLikeEvent(i);
    writer->prepareEvent(*event, true);
    if (!writer->fileManager()->writeDictionary(event->serialize(), writer->fileManager()->newEventPath())) {
      std::abort();
    }
    ids.push_back(event->eventId);
  }
  return ids;
}

// Waits until the client's passes are over and nothing is left on disk; false after ten minutes.
bool waitUntilDrained(PloverClient& client) {
  const auto deadline = Clock::now() + 600s;
  while (client.isSendingStoredEvents() ||
         !client.fileManager()->allFilesInFolder(client.fileManager()->eventsPath()).empty()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// From the start of a client with the service back to the last stored event delivered; also the
// time the start itself takes on the caller's thread.
void BM_DeliverBacklog(benchmark::State& state) {
  const long count = state.range(0);
  double seconds = 0;
  double startSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto ids = storeBacklog(count);
    service().clearRequestLog();
    state.ResumeTiming();
    const auto start = Clock::now();
    auto client = PloverClient::make({{"dsn", serviceDsn()}});
    startSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (!client || !waitUntilDrained(*client)) {
      state.SkipWithError("the backlog was not delivered");
      return;
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    state.PauseTiming();
    if (const auto wrong = vx::test::deliveredOnceEach(service(), ids); !wrong.empty()) {
      state.SkipWithError(wrong.c_str());
      return;
    }
    client->fileManager()->deleteAllFolders();
    state.ResumeTiming();
  }
  figures()["delivery of " + std::to_string(count) + " stored (s)"] = seconds / static_cast<double>(state.iterations());
  figures()["client start, " + std::to_string(count) + " stored (ms)"] =
      startSeconds * 1e3 / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_DeliverBacklog)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

// One sendEvent call on the caller's thread, with `backlog` stored events being delivered
// meanwhile (0: an idle client). Every captured event is delivered once too.
void BM_CaptureWhileBacklogDrains(benchmark::State& state) {
  const long backlog = state.range(0);
  double total = 0;
  long captures = 0;
  for (auto _ : state) {
    auto ids = storeBacklog(backlog);
    service().clearRequestLog();
    auto client = PloverClient::make({{"dsn", serviceDsn()}});
    if (!client) {
      state.SkipWithError("no client");
      return;
    }
    client->setMaxEvents(static_cast<std::size_t>(backlog) + 1000);
    for (long i = 0; i < kCapturesTimed; ++i) {
      auto event = captureLikeEvent(i);
      ids.push_back(event->eventId);
      const auto start = Clock::now();
      client->sendEvent(event);
      total += std::chrono::duration<double>(Clock::now() - start).count();
      ++captures;
      if (backlog > 0 && !client->isSendingStoredEvents()) break;  // timed only while it drains
    }
    if (!waitUntilDrained(*client)) {
      state.SkipWithError("the backlog was not delivered");
      return;
    }
    if (const auto wrong = vx::test::deliveredOnceEach(service(), ids); !wrong.empty()) {
      state.SkipWithError(wrong.c_str());
      return;
    }
    client->fileManager()->deleteAllFolders();
    state.SetIterationTime(total / static_cast<double>(captures));
  }
  figures()["capture, backlog of " + std::to_string(backlog) + " (us)"] = total / captures * 1e6;
  state.counters["captures"] = static_cast<double>(captures);
}
BENCHMARK(BM_CaptureWhileBacklogDrains)
    ->Arg(0)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  (void)isolatedHome();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  auto& f = figures();
  std::printf("\n");
  for (const auto& [name, value] : f) std::printf("%-36s %12.3f\n", name.c_str(), value);
  const auto ratio = [&](const char* label, const std::string& a, const std::string& b) {
    if (f.count(a) && f.count(b) && f[b] > 0) std::printf("%-36s %12.2f\n", label, f[a] / f[b]);
  };
  ratio("ratio delivery 10000/1000", "delivery of 10000 stored (s)", "delivery of 1000 stored (s)");
  ratio("ratio capture backlog/idle", "capture, backlog of 10000 (us)", "capture, backlog of 0 (us)");
  std::error_code ignored;
  fs::remove_all(isolatedHome(), ignored);
  return 0;
}
