// The render pool with real workers: the sample icons come back byte for byte as the image
// pipeline draws them in process, and a worker that crashes, passes a limit, stops answering or is
// killed mid-job is replaced while its artwork is remembered as refused.
#include "app/service/ExportSettings.h"
#include "app/service/images/RenderPool.h"
#include "app/service/images/SVGDocument.h"

#include "app/service/images/ImageTestSupport.h"
#include "app/service/images/SampleIcons.h"
#include "app/service/images/RenderPoolTestSupport.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <condition_variable>
#include <csignal>
#include <sched.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sys/wait.h>
#include <mutex>
#include <optional>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace Vexelworks {
namespace {

using namespace Vexelworks::testing;
using render::JobKind;

// cairo dates its pages; everything else must match.
std::string withoutDates(const Bytes& bytes) {
  static const std::regex pdfDate(R"(/CreationDate \(D:[^)]*\))");
  static const std::regex epsDate(R"(%%CreationDate: [^\n]*)");
  return std::regex_replace(std::regex_replace(textOf(bytes), pdfDate, ""), epsDate, "");
}

// The shared workers' PNG, PDF and EPS bytes (an export's are a worker's of the artwork's own): the
// tests of the shared workers' handling of results.
vx::Result<Bytes> bytesIn(vx::Result<RenderOutput> output) {
  if (!output.ok()) return output.error();
  return std::move(output->bytes);
}
vx::Result<Bytes> sharedPNG(RenderPool& pool, std::span<const std::uint8_t> svg, int width, int height) {
  return bytesIn(pool.runShared(JobKind::png, svg, width, height));
}
vx::Result<Bytes> sharedPDF(RenderPool& pool, std::span<const std::uint8_t> svg) {
  return bytesIn(pool.runShared(JobKind::pdf, svg));
}
vx::Result<Bytes> sharedEPS(RenderPool& pool, std::span<const std::uint8_t> svg) {
  return bytesIn(pool.runShared(JobKind::eps, svg));
}

TEST(RenderPoolTest, SampleIconsComeBackByteForByteAsDrawnInProcess) {
  RenderPool pool;
  const auto icons = sampleIcons();
  ASSERT_GE(icons.size(), 10u);
  for (const auto& path : icons) {
    SCOPED_TRACE(path.filename().string());
    const auto svg = readFile(path);
    const auto document = SVGDocument::make(svg);
    ASSERT_NE(document, nullptr);
    for (const auto& size : ExportSize::all()) {
      SCOPED_TRACE(size.pixels);
      const auto png = pool.png(svg, size.pixels, size.pixels);
      ASSERT_TRUE(png.ok()) << png.error();
      EXPECT_TRUE(*png == document->pngData(size.pixels, size.pixels));
      const auto bitmap = pool.bitmap(svg, size.pixels, size.pixels);
      ASSERT_TRUE(bitmap.ok()) << bitmap.error();
      const auto expected = document->render(size.pixels, size.pixels);
      ASSERT_TRUE(expected.has_value());
      EXPECT_EQ(bitmap->copy().pixels, expected->pixels);
    }
    const auto pdf = pool.pdf(svg);
    ASSERT_TRUE(pdf.ok()) << pdf.error();
    EXPECT_EQ(withoutDates(*pdf), withoutDates(document->pdfData()));
    const auto eps = pool.eps(svg);
    ASSERT_TRUE(eps.ok()) << eps.error();
    EXPECT_EQ(withoutDates(*eps), withoutDates(document->epsData()));
    const auto size = pool.check(svg);
    ASSERT_TRUE(size.ok()) << size.error();
    EXPECT_EQ(*size, document->size());
  }
}

TEST(RenderPoolTest, TextLongerThanARecordCarriesTravelsInSharedMemory) {
  RenderPool pool;
  // A comment of 200 KB puts the text past what a record carries: it goes through a memfd.
  const std::string marker(kMarkerSVG);
  const auto close = marker.rfind("</svg>");
  const auto padded =
      bytesOf(marker.substr(0, close) + "<!--" + std::string(200'000, 'x') + "-->" + marker.substr(close));
  ASSERT_GT(padded.size(), render::kInlineBytes);
  const auto document = SVGDocument::make(padded);
  ASSERT_NE(document, nullptr);
  const auto png = pool.png(padded, 1200, 1200);
  ASSERT_TRUE(png.ok()) << png.error();
  EXPECT_TRUE(*png == document->pngData(1200, 1200));
  const auto pdf = pool.pdf(padded);
  ASSERT_TRUE(pdf.ok()) << pdf.error();
  EXPECT_EQ(withoutDates(*pdf), withoutDates(document->pdfData()));
}

RenderPool::Options testOptions(RenderPool::Limits limits) {
  RenderPool::Options options;
  options.limits = limits;
  options.limits.workers = 1;
  options.testJobs = true;
  return options;
}

// The name of the mapping that holds `address` in this process ("" when none does).
std::string mappingOf(const void* address) {
  std::ifstream maps("/proc/self/maps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  for (std::string line; std::getline(maps, line);) {
    std::uintptr_t from = 0;
    std::uintptr_t to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) != 2 || at < from || at >= to) continue;
    // Anonymous memory has no name; a memfd's reads "/memfd:<name> (deleted)".
    const auto name = line.find("memfd:") != std::string::npos ? line.find("memfd:") : line.find('/');
    return name == std::string::npos ? std::string() : line.substr(name);
  }
  return {};
}

bool inOwnMemfd(const SharedBitmap& bitmap) {
  return mappingOf(bitmap.pixels.get()).starts_with("memfd:vexelworks-render-result ");
}

// The marker artwork with its blue square in another colour: a document of its own.
Bytes markerIn(int shade) {
  std::string svg(kMarkerSVG);
  char colour[8];
  std::snprintf(colour, sizeof colour, "#%06X", shade & 0xffffff);
  return bytesOf(svg.replace(svg.find("#0000FF"), 7, colour));
}

TEST(RenderPoolTest, BitmapsDrawnInTheWorkersArenaAreCopiedOutOnReceipt) {
  // The worker may write its arena for as long as it runs: the pixels held here are this process's.
  RenderPool pool;
  const auto svg = bytesOf(kMarkerSVG);
  const auto bitmap = pool.bitmap(svg, 300, 300);
  ASSERT_TRUE(bitmap.ok()) << bitmap.error();
  EXPECT_EQ(pool.bitmapsInArena(), 1u);
  EXPECT_EQ(mappingOf(bitmap->pixels.get()), "") << "held in shared memory";
  const auto expected = SVGDocument::make(svg)->render(300, 300);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(bitmap->copy().pixels, expected->pixels);
}

// One worker whose jobs run until they end or are killed.
RenderPool::Options withoutTimeLimits() {
  RenderPool::Limits limits;
  limits.deadline = std::chrono::minutes(10);
  limits.cpuSeconds = 3600;
  // Its jobs end when the test ends them: no spare worker draws the ones queued behind them.
  limits.spareWorker = false;
  return testOptions(limits);
}

// One worker whose arena has room for two 16-pixel bitmaps (1 KiB each) and no more.
RenderPool::Options twoBitmapArena() {
  RenderPool::Limits limits;
  limits.arenaBytes = 2048;
  return testOptions(limits);
}

TEST(RenderPoolTest, AHeldBitmapNeverChangesAndItsPlaceInTheArenaIsFreeForTheNextAtOnce) {
  RenderPool pool(twoBitmapArena());
  const auto first = markerIn(0x102030);
  const auto second = markerIn(0x405060);
  const auto expectedFirst = SVGDocument::make(first)->render(16, 16);
  const auto expectedSecond = SVGDocument::make(second)->render(16, 16);
  ASSERT_TRUE(expectedFirst && expectedSecond);
  ASSERT_NE(expectedFirst->pixels, expectedSecond->pixels);

  const auto held = pool.bitmap(first, 16, 16);
  ASSERT_TRUE(held.ok()) << held.error();
  // Bitmaps drawn one after another, all held, all drawn in the arena's two places: each is
  // copied out on receipt, so its place is free for the next at once and the held ones keep theirs.
  std::vector<SharedBitmap> passing;
  for (int i = 0; i < 50; ++i) {
    const auto next = pool.bitmap(second, 16, 16);
    ASSERT_TRUE(next.ok()) << next.error();
    ASSERT_EQ(next->copy().pixels, expectedSecond->pixels);
    passing.push_back(*next);
  }
  EXPECT_EQ(pool.bitmapsInArena(), 51u);
  EXPECT_EQ(held->copy().pixels, expectedFirst->pixels);
  for (const auto& bitmap : passing) EXPECT_EQ(bitmap.copy().pixels, expectedSecond->pixels);
  // A bitmap larger than the whole arena comes in the memory handed with its job, drawn alike (and
  // one past render::kCopiedOutBytes stays there, sealed and mapped).
  const auto large = pool.bitmap(second, 600, 600);
  ASSERT_TRUE(large.ok()) << large.error();
  EXPECT_TRUE(inOwnMemfd(*large)) << mappingOf(large->pixels.get());
  EXPECT_EQ(large->copy().pixels, SVGDocument::make(second)->render(600, 600)->pixels);
  EXPECT_EQ(pool.bitmapsInArena(), 51u);
}

// The arenas mapped in this process.
int arenasMapped() {
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.find("memfd:vexelworks-render-bitmaps") != std::string::npos) ++count;
  }
  return count;
}

