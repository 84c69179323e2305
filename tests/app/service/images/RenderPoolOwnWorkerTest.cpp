// What leaves the application is the artwork's own, with the worker built for tests taken over
// after its sandbox by a grid cell (`<!--vx-takeover:NAME-->`): exports of ordinary icons after a
// worker that forges every later answer (an HTML page, a page with a script, the attacker's picture)
// or refuses every later job are those of an untouched pool; a forged result of a worker of the
// artwork's own is refused by the pool's checks; a worker of an export that hoards memory is ended
// once it rests; and the workers kept for exports stay few.
#include "app/render-worker/TakeOverMarkers.h"
#include "app/service/images/RenderPool.h"
#include "app/service/images/SVGDocument.h"

#include "app/service/images/ImageTestSupport.h"
#include "support/Eventually.h"
#include "tools/devservice/DevService.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Vexelworks {
namespace {

using namespace Vexelworks::testing;
using render::JobKind;

// The first `count` sample icons' artwork.
std::vector<Bytes> ordinaryIcons(std::size_t count) {
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(vx::devservice::defaultDataDirectory() / "icons")) {
    if (entry.path().extension() == ".svg") paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<Bytes> icons;
  for (std::size_t i = 0; i < paths.size() && i < count; ++i) icons.push_back(readFile(paths[i]));
  return icons;
}

// cairo dates its pages; everything else must match.
std::string withoutDates(const Bytes& bytes) {
  static const std::regex pdfDate(R"(/CreationDate \(D:[^)]*\))");
  static const std::regex epsDate(R"(%%CreationDate: [^\n]*)");
  return std::regex_replace(std::regex_replace(textOf(bytes), pdfDate, ""), epsDate, "");
}

// A 16-point artwork of its own (`id`), taken over as `marker` says.
Bytes hostile(int id, const std::string& marker) {
  return bytesOf(R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" id="h)" + std::to_string(id) +
                 "\">" + render::takeover::markerText(marker) +
                 R"(<circle cx="8" cy="8" r="7" fill="#00FF00"/></svg>)");
}

std::string described(const vx::Result<RenderOutput>& result) {
  return result.ok() ? std::string("answered") : result.error().description;
}

class RenderPoolOwnWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::error_code error; !std::filesystem::exists(RenderPool::probesWorkerPath(), error)) {
      GTEST_SKIP() << "no worker built for tests in this build";
    }
  }
  static RenderPool::Options options() {
    RenderPool::Options options;
    options.limits.workers = 1;  // every cell meets the worker the hostile one took over
    options.testJobs = true;
    return options;
  }
  // Every export form of `svg` from `pool`, or the reason one failed.
  struct Exported {
    Bytes png24;
    Bytes png256;
    std::string pdf;
    std::string eps;
  };
  static vx::Result<Exported> exportAll(RenderPool& pool, const Bytes& svg) {
    Exported out;
    auto small = pool.png(svg, 24, 24);
    if (!small.ok()) return small.error();
    auto large = pool.png(svg, 256, 256);
    if (!large.ok()) return large.error();
    auto pdf = pool.pdf(svg);
    if (!pdf.ok()) return pdf.error();
    auto eps = pool.eps(svg);
    if (!eps.ok()) return eps.error();
    return Exported{std::move(*small), std::move(*large), withoutDates(*pdf), withoutDates(*eps)};
  }
  static void expectSameExports(RenderPool& pool, RenderPool& untouched, const std::vector<Bytes>& icons) {
    for (std::size_t i = 0; i < icons.size(); ++i) {
      SCOPED_TRACE("icon " + std::to_string(i));
      const auto got = exportAll(pool, icons[i]);
      ASSERT_TRUE(got.ok()) << got.error();
      const auto expected = exportAll(untouched, icons[i]);
      ASSERT_TRUE(expected.ok()) << expected.error();
      EXPECT_TRUE(got->png24 == expected->png24);
      EXPECT_TRUE(got->png256 == expected->png256);
      EXPECT_EQ(got->pdf, expected->pdf);
      EXPECT_EQ(got->eps, expected->eps);
    }
  }
};

