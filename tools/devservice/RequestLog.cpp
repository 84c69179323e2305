#include "tools/devservice/RequestLog.h"

namespace vx::devservice {
namespace {

// What a logged request holds in memory, roughly: its text and a little for each piece of it.
std::size_t keptBytes(const Request& request) {
  constexpr std::size_t kPerPiece = 64;
  std::size_t bytes = sizeof(Request) + request.method.size() + request.path.size() + request.query.size() +
                      request.body.size() + request.remoteAddress.size() +
                      (request.bodyError ? request.bodyError->size() : 0);
  for (const auto& [name, value] : request.headers) bytes += kPerPiece + name.size() + value.size();
  for (const auto& [name, value] : request.queryItems) bytes += kPerPiece + name.size() + value.size();
  for (const auto& match : request.pathMatches) bytes += kPerPiece + match.size();
  return bytes;
}

}  // namespace

void RequestLog::add(std::shared_ptr<const Request> request) {
  const std::size_t bytes = keptBytes(*request);
  {
    std::lock_guard lock(mutex_);
    bodyBytes_ += request->body.size();
    bytes_ += bytes;
    entries_.push_back({std::move(request), bytes});
    // The oldest entries go once the log holds too many requests, too many body bytes or too
    // many bytes in all (headers, path and query count as much as bodies).
    while (!entries_.empty() && (entries_.size() > maxRequests_ || bodyBytes_ > maxBodyBytes_ || bytes_ > maxBytes_)) {
      bodyBytes_ -= entries_.front().request->body.size();
      bytes_ -= entries_.front().bytes;
      entries_.pop_front();
    }
  }
  changed_.notify_all();
}

std::vector<std::shared_ptr<const Request>> RequestLog::entries() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<const Request>> entries;
  entries.reserve(entries_.size());
  for (const auto& entry : entries_) entries.push_back(entry.request);
  return entries;
}

std::vector<Request> RequestLog::copies() const {
  std::lock_guard lock(mutex_);
  std::vector<Request> copies;
  copies.reserve(entries_.size());
  for (const auto& entry : entries_) copies.push_back(*entry.request);
  return copies;
}

std::vector<Request> RequestLog::copiesMatching(const std::regex& pathPattern) const {
  std::lock_guard lock(mutex_);
  std::vector<Request> found;
  for (const auto& entry : entries_) {
    if (std::regex_match(entry.request->path, pathPattern)) found.push_back(*entry.request);
  }
  return found;
}

void RequestLog::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  bodyBytes_ = 0;
  bytes_ = 0;
}

bool RequestLog::waitFor(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return entries_.size() >= count; });
}

}  // namespace vx::devservice
