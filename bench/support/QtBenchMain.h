// The main of a benchmark program that shows Qt widgets: the offscreen platform (unless another
// is chosen), the application, the main queue served from its event loop, then the benchmarks.
// Programs that need more set-up before the benchmarks pass it as setUp, which runs once the
// application exists.
#pragma once

#include "app/qt/MainQueue.h"

#include <QApplication>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>

namespace vx::bench {

inline int runQtBenchmarks(int& argc, char** argv, const std::function<void()>& setUp = {}) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication application(argc, argv);
  Vexelworks::QtMainQueue mainQueue;
  if (setUp) setUp();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace vx::bench
