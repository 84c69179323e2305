// Events captured per second with sending disabled: build, serialise and write to disk, as the
// application does for every reported failure. Also reports the bytes each event takes on disk.
#include "reporting/error-client/PloverClient.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace {

std::shared_ptr<PloverClient> makeDisabledClient() {
  static const auto home = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "vx-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    setenv("XDG_CACHE_HOME", pattern.c_str(), 1);
    setenv("XDG_CONFIG_HOME", pattern.c_str(), 1);
    return pattern;
  }();
  (void)home;
  return PloverClient::make({{"dsn", "http://pub:sec@127.0.0.1:1/42"}, {"enabled", false}});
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
  for (const auto& entry : std::filesystem::directory_iterator(client->fileManager()->eventsPath())) {
    bytes += entry.file_size();
    ++files;
  }
  state.SetItemsProcessed(state.iterations());
  if (files > 0) state.counters["bytes_per_event"] = static_cast<double>(bytes) / files;
  client->fileManager()->deleteAllFolders();
}
BENCHMARK(BM_CaptureEventToDisk)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
