// Machine contexts, checked memory reads, thread suspension and names, the thread cache, and the
// name tables, against real threads and real unreadable pages of this process.
#include "reporting/crash-recorder/Recording/PloverCrashCPU.h"
#include "reporting/crash-recorder/Recording/PloverCrashCachedData.h"
#include "reporting/crash-recorder/Recording/PloverCrashLogger.h"
#include "reporting/crash-recorder/Recording/PloverCrashMach.h"
#include "reporting/crash-recorder/Recording/PloverCrashMachineContext.h"
#include "reporting/crash-recorder/Recording/PloverCrashMemory.h"
#include "reporting/crash-recorder/Recording/PloverCrashSignalInfo.h"
#include "reporting/crash-recorder/Recording/PloverCrashStackCursor.h"

#include "crash-engine/thread/ThreadCapture.h"
#include "reporting/crash-recorder/ForkedChild.h"
#include "reporting/crash-recorder/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <ucontext.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Two pages: the first readable, the second PROT_NONE.
class GuardedPages {
 public:
  // The page size comes from sysconf, so the edge between the two pages falls exactly where the
  // hardware enforces protection.
  GuardedPages() {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    memory_ = static_cast<char*>(mmap(nullptr, page_ * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    // Only the first page is filled with 'x', which the read tests check for; the second page is
    // then made unreadable.
    std::memset(memory_, 'x', page_);
    mprotect(memory_ + page_, page_, PROT_NONE);
  }
  ~GuardedPages() { munmap(memory_, page_ * 2); }
  char* readable() const { return memory_; }
  char* unreadable() const { return memory_ + page_; }
  int pageSize() const { return static_cast<int>(page_); }

 private:
  std::size_t page_;
  char* memory_;
};

// Every read below either succeeds in full or fails as a whole: a read that starts readable but
// runs into the guard page fails too.
TEST(PloverCrashMemoryTest, CopySafelyRefusesUnreadableMemory) {
  GuardedPages pages;
  char target[64] = {};
  EXPECT_TRUE(plovercrashmem_copySafely(pages.readable(), target, 16));
  EXPECT_EQ(target[0], 'x');
  EXPECT_FALSE(plovercrashmem_copySafely(pages.unreadable(), target, 16));
  EXPECT_FALSE(plovercrashmem_copySafely(pages.unreadable() - 8, target, 16));  // spans the edge
  EXPECT_FALSE(plovercrashmem_copySafely(nullptr, target, 8));
  // A zero length counts as a failure, not as an empty success.
  EXPECT_FALSE(plovercrashmem_copySafely(pages.readable(), target, 0));
}

TEST(PloverCrashMemoryTest, ReadableTestsAndLongestRun) {
  GuardedPages pages;
  // Exactly one page is readable; a single byte more reaches the guard page.
  EXPECT_TRUE(plovercrashmem_isMemoryReadable(pages.readable(), pages.pageSize()));
  EXPECT_FALSE(plovercrashmem_isMemoryReadable(pages.readable(), pages.pageSize() + 1));
  // Starting 100 bytes before the guard page, exactly 100 bytes can be read.
  EXPECT_EQ(plovercrashmem_maxReadableBytes(pages.unreadable() - 100, 5000), 100);
  EXPECT_EQ(plovercrashmem_maxReadableBytes(pages.unreadable(), 10), 0);
  // Whole 10,240-byte chunks first, then the search on the rest.
  std::vector<char> big(30000, 'y');
  // 30000 bytes are two whole chunks (20480) plus 9520 left for the search, all of them readable.
  EXPECT_EQ(plovercrashmem_maxReadableBytes(big.data(), 30000), 30000);
}

TEST(PloverCrashMemoryTest, CopyMaxPossibleStopsAtTheGuardPage) {
  GuardedPages pages;
  char target[300] = {};
  // Starting 37 bytes before the guard page, a 300-byte request copies only those 37 bytes, the
  // last one being the 'x' at index 36.
  EXPECT_EQ(plovercrashmem_copyMaxPossible(pages.unreadable() - 37, target, 300), 37);
  EXPECT_EQ(target[36], 'x');
  // A length of 1: 0 from an unreadable address, 1 from a readable one.
  EXPECT_EQ(plovercrashmem_copyMaxPossible(pages.unreadable(), target, 1), 0);
  EXPECT_EQ(plovercrashmem_copyMaxPossible(pages.readable(), target, 1), 1);
  // A longer request from an unreadable start still copies nothing.
  EXPECT_EQ(plovercrashmem_copyMaxPossible(pages.unreadable(), target, 50), 0);
}

// The register table has 21 entries, indexes 0 to 20, with rip at 16; any index outside that range
// yields nullptr.
TEST(PloverCrashCPUTest, RegisterNamesAndBadIndexes) {
  EXPECT_EQ(plovercrashcpu_numRegisters(), 21);
  EXPECT_STREQ(plovercrashcpu_registerName(0), "rax");
  EXPECT_STREQ(plovercrashcpu_registerName(16), "rip");
  EXPECT_STREQ(plovercrashcpu_registerName(20), "gs");
  EXPECT_EQ(plovercrashcpu_registerName(21), nullptr);
  EXPECT_EQ(plovercrashcpu_registerName(-1), nullptr);
  EXPECT_EQ(plovercrashcpu_numExceptionRegisters(), 3);
  EXPECT_STREQ(plovercrashcpu_exceptionRegisterName(2), "faultvaddr");
  EXPECT_EQ(plovercrashcpu_exceptionRegisterName(3), nullptr);
  // -1 means the stack grows toward lower addresses.
  EXPECT_EQ(plovercrashcpu_stackGrowDirection(), -1);
  // Here normalising leaves the instruction pointer unchanged.
  EXPECT_EQ(plovercrashcpu_normaliseInstructionPointer(0x1234), 0x1234u);

  TemporaryFolder folder;
  const std::string log = folder.file("log.txt");
  // Logging goes to a file so the complaint about a bad register index can be checked.
  ASSERT_TRUE(plovercrashlog_setLogFilename(log.c_str(), true));
  PloverCrashMachineContext context{};
  context.machineContext.__ss.rip = 0xabc;
  context.machineContext.__ss.rsp = 0x100;
  context.machineContext.__es.faultvaddr = 0x42;
  EXPECT_EQ(plovercrashcpu_registerValue(&context, 16), 0xabcu);
  EXPECT_EQ(plovercrashcpu_instructionAddress(&context), 0xabcu);
  EXPECT_EQ(plovercrashcpu_stackPointer(&context), 0x100u);
  EXPECT_EQ(plovercrashcpu_faultAddress(&context), 0x42u);
  EXPECT_EQ(plovercrashcpu_exceptionRegisterValue(&context, 2), 0x42u);
  // An out-of-range register reads as 0 and is logged.
  EXPECT_EQ(plovercrashcpu_registerValue(&context, 21), 0u);
  // There is no link register here, so it reads as 0.
  EXPECT_EQ(plovercrashcpu_linkRegister(&context), 0u);
  // Logging is pointed away before the file is read and the folder is deleted.
  plovercrashlog_setLogFilename(nullptr, false);
  EXPECT_NE(TemporaryFolder::read(log).find("Invalid register number: 21"), std::string::npos);
}

TEST(PloverCrashCPUTest, CurrentArchitectureIsTheMachines) {
  utsname name;
  ASSERT_EQ(uname(&name), 0);
  ASSERT_NE(plovercrashcpu_currentArch(), nullptr);
  // The architecture name must match the kernel's own machine name.
  EXPECT_STREQ(plovercrashcpu_currentArch(), name.machine);
}

TEST(PloverCrashNamesTest, MachExceptionAndKernelReturnNames) {
  // Exception names cover 1 to 10, and kernel return names cover 0 to 50; anything outside gives
  // nullptr.
  EXPECT_EQ(plovercrashmach_exceptionName(0), nullptr);
  EXPECT_STREQ(plovercrashmach_exceptionName(1), "EXC_BAD_ACCESS");
  EXPECT_STREQ(plovercrashmach_exceptionName(10), "EXC_CRASH");
  EXPECT_EQ(plovercrashmach_exceptionName(11), nullptr);
  EXPECT_STREQ(plovercrashmach_kernelReturnCodeName(0), "KERN_SUCCESS");
  EXPECT_STREQ(plovercrashmach_kernelReturnCodeName(15), "KERN_INVALID_NAME");
  EXPECT_STREQ(plovercrashmach_kernelReturnCodeName(50), "KERN_CODESIGN_ERROR");
  EXPECT_EQ(plovercrashmach_kernelReturnCodeName(51), nullptr);
}

TEST(PloverCrashNamesTest, SignalMachMappingUsesTheHostsSignals) {
  struct Row {
    int signal;
    int exception;
  };
  // The rows use the host's signal macros instead of numbers, because signal numbers differ
  // between platforms. Signals with no mapping give 0.
  const Row rows[] = {{SIGILL, 2},        {SIGTRAP, 6}, {SIGABRT, 10}, {SIGFPE, 3},
                      {SIGKILL, 0x10003}, {SIGBUS, 1},  {SIGSEGV, 1},  {SIGSYS, 0x10000},
                      {SIGPIPE, 0x10001}, {SIGTERM, 0}, {SIGUSR1, 0}};
  for (const Row& row : rows) {
    EXPECT_EQ(plovercrashmach_machExceptionForSignal(row.signal), row.exception) << row.signal;
  }
  // The reverse mapping takes an exception and a code; for exception 1 the code picks SIGSEGV or
  // SIGBUS.
  EXPECT_EQ(plovercrashmach_signalForMachException(1, 1), SIGSEGV);
  EXPECT_EQ(plovercrashmach_signalForMachException(1, 2), SIGBUS);
  EXPECT_EQ(plovercrashmach_signalForMachException(2, 0), SIGILL);
  EXPECT_EQ(plovercrashmach_signalForMachException(3, 0), SIGFPE);
  EXPECT_EQ(plovercrashmach_signalForMachException(4, 0), 0);  // no SIGEMT here
  EXPECT_EQ(plovercrashmach_signalForMachException(5, 0x10000), SIGSYS);
  EXPECT_EQ(plovercrashmach_signalForMachException(5, 0x10001), SIGPIPE);
  EXPECT_EQ(plovercrashmach_signalForMachException(5, 0x10002), SIGABRT);
  EXPECT_EQ(plovercrashmach_signalForMachException(5, 0x10003), SIGKILL);
  // For exception 5, any code besides the four mapped ones gives 0.
  EXPECT_EQ(plovercrashmach_signalForMachException(5, 7), 0);
  EXPECT_EQ(plovercrashmach_signalForMachException(6, 0), SIGTRAP);
  EXPECT_EQ(plovercrashmach_signalForMachException(10, 0), 0);
}

TEST(PloverCrashNamesTest, SignalNamesComeFromTheHostsConstants) {
  ASSERT_EQ(plovercrashsignal_numFatalSignals(), 8);
  // The fatal signals come back in this fixed order.
  const int expected[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGPIPE, SIGSEGV, SIGSYS, SIGTRAP};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(plovercrashsignal_fatalSignals()[i], expected[i]);
  EXPECT_STREQ(plovercrashsignal_signalName(SIGBUS), "SIGBUS");
  EXPECT_STREQ(plovercrashsignal_signalName(SIGSEGV), "SIGSEGV");
  // Only fatal signals have names, so SIGTERM has none.
  EXPECT_EQ(plovercrashsignal_signalName(SIGTERM), nullptr);
  EXPECT_STREQ(plovercrashsignal_signalCodeName(SIGSEGV, SEGV_ACCERR), "SEGV_ACCERR");
  EXPECT_STREQ(plovercrashsignal_signalCodeName(SIGSEGV, SEGV_MAPERR), "SEGV_MAPERR");
  EXPECT_STREQ(plovercrashsignal_signalCodeName(SIGBUS, BUS_ADRERR), "BUS_ADRERR");
  EXPECT_STREQ(plovercrashsignal_signalCodeName(SIGFPE, FPE_INTDIV), "FPE_INTDIV");
  EXPECT_STREQ(plovercrashsignal_signalCodeName(SIGILL, ILL_ILLOPC), "ILL_ILLOPC");
  EXPECT_STREQ(plovercrashsignal_signalCodeName(SIGTRAP, TRAP_BRKPT), "TRAP_BRKPT");
  // SIGABRT and SIGPIPE have no code names.
  EXPECT_EQ(plovercrashsignal_signalCodeName(SIGABRT, 0), nullptr);
  EXPECT_EQ(plovercrashsignal_signalCodeName(SIGPIPE, 1), nullptr);
}

TEST(PloverCrashMachineContextTest, ReservedThreadsStopAtTen) {
  TemporaryFolder folder;
  const std::string log = folder.file("log.txt");
  // Runs in a forked child so the reserved threads it adds stay out of this test process.
  ChildResult result = runInChild([&] {
    plovercrashlog_setLogFilename(log.c_str(), true);
    // Eleven made-up thread ids, one more than the message allows, trigger the complaint in the
    // log.
    for (int i = 0; i < 11; ++i) plovercrashmc_addReservedThread(static_cast<PloverCrashThread>(90000 + i));
    return 0;
  });
  ASSERT_TRUE(result.exitedWith(0));
  EXPECT_NE(TemporaryFolder::read(log).find("Too many reserved threads (10). Max is 9"), std::string::npos);
}

// A thread that counts while it runs and stops when told.
class CountingThread {
 public:
  CountingThread() {
    thread_ = std::thread([this] {
      tid_.store(plovercrashthread_self());
      // The name is short enough for the 16-byte pthread name limit, so it reads back whole.
      pthread_setname_np(pthread_self(), "counter");
      while (!stop_.load()) count_.fetch_add(1);
    });
    while (tid_.load() == 0) std::this_thread::yield();
  }
  ~CountingThread() {
    stop_.store(true);
    // Setting stop_ ends the counting loop, so join returns.
    thread_.join();
  }
  PloverCrashThread tid() const { return tid_.load(); }
  long count() const { return count_.load(); }
  // Waits (bounded) until the count moves past `from`.
  bool advancesPast(long from) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count_.load() <= from) {
      // Gives false after ten seconds with no progress, so a thread that stays parked fails the
      // check instead of hanging.
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

 private:
  std::thread thread_;
  std::atomic<PloverCrashThread> tid_{0};
  std::atomic<bool> stop_{false};
  std::atomic<long> count_{0};
};

TEST(PloverCrashMachineContextTest, AnotherThreadsRegistersAreReadAndItGoesOn) {
  // Thread capture is installed first; every test that suspends or reads another thread does this.
  ASSERT_EQ(MShxcrash_nasync_thread_capture_install(), hxcrash_error_none);
  CountingThread counter;
  PloverCrashMachineContext context;
  // false asks for a plain context, not a crashed one; for another thread its registers can be
  // read.
  ASSERT_TRUE(plovercrashmc_getContextForThread(counter.tid(), &context, false));
  EXPECT_EQ(plovercrashmc_getThreadFromContext(&context), counter.tid());
  EXPECT_FALSE(context.isCurrentThread);
  EXPECT_TRUE(plovercrashmc_canHaveCPUState(&context));
  // The registers come from a live thread, not a signal, so there are no exception registers.
  EXPECT_FALSE(plovercrashmc_hasValidExceptionRegisters(&context));
  EXPECT_NE(plovercrashcpu_instructionAddress(&context), 0u);
  EXPECT_NE(plovercrashcpu_stackPointer(&context), 0u);
  EXPECT_EQ(plovercrashmc_getThreadCount(&context), 0);  // only crashed contexts list threads
  // Reading parked the thread only for the read.
  EXPECT_TRUE(counter.advancesPast(counter.count()));

  char name[32];
  // The thread's name reads back; a made-up id yields false.
  ASSERT_TRUE(plovercrashthread_getThreadName(counter.tid(), name, sizeof name));
  EXPECT_STREQ(name, "counter");
  EXPECT_FALSE(plovercrashthread_getThreadName(0x7ffffff0, name, sizeof name));
}

TEST(PloverCrashMachineContextTest, CurrentThreadCrashedContextListsThreads) {
  ASSERT_EQ(MShxcrash_nasync_thread_capture_install(), hxcrash_error_none);
  CountingThread counter;
  PloverCrashMachineContext context;
  // true asks for a crashed context; for the current thread it lists the process's threads but has
  // no CPU state of its own.
  plovercrashmc_getContextForThread(plovercrashthread_self(), &context, true);
  EXPECT_TRUE(context.isCurrentThread);
  EXPECT_TRUE(plovercrashmc_isCrashedContext(&context));
  EXPECT_FALSE(plovercrashmc_canHaveCPUState(&context));
  EXPECT_GE(plovercrashmc_indexOfThread(&context, plovercrashthread_self()), 0);
  EXPECT_GE(plovercrashmc_indexOfThread(&context, counter.tid()), 0);
  // A made-up id is not in the list, so the index is -1.
  EXPECT_EQ(plovercrashmc_indexOfThread(&context, 0x7ffffff0), -1);
  // Index and thread id translate back and forth.
  EXPECT_EQ(plovercrashmc_getThreadAtIndex(&context, plovercrashmc_indexOfThread(&context, counter.tid())),
            counter.tid());
}

TEST(PloverCrashMachineContextTest, SuspendedThreadsMakeNoProgressUntilResumed) {
  ASSERT_EQ(MShxcrash_nasync_thread_capture_install(), hxcrash_error_none);
  CountingThread counter;
  // The thread is seen counting before anything is suspended.
  ASSERT_TRUE(counter.advancesPast(0));
  // No park of this round can have started before this.
  auto parkedAt = std::chrono::steady_clock::now();
  plovercrashmc_suspendEnvironment();
  // A parked thread lets itself go after MShxcrash_thread_capture_park_timeout_ms (the crash-time
  // safety for a parent that never resumes it). On a loaded machine the steps below can outlast
  // that; a round that did proves nothing and is made again with a fresh park.
  const auto parkLimit = std::chrono::milliseconds(MShxcrash_thread_capture_park_timeout_ms);
  long parked = 0;
  for (int round = 0;; ++round) {
    if (round > 0) {
      // In later rounds the thread is let go and then parked again, with the clock restarted.
      MShxcrash_async_thread_capture_resume(counter.tid());
      parkedAt = std::chrono::steady_clock::now();
    }
    // The crash-time wait for a thread to answer is 250 ms; on a loaded machine the thread may
    // answer later. Waiting for it here (a thread already parked returns at once) keeps the checks
    // below about what parking does, not about the scheduler.
    ASSERT_EQ(MShxcrash_async_thread_capture_suspend(counter.tid(), 60000), hxcrash_error_none);
    // The count at the moment of parking; it must not move again until the thread is resumed.
    parked = counter.count();
    // A thread started now is not parked: once it has counted a good way, the parked one had its
    // chances to run too.
    {
      CountingThread control;
      // The control thread counts 100000 steps, long enough that a thread still running would have
      // counted too.
      ASSERT_TRUE(control.advancesPast(100000));
    }
    const long afterOthersRan = counter.count();
    // Registers of a parked thread are read without letting it go.
    PloverCrashMachineContext context;
    plovercrashmc_getContextForThread(counter.tid(), &context, false);
    const long afterRead = counter.count();
    // If half the park limit has passed, the thread may have released itself, so the round is
    // repeated; from the sixth round on the checks run whatever the time.
    if (std::chrono::steady_clock::now() - parkedAt >= parkLimit / 2 && round < 5) continue;
    EXPECT_EQ(afterOthersRan, parked);
    EXPECT_NE(plovercrashcpu_instructionAddress(&context), 0u);
    EXPECT_EQ(afterRead, parked);
    break;
  }
  plovercrashmc_resumeEnvironment();
  // Once resumed, the thread counts again.
  EXPECT_TRUE(counter.advancesPast(parked));
}

TEST(PloverCrashMachineContextTest, OnlyTheFirstHundredThreadsAreKept) {
  TemporaryFolder folder;
  const std::string log = folder.file("log.txt");
  ChildResult result = runInChild([&] {
    plovercrashlog_setLogFilename(log.c_str(), true);
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::vector<std::thread> threads;
    // 149 threads plus the main thread make 150, more than the 100 a crashed context keeps.
    for (int i = 0; i < 149; ++i) {
      threads.emplace_back([&] {
        std::unique_lock<std::mutex> lock(mutex);
        // Each thread blocks on the condition variable, so all stay alive while the threads are
        // listed.
        done.wait(lock, [&] { return finished; });
      });
    }
    PloverCrashMachineContext context;
    plovercrashmc_getContextForThread(plovercrashthread_self(), &context, true);
    // Only a crashed context lists threads; its count is passed to the parent through childReport.
    childReport("count", "%d", plovercrashmc_getThreadCount(&context));
    {
      std::lock_guard<std::mutex> lock(mutex);
      finished = true;
    }
    done.notify_all();
    // The threads are released and joined before the child exits with 0.
    for (auto& thread : threads) thread.join();
    return 0;
  });
  ASSERT_TRUE(result.exitedWith(0));
  EXPECT_EQ(result["count"], "100");
  EXPECT_NE(TemporaryFolder::read(log).find("Thread count 150 is higher than maximum of 100"), std::string::npos);
}

// A chain of frame records (previous frame pointer, return address) of the given length.
std::vector<std::uintptr_t> frameChain(int frames) {
  // Each record takes two words, the next record's address and a return address of 0x1000 plus its
  // index. The last record's next is 0 and two zero words follow. For 2 frames: [&chain[2],
  // 0x1000, 0, 0x1001, 0, 0].
  std::vector<std::uintptr_t> chain(static_cast<std::size_t>(frames) * 2 + 2, 0);
  for (int i = 0; i < frames; ++i) {
    const bool last = i == frames - 1;
    chain[i * 2] = last ? 0 : reinterpret_cast<std::uintptr_t>(&chain[(i + 1) * 2]);
    chain[i * 2 + 1] = 0x1000 + static_cast<std::uintptr_t>(i);
  }
  return chain;
}

TEST(PloverCrashMachineContextTest, LongFramePointerChainIsAStackOverflow) {
  struct Case {
    int frames;
    bool overflow;
  };
  // Chains of 10 and 148 frames are normal; 150 and 400 frames count as a stack overflow.
  for (const Case& c : {Case{10, false}, Case{148, false}, Case{150, true}, Case{400, true}}) {
    std::vector<std::uintptr_t> chain = frameChain(c.frames);
    ucontext_t user{};
    user.uc_mcontext.gregs[REG_RIP] = 0x4242;
    // The frame pointer register points at the first record, so the walk follows the vector's own
    // addresses.
    user.uc_mcontext.gregs[REG_RBP] = static_cast<greg_t>(reinterpret_cast<std::uintptr_t>(chain.data()));
    PloverCrashMachineContext context;
    ASSERT_TRUE(plovercrashmc_getContextForSignal(&user, &context));
    EXPECT_EQ(context.isStackOverflow, c.overflow) << c.frames;
    EXPECT_TRUE(context.isSignalContext);
    // A signal context carries exception registers, unlike a plain thread context.
    EXPECT_TRUE(plovercrashmc_hasValidExceptionRegisters(&context));
    EXPECT_EQ(plovercrashcpu_instructionAddress(&context), 0x4242u);
  }
  // A null user context and a null output are refused.
  EXPECT_FALSE(plovercrashmc_getContextForSignal(nullptr, nullptr));
}

TEST(PloverCrashStackCursorTest, MachineContextWalkFollowsTheChainAndStopsAtBadFrames) {
  std::vector<std::uintptr_t> chain = frameChain(5);
  PloverCrashMachineContext context{};
  context.machineContext.__ss.rip = 0x4242;
  context.machineContext.__ss.rbp = reinterpret_cast<std::uintptr_t>(chain.data());
  PloverCrashBacktraceCursor cursor;
  // The walk starts from rip and then reads return addresses through the frame pointer chain, up
  // to a depth of 100.
  plovercrashsc_initWithMachineContext(&cursor, 100, &context);
  std::vector<std::uintptr_t> seen;
  while (cursor.advanceCursor(&cursor)) seen.push_back(cursor.address);
  // The last record has no previous frame, which ends the walk before its return address.
  EXPECT_EQ(seen, (std::vector<std::uintptr_t>{0x4242, 0x1000, 0x1001, 0x1002, 0x1003}));
  // Ending at a null previous frame is a normal end, so the cursor has not given up.
  EXPECT_FALSE(cursor.state.hasGivenUp);

  // A frame pointer into an unreadable page ends the walk cleanly.
  GuardedPages pages;
  context.machineContext.__ss.rbp = reinterpret_cast<std::uintptr_t>(pages.unreadable());
  plovercrashsc_initWithMachineContext(&cursor, 100, &context);
  int count = 0;
  while (cursor.advanceCursor(&cursor)) ++count;
  // Only rip is reported; the unreadable first record stops the walk.
  EXPECT_EQ(count, 1);

  cursor.resetCursor(&cursor);
  EXPECT_EQ(cursor.state.currentDepth, 0);
  // After the reset the walk starts over at rip.
  EXPECT_TRUE(cursor.advanceCursor(&cursor));
  EXPECT_EQ(cursor.address, 0x4242u);
}

TEST(PloverCrashStackCursorTest, BacktraceCursorSkipsAndEndsAtZeroOrOne) {
  const std::uintptr_t addresses[] = {0x10, 0x20, 0x30, 1, 0x50};
  PloverCrashBacktraceCursor cursor;
  // The skip of 1 drops 0x10. The entry 1 ends the walk, so 0x50 is never reached.
  plovercrashsc_initWithBacktrace(&cursor, addresses, 5, 1);
  std::vector<std::uintptr_t> seen;
  while (cursor.advanceCursor(&cursor)) seen.push_back(cursor.address);
  EXPECT_EQ(seen, (std::vector<std::uintptr_t>{0x20, 0x30}));

  // A cursor with no data yields nothing but still gets the default symbolicator.
  plovercrashsc_initCursor(&cursor, nullptr, nullptr);
  EXPECT_FALSE(cursor.advanceCursor(&cursor));
  EXPECT_EQ(cursor.symbolicate, plovercrashsymbolicator_symbolicate);
}

// noinline keeps this a real frame of its own, and the empty asm after the call keeps code after
// it, so the recorded return address falls inside this function.
__attribute__((noinline)) void captureHere(PloverCrashBacktraceCursor* cursor) {
  plovercrashsc_initSelfThread(cursor, 0);
  asm volatile("");
}

TEST(PloverCrashStackCursorTest, SelfThreadCursorStartsInItsCaller) {
  PloverCrashBacktraceCursor cursor;
  captureHere(&cursor);
  ASSERT_TRUE(cursor.advanceCursor(&cursor));
  const auto start = reinterpret_cast<std::uintptr_t>(&captureHere);
  // The first address lies within the first 256 bytes of captureHere, where initSelfThread returns
  // to.
  EXPECT_GT(cursor.address, start);
  EXPECT_LT(cursor.address, start + 256);
  int depth = 1;
  while (cursor.advanceCursor(&cursor)) ++depth;
  EXPECT_GE(depth, 3);  // this test, the test framework, main
  // The walk is capped at the self-thread entry limit.
  EXPECT_LE(depth, PLOVERCRASHSC_SELF_THREAD_MAX_ENTRIES);
}

TEST(PloverCrashCachedDataTest, CacheNamesThreadsAndFreezeKeepsItsListsStill) {
  // Runs in a forked child so the cache thread and the 40 workers stay out of this process.
  ChildResult result = runInChild([] {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 40; ++i) {
      threads.emplace_back([&stop, i] {
        char name[16];
        // "worker-" plus an index below 40 fits in the 16-byte buffer, the pthread name limit.
        plovercrashformat_format(name, sizeof name, "worker-%d", i);
        pthread_setname_np(pthread_self(), name);
        while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      });
    }
    // Starts the thread cache, whose own thread replaces the thread and name lists from then on.
    plovercrashccd_init(1);
    // Read the lists over and over while the cache thread keeps replacing them; a reader that
    // saw freed lists would be caught by the address sanitizer. Between reads the cache is left
    // unfrozen for a moment, as a refresh is skipped while a freeze holds.
    int refreshesSeen = 0;
    PloverCrashThread* last = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (refreshesSeen < 3 && std::chrono::steady_clock::now() < deadline) {
      plovercrashccd_freeze();
      int count = 0;
      // While frozen, the returned list and the names read from it stay valid.
      PloverCrashThread* all = plovercrashccd_getAllThreads(&count);
      int named = 0;
      for (int i = 0; i < count; ++i) {
        const char* name = plovercrashccd_getThreadName(all[i]);
        if (name != nullptr && std::strncmp(name, "worker-", 7) == 0) ++named;
        // No worker has a queue name, so any one found is reported to the parent.
        if (plovercrashccd_getQueueName(all[i]) != nullptr) childReport("queue", "unexpected");
      }
      // A list at a new address means the cache refreshed since the last read; each such refresh
      // reports how many workers had names.
      if (all != nullptr && all != last) {
        ++refreshesSeen;
        last = all;
        childReport("named", "%d", named);
      }
      plovercrashccd_unfreeze();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    childReport("refreshes", "%d", refreshesSeen);
    stop.store(true);
    for (auto& thread : threads) thread.join();
    return 0;
  });
  ASSERT_TRUE(result.exitedWith(0)) << result.output;
  // Three refreshes must be seen within the 20-second deadline, each naming all 40 workers.
  EXPECT_EQ(result["refreshes"], "3");
  EXPECT_EQ(result["named"], "40");
  EXPECT_FALSE(result.has("queue"));
}

}  // namespace
