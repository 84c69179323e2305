/*
 * Captures one thread's machine context and the process's thread list, and parks or releases the
 * other threads while a crash is recorded. A context comes either from a named thread or from a
 * signal handler's ucontext_t. Both paths zero the whole record first, so every field they do not
 * set reads as 0 or false. Three file-level atomics are shared: the reserved-thread table, its
 * count, and a flag meaning the environment is suspended. Threads must be reserved before
 * suspendEnvironment to be skipped by it. While the flag is set, getContextForThread leaves each
 * thread it read parked until resumeEnvironment lets them all go.
 */
#include "reporting/crash-recorder/Recording/PloverCrashMachineContext.h"

#include "crash-engine/async/AsyncPrimitives.h"
#include "crash-engine/report/LogWriter.h"
#include "crash-engine/thread/ThreadCapture.h"
#include "reporting/crash-recorder/Recording/PloverCrashCPU.h"
#include "reporting/crash-recorder/Recording/PloverCrashLogger.h"
#include "reporting/crash-recorder/Recording/PloverCrashStackCursor.h"

#include <ucontext.h>

#include <atomic>
#include <cerrno>

void plovercrashcpu_i_fillFromMContext(PloverCrashMachineContext* context, const mcontext_t* mcontext);

namespace {

// Enough for the thread list of any process the recorder sees; only the first 100 are kept.
constexpr std::size_t kThreadListCapacity = 1024;
// How long a thread may take to park before it is reported as not suspended.
constexpr std::uint32_t kSuspendTimeoutMs = 250;

// Slots below g_reservedThreadsCount are filled. Each slot is stored before the count is raised,
// so a reader that sees a count also sees the slots under it.
std::atomic<PloverCrashThread> g_reservedThreads[PLOVERCRASH_MAX_RESERVED_THREADS];
std::atomic<int> g_reservedThreadsCount{0};
// Set by suspendEnvironment once listing the threads succeeds, and cleared by resumeEnvironment.
// getContextForThread reads it to decide whether to resume the thread it just read.
std::atomic<bool> g_environmentSuspended{false};

// A linear scan over the published slots. The second bound keeps the index inside the array even
// if the count were larger than the table.
bool isReserved(PloverCrashThread thread) {
  const int count = g_reservedThreadsCount.load();
  for (int i = 0; i < count && i < PLOVERCRASH_MAX_RESERVED_THREADS; ++i) {
    if (g_reservedThreads[i].load() == thread) return true;
  }
  return false;
}

// Uses the async-safe memset, so this can run inside a crash handler. Afterwards threadCount is 0
// and every flag is false until the callers set them.
void clearContext(PloverCrashMachineContext* context) { MShxcrash_async_memset(context, 0, sizeof *context); }

// Lists up to 1024 threads into a stack array and keeps the first 100. For example, 130 threads
// log an error and give threadCount 100. If listing fails, only the error is logged and
// threadCount stays at the 0 left by clearContext.
void getThreadList(PloverCrashMachineContext* context) {
  vx::thread_t threads[kThreadListCapacity];
  std::size_t count = 0;
  if (!MShxcrash_async_task_threads(threads, kThreadListCapacity, &count)) {
    PLOVERCRASHLOG_ERROR("task_threads: %s", MShxcrash_async_errno_text(errno));
    return;
  }
  if (count > PLOVERCRASH_MAX_CAPTURED_THREADS) {
    PLOVERCRASHLOG_ERROR("Thread count %d is higher than maximum of %d", static_cast<int>(count),
                         PLOVERCRASH_MAX_CAPTURED_THREADS);
    count = PLOVERCRASH_MAX_CAPTURED_THREADS;
  }
  for (std::size_t i = 0; i < count; ++i) context->allThreads[i] = threads[i];
  context->threadCount = static_cast<int>(count);
}

// Runs the walk to its end with an empty loop body; only the cursor's final state is kept. It
// starts from the registers already in the context, so it must come after they are filled.
void markStackOverflow(PloverCrashMachineContext* context) {
  PloverCrashBacktraceCursor cursor;
  plovercrashsc_initWithMachineContext(&cursor, 150, context);
  while (cursor.advanceCursor(&cursor)) {
  }
  context->isStackOverflow = cursor.state.hasGivenUp;
}

}  // namespace

int plovercrashmc_contextSize() { return sizeof(PloverCrashMachineContext); }

