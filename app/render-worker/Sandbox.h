// The worker's boundary, set up at its start: followParent() and detach() before anything else
// (it ends with its application and takes nothing of the application's with it), prepareForSandbox() after the warm-up
// drawing, then confine() (no new privileges; where the kernel offers it, a Landlock ruleset that lets it read only
// what drawing reads) and, once the drawing threads run, applyFilter() (a seccomp allowlist on every thread, under
// which no thread can be started). README.md lists what it leaves possible.
#pragma once

#include <sys/types.h>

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

// Ends with the process that started it: SIGKILL when its parent ends (PR_SET_PDEATHSIG, which
// the sandbox keeps), and false when the parent is no longer `parent` (0: the parent now), which
// ended before the signal was asked for.
bool followParent(pid_t parent);

// The threads a worker holds once started: its main thread and librsvg's drawing threads (some
// filters are drawn on several), started by the warm-up once Landlock binds the worker and before
// its seccomp filter, under which no thread can be started. The tests' worker started with
// --test-jobs holds one more: its probe thread.
inline constexpr int kDrawingThreads = 2;
inline constexpr int kWorkerThreads = 1 + kDrawingThreads;

// The flags of the C library's pthread_create (the filter answers that clone EAGAIN, any other
// EPERM).
inline constexpr std::uint64_t kThreadCloneFlags = 0x3d0f00;  // VM FS FILES SIGHAND THREAD SYSVSEM SETTLS
                                                              // PARENT_SETTID CHILD_CLEARTID

// What drawing loads on its first use of a kind of image, loaded now: gdk-pixbuf's loaders of
// the images icons embed (PNG and JPEG are built into gdk-pixbuf, GIF is a loader of its own).
// Every other loader stays unmapped, and a sandboxed worker can no longer map one as code.
void prepareForSandbox();

// Before the first text is drawn, in a worker that will be sandboxed: fontconfig sees only the
// fonts in the folders the sandbox lets it read (the system's, the home's real font folders), so
// a family whose font lies elsewhere (a folder the font configuration lists, or one reached
// through a link or a mount) is drawn with a font the worker can open, as a family not installed
// is, rather than matched to a file it cannot read.
void keepToReadableFonts();

struct SandboxReport {
  bool seccomp = false;
  int landlockABI = 0;    // 0: the kernel has no Landlock
  int readableRules = 0;  // files and folders Landlock lets it read
  int threads = 0;        // the threads the process had when Landlock was applied
};

// In a fork server, once warmed up: the Landlock ruleset confine() binds a worker to, made once
// (its rules found, its folders opened) and kept for every worker forked from it.
void prepareConfinement();

// The first step of the sandbox, in the calling process: no new privileges, then, where the
// kernel has Landlock, a ruleset that lets it read only what drawing reads. Landlock binds only
// the calling thread and those it starts later, so the warm-up's threads are waited for first (up
// to two seconds): a thread still running then would stay outside it, and the worker refuses to
// start (false, with `why`). False too when no_new_privs or a ruleset the kernel offers cannot be
// applied.
bool confine(SandboxReport& report, std::string& why);

// The second, once the drawing threads run: the seccomp allowlist, synchronised onto every thread
// the process has (loading fails rather than leave one out), under which no thread or process can
// be started. False, with `why`, when it cannot be loaded: the worker must not run jobs then.
bool applyFilter(SandboxReport& report, std::string& why);

// The report of the sandbox applied in this process, for the probes of the tests.
const SandboxReport& appliedSandbox();

// This process's threads now.
int threadCount();

// Waits up to two seconds for this process to hold no more than `kept` threads (fontconfig's and
// pango's threads of the warm-up end within milliseconds of it; a thread still running when
// Landlock is applied would stay outside its ruleset, and one running at a fork could hold a lock
// the child copies held). The count then.
int awaitThreads(int kept);

}  // namespace Vexelworks::render
