// The related-icons section, switched on as only a test does: the list from the local service
// with its loading cell, header and columns, a click that shows a related icon, replies that
// are empty or malformed, the main-thread-only change of the list, and replies that arrive for
// an icon no longer shown.
#include "IconDetailTestSupport.h"

#include "app/service/JSONDecoding.h"
#include "app/views/IconCollectionViewCell.h"
#include "app/views/IconDetailCell.h"
#include "app/views/LoadingCell.h"
#include "app/views/RelatedIconsHeader.h"
#include "platform/foundation/DispatchQueue.h"
#include "support/SVGBuilders.h"
#include "support/URLSessionTesting.h"
#include "tests/support/WindowWait.h"

#include <QLabel>
#include <QMouseEvent>

#include <condition_variable>
#include <future>

namespace Vexelworks {
namespace {

using vx::devservice::Fault;
using vx::devservice::Request;
using vx::devservice::Response;

// The listing test needs 3 to 7 related icons and a named collection in this icon's reply; the
// other tests rely on it having related icons at all.
constexpr const char* kCoffeeCup = "30001";  // collection 2008, several related icons
// Besides the creator-named header, this icon is the second detail opened while the first icon's
// reply is still held.
constexpr const char* kAnchor = "30015";     // no collection

// Holds the service's answer to one route until the test lets it go.
class Gate {
 public:
  // The predicate covers both spurious wakeups and an open() that came before the wait, in which
  // case this returns at once.
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }
  // The flag is set under the lock and the wakeup is sent after the lock is released. The gate is
  // never closed again, so every later wait() passes straight through.
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    // Every waiter is woken, because each service call on a gated route blocks on the same gate.
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Counts the data source's notices and records whether each one came on the main thread.
class RecordingDelegate : public RelatedIconsDataSourceDelegate {
 public:
  void relatedIconsDidLoad() override {
    ++listCalls;
    // The flag is sticky: one notice from another thread leaves it false for the rest of the test.
    allOnMain = allOnMain && vx::DispatchQueue::isMainThread();
  }
  void relatedIconImageDidLoad(const IndexPath& path) override {
    images.push_back(path);
    allOnMain = allOnMain && vx::DispatchQueue::isMainThread();
  }
  int listCalls = 0;
  // Duplicates are kept, so a test can compare this count with the count of distinct paths.
  std::vector<IndexPath> images;
  bool allOnMain = true;
};

class RelatedIconsTest : public test::IconDetailFixture {
 protected:
  // Every gate is opened first, because a service handler blocked in Gate::wait would otherwise
  // never return.
  void TearDown() override {
    for (auto& gate : gates_) gate->open();
    IconDetailFixture::TearDown();
  }

  // For example, "30001" gives "/icon/30001/more-like-this".
  static std::string relatedPath(const std::string& id) { return "/icon/" + id + "/more-like-this"; }

  // The service's real reply for the icon, fetched once with a signed request.
  std::string realReply(const std::string& id) {
    // The request is built by the same client and operation the app uses, so its path and signing
    // match. std::stoll throws on an id with no leading number, so only decimal ids may be passed.
    auto api = APIClient::make(base_, token_);
    RelatedIconsOperation operation(api, std::stoll(id));
    auto session = vx::URLSession::make();
    // The fetch is synchronous and goes through a fresh session, outside the data source's queue.
    const auto result = vx::testing::fetch(*session, operation.makeRequest());
    // EXPECT rather than ASSERT, since ASSERT cannot return from a function that returns a value;
    // on failure the body is still returned and shown.
    EXPECT_EQ(result.status(), 200) << result.text();
    return result.text();
  }

  // Serves `body` for the icon's related icons once the returned gate opens. Starts a fresh
  // request log, so the requests the test then sees are the ones under test.
  std::shared_ptr<Gate> gateRelated(const std::string& id, std::string body) {
    service_.clearRequestLog();
    auto gate = std::make_shared<Gate>();
    // Each gate is kept here so TearDown can release any gate a test left shut.
    gates_.push_back(gate);
    // The handler holds its own share of the gate, so the gate lives as long as the route does.
    service_.addRoute("GET", relatedPath(id), [gate, body](const Request&, Response& response) {
      gate->wait();
      response.setJSON(body);
    });
    return gate;
  }

