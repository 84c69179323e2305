/*
 * Exercises the image store against a local dev service. A fetch downloads an icon's SVG and
 * stores it along with a PDF made from it. It then tells each handler on the main thread, and
 * after that runs the caller's completion; colours, images and EPS are read back from those
 * caches. ImageStoreTest captures log lines by swapping the log sink, and TearDown restores it.
 * The failure cases drain the download queue, then the global queue, then the main queue, to show
 * nothing was stored or completed. ImageStoreCacheTest shrinks the caches' cost limits to force
 * eviction and counts downloads per icon copy through the request's copy query.
 */
#include "app/service/images/ImageStore.h"

#include "app/service/Logger.h"

#include "app/service/images/ImageTestSupport.h"
#include "tools/devservice/DevService.h"

#include "platform/foundation/DispatchQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>

namespace Vexelworks {
namespace {

using namespace Vexelworks::testing;
using vx::devservice::DevService;

// Served from the service's icons folder; several tests also read the same file from disk under
// dataDirectory to compare it byte for byte with what the store holds.
constexpr const char* kAnchorPath = "/static/icons/anchor-30015.svg";

class ImageStoreTest : public ::testing::Test {
 protected:
  // The service must be started before url() is used. The previous sink is kept so TearDown can
  // put it back for the tests that follow.
  void SetUp() override {
    ASSERT_TRUE(service_.start().ok());
    store_ = ImageStore::make();
    // The mutex around every append suggests the sink may be called off the test thread. Only the
    // line is kept; the first argument is ignored.
    previousSink_ = setLogSink([this](std::string_view, std::string_view line) {
      std::lock_guard lock(mutex_);
      logLines_.emplace_back(line);
    });
  }
  // TearDown still runs after a failed ASSERT, so the sink is restored even when a test stops
  // early.
  void TearDown() override { setLogSink(previousSink_); }

  // Fetches and serves the main queue until the completion has run.
  bool fetchAndWait(const std::shared_ptr<const Icon>& icon) {
    // A plain bool is enough because completions run on the main queue, which runUntil serves on
    // this thread. Returns false if runUntil gives up before the completion has run.
    bool done = false;
    store_->fetch(icon, [&done] { done = true; });
    return vx::RunLoop::runUntil([&done] { return done; });
  }

  // Returns a copy taken under the lock, so the caller can read it while a download may still be
  // logging.
  std::vector<std::string> logLines() {
    std::lock_guard lock(mutex_);
    return logLines_;
  }

