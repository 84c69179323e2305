// The worker's boundary, set up at its start in three steps: detach() before anything else (it
// takes nothing of the application's with it), prepareForSandbox() after the warm-up drawing, then
// applySandbox() before the first job: no new privileges, a seccomp allowlist on every thread and,
// where the kernel offers it, a Landlock ruleset that lets it read only what drawing reads.
// README.md lists what it leaves possible.
#pragma once

#include <cstdint>
#include <string>

namespace Vexelworks::render {

// The most descriptors a worker holds: its socket, its standard streams, a job's text and result,
// a few fonts and temporary files.
inline constexpr std::uint64_t kWorkerDescriptors = 32;

// Its own session (no controlling terminal), standard input and output on /dev/null, working
// folder "/", no core dumps (hard limit 0), at most kWorkerDescriptors descriptors, and no file
// (its memfds included) longer than `largestFile` bytes: writing past it fails with EFBIG rather
// than ending the worker. False, with `why`, when one of them cannot be set.
bool detach(std::uint64_t largestFile, std::string& why);

// What drawing loads on its first use of a kind of image, loaded now: the image loaders of
// gdk-pixbuf, which a sandboxed worker could no longer map as code.
void prepareForSandbox();

struct SandboxReport {
  bool seccomp = false;
  int landlockABI = 0;    // 0: the kernel has no Landlock
  int readableRules = 0;  // files and folders Landlock lets it read
  int threads = 0;        // the threads the process had when the sandbox was applied
};

// Applies the sandbox to the calling process and every thread it has (the filter is synchronised
// onto all of them; loading fails rather than leave one out). Landlock binds only the calling
// thread and those it starts later, so the warm-up's threads are waited for first (up to two
// seconds) until no more than `keptThreads` run. False, with `why` filled in, when no_new_privs or
// the seccomp filter cannot be set: the worker must not run jobs then. Landlock is an extra layer:
// its absence is not a failure.
bool applySandbox(SandboxReport& report, std::string& why, int keptThreads = 1);

// The report of the sandbox applied in this process, for the probes of the tests.
const SandboxReport& appliedSandbox();

}  // namespace Vexelworks::render
