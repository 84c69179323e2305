// Images prepared in the background: the worker gives every image the DWARF cache and symbol
// table that preparing at once gives, starts when images join and ends when none waits, keeps up
// with a module loaded and unloaded, leaves a forked child able to finish, and a real crash while
// it is still at work writes a report whose stack walk is the one a prepared list gives.
#include "crash-engine/images/ImageList.h"
#include "crash-engine/images/DwarfImageCache.h"
#include "crash-engine/report/Report.h"
#include "crash-engine/symbols/ElfSymbols.h"
#include "crash-engine/Reporter.h"
#include "platform/darwin/Dyld.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern "C" {
// The crash site of the crash tests and its caller; their names are only in the program's
// .symtab, which the crash path knows once the program is prepared.
volatile std::uintptr_t g_preparationNowhere = 0;

__attribute__((noinline, no_sanitize("address", "undefined"))) void preparationCrashSite() {
  *reinterpret_cast<volatile int*>(g_preparationNowhere) = 1;
}

__attribute__((noinline)) void preparationCaller() {
  preparationCrashSite();
  asm volatile("" ::: "memory");  // keeps the call from being a tail call
}
}

namespace {

// Threads of this process that carry the worker's name.
int workerThreads() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "vx-crash-images") ++count;
  }
  return count;
}

// Waits until `done` holds; false if it still does not after a minute.
bool waitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::vector<MShxcrash_async_macho*> images(MShxcrash_async_image_list* list) {
  std::vector<MShxcrash_async_macho*> out;
  MShxcrash_async_image_list_set_reading(list, true);
  for (MShxcrash_async_macho* image = MShxcrash_async_image_list_next(list, nullptr); image != nullptr;
       image = MShxcrash_async_image_list_next(list, image)) {
    out.push_back(image);
  }
  MShxcrash_async_image_list_set_reading(list, false);
  return out;
}

MShxcrash_async_macho* containing(MShxcrash_async_image_list* list, const void* address) {
  MShxcrash_async_image_list_set_reading(list, true);
  MShxcrash_async_macho* image =
      MShxcrash_async_image_containing_address(list, reinterpret_cast<std::uint64_t>(address));
  MShxcrash_async_image_list_set_reading(list, false);
  return image;
}

const MShxcrash_async_elf_symbol_table* symbolsOf(const MShxcrash_async_macho* image) {
  return __atomic_load_n(&image->symbol_table, __ATOMIC_ACQUIRE);
}

const MShxcrash_async_dwarf_image_cache* unwindDataOf(const MShxcrash_async_macho* image) {
  return __atomic_load_n(&image->dwarf_cache, __ATOMIC_ACQUIRE);
}

// Whether the dynamic linker has this file loaded now (the worker can hold it while it reads).
bool loadedByName(const char* name) {
  void* handle = name[0] != '\0' ? dlopen(name, RTLD_LAZY | RTLD_NOLOAD) : nullptr;
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

void expectSameSymbols(const MShxcrash_async_elf_symbol_table* now, const MShxcrash_async_elf_symbol_table* aside) {
  ASSERT_EQ(now == nullptr, aside == nullptr);
  if (now == nullptr) return;
  ASSERT_EQ(aside->count, now->count);
  ASSERT_EQ(aside->names_size, now->names_size);
  std::size_t differing = 0;  // field by field: the records have padding
  for (std::size_t i = 0; i < now->count; ++i) {
    const MShxcrash_async_elf_symbol& a = aside->symbols[i];
    const MShxcrash_async_elf_symbol& b = now->symbols[i];
    differing += a.start != b.start || a.size != b.size || a.name != b.name ? 1 : 0;
  }
  EXPECT_EQ(differing, 0u);
  EXPECT_EQ(std::memcmp(aside->names, now->names, now->names_size), 0);
}

void expectSameUnwindData(const MShxcrash_async_dwarf_image_cache* now,
                          const MShxcrash_async_dwarf_image_cache* aside) {
  ASSERT_NE(now, nullptr);
  ASSERT_NE(aside, nullptr);
  EXPECT_EQ(aside->has_section, now->has_section);
  EXPECT_EQ(aside->debug_frame, now->debug_frame);
  EXPECT_EQ(aside->section_address, now->section_address);
  EXPECT_EQ(aside->section_size, now->section_size);
  EXPECT_EQ(aside->mapped, now->mapped);
  EXPECT_EQ(aside->has_table, now->has_table);
  EXPECT_EQ(aside->table_address, now->table_address);
  EXPECT_EQ(aside->table_count, now->table_count);
}

}  // namespace