  DevService service_;
  std::shared_ptr<ImageStore> store_;
  LogSink previousSink_;
  std::mutex mutex_;
  // Every line the sink has received since SetUp, in arrival order.
  std::vector<std::string> logLines_;
};

// Two handlers and a completion append to one vector. The expected order shows that handlers run
// in the order they were added, all before the completion, and that the change carries the icon as
// a LoadedImage.
TEST_F(ImageStoreTest, DownloadCachesSVGAndPDFAndTellsSubscribersBeforeTheCompletion) {
  const auto icon = makeIcon("30015", "anchor", service_.url(kAnchorPath));
  std::vector<std::string> events;
  store_->addHandler([&events](const ImageStoreChange& change) {
    EXPECT_TRUE(vx::DispatchQueue::isMainThread());
    events.push_back("first:" + std::get<ImageStoreChange::LoadedImage>(change.value).icon->id);
  });
  store_->addHandler([&events](const ImageStoreChange&) { events.push_back("second"); });

  // Nothing is cached before the fetch, so svgData has no value yet.
  EXPECT_FALSE(store_->svgData(*icon, Color::black()).has_value());
  bool done = false;
  store_->fetch(icon, [&] {
    EXPECT_TRUE(vx::DispatchQueue::isMainThread());
    events.push_back("completion");
    done = true;
  });
  // Handlers and the completion all post to the main queue that runUntil serves here, so events is
  // only touched from this thread.
  ASSERT_TRUE(vx::RunLoop::runUntil([&done] { return done; }));
  EXPECT_EQ(events, (std::vector<std::string>{"first:30015", "second", "completion"}));

  // The SVG exactly as served; a plain GET without signing.
  const auto served = readFile(service_.dataDirectory() / "icons/anchor-30015.svg");
  EXPECT_EQ(store_->svgData(*icon, Color::black()), served);
  const auto requests = service_.requests(kAnchorPath);
  // One fetch makes exactly one request, a GET with no Authorization header.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_FALSE(requests[0].header("Authorization").has_value());

  const auto pdf = store_->pdfData(*icon, Color::black());
  ASSERT_TRUE(pdf.has_value());
  const auto info = pdfInfo(*pdf);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->pages, 1);
  // pdfinfo gives the width as media box x1 minus x0, so a 100 by 100 point page reads 100.
  EXPECT_NEAR(info->width, 100, 0.01);
  EXPECT_NEAR(info->height, 100, 0.01);
  // A fetch makes no EPS. The EPS cache is only filled directly, as ClearCachesForgetsEverything
  // does.
  EXPECT_FALSE(store_->epsData(*icon).has_value());
}

TEST_F(ImageStoreTest, ColoursAreMadeOnRequestFromTheCachedSVG) {
  const auto icon = makeIcon("30015", "anchor", service_.url(kAnchorPath));
  const auto white = Color::white();
  // Before the fetch, neither a white PDF nor an image exists. Afterwards both are made on request
  // from the cached SVG.
  EXPECT_FALSE(store_->pdfData(*icon, white).has_value());
  EXPECT_FALSE(store_->image(*icon, 24, white).has_value());
  ASSERT_TRUE(fetchAndWait(icon));

  const auto svg = store_->svgData(*icon, white);
  ASSERT_TRUE(svg.has_value());
  // Recolouring writes the colour as an uppercase hex fill on the root svg element, so white reads
  // #FFFFFF.
  EXPECT_NE(textOf(*svg).find("<svg fill=\"#FFFFFF\" "), std::string::npos);
  const auto whitePDF = store_->pdfData(*icon, white);
  ASSERT_TRUE(whitePDF.has_value());
  // The white and black pages differ in bytes, so each colour gets a PDF of its own rather than
  // sharing one page.
  EXPECT_NE(*whitePDF, *store_->pdfData(*icon, Color::black()));
  EXPECT_EQ(pdfInfo(*whitePDF)->pages, 1);

  // The anchor's ring at the top centre: white in white, black in black.
  const auto whiteImage = store_->image(*icon, 24, white);
  ASSERT_TRUE(whiteImage.has_value());
  EXPECT_EQ(whiteImage->size(), 24);
  // The 24-point image is rendered at 100 pixels. In the 0xAARRGGBB layout that alphaOf reads,
  // 0xFFFFFFFF is opaque white and 0xFF000000 is opaque black, while (2, 2) lies outside the
  // artwork and has alpha 0.
  const auto whiteBitmap = whiteImage->render(100);
  ASSERT_TRUE(whiteBitmap.has_value());
  EXPECT_EQ(whiteBitmap->pixel(50, 14), 0xFFFFFFFFu);
  const auto blackBitmap = store_->image(*icon, 24, Color::black())->render(100);
  ASSERT_TRUE(blackBitmap.has_value());
  EXPECT_EQ(blackBitmap->pixel(50, 14), 0xFF000000u);
  EXPECT_EQ(alphaOf(blackBitmap->pixel(2, 2)), 0);
}

// One way a download fails, plus text the captured output must contain. Status 404 uses a path the
// service lacks, 0 uses a service that has been stopped, and any other status injects that status
// as a fault on every static path.
struct FailureCase {
  const char* name;
  int status;  // 0: the connection is refused
  const char* expectedDescription;
};

// Adds a parameter to the fixture, so each failure case gets a fresh service, store and log sink.
class ImageStoreFailureTest : public ImageStoreTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ImageStoreFailureTest, FailedDownloadStoresNothingAndNeverCompletes) {
  const auto& c = GetParam();
  std::string url;
  // A second service is started only to get a URL with a real port. It is then stopped, so
  // connecting to that URL is refused.
  if (c.status == 0) {
    DevService closed;
    ASSERT_TRUE(closed.start().ok());
    url = closed.url(kAnchorPath);
    closed.stop();
  } else if (c.status == 404) {
    url = service_.url("/static/icons/no-such-icon.svg");
  } else {
    // The fault pattern covers every /static/ path, so the anchor URL answers with c.status
    // instead of its file.
    service_.setFault("/static/.*", vx::devservice::Fault::withStatus(c.status));
    url = service_.url(kAnchorPath);
  }
  const auto icon = makeIcon("777", "missing", url);
  std::atomic<int> notified{0};
  store_->addHandler([&notified](const ImageStoreChange&) { ++notified; });
  bool completed = false;

