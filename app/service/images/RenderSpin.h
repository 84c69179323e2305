// Waiting for the peer awake: the pool's thread for a reply and a worker for its next job spin
// for a short while before sleeping in poll, giving way at once to other programs (RenderWait.h,
// app/render-worker's job loop).
#pragma once

#include <poll.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace Vexelworks::render {

// spinUntil (below) waits up to `spin` for a record on `socket` without going to sleep: a process
// woken from sleep by the peer's record starts tens of microseconds later (on a virtual machine whose idle
// processors halt, 90 us at the median and 0.3 - 1 ms in one case in ten to a hundred), which for
// a job of a few hundred microseconds is a large share. Each turn yields the processor to anything
// else that is ready to run on it, and a turn in which another thread of this machine got this
// thread's processor for long, with no record come meanwhile, means the machine is busy: the spin
// ends there, so it never takes a processor another program wants for longer than one turn. That
// one turn can cost a whole time slice of the other program's, many times a job of a fraction of a
// millisecond: once two spins within kBusyWindow have given way (one alone may be a passing
// program), this thread does not spin at all for kQuietAfterBusy and its caller sleeps in poll,
// where the peer's record wakes it (while a build kept every core busy, exports waited on yielding
// spins ran at 0.5 - 0.9 of the libraries' speed in process, and at 0.8 - 1.2 sleeping after a
// single spin gave way; counted only in a row, spins of a few milliseconds that gave way every
// other time never stopped, and with five busy programs beside exports ran at 0.07 - 0.5). A long
// turn in which no other thread ran here is not giving way: the virtual processor itself was held
// up by its host (steal time) or by interrupts, which no spin of ours takes from anyone; counted as
// giving way, such turns (a few in a hundred spins on a quiet virtual machine) sent both ends to
// sleep for 20 ms at a time.
inline constexpr auto kQuietAfterBusy = std::chrono::milliseconds(20);
inline constexpr auto kBusyWindow = std::chrono::milliseconds(200);

// Times another thread got this thread's processor in its place (a yield that ran someone, or a
// preemption).
inline long timesDisplaced() {
  rusage usage{};
  return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nivcsw : 0;
}

// The wait described above, also ending as soon as `ready()` (a look at shared memory, no system
// call) is true; a look costs nothing, so it is taken between the pauses too. True when a record
// is waiting or `ready()`. The spin gives up (false)
// as soon as `giveUp()` says the peer runs on this thread's processor: spinning there only keeps the
// peer from it, and each yield, which under the kernel's deadline scheduler pushes the yielding
// thread's deadline a time slice further, leaves it owing the peer processor time for every turn
// (caller and worker, both spinning on one processor, took 2 - 6 ms for jobs of 0.2 ms).
template <typename Ready, typename GiveUp>
bool spinUntil(int socket, std::chrono::nanoseconds spin, Ready&& ready, GiveUp&& giveUp) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kBusyTurn = std::chrono::microseconds(50);
  thread_local Clock::time_point quietUntil{};
  thread_local Clock::time_point gaveWayAt{};  // when a spin of this thread last gave way
  const auto start = Clock::now();
  const auto arrived = [&] {
    pollfd watch{socket, POLLIN, 0};
    return ready() || poll(&watch, 1, 0) != 0;  // a record, the peer gone, or an error: look now
  };
  if (start < quietUntil) return arrived();
  long displaced = -1;  // read at the first look that finds nothing, so an answer waiting costs no call
  for (auto now = start; now - start < spin;) {
    if (arrived()) return true;
    if (giveUp()) return false;
    if (displaced < 0) displaced = timesDisplaced();
    sched_yield();
    // A few microseconds between looks at the socket, spent without system calls, so the spin
    // weighs little on a processor core it may share with the peer.
    for (int i = 0; i < 64; ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      if (i % 8 == 7 && ready()) return true;
    }
    const auto after = Clock::now();
    if (after - now > kBusyTurn) {
      // A turn that went to the peer itself, which answered meanwhile (the two share a processor
      // and hand it back and forth), says nothing of other programs: counted as giving way, it
      // sent both ends to sleep for every job after it, each woken from the other's processor.
      if (arrived()) return true;
      if (timesDisplaced() != displaced) {
        if (gaveWayAt != Clock::time_point{} && after - gaveWayAt < kBusyWindow) quietUntil = after + kQuietAfterBusy;
        gaveWayAt = after;
        return false;
      }
    }
    now = after;
  }
  return false;
}

// True when this thread's peer, as `theirs` last said, runs on this thread's processor, which
// `mine` says to it in turn.
inline bool sharingProcessor(std::atomic<std::int32_t>& mine, const std::atomic<std::int32_t>& theirs) {
  const int cpu = sched_getcpu();
  mine.store(cpu, std::memory_order_relaxed);
  return cpu >= 0 && theirs.load(std::memory_order_relaxed) == cpu;
}

}  // namespace Vexelworks::render