// Every image ends with what the list that prepares at once gives it: the same symbol table
// (every symbol, every name byte) and the same DWARF cache. Only an image the dynamic linker cannot name (the
// vDSO) is left to be read in place at crash time. Then the worker is gone.
TEST(ImagePreparationTest, EveryImageGetsWhatPreparingAtOnceGives) {
  MShxcrash_async_image_list now{};
  MShxcrash_nasync_image_list_init(&now, vx::mach_task_self());
  MShxcrash_nasync_image_list_track(&now);
  MShxcrash_async_image_list aside{};
  MShxcrash_nasync_image_list_init(&aside, vx::mach_task_self());
  MShxcrash_nasync_image_list_prepare_in_background(&aside);
  MShxcrash_nasync_image_list_track(&aside);
  MShxcrash_nasync_image_list_prepare_waiting(&aside);
  EXPECT_EQ(workerThreads(), 0);

  const std::vector<MShxcrash_async_macho*> prepared = images(&now);
  const std::vector<MShxcrash_async_macho*> background = images(&aside);
  ASSERT_EQ(background.size(), prepared.size());
  int withSymbols = 0;
  int readInPlace = 0;
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    SCOPED_TRACE(prepared[i]->name);
    ASSERT_EQ(background[i]->header_addr, prepared[i]->header_addr);
    expectSameSymbols(symbolsOf(prepared[i]), symbolsOf(background[i]));
    withSymbols += symbolsOf(background[i]) != nullptr ? 1 : 0;
    if (unwindDataOf(background[i]) == nullptr) {
      // Left for crash time: never the program, never a library the linker holds by that name.
      EXPECT_NE(background[i]->header.filetype, vx::MH_EXECUTE);
      EXPECT_FALSE(loadedByName(background[i]->name));
      ++readInPlace;
    } else {
      expectSameUnwindData(unwindDataOf(prepared[i]), unwindDataOf(background[i]));
    }
  }
  EXPECT_GE(withSymbols, static_cast<int>(prepared.size()) - 1);
  EXPECT_LE(readInPlace, 1);
  // The program's own functions, local ones too, are named from the prepared table.
  MShxcrash_async_macho* program = containing(&aside, reinterpret_cast<const void*>(&preparationCaller));
  ASSERT_NE(program, nullptr);
  ASSERT_NE(symbolsOf(program), nullptr);
  std::string name;
  ASSERT_EQ(
      MShxcrash_async_elf_find_symbol_by_pc(
          program, reinterpret_cast<std::uint64_t>(&preparationCaller) + 1,
          [](hxcrash_vm_address_t, const char* found, void* context) { *static_cast<std::string*>(context) = found; },
          &name),
      hxcrash_error_none);
  EXPECT_EQ(name, "preparationCaller");

  MShxcrash_nasync_image_list_free(&aside);
  MShxcrash_nasync_image_list_free(&now);
}

// Nobody has to ask: the worker prepares what joined, ends, and starts again for a module loaded
// later. A module unloaded while it may be at work leaves the list consistent.
TEST(ImagePreparationTest, TheWorkerStartsWhenImagesJoinAndEndsWhenNoneWaits) {
  MShxcrash_async_image_list list{};
  MShxcrash_nasync_image_list_init(&list, vx::mach_task_self());
  MShxcrash_nasync_image_list_prepare_in_background(&list);
  MShxcrash_nasync_image_list_track(&list);
  ASSERT_TRUE(waitFor([] { return workerThreads() == 0; }));
  MShxcrash_async_macho* program = containing(&list, reinterpret_cast<const void*>(&preparationCaller));
  ASSERT_NE(program, nullptr);
  EXPECT_NE(symbolsOf(program), nullptr);
  EXPECT_NE(unwindDataOf(program), nullptr);

  void* handle = vx::dyld_dlopen(CE_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  void* function = dlsym(handle, "crashengine_module_function");
  ASSERT_NE(function, nullptr);
  MShxcrash_async_macho* module = containing(&list, function);
  ASSERT_NE(module, nullptr);
  ASSERT_TRUE(waitFor([module] { return symbolsOf(module) != nullptr && unwindDataOf(module) != nullptr; }));
  EXPECT_TRUE(unwindDataOf(module)->has_section);
  ASSERT_TRUE(waitFor([] { return workerThreads() == 0; }));
  ASSERT_EQ(vx::dyld_dlclose(handle), 0);

  // Loaded and unloaded at once, over and over: the worker meets the module loaded or gone.
  const std::size_t count = images(&list).size();
  for (int round = 0; round < 20; ++round) {
    handle = vx::dyld_dlopen(CE_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    ASSERT_EQ(vx::dyld_dlclose(handle), 0);
  }
  MShxcrash_nasync_image_list_prepare_waiting(&list);
  EXPECT_EQ(workerThreads(), 0);
  EXPECT_EQ(images(&list).size(), count);
  MShxcrash_nasync_image_list_free(&list);
}

namespace {

// Whether the list's worker sleeps in a wait of the kernel (futex), as it does while the dynamic
// linker's lock is held by another thread.
bool workerSleepsInAWait() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "vx-crash-images") continue;
    std::ifstream syscall(entry.path() / "syscall");
    std::string number;
    syscall >> number;
    return number == "202";  // futex
  }
  return false;
}

