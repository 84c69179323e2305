// Helpers the render pool's tests share: a process's state and children as /proc says them,
// whether a pool still runs a worker, and the answers of a page of cells.
#pragma once

#include "app/service/images/RenderPool.h"

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Vexelworks::testing {

// A process's state letter from /proc ('Z' for a zombie, 'T' stopped), or 0 once it is gone (reaped).
inline char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

// This process's children (each thread lists those it started), ended ones not yet reaped included.
inline std::set<pid_t> childrenOfThisProcess() {
  std::set<pid_t> children;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream list(task.path() / "children");
    for (pid_t pid = 0; list >> pid;) children.insert(pid);
  }
  return children;
}

// Whether `pid` is one of the pool's workers.
inline bool running(const RenderPool& pool, pid_t pid) {
  const auto pids = pool.workerPids();
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// Every answer of a page of cells.
struct Page {
  std::mutex mutex;
  std::condition_variable came;
  std::vector<bool> ok;

  RenderPool::Completion cell() {
    return [this](vx::Result<RenderOutput> result) {
      std::lock_guard lock(mutex);
      ok.push_back(result.ok());
      came.notify_all();
    };
  }
  // Whether all `cells` answers came; the wait is only a bound for a pool that lost one.
  bool complete(std::size_t cells) {
    std::unique_lock lock(mutex);
    return came.wait_for(lock, std::chrono::minutes(5), [&] { return ok.size() == cells; });
  }
};

}  // namespace Vexelworks::testing
