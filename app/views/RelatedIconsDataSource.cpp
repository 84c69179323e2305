/*
 * Fetches the icons related to one icon and serves them as one section of the detail grid. load()
 * puts a request on a private operation queue. The reply comes back on the main thread, where
 * didLoad() puts the opened icon first, keeps the collection for the header text and starts the
 * artwork downloads. Each download's completion tells the delegate which item to redraw. Until
 * icons arrive, the section shows a single loading cell and no header. Afterwards it shows square
 * icon cells. Every callback holds only weak references, so it does nothing once the data source
 * is gone.
 */
#include "app/views/RelatedIconsDataSource.h"

#include "app/service/Action.h"
#include "app/service/auth/ErrorReporting.h"
#include "app/service/auth/TokenStore.h"
#include "app/service/RunOnMain.h"
#include "app/service/Logger.h"
#include "app/service/ServiceConfig.h"
#include "app/views/Drawing.h"
#include "app/views/IconCollectionViewCell.h"
#include "app/views/LoadingCell.h"
#include "app/views/RelatedIconsHeader.h"

#include <QLabel>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace Vexelworks {

// Only plain digits are accepted, so "", "12a" or "-5" give none. from_chars then also rejects a
// value too large for int64, such as twenty nines.
std::optional<std::int64_t> decimalIconID(std::string_view id) {
  if (id.empty()) return std::nullopt;
  if (!std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), value);
  if (error != std::errc() || end != id.data() + id.size()) return std::nullopt;
  return value;
}

std::shared_ptr<RelatedIconsDataSource> RelatedIconsDataSource::make(IconPtr initialIcon,
                                                                     std::shared_ptr<ImageStore> imageStore) {
  // Without an icon or a store the result is null. The object is always owned by a shared_ptr,
  // which weak_from_this in load() and downloadArtwork() needs.
  if (!initialIcon || !imageStore) return nullptr;
  return std::shared_ptr<RelatedIconsDataSource>(
      new RelatedIconsDataSource(std::move(initialIcon), std::move(imageStore)));
}

// The parameter is copied into initialIcon_ and moved into selectedIcon_, so both start as the
// opened icon.
RelatedIconsDataSource::RelatedIconsDataSource(IconPtr initialIcon, std::shared_ptr<ImageStore> imageStore)
    : initialIcon_(initialIcon),
      selectedIcon_(std::move(initialIcon)),
      queue_("RelatedIconsDataSource"),
      imageStore_(std::move(imageStore)) {}

// Pending requests are dropped. Any completion already queued finds its weak pointer expired.
RelatedIconsDataSource::~RelatedIconsDataSource() { queue_.cancelAllOperations(); }

void RelatedIconsDataSource::load() {
  auto token = TokenStore(kAccessTokenAccount).getToken();
  // With no token, the failure is logged and reported and the user is logged out. No request is
  // made, icons_ stays empty and the section keeps its loading cell.
  if (!token) {
    const std::string message = "Access token was not available";
    log(message, "ERROR", "load()", "RelatedIconsDataSource", __LINE__);
    reportErrorEvent(message);
    dispatch(Actions::LogOut{});
    return;
  }
  api_ = APIClient::make(apiBaseURL(), *token);
  const auto iconID = decimalIconID(initialIcon_->id);
  // A client that could not be made, or an id that is not decimal, ends the load here with only a
  // log entry.
  if (!api_ || !iconID) {
    log("Cannot ask for icons related to icon \"" + initialIcon_->id + "\": its id is not a decimal number", "ERROR",
        "load()", "RelatedIconsDataSource", __LINE__);
    return;
  }
  auto operation = std::make_shared<RelatedIconsOperation>(api_, *iconID);
  std::weak_ptr<RelatedIconsDataSource> weakSelf = weak_from_this();
  std::weak_ptr<RelatedIconsOperation> weakOperation = operation;
  // The operation is captured weakly so that its own completion block does not keep it alive, and
  // the data source is captured weakly so that a pending request does not keep it alive.
  operation->setQueryCompletionBlock(
      [weakSelf, weakOperation](std::optional<std::vector<IconPtr>> icons, std::int64_t, std::optional<vx::Error>) {
        // On the session's thread: read what the operation kept, touch nothing of ours here.
        std::shared_ptr<const Collection> collection;
        if (auto operation = weakOperation.lock()) collection = operation->collection();
        // The total count and the error are dropped here; a missing list reaches didLoad() as
        // none.
        runOnMain([weakSelf, icons = std::move(icons), collection = std::move(collection)]() mutable {
          if (auto self = weakSelf.lock()) self->didLoad(std::move(icons), std::move(collection));
        });
      });
  queue_.addOperation(operation);
}

void RelatedIconsDataSource::didLoad(std::optional<std::vector<IconPtr>> icons,
                                     std::shared_ptr<const Collection> collection) {
  if (icons) {
    std::vector<IconPtr> list;
    // One extra slot holds the opened icon, which always comes first; 8 related icons give 9
    // items.
    list.reserve(icons->size() + 1);
    list.push_back(initialIcon_);
    list.insert(list.end(), icons->begin(), icons->end());
    icons_ = std::move(list);
    collection_ = std::move(collection);
  } else {
    // A failed request leaves the list empty, so the section goes back to its loading cell.
    icons_.clear();
  }
  // The downloads run after the list is replaced and before the delegate hears of it; with an
  // empty list no download starts.
  downloadArtwork();
  if (delegate_ != nullptr) delegate_->relatedIconsDidLoad();
}

