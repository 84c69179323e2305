/*
 * Tests the ImageStore's bounded SVG, PDF and EPS caches against a local DevService that serves
 * sample icons and logs every request it gets. Each test starts the service and a fresh store,
 * fetches icons and spins the run loop until the fetch callback fires. It then lowers cost limits
 * or clears the caches to force entries out. Eviction is checked from both sides: lookups come
 * back empty, and the request log shows that an icon fetched again was downloaded again.
 */
#include "app/service/Images/ImageStore.h"

#include "service/images/ImageTestSupport.h"
#include "tools/devservice/DevService.h"

#include "platform/foundation/DispatchQueue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace Vexelworks {
namespace {

using namespace std::chrono_literals;
using namespace Vexelworks::testing;
using vx::devservice::DevService;

// One served file; its copies differ only in the query, so each copy is a separate download that
// downloadsOf can count.
constexpr const char* kAnchorPath = "/static/icons/anchor-30015.svg";

class ImageStoreCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.start().ok());
    store_ = ImageStore::make();
  }

  // The anchor under its own id; the query tells the copies apart in the request log.
  std::shared_ptr<const Icon> anchorCopy(int n) {
    return makeIcon(std::to_string(n), "anchor", service_.url(std::string(kAnchorPath) + "?copy=" + std::to_string(n)));
  }

  // Example: copy 1 fetched, evicted and fetched again leaves two logged requests with copy=1, so
  // downloadsOf(1) is 2.
  std::size_t downloadsOf(int n) {
    std::size_t count = 0;
    for (const auto& request : service_.requests(kAnchorPath)) {
      if (request.queryValue("copy") == std::to_string(n)) ++count;
    }
    return count;
  }

  // `done` lives on this frame and is captured by reference, so the wait finishes before the frame
  // ends; false means the callback did not run within 15 s.
  bool fetchAndWait(const std::shared_ptr<const Icon>& icon) {
    bool done = false;
    store_->fetch(icon, [&done] { done = true; });
    return vx::RunLoop::runUntil([&done] { return done; }, 15s);
  }

  DevService service_;
  std::shared_ptr<ImageStore> store_;
};

TEST_F(ImageStoreCacheTest, EveryCacheHasAByteLimit) {
  EXPECT_EQ(store_->svgCache().totalCostLimit(), kSVGCacheCostLimit);
  EXPECT_EQ(store_->pdfCache().totalCostLimit(), kPDFCacheCostLimit);
  EXPECT_EQ(store_->epsCache().totalCostLimit(), kEPSCacheCostLimit);
  for (const auto limit : {kSVGCacheCostLimit, kPDFCacheCostLimit, kEPSCacheCostLimit}) {
    EXPECT_GT(limit, 0u) << "0 would mean no limit";
  }
}

TEST_F(ImageStoreCacheTest, AnEvictedIconReadsAsNotLoadedAndIsDownloadedAndConvertedAgain) {
  const auto one = anchorCopy(1);
  const auto two = anchorCopy(2);
  const auto three = anchorCopy(3);
  ASSERT_TRUE(fetchAndWait(one));
  ASSERT_TRUE(fetchAndWait(two));
  // Room for exactly the two icons held now; the third pushes out the least recently used.
  store_->svgCache().setTotalCostLimit(store_->svgCache().totalCost());
  // The PDF cache is pinned at its current cost too, so the third fetch must evict from both
  // caches; both counts are checked as 2 below.
  store_->pdfCache().setTotalCostLimit(store_->pdfCache().totalCost());
  ASSERT_TRUE(store_->svgData(*two, Color::black()).has_value());  // now "one" is the oldest use
  ASSERT_TRUE(fetchAndWait(three));

  // The evicted icon reads as not loaded in every form: its SVG, its PDF in either colour, and its
  // image.
  EXPECT_FALSE(store_->svgData(*one, Color::black()).has_value());
  EXPECT_FALSE(store_->pdfData(*one, Color::black()).has_value());
  EXPECT_FALSE(store_->pdfData(*one, Color::white()).has_value());
  EXPECT_FALSE(store_->image(*one, 24, Color::black()).has_value());
  for (const auto& kept : {two, three}) {
    EXPECT_TRUE(store_->svgData(*kept, Color::black()).has_value()) << kept->id;
    EXPECT_TRUE(store_->image(*kept, 24, Color::black()).has_value()) << kept->id;
  }
  EXPECT_EQ(store_->svgCache().count(), 2u);
  EXPECT_EQ(store_->pdfCache().count(), 2u);

  // Fetching it again brings it back, downloaded a second time and converted again.
  ASSERT_TRUE(fetchAndWait(one));
  // Only copy 1 went back to the service; the kept copies were downloaded once each.
  EXPECT_EQ(downloadsOf(1), 2u);
  EXPECT_EQ(downloadsOf(2), 1u);
  EXPECT_EQ(downloadsOf(3), 1u);
  const auto served = readFile(service_.dataDirectory() / "icons/anchor-30015.svg");
  EXPECT_EQ(store_->svgData(*one, Color::black()), served);
  const auto pdf = store_->pdfData(*one, Color::black());
  ASSERT_TRUE(pdf.has_value());
  const auto info = pdfInfo(*pdf);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->pages, 1);
  const auto image = store_->image(*one, 24, Color::black());
  ASSERT_TRUE(image.has_value());
  const auto bitmap = image->render(100);
  ASSERT_TRUE(bitmap.has_value());
  // A 100-wide render of the refetched anchor must have this pixel drawn in the black it was asked
  // for.
  EXPECT_EQ(bitmap->pixel(50, 14), 0xFF000000u);
}