TEST(RenderPoolTest, AHeldBitmapOutlivesItsWorkerWhoseArenaIsUnmappedWithIt) {
  RenderPool pool(twoBitmapArena());
  const auto svg = markerIn(0x708090);
  const auto expected = SVGDocument::make(svg)->render(16, 16);
  ASSERT_TRUE(expected.has_value());
  auto held = pool.bitmap(svg, 16, 16);
  ASSERT_TRUE(held.ok()) << held.error();
  EXPECT_EQ(arenasMapped(), 1);
  const pid_t first = pool.workerPids()[0];
  ASSERT_GT(first, 0);
  kill(first, SIGKILL);
  // Ended (and reaped by the pool at once) before the next job is handed over.
  ASSERT_TRUE(vx::test::eventually([&] { return pool.workerPids()[0] != first; }));
  // The next job finds the worker gone and starts another, with an arena of its own; the ended
  // worker's, holding nothing, is unmapped.
  const auto next = pool.bitmap(svg, 16, 16);
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_NE(pool.workerPids()[0], first);
  EXPECT_EQ(next->copy().pixels, expected->pixels);
  EXPECT_EQ(held->copy().pixels, expected->pixels);
  EXPECT_EQ(arenasMapped(), 1);
}

TEST(RenderPoolTest, UnreadableArtworkIsRefusedWithItsReasonAndTheWorkerStays) {
  RenderPool pool;
  // Both lanes' workers running before the count is taken: the jobs below may all be done
  // before the second lane has started its worker.
  pool.start();
  while (pool.workersFree() < 2) std::this_thread::yield();
  const std::string marker(kMarkerSVG);
  struct Case {
    const char* name;
    Bytes svg;
  };
  const Case cases[] = {
      {"empty", {}},
      {"not XML", bytesOf("\xff\xfe\x00garbage\x80\x81")},
      {"cut in half", bytesOf(marker.substr(0, marker.size() / 2))},
      {"no size", bytesOf(R"(<svg xmlns="http://www.w3.org/2000/svg" width="0" height="5"/>)")},
  };
  for (const auto& c : cases) {
    const auto png = sharedPNG(pool, c.svg, 64, 64);
    ASSERT_FALSE(png.ok()) << c.name;
    EXPECT_EQ(png.error().domain, kSVGDocumentErrorDomain) << c.name;
    EXPECT_TRUE(png.error().code == kSVGDocumentUnreadable || png.error().code == kSVGDocumentNoUsableSize)
        << c.name << ": " << png.error();
  }
  EXPECT_EQ(pool.workersStarted(), 2u);  // one per lane, none replaced
  EXPECT_TRUE(sharedPNG(pool, bytesOf(kMarkerSVG), 64, 64).ok());
}

// The worker that a job ends is replaced. On a worker that had drawn other artwork before
// (`alone` false: it may have been taken over by that one), the job is tried again at once on a
// worker of its own, ends that one the same way, and the artwork is refused in this showing. On a
// worker alone for it, the job is answered with the refusal at once, the artwork not yet
// remembered; its next job, on a fresh worker, ends the same way and the artwork is refused. From
// then on no worker sees it again.
void expectRefusedAndReplaced(RenderPool& pool, JobKind kind, const Bytes& argument, const std::string& reason,
                              bool alone = false) {
  const auto started = pool.workersStarted();
  const auto tried = pool.jobsSent();
  const auto result = pool.runShared(kind, argument);
  ASSERT_FALSE(result.ok()) << reason;
  EXPECT_EQ(result.error().domain, kSVGDocumentErrorDomain);
  EXPECT_EQ(result.error().code, kSVGDocumentWorkerRefused) << result.error();
  EXPECT_NE(result.error().description.find(reason), std::string::npos) << result.error();
  auto last = result.error();
  if (alone) {
    EXPECT_EQ(pool.jobsSent(), tried + 1);  // not tried again at once
    EXPECT_FALSE(pool.refusal(argument).has_value());
    const auto second = pool.runShared(kind, argument);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().code, kSVGDocumentWorkerRefused) << second.error();
    EXPECT_NE(second.error().description.find(reason), std::string::npos) << second.error();
    last = second.error();
  }
  EXPECT_EQ(pool.jobsSent(), tried + 2);  // on a fresh worker
  ASSERT_TRUE(pool.refusal(argument).has_value());
  const auto sent = pool.jobsSent();
  const auto again = pool.runShared(kind, argument);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().description, last.description);
  EXPECT_EQ(pool.jobsSent(), sent);  // remembered: no worker saw it again
  // A new worker draws the next artwork.
  const auto png = sharedPNG(pool, bytesOf(kMarkerSVG), 64, 64);
  EXPECT_TRUE(png.ok()) << png.error();
  EXPECT_EQ(pool.workersStarted(), started + 2);
}

