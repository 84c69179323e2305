// What the tests of the journal's size and of the next start's memory share: event-sized logs
// of one group, the journal beside a database, and the next start, run in a process of its own
// (a re-run of the test program) that opens a 100 KB store and recovers the journal, with its
// peak resident memory checked.
#pragma once

#include "ChannelTestSupport.h"

#include "telemetry/ZerEvuzev/Storage/MSLogDBStorageTestSupport.h"
#include "telemetry/support/MSRecoveredUnit.h"

#include <stdlib.h>

#include <cstdio>
#include <fstream>

inline constexpr const char* kGroup = "refused";
inline constexpr std::int64_t kStoreLimit = 100 * 1024;

// An event-sized log (about 600 bytes archived).
inline std::shared_ptr<MSLogWithProperties> eventLog(long n) {
  auto log = numberedLog(n);
  log->properties->emplace("name", "icon copied");
  log->properties->emplace("detail", std::string(200, 'd'));
  return log;
}

inline std::filesystem::path journalPath(const std::string& database) {
  const auto path = MSDatabasePath(database);
  return path.parent_path() / (path.filename().string() + "." + kGroup + ".journal");
}

inline std::uintmax_t fileSize(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

// A field of this process's status in bytes ("VmHWM": the peak resident memory), -1 when unknown.
inline long long statusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

// Under the address sanitizer freed memory waits in a quarantine: kept small in the children
// started from now on, so their peak shows what is held.
inline void keepQuarantineSmallInChildren() {
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  const std::string options = std::string(sanitizer ? sanitizer : "") + (sanitizer && *sanitizer ? ":" : "") +
                              "quarantine_size_mb=4:thread_local_quarantine_size_kb=64";
  setenv("ASAN_OPTIONS", options.c_str(), 1);
}

// The next start, in a process of its own: the store and a unit over its journal, which recovers;
// nothing is sent. Its peak memory stays below 100 MB, and what the start adds below `maxAdded`.
inline void nextStart(const std::string& database, long long maxAdded = 100LL * 1024 * 1024) {
  const long long before = statusBytes("VmHWM");
  auto storage = std::make_shared<MSLogDBStorage>(database);
  storage->setMaxStorageSize(kStoreLimit, nullptr);
  auto queue = vx::DispatchQueue::makeSerial("next-start");
  auto unit = MSRecoveredUnit(storage, kGroup, queue);
  std::size_t stored = 0;
  queue->sync([&] { stored = storage->countLogs(); });
  const long long peak = statusBytes("VmHWM");
  std::printf("next start: peak resident memory %.1f MB (%.1f MB before the store was opened), %zu log(s) stored\n",
              static_cast<double>(peak) / 1e6, static_cast<double>(before) / 1e6, stored);
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak - before, maxAdded);
  // The address sanitizer's runtime holds about 100 MB of its own before the test's first line:
  // there only what the start adds is bounded.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(peak, 100LL * 1024 * 1024);
#endif
  EXPECT_GT(stored, 0u);
  ASSERT_NE(unit->journal(), nullptr);
  EXPECT_EQ(unit->journal()->unsettledCount(), 0u);
  unit->setEnabled(false, false);
  queue->sync([] {});
}
