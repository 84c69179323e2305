// The figures of the render pool against workers taken over by their artwork, which its tests
// (tests/app/service/images/RenderPoolTakeoverTest.cpp) count but never time: a page of 20 cells
// whose artwork ends or stops its worker (the worker built for tests, in its sandbox, acting on
// the take-over markers), with an export of an ordinary icon asked for behind it, then the same
// page shown again; and what a worker's start costs the first job of a pool. Counters in ms;
// `load` is the machine's load average at the start.
#include "app/render-worker/TakeOverMarkers.h"
#include "app/service/images/RenderPool.h"

#include "ImagesBenchSupport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Vexelworks;
using Clock = std::chrono::steady_clock;

double loadAverage() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

double msSince(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

Bytes artwork(int id, const std::string& marker = {}) {
  return vx::bench::takenOverArtwork("a" + std::to_string(id), "#FF0000", marker);
}

// Every answer of a page, with when each came.
struct Page {
  std::mutex mutex;
  std::condition_variable came;
  std::vector<double> ms;

  RenderPool::Completion cell(Clock::time_point asked) {
    return [this, asked](vx::Result<RenderOutput>) {
      std::lock_guard lock(mutex);
      ms.push_back(msSince(asked));
      came.notify_all();
    };
  }
  bool complete(std::size_t cells) {
    std::unique_lock lock(mutex);
    return came.wait_for(lock, std::chrono::minutes(5), [&] { return ms.size() == cells; });
  }
};

// The benchmark's time is the first showing's (its last cell in); `slowest_cell_ms` the longest
// any cell waited, `export_ms` the export asked for behind the page, `second_showing_ms` the page
// shown again (every cell remembered) and `second_workers_started` the workers that cost.
void BM_PageOfCellsThatEndTheirWorkers(benchmark::State& state) {
  if (!vx::bench::probesWorkerBuilt(state)) return;
  constexpr int kCells = 20;
  const double load = loadAverage();
  double exportMs = 0;
  double slowest = 0;
  double secondMs = 0;
  double secondStarted = 0;
  for (auto _ : state) {
    RenderPool::Options options;
    options.limits.workers = 2;
    options.testJobs = true;
    RenderPool pool(options);
    pool.start();
    while (pool.workersFree() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Page first;
    const auto began = Clock::now();
    for (int i = 0; i < kCells; ++i) {
      const auto svg = std::make_shared<const Bytes>(artwork(i, i % 2 == 0 ? "kill-self:KILL" : "stop-self"));
      pool.submit(render::JobKind::bitmap, svg, 60, 60, first.cell(Clock::now()));
    }
    const auto asked = Clock::now();
    const auto exported = pool.run(render::JobKind::png, artwork(100), 1200, 1200);
    exportMs = msSince(asked);
    if (!exported.ok() || !first.complete(kCells)) {
      state.SkipWithError("the export or a cell was not answered");
      return;
    }
    state.SetIterationTime(msSince(began) / 1e3);
    slowest = *std::max_element(first.ms.begin(), first.ms.end());
    Page second;
    const auto started = pool.workersStarted();
    const auto again = Clock::now();
    for (int i = 0; i < kCells; ++i) {
      const auto svg = std::make_shared<const Bytes>(artwork(i, i % 2 == 0 ? "kill-self:KILL" : "stop-self"));
      pool.submit(render::JobKind::bitmap, svg, 60, 60, second.cell(Clock::now()));
    }
    if (!second.complete(kCells)) {
      state.SkipWithError("a cell of the second showing was not answered");
      return;
    }
    secondMs = msSince(again);
    secondStarted = static_cast<double>(pool.workersStarted() - started);
  }
  state.counters["slowest_cell_ms"] = slowest;
  state.counters["export_ms"] = exportMs;
  state.counters["second_showing_ms"] = secondMs;
  state.counters["second_workers_started"] = secondStarted;
  state.counters["load"] = load;
}

// The benchmark's time is a new pool's first check of an ordinary icon (its worker started,
// warmed up and sandboxed on the way); `next_ms` the same check once the worker is there.
void BM_FirstJobOfAPool(benchmark::State& state) {
  const double load = loadAverage();
  double nextMs = 0;
  for (auto _ : state) {
    RenderPool::Options options;
    options.limits.workers = 1;
    RenderPool pool(options);
    const auto began = Clock::now();
    const auto first = pool.check(artwork(1));
    state.SetIterationTime(msSince(began) / 1e3);
    const auto again = Clock::now();
    const auto next = pool.check(artwork(2));
    nextMs = msSince(again);
    if (!first.ok() || !next.ok()) {
      state.SkipWithError("an ordinary icon was refused");
      return;
    }
  }
  state.counters["next_ms"] = nextMs;
  state.counters["load"] = load;
}

BENCHMARK(BM_PageOfCellsThatEndTheirWorkers)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstJobOfAPool)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
