// How fast the channel pipeline moves logs, on a real "Logs.sqlite" and the local service:
// - the enqueue call on the caller's thread (stamping, validation, the journal's append; the
//   disk is never waited for);
// - logs per second from enqueue to committed row (a paused unit, so nothing is sent);
// - logs per second end to end, from enqueue to the 200 that deletes them, with the default
//   configuration (batches of 50, 3 s, 3 in flight) and the default ingestion;
// - beside them, the store's own save rate in the same run.
// The rates are printed together at the end.
#include "bench/telemetry/BenchFiles.h"
#include "bench/telemetry/EventSizedLog.h"
#include "bench/telemetry/LocalService.h"
#include "telemetry/ZerEvuzev/Channel/MSChannelGroupDefault.h"
#include "telemetry/ZerEvuzev/Ingestion/MSZerEvuzevIngestion.h"
#include "telemetry/ZerEvuzev/Storage/MSLogDBStorage.h"
#include "telemetry/ZerEvuzev/Util/MSUtility.h"

#include "platform/foundation/UUID.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kAppSecret = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr long kLogsPerRound = 1000;

std::map<std::string, double>& rates() {
  static std::map<std::string, double> map;
  return map;
}

// Counts the logs the service acknowledged.
class SentCounter : public MSChannelDelegate {
 public:
  void channelDidSucceedSendingLog(MSChannelProtocol*, const MSLogPtr&) override {
    std::lock_guard lock(mutex_);
    ++sent_;
    changed_.notify_all();
  }
  void waitFor(long count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return sent_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  long sent_ = 0;
};

struct Pipeline {
  std::shared_ptr<MSLogDBStorage> storage;
  std::shared_ptr<MSZerEvuzevIngestion> ingestion;
  std::shared_ptr<MSChannelGroupDefault> group;
  std::shared_ptr<MSChannelUnitProtocol> unit;

  Pipeline(const std::string& database, bool readyToSend) {
    MSUtility::deleteItemForPathComponent(database);
    storage = std::make_shared<MSLogDBStorage>(database);
    ingestion = MSHttpIngestion::make<MSZerEvuzevIngestion>(benchService().baseURL(), vx::UUID::make().uuidString());
    if (readyToSend) ingestion->setAppSecret(kAppSecret);
    group = MSChannelGroupDefault::make(ingestion, storage);
    unit = group->addChannelUnitWithConfiguration(std::make_shared<MSChannelUnitConfiguration>("Analytics"));
  }
  void drain() {
    group->logsDispatchQueue()->sync([] {});
  }
};

void BM_StoreSaveLog(benchmark::State& state) {
  MSUtility::deleteItemForPathComponent("bench-channel-save.sqlite");
  MSLogDBStorage storage("bench-channel-save.sqlite");
  const auto log = eventSizedLog(1, MSTestDevice());
  const auto start = Clock::now();
  for (auto _ : state) {
    if (!storage.saveLog(log, "Analytics", 1)) state.SkipWithError("save failed");
  }
  rates()["store save"] =
      static_cast<double>(state.iterations()) / std::chrono::duration<double>(Clock::now() - start).count();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreSaveLog)->Unit(benchmark::kMicrosecond);

// The caller's side alone. The ingestion has no secret yet, so the queue drops the logs and never
// falls far behind; the caller's work is the same as for a log that is stored.
void BM_EnqueueCall(benchmark::State& state) {
  Pipeline pipeline("bench-channel-enqueue.sqlite", false);
  const auto device = MSTestDevice();
  long n = 0;
  Clock::duration timed{};
  for (auto _ : state) {
    state.PauseTiming();
    auto log = eventSizedLog(n++, device);
    state.ResumeTiming();
    const auto start = Clock::now();
    pipeline.unit->enqueueItem(log, 1);
    timed += Clock::now() - start;
    if (n % 1000 == 0) {
      state.PauseTiming();
      pipeline.drain();
      state.ResumeTiming();
    }
  }
  pipeline.drain();
  rates()["enqueue call (us)"] =
      std::chrono::duration<double, std::micro>(timed).count() / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnqueueCall)->Unit(benchmark::kMicrosecond);

// Enqueue to committed row: the unit is paused, so every log is stored and none is sent.
void BM_EnqueueToCommittedRow(benchmark::State& state) {
  Pipeline pipeline("bench-channel-store.sqlite", true);
  auto holder = std::make_shared<int>(0);
  pipeline.unit->pauseWithIdentifyingObject(holder);
  const auto device = MSTestDevice();
  long n = 0;
  Clock::duration timed{};
  for (auto _ : state) {
    const auto start = Clock::now();
    for (long i = 0; i < kLogsPerRound; ++i) pipeline.unit->enqueueItem(eventSizedLog(n++, device), 1);
    pipeline.drain();
    timed += Clock::now() - start;
    state.PauseTiming();
    pipeline.group->logsDispatchQueue()->sync([&] { pipeline.storage->deleteLogsWithGroupId("Analytics"); });
    state.ResumeTiming();
  }
  rates()["enqueue to row"] = static_cast<double>(n) / std::chrono::duration<double>(timed).count();
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_EnqueueToCommittedRow)->Unit(benchmark::kMillisecond)->Iterations(3);

// Enqueue to the service's 200 and the batch's deletion, default configuration.
void BM_EndToEnd(benchmark::State& state) {
  Pipeline pipeline("bench-channel-send.sqlite", true);
  auto counter = std::make_shared<SentCounter>();
  pipeline.group->addDelegate(counter);
  const auto device = MSTestDevice();
  long n = 0;
  Clock::duration timed{};
  for (auto _ : state) {
    const auto start = Clock::now();
    for (long i = 0; i < kLogsPerRound; ++i) pipeline.unit->enqueueItem(eventSizedLog(n++, device), 1);
    counter->waitFor(n);  // the round is a multiple of 50: no log waits for the timer
    pipeline.drain();
    timed += Clock::now() - start;
  }
  rates()["end to end"] = static_cast<double>(n) / std::chrono::duration<double>(timed).count();
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_EndToEnd)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  const std::string home = isolateBenchFiles("vx-bench-channel-XXXXXX");
  if (home.empty()) return 1;

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\n");
  for (const auto& [name, value] : rates()) {
    std::printf("%-20s %12.1f%s\n", name.c_str(), value, name.find("(us)") != std::string::npos ? "" : " logs/s");
  }
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return 0;
}
