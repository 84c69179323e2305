// The render pool's memory, with real workers: results in the memory handed with their job reach
// the application unchangeable (a small bitmap copied out, a large one sealed against writing and
// mapped), and a worker's resident size is measured when it rests: one that keeps far more than an
// icon's drawing is ended and a fresh one draws the next job.
#include "app/service/ExportSettings.h"
#include "app/service/images/RenderPool.h"
#include "app/service/images/RenderSharedMemory.h"
#include "app/service/images/SVGDocument.h"

#include "app/service/images/ImageTestSupport.h"
#include "app/service/images/RenderPoolTestSupport.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <set>
#include <thread>
#include <vector>

namespace Vexelworks {
namespace {

using namespace Vexelworks::testing;

// The line of /proc/self/maps whose mapping holds `address` ("" when none does).
std::string mapsLineOf(const void* address) {
  std::ifstream maps("/proc/self/maps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  for (std::string line; std::getline(maps, line);) {
    std::uintptr_t from = 0;
    std::uintptr_t to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) == 2 && at >= from && at < to) return line;
  }
  return {};
}

using vx::test::eventually;

TEST(RenderPoolMemoryTest, ASmallBitmapInHandedMemoryIsCopiedOutAndALargeOneSealedAgainstWritingAndMapped) {
  // No arena: every bitmap is drawn into memory handed with its job.
  RenderPool::Options options;
  options.limits.arenaBytes = 0;
  options.limits.workers = 1;
  RenderPool pool(options);
  const auto svg = bytesOf(kMarkerSVG);
  const auto document = SVGDocument::make(svg);
  ASSERT_NE(document, nullptr);

  // A grid cell: read out into this process's own memory, which no other process maps.
  const auto cell = pool.bitmap(svg, 60, 60);
  ASSERT_TRUE(cell.ok()) << cell.error();
  EXPECT_EQ(pool.bitmapsInArena(), 0u);
  const auto cellLine = mapsLineOf(cell->pixels.get());
  EXPECT_EQ(cellLine.find("memfd:"), std::string::npos) << cellLine;
  EXPECT_EQ(cell->copy().pixels, document->render(60, 60)->pixels);

  // Past what is copied out: the memory it was drawn in, sealed against writing, mapped read-only.
  constexpr int kLarge = 600;
  const auto length = static_cast<std::uint64_t>(SVGDocument::bitmapStride(kLarge)) * kLarge;
  ASSERT_GT(length, render::kCopiedOutBytes);
  const auto large = pool.bitmap(svg, kLarge, kLarge);
  ASSERT_TRUE(large.ok()) << large.error();
  const auto largeLine = mapsLineOf(large->pixels.get());
  EXPECT_NE(largeLine.find("r--s"), std::string::npos) << largeLine;
  EXPECT_NE(largeLine.find("memfd:vexelworks-render-result"), std::string::npos) << largeLine;
  // Sealed: not even this process may make its mapping writable (a mapping of memory that is not
  // sealed may be; the kernel refuses only for a write seal).
  auto* const pixels = const_cast<std::uint8_t*>(large->pixels.get());
  const auto pageSize = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  errno = 0;
  EXPECT_NE(mprotect(pixels, (length + pageSize - 1) / pageSize * pageSize, PROT_READ | PROT_WRITE), 0);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(large->copy().pixels, document->render(kLarge, kLarge)->pixels);
}

TEST(RenderPoolMemoryTest, AWorkerDrawingOrdinaryIconsAtEveryExportSizeRestsSmallEnoughToBeKept) {
  RenderPool::Options options;
  options.limits.workers = 1;
  RenderPool pool(options);
  const auto svg = bytesOf(kMarkerSVG);
  for (const auto& size : ExportSize::all()) {
    ASSERT_TRUE(pool.png(svg, size.pixels, size.pixels).ok());
    ASSERT_TRUE(pool.bitmap(svg, size.pixels, size.pixels).ok());
  }
  ASSERT_TRUE(pool.pdf(svg).ok());
  ASSERT_TRUE(pool.eps(svg).ok());
  const pid_t worker = pool.workerPids()[0];
  ASSERT_GT(worker, 0);
  // Its size looked at once it has rested.
  ASSERT_TRUE(eventually([&] { return pool.restLooks() > 0; }));
  EXPECT_EQ(pool.workersEndedAtRest(), 0u);
  EXPECT_EQ(pool.workerPids()[0], worker);
}

