/*
 * Tests IconList paging against the development service that SignInFixture runs. Each test makes a
 * list through makeList, which shares one image store, an APIClient holding the demo token and a
 * RecordingListDelegate. It then asks for pages and serves the main run loop until the delegate
 * has heard of them. The service's request log, faults and held replies show how many requests
 * went out and with which page numbers. They also show what the list reports afterwards through
 * nextPage, hasMore, loading, resultCount and icons, on full pages, empty pages and failures. The
 * last tests cover a list made from the stored token and the pasteboard items a list builds.
 */
#include "app/service/iconlist/IconList.h"

#include "app/service/auth/TokenStore.h"
#include "app/service/auth/SignInTestSupport.h"

#include <gtest/gtest.h>

namespace Vexelworks {
namespace {

using namespace std::chrono_literals;
using vx::devservice::Fault;

// Keeps each page number the list reports, in order, and the list's loading() at each report.
class RecordingListDelegate : public IconListDelegate {
 public:
  void iconListDidLoadPage(IconList& list, std::int64_t page) override {
    pages.push_back(page);
    // Once any report arrives off the main thread, onMain stays false for the rest of the test.
    onMain = onMain && vx::DispatchQueue::isMainThread();
    loadingWhenCalled.push_back(list.loading());
  }
  std::vector<std::int64_t> pages;
  std::vector<bool> loadingWhenCalled;
  bool onMain = true;
};

class IconListTest : public test::SignInFixture {
 protected:
  void SetUp() override {
    SignInFixture::SetUp();
    imageStore_ = ImageStore::make();
    delegate_ = std::make_shared<RecordingListDelegate>();
    api_ = APIClient::make(
        base_, AccessToken{std::string(vx::devservice::kDemoTokenKey), std::string(vx::devservice::kDemoTokenSecret)});
  }

  // The delegate is set before any load, so no page report can be missed; a passed client replaces
  // the fixture's.
  std::shared_ptr<IconList> makeList(SearchType type, std::shared_ptr<APIClient> api = nullptr) {
    auto list = IconList::make(std::move(type), imageStore_, api ? api : api_);
    list->setDelegate(delegate_);
    return list;
  }

  // Asks for the next page and serves the main queue until the delegate heard of it.
  void loadNext(IconList& list) {
    // The count is taken before the request, so a list that never reports a page fails on the 15
    // second limit instead of passing on an older report.
    const auto before = delegate_->pages.size();
    list.loadPage(list.nextPage());
    ASSERT_TRUE(vx::RunLoop::runUntil([&] { return delegate_->pages.size() > before; }, 15s));
  }

  std::shared_ptr<ImageStore> imageStore_;
  std::shared_ptr<RecordingListDelegate> delegate_;
  std::shared_ptr<APIClient> api_;
};

TEST_F(IconListTest, TwoLoadPageCallsInARowSendOneRequest) {
  auto list = makeList(SearchTypes::StarterPack{});
  EXPECT_EQ(list->nextPage(), 1);
  EXPECT_TRUE(list->hasMore());
  EXPECT_FALSE(list->loading());
  // This first call puts the list into loading. The second loadPage(1) and the loadPage(2) below
  // are made while page 1 is still in flight.
  list->loadPage(1);
  EXPECT_TRUE(list->loading());
  list->loadPage(1);
  list->loadPage(2);
  ASSERT_TRUE(vx::RunLoop::runUntil([&] { return !delegate_->pages.empty(); }));
  // Only page 1 was reported, so the repeated calls made during the load added no page of their
  // own; at 24 icons a page, nextPage moves to 2.
  EXPECT_EQ(delegate_->pages, std::vector<std::int64_t>{1});
  EXPECT_EQ(list->nextPage(), 2);
  EXPECT_EQ(list->icons().size(), 24u);
  // Page 2 asked for now goes through the list's one queue after anything the repeated calls
  // could have put there, and its page comes after theirs: up to it, one request, one page.
  list->loadPage(2);
  ASSERT_TRUE(vx::RunLoop::runUntil([&] { return delegate_->pages.back() == 2; }));
  EXPECT_EQ(delegate_->pages, (std::vector<std::int64_t>{1, 2}));
  // Exactly two requests, for pages 1 and 2, so neither call made during the load sent one.
  const auto requests = service_.requests("/macos/icons");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].queryValue("page"), "1");
  EXPECT_EQ(requests[1].queryValue("page"), "2");
  EXPECT_TRUE(delegate_->onMain);
  // Both entries are false: loading() is already cleared by the time the delegate hears of a page.
  EXPECT_EQ(delegate_->loadingWhenCalled, (std::vector<bool>{false, false}));
  EXPECT_EQ(list->icons().size(), 48u);
}

