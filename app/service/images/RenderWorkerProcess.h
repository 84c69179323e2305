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

#include <array>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
// them. With `refuseSelfSignals`, the child loads the filter WorkerStarter describes before its
// exec. 0, or the errno (of the fork, a placing, the filter's load or the exec).
int startWorkerProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                       int socket, int arena, int mailbox, pid_t& pid, bool refuseSelfSignals = false);

// The signals a worker may send itself under WorkerStarter's filter: 0 (which only asks whether a
// process lives), a crash's, SIGCHLD, SIGCONT, SIGURG, SIGXCPU, SIGXFSZ, SIGWINCH (ignored), and
// the C library's cancellation and set-ID signals (32, 33); the rest stop or end a process by
// default. The one list both the filter and the reading of a worker's end (RenderBlame.h) use.
inline constexpr std::array<int, 15> kWorkerSelfSignals = {
    0, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGCHLD, SIGCONT, SIGURG, SIGXCPU, SIGXFSZ, SIGWINCH, 32, 33};

// The name of WorkerStarter's thread.
inline constexpr const char* kWorkerStarterThreadName = "render-starter";

// Starts a pool's workers (and those of the pools it makes: its spare, its artworks' own), all
// from one thread of its own, started with the first worker, that lives as long as the pools: a
// worker's parent-death signal (which it sets itself) fires when the thread that started it ends,
// so no worker is started from a caller's thread or a lane that may end first. Each worker is
// given, between fork and exec (never on a thread of the application's, whose crash writer
// signals the others), a seccomp filter that ends it by SIGSYS when it signals itself with
// anything but these: a crash's (SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGFPE, SIGTRAP), SIGXCPU,
// SIGXFSZ, the C library's 32 and 33, and SIGCHLD, SIGCONT, SIGURG, SIGWINCH (which end nothing by
// default). Stopping or ending itself with SIGSTOP, SIGKILL, SIGTERM, SIGHUP and the like is
// refused in the act, so a worker found stopped, or ended by such a signal, was stopped or ended
// from outside. How each end is read: RenderBlame.h.
//
// With a fork server (`serve`), a worker is forked from it (the program started once with --serve:
// loaded, fonts read, warmed up, one thread, no artwork; app/render-worker/ForkServer.h) rather
// than loaded afresh, and ahead of its request: a start hands a set-up worker its descriptors. The server is started
// with the first worker, under the same filter, and each worker it forks is this process's own child, as an exec'd one
// is. Only starts with the server's arguments use it (others are exec'd). A server that fails or ends is ended and
// started again once; failing again, the worker is exec'd. One unused for `serverIdle` is ended, so at rest it holds
// nothing and its thread sleeps without a deadline.
class WorkerStarter {
 public:
  explicit WorkerStarter(bool serve = false, std::chrono::milliseconds serverIdle = std::chrono::seconds(10));
  ~WorkerStarter();
  WorkerStarter(const WorkerStarter&) = delete;
  WorkerStarter& operator=(const WorkerStarter&) = delete;

  // startWorkerProcess on the starter's thread, or a fork of the server. 0, or the errno.
  int start(const std::vector<std::string>& arguments, const std::vector<std::string>& environment, int socket,
            int arena, int mailbox, pid_t& pid);
  // The seccomp filters a worker holds when it starts: those the application's thread that made
  // the starter held (a container's profile, a sandboxed package's, a service unit's: inherited by
  // the starter's thread and every process it starts), and the filter above when this kernel
  // loads it. Read, not assumed, so only the worker's own sandbox makes it look ready. A server's
  // worker starts with the server's, which are the same: the server loads none of its own.
  int startFilters() const { return inheritedFilters_ + (filtered_ ? 1 : 0); }

  // The server's pid (0: none running) and the servers started so far, for the tests.
  pid_t serverPid() const;
  std::uint64_t serversStarted() const;

 private:
  void run();
  // On the starter's thread, under mutex_.
  int startFromServer(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                      int socket, int arena, int mailbox, pid_t& pid);
  bool startServer(const std::vector<std::string>& arguments, const std::vector<std::string>& environment);
  // Reads the server's records until one answers a request (its pid, or a negative errno), taking
  // note of workers forked ahead and reaping those it lost on the way; none when nothing answers
  // by `until` (the default: only what is there now) or the server has ended.
  std::optional<std::int32_t> readServer(std::chrono::steady_clock::time_point until);
  void endServer();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::function<void()> task_;  // the start asked for; cleared once done
  bool stopping_ = false;
  bool filtered_ = false;
  int inheritedFilters_ = 0;
  const bool serve_ = false;
  const std::chrono::milliseconds serverIdle_;
  pid_t server_ = 0;
  int control_ = -1;  // the server's control socket
  pid_t ahead_ = 0;   // the worker it forked ahead, not yet handed over: this process's child
  std::vector<std::string> serverArguments_;
  std::chrono::steady_clock::time_point lastStart_{};
  std::uint64_t serversStarted_ = 0;
  std::once_flag threadStarted_;
  std::thread thread_;
};

// A descriptor that becomes readable when the process `pid` ends (a pidfd), closed on exec; -1
// when the kernel has none.
int processHandle(pid_t pid);

// How a worker ended, as the kernel says.
struct WorkerEnd {
  bool reaped = false;
  int status = 0;            // wait4's
  std::uint64_t peakKB = 0;  // its resident high-water mark
  bool killed = false;       // ended by the SIGKILL sent here (so that SIGKILL was the pool's)
  // Its sandbox was in place when it ended: it held more seccomp filters than it was started with
  // (its own allowlist is the last step of its setup, and no filter can be removed), or it had
  // answered a job. Only then can an exit be an artwork's (RenderBlame.h).
  bool ready = false;
};
// Kills the worker first when `kill`, and reaps it. Not told to kill, it is waited for until
// `graceUntil` (through `handle`, its pidfd, when there is one), then killed: a worker that closed
// its socket but runs on holds no one. `startFilters`: the seccomp filters a worker holds when it
// starts (WorkerStarter::startFilters), read against those it holds once ended, before it is reaped.
WorkerEnd endWorkerProcess(pid_t pid, int handle, bool kill, std::chrono::steady_clock::time_point graceUntil,
                           int startFilters);

// The end in words, for a refusal: `addressSpace` and `cpuSeconds` are the limits it was given.
std::string describeEnd(const WorkerEnd& end, std::uint64_t addressSpace, double cpuSeconds);

// Whether the worker (a child of this process) is stopped now.
bool processStopped(pid_t pid);

// The CPU time a worker has used so far, all its threads; 0 when it cannot be read.
double processCPUSeconds(pid_t pid, bool known, clockid_t clock);

}  // namespace Vexelworks::render
