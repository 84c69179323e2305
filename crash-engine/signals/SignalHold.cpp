#include "crash-engine/signals/SignalHold.h"

#include "crash-engine/async/AsyncPrimitives.h"
#include "crash-engine/signals/SignalHandler.h"

#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace {

// Signal numbers the kernel knows (1 to 64 on Linux).
constexpr int kMaxSignal = 64;
// How long a held signal waits for the report, as a second crashing thread does.
constexpr long kHoldWaitSeconds = 10;

enum HoldState : std::uint32_t {
  kNotHeld = 0,
  kHolding = 1,
  kReleased = 2,
};

struct HeldAction {
  bool held;  // the holding action replaced `previous`
  struct sigaction previous;
};

HeldAction gHeld[kMaxSignal + 1];
std::atomic<bool> gTaken{false};
std::atomic<std::uint32_t> gState{kNotHeld};  // a futex word

std::uint32_t* stateWord() {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  return reinterpret_cast<std::uint32_t*>(&gState);
}

// Whether the signal's default action ends the process (terminate or dump core). The stop and
// continue signals, the ignored ones and the two that cannot be caught are left alone.
bool endsProcessByDefault(int signo) {
  switch (signo) {
    case SIGKILL:
    case SIGSTOP:
    case SIGCHLD:
    case SIGCONT:
    case SIGURG:
    case SIGWINCH:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
      return false;
    default:
      return true;
  }
}

bool isEngineHandler(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == MShxcrash_signal_handler;
}

bool isDefault(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_DFL;
}

bool isIgnored(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

// The holding action: waits for the release (or the time), then sends the signal again to this
// thread. It is blocked while this handler runs, so it arrives once the handler has returned,
// under the action put back by then.
void holdHandler(int signo, siginfo_t*, void*) {
  const int savedErrno = errno;
  struct timespec deadline {};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += kHoldWaitSeconds;
  while (gState.load() == kHolding) {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) break;
    // Absolute monotonic deadline; an interruption (the report writer parks this thread) loops.
    syscall(SYS_futex, stateWord(), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, kHolding, &deadline, nullptr,
            FUTEX_BITSET_MATCH_ANY);
  }
  if (gState.load() != kReleased && signo > 0 && signo <= kMaxSignal) {
    // The report was not closed in time: this signal takes its course now.
    MSHXCF_DEBUG("Signal %d waited for the crash report in vain", signo);
    sigaction(signo, &gHeld[signo].previous, nullptr);
  }
  syscall(SYS_tgkill, getpid(), static_cast<pid_t>(syscall(SYS_gettid)), signo);
  errno = savedErrno;
}

}  // namespace

void MShxcrash_async_signals_hold() {
  bool expected = false;
  if (!gTaken.compare_exchange_strong(expected, true)) return;
  gState.store(kHolding);

  sigset_t block;
  sigemptyset(&block);
  struct sigaction hold;
  MShxcrash_async_memset(&hold, 0, sizeof hold);
  hold.sa_sigaction = holdHandler;
  hold.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  // Nothing else blocked: the capture signal must still reach a thread that waits here.
  sigemptyset(&hold.sa_mask);

  const int rtMin = SIGRTMIN;
  const int rtMax = SIGRTMAX;
  for (int signo = 1; signo <= kMaxSignal; ++signo) {
    const bool standard = signo < 32;
    // 32 and 33 belong to the C library's threads.
    if ((!standard && (signo < rtMin || signo > rtMax)) || !endsProcessByDefault(signo)) continue;
    struct sigaction current;
    if (sigaction(signo, nullptr, &current) != 0) continue;
    // A real-time signal with a handler is not fatal: it stays as it is.
    if (!standard && !isDefault(current)) continue;
    sigaddset(&block, signo);
    if (isIgnored(current) || isEngineHandler(current)) continue;
    gHeld[signo].previous = current;
    gHeld[signo].held = sigaction(signo, &hold, nullptr) == 0;
  }
  // The kernel's mask is 64 bits; sigset_t holds it in its first word.
  syscall(SYS_rt_sigprocmask, SIG_BLOCK, &block, nullptr, sizeof(std::uint64_t));
}

void MShxcrash_async_signals_release() {
  if (gState.load() != kHolding) return;
  for (int signo = 1; signo <= kMaxSignal; ++signo) {
    if (!gHeld[signo].held) continue;
    sigaction(signo, &gHeld[signo].previous, nullptr);
    gHeld[signo].held = false;
  }
  gState.store(kReleased);
  syscall(SYS_futex, stateWord(), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX, nullptr, nullptr, 0);
}