TEST(RenderPoolTest, AWorkerThatCrashesInsideAJobIsReplaced) {
  RenderPool pool(testOptions({}));
  ASSERT_TRUE(sharedPNG(pool, bytesOf(kMarkerSVG), 16, 16).ok());
  expectRefusedAndReplaced(pool, JobKind::probeAbort, bytesOf("abort"), "SIGABRT");
}

TEST(RenderPoolTest, AWorkerThatCrashesInItsFirstJobIsReplacedAndTheArtworkJudgedAtItsNextJob) {
  RenderPool pool(testOptions({}));
  pool.start();
  ASSERT_TRUE(vx::test::eventually([&] { return pool.workersFree() == 1; }));
  expectRefusedAndReplaced(pool, JobKind::probeAbort, bytesOf("abort"), "SIGABRT", true);
}

TEST(RenderPoolTest, ArtworkThatMakesLibrsvgEndItsProcessIsRefusedAndTheWorkerReplaced) {
  // A 30 by 30 convolution kernel: librsvg panics inside its matrix code, which aborts.
  std::string kernel;
  for (int i = 0; i < 900; ++i) kernel += "1 ";
  const auto svg = bytesOf(R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><filter id="f">)"
                           R"(<feConvolveMatrix order="30" kernelMatrix=")" +
                           kernel + R"svg("/></filter><rect width="64" height="64" filter="url(#f)"/></svg>)svg");
  RenderPool::Options options;
  options.limits.workers = 1;
  RenderPool pool(options);
  ASSERT_TRUE(sharedPNG(pool, bytesOf(kMarkerSVG), 16, 16).ok());
  expectRefusedAndReplaced(pool, JobKind::png, svg, "SIGABRT");
  // Remembered by content: the page of the same artwork is refused without a worker.
  const auto sent = pool.jobsSent();
  EXPECT_FALSE(sharedPDF(pool, svg).ok());
  EXPECT_EQ(pool.jobsSent(), sent);
}

TEST(RenderPoolTest, AJobPastItsDeadlineIsKilledAndReplaced) {
  RenderPool::Limits limits;
  limits.deadline = std::chrono::milliseconds(1500);
  limits.cpuSeconds = 3600;
  limits.starvedBelow = 0;  // however busy the machine, the spin is the artwork's doing
  RenderPool pool(testOptions(limits));
  ASSERT_TRUE(sharedPNG(pool, bytesOf(kMarkerSVG), 16, 16).ok());
  expectRefusedAndReplaced(pool, JobKind::probeSpin, bytesOf("spin past the deadline"),
                           "did not finish within 1500 ms");
}

// One processor, taken from the middle of those allowed (other tests that hold themselves to one take
// the first or the last), for the pools of a forked child and for busy loops beside them. Each worker
// leads a session of its own, and the kernel shares a processor between sessions (autogroups) before
// it weighs niceness, so each loop leads a session too; where the kernel does not group by session,
// the loops share the processor with the workers as much. A pool is made and started on a thread of
// its own held to the processor, which its threads and workers inherit, at the default priority. The
// child's own thread, which only asks and waits, runs on the other processors, so a test takes the
// time of the workers' starts and jobs, not that of everything.
class OneProcessor {
 public:
  OneProcessor() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    CPU_ZERO(&one_);
    int chosen = -1;
    for (int cpu = 0, seen = 0; cpu < CPU_SETSIZE && chosen < 0; ++cpu) {
      if (CPU_ISSET(cpu, &allowed) && seen++ == CPU_COUNT(&allowed) / 2) chosen = cpu;
    }
    if (chosen >= 0) CPU_SET(chosen, &one_);
    cpu_set_t others = allowed;
    if (chosen >= 0 && CPU_COUNT(&allowed) > 1) CPU_CLR(chosen, &others);
    placed_ = CPU_COUNT(&one_) == 1 && sched_setaffinity(0, sizeof others, &others) == 0;
  }
  ~OneProcessor() {
    for (const pid_t loop : loops_) kill(loop, SIGKILL);
    for (const pid_t loop : loops_) waitpid(loop, nullptr, 0);
  }
  OneProcessor(const OneProcessor&) = delete;
  OneProcessor& operator=(const OneProcessor&) = delete;

  bool placed() const { return placed_; }
  // `forkServer`: false for workers exec'd, so no worker forked ahead sets itself up on the
  // processor beside a drawing that is timed.
  std::unique_ptr<RenderPool> pool(const RenderPool::Limits& limits, bool forkServer = true) {
    std::unique_ptr<RenderPool> made;
    std::thread maker([&] {
      if (sched_setaffinity(0, sizeof one_, &one_) != 0) return;
      auto options = testOptions(limits);
      options.forkServer = forkServer;
      made = std::make_unique<RenderPool>(options);
      made->start();
    });
    maker.join();
    return made;
  }
  void busyLoops(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t loop = fork();
      if (loop == 0) {
        setsid();
        sched_setaffinity(0, sizeof one_, &one_);
        volatile std::uint64_t counter = 0;
        for (;;) counter = counter + 1;
      }
      if (loop > 0) loops_.push_back(loop);
    }
  }

 private:
  cpu_set_t one_;
  bool placed_ = false;
  std::vector<pid_t> loops_;
};

// Runs `body` in a forked child, for what would change this process for good (its processors, a
// seccomp filter, a limit); the child's failures come back as its exit status.
void inAChild(const std::function<void()>& body) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    body();
    std::fflush(stdout);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's checks failed: " << status;
}

// Runs `body` in a forked child on one processor.
void onOneProcessor(const std::function<void(OneProcessor&)>& body) {
  inAChild([&] {
    OneProcessor processor;
    if (!processor.placed()) _exit(3);
    body(processor);
  });
}

TEST(RenderPoolTest, AJobStarvedOfTheProcessorIsTriedAgainAndNeverRemembered) {
  // A worker kept waiting for a processor by a busy machine (runnable, not run: the kernel's
  // scheduler statistics say so) is not the artwork's doing: ordinary artwork must not be refused
  // for the rest of the process because of it.
  onOneProcessor([](OneProcessor& processor) {
    // A share of 1 in 13, far below the quarter of its time a worker must run for a missed deadline
    // to be its own.
    processor.busyLoops(12);
    RenderPool::Limits limits;
    limits.deadline = std::chrono::milliseconds(300);
    limits.spareWorker = false;
    const auto pool = processor.pool(limits);
    ASSERT_NE(pool, nullptr);
    // A job that would spin on the processor, had it one.
    const auto argument = bytesOf("spin without the processor");
    const auto result = pool->run(JobKind::probeSpin, argument);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, kSVGDocumentWorkerRefused) << result.error();
    EXPECT_NE(result.error().description.find("busy machine"), std::string::npos) << result.error();
    const auto sent = pool->jobsSent();
    EXPECT_GE(sent, 2u);  // tried once more on a fresh worker
    EXPECT_FALSE(pool->refusal(argument).has_value());
    // Asked again, it goes to a worker again.
    EXPECT_FALSE(pool->run(JobKind::probeSpin, argument).ok());
    EXPECT_EQ(pool->jobsSent(), sent + 2);
    EXPECT_FALSE(pool->refusal(argument).has_value());
  });
}

