#include "tools/devservice/KeptRecords.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <limits>

namespace vx::devservice {

void KeptRecords::add(const nlohmann::json& record) {
  std::string text = dumpForReading(record);
  std::lock_guard lock(mutex_);
  bytes_ += text.size();
  records_.push_back(std::move(text));
  while (!records_.empty() && (records_.size() > maxCount_ || bytes_ > maxBytes_)) {
    bytes_ -= records_.front().size();
    records_.pop_front();
    ++dropped_;
  }
}

void KeptRecords::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
  bytes_ = 0;
  dropped_ = 0;
}

namespace {

// A whole non-negative number, or nullopt.
std::optional<std::size_t> countValue(const std::optional<std::string>& text) {
  if (!text) return std::size_t{0};
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (text->empty() || ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

}  // namespace

void KeptRecords::installReadBack(DevService& service, const std::string& path, std::shared_ptr<KeptRecords> records) {
  service.addRoute("GET", path, [records](const Request& request, Response& response) {
    const auto offset = countValue(request.queryValue("offset"));
    auto limit = countValue(request.queryValue("limit"));
    if (!offset || !limit) {
      response.setJSON(R"({"error":"offset and limit must be whole numbers"})", 400);
      return;
    }
    if (!request.queryValue("limit")) limit = std::numeric_limits<std::size_t>::max();
    std::lock_guard lock(records->mutex_);
    std::string body = "[";
    const std::size_t end =
        *offset + std::min(*limit, records->records_.size() - std::min(*offset, records->records_.size()));
    for (std::size_t i = *offset; i < end; ++i) {
      if (i > *offset) body += ',';
      body += records->records_[i];
    }
    body += ']';
    response.setJSON(body);
    response.setHeader("X-Dropped-Count", std::to_string(records->dropped_));
    response.setHeader("X-Total-Count", std::to_string(records->records_.size()));
  });
  service.addRoute("DELETE", path, [records](const Request&, Response& response) {
    records->clear();
    response.setJSON(R"({"ok":true})");
  });
}

}  // namespace vx::devservice