  void serveRelated(const std::string& id, std::string body, int status = 200) {
    // No gate here. The body is sent as given, with a JSON content type even when it is empty or
    // not JSON, and the status can be set, so the 404 case can be served.
    service_.addRoute("GET", relatedPath(id), [body, status](const Request&, Response& response) {
      response.status = status;
      response.body = body;
      response.contentType = "application/json";
    });
  }

  // Waits until the service has received the icon's related-icons request (it is logged on
  // arrival, before any gate holds its answer).
  void waitForRelatedRequest(const std::string& id) {
    // This only proves the request arrived. Its answer may still be held by a gate.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !service_.requests(relatedPath(id)).empty(); }, kTimeoutMs));
  }

  // Runs every block the main queue holds now, and those they add in turn.
  static void drainMainQueue() {
    // Each round posts a marker block and waits for it to run. Blocks that earlier blocks queue
    // behind the first marker get two more rounds, so chains up to three deep finish.
    for (int round = 0; round < 3; ++round) {
      // ran is fresh for each round, so one round's marker cannot satisfy the next round's wait.
      bool ran = false;
      vx::DispatchQueue::main()->async([&ran] { ran = true; });
      ASSERT_TRUE(QTest::qWaitFor([&] { return ran; }, kTimeoutMs));
    }
  }

  // Waits until the data source's request has finished (its reply handed to the main queue).
  static void waitForRequest(RelatedIconsDataSource& source) { source.queue().waitUntilAllOperationsAreFinished(); }

  // The section as shown: its item count, and the cell and header the grid holds.
  void expectLoadingState(const char* what) {
    // Sections 0 and 1 hold the large artwork and the info cell; section 2 is the related icons.
    SCOPED_TRACE(what);
    RelatedIconsDataSource& source = *controller_->relatedIconsDataSource();
    EXPECT_TRUE(source.icons().empty());
    EXPECT_EQ(grid().numberOfSections(), 3);
    // With no icons the section still has one item: the loading cell.
    EXPECT_EQ(grid().numberOfItemsInSection(2), 1);
    // The cell is fetched only after its item is scrolled into view.
    grid().scrollItem({2, 0}, CollectionViewScrollPosition::scrollToVisible, false);
    EXPECT_NE(dynamic_cast<LoadingCell*>(grid().cellForItem({2, 0})), nullptr);
    // The loading cell has a fixed height of 100, unlike the square icon items.
    EXPECT_DOUBLE_EQ(frameOf({2, 0}).height(), 100);
    auto header = grid().collectionViewLayout()->layoutAttributesForSupplementaryView(
        CollectionViewLayoutElementKind::SectionHeader, {2, 0});
    // A layout may return no header at all or a zero-height one; either counts as no header.
    EXPECT_TRUE(!header || header->frame.height() == 0) << "no header while empty";
    // Failures are silent: none of them may raise a dialog.
    EXPECT_FALSE(anyDialogShown());
  }

