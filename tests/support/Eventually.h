// Waiting in tests for an event that another thread or process brings about.
#pragma once

#include <chrono>
#include <thread>
#include <utility>

namespace vx::test {

// Polls `done` until it holds; false only when `patience` passes first. The patience is a guard
// against a test that would otherwise hang, not a measure: it is far longer than the event takes
// even on a machine whose processors are all busy, so a test never depends on how fast it comes.
template <typename Done>
bool eventually(Done&& done, std::chrono::milliseconds patience = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vx::test
