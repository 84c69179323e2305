// The render pool against a worker that misbehaves as one taken over by hostile artwork would
// (HostileRenderWorker.cpp): whatever the worker writes, sends or leaves unsent, the job is
// answered (by its deadline at the latest), nothing ends the application, no descriptor stays
// behind, and the worker started in its place draws the next job. Bitmaps held here do not change
// when the worker writes its shared memory afterwards.
#include "app/service/images/RenderPool.h"

#include "support/Eventually.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

namespace Vexelworks {
namespace {

using render::JobKind;

constexpr auto kDeadline = std::chrono::milliseconds(400);

std::size_t openDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// The process descriptors (pidfds) open here: a worker's is held by the pool, and another by its
// reaper once the reaper has seen the worker start.
int processDescriptors() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).string() == "anon_inode:[pidfd]") ++count;
  }
  return count;
}

// What each open descriptor refers to, for a failure's message.
std::string descriptorList() {
  std::string list;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    list += entry.path().filename().string() + "=" + std::filesystem::read_symlink(entry.path(), error).string() + " ";
  }
  return list;
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

using vx::test::eventually;

// A pool of one worker started through a link named for `mode` in `folder`.
RenderPool::Options hostileOptions(const vx::test::TemporaryFolder& folder, const std::string& link) {
  std::filesystem::create_symlink(VX_HOSTILE_RENDER_WORKER, folder.path() / link);
  RenderPool::Options options;
  options.workerPath = (folder.path() / link).string();
  options.limits.deadline = kDeadline;
  options.limits.workers = 1;
  options.sandbox = false;
  return options;
}

vx::Result<RenderOutput> submitted(RenderPool& pool, JobKind kind, const Bytes& svg, int size) {
  std::promise<vx::Result<RenderOutput>> answer;
  auto future = answer.get_future();
  pool.submitShared(kind, std::make_shared<const Bytes>(svg), size, size,
                    [&answer](vx::Result<RenderOutput> result) { answer.set_value(std::move(result)); });
  return future.get();
}

struct HostileCase {
  const char* mode;
  JobKind kind;
  int size;
  bool queued;  // through a lane (submit) rather than from this thread (run, through the mailbox)
};

TEST(RenderPoolHostileWorkerTest, EveryMisbehaviourEndsWithTheJobAnsweredAndNothingLeftBehind) {
  const HostileCase cases[] = {
      {"takes-flag", JobKind::check, 0, false},        // the pool's "asleep" flag taken, nothing rung
      {"socket-silent", JobKind::check, 0, false},     // a reply said to be on the socket that never comes
      {"deaf", JobKind::check, 0, true},               // a socket never read, full of doorbells
      {"stops", JobKind::check, 0, false},             // SIGSTOP
      {"stops", JobKind::check, 0, true},              //
      {"garbage", JobKind::check, 0, false},           // random bytes on the socket
      {"garbage", JobKind::png, 16, true},             //
      {"scribble", JobKind::bitmap, 16, false},        // random bytes in every shared mapping
      {"scribble", JobKind::check, 0, true},           //
      {"descriptors", JobKind::check, 0, false},       // 200 descriptors with the reply
      {"descriptors", JobKind::png, 16, true},         //
      {"regular-file", JobKind::bitmap, 16, false},    // a read-only regular file as a bitmap
      {"unsealed", JobKind::bitmap, 16, true},         // an unsealed memfd as a bitmap
      {"own-memfd", JobKind::bitmap, 16, true},        // a sealed memfd of its own rather than the memory handed
      {"own-memfd", JobKind::png, 16, false},          //
      {"keeps-mapping", JobKind::bitmap, 800, false},  // the handed memory kept writable (no room in the arena)
      {"keeps-mapping", JobKind::png, 16, true},       //
      {"keeps-mapping", JobKind::png, 16, false},      //
      {"past-cap", JobKind::png, 16, false},           // a PNG of 1 GiB
      {"other-job", JobKind::check, 0, false},         // the answer to another job
      {"other-job", JobKind::bitmap, 16, true},        //
      {"exits", JobKind::check, 0, false},             // an exit mid-job
      {"exits", JobKind::png, 16, true},               //
  };
  int index = 0;
  for (const auto& hostile : cases) {
    const std::string name = std::string(hostile.mode) + (hostile.queued ? " (queued)" : "");
    SCOPED_TRACE(name);
    vx::test::TemporaryFolder folder("hostile-worker");
    RenderPool pool(hostileOptions(folder, std::string(hostile.mode) + ".once"));
    pool.start();
    ASSERT_TRUE(eventually([&] { return pool.workersFree() == 1; }));
    if (std::string_view(hostile.mode) == "deaf") {
      // Jobs answered through the mailbox while the worker says it sleeps: each rings a doorbell
      // it never reads, until its socket takes no more.
      for (int i = 0; i < 400; ++i) ASSERT_TRUE(pool.run(JobKind::check, bytesOf("<svg/>")).ok());
    }
    ASSERT_TRUE(eventually([] { return processDescriptors() == 2; }));
    const auto descriptors = openDescriptors();
    const auto descriptorsBefore = descriptorList();
    const auto svg = bytesOf("<svg id='" + std::to_string(++index) + "'/>");
    // Answered at all: no misbehaviour holds the pool past the job's deadline.
    const auto result = hostile.queued ? submitted(pool, hostile.kind, svg, hostile.size)
                                       : pool.runShared(hostile.kind, svg, hostile.size, hostile.size);
    std::printf("%-24s %s\n", name.c_str(), result.ok() ? "answered" : result.error().description.c_str());
    // The worker was ended; the one started in its place draws.
    const auto next = pool.run(JobKind::bitmap, bytesOf("<svg id='next'/>"), 16, 16);
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_EQ(next->bitmap.copy().pixels, Bytes(16 * 16 * 4, 0x5A));
    EXPECT_GE(pool.workersStarted(), 2u);
    // The pool's reaper follows the worker's replacement on its own thread.
    EXPECT_TRUE(eventually([&] { return openDescriptors() == descriptors; }))
        << openDescriptors() << " descriptors open, " << descriptors << " before: " << descriptorsBefore << " now "
        << descriptorList();
  }
}