  std::vector<std::shared_ptr<Gate>> gates_;
};

TEST_F(RelatedIconsTest, TheSwitchIsOffByDefault) {
  // A newly built controller has the switch off. The tests turn it on through the third openDetail
  // argument.
  IconDetailViewController detail(imageStore_);
  EXPECT_FALSE(detail.relatedIconsEnabled());
  auto& shown = openDetail(iconWithID(kCoffeeCup));
  EXPECT_EQ(grid().numberOfSections(), 2);
  // With the switch off the source has no client, so no related-icons request can be made.
  EXPECT_EQ(shown.relatedIconsDataSource()->api(), nullptr);
  // The delegate is wired to the controller even while the section is hidden.
  EXPECT_EQ(shown.relatedIconsDataSource()->delegate(), &shown);
}

TEST_F(RelatedIconsTest, ListsTheRelatedIconsWithHeaderColumnsAndLoadingCellAndAClickShowsOne) {
  const IconPtr icon = iconWithID(kCoffeeCup);
  fetchArtwork(icon);
  // The real reply is fetched before the gate is installed; gateRelated then serves this same
  // body.
  const std::string reply = realReply(kCoffeeCup);
  const auto related = decodeJSON(reply);
  ASSERT_TRUE(related.has_value());
  const std::size_t relatedCount = (*related)["icons"].size();
  // At least three related icons, so item {2, 1} exists and the section has several items to
  // check.
  ASSERT_GE(relatedCount, 3u);
  ASSERT_LE(relatedCount, 7u);
  const std::string collectionName = (*related)["collection"]["name"].get<std::string>();
  // The gate is installed before the detail opens, so the request is held and the loading state
  // can be observed.
  auto gate = gateRelated(kCoffeeCup, reply);

  // The true argument turns the related-icons switch on for this detail.
  auto& detail = openDetail(icon, QSize(650, 900), true);
  waitForRelatedRequest(kCoffeeCup);
  // Exactly one request, because gateRelated cleared the log just before.
  ASSERT_EQ(service_.requests(relatedPath(kCoffeeCup)).size(), 1u);
  expectLoadingState("before the reply");
  screenshot("icon-detail-related-loading");

  gate->open();
  RelatedIconsDataSource& source = *detail.relatedIconsDataSource();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !source.icons().empty(); }, kTimeoutMs));
  // The list is the initial icon followed by every related icon, in reply order.
  ASSERT_EQ(source.icons().size(), relatedCount + 1);
  EXPECT_EQ(source.icons().front(), icon) << "the initial icon comes first";
  for (std::size_t i = 0; i < relatedCount; ++i) {
    EXPECT_EQ(source.icons()[i + 1]->id, (*related)["icons"][i]["id"].get<std::string>());
  }
  ASSERT_NE(source.collection(), nullptr);
  EXPECT_EQ(source.headerText().toStdString(), "More from " + collectionName + " collection");
  // Every entry's artwork is downloaded again, the initial icon's included.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        for (const auto& entry : source.icons()) {
          if (!imageStore_->pdfCache().object(entry->id)) return false;
        }
        return true;
      },
      kTimeoutMs));
  // Drains the reload notices that the finished downloads posted to the main queue.
  drainMainQueue();

  const double viewportWidth = grid().viewport()->width();
  auto* layout = dynamic_cast<CollectionViewColumnLayout*>(grid().collectionViewLayout());
  ASSERT_NE(layout, nullptr);
  // Columns are the viewport width divided by 100, truncated and capped at 8. For example, a
  // 650-wide viewport gives 6.
  EXPECT_EQ(layout->columnsInSection(2), std::min(8, static_cast<int>(viewportWidth / 100)));
  EXPECT_EQ(grid().numberOfItemsInSection(2), static_cast<int>(relatedCount + 1));
  const QRectF first = frameOf({2, 0});
  EXPECT_DOUBLE_EQ(first.width(), first.height()) << "square items";
  // The first item starts at the section's 10-point inset.
  EXPECT_DOUBLE_EQ(first.left(), 10) << "section inset";
  auto header = layout->layoutAttributesForSupplementaryView(CollectionViewLayoutElementKind::SectionHeader, {2, 0});
  ASSERT_TRUE(header.has_value());
  // Once icons are listed, the header takes 32 points.
  EXPECT_DOUBLE_EQ(header->frame.height(), 32);
  grid().scrollItem({2, 0}, CollectionViewScrollPosition::scrollToVisible, false);
  auto* headerView = dynamic_cast<RelatedIconsHeader*>(
      grid().supplementaryView(CollectionViewLayoutElementKind::SectionHeader, {2, 0}));
  ASSERT_NE(headerView, nullptr);
  EXPECT_EQ(headerView->headerField->text().toStdString(), "More from " + collectionName + " collection");
  auto* cell = dynamic_cast<IconCollectionViewCell*>(grid().cellForItem({2, 1}));
  ASSERT_NE(cell, nullptr);
  // The item at {2, 1} is the first related icon, not the initial one.
  EXPECT_TRUE(cell->image().has_value()) << "the artwork arrived and the item was reloaded";
  screenshot("icon-detail-related");

  // A click on a related icon shows it in the first two sections.
  const IconPtr clicked = source.icons()[1];
  // The click goes to the viewport at the cell's centre, so it passes through the grid's own hit
  // testing.
  QTest::mouseClick(grid().viewport(), Qt::LeftButton, Qt::NoModifier, cell->geometry().center());
  EXPECT_EQ(source.selectedIcon(), clicked);
  EXPECT_EQ(detail.selectedIcon(), clicked);
  // Section 0 now shows the clicked icon.
  EXPECT_EQ(detail.icon({0, 0}), clicked);
  // Scrolling to the top makes the section 1 info cell exist so it can be inspected.
  grid().scrollToTop(false);
  auto* info = dynamic_cast<IconInfoCell*>(grid().cellForItem({1, 0}));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->nameField->text().toStdString(), clicked->name);
  // The info cell puts "By " before the creator's name.
  EXPECT_EQ(info->creatorField->text().toStdString(), "By " + clicked->creator->name);
  auto* large = dynamic_cast<IconDetailCell*>(grid().cellForItem({0, 0}));
  ASSERT_NE(large, nullptr);
  EXPECT_TRUE(large->imageView->image().has_value());
  // The header still names the initial icon's collection.
  EXPECT_EQ(source.headerText().toStdString(), "More from " + collectionName + " collection");
  screenshot("icon-detail-related-selected");

  // Selecting the first item shows the initial icon again.
  grid().scrollItem({2, 0}, CollectionViewScrollPosition::scrollToVisible, false);
  // Item 0 is the initial icon, so clicking it restores the first detail.
  QTest::mouseClick(grid().viewport(), Qt::LeftButton, Qt::NoModifier, grid().cellForItem({2, 0})->geometry().center());
  EXPECT_EQ(detail.selectedIcon(), icon);
}

