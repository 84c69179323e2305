// Crashes through a bad function pointer (null, a wild address, heap data: a null callback or a
// freed object's virtual call), in forked children with a reporter, on the main thread and on a
// thread named like the application's own. The truth is what the child knows it called: the
// chain a -> b -> c, whose c makes the bad call, and libgcc's walk (_Unwind_Backtrace) of the
// same stack taken in c just before the call. The report's frames must be the bad address, then
// c, then exactly libgcc's frames from b on, and no more. A jump to a bad address leaves no return address at
// the stack pointer: a word there that is not in an image's code is not taken for one.
#include "crash-engine/report/Report.h"
#include "crash-engine/report/ReportTextFormatter.h"
#include "crash-engine/support/ReportSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unwind.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern "C" {
// fixtures/BadCallChain.c, built without frame pointers.
extern void (*volatile ce_badcall_probe)(void);
void ce_badcall_nofp_a(void (*target)(void));
void ce_badcall_nofp_b(void (*target)(void));
void ce_badcall_nofp_c(void (*target)(void));
#if defined(__x86_64__)
void ce_badjump_with_top(std::uintptr_t target, std::uintptr_t top);
#endif
}

namespace {

using Target = void (*)();

// What the child leaves for the parent, in memory shared across the fork.
struct Shared {
  std::uintptr_t target;  // the bad address called
  std::uintptr_t top;     // what a bad jump left at the top of the stack
  std::size_t count;      // libgcc's walk from the probe
  std::uint64_t pcs[256];
};
Shared* gShared = nullptr;

_Unwind_Reason_Code collect(_Unwind_Context* context, void*) {
  if (gShared->count >= std::size(gShared->pcs)) return _URC_END_OF_STACK;
  gShared->pcs[gShared->count++] = _Unwind_GetIP(context);
  return _URC_NO_REASON;
}

// Called by c (or the jump's caller) just before the bad call: the stack as libgcc walks it.
extern "C" __attribute__((noinline)) void recordTruth() {
  gShared->count = 0;
  _Unwind_Backtrace(collect, nullptr);
  // libgcc ends its walk with the outermost frame's empty return address.
  while (gShared->count > 0 && gShared->pcs[gShared->count - 1] == 0) --gShared->count;
}

volatile int gSink;

// The same chain in this program's own build (frame pointers, and the sanitizers in theirs).
extern "C" __attribute__((noinline, no_sanitize("address", "undefined"))) void ce_badcall_fp_c(Target target) {
  recordTruth();
  target();
  gSink = gSink + 3;
}
extern "C" __attribute__((noinline)) void ce_badcall_fp_b(Target target) {
  ce_badcall_fp_c(target);
  gSink = gSink + 2;
}
extern "C" __attribute__((noinline)) void ce_badcall_fp_a(Target target) {
  ce_badcall_fp_b(target);
  gSink = gSink + 1;
}

struct Chain {
  const char* name;
  void (*a)(Target);
  void (*b)(Target);
  void (*c)(Target);
  bool probesItself;  // c calls recordTruth itself; else through the fixture's probe
};

const Chain kChains[] = {
    {"FramePointers", ce_badcall_fp_a, ce_badcall_fp_b, ce_badcall_fp_c, true},
    {"NoFramePointers", ce_badcall_nofp_a, ce_badcall_nofp_b, ce_badcall_nofp_c, false},
};

// The bad addresses, made in the child.
std::uintptr_t nullTarget() { return 0; }
std::uintptr_t wildTarget() {
  // A page that is reserved but may not be touched: lies in no image, never executable.
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return page == MAP_FAILED ? 0 : reinterpret_cast<std::uintptr_t>(page) + 0x40;
}
std::uintptr_t heapTarget() {
  // A freed object's table would point at data: heap bytes are readable, not executable.
  return reinterpret_cast<std::uintptr_t>(std::malloc(64));
}

struct BadTarget {
  const char* name;
  std::uintptr_t (*make)();
};

const BadTarget kTargets[] = {{"Null", nullTarget}, {"Wild", wildTarget}, {"HeapData", heapTarget}};

// Runs fn on the calling thread, or on a thread named like the application's worker starter.
void onThread(bool named, const std::function<void()>& fn) {
  if (!named) {
    fn();
    return;
  }
  std::thread thread([&] {
    pthread_setname_np(pthread_self(), "render-starter");
    fn();
  });
  thread.join();
}

// The function holding pc in this program (the child is a fork: same addresses).
const void* functionAt(std::uint64_t pc) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(pc), &info) == 0) return nullptr;
  return info.dli_saddr;
}

std::string framesText(const cetest::ChildReport& child) {
  return child.report ? MSHXCrashReportTextFormatter::stringValueForCrashReport(*child.report, 0) : child.decodeError;
}

struct Case {
  const Chain* chain;
  const BadTarget* target;
  bool named;
};

// Gives each test the memory its child shares with it.
class SharedWithChild : public ::testing::Test {
 protected:
  void SetUp() override {
    void* shared = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    gShared = static_cast<Shared*>(shared);
  }
  void TearDown() override {
    if (gShared != nullptr) munmap(gShared, sizeof(Shared));
    gShared = nullptr;
  }
};

class BadCallCrashTest : public SharedWithChild, public ::testing::WithParamInterface<Case> {};

