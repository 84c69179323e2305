/*
 * Implements IconList's paging. makeOperation turns the search type into one of five page
 * requests. loadPage queues that request on a one-at-a-time queue and marks the list loading. The
 * request's completion moves to the main thread and calls pageCompleted, which records the outcome
 * (failure, error, HTTP status), appends the icons, decides hasMore, starts one artwork download
 * per received icon and then tells the delegate. Every reply holds the list only weakly, so a
 * reply that arrives after the list is gone does nothing. pasteboardItem builds an export item
 * from the export options current at the call.
 */
#include "app/service/iconlist/IconList.h"

#include "app/service/Action.h"
#include "app/service/auth/ErrorReporting.h"
#include "app/service/auth/TokenStore.h"
#include "app/service/export/ExportDefaults.h"
#include "app/service/RunOnMain.h"
#include "app/service/Logger.h"
#include "app/service/ServiceConfig.h"

#include <cstdio>

namespace Vexelworks {

namespace {

// Writes the line and its newline in one fwrite and flushes at once, so each request's trace
// appears immediately even when stdout is buffered.
void printLine(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Merges several lambdas into one callable that has all their call operators, so std::visit in
// makeOperation takes one lambda per SearchType alternative; the deduction guide below lets it be
// built from the lambdas without naming their types.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

IconList::IconList(SearchType searchType, std::shared_ptr<ImageStore> imageStore, std::shared_ptr<APIClient> api)
    : searchType_(std::move(searchType)),
      exportOptions_(exportOptionsFromDefaults()),
      zoomLevel_(ZoomLevel::defaultLevel()),
      api_(std::move(api)),
      queue_("IconList.pages"),
      imageStore_(std::move(imageStore)) {
  // With loading_, this keeps at most one page request running, so pages are appended in the order
  // they were requested.
  queue_.setMaxConcurrentOperationCount(1);
}

// Without a token nothing could be fetched, so the user is sent back to sign in through LogOut and
// the caller gets nullptr.
std::shared_ptr<IconList> IconList::make(SearchType searchType, std::shared_ptr<ImageStore> imageStore) {
  auto token = TokenStore(kAccessTokenAccount).getToken();
  if (!token) {
    const std::string message = "Access token was not available";
    log(message, "ERROR", "IconList", "IconList", __LINE__);
    reportErrorEvent(message);
    dispatch(Actions::LogOut{});
    return nullptr;
  }
  // Each list gets a new API client signed with the token just read; the overload below turns a
  // null client into a null list.
  return make(std::move(searchType), std::move(imageStore), APIClient::make(apiBaseURL(), *token));
}

std::shared_ptr<IconList> IconList::make(SearchType searchType, std::shared_ptr<ImageStore> imageStore,
                                         std::shared_ptr<APIClient> api) {
  // A null client gives no list, so every list that exists holds an api_.
  if (!api) return nullptr;
  // The constructor is private, so make_shared cannot reach it; the list must still be owned by a
  // shared_ptr, because loadPage relies on weak_from_this.
  return std::shared_ptr<IconList>(new IconList(std::move(searchType), std::move(imageStore), std::move(api)));
}

// Queued requests never run; a completion already under way holds the list only weakly and finds
// nothing.
IconList::~IconList() { queue_.cancelAllOperations(); }

// Each alternative builds its own request kind for the page. Creator and collection ids are sent
// as decimal text (creator 42 gives "42"), and every call prints a trace line that names the
// search.
std::shared_ptr<BaseIconsOperation> IconList::makeOperation(std::int64_t page) const {
  return std::visit(Overloaded{
                        [&](const SearchTypes::Search& search) -> std::shared_ptr<BaseIconsOperation> {
                          printLine("search: " + search.query);
                          return std::make_shared<SearchOperation>(api_, page, search.query);
                        },
                        [&](const SearchTypes::Creator& creator) -> std::shared_ptr<BaseIconsOperation> {
                          printLine("creator: " + std::to_string(creator.id));
                          return std::make_shared<CreatorIconsOperation>(api_, page, std::to_string(creator.id));
                        },
                        [&](const SearchTypes::Collection& collection) -> std::shared_ptr<BaseIconsOperation> {
                          printLine("collection: " + std::to_string(collection.id));
                          return std::make_shared<CollectionIconsOperation>(api_, page, std::to_string(collection.id));
                        },
                        [&](const SearchTypes::StarterPack&) -> std::shared_ptr<BaseIconsOperation> {
                          printLine("starter pack");
                          return std::make_shared<FreeIconsOperation>(api_, page);
                        },
                        [&](const SearchTypes::LatestIcons&) -> std::shared_ptr<BaseIconsOperation> {
                          printLine("latest icons");
                          return std::make_shared<RecentIconsOperation>(api_, page);
                        },
                    },
                    searchType_);
}

void IconList::loadPage(std::int64_t page) {
  // A call made while a request is under way is dropped; the caller asks again after the delegate
  // hears of the page.
  if (loading_) return;
  auto operation = makeOperation(page);
  // The latest uploads report no total: only an empty or failed page ends them.
  const bool stopAtTotal = !std::holds_alternative<SearchTypes::LatestIcons>(searchType_);
  std::weak_ptr<IconList> weak = weak_from_this();
  // Held weakly so the block does not keep its own operation alive; when the operation is already
  // gone the status reads as 0.
  std::weak_ptr<BaseIconsOperation> weakOperation = operation;
  operation->setQueryCompletionBlock([weak, weakOperation, page, stopAtTotal](std::optional<std::vector<IconPtr>> icons,
                                                                              std::int64_t total,
                                                                              std::optional<vx::Error> error) {
    // Arrives on the session's thread, after the operation noted the status; the list changes
    // on the main thread only.
    const auto running = weakOperation.lock();
    // The status is read on the session thread, before the move to main, because the operation may
    // be gone by the time the main queue runs.
    const int status = running ? running->statusCode() : 0;
    runOnMain([weak, page, stopAtTotal, icons = std::move(icons), total, error = std::move(error), status]() mutable {
      if (auto self = weak.lock()) {
        self->pageCompleted(page, stopAtTotal, std::move(icons), total, std::move(error), status);
      }
    });
  });
  // Set before the request is queued: its completion (which clears it) can never come first.
  loading_ = true;
  queue_.addOperation(operation);
}

void IconList::pageCompleted(std::int64_t page, bool stopAtTotal, std::optional<std::vector<IconPtr>> icons,
                             std::int64_t total, std::optional<vx::Error> error, int status) {
  // Every reply, failed or not, clears loading_ so the next loadPage goes through. A missing icon
  // vector counts as failure, and the error is kept only then, so a success clears the previous
  // failure's error.
  loading_ = false;
  lastPageFailed_ = !icons.has_value();
  lastPageError_ = lastPageFailed_ ? std::move(error) : std::nullopt;
  lastPageStatus_ = status;
  if (!icons) {
    // A failed page ends paging, and nextPage_ is not advanced, so nextPage() still names the page
    // that failed.
    hasMore_ = false;
  } else {
    nextPage_ = page + 1;
    allIcons_.insert(allIcons_.end(), icons->begin(), icons->end());
    resultCount_ = total;
    // Example: total 45 with pages of 20 icons; after page 3 the list holds 60 ≥ 45 and paging
    // stops. Nothing ever sets hasMore_ back to true.
    if (stopAtTotal && static_cast<std::int64_t>(allIcons_.size()) >= total) hasMore_ = false;
    // A page without icons is past the end, whatever the total says: asking for the next one
    // would only bring another empty page, and a grid shorter than its window would keep
    // asking. The latest uploads, which report no total, end here too.
    if (icons->empty()) hasMore_ = false;
    // Only the new page's icons are downloaded, after they have been appended.
    downloadArtwork(*icons);
  }
  // The delegate is told only after every field is updated, so it reads the list in its new state,
  // failed pages included.
  if (auto delegate = delegate_.lock()) delegate->iconListDidLoadPage(*this, page);
}

void IconList::downloadArtwork(const std::vector<IconPtr>& icons) {
  // Without an image store the list still pages, but no artwork is fetched.
  if (!imageStore_) return;
  for (const auto& icon : icons) {
    // No look at the cache first: an icon that arrives again is downloaded again.
    auto operation = imageStore_->makeDownloadOperation(icon);
    // The store's own completion path caches the artwork and notifies the store's subscribers; the
    // empty block means nothing here waits on it.
    operation->setDownloadCompletionBlock(imageStore_->didDownloadBlock(operation, [] {}));
    imageStore_->downloadQueue().addOperation(operation);
  }
}

std::optional<IconPasteboardItem> IconList::pasteboardItem(const IconPtr& icon,
                                                           std::optional<PasteboardType> type) const {
  if (!icon) return std::nullopt;
  // The options are read at call time, so an item made after setExportOptions uses the new colour,
  // type and size.
  return IconPasteboardItem(icon, imageStore_, exportOptions_->color(), type.value_or(exportOptions_->type()),
                            exportOptions_->size());
}

}  // namespace Vexelworks
