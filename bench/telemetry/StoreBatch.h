// One batch through the log store as a channel unit takes it, for the storage benchmarks: the
// oldest `size` logs of group "Analytics" loaded under a new batch id, then deleted by that id.
#pragma once

#include "telemetry/ZerEvuzev/Storage/MSLogDBStorage.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// A batch shorter than `size` ends the benchmark with an error.
inline void storeLoadAndDeleteBatch(MSLogDBStorage& storage, std::size_t size, benchmark::State& state) {
  std::optional<std::string> batchId;
  storage.loadLogsWithGroupId("Analytics", size, std::nullopt, std::nullopt, std::nullopt,
                              [&](const std::vector<MSLogPtr>& logs, const std::optional<std::string>& id) {
                                if (logs.size() != size) state.SkipWithError("short batch");
                                batchId = id;
                              });
  if (batchId) storage.deleteLogsWithBatchId(*batchId, "Analytics");
}