std::vector<Case> allCases() {
  std::vector<Case> cases;
  for (const Chain& chain : kChains) {
    for (const BadTarget& target : kTargets) {
      for (bool named : {false, true}) cases.push_back({&chain, &target, named});
    }
  }
  return cases;
}

}  // namespace

TEST_P(BadCallCrashTest, ReportKeepsTheCallerOfTheBadCall) {
  const Case c = GetParam();
  const cetest::ChildReport child = cetest::crashInChildWithReporter("BadCall", [&] {
    gShared->target = c.target->make();
    if (!c.chain->probesItself) ce_badcall_probe = recordTruth;
    onThread(c.named, [&] { c.chain->a(reinterpret_cast<Target>(gShared->target)); });
  });
  ASSERT_TRUE(WIFSIGNALED(child.status)) << "exit status " << WEXITSTATUS(child.status);
  EXPECT_EQ(WTERMSIG(child.status), SIGSEGV);
  ASSERT_TRUE(child.report) << child.decodeError;
  const auto crashed = cetest::crashedThreads(*child.report);
  ASSERT_EQ(crashed.size(), 1u);
  if (c.named) {
    EXPECT_NE(crashed[0]->threadNumber(), 0) << "not the main thread";
  }
  const auto& frames = crashed[0]->stackFrames();

  // libgcc's walk from the probe: probe, c, b, a, ... up to the thread's start.
  ASSERT_GT(gShared->count, 4u);
  ASSERT_EQ(functionAt(gShared->pcs[1] - 1), reinterpret_cast<const void*>(c.chain->c));
  ASSERT_EQ(functionAt(gShared->pcs[2] - 1), reinterpret_cast<const void*>(c.chain->b));
  ASSERT_EQ(functionAt(gShared->pcs[3] - 1), reinterpret_cast<const void*>(c.chain->a));
  const std::size_t callers = gShared->count - 2;  // b and everything above it

  // The walk ends where libgcc's ends: nothing missing, nothing made up.
  ASSERT_EQ(frames.size(), 2 + callers) << framesText(child);
  EXPECT_EQ(frames[0]->instructionPointer(), gShared->target);
  EXPECT_EQ(functionAt(frames[1]->instructionPointer() - 1), reinterpret_cast<const void*>(c.chain->c))
      << framesText(child);
  for (std::size_t k = 0; k < callers; ++k) {
    EXPECT_EQ(frames[2 + k]->instructionPointer(), gShared->pcs[2 + k]) << "caller " << k << "\n" << framesText(child);
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, BadCallCrashTest, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.chain->name) + info.param.target->name +
                                  (info.param.named ? "OnRenderStarter" : "OnMain");
                         });

#if defined(__x86_64__)

namespace {

// Calls the jump with the truth recorded first; the frames above the jump are this function's.
extern "C" __attribute__((noinline)) void ce_badjump_caller(std::uintptr_t target, std::uintptr_t top) {
  recordTruth();
  ce_badjump_with_top(target, top);
  gSink = gSink + 1;
}

std::uintptr_t smallNumber() { return 0x12345; }
std::uintptr_t imageHeader() {
  // Inside the program's image, in its first segment (headers), which is not executable.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ce_badjump_caller), &info) == 0) return 0;
  return reinterpret_cast<std::uintptr_t>(info.dli_fbase) + 0x40;
}

struct TopCase {
  const char* name;
  std::uintptr_t (*make)();
};

class BadJumpCrashTest : public SharedWithChild {};

}  // namespace

// A jump to a null address with a word at the top of the stack that is not a return address:
// the word is not taken for the caller; the walk goes on by the frame pointer as before, through
// the jump's caller.
TEST_F(BadJumpCrashTest, WordAtTheStackPointerOutsideCodeIsNotACaller) {
  const TopCase cases[] = {{"SmallNumber", smallNumber}, {"ImageHeader", imageHeader}};
  for (const TopCase& top : cases) {
    SCOPED_TRACE(top.name);
    const cetest::ChildReport child = cetest::crashInChildWithReporter("BadJump", [&] {
      gShared->target = 0;
      gShared->top = top.make();
      ce_badjump_caller(gShared->target, gShared->top);
    });
    ASSERT_TRUE(WIFSIGNALED(child.status)) << "exit status " << WEXITSTATUS(child.status);
    ASSERT_TRUE(child.report) << child.decodeError;
    const auto crashed = cetest::crashedThreads(*child.report);
    ASSERT_EQ(crashed.size(), 1u);
    const auto& frames = crashed[0]->stackFrames();
    ASSERT_NE(gShared->top, 0u);
    ASSERT_GT(gShared->count, 2u);
    const std::size_t callers = gShared->count - 2;  // above ce_badjump_caller
    ASSERT_GE(frames.size(), 2 + callers) << framesText(child);
    EXPECT_EQ(frames[0]->instructionPointer(), 0u);
    EXPECT_EQ(functionAt(frames[1]->instructionPointer() - 1), reinterpret_cast<const void*>(&ce_badjump_caller))
        << framesText(child);
    for (const auto& frame : frames) EXPECT_NE(frame->instructionPointer(), gShared->top);
    for (std::size_t k = 0; k < callers; ++k) {
      EXPECT_EQ(frames[2 + k]->instructionPointer(), gShared->pcs[2 + k]) << "caller " << k << "\n"
                                                                          << framesText(child);
    }
  }
}

#endif
