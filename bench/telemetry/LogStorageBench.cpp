// How fast the log store keeps and hands out logs on a real "Logs.sqlite": event-sized logs
// saved per second (each save opens the file, sets the size limit, inserts and closes, as the
// store always does), and batches of 50 loaded and deleted per second. Beside each, the same
// rows through the SQLite C API on one open connection - inserts with one prepared statement in
// one transaction, and a select plus delete of 50 rows - as the ceiling; the ratios are printed
// at the end.
#include "bench/telemetry/BenchFiles.h"
#include "bench/telemetry/StoreBatch.h"
#include "bench/telemetry/EventSizedLog.h"
#include "telemetry/ZerEvuzev/Model/MSAbstractLog.h"
#include "telemetry/ZerEvuzev/Model/MSArchiving.h"
#include "telemetry/ZerEvuzev/Storage/MSLogDBStorage.h"
#include "telemetry/ZerEvuzev/Util/MSUtility.h"

#include "platform/security/Crypto.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <time.h>
#include <vector>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBatch = 50;

// Rates of the last run of each benchmark, per second.
std::map<std::string, double>& rates() {
  static std::map<std::string, double> map;
  return map;
}

// A fresh store file for one benchmark.
std::unique_ptr<MSLogDBStorage> freshStorage(const std::string& name) {
  MSUtility::deleteItemForPathComponent(name);
  return std::make_unique<MSLogDBStorage>(name);
}

sqlite3* openRaw(const std::string& name) {
  sqlite3* db = nullptr;
  if (sqlite3_open((MSUtility::zerEvuzevDirectoryURL() / name).c_str(), &db) != SQLITE_OK) std::abort();
  return db;
}

// The row the store writes for the log, inserted `count` times in one transaction.
void insertRaw(sqlite3* db, const std::string& base64, std::size_t count) {
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO \"logs\" (\"groupId\", \"log\", \"priority\", \"timestamp\") VALUES (?, ?, ?, ?)",
                     -1, &insert, nullptr);
  for (std::size_t i = 0; i < count; ++i) {
    sqlite3_bind_text(insert, 1, "Analytics", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, base64.c_str(), static_cast<int>(base64.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, 1);
    sqlite3_bind_int64(insert, 4, 1765400000000LL + static_cast<std::int64_t>(i));
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

// The ceiling of that: a store file opened once through the C API, from which a batch is 50 rows
// selected in the store's order, unarchived and deleted by id.
class CeilingConnection {
 public:
  explicit CeilingConnection(const std::string& name) : db_(openRaw(name)) {
    sqlite3_prepare_v2(db_,
                       "SELECT \"id\", \"log\" FROM \"logs\" WHERE \"groupId\" = ? ORDER BY \"priority\" DESC, "
                       "\"id\" ASC LIMIT 51",
                       -1, &select_, nullptr);
    sqlite3_prepare_v2(db_, "DELETE FROM \"logs\" WHERE \"id\" BETWEEN ? AND ?", -1, &remove_, nullptr);
  }
  ~CeilingConnection() {
    sqlite3_finalize(select_);
    sqlite3_finalize(remove_);
    sqlite3_close(db_);
  }
  CeilingConnection(const CeilingConnection&) = delete;
  CeilingConnection& operator=(const CeilingConnection&) = delete;

  sqlite3* db() const { return db_; }

  // Loads and deletes one batch; the rows it took.
  std::size_t loadAndDeleteBatch() {
    sqlite3_bind_text(select_, 1, "Analytics", -1, SQLITE_STATIC);
    std::int64_t first = -1;
    std::int64_t last = -1;
    std::size_t rows = 0;
    while (sqlite3_step(select_) == SQLITE_ROW && rows < kBatch) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select_, 1));
      auto data = vx::base64Decode(text, vx::Base64DecodeMode::ignoreUnknownCharacters);
      auto log = MSUnarchiveObject<MSAbstractLog>(*data);
      benchmark::DoNotOptimize(log);
      last = sqlite3_column_int64(select_, 0);
      if (first < 0) first = last;
      ++rows;
    }
    sqlite3_reset(select_);
    sqlite3_bind_int64(remove_, 1, first);
    sqlite3_bind_int64(remove_, 2, last);
    sqlite3_step(remove_);
    sqlite3_reset(remove_);
    return rows;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* remove_ = nullptr;
};

