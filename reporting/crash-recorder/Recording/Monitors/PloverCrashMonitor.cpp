/*
 * Implements the monitor registry. A fixed table pairs each monitor type bit with the getter for
 * that monitor's operations. plovercrashcm_setActiveMonitors filters the requested mask, switches
 * each monitor accordingly and records which ones report being enabled. A monitor that catches a
 * fatal event calls plovercrashcm_notifyFatalExceptionCaptured first and then
 * plovercrashcm_handleException. That call lets each enabled monitor add its part in table order,
 * hands the record to the callback, then switches every monitor off unless the event was a user
 * snapshot.
 */
#include "reporting/crash-recorder/Recording/Monitors/PloverCrashMonitor.h"

#include "crash-engine/thread/ThreadCapture.h"
#include "reporting/crash-recorder/Recording/Monitors/PloverCrashMonitor_AppState.h"
#include "reporting/crash-recorder/Recording/Monitors/PloverCrashMonitor_CPPException.h"
#include "reporting/crash-recorder/Recording/Monitors/PloverCrashMonitor_Deadlock.h"
#include "reporting/crash-recorder/Recording/Monitors/PloverCrashMonitor_MachException.h"
#include "reporting/crash-recorder/Recording/Monitors/PloverCrashMonitor_NSException.h"
#include "reporting/crash-recorder/Recording/Monitors/PloverCrashMonitor_Signal.h"
#include "reporting/crash-recorder/Recording/Monitors/PloverCrashMonitor_System.h"
#include "reporting/crash-recorder/Recording/Monitors/PloverCrashMonitor_User.h"
#include "reporting/crash-recorder/Recording/Monitors/PloverCrashMonitor_Zombie.h"
#include "reporting/crash-recorder/Recording/PloverCrashDebug.h"
#include "reporting/crash-recorder/Recording/PloverCrashDynamicLinker.h"

#include <atomic>

namespace {

struct Monitor {
  PloverCrashMonitorType monitorType;
  PloverCrashMonitorOps* (*getAPI)();
};

// Table order is the order in which monitors are switched and asked for their information.
constexpr Monitor kMonitors[] = {
    {PloverCrashMonitorTypeMachException, plovercrashcm_machexception_getAPI},
    {PloverCrashMonitorTypeSignal, plovercrashcm_signal_getAPI},
    {PloverCrashMonitorTypeNSException, plovercrashcm_nsexception_getAPI},
    {PloverCrashMonitorTypeMainThreadDeadlock, plovercrashcm_deadlock_getAPI},
    {PloverCrashMonitorTypeZombie, plovercrashcm_zombie_getAPI},
    {PloverCrashMonitorTypeCPPException, plovercrashcm_cppexception_getAPI},
    {PloverCrashMonitorTypeUserReported, plovercrashcm_user_getAPI},
    {PloverCrashMonitorTypeSystem, plovercrashcm_system_getAPI},
    {PloverCrashMonitorTypeApplicationState, plovercrashcm_appstate_getAPI},
};

// Holds the mask of monitors that reported enabled at the last switch, so
// plovercrashcm_getActiveMonitors answers without asking the monitors again.
std::atomic<PloverCrashMonitorType> g_activeMonitors{PloverCrashMonitorTypeNone};
// Set by the first plovercrashcm_notifyFatalExceptionCaptured. A second notify while it is still
// set marks a crash during handling.
std::atomic<bool> g_handlingFatalException{false};
std::atomic<bool> g_crashedDuringExceptionHandling{false};
// Sticky: once an async-safe event is captured, every later mask keeps only async-safe monitors.
// Nothing here clears it.
std::atomic<bool> g_requiresAsyncSafety{false};
std::atomic<void (*)(PloverCrash_MonitorContext*)> g_onExceptionEvent{nullptr};

// A monitor whose operations or setEnabled are null is left untouched.
void setMonitorEnabled(const Monitor& monitor, bool isEnabled) {
  PloverCrashMonitorOps* api = monitor.getAPI();
  if (api != nullptr && api->setEnabled != nullptr) api->setEnabled(isEnabled);
}

bool isMonitorEnabled(const Monitor& monitor) {
  PloverCrashMonitorOps* api = monitor.getAPI();
  return api != nullptr && api->isEnabled != nullptr && api->isEnabled();
}

void addContextualInfo(const Monitor& monitor, PloverCrash_MonitorContext* context) {
  PloverCrashMonitorOps* api = monitor.getAPI();
  if (api != nullptr && api->addContextualInfoToEvent != nullptr) {
    api->addContextualInfoToEvent(context);
  }
}

}  // namespace

