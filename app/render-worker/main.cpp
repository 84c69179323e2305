// vexelworks-render-worker: parses and draws icon artwork for the application, one job at a time,
// inside the limits and the sandbox the application's render pool starts it with. This file is
// its start: it follows its parent (it ends when the process that started it ends), detaches from
// the application, warms up (fonts, image loaders), sandboxes itself (Sandbox.h) and starts its
// drawing threads, then runs the job loop (JobLoop.h, the jobs in Jobs.h) on the socket it was
// handed (descriptor 3) until the socket closes. README.md says what it can and cannot do.
//
// Options (set by the pool): --address-space=<bytes> (RLIMIT_AS), --cpu-seconds=<s> per job (a
// timer of its CPU time, armed before each job; SIGXCPU past it ends the worker),
// --parent=<pid> (the process that started it: a worker whose parent is already another ends at
// once), --serve (the fork server of ForkServer.h, which starts workers with these options),
// --no-sandbox (tests only). Only the tests' worker (vexelworks-render-worker-probes)
// takes --test-jobs and answers the probes of RenderProtocol.h (Probes.h).
#include "app/render-worker/ForkServer.h"
#include "app/render-worker/JobLoop.h"
#include "app/render-worker/Jobs.h"
#include "app/render-worker/Probes.h"
#include "app/render-worker/Sandbox.h"
#include "app/service/images/RenderProtocol.h"
#include "app/service/images/SVGDocument.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

namespace {

using namespace Vexelworks;
using namespace Vexelworks::render;

WorkerOptions parse(int argc, char** argv) {
  WorkerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (argument.starts_with("--address-space=")) options.addressSpace = std::strtoull(argv[i] + 16, nullptr, 10);
    if (argument.starts_with("--cpu-seconds=")) options.cpuSeconds = std::strtod(argv[i] + 14, nullptr);
    if (argument.starts_with("--parent=")) options.parent = static_cast<pid_t>(std::strtol(argv[i] + 9, nullptr, 10));
    if (argument == "--no-sandbox") options.sandbox = false;
    if (argument == "--serve") options.serve = true;
    // The worker users get takes no test option: it draws, and refuses every probe job.
    if (argument == "--test-jobs") options.testJobs = probes::built();
    (void)probes::option(argument);
  }
  return options;
}

void draw(std::string_view svg, int pixels) {
  if (auto document = SVGDocument::make(std::span(reinterpret_cast<const std::uint8_t*>(svg.data()), svg.size()))) {
    (void)document->render(pixels, pixels);
  }
}

// Fonts and fontconfig are read while nothing is sandboxed yet and before any artwork: its caches
// are built or opened once, as they would be by the first text drawn. Then what drawing loads on
// first use of an image.
void warmUp() {
  draw(R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><text y="8" font-size="8">a</text></svg>)", 8);
  prepareForSandbox();
}

