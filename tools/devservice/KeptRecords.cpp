/*
 * Keeps JSON records as shared, already dumped text in a queue bounded by a record count and a
 * byte total, dropping the oldest first and counting each drop. The GET route copies only pointers
 * to the requested records while holding the lock, then streams them as a JSON array through
 * JSONStream, so no record's text is copied per request; the DELETE route empties the store and
 * resets the drop count.
 */
#include "tools/devservice/KeptRecords.h"

#include "tools/devservice/JSONStream.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <limits>
#include <vector>

namespace vx::devservice {

void KeptRecords::add(nlohmann::json record) {
  const std::size_t size = prepareForReading(record);
  // The oldest records make room before the new one's text is made, so a full store and a large
  // new record are never held together: the store's bound is what it costs at its peak too.
  {
    std::lock_guard lock(mutex_);
    // The size from prepareForReading stands in for the text not yet made; e.g. with maxCount_ 100
    // and 100 kept, one record goes, leaving room for the new one.
    while (!records_.empty() && (records_.size() >= maxCount_ || bytes_ + size > maxBytes_)) {
      bytes_ -= records_.front()->size();
      records_.pop_front();
      ++dropped_;
    }
  }
  auto text = std::make_shared<const std::string>(dumpPrepared(record, size));
  // Frees the record's tree now that its text is made, before the lock is taken again.
  record = nlohmann::json();
  std::lock_guard lock(mutex_);
  bytes_ += text->size();
  records_.push_back(std::move(text));
  // Records that others added meanwhile, or one larger than the whole bound.
  while (!records_.empty() && (records_.size() > maxCount_ || bytes_ > maxBytes_)) {
    bytes_ -= records_.front()->size();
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

std::size_t KeptRecords::size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

std::size_t KeptRecords::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

namespace {

// A whole non-negative number, or nullopt.
std::optional<std::size_t> countValue(const std::optional<std::string>& text) {
  // A missing parameter counts as 0; an empty value, a sign, any other non-digit or a number too
  // large for size_t gives nullopt.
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
    // An absent limit came back as 0, so it is widened here to mean every record.
    if (!request.queryValue("limit")) limit = std::numeric_limits<std::size_t>::max();
    std::vector<std::shared_ptr<const std::string>> listed;
    std::size_t dropped = 0;
    std::size_t total = 0;
    {
      std::lock_guard lock(records->mutex_);
      // Clamping keeps the range inside the queue: with 3 records and offset 5, from is 3 and
      // count 0, giving "[]".
      const std::size_t from = std::min(*offset, records->records_.size());
      const std::size_t count = std::min(*limit, records->records_.size() - from);
      listed.assign(records->records_.begin() + static_cast<std::ptrdiff_t>(from),
                    records->records_.begin() + static_cast<std::ptrdiff_t>(from + count));
      dropped = records->dropped_;
      total = records->records_.size();
    }
    // One comma string, made once, serves every separator in every reply.
    static const auto comma = std::make_shared<const std::string>(",");
    auto stream = std::make_shared<JSONStream>();
    stream->addText("[");
    for (std::size_t i = 0; i < listed.size(); ++i) {
      if (i > 0) stream->addText(comma, *comma);
      const std::string_view text(*listed[i]);
      stream->addText(std::move(listed[i]), text);
    }
    stream->addText("]");
    JSONStream::reply(response, std::move(stream));
    response.setHeader("X-Dropped-Count", std::to_string(dropped));
    response.setHeader("X-Total-Count", std::to_string(total));
  });
  service.addRoute("DELETE", path, [records](const Request&, Response& response) {
    records->clear();
    response.setJSON(R"({"ok":true})");
  });
}

}  // namespace vx::devservice
