/*
 * Builds a process's facts from one kernel process record: trace flag, command name, parent id and
 * start time. currentProcessInfo is makeWithProcessID applied to getpid().
 */
#include "crash-engine/host/ProcessInfo.h"

#include "crash-engine/async/AsyncPrimitives.h"
#include "crash-engine/host/Sysctl.h"
#include "platform/signal-safe/Sysctl.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

std::shared_ptr<MSHXCrashProcessInfo> MSHXCrashProcessInfo::currentProcessInfo() { return makeWithProcessID(getpid()); }

std::shared_ptr<MSHXCrashProcessInfo> MSHXCrashProcessInfo::makeWithProcessID(pid_t pid) {
  vx::kinfo_proc record;
  if (vx::sysctl_proc_pid(pid, &record) != 0) {
    const int error = errno;
    if (error == ENOENT) MSHXCF_DEBUG("Unexpected sysctl error %d: %s", error, std::strerror(error));
    return nullptr;
  }
  auto info = std::make_shared<MSHXCrashProcessInfo>();
  info->traced_ = record.traced;
  const auto* comm = reinterpret_cast<const std::uint8_t*>(record.comm);
  // The UTF-8 count is capped at the field's size, so the scan stops there even when the name has
  // no terminating NUL.
  const std::size_t valid = MShxcrash_sysctl_valid_utf8_bytes_max(comm, sizeof record.comm);
  if (valid == 0) {
    MSHXCF_DEBUG("Failed to decode p_comm for pid=%jd as UTF-8!", static_cast<intmax_t>(pid));
  } else {
    info->processName_ = std::string(record.comm, valid);
  }
  // The id, parent and start time are set whatever the result of decoding the name.
  info->processID_ = pid;
  info->parentProcessID_ = record.ppid;
  info->startTime_ = record.start;
  return info;
}