TEST_F(RelatedIconsTest, ARelatedIconWhoseArtworkIsRefusedShowsTheFailedStateAndTheOthersTheirArtwork) {
  const IconPtr icon = iconWithID(kCoffeeCup);
  fetchArtwork(icon);
  const auto related = decodeJSON(realReply(kCoffeeCup));
  ASSERT_TRUE(related.has_value());
  // Item 2 must exist as a related icon whose artwork is served normally, for comparison.
  ASSERT_GE((*related)["icons"].size(), 2u);
  // The first related icon's artwork becomes 30 levels of references (2^30 drawings).
  const std::string url = (*related)["icons"][0]["icon_url"].get<std::string>();
  ASSERT_NE(url.find("/static/"), std::string::npos) << url;
  const std::string hostile = vx::test::svg::nested(30, vx::test::svg::kUnitSquare);
  // This route replaces the real artwork for that single icon only.
  service_.addRoute("GET", url.substr(url.find("/static/")), [hostile](const Request&, Response& response) {
    response.body = hostile;
    response.contentType = "image/svg+xml";
  });

  auto& detail = openDetail(icon, QSize(650, 900), true);
  RelatedIconsDataSource& source = *detail.relatedIconsDataSource();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !source.icons().empty(); }, kTimeoutMs));
  // The hostile artwork belongs to item 1.
  ASSERT_EQ(source.icons()[1]->id, (*related)["icons"][0]["id"].get<std::string>());
  grid().scrollItem({2, 0}, CollectionViewScrollPosition::scrollToVisible, false);
  const auto cell = [&](int item) { return dynamic_cast<IconCollectionViewCell*>(grid().cellForItem({2, item})); };
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        // The wait ends only when item 1 has failed and items 0 and 2 show their artwork, so one
        // refused drawing does not stop the others.
        return cell(1) != nullptr && cell(1)->failed() && cell(2) != nullptr && cell(2)->image() &&
               !cell(2)->failed() && cell(0) != nullptr && cell(0)->image();
      },
      kTimeoutMs));
  // A failed cell holds no image.
  EXPECT_FALSE(cell(1)->image().has_value());
  EXPECT_FALSE(cell(0)->failed());
  screenshot("icon-detail-related-refused");
}

