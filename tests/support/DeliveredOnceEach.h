// Exactly-once delivery as the local service saw it: each sent event id counted among the
// request bodies it logged.
#pragma once

#include "tools/devservice/DevService.h"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace vx::test {

// "" when the service received each of `ids` exactly once and nothing else (bodies without an
// "event_id" are not events and are passed over); else how many were lost, came twice, and came.
inline std::string deliveredOnceEach(const vx::devservice::DevService& service, const std::vector<std::string>& ids) {
  std::map<std::string, int> received;
  for (const auto& request : service.loggedRequests()) {
    const auto body = nlohmann::json::parse(request->body, nullptr, false);
    if (body.is_discarded() || !body.contains("event_id") || !body["event_id"].is_string()) continue;
    ++received[body["event_id"].get<std::string>()];
  }
  int lost = 0;
  int twice = 0;
  for (const auto& id : ids) {
    const auto found = received.find(id);
    if (found == received.end()) {
      ++lost;
    } else {
      twice += found->second - 1;
    }
  }
  if (lost == 0 && twice == 0 && received.size() == ids.size()) return {};
  return std::to_string(lost) + " lost, " + std::to_string(twice) + " twice, " + std::to_string(received.size()) +
         " distinct ids for " + std::to_string(ids.size());
}

}  // namespace vx::test