// Blurred discs: a few tenths of a second of drawing at 600 pixels, on one processor.
std::string heavyArtwork() {
  std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">)"
                    R"(<filter id="f"><feGaussianBlur stdDeviation="3"/></filter>)";
  for (int i = 0; i < 12; ++i) {
    char disc[128];
    std::snprintf(disc, sizeof disc, R"svg(<circle cx="%d" cy="%d" r="20" fill="#%02x6080" filter="url(#f)"/>)svg",
                  10 + i % 4 * 14, 10 + i / 4 * 20, i * 20);
    svg += disc;
  }
  return svg + "</svg>";
}

TEST(RenderPoolTest, AHeavyArtworkThatDrawsInTimeAloneIsDrawnBesideABusyProgramOnItsProcessor) {
  // Its deadline is three times the time a worker alone on the processor takes to draw it (room
  // for a processor slowed by a loaded machine's other cores); three busy loops there leave it
  // about a quarter, so it finishes past the deadline's wall time, having waited the rest for the
  // processor. That wait is the machine's: it is drawn, once, and not refused.
  const auto svg = bytesOf(heavyArtwork());
  constexpr int kSide = 600;
  onOneProcessor([&](OneProcessor& processor) {
    RenderPool::Limits limits;
    limits.deadline = std::chrono::minutes(10);
    limits.cpuSeconds = 600;
    limits.spareWorker = false;
    std::chrono::steady_clock::duration alone{};
    Bytes expected;  // as a worker with the processor to itself draws it
    {
      const auto timing = processor.pool(limits, false);
      ASSERT_NE(timing, nullptr);
      ASSERT_TRUE(sharedPNG(*timing, bytesOf(kMarkerSVG), 16, 16).ok());  // its start is not the drawing's
      // Its first drawing in its worker, as the drawing timed below is: a second one there no
      // longer pays for the pages it first writes.
      const auto before = std::chrono::steady_clock::now();
      auto drawn = sharedPNG(*timing, svg, kSide, kSide);
      alone = std::chrono::steady_clock::now() - before;
      ASSERT_TRUE(drawn.ok()) << drawn.error();
      expected = std::move(*drawn);
    }
    limits.deadline =
        std::max(std::chrono::milliseconds(200), std::chrono::duration_cast<std::chrono::milliseconds>(alone * 3));
    limits.cpuSeconds = 60;
    const auto pool = processor.pool(limits, false);
    ASSERT_NE(pool, nullptr);
    ASSERT_TRUE(sharedPNG(*pool, bytesOf(kMarkerSVG), 16, 16).ok());
    processor.busyLoops(3);
    const auto sent = pool->jobsSent();
    const auto png = sharedPNG(*pool, svg, kSide, kSide);
    ASSERT_TRUE(png.ok()) << png.error()
                          << " (alone: " << std::chrono::duration_cast<std::chrono::milliseconds>(alone).count()
                          << " ms)";
    EXPECT_TRUE(*png == expected);
    EXPECT_EQ(pool->jobsSent(), sent + 1);
    EXPECT_FALSE(pool->refusal(svg).has_value());
  });
}

// Puts this thread under a seccomp filter that allows every call, as a container's default profile,
// a sandboxed desktop package or a service unit's call filter would: the threads it starts and the
// processes they start hold it too.
bool underAFilterOfItsOwn() {
  sock_filter allowAll[] = {BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
  const sock_fprog program{1, allowAll};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

TEST(RenderPoolTest, AnApplicationUnderAFilterOfItsOwnRefusesNothingEvenWhenItsWorkersCannotSetUp) {
  // The filters a worker starts with are read, not assumed: one inherited from the application
  // does not make a worker that ended in its setup look ready, and so its artwork to blame.
  inAChild([] {
    if (!underAFilterOfItsOwn()) _exit(3);
    {
      RenderPool pool(testOptions({}));
      for (int shade = 1; shade <= 6; ++shade) {
        const auto png = sharedPNG(pool, markerIn(shade), 60, 60);
        EXPECT_TRUE(png.ok()) << png.error();
      }
    }
    // No signal may be queued: the worker's CPU timer cannot be made, so it ends in its setup.
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_SIGPENDING, &none) != 0) _exit(4);
    {
      RenderPool pool(testOptions({}));
      const auto marker = bytesOf(kMarkerSVG);
      for (int showing = 0; showing < 3; ++showing) {
        const auto png = sharedPNG(pool, marker, 60, 60);
        ASSERT_FALSE(png.ok());
        EXPECT_NE(png.error().description.find("could not set up its sandbox"), std::string::npos) << png.error();
      }
      EXPECT_FALSE(pool.refusal(marker).has_value()) << pool.refusal(marker)->description;
    }
  });
}

TEST(RenderPoolTest, AJobWhoseWorkerSleepsFreeToRunIsTheArtworksAndRememberedAtItsFirstShowing) {
  // Asleep holding its job, with a processor free to run it: what the kernel says tells it from a
  // starved worker, not the clock. Seen asleep before the deadline, it is tried again at once on
  // a worker of its own and remembered.
  RenderPool::Limits limits;
  limits.deadline = std::chrono::seconds(4);
  RenderPool pool(testOptions(limits));
  ASSERT_TRUE(sharedPNG(pool, bytesOf(kMarkerSVG), 16, 16).ok());
  const auto sent = pool.jobsSent();
  const auto argument = bytesOf("wait without the processor");
  const auto result = pool.run(JobKind::probeSleep, argument);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, kSVGDocumentWorkerRefused) << result.error();
  EXPECT_NE(result.error().description.find("slept holding its job"), std::string::npos) << result.error();
  EXPECT_EQ(pool.jobsSent(), sent + 2);
  ASSERT_TRUE(pool.refusal(argument).has_value());
  EXPECT_FALSE(pool.run(JobKind::probeSleep, argument).ok());
  EXPECT_EQ(pool.jobsSent(), sent + 2);
  EXPECT_TRUE(sharedPNG(pool, bytesOf(kMarkerSVG), 64, 64).ok());
}

TEST(RenderPoolTest, AJobPastItsCPUTimeIsEndedAndReplaced) {
  RenderPool::Limits limits;
  limits.deadline = std::chrono::minutes(10);
  limits.cpuSeconds = 1;
  RenderPool pool(testOptions(limits));
  ASSERT_TRUE(sharedPNG(pool, bytesOf(kMarkerSVG), 16, 16).ok());
  expectRefusedAndReplaced(pool, JobKind::probeSpin, bytesOf("spin past the CPU time"), "passed its CPU time");
}

