/*
 * Installs handlers for the fatal signals that run on an alternate stack and report each signal
 * through the shared exception handler. A signal that arrives while the monitor is enabled stops
 * the other threads and builds a machine context and a backtrace cursor from the signal's user
 * context. It then fills the one shared monitor context and passes it to
 * plovercrashcm_handleException, and the signal is raised again in every case. setEnabled
 * generates the event ID before installing, and an install that fails leaves the monitor disabled.
 * The monitor is reached only through the ops table returned by plovercrashcm_signal_getAPI.
 */
#include "reporting/crash-recorder/Recording/Monitors/PloverCrashMonitor_Signal.h"

#include "reporting/crash-recorder/Recording/Monitors/PloverCrashMonitor.h"
#include "reporting/crash-recorder/Recording/PloverCrashFormat.h"
#include "reporting/crash-recorder/Recording/PloverCrashID.h"
#include "reporting/crash-recorder/Recording/PloverCrashLogger.h"
#include "reporting/crash-recorder/Recording/PloverCrashSignalInfo.h"

#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>

namespace {

// Mapped once and then kept: ss_size stays non-zero, so later enables reuse the same stack.
constexpr std::size_t kSignalStackSize = 0x20000;
// Capacity of the per-signal arrays below, which are indexed like the fatal-signal list, so that
// list must not hold more entries than this.
constexpr int kMaxFatalSignals = 8;

std::atomic<bool> g_isEnabled{false};
// Every signal writes into this same context, so the handler sets each field it uses again on
// every event.
PloverCrash_MonitorContext g_monitorContext;
stack_t g_signalStack{};
struct sigaction g_previousSignalHandlers[kMaxFatalSignals];
// Marks which slots currently hold handleSignal, so uninstalling restores only the handlers this
// file replaced.
bool g_installed[kMaxFatalSignals];
// Filled once per enable, so every signal event in one enabled period carries the same ID.
char g_eventID[37];

// Runs on the alternate stack. When the monitor is disabled it does nothing but raise the signal
// again.
void handleSignal(int sigNum, siginfo_t* signalInfo, void* userContext) {
  if (g_isEnabled.load()) {
    // Stops the other threads before any state is read, and they stay stopped until the report has
    // been written.
    plovercrashmc_suspendEnvironment();
    plovercrashcm_notifyFatalExceptionCaptured(false);

    PloverCrashMachineContext machineContext;
    plovercrashmc_getContextForSignal(userContext, &machineContext);
    PloverCrashBacktraceCursor cursor;
    // The cursor starts at the faulting frame from the signal's context and walks at most 100
    // frames.
    plovercrashsc_initWithMachineContext(&cursor, 100, &machineContext);

    PloverCrash_MonitorContext* crashContext = &g_monitorContext;
    plovercrashcm_clearContextAfterEventID(crashContext);
    crashContext->crashType = PloverCrashMonitorTypeSignal;
    crashContext->eventID = g_eventID;
    // The machine context and the cursor live in this frame, so these pointers are valid only
    // until handleException returns.
    crashContext->offendingMachineContext = &machineContext;
    crashContext->registersAreValid = true;
    crashContext->isStackOverflow = machineContext.isStackOverflow;
    crashContext->faultAddress = reinterpret_cast<std::uintptr_t>(signalInfo->si_addr);
    crashContext->signal.userContext = userContext;
    crashContext->signal.signum = signalInfo->si_signo;
    crashContext->signal.sigcode = signalInfo->si_code;
    crashContext->stackCursor = &cursor;

    plovercrashcm_handleException(crashContext);
    plovercrashmc_resumeEnvironment();
  }
  // By now the registry has put the previous handlers back; they (or the default action) get
  // the signal once this handler returns.
  raise(sigNum);
}

// Walks the slots from upTo - 1 down to 0. A failed install passes its failing index, so only the
// handlers installed before it are restored.
void uninstallSignalHandlers(int upTo) {
  const int* fatalSignals = plovercrashsignal_fatalSignals();
  for (int i = upTo - 1; i >= 0; --i) {
    if (g_installed[i]) {
      sigaction(fatalSignals[i], &g_previousSignalHandlers[i], nullptr);
      g_installed[i] = false;
    }
  }
}

bool installSignalHandlers() {
  // A zero size means the stack has not been mapped yet.
  if (g_signalStack.ss_size == 0) {
    void* stack = mmap(nullptr, kSignalStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED) {
      PLOVERCRASHLOG_ERROR("signalstack: %s", plovercrashformat_errorText(errno));
      return false;
    }
    g_signalStack.ss_sp = stack;
    g_signalStack.ss_size = kSignalStackSize;
    g_signalStack.ss_flags = 0;
  }
  // sigaltstack applies only to the calling thread.
  if (sigaltstack(&g_signalStack, nullptr) != 0) {
    PLOVERCRASHLOG_ERROR("signalstack: %s", plovercrashformat_errorText(errno));
    return false;
  }
  plovercrashcm_prepareCrashTimeCapture();

  const int* fatalSignals = plovercrashsignal_fatalSignals();
  const int fatalSignalsCount = plovercrashsignal_numFatalSignals();
  struct sigaction action {};
  // SA_NODEFER: a fault inside the handler must reach it again, so that the second crash is
  // recorded as a crash during crash handling; without it the kernel would end the process at
  // once, as a blocked fault signal cannot be delivered.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  action.sa_sigaction = handleSignal;
  for (int i = 0; i < fatalSignalsCount; ++i) {
    g_installed[i] = false;
    // The first call only reads the current action. A plain SIG_IGN handler is left in place, so a
    // signal that is ignored stays ignored and its slot stays unmarked.
    if (sigaction(fatalSignals[i], nullptr, &g_previousSignalHandlers[i]) == 0 &&
        (g_previousSignalHandlers[i].sa_flags & SA_SIGINFO) == 0 && g_previousSignalHandlers[i].sa_handler == SIG_IGN) {
      continue;
    }
    if (sigaction(fatalSignals[i], &action, &g_previousSignalHandlers[i]) != 0) {
      const int error = errno;
      const char* sigName = plovercrashsignal_signalName(fatalSignals[i]);
      if (sigName != nullptr) {
        PLOVERCRASHLOG_ERROR("sigaction (%s): %s", sigName, plovercrashformat_errorText(error));
      } else {
        PLOVERCRASHLOG_ERROR("sigaction (%d): %s", fatalSignals[i], plovercrashformat_errorText(error));
      }
      // Restores slots 0 to i - 1 before reporting failure.
      uninstallSignalHandlers(i);
      return false;
    }
    g_installed[i] = true;
  }
  return true;
}

void setEnabled(bool isEnabled) {
  // Asking for the current state is a no-op, so the event ID is not regenerated.
  if (isEnabled == g_isEnabled.load()) return;
  if (isEnabled) {
    plovercrashid_generate(g_eventID);
    // The flag is set before installing, so a signal that arrives as soon as a handler is in place
    // is captured rather than only raised again.
    g_isEnabled.store(true);
    // A monitor that could not install every handler is off, with the handlers it did install
    // taken back.
    if (!installSignalHandlers()) g_isEnabled.store(false);
  } else {
    // The flag is cleared first, so a signal that arrives during removal is only raised again.
    g_isEnabled.store(false);
    uninstallSignalHandlers(plovercrashsignal_numFatalSignals());
  }
}

bool isEnabled() { return g_isEnabled.load(); }

void addContextualInfo(PloverCrash_MonitorContext* eventContext) {
  // Events from monitors outside the async-safe mask are reported with SIGABRT as their signal
  // number.
  if ((eventContext->crashType & PloverCrashMonitorTypeAsyncSafe) == 0) {
    eventContext->signal.signum = SIGABRT;
  }
}

PloverCrashMonitorOps g_api = {setEnabled, isEnabled, addContextualInfo};

}  // namespace

PloverCrashMonitorOps* plovercrashcm_signal_getAPI() { return &g_api; }
