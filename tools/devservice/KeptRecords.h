// What an ingestion route keeps of the requests it accepted, for tests to read back: bounded in
// count and bytes, the oldest going first, with a count of how many went. Each record is kept as
// its JSON text, so the byte bound is what the records really hold.
#pragma once

#include "tools/devservice/DevService.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace vx::devservice {

class KeptRecords {
 public:
  explicit KeptRecords(std::size_t maxCount = kMaxKeptRecords, std::size_t maxBytes = kMaxKeptRecordBytes)
      : maxCount_(maxCount), maxBytes_(maxBytes) {}

  // Taken by value: a caller that moves a large record in holds no second copy of it.
  void add(nlohmann::json record);
  void clear();
  std::size_t size() const;
  std::size_t dropped() const;

  // Installs the read-back at `path`:
  //   GET    path[?offset=N][&limit=M]  the records as a JSON list, oldest first (all of them, or
  //                                     M from the Nth); "X-Dropped-Count" tells how many went for
  //                                     room, "X-Total-Count" how many are kept. The answer is
  //                                     made as the client takes it, from the records themselves:
  //                                     the store is locked only to note which records it lists,
  //                                     and no copy of them is made.
  //   DELETE path                       forgets them all (and the dropped count)
  static void installReadBack(DevService& service, const std::string& path, std::shared_ptr<KeptRecords> records);

 private:
  const std::size_t maxCount_;
  const std::size_t maxBytes_;
  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<const std::string>> records_;
  std::size_t bytes_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace vx::devservice
