// Time from a fatal signal to a closed report, as the crash benchmarks measure it. Each iteration
// forks a child that sets up a reporter, starts its threads and faults; the child takes a
// monotonic time just before the fault and again once its report file is closed, and hands both
// to the parent through shared memory. Timing inside the child leaves the fork and the child's
// set-up out of the measurement.
#pragma once

#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <functional>
#include <thread>
#include <vector>

namespace vx::bench {

// The child's two times, in memory the parent shares.
struct CrashTimes {
  std::uint64_t faultNs;
  std::uint64_t closedNs;
};

// Mapped at the first call, which comes in the parent before any fork.
inline CrashTimes* crashTimes() {
  static CrashTimes* const times = static_cast<CrashTimes*>(
      mmap(nullptr, sizeof(CrashTimes), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  return times;
}

// The monotonic clock in nanoseconds; safe in a crash callback.
inline std::uint64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// A write through a null pointer the compiler cannot see; not instrumented, so that the
// sanitizers leave the SIGSEGV to the reporter.
inline volatile std::uintptr_t g_faultAddress = 0;
__attribute__((noinline, no_sanitize("address", "undefined"))) inline void faultNow() {
  *reinterpret_cast<volatile int*>(g_faultAddress) = 1;
}

// In the child: starts threads - 1 threads that wait for ever, and once all run, records the
// fault time and faults. The reporter's crash handling then records the closing time.
[[noreturn]] inline void startThreadsAndFault(int threads) {
  std::atomic<int> ready{0};
  std::vector<std::thread> others;
  for (int i = 1; i < threads; ++i) {
    others.emplace_back([&ready] {
      ready.fetch_add(1);
      for (;;) pause();
    });
  }
  while (ready.load() < threads - 1) std::this_thread::yield();
  crashTimes()->faultNs = nowNs();
  faultNow();
  _exit(3);
}

// Runs child in a forked process per iteration (child must not return) and sets the iteration's
// time from the two it recorded. A child that did not die of SIGSEGV with a closing time ends the
// benchmark with an error.
inline void timeForkedCrashes(benchmark::State& state, const std::function<void()>& child) {
  CrashTimes* times = crashTimes();
  for (auto _ : state) {
    times->faultNs = 0;
    times->closedNs = 0;
    const pid_t pid = fork();
    if (pid == 0) {
      child();
      _exit(3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGSEGV || times->closedNs == 0) {
      state.SkipWithError("the child did not write its report");
      break;
    }
    state.SetIterationTime(static_cast<double>(times->closedNs - times->faultNs) / 1e9);
  }
}

}  // namespace vx::bench