TEST_F(ImageStoreCacheTest, ManyDownloadsStayWithinTheLimitsAndNoneIsLost) {
  // Every sample icon, with caches that hold only a handful of them.
  std::vector<std::shared_ptr<const Icon>> icons;
  std::map<std::string, std::filesystem::path> files;  // by icon id
  for (const auto& entry : std::filesystem::directory_iterator(service_.dataDirectory() / "icons")) {
    if (entry.path().extension() != ".svg") continue;
    const auto name = entry.path().filename().string();
    icons.push_back(makeIcon(std::to_string(icons.size() + 1), entry.path().stem().string(),
                             service_.url("/static/icons/" + name)));
    files[icons.back()->id] = entry.path();
  }
  ASSERT_GE(icons.size(), 40u);
  // Each limit holds about eight entries keyed by a two-character id, with an 800-byte SVG or a
  // 4000-byte PDF, so with at least 40 icons the caches must evict.
  const std::size_t svgLimit = 8 * BoundedCache::costOf("10", Bytes(800));
  const std::size_t pdfLimit = 8 * BoundedCache::costOf("10", Bytes(4000));
  store_->svgCache().setTotalCostLimit(svgLimit);
  store_->pdfCache().setTotalCostLimit(pdfLimit);
  std::size_t stored = 0;
  // One change is expected per icon, so entries evicted later were still stored and announced.
  store_->addHandler([&stored](const ImageStoreChange&) { ++stored; });
  std::size_t completed = 0;
  for (const auto& icon : icons) store_->fetch(icon, [&completed] { ++completed; });
  // On timeout the message shows how many fetches had completed.
  ASSERT_TRUE(vx::RunLoop::runUntil([&] { return completed == icons.size(); }, 60s)) << completed;
  EXPECT_EQ(stored, icons.size());
  EXPECT_LE(store_->svgCache().totalCost(), svgLimit);
  EXPECT_LE(store_->pdfCache().totalCost(), pdfLimit);
  EXPECT_LT(store_->pdfCache().count(), icons.size());
  EXPECT_GT(store_->pdfCache().count(), 0u);

  // Whatever was evicted comes back with one more fetch, exactly as served.
  std::size_t evicted = 0;
  for (const auto& icon : icons) {
    // Icons still in the PDF cache are skipped; each missing one is fetched again and its SVG is
    // compared with the file on disk.
    if (store_->pdfData(*icon, Color::black())) continue;
    ++evicted;
    ASSERT_TRUE(fetchAndWait(icon)) << icon->id;
    EXPECT_EQ(store_->svgData(*icon, Color::black()), readFile(files[icon->id])) << icon->id;
    const auto pdf = store_->pdfData(*icon, Color::black());
    ASSERT_TRUE(pdf.has_value()) << icon->id;
    EXPECT_FALSE(pdf->empty()) << icon->id;
  }
  EXPECT_GT(evicted, 0u);
}

TEST_F(ImageStoreCacheTest, ClearingEmptiesAllThreeCaches) {
  const auto icon = anchorCopy(1);
  ASSERT_TRUE(fetchAndWait(icon));
  // The EPS cache is filled by hand with a minimal EPS header, so that all three caches hold
  // something before they are cleared.
  store_->epsCache().setObject(icon->id, bytesOf("%!PS-Adobe-3.0 EPSF-3.0\n"));
  ASSERT_TRUE(store_->epsData(*icon).has_value());
  store_->clearCaches();
  for (ImageCache* cache : {&store_->svgCache(), &store_->pdfCache(), &store_->epsCache()}) {
    EXPECT_EQ(cache->count(), 0u);
    EXPECT_EQ(cache->totalCost(), 0u);
  }
  EXPECT_FALSE(store_->svgData(*icon, Color::black()).has_value());
  EXPECT_FALSE(store_->pdfData(*icon, Color::black()).has_value());
  EXPECT_FALSE(store_->epsData(*icon).has_value());
  ASSERT_TRUE(fetchAndWait(icon));
  // Clearing dropped the cached bytes, so the fetch after it downloaded copy 1 a second time.
  EXPECT_EQ(downloadsOf(1), 2u);
  EXPECT_TRUE(store_->image(*icon, 24, Color::black()).has_value());
}

}  // namespace
}  // namespace Vexelworks
