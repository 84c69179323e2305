// A channel unit as a start makes it over a store whose journal a killed run left, for the
// telemetry tests, their child processes and the telemetry benchmarks: nothing is sent (the
// ingestion is paused). Free of the test framework.
#pragma once

#include "telemetry/ZerEvuzev/Channel/MSChannelUnitDefault.h"
#include "telemetry/ZerEvuzev/Ingestion/MSZerEvuzevIngestion.h"
#include "telemetry/ZerEvuzev/Storage/MSLogDBStorage.h"

#include "platform/foundation/UUID.h"

#include <memory>
#include <string>

// A unit of `group` over the journal beside `storage`'s file and `storage`, which has recovered
// on `queue` when this returns.
inline std::shared_ptr<MSChannelUnitDefault> MSRecoveredUnit(const std::shared_ptr<MSLogDBStorage>& storage,
                                                             const std::string& group,
                                                             const std::shared_ptr<vx::DispatchQueue>& queue) {
  auto ingestion = MSHttpIngestion::make<MSZerEvuzevIngestion>("http://127.0.0.1:9", vx::UUID::make().uuidString());
  ingestion->pause();
  auto unit = MSChannelUnitDefault::make(ingestion, storage,
                                         std::make_shared<MSChannelUnitConfiguration>(group, 1, 3, 50, 3), queue);
  queue->sync([] {});
  return unit;
}