TEST_F(RenderPoolOwnWorkerTest, ExportsAfterAForgingWorkerAreThoseOfAnUntouchedPool) {
  const auto icons = ordinaryIcons(8);
  ASSERT_EQ(icons.size(), 8u);
  RenderPool untouched(options());
  for (const char* marker : {"forge:html", "forge:js-pdf", "forge:picture"}) {
    SCOPED_TRACE(marker);
    RenderPool pool(options());
    // A grid cell takes the shared worker over; it answers every later job as the marker says.
    const auto cell = pool.bitmap(hostile(1, marker), 60, 60);
    ASSERT_TRUE(cell.ok()) << cell.error();
    if (std::string_view(marker) == "forge:picture") {
      // Taken over indeed: the next cell it draws is the attacker's picture (cells may share).
      const auto next = pool.bitmap(icons[0], 60, 60);
      ASSERT_TRUE(next.ok()) << next.error();
      EXPECT_EQ(next->copy().pixels, cell->copy().pixels);
    }
    expectSameExports(pool, untouched, icons);
    // Nothing refused for what the hostile cell's worker did.
    for (const auto& icon : icons) EXPECT_FALSE(pool.refusal(icon).has_value());
  }
}

TEST_F(RenderPoolOwnWorkerTest, AfterARefusingWorkerEveryExportIsMadeAndNoOrdinaryCellRefused) {
  const auto icons = ordinaryIcons(8);
  ASSERT_EQ(icons.size(), 8u);
  RenderPool untouched(options());
  RenderPool pool(options());
  const auto cell = pool.check(hostile(1, "refuse-later"));
  ASSERT_FALSE(cell.ok());  // its own job refused in its own words, alone on its worker
  expectSameExports(pool, untouched, icons);
  // Cells of the shared worker it took over: each refusal is asked again of a worker of the
  // artwork's own, which draws it, and the refusing worker is ended.
  for (const auto& icon : icons) {
    const auto drawn = pool.bitmap(icon, 60, 60);
    ASSERT_TRUE(drawn.ok()) << drawn.error();
    EXPECT_EQ(drawn->copy().pixels, SVGDocument::make(icon)->render(60, 60)->pixels);
    EXPECT_TRUE(pool.check(icon).ok());
    EXPECT_FALSE(pool.refusal(icon).has_value());
  }
  EXPECT_GE(pool.refusalsOverturned(), 1u);
  // A refusal that holds (unreadable text) is confirmed once and kept.
  const auto unreadable = bytesOf("<svg xmlns=\"http://www.w3.org/2000/svg\"><unclosed>");
  const auto first = pool.check(unreadable);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().code, kSVGDocumentUnreadable) << first.error();
}

TEST_F(RenderPoolOwnWorkerTest, AForgedResultOfAnArtworksOwnWorkerIsRefusedByTheChecks) {
  struct Case {
    const char* marker;
    JobKind kind;
    const char* reason;
  };
  const Case cases[] = {
      {"forge:html", JobKind::png, "sent a PNG that is no PNG"},
      {"forge:html", JobKind::pdf, "sent a PDF that is no PDF"},
      {"forge:html", JobKind::eps, "sent an EPS that is no EPS"},
      {"forge:js-pdf", JobKind::pdf, "sent a PDF with an action (/OpenAction)"},
      {"forge:pipe-eps", JobKind::eps, "sent an EPS with an operator a drawing has not (file)"},
      {"forge:png-bomb", JobKind::png, "sent a PNG whose image data inflates beyond its rows"},
  };
  int id = 0;
  for (const auto& each : cases) {
    SCOPED_TRACE(std::string(each.marker) + " " + std::to_string(static_cast<int>(each.kind)));
    RenderPool pool(options());
    const auto svg = hostile(++id, each.marker);
    const int size = each.kind == JobKind::png ? 64 : 0;
    const auto result = pool.run(each.kind, svg, size, size);
    ASSERT_FALSE(result.ok()) << "a forged result reached the caller";
    EXPECT_EQ(result.error().code, kSVGDocumentWorkerRefused) << result.error();
    EXPECT_NE(result.error().description.find(each.reason), std::string::npos) << result.error();
    // Its own worker forged it, alone: asked again, it is remembered as refused.
    (void)pool.run(each.kind, svg, size, size);
    EXPECT_TRUE(pool.refusal(svg).has_value()) << described(result);
  }
}

TEST_F(RenderPoolOwnWorkerTest, AWorkerThatHoards512MiBInAnExportIsEndedOnceItRests) {
  RenderPool pool(options());
  const auto svg = hostile(1, "hoard:512");
  const auto exported = pool.png(svg, 64, 64);
  ASSERT_TRUE(exported.ok()) << exported.error();
  const auto own = pool.ownWorkerPids();
  ASSERT_EQ(own.size(), 1u);
  // Nothing else is asked of the pool: its look at the resting worker ends it.
  ASSERT_TRUE(vx::test::eventually([&] { return pool.workersEndedAtRest() == 1; }));
  EXPECT_TRUE(vx::test::eventually([&] { return pool.ownWorkerPids().empty(); }));
  EXPECT_FALSE(pool.refusal(svg).has_value());
  // The next export of it starts a fresh worker of its own.
  EXPECT_TRUE(pool.png(svg, 64, 64).ok());
}