  ::testing::internal::CaptureStdout();
  // Stdout is captured around the whole fetch and drain, because the error line is expected there,
  // while the debug line is expected through the log sink.
  store_->fetch(icon, [&completed] { completed = true; });
  // The download's completion has run once its operation has finished. Whatever it queued to
  // store the artwork went to the global queue, and from there subscribers and the completion go
  // to the main queue: a barrier on the global queue runs after all of it, and the marker it
  // posts reaches the main queue after anything those blocks posted.
  store_->downloadQueue().waitUntilAllOperationsAreFinished();
  bool drained = false;
  vx::DispatchQueue::global()->asyncBarrier(
      [&drained] { vx::DispatchQueue::main()->async([&drained] { drained = true; }); });
  // On failure the completion never runs, so waiting on it would only time out; runUntil waits on
  // the drained marker instead.
  ASSERT_TRUE(vx::RunLoop::runUntil([&drained] { return drained; }));
  const auto output = ::testing::internal::GetCapturedStdout();

  // Every check here is negative: no completion, no handler call, both caches empty and both reads
  // empty.
  EXPECT_FALSE(completed);
  EXPECT_EQ(notified.load(), 0);
  EXPECT_EQ(store_->svgCache().count(), 0u);
  EXPECT_EQ(store_->pdfCache().count(), 0u);
  EXPECT_FALSE(store_->svgData(*icon, Color::black()).has_value());
  EXPECT_FALSE(store_->pdfData(*icon, Color::white()).has_value());
  EXPECT_NE(output.find("ERROR LOADING SVG FOR ICON 777 "), std::string::npos) << output;
  EXPECT_NE(output.find(c.expectedDescription), std::string::npos) << output;
  // The connection-refused case has no HTTP status, so only the other cases expect the debug line
  // with the status and URL. Expecting exactly one line also means nothing else was logged.
  if (c.status != 0) {
    const std::string expected = "[DEBUG] ImageStore.start()[169] [" + std::to_string(c.status) + "] " + url;
    EXPECT_EQ(logLines(), std::vector<std::string>{expected});
  }
}

// The fourth argument names each instance after its case, for example
// Failures/ImageStoreFailureTest.FailedDownloadStoresNothingAndNeverCompletes/NotFound.
INSTANTIATE_TEST_SUITE_P(Failures, ImageStoreFailureTest,
                         ::testing::Values(FailureCase{"NotFound", 404, "HTTP status 404"},
                                           FailureCase{"ServerError", 500, "HTTP status 500"},
                                           FailureCase{"ConnectionRefused", 0, "Could not connect to the server."}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                           return std::string(info.param.name);
                         });

// An HTML body still counts as a download. The SVG cache keeps the bytes, the PDF cache holds an
// empty page, and no image can be made in either colour.
TEST_F(ImageStoreTest, ABodyThatIsNotSVGIsStoredWithAnEmptyPDF) {
  service_.addRoute("GET", "/test/page.svg", [](const auto&, auto& response) {
    response.body = "<html><body>Maintenance</body></html>";
    response.contentType = "text/html";
  });
  const auto icon = makeIcon("5", "page", service_.url("/test/page.svg"));
  ASSERT_TRUE(fetchAndWait(icon));
  EXPECT_TRUE(store_->svgData(*icon, Color::black()).has_value());
  const auto pdf = store_->pdfData(*icon, Color::black());
  ASSERT_TRUE(pdf.has_value());
  // An empty PDF is stored rather than none, so pdfData has a value that is empty; PDFConverter
  // gives empty bytes for input it cannot read.
  EXPECT_TRUE(pdf->empty());
  EXPECT_FALSE(store_->image(*icon, 24, Color::black()).has_value());
  EXPECT_FALSE(store_->image(*icon, 24, Color::white()).has_value());
}

