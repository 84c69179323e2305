// An event as the analytics service sends it: base fields, a full device and five properties.
// The user id carries `n`, so every log of a run differs from the one before.
#pragma once

#include "telemetry/ZerEvuzev/Model/MSAbstractLog.h"
#include "tests/telemetry/support/MSTestDevice.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>

inline std::shared_ptr<MSLogWithProperties> eventSizedLog(long n, std::shared_ptr<MSDevice> device = MSTestDevice()) {
  auto log = std::make_shared<MSLogWithProperties>();
  log->type = "event";
  log->timestamp = std::chrono::system_clock::now();
  log->sid = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  log->userId = "c:user-" + std::to_string(n);
  log->device = std::move(device);
  log->properties = std::map<std::string, std::string>{
      {"iconId", "123456"}, {"term", "arrow/left"}, {"format", "SVG"}, {"size", "300"}, {"color", "#1a2b3c"}};
  return log;
}
