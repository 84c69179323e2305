// The channel journal while the service refuses every batch: event-sized logs enqueued into a
// 100 KB store, the default ingestion to the local service (in-process) answering 503, so the
// batches out stay unsettled for as long as their sends are retried. Shown: the journal's size at
// the end and the largest seen after a burst of 1,000, the compactions, and the next start's
// peak resident memory (a new process of this program that opens the store and recovers the
// journal, measured by the kernel's maximum resident size of that child).
// BM_RefusedEvents/20000 runs in a minute or so; BM_RefusedEvents/1000000 (only with --million, or
// VX_BENCH_MILLION=1: it takes about twenty minutes, too long for every test run's brief pass)
// stops enqueueing after kMaxEnqueueTime, printing how many it enqueued.
// Runs in tmpfs (/dev/shm when there is one): each save waiting for a real disk would make a
// million saves take hours, and neither figure depends on it.
// BM_Compaction: what one compaction costs on a real disk, where its syncs wait for the device
// (the compacted file before it replaces the journal, the folder after): a journal holding
// `unsettled` event-sized logs, appended to and settled until it compacts, again and again; the
// same without the syncs (Arg 0) shows what they add.
#include "bench/telemetry/BenchFiles.h"
#include "bench/telemetry/EventSizedLog.h"
#include "bench/telemetry/LocalService.h"
#include "telemetry/ZerEvuzev/Channel/MSChannelGroupDefault.h"
#include "telemetry/ZerEvuzev/Channel/MSChannelJournal.h"
#include "telemetry/ZerEvuzev/Channel/MSChannelUnitDefault.h"
#include "telemetry/ZerEvuzev/Context/MSUserDefaults.h"
#include "telemetry/ZerEvuzev/Ingestion/MSZerEvuzevIngestion.h"
#include "telemetry/ZerEvuzev/Storage/MSLogDBStorage.h"
#include "telemetry/ZerEvuzev/Util/MSUtility.h"
#include "tests/telemetry/support/MSRecoveredUnit.h"

#include "platform/foundation/UUID.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kAppSecret = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr const char* kGroup = "Analytics";
constexpr const char* kDatabase = "bench-journal-size.sqlite";
constexpr std::int64_t kStoreLimit = 100 * 1024;
constexpr long kBurst = 1000;
constexpr auto kMaxEnqueueTime = std::chrono::minutes(40);
constexpr const char* kNextStartArgument = "--next-start";

fs::path journalPath(const fs::path& database) {
  return database.parent_path() / (database.filename().string() + "." + kGroup + ".journal");
}

std::uintmax_t fileSize(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : size;
}

// The next start, in this child process: the store and a unit over its journal, which recovers;
// nothing is sent. Exits 0 when the journal was recovered.
[[noreturn]] void nextStart() {
  auto storage = std::make_shared<MSLogDBStorage>(kDatabase);
  storage->setMaxStorageSize(kStoreLimit, nullptr);
  const auto unit = MSRecoveredUnit(storage, kGroup, vx::DispatchQueue::makeSerial("next-start"));
  std::_Exit(unit->journal() != nullptr && unit->journal()->unsettledCount() == 0 ? 0 : 4);
}

