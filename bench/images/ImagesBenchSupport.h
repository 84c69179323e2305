// What the image benchmarks share: processes that spin beside a run (as a busy machine's would),
// taken from --busy-loops=N or VX_BENCH_BUSY_LOOPS=N, this process's children, and the artwork of the runs with workers
// taken over by their artwork (the worker built for tests, acting on take-over markers).
#pragma once

#include "app/render-worker/TakeOverMarkers.h"
#include "app/service/images/RenderPool.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace vx::bench {

// Processes that spin beside the run, as a busy machine's would; ended with the run.
class BusyLoops {
 public:
  explicit BusyLoops(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        volatile std::uint64_t spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (const pid_t pid : pids_) kill(pid, SIGKILL);
    for (const pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// This process's children (each thread lists those it started), ended ones not yet reaped included.
inline std::vector<pid_t> childPids() {
  std::vector<pid_t> children;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream list(task.path() / "children");
    for (pid_t pid = 0; list >> pid;) children.push_back(pid);
  }
  return children;
}

// The spinning processes asked for: --busy-loops=N, taken out of the arguments (`kept` holds the
// rest, which `argc` and `argv` then point at), or else VX_BENCH_BUSY_LOOPS=N.
inline int takeBusyLoops(int& argc, char**& argv, std::vector<char*>& kept) {
  int busy = 0;
  if (const char* env = std::getenv("VX_BENCH_BUSY_LOOPS")) busy = std::atoi(env);
  kept.clear();
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--busy-loops=", 13) == 0) {
      busy = std::atoi(argv[i] + 13);
    } else {
      kept.push_back(argv[i]);
    }
  }
  argc = static_cast<int>(kept.size());
  argv = kept.data();
  return busy;
}

// A 16-point artwork of its own (`id`) filled with `fill`; taken over as `marker` says, when given.
inline Vexelworks::Bytes takenOverArtwork(const std::string& id, std::string_view fill,
                                          const std::string& marker = {}) {
  const std::string text = R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" id=")" + id + R"(">)" +
                           (marker.empty() ? std::string() : Vexelworks::render::takeover::markerText(marker)) +
                           R"(<rect width="8" height="8" fill=")" + std::string(fill) + R"("/></svg>)";
  return Vexelworks::Bytes(text.begin(), text.end());
}

// Whether the worker built for tests is there; the benchmark skipped with why when not.
inline bool probesWorkerBuilt(benchmark::State& state) {
  std::error_code error;
  if (std::filesystem::exists(Vexelworks::RenderPool::probesWorkerPath(), error)) return true;
  state.SkipWithError("no worker built for tests in this build");
  return false;
}

}  // namespace vx::bench