TEST_F(ImageStoreTest, FetchingTwiceDownloadsTwiceAndReplacesTheEntries) {
  std::atomic<int> calls{0};
  // The served width grows with each call, 10 then 20. So a PDF width of 20 after the second fetch
  // shows both caches were replaced, not kept.
  service_.addRoute("GET", "/test/changing.svg", [&calls](const auto&, auto& response) {
    // The counter is atomic because the route handler may run on a thread other than the test's.
    const int n = ++calls;
    response.body = R"(<svg xmlns="http://www.w3.org/2000/svg" width=")" + std::to_string(10 * n) +
                    R"(" height="10"><rect width="5" height="5"/></svg>)";
    response.contentType = "image/svg+xml";
  });
  const auto icon = makeIcon("9", "changing", service_.url("/test/changing.svg"));
  ASSERT_TRUE(fetchAndWait(icon));
  EXPECT_NEAR(pdfInfo(*store_->pdfData(*icon, Color::black()))->width, 10, 0.01);
  ASSERT_TRUE(fetchAndWait(icon));
  EXPECT_EQ(calls.load(), 2);
  EXPECT_NE(textOf(*store_->svgData(*icon, Color::black())).find("width=\"20\""), std::string::npos);
  EXPECT_NEAR(pdfInfo(*store_->pdfData(*icon, Color::black()))->width, 20, 0.01);
}

TEST_F(ImageStoreTest, ClearCachesForgetsEverything) {
  const auto icon = makeIcon("30015", "anchor", service_.url(kAnchorPath));
  ASSERT_TRUE(fetchAndWait(icon));
  // The EPS entry is set by hand because fetching makes none. clearCaches must empty it along with
  // the SVG and PDF caches, after which image() has nothing to draw from.
  store_->epsCache().setObject(icon->id, bytesOf("%!PS"));
  EXPECT_TRUE(store_->epsData(*icon).has_value());
  store_->clearCaches();
  EXPECT_FALSE(store_->svgData(*icon, Color::black()).has_value());
  EXPECT_FALSE(store_->pdfData(*icon, Color::black()).has_value());
  EXPECT_FALSE(store_->epsData(*icon).has_value());
  EXPECT_FALSE(store_->image(*icon, 24, Color::black()).has_value());
}

TEST_F(ImageStoreTest, ManyDownloadsInParallel) {
  std::vector<std::shared_ptr<const Icon>> icons;
  for (const auto& entry : std::filesystem::directory_iterator(service_.dataDirectory() / "icons")) {
    if (entry.path().extension() != ".svg") continue;
    const auto name = entry.path().filename().string();
    icons.push_back(makeIcon(entry.path().stem().string(), "", service_.url("/static/icons/" + name)));
  }
  ASSERT_GE(icons.size(), 10u);
  std::size_t done = 0;
  // Every fetch is started before any is waited on. done is only changed on the main queue served
  // here, so it needs no atomic, and the wait is widened to 60 seconds for the batch.
  for (const auto& icon : icons) store_->fetch(icon, [&done] { ++done; });
  ASSERT_TRUE(vx::RunLoop::runUntil([&] { return done == icons.size(); }, std::chrono::seconds(60)));
  for (const auto& icon : icons) {
    SCOPED_TRACE(icon->id);
    const auto pdf = store_->pdfData(*icon, Color::black());
    ASSERT_TRUE(pdf.has_value());
    EXPECT_FALSE(pdf->empty());
  }
}

TEST_F(ImageStoreTest, AnOperationBuiltByACallerUsesTheStoresCompletion) {
  const auto icon = makeIcon("30015", "anchor", service_.url(kAnchorPath));
  // Builds the download operation outside the store, attaches the store's didDownloadBlock, and
  // runs it on a queue of its own. A PDF appearing afterwards shows the store's own completion
  // path handled the result.
  auto operation = store_->makeDownloadOperation(icon);
  EXPECT_EQ(operation->session(), store_->downloadSession());
  EXPECT_EQ(operation->url(), icon->svgURL);
  bool done = false;
  operation->setDownloadCompletionBlock(store_->didDownloadBlock(operation, [&done] { done = true; }));
  vx::OperationQueue queue;
  queue.addOperation(operation);
  // The completion may reach the main queue before the operation has marked itself finished.
  ASSERT_TRUE(vx::RunLoop::runUntil([&done, &operation] { return done && operation->isFinished(); }));
  // task() is set once the operation has run.
  EXPECT_NE(operation->task(), nullptr);
  EXPECT_TRUE(store_->pdfData(*icon, Color::black()).has_value());
}

}  // namespace
}  // namespace Vexelworks