TEST_F(RelatedIconsTest, ColumnsFollowTheWidthFromOneToEight) {
  // The data source is built without a controller or delegate, and its layout calls take the view
  // and layout directly.
  auto source = RelatedIconsDataSource::make(iconWithID(kCoffeeCup), imageStore_);
  ASSERT_NE(source, nullptr);
  CollectionView view;
  view.setFrameShape(QFrame::NoFrame);
  // With no frame and no scroll bar, the viewport is exactly as wide as the view, which the loop
  // asserts.
  view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  CollectionViewColumnLayout layout;
  view.resize(650, 400);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, vx::test::kWindowWaitMs));
  // Before any icons there is one column, a fixed height of 100, no aspect ratio (0 by 0) and no
  // header.
  EXPECT_EQ(source->numberOfColumnsInSection(view, layout, 2), 1) << "no icons yet: the loading cell";
  EXPECT_EQ(source->heightForItemAt(view, layout, {2, 0}), 100);
  EXPECT_EQ(source->aspectRatioForItemAt(view, layout, {2, 0}), QSizeF(0, 0));
  EXPECT_EQ(source->heightForHeaderInSection(view, layout, 2), 0);

  source->load();
  // The list changes on the main queue after the request, so the finished queue alone is not
  // enough and the test also waits for icons.
  waitForRequest(*source);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !source->icons().empty(); }, kTimeoutMs));
  struct Case {
    int width;
    int columns;
  } cases[] = {{650, 6}, {1000, 8}, {799, 7}, {100, 1}, {99, 1}, {60, 1}, {0, 1}};
  // Lifting the minimum size lets the view shrink to widths below 100, down to 0.
  view.setMinimumSize(0, 0);
  for (const auto& c : cases) {
    view.resize(c.width, 400);
    // Events are processed so the resize reaches the viewport before the width is read.
    QCoreApplication::processEvents();
    ASSERT_EQ(view.viewport()->width(), c.width);
    EXPECT_EQ(source->numberOfColumnsInSection(view, layout, 2), c.columns) << c.width;
  }
  // Once loaded, items take a 1:1 aspect ratio instead of a fixed height.
  EXPECT_EQ(source->heightForItemAt(view, layout, {2, 0}), 0);
  EXPECT_EQ(source->aspectRatioForItemAt(view, layout, {2, 0}), QSizeF(1, 1));
  EXPECT_EQ(source->heightForHeaderInSection(view, layout, 2), 32);
}

TEST_F(RelatedIconsTest, WithoutACollectionTheHeaderNamesTheCreator) {
  const IconPtr anchor = iconWithID(kAnchor);
  auto source = RelatedIconsDataSource::make(anchor, imageStore_);
  source->load();
  waitForRequest(*source);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !source->icons().empty(); }, kTimeoutMs));
  // This icon's reply carries no collection.
  EXPECT_EQ(source->collection(), nullptr);
  EXPECT_EQ(source->headerText().toStdString(), "More by " + anchor->creator->name);
  // Whatever is selected, the header names the initial icon's creator.
  CollectionView view;
  // Selects the last related icon in section 2.
  source->didSelectItemsAt(view, {IndexPath{2, static_cast<int>(source->icons().size()) - 1}});
  EXPECT_NE(source->selectedIcon(), anchor);
  EXPECT_EQ(source->headerText().toStdString(), "More by " + anchor->creator->name);
  // Item 99 is past the end of the list, so it is ignored and the previous selection stays.
  source->didSelectItemsAt(view, {IndexPath{2, 99}});
  EXPECT_NE(source->selectedIcon(), nullptr) << "an item the list does not hold changes nothing";
}

TEST_F(RelatedIconsTest, AnEmptyOrMalformedReplyLeavesTheSectionEmptyWithoutADialog) {
  struct Case {
    const char* name;
    std::optional<Fault> fault;
    std::string body;
    int status;
  } cases[] = {
      {"empty body", std::nullopt, "", 200},
      {"not JSON", Fault::malformedBody(), "", 200},
      {"cut short", Fault::truncatedBody(), "", 200},
      {"server error", Fault::withStatus(500), "", 200},
      {"non-UTF-8 bytes", std::nullopt, std::string("{\"icons\": [\"\xff\xfe\x80\"]}"), 200},
      {"icons not a list", std::nullopt, "{\"icons\": \"none\"}", 200},
      {"no icons member", std::nullopt, "{\"collection\": {\"id\": \"1\", \"name\": \"x\"}}", 200},
      {"a bare array", std::nullopt, "[]", 200},
      {"huge number", std::nullopt, "{\"icons\": 1e999999}", 200},
      {"not found", std::nullopt, "{\"error\":\"no such icon\"}", 404},
  };
  const IconPtr icon = iconWithID(kCoffeeCup);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults from the previous case are cleared, so each case sees only its own.
    service_.clearFaults();
    if (c.fault) {
      service_.setFault(relatedPath(kCoffeeCup), *c.fault);
    } else {
      serveRelated(kCoffeeCup, c.body, c.status);
    }
    ::testing::internal::CaptureStdout();
    // Each openDetail replaces the previous detail, giving a fresh data source per case.
    openDetail(icon, QSize(800, 900), true);
    // Waits for the request to finish, then drains the main queue so any change it posted has been
    // applied.
    waitForRequest(*controller_->relatedIconsDataSource());
    drainMainQueue();
    ::testing::internal::GetCapturedStdout();
    expectLoadingState(c.name);
    // The "no icons member" case carries a collection, yet none is kept: a reply without a valid
    // icon list is rejected whole.
    EXPECT_EQ(controller_->relatedIconsDataSource()->collection(), nullptr);
    // A screenshot is taken for one case only.
    if (std::string(c.name) == "not JSON") screenshot("icon-detail-related-failed");
  }
}

