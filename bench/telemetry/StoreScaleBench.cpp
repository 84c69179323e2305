// How the log store and the channel's start-up scale with what is stored or journaled, on a real
// disk (never tmpfs: commits wait on the disk there as they do for users):
// - a batch of 50 loaded and deleted, and one event-sized log saved, at 1,000, 10,000 and 100,000
//   stored logs (the count is kept steady between iterations, outside the timing);
// - a save at the default 10 MB size limit (evicting the oldest log) against a save below it over
//   as many rows;
// - saves at that limit into a store whose migration ran at the limit on a disk without room for
//   the eviction index, by the store of that open and by that of a later open, which made it;
// - the storage start-up as the SDK's start does it (a channel group over "Logs.sqlite" and one
//   unit) with 0, 1,000 and 10,000 logs in the unit's journal: the time until it returns to the
//   caller and, beside it, until the journaled logs are stored.
// Each database is built once per run, in one transaction. The mean times (wall and the thread's
// CPU) and their ratios are printed at the end.
#include "bench/telemetry/BenchFiles.h"
#include "bench/telemetry/StoreBatch.h"
#include "bench/telemetry/EventSizedLog.h"
#include "telemetry/ZerEvuzev/Channel/MSChannelGroupDefault.h"
#include "telemetry/ZerEvuzev/Channel/MSChannelJournal.h"
#include "telemetry/ZerEvuzev/Ingestion/MSZerEvuzevIngestion.h"
#include "telemetry/ZerEvuzev/Model/MSArchiving.h"
#include "telemetry/ZerEvuzev/Storage/MSLogDBStorage.h"
#include "telemetry/ZerEvuzev/Util/MSUtility.h"

#include "platform/foundation/UUID.h"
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

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBatch = 50;
constexpr std::int64_t kUnlimited = std::int64_t{1} << 30;  // far above any file of this run

// Mean seconds per named measurement: wall time (commits wait on the disk) and, under "cpu ",
// the thread's CPU time (what the work costs apart from that wait, steadier on a busy machine).
std::map<std::string, double>& means() {
  static std::map<std::string, double> map;
  return map;
}

double mean(const std::vector<double>& values) {
  if (values.empty()) return 0;
  double sum = 0;
  for (double value : values) sum += value;
  return sum / static_cast<double>(values.size());
}

double threadCPUSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Times of each iteration, wall and CPU.
class Timer {
 public:
  void start() {
    wallStart_ = Clock::now();
    cpuStart_ = threadCPUSeconds();
  }
  void stop() {
    wall_.push_back(std::chrono::duration<double>(Clock::now() - wallStart_).count());
    cpu_.push_back(threadCPUSeconds() - cpuStart_);
  }
  void report(const std::string& name, benchmark::State& state) const {
    means()[name] = mean(wall_);
    means()["cpu " + name] = mean(cpu_);
    state.counters["mean_us"] = mean(wall_) * 1e6;
    state.counters["cpu_us"] = mean(cpu_) * 1e6;
  }

 private:
  Clock::time_point wallStart_;
  double cpuStart_ = 0;
  std::vector<double> wall_;
  std::vector<double> cpu_;
};

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

sqlite3* openRaw(const std::string& name) {
  sqlite3* db = nullptr;
  if (sqlite3_open((MSUtility::zerEvuzevDirectoryURL() / name).c_str(), &db) != SQLITE_OK) std::abort();
  return db;
}

const std::string& rowText() {
  static const std::string text = vx::base64Encode(*MSArchivedData(*eventSizedLog(1)));
  return text;
}

