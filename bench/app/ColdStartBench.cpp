// Cold start of the real program to its first painted search view: a signed-in user (the access
// token stored) starts "Vexelworks" against the local service on a private X server, and the time
// runs from the start of the process until it reports the search view's first paint (the
// VX_STARTUP_MARKER line). Each of the ten runs is a new process, ended before the next starts.
// One untimed launch before them creates the program's files, as any earlier use would have;
// its time is reported as first_launch_ms. Reports the median in milliseconds, the median of a
// bare Qt 6 window (BareWindow.cpp) started and polled the same way, each run right after the
// program's, and the ratio of the two (goal: at most 2.0). Each run also starts the program while
// another process writes to the same disk with a synchronous write per block (DiskWriter):
// disk_busy_median_ms, and its ratio to the quiet median (goal: at most 1.2), since nothing the
// main thread does before the first paint waits for the disk.
// Skips when no X server can be started here.
#include "bench/app/AppBenchSupport.h"
#include "tools/devservice/DevService.h"

#include <benchmark/benchmark.h>

namespace {

using namespace vx::bench;

vx::bench::PrivateHome* home = nullptr;

// One launch of `program`: milliseconds from start to the marker, or why there are none.
std::optional<double> launchOnce(const std::filesystem::path& program,
                                 const std::map<std::string, std::string>& environment, std::string& whyNot) {
  auto app = AppProcess::start(program, environment, home->root() / "stderr.txt", whyNot);
  if (!app) return std::nullopt;
  const auto painted = app->waitForLine(kSearchViewPaintedMarker, Clock::now() + std::chrono::seconds(60));
  if (!painted) {
    whyNot = "the program never painted the search view; its output: " + app->output();
    return std::nullopt;
  }
  const double milliseconds = std::chrono::duration<double, std::milli>(*painted - app->startedAt()).count();
  app->quit();
  return milliseconds;
}

void BM_ColdStartToFirstPaintedSearchView(benchmark::State& state) {
  auto x = XServer::startOrSkip(state);
  if (!x) return;
  vx::devservice::DevService service;
  if (!service.start().ok()) {
    state.SkipWithError("the local service did not start");
    return;
  }
  const auto environment = signedInEnvironment(*home, *x, service.baseURL());

  std::string whyNot;
  const auto first = launchOnce(VX_APP_BINARY, environment, whyNot);
  if (!first) {
    state.SkipWithError(whyNot.c_str());
    return;
  }
  // The program and the bare window take turns, so a busy moment of the machine falls on both;
  // then the program once more while another program writes to the same disk, a synchronous
  // write per block.
  std::vector<double> samples;
  std::vector<double> bare;
  std::vector<double> diskBusy;
  for (auto _ : state) {
    const auto milliseconds = launchOnce(VX_APP_BINARY, environment, whyNot);
    const auto reference = milliseconds ? launchOnce(VX_BARE_WINDOW_BINARY, environment, whyNot) : std::nullopt;
    std::optional<double> busy;
    if (reference) {
      auto writer = DiskWriter::start(home->root(), whyNot);
      if (writer) busy = launchOnce(VX_APP_BINARY, environment, whyNot);
    }
    if (!milliseconds || !reference || !busy) {
      state.SkipWithError(whyNot.c_str());
      break;
    }
    state.SetIterationTime(*milliseconds / 1000);
    samples.push_back(*milliseconds);
    bare.push_back(*reference);
    diskBusy.push_back(*busy);
  }
  if (samples.empty()) return;
  state.counters["median_ms"] = median(samples);
  state.counters["bare_qt_window_median_ms"] = median(bare);
  state.counters["ratio_to_bare_qt_window"] = median(samples) / median(bare);
  state.counters["disk_busy_median_ms"] = median(diskBusy);
  state.counters["disk_busy_ratio_to_quiet"] = median(diskBusy) / median(samples);
  state.counters["first_launch_ms"] = *first;
  state.counters["runs"] = static_cast<double>(samples.size());
}
BENCHMARK(BM_ColdStartToFirstPaintedSearchView)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return vx::bench::runAppBenchmarks(argc, argv, home); }