TEST(RenderPoolTest, AJobPastTheMemoryCeilingIsEndedAndReplaced) {
  RenderPool::Limits limits;
  limits.deadline = std::chrono::minutes(10);
  limits.addressSpace = std::uint64_t{768} << 20;
  RenderPool pool(testOptions(limits));
  ASSERT_TRUE(sharedPNG(pool, bytesOf(kMarkerSVG), 16, 16).ok());
  expectRefusedAndReplaced(pool, JobKind::probeAllocate, bytesOf("allocate"),
                           "ran out of memory under its ceiling of 768 MiB");
}

// Kills the worker a job was sent to once the count of jobs sent passes `sent`, then the fresh
// worker the job is tried on again: a job that never ends by itself ends.
std::thread killTwice(RenderPool& pool, std::uint64_t sent) {
  return std::thread([&pool, sent] {
    for (const auto past : {sent, sent + 1}) {
      while (pool.jobsSent() == past) std::this_thread::yield();
      kill(pool.workerPids().front(), SIGKILL);
    }
  });
}

TEST(RenderPoolTest, AWorkerKilledFromOutsideMidJobIsReplacedAndTheJobTriedOnceMoreNotRemembered) {
  RenderPool pool(withoutTimeLimits());
  ASSERT_TRUE(sharedPNG(pool, bytesOf(kMarkerSVG), 16, 16).ok());
  const auto sent = pool.jobsSent();
  const pid_t pid = pool.workerPids().front();
  ASSERT_GT(pid, 0);
  // The spin never ends by itself: killed, then killed again on the fresh worker.
  auto killer = killTwice(pool, sent);
  const auto argument = bytesOf("killed mid-job");
  const auto result = pool.run(JobKind::probeSpin, argument);
  killer.join();
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().description.find("ended by SIGKILL"), std::string::npos) << result.error();
  EXPECT_EQ(pool.jobsSent(), sent + 2);
  // A kill from outside says nothing of the artwork.
  EXPECT_FALSE(pool.refusal(argument).has_value());
  const auto png = sharedPNG(pool, bytesOf(kMarkerSVG), 16, 16);
  EXPECT_TRUE(png.ok()) << png.error();
  EXPECT_NE(pool.workerPids().front(), pid);
}

TEST(RenderPoolTest, ARunJobGoesToAFreeWorkerFromTheCallersThreadAndIsTriedOnceMoreWhenItsWorkerIsKilled) {
  RenderPool pool(withoutTimeLimits());
  // The first job may find the worker still starting and wait for its lane; the next finds it free.
  ASSERT_TRUE(sharedPNG(pool, bytesOf(kMarkerSVG), 16, 16).ok());
  const auto byCallers = pool.jobsRunByCallers();
  const auto mailed = pool.jobsThroughMailbox();
  const auto fresh = SVGDocument::make(bytesOf(kMarkerSVG));
  ASSERT_NE(fresh, nullptr);
  const auto png = sharedPNG(pool, bytesOf(kMarkerSVG), 64, 64);
  ASSERT_TRUE(png.ok()) << png.error();
  EXPECT_TRUE(*png == fresh->pngData(64, 64));
  EXPECT_EQ(pool.jobsRunByCallers(), byCallers + 1);
  EXPECT_EQ(pool.jobsThroughMailbox(), mailed + 1);

  // Killed while this thread waits for its reply, and again on the fresh worker it is tried on:
  // failed, not remembered, and the worker replaced.
  const auto sent = pool.jobsSent();
  const auto started = pool.workersStarted();
  const pid_t pid = pool.workerPids().front();
  ASSERT_GT(pid, 0);
  auto killer = killTwice(pool, sent);
  const auto argument = bytesOf("killed while the caller waits");
  const auto result = pool.run(JobKind::probeSpin, argument);
  killer.join();
  EXPECT_EQ(pool.jobsRunByCallers(), byCallers + 2);
  EXPECT_EQ(pool.jobsThroughMailbox(), mailed + 3);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, kSVGDocumentWorkerRefused) << result.error();
  EXPECT_NE(result.error().description.find("ended by SIGKILL"), std::string::npos) << result.error();
  EXPECT_FALSE(pool.refusal(argument).has_value());
  EXPECT_EQ(pool.jobsSent(), sent + 2);
  const auto after = sharedPNG(pool, bytesOf(kMarkerSVG), 16, 16);
  EXPECT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(pool.workersStarted(), started + 2);
  EXPECT_NE(pool.workerPids().front(), pid);
}

// The CPU time a process has used, in clock ticks (0 when it cannot be read).
long processTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  long ticks = 0;
  // Fields 14 and 15 (utime, stime), counted from the state (field 3).
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::strtol(field.c_str(), nullptr, 10);
  }
  return ticks;
}

TEST(RenderPoolTest, ArtworkWhoseWorkerIsKilledFromOutsideIsDrawnByAFreshWorkerAndNotRefused) {
  // A large blurred export keeps the real worker busy for a while: killed while it draws (as the
  // out-of-memory killer or a user would), the job is drawn again by a fresh worker.
  const auto svg = bytesOf(R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><filter id="b">)"
                           R"(<feGaussianBlur stdDeviation="6"/></filter>)"
                           R"svg(<rect x="8" y="8" width="48" height="48" fill="#0000FF" filter="url(#b)"/></svg>)svg");
  RenderPool pool(withoutTimeLimits());
  ASSERT_TRUE(sharedPNG(pool, bytesOf(kMarkerSVG), 16, 16).ok());
  const auto sent = pool.jobsSent();
  const auto started = pool.workersStarted();
  const pid_t first = pool.workerPids().front();
  ASSERT_GT(first, 0);
  std::atomic<bool> answered{false};
  std::thread killer([&] {
    while (pool.jobsSent() == sent && !answered) std::this_thread::yield();
    // Drawing: it has used a tenth of a second of the processor since the job was sent.
    const long before = processTicks(first);
    while (processTicks(first) < before + sysconf(_SC_CLK_TCK) / 10 && !answered) std::this_thread::yield();
    if (!answered) kill(first, SIGKILL);
  });
  const auto png = sharedPNG(pool, svg, 4000, 4000);
  answered = true;
  killer.join();
  ASSERT_TRUE(png.ok()) << png.error();
  EXPECT_GT(png->size(), 1000u);
  EXPECT_EQ(pool.jobsSent(), sent + 2);
  EXPECT_EQ(pool.workersStarted(), started + 1);
  EXPECT_NE(pool.workerPids().front(), first);
  EXPECT_FALSE(pool.refusal(svg).has_value());
}

