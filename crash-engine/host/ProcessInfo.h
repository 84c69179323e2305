// The facts of one process (id, name, parent, start time, whether a debugger traces it), read
// from /proc. Set-up code only: it allocates and opens files.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

class MSHXCrashProcessInfo {
 public:
  // The facts of this process, or null when they cannot be read.
  static std::shared_ptr<MSHXCrashProcessInfo> currentProcessInfo();

  // The facts of process pid, or null when they cannot be read (a missing process writes
  // "Unexpected sysctl error 2: ..."; other failures are silent).
  static std::shared_ptr<MSHXCrashProcessInfo> makeWithProcessID(pid_t pid);

  pid_t processID() const { return processID_; }
  // The command name cut to its valid UTF-8 prefix; none when that prefix is empty.
  const std::optional<std::string>& processName() const { return processName_; }
  pid_t parentProcessID() const { return parentProcessID_; }
  struct timeval startTime() const {
    return startTime_;
  }
  bool isTraced() const { return traced_; }

 private:
  pid_t processID_ = 0;
  std::optional<std::string> processName_;
  pid_t parentProcessID_ = 0;
  struct timeval startTime_ {};
  bool traced_ = false;
};
