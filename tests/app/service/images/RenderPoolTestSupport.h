// Helpers the render pool's tests share: a process's state as /proc says it.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace Vexelworks::testing {

// A process's state letter from /proc ('Z' for a zombie, 'T' stopped), or 0 once it is gone (reaped).
inline char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

}  // namespace Vexelworks::testing