TEST(RenderPoolTest, AWorkerKilledBetweenJobsIsReapedAtOnceNotAtTheNextJob) {
  RenderPool pool(testOptions({}));
  ASSERT_TRUE(sharedPNG(pool, bytesOf(kMarkerSVG), 16, 16).ok());
  const pid_t pid = pool.workerPids().front();
  ASSERT_GT(pid, 0);
  const auto sent = pool.jobsSent();
  kill(pid, SIGKILL);
  // Reaped (gone from /proc), with no job asking for a worker meanwhile.
  char state = processState(pid);
  vx::test::eventually([&] { return (state = processState(pid)) == 0 && pool.workerPids().front() == 0; });
  EXPECT_EQ(state, 0) << "left as state " << state;
  EXPECT_EQ(pool.workerPids().front(), 0);
  EXPECT_EQ(pool.jobsSent(), sent);
  // The next job starts a fresh worker.
  const auto png = sharedPNG(pool, bytesOf(kMarkerSVG), 16, 16);
  EXPECT_TRUE(png.ok()) << png.error();
  EXPECT_GT(pool.workerPids().front(), 0);
}

// Waits until the process sleeps (state S): a worker that has stopped spinning for its next job.
bool asleepSoon(pid_t pid) {
  return vx::test::eventually([&] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
  });
}

TEST(RenderPoolTest, AJobThroughTheMailboxWakesAWorkerAsleepAndACallerAsleepIsWokenByItsAnswer) {
  // A wake-up lost would show as a job waiting for its deadline, then failing or answered late.
  RenderPool pool(withoutTimeLimits());
  ASSERT_TRUE(sharedPNG(pool, bytesOf(kMarkerSVG), 16, 16).ok());
  const pid_t pid = pool.workerPids().front();
  ASSERT_GT(pid, 0);
  const auto mailed = pool.jobsThroughMailbox();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const auto svg = markerIn(0x010203 * (round + 1));
    const auto document = SVGDocument::make(svg);
    ASSERT_NE(document, nullptr);
    // The worker asleep is rung for the page: a doorbell lost would leave it asleep past the deadline.
    ASSERT_TRUE(asleepSoon(pid));
    const auto pdf = sharedPDF(pool, svg);
    ASSERT_TRUE(pdf.ok()) << pdf.error();
    EXPECT_EQ(withoutDates(*pdf), withoutDates(document->pdfData()));
    // A 1200-pixel PNG takes the worker longer than this thread stays awake for it: it sleeps and is
    // rung by the answer.
    const auto png = sharedPNG(pool, svg, 1200, 1200);
    ASSERT_TRUE(png.ok()) << png.error();
    EXPECT_TRUE(*png == document->pngData(1200, 1200));
  }
  EXPECT_EQ(pool.jobsThroughMailbox(), mailed + 10);
  // Each PNG outlasts the caller's spin many times over: unless this thread was held off its
  // processor for as long as a drawing every time, some answers rang it awake.
  EXPECT_GE(pool.repliesRung(), 1u);
  EXPECT_EQ(pool.workerPids().front(), pid);
}

TEST(RenderPoolTest, AWorkerDrawsAgainFromADocumentItParsedWithTheBytesOfAFreshParse) {
  RenderPool::Options options;
  options.limits.workers = 1;  // every job meets the same worker's documents
  RenderPool pool(options);
  const auto icons = sampleIcons();
  ASSERT_GE(icons.size(), 10u);
  std::size_t restarts = 0;
  for (const auto& path : icons) {
    SCOPED_TRACE(path.filename().string());
    const auto svg = readFile(path);
    // As the application asks: the cell's bitmap first (parsed), then an export at every size.
    ASSERT_TRUE(pool.bitmap(svg, 60, 60).ok());
    const auto reused = pool.documentsReused();
    const auto started = pool.workersStarted();
    int jobs = 0;
    for (const auto& size : ExportSize::all()) {
      SCOPED_TRACE(size.pixels);
      const auto png = sharedPNG(pool, svg, size.pixels, size.pixels);
      ASSERT_TRUE(png.ok()) << png.error();
      EXPECT_TRUE(*png == SVGDocument::make(svg)->pngData(size.pixels, size.pixels));
      const auto bitmap = pool.bitmap(svg, size.pixels, size.pixels);
      ASSERT_TRUE(bitmap.ok()) << bitmap.error();
      EXPECT_EQ(bitmap->copy().pixels, SVGDocument::make(svg)->render(size.pixels, size.pixels)->pixels);
      jobs += 2;
    }
    const auto pdf = sharedPDF(pool, svg);
    ASSERT_TRUE(pdf.ok()) << pdf.error();
    EXPECT_EQ(withoutDates(*pdf), withoutDates(SVGDocument::make(svg)->pdfData()));
    const auto eps = sharedEPS(pool, svg);
    ASSERT_TRUE(eps.ok()) << eps.error();
    EXPECT_EQ(withoutDates(*eps), withoutDates(SVGDocument::make(svg)->epsData()));
    jobs += 2;
    // A worker ended between them (one that spent far more of the processor than jobs of that
    // kind and size take, on a busy machine or in a slow build, is suspected of spinning beside
    // its jobs) parses afresh for the job after it: every other job reuses the parse.
    const auto restarted = pool.workersStarted() - started;
    restarts += restarted;
    EXPECT_EQ(pool.documentsReused(), reused + jobs - restarted);
  }
  EXPECT_LT(restarts, icons.size()) << "workers ended between the jobs of one artwork";

  // Kept by their exact text: two texts of one length are two documents.
  const std::string marker(kMarkerSVG);
  std::string green = marker;
  green.replace(green.find("#FF0000"), 7, "#00FF00");
  for (const auto& text : {marker, green, marker, green}) {
    const auto png = sharedPNG(pool, bytesOf(text), 100, 100);
    ASSERT_TRUE(png.ok()) << png.error();
    EXPECT_TRUE(*png == SVGDocument::make(bytesOf(text))->pngData(100, 100));
  }
  const auto red = sharedPNG(pool, bytesOf(marker), 100, 100);
  const auto notRed = sharedPNG(pool, bytesOf(green), 100, 100);
  ASSERT_TRUE(red.ok() && notRed.ok());
  EXPECT_FALSE(*red == *notRed);

  // A few documents are kept, not every one: after enough others the first is parsed again.
  const auto first = readFile(icons.front());
  ASSERT_TRUE(pool.check(first).ok());
  for (std::size_t i = 1; i <= 16 && i < icons.size(); ++i) ASSERT_TRUE(pool.check(readFile(icons[i])).ok());
  const auto reused = pool.documentsReused();
  ASSERT_TRUE(pool.check(first).ok());
  EXPECT_EQ(pool.documentsReused(), reused);
}