TEST(RenderPoolHostileWorkerTest, AWorkerThatCrashesBeforeItIsReadyRefusesNothing) {
  // Each worker started crashes before its stand-in sandbox, with the job handed on its socket. A
  // worker that is not yet ready has read no artwork (its sandbox comes first): its crash is its
  // start's, never the artwork's it was handed.
  vx::test::TemporaryFolder folder("hostile-worker");
  RenderPool pool(hostileOptions(folder, "crashes"));
  const auto svg = bytesOf("<svg id='handed to a worker that crashes in its warm-up'/>");
  for (int ask = 0; ask < 3; ++ask) {
    SCOPED_TRACE(ask);
    const auto result = pool.runShared(JobKind::check, svg);
    ASSERT_FALSE(result.ok());
    // Its crash, or, once workers keep ending as they start, no worker at all.
    EXPECT_TRUE(result.error().description.find("SIGSEGV") != std::string::npos ||
                result.error().code == kSVGDocumentNoWorker)
        << result.error();
    EXPECT_FALSE(pool.refusal(svg).has_value()) << pool.refusal(svg)->description;
  }
}

TEST(RenderPoolHostileWorkerTest, ABitmapHeldHereDoesNotChangeWhenTheWorkerWritesItsSharedMemoryAfterwards) {
  vx::test::TemporaryFolder folder("hostile-worker");
  RenderPool pool(hostileOptions(folder, "scribble-after"));
  const auto bitmap = pool.bitmap(bytesOf("<svg/>"), 16, 16);
  ASSERT_TRUE(bitmap.ok()) << bitmap.error();
  EXPECT_EQ(pool.bitmapsInArena(), 1u);
  const Bytes drawn(16 * 16 * 4, 0x5A);
  ASSERT_EQ(bitmap->copy().pixels, drawn);
  // Given its next job, the worker writes random bytes over its arena and its mailbox.
  // (Killed at the deadline, the job is answered by the fresh worker it is tried on.)
  std::thread next([&] { (void)pool.run(JobKind::check, bytesOf("<svg id='2'/>")); });
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(folder.path() / "scribble-after.scribbled"); }));
  EXPECT_EQ(bitmap->copy().pixels, drawn);
  next.join();
  EXPECT_EQ(bitmap->copy().pixels, drawn);
}

}  // namespace
}  // namespace Vexelworks
