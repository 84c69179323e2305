// The local service of the telemetry benchmarks that send: started in-process on first use, once
// per program, and left running until the process ends.
#pragma once

#include "tools/devservice/DevService.h"

#include <cstdlib>

inline vx::devservice::DevService& benchService() {
  static vx::devservice::DevService* instance = [] {
    auto* s = new vx::devservice::DevService();
    if (!s->start().ok()) std::abort();
    return s;
  }();
  return *instance;
}
