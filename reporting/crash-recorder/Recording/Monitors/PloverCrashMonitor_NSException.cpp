/*
 * Records exceptions handed in as PloverCrashNSException. Enabling saves the handler in the global
 * slot and installs handleUncaughtException; disabling puts the saved one back. handleException
 * copies the exception's return addresses into a stack cursor, fills the shared context, passes it
 * to plovercrashcm_handleException and then chains to the saved handler. The snapshot variant
 * resumes the suspended threads afterwards.
 */
#include "reporting/crash-recorder/Recording/Monitors/PloverCrashMonitor_NSException.h"

#include "reporting/crash-recorder/Recording/Monitors/PloverCrashMonitor.h"
#include "reporting/crash-recorder/Recording/PloverCrashID.h"

#include <atomic>
#include <vector>

namespace {

std::atomic<bool> g_isEnabled{false};
// The slot read and written by the get and set functions, atomic so it can be swapped while
// another thread reads it.
std::atomic<PloverCrashUncaughtExceptionHandler> g_uncaughtExceptionHandler{nullptr};
// Captured at enable and called after every exception this file sees, even when it was null or the
// monitor was off.
PloverCrashUncaughtExceptionHandler g_previousUncaughtExceptionHandler = nullptr;
PloverCrash_MonitorContext g_monitorContext;

// A null exception or a disabled monitor skips recording and only chains.
void handleException(const PloverCrashNSException* exception, bool currentSnapshotUserReported) {
  if (exception != nullptr && g_isEnabled.load()) {
    plovercrashmc_suspendEnvironment();
    plovercrashcm_notifyFatalExceptionCaptured(false);

    // A null address array or a count of 0 or less gives an empty stack, for example a count of 0
    // gives no frames.
    std::vector<std::uintptr_t> callstack(
        exception->callStackReturnAddresses,
        exception->callStackReturnAddresses +
            (exception->callStackReturnAddresses != nullptr && exception->callStackCount > 0 ? exception->callStackCount
                                                                                             : 0));
    // Lives on this frame; the context points at it only until the clearing below.
    char eventID[37];
    plovercrashid_generate(eventID);
    PloverCrashMachineContext machineContext;
    plovercrashmc_getContextForThread(plovercrashthread_self(), &machineContext, true);
    PloverCrashBacktraceCursor cursor;
    plovercrashsc_initWithBacktrace(&cursor, callstack.data(), static_cast<int>(callstack.size()), 0);

    PloverCrash_MonitorContext* crashContext = &g_monitorContext;
    plovercrashcm_clearContextAfterEventID(crashContext);
    crashContext->crashType = PloverCrashMonitorTypeNSException;
    crashContext->eventID = eventID;
    crashContext->offendingMachineContext = &machineContext;
    crashContext->registersAreValid = false;
    crashContext->NSException.name = exception->name;
    crashContext->NSException.userInfo = exception->userInfo;
    crashContext->exceptionName = exception->name;
    crashContext->crashReason = exception->reason;
    crashContext->stackCursor = &cursor;
    crashContext->currentSnapshotUserReported = currentSnapshotUserReported;

    plovercrashcm_handleException(crashContext);
    // The record held pointers into this frame.
    crashContext->eventID = nullptr;
    crashContext->offendingMachineContext = nullptr;
    crashContext->stackCursor = nullptr;
    // Only a user-reported snapshot resumes the threads; an uncaught exception leaves them
    // suspended.
    if (currentSnapshotUserReported) plovercrashmc_resumeEnvironment();
  }
  // Chained with the same exception, including a null one.
  if (g_previousUncaughtExceptionHandler != nullptr) g_previousUncaughtExceptionHandler(exception);
}

void handleUncaughtException(const PloverCrashNSException* exception) { handleException(exception, false); }

void handleCurrentSnapshotUserReportedException(const PloverCrashNSException* exception) {
  handleException(exception, true);
}

void setEnabled(bool isEnabled) {
  if (isEnabled == g_isEnabled.load()) return;
  g_isEnabled.store(isEnabled);
  if (isEnabled) {
    plovercrashcm_prepareCrashTimeCapture();
    g_previousUncaughtExceptionHandler = plovercrash_getUncaughtExceptionHandler();
    plovercrash_setUncaughtExceptionHandler(handleUncaughtException);
  } else {
    plovercrash_setUncaughtExceptionHandler(g_previousUncaughtExceptionHandler);
  }
}

bool isEnabled() { return g_isEnabled.load(); }

PloverCrashMonitorOps g_api = {setEnabled, isEnabled, nullptr};

}  // namespace

PloverCrashUncaughtExceptionHandler plovercrash_getUncaughtExceptionHandler() {
  return g_uncaughtExceptionHandler.load();
}

void plovercrash_setUncaughtExceptionHandler(PloverCrashUncaughtExceptionHandler handler) {
  g_uncaughtExceptionHandler.store(handler);
}

PloverCrashMonitorOps* plovercrashcm_nsexception_getAPI() { return &g_api; }

PloverCrashUncaughtExceptionHandler plovercrashcm_nsexception_uncaughtExceptionHandler() {
  // Null while disabled, so a caller can tell that no handler is active.
  return g_isEnabled.load() ? handleUncaughtException : nullptr;
}

PloverCrashUncaughtExceptionHandler plovercrashcm_nsexception_snapshotExceptionHandler() {
  // The handler that records without ending the other threads' suspension is handed out only while
  // enabled.
  return g_isEnabled.load() ? handleCurrentSnapshotUserReportedException : nullptr;
}
