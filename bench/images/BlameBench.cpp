// Workers taken over after their sandbox (the worker built for tests, acting on take-over markers),
// through the render pool: what blame costs and bounds.
//
// BM_PageOfCellsThatEndSleepOrHang: a page of 20 cells whose workers end themselves (exits 87 and
// 88, SIGXFSZ, signals 32 and 33, SIGKILL tried), sleep or hang holding their job, or stop
// themselves, on a fresh pool of two workers: `last_cell_ms`, when its last cell was answered
// (goal: within 3 s), `workers_first`, the workers it started, and for its second showing
// `second_showing_ms` and `workers_second` (goal: at most 2).
//
// BM_SpinningWorkerShare: a worker that spins 180 ms of the processor after every job it answers,
// once its artwork has been drawn, while cells come at 10 a second (the spinning artwork among
// them every ten cells, the next cell asked at once after it): `cpu_s_per_30s`, the processor time
// the pool's workers used, scaled to 30 s (goal: at most 5 s; an ordinary worker's is a fraction of
// a second), `spinner_refused` and `workers_started`. VX_BENCH_SPIN_SECONDS sets how long it runs
// (default 10 s).
//
// With --busy-loops=N (or VX_BENCH_BUSY_LOOPS=N) N processes spin beside the whole run.
#include "app/service/images/RenderPool.h"

#include "ImagesBenchSupport.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Vexelworks::Bytes;
using Vexelworks::RenderPool;
using Vexelworks::render::JobKind;
using Clock = std::chrono::steady_clock;

Bytes artwork(const std::string& id, const std::string& marker = {}) {
  return vx::bench::takenOverArtwork(id, "#3366CC", marker);
}

RenderPool::Options probes(int workers) {
  RenderPool::Options options;
  options.limits.workers = workers;
  options.testJobs = true;
  return options;
}

double reapedChildrenCPU() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A page's cells submitted at once; how long until the last was answered.
double showPage(RenderPool& pool, const std::vector<std::shared_ptr<const Bytes>>& cells) {
  std::mutex mutex;
  std::condition_variable came;
  std::size_t answered = 0;
  const auto asked = Clock::now();
  for (const auto& cell : cells) {
    pool.submit(JobKind::bitmap, cell, 60, 60, [&](auto) {
      std::lock_guard lock(mutex);
      ++answered;
      came.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  came.wait(lock, [&] { return answered == cells.size(); });
  return std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
}

void BM_PageOfCellsThatEndSleepOrHang(benchmark::State& state) {
  if (!vx::bench::probesWorkerBuilt(state)) return;
  static const char* const kMarkers[] = {"exit:87", "exit:88",        "raise:25", "raise:32", "raise:33",
                                         "sleep",   "kill-self:KILL", "block",    "stop-self"};
  int round = 0;
  for (auto _ : state) {
    std::vector<std::shared_ptr<const Bytes>> cells;
    for (int i = 0; i < 20; ++i) {
      cells.push_back(std::make_shared<const Bytes>(
          artwork(std::to_string(round) + "-" + std::to_string(i), kMarkers[i % std::size(kMarkers)])));
    }
    ++round;
    RenderPool pool(probes(2));
    pool.start();
    while (pool.workersFree() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto before = pool.workersStarted();
    state.counters["last_cell_ms"] = showPage(pool, cells);
    const auto first = pool.workersStarted();
    state.counters["workers_first"] = static_cast<double>(first - before);
    state.counters["second_showing_ms"] = showPage(pool, cells);
    state.counters["workers_second"] = static_cast<double>(pool.workersStarted() - first);
  }
}
BENCHMARK(BM_PageOfCellsThatEndSleepOrHang)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpinningWorkerShare(benchmark::State& state) {
  if (!vx::bench::probesWorkerBuilt(state)) return;
  double seconds = 10;
  if (const char* env = std::getenv("VX_BENCH_SPIN_SECONDS")) seconds = std::max(1.0, std::atof(env));
  for (auto _ : state) {
    const double before = reapedChildrenCPU();
    int cells = 0;
    {
      RenderPool pool(probes(1));
      const auto spinner = artwork("spinner", "spin-after-each-job:180");
      const auto began = Clock::now();
      for (auto next = began; Clock::now() - began < std::chrono::duration<double>(seconds);
           next += std::chrono::milliseconds(100)) {
        std::this_thread::sleep_until(next);
        if (cells % 10 == 5) (void)pool.run(JobKind::bitmap, spinner, 60, 60);
        (void)pool.run(JobKind::bitmap, artwork("cell-" + std::to_string(cells)), 60, 60);
        ++cells;
      }
      state.counters["workers_started"] = static_cast<double>(pool.workersStarted());
      state.counters["spinner_refused"] = pool.refusal(spinner).has_value() ? 1 : 0;
    }
    // Every worker of the pool has been reaped with it.
    const double used = reapedChildrenCPU() - before;
    state.counters["cpu_s"] = used;
    state.counters["cpu_s_per_30s"] = used * 30 / seconds;
    state.counters["cells"] = cells;
  }
}
BENCHMARK(BM_SpinningWorkerShare)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> arguments;
  const int busy = vx::bench::takeBusyLoops(argc, argv, arguments);
  const vx::bench::BusyLoops loops(busy);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(stdout);
  return 0;
}
