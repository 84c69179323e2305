// A render worker as a process: started with exactly the descriptors it is given (its socket, its
// bitmap arena, its mailbox) and the limits of its arguments, its CPU time read while it runs, and
// its end: killed when asked, reaped, and said in words (a limit passed, a crash, a signal).
//
// Trusts: the kernel's word on the worker (its exit status, its CPU clock, its resource use), never
// the worker's. Checks: no descriptor of the application reaches the worker but those placed here;
// every other one is close-on-exec.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace Vexelworks::render {

// Moves `fd` (close-on-exec) above the descriptors a worker finds its own at, so that placing one
// never overwrites another, closing the original; -1 stays -1, and a move that fails leaves -1.
void moveAboveWorkerDescriptors(int& fd);

// What of the calling process's environment a worker gets ("NAME=value" entries): only what drawing
// reads. Read once, where the pool is made: the pool's threads start workers while other threads
// may change the environment, and reading it then would race with them.
std::vector<std::string> workerEnvironment();

// Starts the program `arguments[0]` with `environment` and with `socket`, `arena` and `mailbox`
// (both -1 for none) at the worker's descriptors (RenderProtocol.h); all three must lie above
// them. 0, or the errno.
int startWorkerProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                       int socket, int arena, int mailbox, pid_t& pid);

// A descriptor that becomes readable when the process `pid` ends (a pidfd), closed on exec; -1
// when the kernel has none.
int processHandle(pid_t pid);

// How a worker ended, as the kernel says.
struct WorkerEnd {
  bool reaped = false;
  int status = 0;            // wait4's
  std::uint64_t peakKB = 0;  // its resident high-water mark
  bool killed = false;       // ended by the SIGKILL sent here (so that SIGKILL was the pool's)
};
// Kills the worker first when `kill`, and reaps it. Not told to kill, it is waited for until
// `graceUntil` (through `handle`, its pidfd, when there is one), then killed: a worker that closed
// its socket but runs on holds no one.
WorkerEnd endWorkerProcess(pid_t pid, int handle, bool kill, std::chrono::steady_clock::time_point graceUntil);
// Why an attempt at a job failed: the artwork's doing (it passed a limit: its CPU time up to the
// deadline, the memory ceiling; it crashed the worker; the worker sent what no worker drawing
// sends), something from outside (a kill not sent by the pool, the out-of-memory killer, a
// signal), or a worker that got too little of the processor by the deadline (a busy machine, or
// a worker stopped).
enum class Fault { none, artwork, outside, starved };
// How an end that was not the pool's kill came about.
Fault faultOf(const WorkerEnd& end);

// The end in words, for a refusal: `addressSpace` and `cpuSeconds` are the limits it was given.
std::string describeEnd(const WorkerEnd& end, std::uint64_t addressSpace, double cpuSeconds);

// The CPU time a worker has used so far, all its threads; 0 when it cannot be read.
double processCPUSeconds(pid_t pid, bool known, clockid_t clock);

}  // namespace Vexelworks::render
