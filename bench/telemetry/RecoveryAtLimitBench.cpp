// A start whose journal holds a backlog far larger than the store's size limit: 13,500
// event-sized logs a killed run enqueued, a 100 KB store, the default ingestion to the local
// service (started in-process). Measured from the group's making: the first log handed to the
// ingestion ("first send") and the end of the recovery on the queue ("recovered"). Also shown:
// the rows recovery left, and whether they are the newest logs, a run without gaps ending at the
// last one enqueued.
// Runs on a real disk (/var/tmp unless it is tmpfs, else the working folder).
#include "bench/telemetry/BenchFiles.h"
#include "bench/telemetry/EventSizedLog.h"
#include "bench/telemetry/LocalService.h"
#include "telemetry/ZerEvuzev/Channel/MSChannelGroupDefault.h"
#include "telemetry/ZerEvuzev/Channel/MSChannelJournal.h"
#include "telemetry/ZerEvuzev/Ingestion/MSZerEvuzevIngestion.h"
#include "telemetry/ZerEvuzev/Storage/MSLogDBStorage.h"
#include "telemetry/ZerEvuzev/Util/MSUtility.h"

#include "platform/foundation/UUID.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kAppSecret = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr long kBacklog = 13500;
constexpr std::int64_t kStoreLimit = 100 * 1024;

// The moment the first log goes to the ingestion.
class FirstSend : public MSChannelDelegate {
 public:
  void channelWillSendLog(MSChannelProtocol*, const MSLogPtr&) override {
    std::lock_guard lock(mutex_);
    if (!first_) first_ = Clock::now();
  }
  std::optional<Clock::time_point> first() {
    std::lock_guard lock(mutex_);
    return first_;
  }

 private:
  std::mutex mutex_;
  std::optional<Clock::time_point> first_;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_RecoveryAtTheSizeLimit(benchmark::State& state) {
  const std::string name = "bench-recovery-limit.sqlite";
  std::vector<double> firstSend;
  std::vector<double> recovered;
  bool newestKept = true;
  std::size_t keptRows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    MSUtility::deleteItemForPathComponent(name);
    auto storage = std::make_shared<MSLogDBStorage>(name);
    storage->setMaxStorageSize(kStoreLimit, nullptr);
    const fs::path database = storage->dbFileURL();
    const fs::path journalPath = database.parent_path() / (database.filename().string() + ".Analytics.journal");
    for (const auto& entry : fs::directory_iterator(database.parent_path())) {
      if (entry.path().filename().string().rfind(journalPath.filename().string(), 0) == 0) fs::remove(entry.path());
    }
    {
      auto journal = MSChannelJournal::open(journalPath);
      if (!journal) std::abort();
      for (long n = 0; n < kBacklog; ++n) {
        if (!journal->appendLog(*eventSizedLog(n), 1)) std::abort();
      }
    }
    auto ingestion =
        MSHttpIngestion::make<MSZerEvuzevIngestion>(benchService().baseURL(), vx::UUID::make().uuidString());
    ingestion->setAppSecret(kAppSecret);
    auto sends = std::make_shared<FirstSend>();
    state.ResumeTiming();

    const auto start = Clock::now();
    auto group = MSChannelGroupDefault::make(ingestion, storage);
    group->addDelegate(sends);
    auto unit = group->addChannelUnitWithConfiguration(std::make_shared<MSChannelUnitConfiguration>("Analytics"));
    // Behind the recovery on the queue and ahead of any answer to a send: the rows recovery left.
    std::vector<MSLogDBStorage::StoredLog> rows;
    group->logsDispatchQueue()->sync([&] { rows = storage->logsFromDBWithGroupId("Analytics"); });
    recovered.push_back(seconds(Clock::now() - start));
    while (!sends->first() && Clock::now() - start < std::chrono::seconds(120)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    firstSend.push_back(sends->first() ? seconds(*sends->first() - start) : -1);

    state.PauseTiming();
    unit->setEnabled(false, false);
    group->logsDispatchQueue()->sync([] {});
    // A run without gaps ending at the newest log.
    keptRows = rows.size();
    long expected = -1;
    for (const auto& row : rows) {
      const long n = std::stol(row.log->userId.value_or("c:user--1").substr(7));
      if (expected >= 0 && n != expected) newestKept = false;
      expected = n + 1;
    }
    if (rows.empty() || expected != kBacklog) newestKept = false;
    unit.reset();
    group.reset();
    state.ResumeTiming();
  }
  double sumFirst = 0;
  double sumRecovered = 0;
  for (double v : firstSend) sumFirst += v;
  for (double v : recovered) sumRecovered += v;
  state.counters["first_send_s"] = sumFirst / static_cast<double>(firstSend.size());
  state.counters["recovered_s"] = sumRecovered / static_cast<double>(recovered.size());
  state.counters["rows_kept"] = static_cast<double>(keptRows);
  state.counters["newest_kept"] = newestKept ? 1 : 0;
  std::printf("backlog %ld at a %lld-byte limit: first send %.3f s, recovered %.3f s, %zu rows kept%s\n", kBacklog,
              static_cast<long long>(kStoreLimit), sumFirst / static_cast<double>(firstSend.size()),
              sumRecovered / static_cast<double>(recovered.size()), keptRows,
              newestKept ? " (the newest, in order)" : " (NOT the newest in order)");
}
BENCHMARK(BM_RecoveryAtTheSizeLimit)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  const std::string home = isolateBenchFilesIn(realDiskFolder(), "vx-bench-recovery-XXXXXX");
  if (home.empty()) return 1;
  runBenchmarksAndExit(home, argc, argv);
}
