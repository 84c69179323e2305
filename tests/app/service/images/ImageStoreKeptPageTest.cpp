// The page the image store keeps for each loaded icon, drawn by the shared workers, against a
// worker taken over by an artwork drawn before (the worker built for tests, drawing in its sandbox,
// through the real pool and the local service): however large a page it answers for the icons
// after, no one page can push the others out of the page cache, and that worker is ended.
#include "app/render-worker/TakeOverMarkers.h"
#include "app/service/images/ImageStore.h"
#include "app/service/images/RenderPool.h"

#include "app/service/images/ImageTestSupport.h"
#include "app/service/images/SampleIcons.h"
#include "platform/foundation/DispatchQueue.h"
#include "tools/devservice/DevService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Vexelworks {
namespace {

using namespace Vexelworks::testing;
using vx::devservice::DevService;

constexpr int kInnocentIcons = 200;

class ImageStoreKeptPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::error_code error; !std::filesystem::exists(RenderPool::probesWorkerPath(), error)) {
      GTEST_SKIP() << "no worker built for tests in this build";
    }
    ASSERT_TRUE(service_.start().ok());
    // Its kept page is drawn as asked; every PDF its worker draws after it is padded to 9 MiB.
    service_.addRoute("GET", "/test/hostile.svg", [](const auto&, auto& response) {
      response.body = R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16">)" +
                      render::takeover::markerText("forge:huge-pdf") + R"(<rect width="8" height="8"/></svg>)";
      response.contentType = "image/svg+xml";
    });
    RenderPool::Options options;
    // One shared worker: every icon's page after the hostile one goes to the worker it took over.
    options.limits.workers = 1;
    options.testJobs = true;
    pool_ = std::make_shared<RenderPool>(options);
    store_ = ImageStore::make(pool_);
  }

  bool fetchAndWait(const std::shared_ptr<const Icon>& icon) {
    bool done = false;
    store_->fetch(icon, [&done] { done = true; });
    return vx::RunLoop::runUntil([&done] { return done; });
  }

  DevService service_;
  std::shared_ptr<RenderPool> pool_;
  std::shared_ptr<ImageStore> store_;
};

TEST_F(ImageStoreKeptPageTest, AHugePageFromATakenOverWorkerPushesNoOtherIconsPageOut) {
  const auto hostile = makeIcon("1", "hostile", service_.url("/test/hostile.svg"));
  ASSERT_TRUE(fetchAndWait(hostile));
  const auto hostilePage = store_->pdfData(*hostile, Color::black());
  ASSERT_TRUE(hostilePage.has_value());
  ASSERT_LE(hostilePage->size(), std::size_t{64} << 10) << "the hostile icon's own page is drawn as asked";
  const auto started = pool_->workersStarted();
  // Then a grid's worth of icons, each its own sample artwork, one after another on that worker.
  const auto samples = sampleIcons();
  ASSERT_FALSE(samples.empty());
  std::vector<std::shared_ptr<const Icon>> innocents;
  for (int i = 0; i < kInnocentIcons; ++i) {
    const auto& sample = samples[static_cast<std::size_t>(i) % samples.size()];
    innocents.push_back(
        makeIcon(std::to_string(100 + i), sample.stem().string(),
                 service_.url("/static/icons/" + sample.filename().string() + "?copy=" + std::to_string(i))));
  }
  for (const auto& icon : innocents) ASSERT_TRUE(fetchAndWait(icon)) << icon->id;
  // The worker that answered with a 9 MiB page was ended, and a fresh one drew the page again.
  EXPECT_GT(pool_->workersStarted(), started);
  // Every innocent icon's page is held, as drawn: none was pushed out.
  int held = 0;
  for (const auto& icon : innocents) {
    const auto page = store_->pdfData(*icon, Color::black());
    if (!page || page->empty()) continue;
    EXPECT_LE(page->size(), RenderPool::Limits{}.keptPageBytes) << icon->id;
    EXPECT_EQ(textOf(*page).substr(0, 5), "%PDF-") << icon->id;
    ++held;
  }
  EXPECT_EQ(held, kInnocentIcons);
  EXPECT_EQ(store_->pdfCache().count(), static_cast<std::size_t>(kInnocentIcons + 1));
  EXPECT_LE(store_->pdfCache().totalCost(), kPDFCacheCostLimit);
  for (const auto& icon : innocents) EXPECT_FALSE(pool_->refusal(*store_->svgData(*icon, Color::black())));
}

}  // namespace
}  // namespace Vexelworks