TEST(RenderPoolTest, AWaitingJobGoesToTheFreeWorkerThatDrewItsArtworkLately) {
  auto options = testOptions({});
  options.limits.workers = 2;
  RenderPool pool(options);
  pool.start();
  while (pool.workersFree() < 2) std::this_thread::yield();
  // The first worker is held by a job that ends it; the artwork is parsed by the second.
  const auto sent = pool.jobsSent();
  std::thread holder([&] { EXPECT_FALSE(pool.run(JobKind::probeSpin, bytesOf("hold the first worker")).ok()); });
  while (pool.jobsSent() == sent) std::this_thread::yield();
  const auto svg = readFile(sampleIcons().front());
  const bool checked = pool.check(svg).ok();
  holder.join();
  ASSERT_TRUE(checked);
  ASSERT_EQ(pool.workersFree(), 2u);
  // Both are free now; the export goes to the one holding the artwork parsed.
  const auto reused = pool.documentsReused();
  const auto png = sharedPNG(pool, svg, 300, 300);
  ASSERT_TRUE(png.ok()) << png.error();
  EXPECT_TRUE(*png == SVGDocument::make(svg)->pngData(300, 300));
  EXPECT_EQ(pool.documentsReused(), reused + 1);
}

TEST(RenderPoolTest, AQueuedJobIsHandedToTheWorkerBehindTheOneItDrawsAndOutlivesThatWorkersEnd) {
  // Made before the pool: its threads may answer them until it is gone.
  std::promise<vx::Result<RenderOutput>> asleep;
  std::promise<vx::Result<RenderOutput>> drawn;
  const auto sleeper = std::make_shared<const Bytes>(bytesOf("asleep while the next job waits"));
  RenderPool pool(withoutTimeLimits());
  // Whatever happens, the test's workers end with it, so the pool never waits out a deadline.
  struct Ender {
    RenderPool& pool;
    ~Ender() {
      for (const pid_t pid : pool.workerPids()) {
        if (pid > 0) kill(pid, SIGKILL);
      }
    }
  } ender{pool};
  ASSERT_TRUE(sharedPNG(pool, bytesOf(kMarkerSVG), 16, 16).ok());
  const auto sent = pool.jobsSent();
  const auto started = pool.workersStarted();
  const pid_t first = pool.workerPids().front();
  ASSERT_GT(first, 0);

  // Waits (a generous bound) until `count` jobs have been sent; the worker they went to.
  const auto sentTo = [&](std::uint64_t count) {
    vx::test::eventually([&] { return pool.jobsSent() >= count; });
    EXPECT_EQ(pool.jobsSent(), count);
    return pool.workerPids().front();
  };

  // The worker is held by a waiting caller while the two jobs queue up behind it. Its worker
  // killed, the caller's job is tried once more on a fresh one, killed too.
  std::thread holder([&] { EXPECT_FALSE(pool.run(JobKind::probeSleep, bytesOf("hold the worker")).ok()); });
  while (pool.jobsSent() == sent) std::this_thread::yield();
  pool.submit(JobKind::probeSleep, sleeper, 0, 0, [&](vx::Result<RenderOutput> result) { asleep.set_value(result); });
  pool.submit(JobKind::bitmap, std::make_shared<const Bytes>(bytesOf(kMarkerSVG)), 16, 16,
              [&](vx::Result<RenderOutput> result) { drawn.set_value(result); });
  kill(first, SIGKILL);
  const pid_t retried = sentTo(sent + 2);
  ASSERT_NE(retried, first);
  kill(retried, SIGKILL);
  holder.join();
  // The lane takes the sleeping job to a fresh worker, which never ends it by itself: the job
  // behind it reaches that worker only by being handed to it while the first is drawn.
  const pid_t third = sentTo(sent + 4);
  ASSERT_EQ(pool.jobsSent(), sent + 4) << "the queued job was not handed over while the first was drawn";
  EXPECT_EQ(pool.workersFree(), 0u);
  ASSERT_GT(third, 0);
  ASSERT_NE(third, retried);

  // That worker killed: the sleeping job is tried once more on a fresh worker (killed too) and
  // fails, not remembered; the one handed behind it is no fault of its artwork's and is drawn by
  // the next worker.
  kill(third, SIGKILL);
  const pid_t fourth = sentTo(sent + 5);
  ASSERT_NE(fourth, third);
  kill(fourth, SIGKILL);
  const auto failed = asleep.get_future().get();
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().description.find("ended by SIGKILL"), std::string::npos) << failed.error();
  EXPECT_FALSE(pool.refusal(*sleeper).has_value());
  const auto bitmap = drawn.get_future().get();
  ASSERT_TRUE(bitmap.ok()) << bitmap.error();
  const auto expected = SVGDocument::make(bytesOf(kMarkerSVG))->render(16, 16);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(bitmap->bitmap.copy().pixels, expected->pixels);
  EXPECT_FALSE(pool.refusal(bytesOf(kMarkerSVG)).has_value());
  EXPECT_EQ(pool.workersStarted(), started + 4);
  EXPECT_EQ(pool.jobsSent(), sent + 6);  // handed again, to the next worker
}

// Every answer one job got, in order; waited for by the test.
struct Answers {
  std::mutex mutex;
  std::condition_variable came;
  std::vector<vx::Result<RenderOutput>> results;

  RenderPool::Completion completion() {
    return [this](vx::Result<RenderOutput> result) {
      std::lock_guard lock(mutex);
      results.push_back(std::move(result));
      came.notify_all();
    };
  }
  std::optional<vx::Result<RenderOutput>> first(std::chrono::minutes patience) {
    std::unique_lock lock(mutex);
    if (!came.wait_for(lock, patience, [&] { return !results.empty(); })) return std::nullopt;
    return results.front();
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return results.size();
  }
};