TEST_F(IconListTest, PagingStopsAtTheTotalAndEveryNewIconIsDownloadedOnce) {
  auto list = makeList(SearchTypes::StarterPack{});
  // The guard stops the loop after ten pages, so a list that never ends fails the test instead of
  // hanging.
  int guard = 0;
  while (list->hasMore() && guard++ < 10) loadNext(*list);
  // The starter pack's total of 72 at 24 icons a page gives three pages, and nextPage is left at
  // 4.
  EXPECT_EQ(delegate_->pages, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(list->resultCount(), 72);
  EXPECT_EQ(list->icons().size(), 72u);
  EXPECT_EQ(list->allIcons().front()->id, list->icons().front()->id);
  EXPECT_FALSE(list->hasMore());
  EXPECT_EQ(list->nextPage(), 4);
  EXPECT_EQ(service_.requests("/macos/icons").size(), 3u);
  // Every icon's artwork lands in the image store.
  ASSERT_TRUE(vx::RunLoop::runUntil([&] { return imageStore_->svgCache().count() == 72; }, 30s))
      << imageStore_->svgCache().count();
  EXPECT_EQ(service_.requests("/static/.*").size(), 72u);
}

TEST_F(IconListTest, ASearchWhoseTotalIsReachedOnItsFirstPageStopsThere) {
  auto list = makeList(SearchTypes::Search{"arrow"});
  // The list prints its search type on stdout, so the output is captured to check for the "search:
  // arrow" line.
  testing::internal::CaptureStdout();
  loadNext(*list);
  const auto output = testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("search: arrow\n"), std::string::npos) << output;
  EXPECT_FALSE(list->hasMore());
  EXPECT_EQ(static_cast<std::int64_t>(list->icons().size()), list->resultCount());
  EXPECT_GE(list->resultCount(), 4);

  auto empty = makeList(SearchTypes::Search{"zzz-nothing-matches"});
  loadNext(*empty);
  EXPECT_TRUE(empty->icons().empty());
  EXPECT_EQ(empty->resultCount(), 0);
  EXPECT_FALSE(empty->hasMore());
  // Two different lists each report page 1, which gives {1, 1}; a search with no matches still
  // reports its page, with a total of 0.
  EXPECT_EQ(delegate_->pages, (std::vector<std::int64_t>{1, 1}));
}

TEST_F(IconListTest, EachSearchTypeAsksForItsOwnIconSet) {
  struct Case {
    SearchType type;
    std::string path;
    std::string line;
  } cases[] = {
      {SearchTypes::Search{"cup"}, "/macos/search/icons", "search: cup"},
      {SearchTypes::Creator{101}, "/macos/creator/101/icons", "creator: 101"},
      {SearchTypes::Collection{2001}, "/macos/collection/2001/icons", "collection: 2001"},
      {SearchTypes::StarterPack{}, "/macos/icons", "starter pack"},
      {SearchTypes::LatestIcons{}, "/icons/recent_uploads", "latest icons"},
  };
  for (const auto& c : cases) {
    // Clearing the log makes each case count only its own request.
    service_.clearRequestLog();
    auto list = makeList(c.type);
    testing::internal::CaptureStdout();
    loadNext(*list);
    const auto output = testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find(c.line + "\n"), std::string::npos) << output;
    const auto requests = service_.requests(c.path);
    ASSERT_EQ(requests.size(), 1u) << c.path;
    EXPECT_EQ(requests[0].queryValue("page"), "1");
    EXPECT_FALSE(list->icons().empty()) << c.path;
  }
}