TEST_F(RelatedIconsTest, AReplyWithNoRelatedIconsShowsTheInitialIconAlone) {
  serveRelated(kCoffeeCup, "{\"icons\": []}");
  const IconPtr icon = iconWithID(kCoffeeCup);
  openDetail(icon, QSize(800, 900), true);
  waitForRequest(*controller_->relatedIconsDataSource());
  drainMainQueue();
  const auto& icons = controller_->relatedIconsDataSource()->icons();
  // An empty related list still yields the initial icon as the only entry.
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0], icon);
  // The single item is now the initial icon rather than the loading cell, since the list is not
  // empty.
  EXPECT_EQ(grid().numberOfItemsInSection(2), 1);
  EXPECT_FALSE(anyDialogShown());
}

TEST_F(RelatedIconsTest, TheListChangesOnTheMainThreadOnly) {
  auto source = RelatedIconsDataSource::make(iconWithID(kCoffeeCup), imageStore_);
  RecordingDelegate delegate;
  source->setDelegate(&delegate);
  source->load();
  // The reply has been handled on the session's thread; the main thread has not run since.
  waitForRequest(*source);
  // waitUntilAllOperationsAreFinished blocks the main thread, so the reply has been handled while
  // any change it queued for the main thread has not run yet.
  EXPECT_TRUE(source->icons().empty()) << "changed off the main thread";
  EXPECT_EQ(source->collection(), nullptr);
  EXPECT_EQ(delegate.listCalls, 0);

  // qWaitFor runs the event loop, which lets the queued change run, and exactly one list notice
  // follows.
  ASSERT_TRUE(QTest::qWaitFor([&] { return delegate.listCalls == 1; }, kTimeoutMs));
  EXPECT_FALSE(source->icons().empty());
  EXPECT_NE(source->collection(), nullptr);
  // Then one image notice per entry, as each entry's artwork arrives.
  ASSERT_TRUE(QTest::qWaitFor([&] { return delegate.images.size() == source->icons().size(); }, kTimeoutMs));
  EXPECT_TRUE(delegate.allOnMain);
  // Equal counts for the set and the list mean no path was notified twice.
  std::set<IndexPath> paths(delegate.images.begin(), delegate.images.end());
  EXPECT_EQ(paths.size(), source->icons().size());
  // Only the smallest path's section is checked; it must be the related-icons section.
  EXPECT_EQ(paths.begin()->section, 2);
}

TEST_F(RelatedIconsTest, WithoutATokenNothingIsRequestedAndTheUserIsSignedOut) {
  TokenStore().deleteToken();
  auto source = RelatedIconsDataSource::make(iconWithID(kCoffeeCup), imageStore_);
  RecordingDelegate delegate;
  source->setDelegate(&delegate);
  test::ActionRecorder::shared().clear();
  // Without a token, load stops before building a client or queuing an operation. It logs the
  // reason and records one LogOut action.
  source->load();
  EXPECT_EQ(source->api(), nullptr);
  EXPECT_EQ(source->queue().operationCount(), 0u);
  EXPECT_TRUE(logged("Access token was not available"));
  EXPECT_EQ(test::ActionRecorder::shared().actionsOf<Actions::LogOut>().size(), 1u);
  // The message reaches the event list asynchronously, so it is waited for.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const auto messages = eventMessages();
        return std::find(messages.begin(), messages.end(), "Access token was not available") != messages.end();
      },
      kTimeoutMs));
  EXPECT_TRUE(source->icons().empty());
}