// One round, in a process of its own: a thread keeps the dynamic linker's lock (the blocking
// library's constructor never returns), so the worker, which holds each image loaded while it
// reads it, waits for that lock before its first image. The child is forked once the worker
// sleeps there, so the fork never lands while the worker holds a lock of the allocator (the
// sanitizer's is not fork-safe); the child gets the dynamic linker's lock afresh from the C
// library. Its exit status: 0, or 2 no program image, 3 images left unprepared, 4 a worker ran
// on in the child, 6-9 the round could not be set up.
int forkWhileTheWorkerWaits() {
  int ready[2];
  if (pipe(ready) != 0) return 6;
  setenv("CE_BLOCKING_CONSTRUCTOR_FD", std::to_string(ready[1]).c_str(), 1);
  std::thread([] { dlopen(CE_BLOCKING_LIBRARY, RTLD_NOW | RTLD_LOCAL); }).detach();
  char byte = 0;
  if (read(ready[0], &byte, 1) != 1) return 7;

  MShxcrash_async_image_list list{};
  MShxcrash_nasync_image_list_init(&list, vx::mach_task_self());
  MShxcrash_nasync_image_list_prepare_in_background(&list);
  MShxcrash_nasync_image_list_track(&list);
  if (!waitFor(workerSleepsInAWait)) return 8;
  const pid_t pid = fork();
  if (pid < 0) return 9;
  if (pid == 0) {
    MShxcrash_nasync_image_list_prepare_waiting(&list);
    std::size_t withSymbols = 0;
    const std::vector<MShxcrash_async_macho*> all = images(&list);
    for (const MShxcrash_async_macho* image : all) withSymbols += symbolsOf(image) != nullptr ? 1 : 0;
    MShxcrash_async_macho* program = containing(&list, reinterpret_cast<const void*>(&preparationCaller));
    if (program == nullptr) _exit(2);
    if (symbolsOf(program) == nullptr || unwindDataOf(program) == nullptr || withSymbols + 1 < all.size()) _exit(3);
    _exit(workerThreads() != 0 ? 4 : 0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 9;
  return WEXITSTATUS(status);
}

}  // namespace

// A child forked while the worker is at work has no worker: it finishes the preparation itself,
// without waiting for the parent's thread, and ends with every image prepared.
TEST(ImagePreparationTest, AForkedChildFinishesWhatWaited) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(forkWhileTheWorkerWaits());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the round ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no program image; 3: images left unprepared; 4: a worker ran on; "
                                         "6-9: the round could not be set up";
  }
}

// ---- a crash while the worker is at work ------------------------------------------------------