TEST_F(IconListTest, TheLatestUploadsDoNotStopOnTheCountButAskOnceForTheEmptyPageThenStop) {
  auto list = makeList(SearchTypes::LatestIcons{});
  // The recent uploads reply carries no total, so resultCount stays 0 and hasMore stays true after
  // every full page.
  for (int page = 1; page <= 3; ++page) {
    loadNext(*list);
    EXPECT_TRUE(list->hasMore()) << "after page " << page;
    EXPECT_EQ(list->resultCount(), 0) << "the reply has no total";
  }
  EXPECT_EQ(list->icons().size(), 72u);
  // What a grid shorter than its window does: ask for the next page while there may be one.
  int guard = 0;
  while (list->hasMore() && guard++ < 10) loadNext(*list);
  EXPECT_FALSE(list->hasMore());
  EXPECT_EQ(list->icons().size(), 72u);
  EXPECT_EQ(list->nextPage(), 5);
  EXPECT_EQ(delegate_->pages, (std::vector<std::int64_t>{1, 2, 3, 4}));
  const auto requests = service_.requests("/icons/recent_uploads");
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests.back().queryValue("page"), "4");
}

TEST_F(IconListTest, AFailedPageEndsTheLatestUploads) {
  auto list = makeList(SearchTypes::LatestIcons{});
  loadNext(*list);
  ASSERT_TRUE(list->hasMore());
  // With page 2 failing, paging ends, nextPage stays at 2 and the 24 icons of page 1 are kept. The
  // delegate is still told of page 2.
  service_.setFault("/icons/recent_uploads", Fault::withStatus(500));
  loadNext(*list);
  EXPECT_FALSE(list->hasMore());
  EXPECT_EQ(list->nextPage(), 2);
  EXPECT_EQ(list->icons().size(), 24u);
  EXPECT_EQ(delegate_->pages, (std::vector<std::int64_t>{1, 2}));
}

TEST_F(IconListTest, APageWithoutIconsEndsThePagingForEverySearchType) {
  // Page 50 is past the end of every set; the sets with a total still report it.
  struct Case {
    SearchType type;
    std::string path;
    std::int64_t total;
  } cases[] = {
      {SearchTypes::Search{"cup"}, "/macos/search/icons", -1},
      {SearchTypes::Creator{101}, "/macos/creator/101/icons", -1},
      {SearchTypes::Collection{2001}, "/macos/collection/2001/icons", -1},
      {SearchTypes::StarterPack{}, "/macos/icons", 72},
      {SearchTypes::LatestIcons{}, "/icons/recent_uploads", 0},
  };
  for (const auto& c : cases) {
    service_.clearRequestLog();
    delegate_->pages.clear();
    auto list = makeList(c.type);
    // A first load of page 50 shows that an empty page ends paging even when the list has no icons
    // at all; nextPage becomes 51.
    list->loadPage(50);
    ASSERT_TRUE(vx::RunLoop::runUntil([&] { return !delegate_->pages.empty(); }, 15s)) << c.path;
    EXPECT_TRUE(list->icons().empty()) << c.path;
    EXPECT_FALSE(list->hasMore()) << c.path;
    EXPECT_FALSE(list->loading()) << c.path;
    EXPECT_EQ(list->nextPage(), 51) << c.path;
    // A total of -1 marks the sets whose size only has to be positive; the starter pack's is 72
    // and the recent uploads have none, which gives 0.
    if (c.total >= 0) {
      EXPECT_EQ(list->resultCount(), c.total) << c.path;
    } else {
      EXPECT_GT(list->resultCount(), 0) << c.path << ": the total is still that of the set";
    }
    EXPECT_EQ(delegate_->pages, std::vector<std::int64_t>{50}) << c.path;
    EXPECT_EQ(service_.requests(c.path).size(), 1u) << c.path;
  }
}

TEST_F(IconListTest, AFailedPageEndsThePagingKeepsTheIconsAndStillTellsTheDelegate) {
  auto list = makeList(SearchTypes::StarterPack{});
  loadNext(*list);
  ASSERT_EQ(list->icons().size(), 24u);
  service_.setFault("/macos/icons", Fault::withStatus(503));
  loadNext(*list);
  EXPECT_EQ(delegate_->pages, (std::vector<std::int64_t>{1, 2}));
  EXPECT_FALSE(list->hasMore());
  EXPECT_FALSE(list->loading());
  EXPECT_EQ(list->icons().size(), 24u);
  EXPECT_EQ(list->nextPage(), 2);
  // The total from page 1 survives the failed page 2.
  EXPECT_EQ(list->resultCount(), 72);
}

