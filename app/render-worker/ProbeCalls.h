// The tests' worker only (started with --test-jobs): the probe job that attempts one named system
// call, as a worker taken over by its artwork would, and reports what happened.
#pragma once

#include <string>
#include <string_view>

namespace Vexelworks::render {

// Started before the seccomp filter (once Landlock binds the worker): a thread that waits for the
// probe's "thread-socket" case, to show that the filter covers a thread that already ran when it
// was loaded. It also notes the
// application's process (the worker's parent) while that can still be asked.
void startProbeThread();

// `argument` is a case's name, a space and its argument (a path for the file cases). The outcome:
// "ok", the error's name (EPERM, ...), or a value for the cases that report one (cwd, limits).
std::string probeCall(std::string_view argument);

namespace probes {
// What the take-over markers did in this worker, a line each (TakeOver.cpp).
std::string takeOverLog();
}  // namespace probes

}  // namespace Vexelworks::render
