// Time from a fatal signal to a closed crash report, for processes with 1, 8 and 32 threads:
// the recorder's JSON report beside the crash engine's protobuf report of the same kind of
// process, in the same run. Each iteration forks a child that sets up one of the two, starts its
// threads and faults; the child takes a monotonic time just before the fault and again once its
// report file is closed, and hands both to the parent through shared memory.
#include "bench/support/CrashTiming.h"
#include "crash-engine/Reporter.h"
#include "reporting/crash-recorder/Recording/Monitors/PloverCrashMonitor.h"
#include "reporting/crash-recorder/Recording/PloverCrashReport.h"
#include "reporting/crash-recorder/Recording/PloverCrashReportStore.h"
#include "reporting/crash-recorder/Recording/PloverCrashCachedData.h"
#include "tests/support/TemporaryFolder.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

using vx::bench::crashTimes;
using vx::bench::nowNs;
using vx::bench::startThreadsAndFault;

namespace {

std::string* g_folder = nullptr;

char g_reportPath[500];

void writeJSONReport(PloverCrash_MonitorContext* context) {
  plovercrashcrs_getNextCrashReportPath(g_reportPath);
  plovercrashreport_writeStandardReport(context, g_reportPath);
  crashTimes()->closedNs = nowNs();
}

[[noreturn]] void jsonChild(int threads) {
  plovercrashcrs_initialize("Bench", (*g_folder + "/Reports").c_str());
  plovercrashccd_init(60);
  plovercrashcm_setEventCallback(writeJSONReport);
  if (plovercrashcm_setActiveMonitors(
          static_cast<PloverCrashMonitorType>(PloverCrashMonitorTypeSignal | PloverCrashMonitorTypeSystem)) == 0) {
    _exit(2);
  }
  startThreadsAndFault(threads);
}

void protobufReportClosed(siginfo_t*, ucontext_t*, void*) { crashTimes()->closedNs = nowNs(); }

[[noreturn]] void protobufChild(int threads) {
  MSHXCrashReporter reporter("com.vexelworks.bench", "1", std::nullopt,
                             MSHXCrashReporterConfig::defaultConfiguration());
  HXCrashReporterCallbacks callbacks{0, nullptr, protobufReportClosed};
  reporter.setCrashCallbacks(&callbacks);
  if (!reporter.enableCrashReporter()) _exit(2);
  startThreadsAndFault(threads);
}

void run(benchmark::State& state, void (*child)(int)) {
  static const bool prepared = [] {
    // Removed when the run ends (the crashing children leave through _exit or a signal).
    static const vx::test::TemporaryFolder folder("plovercrash-bench");
    g_folder = new std::string(folder.path().string());
    setenv("XDG_CACHE_HOME", g_folder->c_str(), 1);
    return true;
  }();
  (void)prepared;
  const int threads = static_cast<int>(state.range(0));
  vx::bench::timeForkedCrashes(state, [&] { child(threads); });
}

void BM_JSONReport(benchmark::State& state) { run(state, jsonChild); }
void BM_ProtobufReport(benchmark::State& state) { run(state, protobufChild); }

BENCHMARK(BM_JSONReport)->Arg(1)->Arg(8)->Arg(32)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ProtobufReport)->Arg(1)->Arg(8)->Arg(32)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