// Runs the next start in a new process of this program; its peak resident memory in bytes, -1
// when it failed.
long long nextStartPeak() {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    ::execl("/proc/self/exe", "bench_telemetry_journal", kNextStartArgument, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return static_cast<long long>(usage.ru_maxrss) * 1024;
}

void BM_RefusedEvents(benchmark::State& state) {
  const long events = state.range(0);
  long enqueued = 0;
  std::uintmax_t largest = 0;
  std::uintmax_t last = 0;
  std::size_t compactions = 0;
  long long peak = -1;
  double seconds = 0;
  for (auto _ : state) {
    MSUtility::deleteItemForPathComponent(kDatabase);
    auto storage = std::make_shared<MSLogDBStorage>(kDatabase);
    storage->setMaxStorageSize(kStoreLimit, nullptr);
    const fs::path database = storage->dbFileURL();
    for (const auto& entry : fs::directory_iterator(database.parent_path())) {
      if (entry.path().filename().string().rfind(journalPath(database).filename().string(), 0) == 0) {
        fs::remove(entry.path());
      }
    }
    benchService().setFault("/logs", vx::devservice::Fault::withStatus(503));
    auto ingestion =
        MSHttpIngestion::make<MSZerEvuzevIngestion>(benchService().baseURL(), vx::UUID::make().uuidString());
    auto group = MSChannelGroupDefault::make(ingestion, storage);
    group->setAppSecret(kAppSecret);
    MSUserDefaults::shared()->removeObjectForKey(std::string("MSChannelStartTimer:") + kGroup);
    auto unit = std::dynamic_pointer_cast<MSChannelUnitDefault>(
        group->addChannelUnitWithConfiguration(std::make_shared<MSChannelUnitConfiguration>(kGroup, 1, 3, 50, 3)));
    const auto device = MSTestDevice();
    const auto start = Clock::now();
    enqueued = 0;
    largest = 0;
    while (enqueued < events && Clock::now() - start < kMaxEnqueueTime) {
      const long end = std::min(events, enqueued + kBurst);
      for (; enqueued < end; ++enqueued) unit->enqueueItem(eventSizedLog(enqueued, device), 1);
      group->logsDispatchQueue()->sync([] {});
      largest = std::max(largest, fileSize(journalPath(database)));
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    last = fileSize(journalPath(database));
    compactions = unit->journal() ? unit->journal()->compactionCount() : 0;
    // The process "ends" here for the journal: nothing more is settled before the next start.
    unit->setEnabled(false, false);
    group->logsDispatchQueue()->sync([] {});
    unit.reset();
    group.reset();
    peak = nextStartPeak();
    benchService().clearFaults();
  }
  state.counters["enqueued"] = static_cast<double>(enqueued);
  state.counters["journal_bytes"] = static_cast<double>(last);
  state.counters["journal_largest_bytes"] = static_cast<double>(largest);
  state.counters["compactions"] = static_cast<double>(compactions);
  state.counters["next_start_peak_MB"] = static_cast<double>(peak) / 1e6;
  std::printf(
      "%ld refused event(s) enqueued in %.1f s into a %lld-byte store: journal %ju bytes (largest after a burst "
      "%ju), %zu compaction(s); next start peak resident memory %.1f MB\n",
      enqueued, seconds, static_cast<long long>(kStoreLimit), last, largest, compactions,
      static_cast<double>(peak) / 1e6);
}
BENCHMARK(BM_RefusedEvents)->Arg(20000)->Unit(benchmark::kSecond)->Iterations(1);

void BM_Compaction(benchmark::State& state) {
  const bool synced = state.range(0) != 0;
  const auto unsettled = static_cast<long>(state.range(1));
  std::string pattern = (fs::path(realDiskFolder()) / "vx-bench-compaction-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("no folder on a real disk");
    return;
  }
  const fs::path folder = pattern;
  if (!synced) MSChannelJournal::setSyncForTesting([](int) { return 0; });
  MSChannelJournal::setCompactionAllowanceForTesting(64 * 1024);
  auto journal = MSChannelJournal::open(folder / "Logs.sqlite.Analytics.journal");
  MSChannelJournal::setCompactionAllowanceForTesting(0);
  if (!journal) {
    state.SkipWithError("the journal did not open");
    return;
  }
  long n = 0;
  for (; n < unsettled; ++n) journal->appendLog(*eventSizedLog(n), 1);
  for (auto _ : state) {
    const std::size_t before = journal->compactionCount();
    while (journal->compactionCount() == before) {
      const auto entry = journal->appendLog(*eventSizedLog(n++), 1);
      if (!entry) {
        state.SkipWithError("an append failed");
        break;
      }
      journal->settle(*entry);
    }
  }
  state.counters["compactions"] = static_cast<double>(journal->compactionCount());
  state.counters["journal_bytes"] = static_cast<double>(fileSize(journal->path()));
  journal.reset();
  MSChannelJournal::setSyncForTesting(nullptr);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}
// Each iteration: the appends and settlements of 64 KiB of settled records, then one compaction.
BENCHMARK(BM_Compaction)
    ->ArgNames({"synced", "unsettled"})
    ->Args({1, 10})
    ->Args({0, 10})
    ->Args({1, 1000})
    ->Args({0, 1000})
    ->Unit(benchmark::kMillisecond);

// The million refused events, asked for by --million (taken out of the arguments) or VX_BENCH_MILLION=1.
void registerMillion(int& argc, char** argv) {
  bool wanted = std::getenv("VX_BENCH_MILLION") != nullptr && std::strcmp(std::getenv("VX_BENCH_MILLION"), "1") == 0;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--million") == 0) {
      wanted = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (wanted) {
    benchmark::RegisterBenchmark("BM_RefusedEvents", BM_RefusedEvents)
        ->Arg(1000000)
        ->Unit(benchmark::kSecond)
        ->Iterations(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], kNextStartArgument) == 0) nextStart();  // in the folders inherited
  const std::string home = fs::is_directory("/dev/shm") ? isolateBenchFilesIn("/dev/shm", "vx-bench-journal-XXXXXX")
                                                        : isolateBenchFiles("vx-bench-journal-XXXXXX");
  if (home.empty()) return 1;
  registerMillion(argc, argv);
  runBenchmarksAndExit(home, argc, argv);
}