namespace Vexelworks {
namespace {

using namespace std::chrono_literals;

// Like ImageStoreTest but without log capture. Its fetchAndWait allows 15 seconds.
class ImageStoreCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.start().ok());
    store_ = ImageStore::make();
  }

  // The anchor under its own id; the query tells the copies apart in the request log.
  std::shared_ptr<const Icon> anchorCopy(int n) {
    // For example, n = 2 gives id "2" and the anchor path with ?copy=2: the same bytes under a
    // distinct cache key.
    return makeIcon(std::to_string(n), "anchor", service_.url(std::string(kAnchorPath) + "?copy=" + std::to_string(n)));
  }

  // requests() filters by path only, so matching the copy query singles out one icon. Fetching
  // anchorCopy(2) twice gives 2.
  std::size_t downloadsOf(int n) {
    std::size_t count = 0;
    for (const auto& request : service_.requests(kAnchorPath)) {
      if (request.queryValue("copy") == std::to_string(n)) ++count;
    }
    return count;
  }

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
    // A limit of 0 would leave that cache unbounded, so each limit must be above zero.
    EXPECT_GT(limit, 0u) << "0 would mean no limit";
  }
}

TEST_F(ImageStoreCacheTest, AnEvictedIconReadsAsNotLoadedAndIsDownloadedAndConvertedAgain) {
  const auto one = anchorCopy(1);
  const auto two = anchorCopy(2);
  const auto three = anchorCopy(3);
  // With two copies cached, each limit is set to exactly the cost already held, so storing a third
  // must evict one.
  ASSERT_TRUE(fetchAndWait(one));
  ASSERT_TRUE(fetchAndWait(two));
  // Room for exactly the two icons held now; the third pushes out the least recently used.
  store_->svgCache().setTotalCostLimit(store_->svgCache().totalCost());
  store_->pdfCache().setTotalCostLimit(store_->pdfCache().totalCost());
  ASSERT_TRUE(store_->svgData(*two, Color::black()).has_value());  // now "one" is the oldest use
  ASSERT_TRUE(fetchAndWait(three));

  // Icon one is gone from both caches, so neither colour's PDF nor an image can be made for it.
  EXPECT_FALSE(store_->svgData(*one, Color::black()).has_value());
  EXPECT_FALSE(store_->pdfData(*one, Color::black()).has_value());
  EXPECT_FALSE(store_->pdfData(*one, Color::white()).has_value());
  EXPECT_FALSE(store_->image(*one, 24, Color::black()).has_value());
  for (const auto& kept : {two, three}) {
    EXPECT_TRUE(store_->svgData(*kept, Color::black()).has_value()) << kept->id;
    EXPECT_TRUE(store_->image(*kept, 24, Color::black()).has_value()) << kept->id;
  }
  // Two entries in each cache, not three, shows that eviction took exactly one icon.
  EXPECT_EQ(store_->svgCache().count(), 2u);
  EXPECT_EQ(store_->pdfCache().count(), 2u);

  // Fetching it again brings it back, downloaded a second time and converted again.
  ASSERT_TRUE(fetchAndWait(one));
  // Only copy 1 was downloaded a second time; copies 2 and 3 were served from the caches.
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
  EXPECT_EQ(bitmap->pixel(50, 14), 0xFF000000u);
}