// librsvg's drawing threads, started by the first filter drawn on several: started now, inside
// Landlock, before the seccomp filter under which none can be started. The smallest such drawing
// (a box blur of a few pixels starts them all as a larger one does): a larger one's passes each
// wake the threads again, milliseconds of a forked worker's start.
void startDrawingThreads() {
  draw(
      R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"><filter id="f"><feGaussianBlur stdDeviation="3"/></filter><rect width="4" height="4" filter="url(#f)"/></svg>)svg",
      4);
}

// The bitmap arena and the mailbox the application handed, mapped; the mailbox, or null when none
// came.
Mailbox* mapSharedMemory(int arenaFD, int mailboxFD) {
  arena() = mapShared(arenaFD, 1);
  const auto shared = mapShared(mailboxFD, sizeof(Mailbox));
  return shared.empty() ? nullptr : reinterpret_cast<Mailbox*>(shared.data());
}

// Writes why it stopped where the application could read it (standard error, on /dev/null unless
// started by hand) and gives the status that says so.
int refuse(const std::string& why) {
  const std::string line = "vexelworks-render-worker: " + why + "\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
  return kExitSandboxFailed;
}

// Its sandbox, in the order that leaves no thread outside it (Sandbox.h).
int sandbox(const WorkerOptions& options) {
  std::string why;
  SandboxReport report;
  if (options.sandbox && !confine(report, why)) return refuse(why);
  probes::beforeFilter(options.testJobs);
  startDrawingThreads();
  // Read once, by the drawing threads' start: the environment stays what the application gave.
  unsetenv("RAYON_NUM_THREADS");
  if (options.sandbox && !applyFilter(report, why)) return refuse(why);
  return 0;
}

// What the drawing needs, set up before any artwork: one malloc arena, the heap's thresholds, the
// ceiling's status, the drawing threads' count, the fonts it may read, and the warm-up.
void setUpDrawing(const WorkerOptions& options) {
  // One malloc arena: the address-space ceiling is spent on artwork, not on per-thread reserves.
  mallopt(M_ARENA_MAX, 1);
  useDrawingHeapThresholds();
  // Allocations past the ceiling end the worker with a status that says so.
  std::set_new_handler([] { _exit(kExitOutOfMemory); });
  // librsvg's drawing threads: as many as kDrawingThreads, whatever the machine's processors.
  setenv("RAYON_NUM_THREADS", std::to_string(kDrawingThreads).c_str(), 1);
  if (options.sandbox) keepToReadableFonts();
  warmUp();
}

// The worker's own limits and sandbox, once drawing is set up: its CPU timer, its address-space
// ceiling, Landlock, its drawing threads and its seccomp filter. 0, or the status it ends with.
int confineWorker(const WorkerOptions& options) {
  if (!makeCPUTimer()) return kExitSandboxFailed;
  probes::beforeSandbox();
  if (options.addressSpace > 0) {
    const rlimit limit{options.addressSpace, options.addressSpace};
    setrlimit(RLIMIT_AS, &limit);
  }
  return sandbox(options);
}

int start(const WorkerOptions& options) {
  // Ends with the application, whatever it is doing (before anything else, so no window is left).
  if (!followParent(options.parent)) raise(SIGKILL);
  // Nothing of the application's: its own session, /dev/null for standard streams, "/" as its
  // folder, no core file, few descriptors; no file larger than its address space.
  if (std::string why; !detach(options.addressSpace, why)) return kExitSandboxFailed;
  // Nothing of the application but the socket, the bitmap arena and the mailbox (mapped).
  Mailbox* const box = mapSharedMemory(kWorkerArenaFD, kWorkerMailboxFD);
  close_range(kWorkerSocketFD + 1, ~0U, 0);
  ResidentSize::open();
  setUpDrawing(options);
  if (const int refused = confineWorker(options); refused != 0) return refused;
  return runJobs(options, box);
}

// The fork server (ForkServer.h): set up as a worker is up to its own limits; each child it forks
// confines itself as an exec'd worker does, then waits for its descriptors and runs its jobs.
int serve(const WorkerOptions& options) {
  if (!followParent(options.parent)) raise(SIGKILL);
  if (std::string why; !detach(options.addressSpace, why)) return kExitSandboxFailed;
  // The arena's and the mailbox's places held, so nothing the warm-up opens lands there.
  for (const int place : {kWorkerArenaFD, kWorkerMailboxFD}) {
    if (dup2(STDIN_FILENO, place) < 0) return kExitSandboxFailed;
  }
  close_range(kWorkerMailboxFD + 1, ~0U, 0);
  setUpDrawing(options);
  if (options.sandbox) prepareConfinement();
  probes::beforeServing();
  return serveForks(
      {[&] {
         // Its own parent-death signal (a fork clears it), and its own session, as an
         // exec'd worker has.
         if (!followParent(options.parent)) raise(SIGKILL);
         if (setsid() < 0) return kExitSandboxFailed;
         ResidentSize::open();
         return confineWorker(options);
       },
       [&](int arenaFD, int mailboxFD) { return runJobs(options, mapSharedMemory(arenaFD, mailboxFD)); }});
}

}  // namespace

int main(int argc, char** argv) {
  // Ends without running static destructors: a thread of the libraries (or of the tests' probes)
  // may still wait on one of their objects.
  const WorkerOptions options = parse(argc, argv);
  _exit(options.serve ? serve(options) : start(options));
}
