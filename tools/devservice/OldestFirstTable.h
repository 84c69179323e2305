// A table of keys to values that keeps at most a number of entries: when a new key needs room
// the oldest entry goes, so what the service keeps does not grow with the requests it answers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace vx::devservice {

template <class Value>
class OldestFirstTable {
 public:
  explicit OldestFirstTable(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

  // Adds the entry as the newest, or replaces the value of one with the same key (it keeps its
  // age).
  void put(const std::string& key, Value value) {
    if (auto found = entries_.find(key); found != entries_.end()) {
      found->second.first = std::move(value);
      return;
    }
    while (entries_.size() >= limit_) dropOldest();
    order_.push_back(key);
    entries_.emplace(key, std::make_pair(std::move(value), std::prev(order_.end())));
  }

  std::optional<Value> find(const std::string& key) const {
    const auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    return found->second.first;
  }

  // The value, removed from the table.
  std::optional<Value> take(const std::string& key) {
    const auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    Value value = std::move(found->second.first);
    order_.erase(found->second.second);
    entries_.erase(found);
    return value;
  }

  void setLimit(std::size_t limit) {
    limit_ = std::max<std::size_t>(limit, 1);
    while (entries_.size() > limit_) dropOldest();
  }
  std::size_t size() const { return entries_.size(); }
  void clear() {
    entries_.clear();
    order_.clear();
  }

 private:
  void dropOldest() {
    entries_.erase(order_.front());
    order_.pop_front();
  }

  std::size_t limit_;
  std::list<std::string> order_;  // keys, oldest first
  std::map<std::string, std::pair<Value, std::list<std::string>::iterator>> entries_;
};

}  // namespace vx::devservice