TEST_F(RenderPoolOwnWorkerTest, EachExportedArtworkHasAWorkerOfItsOwnAndFewAreKept) {
  auto settings = options();
  settings.limits.ownWorkers = 2;
  RenderPool pool(settings);
  const auto icons = ordinaryIcons(6);
  ASSERT_EQ(icons.size(), 6u);
  std::set<pid_t> seen;
  for (const auto& icon : icons) {
    ASSERT_TRUE(pool.png(icon, 24, 24).ok());
    const auto before = pool.ownWorkersStarted();
    // Every size and form of one export is drawn by the worker it started.
    ASSERT_TRUE(pool.png(icon, 256, 256).ok());
    ASSERT_TRUE(pool.pdf(icon).ok());
    EXPECT_EQ(pool.ownWorkersStarted(), before);
    const auto own = pool.ownWorkerPids();
    EXPECT_LE(own.size(), 2u);
    EXPECT_LE(pool.ownWorkersKept(), 2u);
    // The newest is one no other artwork was handed to.
    for (const pid_t pid : own) {
      if (!seen.contains(pid)) seen.insert(pid);
    }
  }
  EXPECT_EQ(seen.size(), icons.size());
  // The shared workers drew none of it.
  const auto shared = pool.workerPids().front();
  EXPECT_EQ(seen.count(shared), 0u);
  // Those let go beyond the two kept are ended and reaped (by the pool's own thread, after their
  // caller had its export).
  const auto kept = pool.ownWorkerPids();
  EXPECT_TRUE(vx::test::eventually([&] {
    return std::all_of(seen.begin(), seen.end(), [&](pid_t pid) {
      return std::find(kept.begin(), kept.end(), pid) != kept.end() || kill(pid, 0) != 0;
    });
  }));
}

TEST_F(RenderPoolOwnWorkerTest, TwelveExportsAtOnceKeepTheWorkersAliveWithinTheBound) {
  // Twelve artworks exported together from twelve threads: each is drawn by a worker of its own,
  // and no more than three are alive at any time; the others wait their turn.
  auto settings = options();
  settings.limits.ownWorkersAtOnce = 3;
  RenderPool pool(settings);
  const auto icons = ordinaryIcons(12);
  ASSERT_EQ(icons.size(), 12u);
  std::vector<vx::Result<Bytes>> exported(icons.size(), vx::Result<Bytes>(Bytes{}));
  std::vector<std::thread> exporters;
  for (std::size_t i = 0; i < icons.size(); ++i) {
    exporters.emplace_back([&, i] { exported[i] = pool.png(icons[i], 256, 256); });
  }
  for (auto& exporter : exporters) exporter.join();
  for (std::size_t i = 0; i < icons.size(); ++i) {
    ASSERT_TRUE(exported[i].ok()) << i << ": " << exported[i].error();
    const auto document = SVGDocument::make(icons[i]);
    ASSERT_NE(document, nullptr);
    EXPECT_TRUE(*exported[i] == document->pngData(256, 256)) << i;
  }
  EXPECT_EQ(pool.ownWorkersStarted(), icons.size());
  EXPECT_LE(pool.ownWorkersPeak(), 3u);
  EXPECT_GE(pool.ownWorkersPeak(), 1u);
  EXPECT_LE(pool.ownWorkerPids().size(), 3u);
}

TEST_F(RenderPoolOwnWorkerTest, AWorkerOfAnArtworksOwnLeftUnusedIsEnded) {
  auto settings = options();
  settings.limits.ownWorkerIdle = std::chrono::milliseconds(100);
  RenderPool pool(settings);
  const auto icons = ordinaryIcons(1);
  ASSERT_TRUE(pool.png(icons.at(0), 24, 24).ok());
  ASSERT_TRUE(vx::test::eventually([&] { return pool.ownWorkersKept() == 0; }));
  EXPECT_TRUE(vx::test::eventually([&] { return pool.ownWorkerPids().empty(); }));
  // The next export starts one again.
  const auto started = pool.ownWorkersStarted();
  ASSERT_TRUE(pool.png(icons.at(0), 24, 24).ok());
  EXPECT_EQ(pool.ownWorkersStarted(), started + 1);
}

}  // namespace
}  // namespace Vexelworks