TEST(RenderPoolTest, AJobHandedBehindOneThatRunsLongIsDrawnByTheOtherWorkerAndAnsweredOnce) {
  // Made before the pool: its threads may answer them until it is gone.
  Answers slow;
  Answers behind;
  auto options = withoutTimeLimits();
  options.limits.workers = 2;
  // The kills below end the jobs they stop, not try them again (the retry has tests of its own).
  options.limits.retryOnFreshWorker = false;
  auto owned = std::make_unique<RenderPool>(options);
  RenderPool& pool = *owned;
  // Whatever happens, the test's workers end with it, so the pool never waits out a deadline.
  const auto endWorkers = [&] {
    for (const pid_t pid : pool.workerPids()) {
      if (pid > 0) kill(pid, SIGKILL);
    }
  };
  struct Ender {
    std::function<void()> end;
    ~Ender() { end(); }
  } ender{[&] {
    if (owned) endWorkers();
  }};
  pool.start();
  while (pool.workersFree() < 2) std::this_thread::yield();
  const auto sent = pool.jobsSent();
  const auto pids = pool.workerPids();
  ASSERT_EQ(pids.size(), 2u);

  // Both workers held by waiting callers while a job that never ends by itself and a cell's job
  // queue up behind them.
  std::thread firstHolder([&] { EXPECT_FALSE(pool.run(JobKind::probeSleep, bytesOf("hold the first worker")).ok()); });
  std::thread secondHolder(
      [&] { EXPECT_FALSE(pool.run(JobKind::probeSleep, bytesOf("hold the second worker")).ok()); });
  while (pool.jobsSent() < sent + 2) std::this_thread::yield();
  pool.submit(JobKind::probeSpin, std::make_shared<const Bytes>(bytesOf("runs until killed")), 0, 0, slow.completion());
  pool.submit(JobKind::bitmap, std::make_shared<const Bytes>(bytesOf(kMarkerSVG)), 16, 16, behind.completion());
  // The first worker's end frees its lane, which takes the long job to a fresh worker and hands it
  // the cell's job behind it. (Which holder waits for which worker is not known: both are let go
  // only once both workers are gone.)
  kill(pids[0], SIGKILL);
  while (pool.jobsSent() < sent + 4) std::this_thread::yield();
  EXPECT_EQ(behind.count(), 0u);
  // The other lane is free once its worker is gone: the cell's job must not wait for the long one.
  kill(pids[1], SIGKILL);
  firstHolder.join();
  secondHolder.join();
  const auto drawn = behind.first(std::chrono::minutes(2));
  ASSERT_TRUE(drawn.has_value()) << "the job behind the long one waited for it";
  ASSERT_TRUE(drawn->ok()) << drawn->error();
  const auto expected = SVGDocument::make(bytesOf(kMarkerSVG))->render(16, 16);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ((*drawn)->bitmap.copy().pixels, expected->pixels);
  EXPECT_EQ(slow.count(), 0u) << "answered only once the long job had ended";

  // The long job's worker ended: its copy of the cell's job goes with it, not back to the queue.
  const pid_t longWorker = pool.workerPids()[0];
  ASSERT_GT(longWorker, 0);
  ASSERT_NE(longWorker, pids[0]);
  kill(longWorker, SIGKILL);
  const auto ended = slow.first(std::chrono::minutes(2));
  ASSERT_TRUE(ended.has_value());
  EXPECT_FALSE(ended->ok());
  // Drawn from either worker, the cell's job was answered once; after the pool is gone no answer
  // can come any more.
  const auto png = sharedPNG(pool, bytesOf(kMarkerSVG), 16, 16);
  EXPECT_TRUE(png.ok()) << png.error();
  EXPECT_EQ(pool.jobsSent(), sent + 6);  // the cell's job twice, once per worker
  owned.reset();
  EXPECT_EQ(behind.count(), 1u);
  EXPECT_EQ(slow.count(), 1u);
}

// A small icon with a blur: its PNG at 1200 pixels is longer than a record, so the worker asks for
// memory for it while the jobs queued behind it are handed to it already.
Bytes blurredIcon() {
  return bytesOf(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">)"
      R"(<filter id="b"><feGaussianBlur stdDeviation="0.6"/></filter>)"
      R"svg(<path filter="url(#b)" fill="#3A7" d="M3 3h7v7H3zM14 3l7 7-7 7-7-7zM5 14a4 4 0 1 0 8 0 4 4 0 1 0-8 0z"/>)svg"
      R"(</svg>)");
}

TEST(RenderPoolTest, AnExportLongerThanARecordIsMadeWhateverIsQueuedBehindIt) {
  const auto svg = std::make_shared<const Bytes>(blurredIcon());
  const auto icons = sampleIcons();
  std::vector<std::shared_ptr<const Bytes>> cells;
  for (const auto& path : icons) cells.push_back(std::make_shared<const Bytes>(readFile(path)));
  RenderPool::Options options;
  options.limits.workers = 1;  // every cell is handed to the export's worker behind it
  RenderPool pool(options);
  // Made with nothing behind it (librsvg's blur is not drawn in this process: its threads are
  // beyond the race checker).
  const auto alone = pool.png(*svg, 1200, 1200);
  ASSERT_TRUE(alone.ok()) << alone.error();
  const Bytes expected = *alone;
  ASSERT_GT(expected.size(), render::kInlineBytes);
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    std::promise<vx::Result<RenderOutput>> exported;
    pool.submit(JobKind::png, svg, 1200, 1200, [&](vx::Result<RenderOutput> result) { exported.set_value(result); });
    std::atomic<int> answered{0};
    std::atomic<int> drawn{0};
    for (int cell = 0; cell < 40; ++cell) {
      pool.submit(JobKind::bitmap, cells[static_cast<std::size_t>(cell) % cells.size()], 60, 60,
                  [&](vx::Result<RenderOutput> result) {
                    drawn += result.ok() ? 1 : 0;
                    ++answered;
                  });
    }
    const auto png = exported.get_future().get();
    ASSERT_TRUE(png.ok()) << png.error();
    EXPECT_TRUE(png->bytes == expected);
    while (answered < 40) std::this_thread::yield();
    ASSERT_EQ(drawn, 40);
  }
  EXPECT_FALSE(pool.refusal(*svg).has_value());
}

TEST(RenderPoolTest, ExportsAreMadeWhileCellsKeepComing) {
  const auto svg = blurredIcon();
  const auto icons = sampleIcons();
  RenderPool pool;
  const auto alone = pool.png(svg, 1200, 1200);
  ASSERT_TRUE(alone.ok()) << alone.error();
  const Bytes expected = *alone;
  std::atomic<bool> scrolling{true};
  std::atomic<int> asked{0};
  std::atomic<int> drawn{0};
  // A user scrolling the grid: cells asked for all the while, a few at a time.
  std::thread grid([&] {
    for (std::size_t i = 0; scrolling; ++i) {
      if (asked - drawn > 40) {
        std::this_thread::yield();
        continue;
      }
      ++asked;
      pool.submit(JobKind::bitmap, std::make_shared<const Bytes>(readFile(icons[i % icons.size()])), 60, 60,
                  [&drawn](vx::Result<RenderOutput>) { ++drawn; });
    }
  });
  int made = 0;
  for (int round = 0; round < 40; ++round) {
    const auto png = pool.png(svg, 1200, 1200);
    EXPECT_TRUE(png.ok()) << png.error();
    if (png.ok() && *png == expected) ++made;
  }
  scrolling = false;
  grid.join();
  while (drawn < asked) std::this_thread::yield();
  EXPECT_EQ(made, 40);
  EXPECT_GT(asked.load(), 40);
  EXPECT_FALSE(pool.refusal(svg).has_value());
}

TEST(RenderPoolTest, AWorkerStartedForTheApplicationRefusesTheTestJobs) {
  RenderPool::Options options;
  options.limits.workers = 1;
  RenderPool pool(options);
  for (const auto kind : {JobKind::probeAbort, JobKind::probeSpin, JobKind::probeAllocate, JobKind::probeSocket}) {
    const auto result = pool.run(kind, bytesOf("probe"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, kSVGDocumentUnreadable) << result.error();
  }
  EXPECT_EQ(pool.workersStarted(), 1u);
}

TEST(RenderPoolTest, WorkersStartWithTheFirstJobOrStartNotBefore) {
  RenderPool pool;
  EXPECT_EQ(pool.workersStarted(), 0u);
  EXPECT_EQ(pool.workerPids().size(), 0u);
  pool.start();
  ASSERT_TRUE(pool.png(bytesOf(kMarkerSVG), 16, 16).ok());
  EXPECT_GE(pool.workersStarted() + pool.ownWorkersStarted(), 1u);
}

}  // namespace
}  // namespace Vexelworks