void plovercrashcm_setEventCallback(void (*onEvent)(PloverCrash_MonitorContext*)) { g_onExceptionEvent.store(onEvent); }

PloverCrashMonitorType plovercrashcm_setActiveMonitors(PloverCrashMonitorType monitorTypes) {
  std::uint32_t mask = monitorTypes;
  // With a debugger attached, the debugger-unsafe bits are dropped before any monitor is switched.
  if ((mask & PloverCrashMonitorTypeDebuggerUnsafe) != 0 && plovercrashdebug_isBeingTraced()) {
    mask &= ~std::uint32_t{PloverCrashMonitorTypeDebuggerUnsafe};
  }
  if (g_requiresAsyncSafety.load() && (mask & PloverCrashMonitorTypeAsyncUnsafe) != 0) {
    // Keeps only the async-safe bits, removing every other monitor from the request.
    mask &= PloverCrashMonitorTypeAsyncSafe;
  }
  std::uint32_t active = 0;
  for (const Monitor& monitor : kMonitors) {
    setMonitorEnabled(monitor, (mask & monitor.monitorType) != 0);
    // The result comes from what each monitor reports, not from the request, so a monitor that
    // failed to enable is absent from the returned mask.
    if (isMonitorEnabled(monitor)) active |= monitor.monitorType;
  }
  g_activeMonitors.store(static_cast<PloverCrashMonitorType>(active));
  return static_cast<PloverCrashMonitorType>(active);
}

PloverCrashMonitorType plovercrashcm_getActiveMonitors() { return g_activeMonitors.load(); }

void plovercrashcm_prepareCrashTimeCapture() {
  MShxcrash_nasync_thread_capture_install();
  plovercrashdl_imageCount();
}

bool plovercrashcm_notifyFatalExceptionCaptured(bool isAsyncSafeEnvironment) {
  if (isAsyncSafeEnvironment) g_requiresAsyncSafety.store(true);
  // exchange returns the previous value; true means a fatal event was already being handled.
  if (g_handlingFatalException.exchange(true)) g_crashedDuringExceptionHandling.store(true);
  // This flag is sticky, so every later notify also returns true, having first switched all
  // monitors off.
  if (g_crashedDuringExceptionHandling.load()) {
    plovercrashcm_setActiveMonitors(PloverCrashMonitorTypeNone);
    return true;
  }
  return false;
}

void plovercrashcm_handleException(PloverCrash_MonitorContext* context) {
  context->requiresAsyncSafety = g_requiresAsyncSafety.load();
  if (g_crashedDuringExceptionHandling.load()) context->crashedDuringCrashHandling = true;
  for (const Monitor& monitor : kMonitors) {
    if (isMonitorEnabled(monitor)) addContextualInfo(monitor, context);
  }
  if (auto* onEvent = g_onExceptionEvent.load()) onEvent(context);
  // A user-reported snapshot clears the handling flag, so the next fatal event counts as the
  // first.
  if (context->currentSnapshotUserReported) {
    g_handlingFatalException.store(false);
  } else if (g_handlingFatalException.load() && !g_crashedDuringExceptionHandling.load()) {
    plovercrashcm_setActiveMonitors(PloverCrashMonitorTypeNone);
  }
}