TEST_F(RelatedIconsTest, AnIconIdThatIsNotDecimalFormsNoRequest) {
  struct Case {
    const char* id;
    std::optional<std::int64_t> value;
  } cases[] = {{"30001", 30001},     {"0", 0},
               {"", std::nullopt},   {"-5", std::nullopt},
               {"+5", std::nullopt}, {" 5", std::nullopt},
               {"5a", std::nullopt}, {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(decimalIconID(c.id), c.value) << c.id;

  // The icon is copied so the shared fixture icon keeps its real id. The odd id carries path
  // segments and would not be a plain number in the request path.
  auto odd = std::make_shared<Icon>(*iconWithID(kCoffeeCup));
  odd->id = "abc/../1";
  auto source = RelatedIconsDataSource::make(odd, imageStore_);
  source->load();
  EXPECT_EQ(source->queue().operationCount(), 0u);
  EXPECT_TRUE(logged("not a decimal number"));
  EXPECT_TRUE(source->icons().empty());
}

TEST_F(RelatedIconsTest, AReplyForAnIconNoLongerShownIsDropped) {
  const IconPtr first = iconWithID(kCoffeeCup);
  const IconPtr second = iconWithID(kAnchor);
  // The first icon's reply is held, so it can be released after its detail has gone.
  auto gate = gateRelated(kCoffeeCup, realReply(kCoffeeCup));

  openDetail(first, QSize(800, 900), true);
  waitForRelatedRequest(kCoffeeCup);
  // The weak pointer shows whether the first data source was destroyed.
  std::weak_ptr<RelatedIconsDataSource> firstSource = controller_->relatedIconsDataSource();
  // The operations are copied out, so their completion can still be watched after their data
  // source is gone.
  const auto operations = controller_->relatedIconsDataSource()->queue().operations();
  ASSERT_EQ(operations.size(), 1u);

  // The search window opens another icon: the first detail and its data source go away.
  openDetail(second, QSize(800, 900), true);
  // The first source is gone while its request is still held at the gate.
  EXPECT_TRUE(firstSource.expired());
  RelatedIconsDataSource& secondSource = *controller_->relatedIconsDataSource();
  waitForRequest(secondSource);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !secondSource.icons().empty(); }, kTimeoutMs));
  const auto secondIcons = secondSource.icons();
  // The second detail's artwork downloads finish before the log is cleared, so the log below shows
  // only what the released reply causes.
  imageStore_->downloadQueue().waitUntilAllOperationsAreFinished();

  service_.clearRequestLog();
  gate->open();
  // The first operation completes even though its data source is gone.
  ASSERT_TRUE(QTest::qWaitFor([&] { return operations[0]->isFinished(); }, kTimeoutMs));
  // Any handling the operation posted to the main queue runs here, before the checks.
  drainMainQueue();
  imageStore_->downloadQueue().waitUntilAllOperationsAreFinished();
  // Nothing of the first reply reached the second detail, and none of its artwork was fetched.
  EXPECT_EQ(secondSource.icons(), secondIcons);
  EXPECT_EQ(controller_->selectedIcon(), second);
  EXPECT_TRUE(service_.requests("/static/.*").empty());
}

TEST_F(RelatedIconsTest, ADataSourceReleasedBeforeItsReplyTellsNobody) {
  auto gate = gateRelated(kCoffeeCup, realReply(kCoffeeCup));
  auto source = RelatedIconsDataSource::make(iconWithID(kCoffeeCup), imageStore_);
  RecordingDelegate delegate;
  // The delegate lives on the stack and outlives the source.
  source->setDelegate(&delegate);
  source->load();
  waitForRelatedRequest(kCoffeeCup);
  const auto operations = source->queue().operations();
  ASSERT_EQ(operations.size(), 1u);
  std::weak_ptr<RelatedIconsDataSource> weak = source;
  // This drops the last owner; the expired check shows the queued operation does not keep the
  // source alive.
  source.reset();
  EXPECT_TRUE(weak.expired());

  service_.clearRequestLog();
  gate->open();
  ASSERT_TRUE(QTest::qWaitFor([&] { return operations[0]->isFinished(); }, kTimeoutMs));
  drainMainQueue();
  imageStore_->downloadQueue().waitUntilAllOperationsAreFinished();
  // The released reply produced neither a list notice nor any image notice, and it fetched no
  // artwork.
  EXPECT_EQ(delegate.listCalls, 0);
  EXPECT_TRUE(delegate.images.empty());
  EXPECT_TRUE(service_.requests("/static/.*").empty());
}

}  // namespace
}  // namespace Vexelworks