TEST_F(IconListTest, AnAPIThatCannotBeReachedFailsTheListWithoutLeavingItLoading) {
  // A port nothing listens on: the request fails at once.
  auto unreachable = APIClient::make(*vx::URL::parse("http://127.0.0.1:1"), api_->accessToken());
  auto list = makeList(SearchTypes::StarterPack{}, unreachable);
  loadNext(*list);
  EXPECT_FALSE(list->loading());
  EXPECT_FALSE(list->hasMore());
  EXPECT_EQ(delegate_->pages, std::vector<std::int64_t>{1});
}

TEST_F(IconListTest, AListThatIsGoneIgnoresItsLateReply) {
  // The reply waits at the service until the list is gone.
  service_.setFault("/macos/icons", Fault::held());
  auto list = makeList(SearchTypes::StarterPack{});
  list->loadPage(1);
  ASSERT_TRUE(service_.waitForRequests(1));
  // The fixture still owns the delegate after the list is gone, so any late report would show up
  // in pages.
  list.reset();
  service_.clearFaults();
  // The reply comes (released again until the transfer is over), and what it brought to the
  // main queue has run.
  ASSERT_TRUE(vx::RunLoop::runUntil([&] {
    // Held requests are released again on each pass until the session has no transfer left.
    service_.releaseHeldRequests();
    return api_->session()->tasksInFlight() == 0;
  }));
  ASSERT_TRUE(waitUntilDelivered(api_->session()));
  EXPECT_TRUE(delegate_->pages.empty());
}

TEST_F(IconListTest, WithoutAStoredTokenNoListIsMadeAndTheUserIsSignedOut) {
  // Without a client argument the list takes the token from TokenStore. None is stored, so make
  // returns null, logs and records the error, and sends one LogOut action.
  auto list = IconList::make(SearchTypes::StarterPack{}, imageStore_);
  EXPECT_EQ(list, nullptr);
  EXPECT_TRUE(logged("ERROR [ERROR] IconList.IconList[") && logged("Access token was not available"));
  EXPECT_EQ(eventMessages(), std::vector<std::string>{"Access token was not available"});
  EXPECT_EQ(test::ActionRecorder::shared().actionsOf<Actions::LogOut>().size(), 1u);

  // Once the token is saved, the same make succeeds with the fixture's token and base URL.
  TokenStore().saveToken(api_->accessToken());
  auto signedIn = IconList::make(SearchTypes::Search{"cup"}, imageStore_);
  ASSERT_NE(signedIn, nullptr);
  EXPECT_EQ(signedIn->api()->accessToken(), api_->accessToken());
  EXPECT_EQ(signedIn->api()->url(), base_) << "the API base URL";
  signedIn->setDelegate(delegate_);
  loadNext(*signedIn);
  EXPECT_FALSE(signedIn->icons().empty());
}

TEST_F(IconListTest, PasteboardItemsCarryTheListsExportOptions) {
  auto list = makeList(SearchTypes::StarterPack{});
  EXPECT_EQ(list->zoomLevel(), ZoomLevel::defaultLevel());
  loadNext(*list);
  // A null icon gives no pasteboard item.
  EXPECT_FALSE(list->pasteboardItem(nullptr, std::nullopt).has_value());
  list->setExportOptions(std::make_shared<const ExportOptions>(Color::fromHex("FF0000"), PasteboardType::png, 600));
  const auto icon = list->icons().front();
  // With no type given, the item takes the list's export options: red, PNG and size 600, on the
  // list's image store.
  auto item = list->pasteboardItem(icon, std::nullopt);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->icon(), icon);
  EXPECT_EQ(item->type(), PasteboardType::png);
  EXPECT_EQ(item->size(), 600);
  EXPECT_EQ(item->color().hexString(), "FF0000");
  EXPECT_EQ(item->imageStore(), imageStore_);
  // A type passed in replaces the export options' type.
  EXPECT_EQ(list->pasteboardItem(icon, PasteboardType::svg)->type(), PasteboardType::svg);
}

}  // namespace
}  // namespace Vexelworks