void BM_StoreSaveLog(benchmark::State& state) {
  auto storage = freshStorage("bench-save.sqlite");
  const auto log = eventSizedLog(1);
  const auto start = Clock::now();
  for (auto _ : state) {
    if (!storage->saveLog(log, "Analytics", 1)) state.SkipWithError("save failed");
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  rates()["save"] = static_cast<double>(state.iterations()) / seconds;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreSaveLog)->Unit(benchmark::kMicrosecond);

void BM_CeilingInsertOneTransaction(benchmark::State& state) {
  freshStorage("bench-ceiling.sqlite");  // same schema and pragmas
  sqlite3* db = openRaw("bench-ceiling.sqlite");
  const std::string base64 = vx::base64Encode(*MSArchivedData(*eventSizedLog(1)));
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO \"logs\" (\"groupId\", \"log\", \"priority\", \"timestamp\") VALUES (?, ?, ?, ?)",
                     -1, &insert, nullptr);
  const auto start = Clock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (auto _ : state) {
    // The store archives and encodes every log it saves; so does the ceiling.
    const std::string row = vx::base64Encode(*MSArchivedData(*eventSizedLog(1)));
    sqlite3_bind_text(insert, 1, "Analytics", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, row.c_str(), static_cast<int>(row.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, 1);
    sqlite3_bind_int64(insert, 4, 1765400000000LL);
    if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("insert failed");
    sqlite3_reset(insert);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  rates()["save ceiling"] = static_cast<double>(state.iterations()) / seconds;
  sqlite3_finalize(insert);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CeilingInsertOneTransaction)->Unit(benchmark::kMicrosecond);

void BM_StoreLoadAndDeleteBatch(benchmark::State& state) {
  auto storage = freshStorage("bench-load.sqlite");
  sqlite3* db = openRaw("bench-load.sqlite");
  const std::string base64 = vx::base64Encode(*MSArchivedData(*eventSizedLog(1)));
  Clock::duration timed{};
  for (auto _ : state) {
    if (storage->countLogs() < kBatch) {
      state.PauseTiming();
      insertRaw(db, base64, 100 * kBatch);
      state.ResumeTiming();
    }
    const auto start = Clock::now();
    storeLoadAndDeleteBatch(*storage, kBatch, state);
    timed += Clock::now() - start;
  }
  rates()["load+delete"] = static_cast<double>(state.iterations()) / std::chrono::duration<double>(timed).count();
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreLoadAndDeleteBatch)->Unit(benchmark::kMicrosecond);

// The same work on one open connection.
void BM_CeilingLoadAndDeleteBatch(benchmark::State& state) {
  freshStorage("bench-load-ceiling.sqlite");
  CeilingConnection ceiling("bench-load-ceiling.sqlite");
  const std::string base64 = vx::base64Encode(*MSArchivedData(*eventSizedLog(1)));
  Clock::duration timed{};
  std::int64_t available = 0;
  for (auto _ : state) {
    if (available < static_cast<std::int64_t>(kBatch)) {
      state.PauseTiming();
      insertRaw(ceiling.db(), base64, 100 * kBatch);
      available += 100 * kBatch;
      state.ResumeTiming();
    }
    const auto start = Clock::now();
    available -= static_cast<std::int64_t>(ceiling.loadAndDeleteBatch());
    timed += Clock::now() - start;
  }
  rates()["load+delete ceiling"] =
      static_cast<double>(state.iterations()) / std::chrono::duration<double>(timed).count();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CeilingLoadAndDeleteBatch)->Unit(benchmark::kMicrosecond);

// The thread's CPU time in seconds: what a batch costs apart from waiting on the disk.
double threadCPUSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The store and the C API ceiling on their own files, one batch each per iteration, so that both
// meet the same disk (commits wait on fsync, whose time swings on a shared machine). The
// counter "store/ceiling" is the ratio of the median batch rates in wall time, "cpu
// store/ceiling" the same in the thread's CPU time.
void BM_StoreAndCeilingLoadAndDeleteBatch(benchmark::State& state) {
  auto storage = freshStorage("bench-pair-store.sqlite");
  sqlite3* storeDb = openRaw("bench-pair-store.sqlite");
  freshStorage("bench-pair-ceiling.sqlite");
  CeilingConnection ceilingFile("bench-pair-ceiling.sqlite");
  const std::string base64 = vx::base64Encode(*MSArchivedData(*eventSizedLog(1)));
  std::vector<double> storeSeconds;
  std::vector<double> ceilingSeconds;
  std::vector<double> storeCPU;
  std::vector<double> ceilingCPU;
  std::size_t storeAvailable = 0;
  std::int64_t ceilingAvailable = 0;
  for (auto _ : state) {
    if (storeAvailable < kBatch || ceilingAvailable < static_cast<std::int64_t>(kBatch)) {
      state.PauseTiming();
      if (storeAvailable < kBatch) {
        insertRaw(storeDb, base64, 100 * kBatch);
        storeAvailable += 100 * kBatch;
      }
      if (ceilingAvailable < static_cast<std::int64_t>(kBatch)) {
        insertRaw(ceilingFile.db(), base64, 100 * kBatch);
        ceilingAvailable += 100 * kBatch;
      }
      state.ResumeTiming();
    }
    auto start = Clock::now();
    double cpuStart = threadCPUSeconds();
    storeLoadAndDeleteBatch(*storage, kBatch, state);
    storeSeconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    storeCPU.push_back(threadCPUSeconds() - cpuStart);
    storeAvailable -= kBatch;

    start = Clock::now();
    cpuStart = threadCPUSeconds();
    ceilingAvailable -= static_cast<std::int64_t>(ceilingFile.loadAndDeleteBatch());
    ceilingSeconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    ceilingCPU.push_back(threadCPUSeconds() - cpuStart);
  }
  const auto median = [](std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
  };
  const double store = median(storeSeconds);
  const double ceiling = median(ceilingSeconds);
  state.counters["store_us"] = store * 1e6;
  state.counters["ceiling_us"] = ceiling * 1e6;
  state.counters["store/ceiling"] = store > 0 ? ceiling / store : 0;
  const double cpuStore = median(storeCPU);
  const double cpuCeiling = median(ceilingCPU);
  state.counters["store_cpu_us"] = cpuStore * 1e6;
  state.counters["ceiling_cpu_us"] = cpuCeiling * 1e6;
  state.counters["cpu store/ceiling"] = cpuStore > 0 ? cpuCeiling / cpuStore : 0;
  sqlite3_close(storeDb);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreAndCeilingLoadAndDeleteBatch)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  const std::string home = isolateBenchFiles("vx-bench-storage-XXXXXX");
  if (home.empty()) return 1;

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  auto& r = rates();
  const auto ratio = [&](const char* store, const char* ceiling) {
    if (!r.count(store) || !r.count(ceiling)) return;
    std::printf("%-12s store %12.0f/s   SQLite C API ceiling %12.0f/s   store/ceiling %.4f\n", store, r[store],
                r[ceiling], r[store] / r[ceiling]);
  };
  std::printf("\n");
  ratio("save", "save ceiling");
  ratio("load+delete", "load+delete ceiling");

  std::error_code ignored;
  fs::remove_all(home, ignored);
  return 0;
}
