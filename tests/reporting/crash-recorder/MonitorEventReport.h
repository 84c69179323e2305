// What a forked child's event callback tells the parent about a crash event: written with
// crash-time safe calls only, as the callback runs inside the crash handler.
#pragma once

#include "reporting/crash-recorder/Recording/Monitors/PloverCrashMonitorContext.h"

#include "reporting/crash-recorder/ForkedChild.h"

#include <atomic>

// Pre-incremented, so the first event reports 1. A forked child starts from the parent's value at
// fork time.
inline std::atomic<int> g_eventCount{0};

// Lets the parent tell a null field, "(none)", from an empty string.
inline const char* orNone(const char* text) { return text != nullptr ? text : "(none)"; }

// One line per field. The parent's map keeps the last line for each key, so after several events
// "events" holds the count and the other keys describe the last event.
inline void reportMonitorEvent(PloverCrash_MonitorContext* context) {
  const int index = ++g_eventCount;
  childReport("events", "%d", index);
  childReport("type", "%u", static_cast<unsigned>(context->crashType));
  childReport("eventID", "%s", orNone(context->eventID));
  childReport("registersValid", "%d", context->registersAreValid ? 1 : 0);
  childReport("snapshot", "%d", context->currentSnapshotUserReported ? 1 : 0);
  childReport("recrash", "%d", context->crashedDuringCrashHandling ? 1 : 0);
  childReport("asyncSafety", "%d", context->requiresAsyncSafety ? 1 : 0);
  childReport("exceptionName", "%s", orNone(context->exceptionName));
  childReport("reason", "%s", orNone(context->crashReason));
  childReport("fault", "%llx", static_cast<unsigned long long>(context->faultAddress));
  childReport("signal", "%d", context->signal.signum);
  childReport("sigcode", "%d", context->signal.sigcode);
  childReport("machType", "%d", context->mach.type);
  childReport("cppName", "%s", orNone(context->CPPException.name));
  childReport("nsName", "%s", orNone(context->NSException.name));
  childReport("nsUserInfo", "%s", orNone(context->NSException.userInfo));
  childReport("userName", "%s", orNone(context->userException.name));
  childReport("userLanguage", "%s", orNone(context->userException.language));
  childReport("userLine", "%s", orNone(context->userException.lineOfCode));
  childReport("userStack", "%s", orNone(context->userException.customStackTrace));
  // Thread and register fields are written only when a machine context is attached. rip is read
  // from the x86-64 saved register state.
  if (const PloverCrashMachineContext* machine = context->offendingMachineContext) {
    childReport("thread", "%u", machine->thisThread);
    childReport("threadCount", "%d", machine->threadCount);
    childReport("signalContext", "%d", machine->isSignalContext ? 1 : 0);
    childReport("crashedContext", "%d", machine->isCrashedContext ? 1 : 0);
    childReport("rip", "%llx", static_cast<unsigned long long>(machine->machineContext.__ss.rip));
  }
  // Walks the whole cursor but symbolicates only the first frame. A cursor that yields nothing
  // reports just frames=0.
  if (PloverCrashBacktraceCursor* cursor = context->stackCursor) {
    int frames = 0;
    while (cursor->advanceCursor(cursor)) {
      if (frames == 0) {
        childReport("frame0", "%llx", static_cast<unsigned long long>(cursor->address));
        cursor->symbolicate(cursor);
        childReport("frame0image", "%s", orNone(cursor->stackEntry.imageName));
        childReport("frame0symbol", "%s", orNone(cursor->stackEntry.symbolName));
      }
      ++frames;
    }
    childReport("frames", "%d", frames);
  }
}
