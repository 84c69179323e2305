/*
 * Records exceptions that the application itself reports, through the same exception handler the
 * fatal monitors use. It acts only while its flag is set, and setEnabled prepares crash-time
 * capture on each switch from off to on. A report can stop the other threads, generates its own
 * event ID, captures the calling thread's context and stack, and hands a filled context to
 * plovercrashcm_handleException. It can then end the process.
 */
#include "reporting/crash-recorder/Recording/Monitors/PloverCrashMonitor_User.h"

#include "reporting/crash-recorder/Recording/Monitors/PloverCrashMonitor.h"
#include "reporting/crash-recorder/Recording/PloverCrashID.h"

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<bool> g_isEnabled{false};

void setEnabled(bool isEnabled) {
  // Preparation runs only on the off-to-on transition and not on repeated enables.
  if (isEnabled && !g_isEnabled.load()) {
    plovercrashcm_prepareCrashTimeCapture();
  }
  g_isEnabled.store(isEnabled);
}

bool isEnabled() { return g_isEnabled.load(); }

PloverCrashMonitorOps g_api = {setEnabled, isEnabled, nullptr};

}  // namespace

PloverCrashMonitorOps* plovercrashcm_user_getAPI() { return &g_api; }

void plovercrashcm_reportUserException(const char* name, const char* reason, const char* language,
                                       const char* lineOfCode, const char* stackTrace, bool logAllThreads,
                                       bool terminateProgram) {
  // While the monitor is disabled a report is dropped and the process is not aborted, even when
  // terminateProgram is set.
  if (!g_isEnabled.load()) return;
  if (logAllThreads) plovercrashmc_suspendEnvironment();
  if (terminateProgram) plovercrashcm_notifyFatalExceptionCaptured(false);

  // A local buffer, so every user report gets its own event ID.
  char eventID[37];
  plovercrashid_generate(eventID);
  PloverCrashMachineContext machineContext;
  plovercrashmc_getContextForThread(plovercrashthread_self(), &machineContext, true);
  PloverCrashBacktraceCursor stackCursor;
  plovercrashsc_initSelfThread(&stackCursor, 0);

  PloverCrash_MonitorContext context;
  context.eventID = eventID;
  plovercrashcm_clearContextAfterEventID(&context);
  context.crashType = PloverCrashMonitorTypeUserReported;
  context.offendingMachineContext = &machineContext;
  // The context comes from the reporting thread itself and not from a fault, so its registers are
  // marked as not valid.
  context.registersAreValid = false;
  context.crashReason = reason;
  context.userException.name = name;
  context.userException.language = language;
  context.userException.lineOfCode = lineOfCode;
  context.userException.customStackTrace = stackTrace;
  context.stackCursor = &stackCursor;

  plovercrashcm_handleException(&context);

  // The threads are resumed before abort, which raises SIGABRT.
  if (logAllThreads) plovercrashmc_resumeEnvironment();
  if (terminateProgram) std::abort();
}