void RelatedIconsDataSource::downloadArtwork() {
  std::weak_ptr<RelatedIconsDataSource> weakSelf = weak_from_this();
  for (std::size_t i = 0; i < icons_.size(); ++i) {
    // Every entry is fetched again, cached or not: the store keeps the newest artwork.
    auto operation = imageStore_->makeDownloadOperation(icons_[i]);
    // Item i of this section matches entry i of icons_, the same order cellForItemAt uses.
    const IndexPath path{section_, static_cast<int>(i)};
    operation->setDownloadCompletionBlock(imageStore_->didDownloadBlock(operation, [weakSelf, path] {
      // The store runs this on the main queue once the artwork is stored.
      auto self = weakSelf.lock();
      if (self && self->delegate_ != nullptr) self->delegate_->relatedIconImageDidLoad(path);
    }));
    imageStore_->downloadQueue().addOperation(operation);
  }
}

QString RelatedIconsDataSource::headerText() const {
  // With a collection the header names it; otherwise it names the creator of the opened icon.
  if (collection_) return QString::fromStdString("More from " + collection_->name + " collection");
  return QString::fromStdString("More by " + initialIcon_->creator->name);
}

int RelatedIconsDataSource::numberOfItemsInSection(CollectionView&, int) {
  // An empty list still reports one item: the loading cell.
  return icons_.empty() ? 1 : static_cast<int>(icons_.size());
}

CollectionViewCell* RelatedIconsDataSource::cellForItemAt(CollectionView& view, const IndexPath& indexPath) {
  // A negative item is clamped to 0; an item past the end gets the loading cell.
  const auto item = static_cast<std::size_t>(std::max(0, indexPath.item));
  if (icons_.empty() || item >= icons_.size()) {
    return view.dequeueReusableCell(LoadingCell::nibName, indexPath);
  }
  // The cast relies on this reuse identifier giving an IconCollectionViewCell.
  auto* cell = static_cast<IconCollectionViewCell*>(
      view.dequeueReusableCell(IconCollectionViewCell::reuseIdentifier, indexPath));
  // Black artwork: the cell tints it when it draws.
  cell->setArtwork(*imageStore_, *icons_[item], kCellImageSize);
  cell->update();
  cell->setIconColor(iconColor_);
  return cell;
}

CollectionReusableView* RelatedIconsDataSource::viewForSupplementaryElementOfKind(CollectionView& view,
                                                                                  const std::string& kind,
                                                                                  const IndexPath& indexPath) {
  auto* header = static_cast<RelatedIconsHeader*>(
      view.dequeueReusableSupplementaryView(kind, RelatedIconsHeader::nibName, indexPath));
  if (header->headerField != nullptr) header->headerField->setText(headerText());
  return header;
}

std::optional<double> RelatedIconsDataSource::heightForHeaderInSection(CollectionView&, CollectionViewLayout&, int) {
  // The header is 0 high, and so hidden, while the list is empty.
  return icons_.empty() ? 0.0 : kHeaderHeight;
}

std::optional<int> RelatedIconsDataSource::numberOfColumnsInSection(CollectionView& view, CollectionViewLayout&, int) {
  if (icons_.empty()) return 1;
  const double width = view.viewport()->width();
  // A grid 3.5 column widths wide gives 3 columns, which are then capped at kMaxColumns.
  const double fit = std::floor(std::max(0.0, width) / kColumnWidth);
  // A grid narrower than one column still shows its icons, in one column.
  return std::clamp(static_cast<int>(std::min<double>(fit, kMaxColumns)), 1, kMaxColumns);
}

std::optional<double> RelatedIconsDataSource::heightForItemAt(CollectionView&, CollectionViewLayout&,
                                                              const IndexPath&) {
  // Only the loading cell has a fixed height. Icon items return 0 here and take their size from
  // the 1:1 ratio that aspectRatioForItemAt returns.
  return icons_.empty() ? kLoadingCellHeight : 0.0;
}

std::optional<QSizeF> RelatedIconsDataSource::aspectRatioForItemAt(CollectionView&, CollectionViewLayout&,
                                                                   const IndexPath&) {
  return icons_.empty() ? QSizeF(0, 0) : QSizeF(1, 1);
}

void RelatedIconsDataSource::didSelectItemsAt(CollectionView&, const std::set<IndexPath>& indexPaths) {
  if (indexPaths.empty()) return;
  // Only the first path in the set's order counts.
  const int item = indexPaths.begin()->item;
  // A click on the loading cell, or on a stale item, leaves the selection as it was.
  if (item < 0 || static_cast<std::size_t>(item) >= icons_.size()) return;
  selectedIcon_ = icons_[static_cast<std::size_t>(item)];
}

}  // namespace Vexelworks