// Inserts `count` rows of the store's form in one transaction.
void insertRaw(sqlite3* db, std::size_t count) {
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO \"logs\" (\"groupId\", \"log\", \"priority\", \"timestamp\") VALUES (?, ?, ?, ?)",
                     -1, &insert, nullptr);
  for (std::size_t i = 0; i < count; ++i) {
    sqlite3_bind_text(insert, 1, "Analytics", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, rowText().c_str(), static_cast<int>(rowText().size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, 1);
    sqlite3_bind_int64(insert, 4, 1765400000000LL + static_cast<std::int64_t>(i));
    const int code = sqlite3_step(insert);
    sqlite3_reset(insert);
    if (code != SQLITE_DONE) {
      std::fprintf(stderr, "insert failed: %d\n", code);
      std::abort();
    }
  }
  sqlite3_finalize(insert);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

void deleteOldest(sqlite3* db, std::size_t count) {
  const std::string sql = "DELETE FROM \"logs\" WHERE \"id\" IN (SELECT \"id\" FROM \"logs\" ORDER BY \"id\" LIMIT " +
                          std::to_string(count) + ")";
  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

// A store file holding `rows` event-sized logs, made once per run: a store creates it (schema,
// pragmas, version) and the rows go in through one connection in one transaction.
std::unique_ptr<MSLogDBStorage> storeWithRows(const std::string& name, std::size_t rows, std::int64_t limit) {
  MSUtility::deleteItemForPathComponent(name);
  auto storage = std::make_unique<MSLogDBStorage>(name);
  storage->setMaxStorageSize(limit, nullptr);
  sqlite3* db = openRaw(name);
  insertRaw(db, rows);
  sqlite3_close(db);
  return storage;
}

// The stores of the scale runs, by row count, kept for the whole run.
MSLogDBStorage& scaleStore(std::size_t rows) {
  static std::map<std::size_t, std::unique_ptr<MSLogDBStorage>> stores;
  auto& store = stores[rows];
  if (!store) store = storeWithRows("scale-" + std::to_string(rows) + ".sqlite", rows, kUnlimited);
  return *store;
}

std::string scaleName(std::size_t rows) { return "scale-" + std::to_string(rows) + ".sqlite"; }

void BM_BatchAtScale(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  auto& storage = scaleStore(rows);
  sqlite3* db = openRaw(scaleName(rows));
  Timer timer;
  for (auto _ : state) {
    timer.start();
    storeLoadAndDeleteBatch(storage, kBatch, state);
    timer.stop();
    state.PauseTiming();
    insertRaw(db, kBatch);  // as many as the batch took, so the count stays
    state.ResumeTiming();
  }
  sqlite3_close(db);
  timer.report("batch " + std::to_string(rows), state);
}
BENCHMARK(BM_BatchAtScale)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_SaveAtScale(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  auto& storage = scaleStore(rows);
  sqlite3* db = openRaw(scaleName(rows));
  const auto log = eventSizedLog(2);
  Timer timer;
  for (auto _ : state) {
    timer.start();
    if (!storage.saveLog(log, "Analytics", 1)) state.SkipWithError("save failed");
    timer.stop();
    state.PauseTiming();
    deleteOldest(db, 1);
    state.ResumeTiming();
  }
  sqlite3_close(db);
  timer.report("save " + std::to_string(rows), state);
}
BENCHMARK(BM_SaveAtScale)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Fills the file of `db` with event-sized logs up to the default size limit; the rows that took.
std::size_t fillToTheDefaultLimit(sqlite3* db) {
  sqlite3_stmt* size = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &size, nullptr);
  const std::int64_t pageSize = sqlite3_step(size) == SQLITE_ROW ? sqlite3_column_int64(size, 0) : 4096;
  sqlite3_finalize(size);
  const std::string pages =
      "PRAGMA max_page_count = " + std::to_string(MSDBStorage::kMSDefaultDatabaseSizeInBytes / pageSize);
  sqlite3_exec(db, pages.c_str(), nullptr, nullptr, nullptr);
  // One transaction up to the first row the limit refuses: inserted as a selection of its
  // values, a refused row undoes only itself, not the transaction.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO \"logs\" (\"groupId\", \"log\", \"priority\", \"timestamp\") "
                     "SELECT 'Analytics', ?, 1, 1765400000000",
                     -1, &insert, nullptr);
  std::size_t rows = 0;
  for (;;) {
    sqlite3_bind_text(insert, 1, rowText().c_str(), static_cast<int>(rowText().size()), SQLITE_STATIC);
    const int code = sqlite3_step(insert);
    sqlite3_reset(insert);
    if (code != SQLITE_DONE) break;
    ++rows;
  }
  sqlite3_finalize(insert);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  return rows;
}

// A store filled to the default size limit, made once; and the number of rows that took.
std::pair<MSLogDBStorage*, std::size_t> fullStore() {
  static std::unique_ptr<MSLogDBStorage> store;
  static std::size_t rows = 0;
  if (!store) {
    const std::string name = "limit-full.sqlite";
    MSUtility::deleteItemForPathComponent(name);
    store = std::make_unique<MSLogDBStorage>(name);
    sqlite3* db = openRaw(name);
    rows = fillToTheDefaultLimit(db);
    sqlite3_close(db);
  }
  return {store.get(), rows};
}

// Saves into the store at its size limit: each evicts the oldest log to make room.
void BM_SaveAtTheSizeLimit(benchmark::State& state) {
  auto [storage, rows] = fullStore();
  const auto log = eventSizedLog(3);
  Timer timer;
  for (auto _ : state) {
    timer.start();
    if (!storage->saveLog(log, "Analytics", 1)) state.SkipWithError("save failed");
    timer.stop();
  }
  timer.report("save at limit", state);
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_SaveAtTheSizeLimit)->Unit(benchmark::kMicrosecond);

