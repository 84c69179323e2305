// The worker's sandbox, applied once before the first job: no new privileges, a seccomp filter
// and, where the kernel offers it, a Landlock ruleset. README.md lists what it leaves possible.
#pragma once

#include <string>

namespace Vexelworks::render {

struct SandboxReport {
  bool seccomp = false;
  int landlockABI = 0;  // 0: the kernel has no Landlock
};

// Applies the sandbox to the calling process and every thread it starts afterwards. False, with
// `why` filled in, when no_new_privs or the seccomp filter cannot be set: the worker must not run
// jobs then. Landlock is an extra layer: its absence is not a failure.
bool applySandbox(SandboxReport& report, std::string& why);

}  // namespace Vexelworks::render
