// Blame: what a failed job says of its artwork, and what the pool remembers of artworks. Every
// judgement of the pool's lives here: how a worker's end, stop, sleep or wait for the processor is
// read (the fault), and the strikes and refusals kept for each artwork.
//
// Trusts: the kernel's word on a worker (its exit status or signal, its scheduler statistics, the
// seccomp filters it holds), never the worker's. Checks: an end counts against the artwork unless
// the kernel shows it came from outside the worker (a signal the worker cannot raise itself, a
// stop) or from the pool's own start of it (any end before its sandbox was in place).
#pragma once

#include "platform/foundation/Error.h"

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace Vexelworks::render {

struct WorkerEnd;

// An artwork's key: the SHA-256 digest of its bytes (no artwork made to collide with another can
// get that one refused).
struct ArtworkDigest {
  std::array<std::uint8_t, 32> bytes{};
  bool operator==(const ArtworkDigest&) const = default;
};
struct ArtworkDigestHash {
  std::size_t operator()(const ArtworkDigest& digest) const {
    std::size_t value = 0;
    std::memcpy(&value, digest.bytes.data(), sizeof value);
    return value;
  }
};

// The signals a worker may raise on itself: those the starter's filter (WorkerStarter) lets it
// send itself (kWorkerSelfSignals; it is ended by SIGSYS for any other), and SIGPIPE, which the
// kernel raises on a worker that writes to a socket it shut. An end by any of these, or by SIGSYS,
// is the worker's own doing; an end by any other signal came from outside it.
bool workerMayRaise(int signal);

// Why an attempt at a job failed.
enum class Fault {
  none,
  // The worker's own doing while it held the job: it passed a limit (its CPU time, the deadline
  // while it ran or slept, the memory ceiling, most of its CPU time and then a refusal), crashed
  // (a library's bug may abort on a rare path), or sent what no worker drawing sends. Counts
  // against the job's artwork, proven when the job was alone on its worker; the job is answered
  // now (a second try could take another deadline), and the artwork's next job decides.
  itsOwn,
  // The worker's own doing, seen at once: an end no drawing makes (an exit of any status after its
  // sandbox was in place, a signal it raised on itself that is no crash's: SIGXFSZ, 32, 33, the
  // SIGSYS of a stop or end it tried), or a sleep holding the job. Counts as itsOwn, and the job is
  // tried again at once on a worker of its own, so the artwork is judged in the showing it failed.
  itsOwnSeenAtOnce,
  // The worker's own doing, but maybe an earlier job's: on a worker handed other artwork before, a
  // record of an earlier job came, or the worker slept holding this job. The job is drawn again on
  // a worker of its own; the artwork handed before it is suspected.
  unproven,
  // Not the worker's doing: killed or stopped by someone else (it can do neither to itself), any
  // end before its sandbox was in place (its setup's or warm-up's: it had read no artwork), a wait
  // of the pool's that failed.
  notItsOwn,
  // The deadline missed while the worker waited for a processor (a busy machine).
  starved,
};

// A job whose worker spent this share of its allowance (its CPU time, or the deadline if shorter)
// on the processor and then refused the artwork counts like one past it: an honest refusal comes
// from the parse, long before.
inline constexpr double kRefusalAfterMostOfAllowance = 0.5;

// Whether a worker with no job has used the processor behind the pool's back since its last answer
// (`idleCPU` seconds in `sinceAnswer`): more than kIdleProcessorSeconds, or, after at least
// kBusySince, nearly all the time and still runnable. Its rest (letting go of documents and heap)
// takes milliseconds, a large heap's a few tens; a worker spinning after every job whose next job
// comes a grid cell later is seen at that job.
inline constexpr double kIdleProcessorSeconds = 0.1;
inline constexpr std::chrono::milliseconds kBusySince{60};
bool busyWithNoJob(pid_t pid, double idleCPU, std::chrono::steady_clock::duration sinceAnswer);

// Whether a worker with no job is runnable at every look for `over` (every tenth of it) and runs:
// one spinning, however busy the machine keeps it from running; one resting sleeps.
bool spinsWithNoJob(pid_t pid, std::chrono::steady_clock::duration over);

// A job that used more of the processor than this, and this many times what jobs of its kind and
// size usually take, used far more than its own drawing: on a worker handed another artwork
// before, that one may spin after answering into the next job.
inline constexpr double kFarMoreProcessorSeconds = 0.05;
inline constexpr double kFarMoreTimesUsual = 10;

// How an end that was not the pool's kill came about (`end.ready`: its sandbox was in place).
Fault faultOfEnd(const WorkerEnd& end);

// What the scheduler says a worker's threads did, in seconds: ran on a processor, and waited on a
// run queue for one (runnable, not run; counted once the wait ends); and what they do now: one
// is runnable (running, or waiting for a processor), one is in an uninterruptible wait (the disk).
struct SchedulerTimes {
  bool known = false;
  double ran = 0;
  double waited = 0;
  bool runnable = false;
  bool inDiskWait = false;
};
// From /proc/<pid>/task/*/schedstat and stat; unknown when the kernel keeps no statistics. Only for
// a child not yet reaped (its pid cannot be another's).
SchedulerTimes schedulerTimes(pid_t pid);

// What the pool sees of a worker while it holds a job, looked at while the pool's wait sleeps
// (RenderWait.h's watch): whether it is asleep, and, at a missed deadline, whether it was starved.
class JobLook {
 public:
  // `asleepAfter`: how long a worker holding a job may neither run nor wait to run (nor wait for
  // the disk) before it is taken for asleep. A worker drawing is never asleep that long: it was
  // handed the job and went to sleep of its own accord.
  explicit JobLook(std::chrono::steady_clock::duration asleepAfter) : asleepAfter_(asleepAfter) {}
  // Looks at the worker now; true once it has been asleep for `asleepAfter`.
  bool asleep(pid_t pid);
  // At a missed deadline: whether the worker spent the time it did not run mostly waiting for a
  // processor (starved) rather than asleep, free to run. `spent`: its CPU time over the job;
  // `allowed`: the wall time it had (the deadline, moved on by its waits for a processor);
  // `starvedBelow`: the share of `allowed` it must have run for the miss to be its own whatever it
  // waited (Limits::starvedBelow). Without the kernel's statistics, the clock alone says.
  bool starved(pid_t pid, double spent, std::chrono::duration<double> allowed, double starvedBelow);
  // Seconds its threads waited on a run queue since the first look, as the kernel has counted them
  // so far (a wait is counted once it ends); 0 before a look, or without the kernel's statistics.
  double queueWait(pid_t pid) const;

 private:
  std::chrono::steady_clock::duration asleepAfter_;
  bool looked_ = false;
  // Looks that found it runnable, and asleep (no thread runnable or waiting for the disk).
  int runnableLooks_ = 0;
  int asleepLooks_ = 0;
  SchedulerTimes first_;
  std::chrono::steady_clock::time_point firstAt_{};
  std::chrono::steady_clock::time_point busySince_{};
  double busy_ = 0;  // ran + waited when it was last seen doing either
};

// The artworks struck and refused. An artwork failed by its own doing is struck; it is refused for
// the rest of the process at its second strike when that one came alone on its worker (handed
// nothing else since it started); a struck artwork drawn alone without fault is forgiven unless it
// was ever struck alone. So artwork that never misbehaves alone is never refused, whatever another
// artwork on its worker did.
class Strikes {
 public:
  // Counts a failure; true when the artwork is refused from now on.
  bool strike(const ArtworkDigest& artwork, const vx::Error& error, bool alone);
  // A job of the artwork drawn alone on its worker without fault.
  void cleared(const ArtworkDigest& artwork);
  // Struck and not forgiven: its jobs go only to a worker alone for it.
  bool suspected(const ArtworkDigest& artwork) const;
  std::optional<vx::Error> refusal(const ArtworkDigest& artwork) const;
  // Refused from now on, as another pool judged it (an artwork's own worker, alone for it).
  void remember(const ArtworkDigest& artwork, const vx::Error& error);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<ArtworkDigest, vx::Error, ArtworkDigestHash> refused_;
  std::unordered_set<ArtworkDigest, ArtworkDigestHash> struck_;
  std::unordered_set<ArtworkDigest, ArtworkDigestHash> provenOnce_;
};

}  // namespace Vexelworks::render