// The same number of rows with the limit far away: nothing to evict.
void BM_SaveBelowTheSizeLimit(benchmark::State& state) {
  const std::size_t rows = fullStore().second;
  static std::unique_ptr<MSLogDBStorage> store;
  if (!store) store = storeWithRows("limit-below.sqlite", rows, kUnlimited);
  sqlite3* db = openRaw("limit-below.sqlite");
  const auto log = eventSizedLog(4);
  Timer timer;
  for (auto _ : state) {
    timer.start();
    if (!store->saveLog(log, "Analytics", 1)) state.SkipWithError("save failed");
    timer.stop();
    state.PauseTiming();
    deleteOldest(db, 1);
    state.ResumeTiming();
  }
  sqlite3_close(db);
  timer.report("save below limit", state);
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_SaveBelowTheSizeLimit)->Unit(benchmark::kMicrosecond);

// A store of version 6 filled to the default size limit, as the first open of this version
// leaves it on a disk without room for the eviction index: migrated but for that index (the
// sequence column is there, version 6's index by time not yet dropped, the version still 6), and
// that store goes on saving. With `later`, the store of a later open with room, which made the
// index. Made once per run.
MSLogDBStorage& migratedAtTheLimit(bool later) {
  static std::unique_ptr<MSLogDBStorage> first;
  static std::unique_ptr<MSLogDBStorage> reopened;
  const std::string name = "migrated-at-limit.sqlite";
  const char* indexByTime =
      "CREATE INDEX \"ix_logs_priority_timestamp_id\" ON \"logs\" (\"priority\" ASC, \"timestamp\" ASC, \"id\" "
      "ASC);";
  if (!first) {
    MSUtility::deleteItemForPathComponent(name);
    fs::create_directories(MSUtility::zerEvuzevDirectoryURL());
    sqlite3* db = openRaw(name);
    const std::string versionSix =
        std::string(
            "PRAGMA auto_vacuum = FULL;"
            "CREATE TABLE \"logs\" (\"id\" INTEGER PRIMARY KEY AUTOINCREMENT, \"groupId\" TEXT NOT NULL, "
            "\"log\" TEXT NOT NULL, \"targetToken\" TEXT, \"targetKey\" TEXT, \"priority\" INTEGER, "
            "\"timestamp\" INTEGER);"
            "CREATE TABLE \"journalSaves\" (\"groupId\" TEXT NOT NULL, \"journal\" TEXT NOT NULL, "
            "\"firstEntry\" INTEGER NOT NULL, \"lastEntry\" INTEGER NOT NULL);"
            "CREATE INDEX \"ix_logs_priority\" ON \"logs\" (\"priority\");"
            "CREATE INDEX \"ix_logs_groupId_priority_id\" ON \"logs\" (\"groupId\", \"priority\" DESC, "
            "\"id\" ASC);") +
        indexByTime + "PRAGMA user_version = 6;";
    if (sqlite3_exec(db, versionSix.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    fillToTheDefaultLimit(db);
    sqlite3_close(db);
    // The migration with room, then undone as far as a full disk would have stopped it.
    first = std::make_unique<MSLogDBStorage>(name);
    db = openRaw(name);
    const std::string unfinished = std::string("DROP INDEX \"") + MSLogDBStorage::kMSEvictionIndexName + "\";" +
                                   indexByTime + "PRAGMA user_version = 6;";
    if (sqlite3_exec(db, unfinished.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    sqlite3_close(db);
  }
  if (!later) return *first;
  if (!reopened) reopened = std::make_unique<MSLogDBStorage>(name);
  return *reopened;
}

// Saves at the size limit into the store above: `state.range(0)` 0 by the store of the first
// open (no eviction index), 1 by that of a later open (the index made).
void BM_SaveAtTheLimitAfterAMigrationAtTheLimit(benchmark::State& state) {
  const bool later = state.range(0) != 0;
  auto& storage = migratedAtTheLimit(later);
  const auto log = eventSizedLog(5);
  Timer timer;
  for (auto _ : state) {
    timer.start();
    if (!storage.saveLog(log, "Analytics", 1)) state.SkipWithError("save failed");
    timer.stop();
  }
  timer.report(later ? "migrated, index made" : "migrated, no index", state);
}
BENCHMARK(BM_SaveAtTheLimitAfterAMigrationAtTheLimit)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A journal as a killed run leaves it: `count` logs enqueued, none stored.
void writeJournal(const fs::path& path, long count) {
  fs::remove(path);
  auto journal = MSChannelJournal::open(path);
  if (!journal) std::abort();
  for (long n = 0; n < count; ++n) {
    if (!journal->appendLog(*eventSizedLog(n), 1)) std::abort();
  }
}

// The storage start-up of the SDK: the group over "Logs.sqlite" (made by the group) and one unit
// whose journal holds `state.range(0)` logs. "returned" is the caller's wait; "recovered" runs
// until the logs are stored.
void BM_StartWithJournal(benchmark::State& state) {
  const long journaled = state.range(0);
  const fs::path database = MSUtility::zerEvuzevDirectoryURL() / MSLogDBStorage::kMSDBFileName;
  const fs::path journal = database.parent_path() / (database.filename().string() + ".Analytics.journal");
  std::vector<double> returned;
  std::vector<double> recovered;
  for (auto _ : state) {
    state.PauseTiming();
    MSUtility::deleteItemForPathComponent(MSLogDBStorage::kMSDBFileName);
    writeJournal(journal, journaled);
    auto ingestion = MSHttpIngestion::make<MSZerEvuzevIngestion>("http://127.0.0.1:9", vx::UUID::make().uuidString());
    ingestion->pause();  // nothing is sent: only the start-up is measured
    state.ResumeTiming();

    const auto start = Clock::now();
    auto group = MSChannelGroupDefault::make(ingestion);
    auto unit = group->addChannelUnitWithConfiguration(std::make_shared<MSChannelUnitConfiguration>("Analytics"));
    returned.push_back(seconds(Clock::now() - start));
    group->logsDispatchQueue()->sync([] {});
    recovered.push_back(seconds(Clock::now() - start));

    state.PauseTiming();
    std::size_t stored = 0;
    group->logsDispatchQueue()->sync([&] { stored = group->storage()->countLogs(); });
    if (stored != static_cast<std::size_t>(journaled)) state.SkipWithError("journaled logs not stored");
    unit->setEnabled(false, false);
    group->logsDispatchQueue()->sync([] {});
    unit.reset();
    group.reset();
    state.ResumeTiming();
  }
  means()["start " + std::to_string(journaled)] = mean(returned);
  means()["recovered " + std::to_string(journaled)] = mean(recovered);
  state.counters["returned_ms"] = mean(returned) * 1e3;
  state.counters["recovered_ms"] = mean(recovered) * 1e3;
}
BENCHMARK(BM_StartWithJournal)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  const std::string home = isolateBenchFilesIn(realDiskFolder(), "vx-bench-scale-XXXXXX");
  if (home.empty()) return 1;

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  auto& m = means();
  const auto line = [&](const std::string& what, const std::string& base) {
    for (const char* kind : {"", "cpu "}) {
      const std::string a = kind + what;
      const std::string b = kind + base;
      if (!m.count(a) || !m.count(b) || m[b] <= 0) continue;
      std::printf("%-4s %-18s %10.3f ms   against %-18s %10.3f ms   ratio %.2f\n", kind[0] ? "cpu" : "wall",
                  what.c_str(), m[a] * 1e3, base.c_str(), m[b] * 1e3, m[a] / m[b]);
    }
  };
  std::printf("\nmean times on %s (ratio: time against the base; lower is faster)\n", home.c_str());
  line("batch 10000", "batch 1000");
  line("batch 100000", "batch 1000");
  line("save 10000", "save 1000");
  line("save 100000", "save 1000");
  line("save at limit", "save below limit");
  line("migrated, index made", "migrated, no index");
  if (m.count("migrated, no index") && m.count("migrated, index made")) {
    std::printf(
        "saves at the limit after a migration at the limit: %.3f ms each without the eviction index, %.3f ms once "
        "a later open made it (cpu %.3f / %.3f ms)\n",
        m["migrated, no index"] * 1e3, m["migrated, index made"] * 1e3, m["cpu migrated, no index"] * 1e3,
        m["cpu migrated, index made"] * 1e3);
  }
  if (m.count("save at limit") && m["save at limit"] > 0) {
    std::printf("saves at the limit run at %.2f of saves below it (cpu %.2f)\n",
                m["save below limit"] / m["save at limit"], m["cpu save below limit"] / m["cpu save at limit"]);
  }
  for (const char* n : {"0", "1000", "10000"}) {
    const std::string start = std::string("start ") + n;
    const std::string recovered = std::string("recovered ") + n;
    if (m.count(start) && m.count(recovered)) {
      std::printf(
          "start with %5s journaled logs: returned after %9.3f ms (%.2f of the start with none), logs stored "
          "after %9.3f ms\n",
          n, m[start] * 1e3, m.count("start 0") && m["start 0"] > 0 ? m[start] / m["start 0"] : 0.0,
          m[recovered] * 1e3);
    }
  }

  std::error_code ignored;
  fs::remove_all(home, ignored);
  return 0;
}