// The identity flags are set before canHaveCPUState, which reads isCurrentThread and
// isSignalContext. For the calling thread outside a signal, that check is false and no registers
// are read.
bool plovercrashmc_getContextForThread(PloverCrashThread thread, PloverCrashMachineContext* destinationContext,
                                       bool isCrashedContext) {
  clearContext(destinationContext);
  destinationContext->thisThread = thread;
  destinationContext->isCurrentThread = thread == plovercrashthread_self();
  destinationContext->isCrashedContext = isCrashedContext;
  destinationContext->isSignalContext = false;
  if (plovercrashmc_canHaveCPUState(destinationContext)) {
    plovercrashcpu_getState(destinationContext);
    // Reading parked the thread; outside a suspended environment it must go on again.
    if (!g_environmentSuspended.load()) MShxcrash_async_thread_capture_resume(thread);
  }
  // Only a crashed context pays for the stack walk and the thread list; contexts for the other
  // threads of a report skip both.
  if (isCrashedContext) {
    markStackOverflow(destinationContext);
    getThreadList(destinationContext);
  }
  return true;
}

// Registers are copied from the handler's mcontext before the stack walk, because the walk starts
// from them. The calling thread is recorded as the crashed thread.
bool plovercrashmc_getContextForSignal(void* signalUserContext, PloverCrashMachineContext* destinationContext) {
  if (signalUserContext == nullptr) return false;
  clearContext(destinationContext);
  const auto* userContext = static_cast<const ucontext_t*>(signalUserContext);
  plovercrashcpu_i_fillFromMContext(destinationContext, &userContext->uc_mcontext);
  destinationContext->thisThread = plovercrashthread_self();
  destinationContext->isCurrentThread = true;
  destinationContext->isCrashedContext = true;
  destinationContext->isSignalContext = true;
  markStackOverflow(destinationContext);
  getThreadList(destinationContext);
  return true;
}

PloverCrashThread plovercrashmc_getThreadFromContext(const PloverCrashMachineContext* context) {
  return context->thisThread;
}

int plovercrashmc_getThreadCount(const PloverCrashMachineContext* context) { return context->threadCount; }

// An index outside the listed range gives 0 instead of reading past threadCount.
PloverCrashThread plovercrashmc_getThreadAtIndex(const PloverCrashMachineContext* context, int index) {
  if (index < 0 || index >= context->threadCount) return 0;
  return context->allThreads[index];
}

// Returns the first match. Because of the list cap, a thread past the first 100, or any thread
// after a failed listing, gives -1.
int plovercrashmc_indexOfThread(const PloverCrashMachineContext* context, PloverCrashThread thread) {
  for (int i = 0; i < context->threadCount; ++i) {
    if (context->allThreads[i] == thread) return i;
  }
  return -1;
}

// True for any other thread and for any signal context. False only when a thread describes itself
// outside a signal.
bool plovercrashmc_canHaveCPUState(const PloverCrashMachineContext* context) {
  return !context->isCurrentThread || context->isSignalContext;
}

bool plovercrashmc_isCrashedContext(const PloverCrashMachineContext* context) { return context->isCrashedContext; }

// For example, a non-crashed context of another thread has registers but no exception registers.
bool plovercrashmc_hasValidExceptionRegisters(const PloverCrashMachineContext* context) {
  return plovercrashmc_canHaveCPUState(context) && plovercrashmc_isCrashedContext(context);
}

void plovercrashmc_addReservedThread(PloverCrashThread thread) {
  const int index = g_reservedThreadsCount.load();
  if (index >= PLOVERCRASH_MAX_RESERVED_THREADS) {
    PLOVERCRASHLOG_ERROR("Too many reserved threads (%d). Max is %d", index, PLOVERCRASH_MAX_RESERVED_THREADS - 1);
    return;
  }
  g_reservedThreads[index].store(thread);
  g_reservedThreadsCount.store(index + 1);
}

// A thread id equal to the caller or found in the reserved table is skipped. Each suspend waits up
// to 250 ms. A failure is logged and the loop goes on to the next thread.
void plovercrashmc_suspendEnvironment() {
  vx::thread_t threads[kThreadListCapacity];
  std::size_t count = 0;
  if (!MShxcrash_async_task_threads(threads, kThreadListCapacity, &count)) {
    PLOVERCRASHLOG_ERROR("task_threads: %s", MShxcrash_async_errno_text(errno));
    return;
  }
  // Set only after listing succeeds and before the first thread is parked. If listing fails, the
  // flag stays false and nothing is parked.
  g_environmentSuspended.store(true);
  const PloverCrashThread self = plovercrashthread_self();
  for (std::size_t i = 0; i < count; ++i) {
    const PloverCrashThread thread = threads[i];
    if (thread == self || isReserved(thread)) continue;
    const hxcrash_error_t error = MShxcrash_async_thread_capture_suspend(thread, kSuspendTimeoutMs);
    if (error != hxcrash_error_none) {
      PLOVERCRASHLOG_ERROR("thread_suspend (%08x): %s", thread, MShxcrash_async_strerror(error));
    }
  }
}

// The flag is cleared only after every parked thread is let go. Later single-thread reads then
// resume their thread again.
void plovercrashmc_resumeEnvironment() {
  MShxcrash_async_thread_capture_resume_all();
  g_environmentSuspended.store(false);
}
