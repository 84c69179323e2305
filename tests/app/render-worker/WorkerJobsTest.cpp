// What a render worker draws and refuses: a result longer than a record reaches its caller
// whatever jobs were handed behind it; the worker users get has no probe and no take-over
// marker; a thread only with the C library's flags, and none once sandboxed; only the image
// loaders icons need; no read at or above the home, whatever fontconfig lists. Real workers.
#include "WorkerProcess.h"

#include "app/render-worker/Sandbox.h"

#include "app/service/images/SVGDocument.h"
#include "platform/foundation/Base64.h"

#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace Vexelworks {
namespace {

using render::JobKind;
using test::WorkerProcess;

// An icon of a few hundred bytes whose PNG at 1200 px is far longer than a record.
const std::string kBlurred =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><defs><filter id="b"><feGaussianBlur stdDeviation="3"/></filter></defs><circle cx="32" cy="32" r="20" fill="#c33" filter="url(#b)"/><rect x="3" y="3" width="10" height="10" fill="#33c"/></svg>)svg";

Bytes pngInProcess(const std::string& svg, int pixels) {
  const auto document = SVGDocument::make(std::span(reinterpret_cast<const std::uint8_t*>(svg.data()), svg.size()));
  return document ? document->pngData(pixels, pixels) : Bytes();
}

// The reply to `job`, with its result: in the record, or (asked for) in memory handed here.
Bytes answer(WorkerProcess& worker, std::uint64_t job) {
  auto record = worker.receive();
  EXPECT_TRUE(record && record->isReply());
  if (!record || !record->isReply()) return {};
  auto reply = record->reply();
  EXPECT_EQ(reply.job, job);
  EXPECT_EQ(reply.status, 0) << record->reason();
  if (reply.awaitsMemory == 0) {
    const auto* at = record->bytes.data() + sizeof reply + reply.reasonLength;
    return Bytes(at, at + reply.length);
  }
  int memory = -1;
  EXPECT_TRUE(worker.handMemory(job, reply.length, memory));
  record = worker.receive();
  EXPECT_TRUE(record && record->isReply());
  Bytes bytes;
  if (record && record->isReply()) {
    EXPECT_EQ(record->reply().job, job);
    EXPECT_EQ(record->reply().awaitsMemory, 0u);
    EXPECT_EQ(record->reply().length, reply.length);
    void* map = mmap(nullptr, reply.length, PROT_READ, MAP_SHARED, memory, 0);
    if (map != MAP_FAILED) {
      bytes.assign(static_cast<std::uint8_t*>(map), static_cast<std::uint8_t*>(map) + reply.length);
      munmap(map, reply.length);
    }
  }
  close(memory);
  return bytes;
}

TEST(WorkerJobsTest, AResultLongerThanARecordReachesItsCallerWhateverIsHandedBehindIt) {
  const auto expected = pngInProcess(kBlurred, 1200);
  ASSERT_GT(expected.size(), render::kInlineBytes);
  const auto small = pngInProcess(kBlurred, 24);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    WorkerProcess worker;
    ASSERT_TRUE(worker.send(JobKind::png, kBlurred, 1, 1200));
    // It asks for memory; meanwhile 40 jobs are handed behind it, one of them asking for
    // memory too.
    auto asking = worker.receive();
    ASSERT_TRUE(asking && asking->isReply());
    ASSERT_EQ(asking->reply().awaitsMemory, 1u);
    for (std::uint64_t job = 2; job <= 41; ++job) {
      ASSERT_TRUE(worker.send(JobKind::png, kBlurred, job, job == 20 ? 1200 : 24));
    }
    int memory = -1;
    ASSERT_TRUE(worker.handMemory(1, asking->reply().length, memory));
    auto done = worker.receive();
    ASSERT_TRUE(done && done->isReply());
    EXPECT_EQ(done->reply().job, 1u);
    EXPECT_EQ(done->reply().status, 0) << done->reason();
    ASSERT_EQ(done->reply().length, expected.size());
    void* map = mmap(nullptr, expected.size(), PROT_READ, MAP_SHARED, memory, 0);
    ASSERT_NE(map, MAP_FAILED);
    EXPECT_EQ(std::memcmp(map, expected.data(), expected.size()), 0);
    munmap(map, expected.size());
    close(memory);
    // Then every job handed behind it, in order.
    for (std::uint64_t job = 2; job <= 41; ++job) {
      SCOPED_TRACE(job);
      EXPECT_EQ(answer(worker, job), job == 20 ? expected : small);
    }
    EXPECT_FALSE(worker.wait(std::chrono::milliseconds(0))) << "the worker ended";
  }
}

