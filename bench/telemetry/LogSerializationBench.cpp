// How many event-sized telemetry logs per second are written as JSON (the ingestion body) and
// archived (the log store's row), and how many archives per second are read back.
#include "bench/telemetry/EventSizedLog.h"
#include "telemetry/ZerEvuzev/Model/MSAbstractLog.h"
#include "telemetry/ZerEvuzev/Model/MSArchiving.h"

#include <benchmark/benchmark.h>

namespace {

void BM_SerializeLogToJson(benchmark::State& state) {
  const auto log = eventSizedLog(1234);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = log->serializeLogWithPrettyPrinting(false);
    bytes += text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_SerializeLogToJson);

void BM_ArchiveLog(benchmark::State& state) {
  const auto log = eventSizedLog(1234);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto data = MSArchivedData(*log);
    bytes += data->size();
    benchmark::DoNotOptimize(data);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ArchiveLog);

void BM_UnarchiveLog(benchmark::State& state) {
  const auto data = MSArchivedData(*eventSizedLog(1234));
  for (auto _ : state) {
    auto log = MSUnarchiveObject<MSLogWithProperties>(data.value());
    benchmark::DoNotOptimize(log);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnarchiveLog);

}  // namespace

BENCHMARK_MAIN();
