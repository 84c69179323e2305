// The requests the service received, for tests to read: bounded in entries, body bytes and bytes
// in all, the oldest leaving first at a constant cost. A logged request never changes, so
// readers share it instead of copying its body.
#pragma once

#include "tools/devservice/DevService.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <regex>
#include <vector>

namespace vx::devservice {

class RequestLog {
 public:
  RequestLog(std::size_t maxRequests, std::size_t maxBodyBytes, std::size_t maxBytes)
      : maxRequests_(maxRequests), maxBodyBytes_(maxBodyBytes), maxBytes_(maxBytes) {}

  void add(std::shared_ptr<const Request> request);
  std::vector<std::shared_ptr<const Request>> entries() const;
  std::vector<Request> copies() const;
  std::vector<Request> copiesMatching(const std::regex& pathPattern) const;
  void clear();
  // Waits (real time) until at least `count` requests are logged. False on timeout.
  bool waitFor(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Entry {
    std::shared_ptr<const Request> request;
    std::size_t bytes = 0;  // keptBytes
  };

  const std::size_t maxRequests_;
  const std::size_t maxBodyBytes_;
  const std::size_t maxBytes_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Entry> entries_;
  std::size_t bodyBytes_ = 0;
  std::size_t bytes_ = 0;  // everything the entries hold (keptBytes)
};

}  // namespace vx::devservice