namespace {

// The child's exit status, from the reporter's callback once the report is closed: whether the
// program image had its symbol table at that moment.
constexpr int kProgramPrepared = 10;
constexpr int kProgramUnprepared = 11;

void reportClosed(siginfo_t*, ucontext_t*, void*) {
  MShxcrash_async_image_list* list = hxcrash_shared_image_list();
  MShxcrash_async_image_list_set_reading(list, true);
  const MShxcrash_async_macho* program =
      MShxcrash_async_image_containing_address(list, reinterpret_cast<std::uint64_t>(&preparationCaller));
  const bool prepared = program != nullptr && symbolsOf(program) != nullptr && unwindDataOf(program) != nullptr;
  MShxcrash_async_image_list_set_reading(list, false);
  _exit(program == nullptr ? 5 : prepared ? kProgramPrepared : kProgramUnprepared);
}

// The child: with holdWorker, another thread first loads the blocking library, so the worker
// of the shared list (made in the background mode right after) waits in the dynamic linker
// before its first image; without, the list is prepared before the crash.
[[noreturn]] void crashInChild(const std::string& identifier, bool holdWorker) {
  if (holdWorker) {
    int ready[2];
    if (pipe(ready) != 0) _exit(6);
    setenv("CE_BLOCKING_CONSTRUCTOR_FD", std::to_string(ready[1]).c_str(), 1);
    std::thread([] { dlopen(CE_BLOCKING_LIBRARY, RTLD_NOW | RTLD_LOCAL); }).detach();
    char byte = 0;
    if (read(ready[0], &byte, 1) != 1) _exit(7);
  }
  hxcrash_shared_image_list_prepare_in_background();
  MSHXCrashReporter reporter(identifier, "1", std::nullopt, std::make_shared<MSHXCrashReporterConfig>(0, 1));
  HXCrashReporterCallbacks callbacks{0, nullptr, reportClosed};
  reporter.setCrashCallbacks(&callbacks);
  if (!reporter.enableCrashReporter()) _exit(2);
  if (!holdWorker) MShxcrash_nasync_image_list_prepare_waiting(hxcrash_shared_image_list());
  preparationCaller();
  _exit(3);
}

struct ChildCrash {
  int status = 0;
  std::shared_ptr<MSHXCrashReport> report;
};

// The report lands under XDG_CACHE_HOME (`caches`). No reporter is made here: its first one
// would make the shared list in this process, in the mode that prepares at once.
ChildCrash forkAndCrash(const std::filesystem::path& caches, bool holdWorker) {
  const std::string identifier = holdWorker ? "com.vexelworks.preparation-held" : "com.vexelworks.preparation-done";
  const std::filesystem::path path = caches / "com.vexelworks.crash-engine" / identifier / "live_report.hxcrash";
  ChildCrash crash;
  const pid_t pid = fork();
  if (pid < 0) return crash;
  if (pid == 0) crashInChild(identifier, holdWorker);
  if (waitpid(pid, &crash.status, 0) != pid) return crash;
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
  vx::Error error;
  crash.report = MSHXCrashReport::makeWithData(bytes, &error);
  return crash;
}

std::shared_ptr<MSHXCrashReportThreadInfo> crashedThread(const MSHXCrashReport& report) {
  for (const auto& thread : report.threads()) {
    if (thread->crashed()) return thread;
  }
  return nullptr;
}

}  // namespace

// The same crash twice, from the same call site: once while the worker waits before its first
// image (the program unprepared, the crash path reads it in place), once with every image
// prepared. The crashed thread's frames are the same; the held report holds the worker and the
// thread that holds the linker; every name it gives starts where the prepared report's does.
TEST(ImagePreparationTest, ACrashWhileTheWorkerIsAtWorkWritesTheSameWalk) {
  const vx::test::TemporaryFolder folder("ce-preparation");
  setenv("XDG_CACHE_HOME", folder.path().c_str(), 1);
  std::vector<ChildCrash> crashes;
  for (const bool holdWorker : {true, false}) crashes.push_back(forkAndCrash(folder.path(), holdWorker));
  const ChildCrash& held = crashes[0];
  const ChildCrash& done = crashes[1];
  for (const ChildCrash* crash : {&held, &done}) {
    ASSERT_TRUE(WIFEXITED(crash->status)) << "the child ended by signal " << WTERMSIG(crash->status);
    ASSERT_TRUE(crash->report);
  }
  EXPECT_EQ(WEXITSTATUS(held.status), kProgramUnprepared) << "2: no reporter; 5: no program image; 6, 7: no hold";
  EXPECT_EQ(WEXITSTATUS(done.status), kProgramPrepared);
  // The crashing thread, the worker and the thread inside the dynamic linker; then only the first.
  EXPECT_EQ(held.report->threads().size(), 3u);
  EXPECT_EQ(done.report->threads().size(), 1u);

  const auto heldThread = crashedThread(*held.report);
  const auto doneThread = crashedThread(*done.report);
  ASSERT_TRUE(heldThread);
  ASSERT_TRUE(doneThread);
  const auto& heldFrames = heldThread->stackFrames();
  const auto& doneFrames = doneThread->stackFrames();
  ASSERT_EQ(heldFrames.size(), doneFrames.size());
  ASSERT_GE(doneFrames.size(), 4u);
  std::vector<std::string> doneNames;
  for (std::size_t i = 0; i < doneFrames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(heldFrames[i]->instructionPointer(), doneFrames[i]->instructionPointer());
    const auto& heldSymbol = heldFrames[i]->symbolInfo();
    const auto& doneSymbol = doneFrames[i]->symbolInfo();
    if (doneSymbol) doneNames.push_back(doneSymbol->symbolName());
    if (heldSymbol) {
      ASSERT_TRUE(doneSymbol) << heldSymbol->symbolName();
      EXPECT_EQ(heldSymbol->startAddress(), doneSymbol->startAddress()) << heldSymbol->symbolName();
    }
  }
  ASSERT_GE(doneNames.size(), 3u);
  EXPECT_EQ(doneNames[0], "preparationCrashSite");
  EXPECT_EQ(doneNames[1], "preparationCaller");
  EXPECT_NE(std::find(doneNames.begin(), doneNames.end(), "main"), doneNames.end());
}