TEST(WorkerJobsTest, TheWorkerUsersGetHasNoProbesAndNoTakeOverMarkers) {
  WorkerProcess::Setup setup;
  setup.path = RenderPool::defaultWorkerPath();
  setup.arguments = {"--test-jobs"};
  WorkerProcess worker(setup);
  for (const auto& call : {"session", "takeover-log"}) {
    ASSERT_TRUE(worker.send(JobKind::probeCall, call, 1));
    const auto refused = worker.receive();
    ASSERT_TRUE(refused && refused->isReply());
    EXPECT_NE(refused->reply().status, 0);
    EXPECT_EQ(refused->reason(), "Unknown job.");
  }
  // Artwork with markers is drawn as any other.
  std::uint64_t job = 2;
  for (const auto& marker :
       {"block", "kill-self:KILL", "stop-self", "thread-storm", "second-reply", "stray-doorbell"}) {
    SCOPED_TRACE(marker);
    ASSERT_TRUE(worker.send(JobKind::png, test::markedArtwork(marker), job, 16));
    const auto drawn = worker.receive();
    ASSERT_TRUE(drawn && drawn->isReply());
    EXPECT_EQ(drawn->reply().job, job);
    EXPECT_EQ(drawn->reply().status, 0);
    ++job;
  }
  EXPECT_FALSE(worker.receive(std::chrono::milliseconds(100)));  // no second reply, no doorbell
  EXPECT_FALSE(worker.wait(std::chrono::milliseconds(0)));
}

TEST(WorkerJobsTest, NoThreadStartsInASandboxedWorkerAndNoCloneButTheCLibrarysThreads) {
  // Flags the kernel itself refuses (so no thread is made where a filter lets one through):
  // namespaces of its own, a thread without its parent's signal handlers.
  const std::vector<std::string> flags = {"0x3f0f00", "0x103d0f00", "0x203d0f00", "0x10000"};
  WorkerProcess sandboxed;
  WorkerProcess::Setup openSetup;
  openSetup.arguments = {"--test-jobs", "--no-sandbox"};
  WorkerProcess open(openSetup);
  std::uint64_t job = 1;
  for (const auto& flag : flags) {
    SCOPED_TRACE(flag);
    EXPECT_EQ(sandboxed.probe("clone-flags " + flag, job++), "EPERM");
    EXPECT_EQ(open.probe("clone-flags " + flag, job++), "EINVAL");
  }
  // The C library's own flags: answered as a process out of threads would be.
  EXPECT_EQ(sandboxed.probe("clone-flags 0x3d0f00", job++), "EAGAIN");
  EXPECT_EQ(test::statusField(sandboxed.pid(), "Threads:"), render::kWorkerThreads + 1);  // and the probe thread
}

// A 2 by 2 image in each format, base64: BMP, PNM, TGA, and an SVG image.
std::vector<std::pair<std::string, std::string>> imagesOfOtherKinds() {
  std::vector<std::uint8_t> bmp = {'B', 'M', 70,   0,    0, 0, 0,    0,    0, 0, 54, 0, 0, 0, 40, 0, 0,  0,
                                   2,   0,   0,    0,    2, 0, 0,    0,    1, 0, 24, 0, 0, 0, 0,  0, 16, 0,
                                   0,   0,   0x13, 0x0b, 0, 0, 0x13, 0x0b, 0, 0, 0,  0, 0, 0, 0,  0, 0,  0};
  for (int row = 0; row < 2; ++row) {
    for (int i = 0; i < 6; ++i) bmp.push_back(0x40);
    bmp.push_back(0);
    bmp.push_back(0);
  }
  std::string pnm = "P6\n2 2\n255\n" + std::string(12, '\x40');
  std::vector<std::uint8_t> tga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2, 0, 24, 0x20};
  for (int i = 0; i < 12; ++i) tga.push_back(0x40);
  const std::string svg =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="2" height="2"><rect width="2" height="2"/></svg>)";
  return {{"image/bmp", vx::base64Encode(vx::ByteView(bmp))},
          {"image/x-portable-pixmap", vx::base64Encode(pnm)},
          {"image/x-tga", vx::base64Encode(vx::ByteView(tga))},
          {"image/svg+xml", vx::base64Encode(svg)}};
}