TEST_F(ImageStoreCacheTest, ManyDownloadsStayWithinTheLimitsAndNoneIsLost) {
  // Every sample icon, with caches that hold only a handful of them.
  std::vector<std::shared_ptr<const Icon>> icons;
  std::map<std::string, std::filesystem::path> files;  // by icon id
  for (const auto& entry : std::filesystem::directory_iterator(service_.dataDirectory() / "icons")) {
    if (entry.path().extension() != ".svg") continue;
    const auto name = entry.path().filename().string();
    // Ids run 1, 2, ... in directory order, and files maps each id to its path so re-fetched bytes
    // can be compared with disk.
    icons.push_back(makeIcon(std::to_string(icons.size() + 1), entry.path().stem().string(),
                             service_.url("/static/icons/" + name)));
    files[icons.back()->id] = entry.path();
  }
  ASSERT_GE(icons.size(), 40u);
  // Each limit holds about eight icons of a set size: costOf a two-character key with 800 SVG
  // bytes, or 4000 PDF bytes, times 8.
  const std::size_t svgLimit = 8 * BoundedCache::costOf("10", Bytes(800));
  const std::size_t pdfLimit = 8 * BoundedCache::costOf("10", Bytes(4000));
  store_->svgCache().setTotalCostLimit(svgLimit);
  store_->pdfCache().setTotalCostLimit(pdfLimit);
  std::size_t stored = 0;
  // One handler call per icon shows every download was stored, even those evicted later.
  store_->addHandler([&stored](const ImageStoreChange&) { ++stored; });
  std::size_t completed = 0;
  for (const auto& icon : icons) store_->fetch(icon, [&completed] { ++completed; });
  ASSERT_TRUE(vx::RunLoop::runUntil([&] { return completed == icons.size(); }, 60s)) << completed;
  EXPECT_EQ(stored, icons.size());
  EXPECT_LE(store_->svgCache().totalCost(), svgLimit);
  EXPECT_LE(store_->pdfCache().totalCost(), pdfLimit);
  // Fewer PDFs than icons shows eviction happened; more than zero shows the cache still holds
  // some.
  EXPECT_LT(store_->pdfCache().count(), icons.size());
  EXPECT_GT(store_->pdfCache().count(), 0u);

  // Whatever was evicted comes back with one more fetch, exactly as served.
  std::size_t evicted = 0;
  // Each icon whose black PDF is gone is fetched again, one at a time. Its SVG must equal the file
  // on disk byte for byte, and its PDF must not be empty.
  for (const auto& icon : icons) {
    if (store_->pdfData(*icon, Color::black())) continue;
    ++evicted;
    ASSERT_TRUE(fetchAndWait(icon)) << icon->id;
    EXPECT_EQ(store_->svgData(*icon, Color::black()), readFile(files[icon->id])) << icon->id;
    const auto pdf = store_->pdfData(*icon, Color::black());
    ASSERT_TRUE(pdf.has_value()) << icon->id;
    EXPECT_FALSE(pdf->empty()) << icon->id;
  }
  // At least one icon must have been evicted, or the re-fetch path above went untested.
  EXPECT_GT(evicted, 0u);
}

TEST_F(ImageStoreCacheTest, ClearingEmptiesAllThreeCaches) {
  const auto icon = anchorCopy(1);
  ASSERT_TRUE(fetchAndWait(icon));
  store_->epsCache().setObject(icon->id, bytesOf("%!PS-Adobe-3.0 EPSF-3.0\n"));
  ASSERT_TRUE(store_->epsData(*icon).has_value());
  store_->clearCaches();
  // Both count and totalCost must drop to 0 in all three caches. The fetch afterwards makes
  // downloadsOf(1) equal 2, showing nothing was served from memory.
  for (ImageCache* cache : {&store_->svgCache(), &store_->pdfCache(), &store_->epsCache()}) {
    EXPECT_EQ(cache->count(), 0u);
    EXPECT_EQ(cache->totalCost(), 0u);
  }
  EXPECT_FALSE(store_->svgData(*icon, Color::black()).has_value());
  EXPECT_FALSE(store_->pdfData(*icon, Color::black()).has_value());
  EXPECT_FALSE(store_->epsData(*icon).has_value());
  ASSERT_TRUE(fetchAndWait(icon));
  EXPECT_EQ(downloadsOf(1), 2u);
  EXPECT_TRUE(store_->image(*icon, 24, Color::black()).has_value());
}

}  // namespace
}  // namespace Vexelworks
