// Injected faults: which fault a request meets (the table of patterns set by tests and the admin
// call, each used up after its `times`), and the waits of the delay and hold faults, which end
// early when the service stops.
#pragma once

#include "tools/devservice/DevService.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace vx::devservice {

class FaultTable {
 public:
  // A newer fault for the same pattern and method replaces the older; one with no times left is
  // only a removal.
  void set(std::string pathPattern, Fault fault, std::string method);
  void clear();
  // The fault for a request (the newest that matches), one of its times used up.
  std::optional<Fault> take(const Request& request);

 private:
  struct Entry {
    std::string pattern;
    std::regex regex;
    std::string method;
    Fault fault;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

// The waits of delay and hold faults.
class FaultWaits {
 public:
  // A new run of the service: waits last again.
  void reset();
  // Every wait ends now, and later ones do not wait.
  void stop();
  // Waits `delay` unless the service stops first.
  void pause(std::chrono::milliseconds delay);
  // How often held requests were let go so far: a held request reads it before it is logged, so
  // a release made as soon as a test sees the request in the log lets that request go.
  std::uint64_t releasesSoFar();
  // Waits until a release after `arrived` (a value of releasesSoFar) or the service stops.
  void holdUntilReleased(std::uint64_t arrived);
  void release();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::uint64_t releases_ = 0;
};

}  // namespace vx::devservice