int inked(const SharedBitmap& bitmap) {
  const auto pixels = bitmap.copy();
  int count = 0;
  for (int y = 0; y < pixels.height; ++y) {
    for (int x = 0; x < pixels.width; ++x) count += (pixels.pixel(x, y) >> 24) != 0 ? 1 : 0;
  }
  return count;
}

TEST(WorkerJobsTest, OnlyTheImageLoadersIconsNeedAreMappedAndReachable) {
  RenderPool::Options options;
  options.limits.workers = 1;
  options.testJobs = true;
  RenderPool sandboxed(options);
  options.sandbox = false;
  RenderPool open(options);
  for (const auto& [type, data] : imagesOfOtherKinds()) {
    SCOPED_TRACE(type);
    const std::string artwork =
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"><image width="16" height="16" href="data:)" +
        type + ";base64," + data + R"("/></svg>)";
    const Bytes text(artwork.begin(), artwork.end());
    const auto decoded = open.bitmap(text, 16, 16);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_GT(inked(*decoded), 100);  // a worker that may map any loader decodes it
    const auto refused = sandboxed.bitmap(text, 16, 16);
    ASSERT_TRUE(refused.ok()) << refused.error();
    EXPECT_EQ(inked(*refused), 0);
  }
  std::ifstream maps("/proc/" + std::to_string(sandboxed.workerPids().at(0)) + "/maps");
  const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  EXPECT_NE(mapped.find("libpixbufloader-gif.so"), std::string::npos);
  for (const auto* other : {"bmp", "pnm", "tga", "svg", "tiff", "ico", "xpm"}) {
    EXPECT_EQ(mapped.find(std::string("libpixbufloader-") + other), std::string::npos) << other;
  }
  EXPECT_EQ(sandboxed.workersStarted(), 1u);
}

TEST(WorkerJobsTest, NoFolderAtOrAboveTheHomeIsReadableWhateverFontconfigLists) {
  // A home inside a folder of its own, and a font configuration listing both as font folders.
  vx::test::TemporaryFolder above("vx-worker-above");
  vx::test::TemporaryFolder configuration("vx-worker-fontconfig");
  const auto home = above.path() / "home";
  std::filesystem::create_directories(home / ".fonts");
  std::ofstream(home / "secret") << "the user's";
  std::ofstream(above.path() / "beside-the-home") << "the user's";
  std::ofstream(home / ".fonts" / "owned") << "a font folder's";
  const auto conf = configuration.path() / "fonts.conf";
  std::ofstream(conf) << "<?xml version=\"1.0\"?><fontconfig><dir>" << above.path().string() << "</dir><dir>"
                      << home.string() << "</dir><dir>" << (home / ".fonts").string() << "</dir><cachedir>"
                      << (configuration.path() / "cache").string() << "</cachedir></fontconfig>";
  WorkerProcess::Setup setup;
  setup.environment = {"HOME=" + home.string(), "FONTCONFIG_FILE=" + conf.string()};
  WorkerProcess worker(setup);
  if (worker.probe("landlock", 1) == "0") GTEST_SKIP() << "the kernel has no Landlock";
  const auto read = [&](const std::filesystem::path& path, std::uint64_t job) {
    EXPECT_TRUE(worker.send(JobKind::probeReadFile, path.string(), job));
    const auto record = worker.receive();
    return record && record->isReply() ? record->reason() : "no reply";
  };
  EXPECT_EQ(read(home / "secret", 2), "EACCES");
  EXPECT_EQ(read(above.path() / "beside-the-home", 3), "EACCES");
  EXPECT_EQ(read(home / ".fonts" / "owned", 4), "ok");  // a font folder beneath the home
  EXPECT_EQ(read(conf, 5), "ok");                       // its configuration
}

}  // namespace
}  // namespace Vexelworks
