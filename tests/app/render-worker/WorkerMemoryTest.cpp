// A render worker's memory between jobs: the documents it keeps parsed are counted by what they
// hold, decoded images included, and what its jobs freed goes back to the system once it rests.
// Real workers under their sandbox, real artwork with a large embedded image made here; sizes
// read from /proc after the jobs.
#include "WorkerProcess.h"

#include "app/service/images/RenderPool.h"
#include "app/service/images/SVGDocument.h"
#include "platform/foundation/Base64.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>

namespace Vexelworks {
namespace {

using render::JobKind;

// An icon of about 40 KB whose embedded PNG opens to 2400 by 2400 pixels (22 MB): scattered dots
// on a transparent field compress well. `seed` makes each one's text its own; `scheme` is how its
// URL spells "data:".
Bytes iconWithLargeImage(unsigned seed, const std::string& scheme = "data:") {
  constexpr int kEdge = 2400;
  Bitmap image;
  image.width = kEdge;
  image.height = kEdge;
  image.stride = kEdge * 4;
  image.pixels.assign(static_cast<std::size_t>(image.stride) * kEdge, 0);
  std::mt19937 random(seed);
  for (int dot = 0; dot < 2000; ++dot) {
    const auto at = random() % (image.pixels.size() / 4) * 4;
    for (int channel = 0; channel < 4; ++channel) image.pixels[at + channel] = 0xff;
  }
  const auto png = encodePNG(image);
  const std::string svg =
      R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><image width="64" height="64" href=")svg" +
      scheme + "image/png;base64," + vx::base64Encode(vx::ByteView(png)) + R"svg("/></svg>)svg";
  return Bytes(svg.begin(), svg.end());
}

// A process's resident size in KiB (0 when it cannot be read).
std::uint64_t residentKB(pid_t pid, const char* field = "VmRSS:") {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return 0;
}

RenderPool::Options oneWorker() {
  RenderPool::Options options;
  options.limits.workers = 1;
  return options;
}

TEST(WorkerMemoryTest, AWorkerThatDrewIconsHoldingLargeImagesRestsAtMost60MB) {
  RenderPool pool(oneWorker());
  // As a search's downloads go: each icon's stored page, then its cell.
  for (unsigned icon = 1; icon <= 8; ++icon) {
    SCOPED_TRACE(icon);
    const auto svg = iconWithLargeImage(icon);
    ASSERT_LT(svg.size(), 64u * 1024);
    const auto pdf = pool.pdfToKeep(svg);
    ASSERT_TRUE(pdf.ok()) << pdf.error();
    const auto cell = pool.bitmap(svg, 60, 60);
    ASSERT_TRUE(cell.ok()) << cell.error();
  }
  const pid_t worker = pool.workerPids().at(0);
  ASSERT_GT(worker, 0);
  // The images were decoded: the worker grew well past what it rests at.
  EXPECT_GT(residentKB(worker, "VmHWM:"), 60u * 1024);
  // It rests once no job comes for a moment.
  constexpr std::uint64_t kRestingKB = 60 * 1024;
  std::uint64_t resident = 0;
  EXPECT_TRUE(test::eventually([&] { return (resident = residentKB(worker)) <= kRestingKB; })) << resident << " kB";
  EXPECT_EQ(pool.workerPids().at(0), worker) << "the worker was replaced";
}

TEST(WorkerMemoryTest, AnArtworksNextJobsAreDrawnFromItsKeptDocumentWhateverItsImageHolds) {
  RenderPool pool(oneWorker());
  const auto svg = iconWithLargeImage(1);
  ASSERT_TRUE(pool.pdf(svg).ok());
  // Exports are drawn by a worker of the artwork's own (the pool's count of its shared workers' is
  // apart).
  const auto reused = pool.ownDocumentsReused();
  // Its export sizes, one after the other: each after the first draws from the kept document.
  for (const int pixels : {24, 300, 1200}) {
    const auto png = pool.png(svg, pixels, pixels);
    ASSERT_TRUE(png.ok()) << png.error();
  }
  EXPECT_EQ(pool.ownDocumentsReused(), reused + 3);
}

// Whether the third of three jobs handed at once (artwork `first`, `second`, `first` again, so
// the worker never rests between them) was drawn from `first`'s kept document.
bool keptBetween(const Bytes& first, const Bytes& second) {
  test::WorkerProcess worker;
  const auto text = [](const Bytes& svg) {
    return std::string_view(reinterpret_cast<const char*>(svg.data()), svg.size());
  };
  std::uint64_t job = 0;
  for (const auto* svg : {&first, &second, &first}) EXPECT_TRUE(worker.send(JobKind::png, text(*svg), ++job, 60));
  bool reused = false;
  for (job = 1; job <= 3; ++job) {
    const auto reply = worker.receive();
    EXPECT_TRUE(reply && reply->isReply());
    if (!reply || !reply->isReply()) return false;
    EXPECT_EQ(reply->reply().status, 0) << reply->reason();
    reused = reply->reply().reused != 0;
  }
  return reused;
}

TEST(WorkerMemoryTest, DecodedImagesAreCountedHoweverTheirURLIsSpelled) {
  // A kept document is counted by what it holds: one that decoded a 22 MB image holds more than
  // all kept documents may, and is let go once another is parsed. Icons of text alone stay kept.
  const auto plain = [](int n) {
    const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width=")" +
                            std::to_string(n) + R"(" height="8"/></svg>)";
    return Bytes(svg.begin(), svg.end());
  };
  EXPECT_TRUE(keptBetween(plain(1), plain(2)));
  for (const std::string scheme :
       {"data:", "DATA:", "data&#58;", "data&#x3A;", "&#100;at&#x61;&#0058;", "da&#x9;ta:"}) {
    SCOPED_TRACE(scheme);
    EXPECT_FALSE(keptBetween(iconWithLargeImage(1, scheme), plain(3)));
  }
}

}  // namespace
}  // namespace Vexelworks