TEST(RenderPoolMemoryTest, AWorkerThatHoards512MiBIsEndedAtRestAndTheNextJobDrawnByAFreshOneNothingRefused) {
  // The tests' worker, with the take-over markers.
  RenderPool::Options options;
  options.testJobs = true;
  options.limits.workers = 1;
  RenderPool pool(options);
  // Artwork that takes its worker over: 512 MiB allocated, touched and kept, then drawn as usual.
  const std::string marker(kMarkerSVG);
  const auto hoarding = bytesOf(marker + "<!--vx-takeover:hoard:512-->");
  const auto hoarded = pool.bitmap(hoarding, 60, 60);
  ASSERT_TRUE(hoarded.ok()) << hoarded.error();
  EXPECT_EQ(hoarded->copy().pixels, SVGDocument::make(bytesOf(marker))->render(60, 60)->pixels);
  const pid_t hoarder = pool.workerPids()[0];
  ASSERT_GT(hoarder, 0);
  // Looked at once rested, it is ended (nothing else asks for it).
  ASSERT_TRUE(eventually([&] { return pool.workersEndedAtRest() == 1; }));
  EXPECT_NE(pool.workerPids()[0], hoarder);
  // The next job starts a fresh worker, which draws it.
  const auto next = pool.bitmap(bytesOf(marker), 60, 60);
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_GT(pool.workerPids()[0], 0);
  EXPECT_NE(pool.workerPids()[0], hoarder);
  EXPECT_EQ(pool.workersStarted(), 2u);
  // What a worker holds may be any of its documents: the artwork is not refused for it.
  EXPECT_FALSE(pool.refusal(hoarding).has_value());
  EXPECT_EQ(pool.workersEndedAtRest(), 1u);
}

// This process's threads.
std::set<long> threadsOfThisProcess() {
  std::set<long> threads;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    threads.insert(std::stol(task.path().filename().string()));
  }
  return threads;
}

// Whether every thread of this process but the caller's and those `before` (a sanitizer's own)
// is blocked in a system call that has no deadline: a wait on a futex, a poll or a read that only
// an event ends. What the kernel says each thread is in (/proc/self/task/TID/syscall: the call's
// number and arguments, or "running").
bool othersWaitWithoutDeadline(const std::set<long>& before, std::string& busy) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const auto tid = std::stol(task.path().filename().string());
    if (tid == gettid() || before.contains(tid)) continue;
    std::ifstream in(task.path() / "syscall");
    std::string number;
    in >> number;
    unsigned long long argument[6] = {};
    for (auto& one : argument) in >> std::hex >> one;
    const auto asInt = [](unsigned long long value) { return static_cast<int>(static_cast<std::uint32_t>(value)); };
    bool waits = false;
    if (number == "202") {  // futex: FUTEX_WAIT or FUTEX_WAIT_BITSET with no timeout
      const auto op = argument[1] & 0x7F;
      waits = (op == 0 || op == 9) && argument[3] == 0;
    } else if (number == "7") {  // poll
      waits = asInt(argument[2]) == -1;
    } else if (number == "271") {  // ppoll
      waits = argument[2] == 0;
    } else if (number == "232" || number == "281") {  // epoll_wait, epoll_pwait
      waits = asInt(argument[3]) == -1;
    } else {
      waits = number == "0" || number == "45" || number == "47";  // read, recvfrom, recvmsg
    }
    if (!waits) {
      busy = "thread " + std::to_string(tid) + " in " + number;
      return false;
    }
  }
  return true;
}

TEST(RenderPoolMemoryTest, AtRestThePoolKeepsNoProcessAndNothingOfItWakesUntilTheNextJobStartsOne) {
  const auto before = threadsOfThisProcess();
  RenderPool::Options options;
  options.limits.workerIdle = std::chrono::milliseconds(300);
  options.limits.ownWorkerIdle = std::chrono::milliseconds(300);
  RenderPool pool(options);
  pool.start();
  const auto svg = bytesOf(kMarkerSVG);
  const auto cell = pool.bitmap(svg, 60, 60);
  ASSERT_TRUE(cell.ok()) << cell.error();
  ASSERT_TRUE(pool.png(svg, 256, 256).ok());
  // Both shared workers (one never handed a job), the export's own worker, the fork server and
  // the worker it forked ahead: all ended and reaped.
  ASSERT_TRUE(eventually([&] { return childrenOfThisProcess().empty(); }));
  EXPECT_EQ(pool.workersEndedIdle(), 2u);
  for (const pid_t pid : pool.workerPids()) EXPECT_LE(pid, 0);
  // Nothing of the pool is left with a deadline to wake for.
  std::string busy;
  EXPECT_TRUE(eventually([&] { return othersWaitWithoutDeadline(before, busy); })) << busy;
  // The next job starts a worker again, and draws as before.
  const auto started = pool.workersStarted();
  const auto again = pool.bitmap(svg, 60, 60);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->copy().pixels, cell->copy().pixels);
  EXPECT_GT(pool.workersStarted(), started);
}

}  // namespace
}  // namespace Vexelworks
