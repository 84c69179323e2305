/*
 * Drives the icon grid. It builds the grid through the interface registry, becomes its delegate,
 * and attaches a data source made from the IconList. Page loads reload the grid, and scrolling,
 * resizing, relayout and page loads each ask for the next page near the bottom. Delegate callbacks
 * lay out square items in columns set by the zoom level, and fetch artwork for cells that appear
 * without an image. Copy, the context menu and drag usage records all go through the icon-actions
 * factory or the action dispatcher. registerInterface must run before loadView, because only its
 * factory sets collectionView.
 */
#include "app/views/IconCollectionViewController.h"

#include "app/qt/ActionRouter.h"
#include "app/qt/InterfaceRegistry.h"
#include "app/service/Action.h"
#include "app/service/export/ExportDefaults.h"
#include "app/service/Logger.h"
#include "app/service/Palette.h"
#include "app/views/CellInterfaces.h"
#include "app/views/Drawing.h"
#include "app/views/IconActionsProvider.h"
#include "app/views/IconCollectionFooterView.h"
#include "app/views/IconCollectionViewCell.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Error.h"

#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QMouseEvent>

#include <cmath>

namespace Vexelworks {

namespace {
constexpr const char* kFile = "IconCollectionViewController";
constexpr const char* kDragEndFunction = "collectionView(_:draggingSession:didEndAt:with:draggedIndexPaths:)";
}  // namespace

IconCollectionViewController::IconCollectionViewController()
    : ViewController(nibName),
      zoomLevel_(ZoomLevel::defaultLevel()),
      exportOptions_(exportOptionsFromDefaults()),
      menuPresenter_(
          [](QMenu& menu, QWidget& cell, const QPoint& position) { menu.exec(cell.mapToGlobal(position)); }) {
  // Routes the "copy:" action to copy, with the sender it came from.
  setActionHandler("copy:", [this](QObject* sender) { copy(sender); });
}

IconCollectionViewController::~IconCollectionViewController() {
  // The grid may outlive this controller for a moment (deleted later with its window); it must
  // not call back into it.
  if (collectionView != nullptr) {
    collectionView->setDelegate(nullptr);
    collectionView->setDataSource(nullptr);
  }
}

// The factory sets collectionView only when its owner is this class. Without that, loadView stops
// with a fatal error.
void IconCollectionViewController::registerInterface() {
  registerCellInterfaces();
  InterfaceRegistry::shared().registerInterface(nibName, [](QObject* owner) -> QWidget* {
    auto* grid = new CollectionView;
    grid->setObjectName(QStringLiteral("IconCollectionView"));
    grid->setFocusPolicy(Qt::StrongFocus);
    if (auto* controller = dynamic_cast<IconCollectionViewController*>(owner)) controller->collectionView = grid;
    return grid;
  });
}

void IconCollectionViewController::loadView() {
  ViewController::loadView();
  if (collectionView == nullptr) vx::fatalError("IconCollectionViewController: the interface has no grid view");
  CollectionView& grid = *collectionView;
  grid.registerClass<IconCollectionViewCell>(IconCollectionViewCell::reuseIdentifier);
  grid.registerSupplementaryNib(IconCollectionFooterView::nibName, CollectionViewLayoutElementKind::SectionFooter,
                                IconCollectionFooterView::nibName);
  grid.setDelegate(this);
  grid.setAllowsSelection(true);
  grid.setAllowsMultipleSelection(false);
  grid.setBackgroundColor(toQColor(Palette::backgroundGrey));
  grid.setCollectionViewLayout(std::make_unique<CollectionViewColumnLayout>());
  // setIconList may have run before the view loaded, so a data source made then is attached here.
  if (dataSource_) grid.setDataSource(dataSource_.get());
}

void IconCollectionViewController::setIconList(std::shared_ptr<IconList> list) {
  iconList_ = std::move(list);
  // The old data source lives until the function returns, after the grid has been switched to the
  // new one. This keeps the grid from ever holding a pointer to a destroyed source. A null list
  // leaves dataSource_ null, and the grid gets nullptr.
  auto previous = std::move(dataSource_);
  if (iconList_) dataSource_ = std::make_unique<IconListDataSource>(iconList_);
  if (collectionView != nullptr) collectionView->setDataSource(dataSource_.get());
}

void IconCollectionViewController::setExportOptions(std::shared_ptr<const ExportOptions> options) {
  // A null options pointer is ignored, and the previous options stay.
  if (options) exportOptions_ = std::move(options);
}

IconPtr IconCollectionViewController::selectedIcon() const {
  if (!iconList_ || collectionView == nullptr) return nullptr;
  // Multiple selection is off, so this is at most one index path.
  const auto selected = collectionView->sortedIndexPathsForSelectedItems();
  if (selected.empty()) return nullptr;
  return IconListDataSource::icon(*iconList_, selected.front());
}

void IconCollectionViewController::showIconDetail() {
  if (!selectedIcon()) return;
  ActionRouter::sendAction("showIconDetail:", nullptr, this, collectionView);
}

bool IconCollectionViewController::keyDown(QKeyEvent* event) {
  // Return and Space are consumed even when nothing is selected. In that case showIconDetail sends
  // nothing.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Space) {
    showIconDetail();
    return true;
  }
  if (event->matches(QKeySequence::Copy)) {
    copy(collectionView);
    return true;
  }
  return ViewController::keyDown(event);
}

void IconCollectionViewController::copy(QObject* sender) {
  const IconPtr icon = selectedIcon();
  if (!icon) return;
  // iconList_ is not null here, because selectedIcon returns an icon only when a list exists.
  auto actions = makeIconActions(icon, exportOptions_, iconList_->imageStore());
  if (actions) actions->copy(sender);
}

void IconCollectionViewController::iconListDidLoadPage(IconList&, std::int64_t page) {
  if (collectionView == nullptr) return;
  // Page 1 starts a fresh list, so the old selection and scroll position no longer apply.
  if (page == 1) {
    collectionView->deselectAllItems(false);
    collectionView->scrollToTop(false);
  }
  collectionView->reloadData();
  // A reloaded page may still not fill the viewport. Checking again here keeps pages loading until
  // it does or no more remain.
  loadMoreIfNeeded();
}

void IconCollectionViewController::relayout(const ZoomLevel& level) {
  zoomLevel_ = level;
  if (collectionView == nullptr) return;
  // After a zoom change, the layout is rebuilt and the selected item is scrolled back into view.
  collectionView->reloadLayout(false, CollectionViewScrollPosition::scrollToVisible);
  loadMoreIfNeeded();
  const auto selected = collectionView->sortedIndexPathsForSelectedItems();
  if (!selected.empty()) {
    collectionView->scrollItem(selected.front(), CollectionViewScrollPosition::scrollToVisible, false);
  }
}

void IconCollectionViewController::reloadVisibleItems() {
  if (collectionView == nullptr) return;
  // The selection is read before reloadData, which may clear it. If there was none, the first
  // visible item is selected instead.
  const auto remembered = collectionView->sortedIndexPathsForSelectedItems();
  collectionView->reloadData();
  collectionView->reloadLayout(false, CollectionViewScrollPosition::scrollToVisible);
  if (!remembered.empty()) {
    collectionView->selectItems(std::set<IndexPath>(remembered.begin(), remembered.end()), false,
                                CollectionViewScrollPosition::noScroll);
    return;
  }
  const auto visible = collectionView->indexPathsForVisibleItems();  // a set: ascending already
  if (!visible.empty()) {
    collectionView->selectItems({*visible.begin()}, false, CollectionViewScrollPosition::noScroll);
  }
}

void IconCollectionViewController::loadMoreIfNeeded() {
  if (collectionView == nullptr) return;
  const CollectionClipView clip = collectionView->clipView();
  const QRectF visible = clip.documentVisibleRect();
  // Distance from the bottom of the visible rect to the end of the document. For example, a
  // document 2000 high viewed at y 1200 with height 600 leaves 200. The !loading() check keeps a
  // second request from starting while one is running.
  const double remaining = clip.documentRect().height() - (visible.height() + visible.y());
  if (remaining < kLoadMoreDistance && iconList_ && !iconList_->loading() && iconList_->hasMore()) {
    iconList_->loadPage(iconList_->nextPage());
  }
}

int IconCollectionViewController::numberOfColumns() const {
  if (collectionView == nullptr) return 0;
  // Columns are the viewport width divided by size plus spacing, rounded down. A size of 60,
  // spacing of 10 and a width of 500 give floor(500 / 70) = 7. The !(column > 0) test also catches
  // zero, negative and NaN widths.
  const double column = zoomLevel_.size + kSpacing;
  if (!(column > 0)) return 0;
  return static_cast<int>(std::floor(collectionView->viewport()->width() / column));
}

double IconCollectionViewController::footerHeight(int section) const {
  // The footer shows only in section 0, and only while more pages exist and some icons are loaded.
  if (iconList_ && section == 0 && iconList_->hasMore() && !iconList_->icons().empty()) return kFooterHeight;
  return 0;
}

std::function<void()> IconCollectionViewController::artworkCompletion(const IndexPath& indexPath) {
  // The QPointer makes a completion that arrives after the grid is gone do nothing.
  QPointer<CollectionView> grid = collectionView;
  auto reload = [grid, indexPath] {
    if (grid != nullptr) grid->reloadItems({indexPath}, false);
  };
  return [reload] {
    // The image store promises the main queue; a completion that arrives anywhere else must
    // still never touch a widget there.
    if (vx::DispatchQueue::isMainThread()) {
      reload();
    } else {
      vx::DispatchQueue::main()->async(reload);
    }
  };
}

void IconCollectionViewController::willDisplayCell(CollectionView&, CollectionViewCell& cell,
                                                   const IndexPath& indexPath) {
  if (!iconList_) return;
  // The data source has just read the store for this cell: artwork it found (or found refused)
  // is not downloaded again; only artwork not loaded, or evicted, is fetched.
  if (auto* iconCell = dynamic_cast<IconCollectionViewCell*>(&cell);
      iconCell != nullptr && (iconCell->image() || iconCell->failed())) {
    return;
  }
  // Reaching this line means the cell holds no image and is not failed, so the artwork is not yet
  // loaded or was evicted.
  const IconPtr icon = IconListDataSource::icon(*iconList_, indexPath);
  if (!icon || !iconList_->imageStore()) return;
  iconList_->imageStore()->fetch(icon, artworkCompletion(indexPath));
}

void IconCollectionViewController::didDoubleClickItemAt(CollectionView&, std::optional<IndexPath>, QMouseEvent*) {
  showIconDetail();
}

void IconCollectionViewController::didRightClickItemAt(CollectionView& view, std::optional<IndexPath> indexPath,
                                                       QMouseEvent* event) {
  if (!indexPath) return;
  // Only an item whose cell exists (one on screen) gets a menu.
  CollectionViewCell* cell = view.cellForItem(*indexPath);
  if (cell == nullptr) return;
  if (view.window() != nullptr) view.setFocus(Qt::MouseFocusReason);
  view.selectItem(*indexPath, true, CollectionViewScrollPosition::noScroll);
  if (!iconList_) return;
  const IconPtr icon = IconListDataSource::icon(*iconList_, *indexPath);
  if (!icon) return;
  auto actions = makeIconActions(icon, exportOptions_, iconList_->imageStore());
  if (!actions) return;
  std::unique_ptr<QMenu> menu = actions->menu();
  if (!menu) return;
  // The position is in the cell's coordinates. Without an event, the menu opens at the cell's
  // origin.
  const QPoint position = event != nullptr ? cell->mapFromGlobal(event->globalPosition()).toPoint() : QPoint();
  // `actions` lives until the menu has closed: its items act on it.
  menuPresenter_(*menu, *cell, position);
}

// Scrolling toward the bottom can reach the load-more distance.
void IconCollectionViewController::collectionViewDidScroll(CollectionView&) { loadMoreIfNeeded(); }

// A wider or taller window can leave the content short of the viewport.
void IconCollectionViewController::collectionViewDidEndLiveResize(CollectionView&) { loadMoreIfNeeded(); }

bool IconCollectionViewController::shouldBeginDraggingAt(CollectionView& view, const IndexPath& indexPath,
                                                         QMouseEvent*) {
  // Dragging is refused for an index path with no icon. Selecting the item lets
  // draggingSessionDidEnd find the dragged icon through selectedIcon.
  if (!iconList_ || !IconListDataSource::icon(*iconList_, indexPath)) return false;
  view.selectItem(indexPath, false, CollectionViewScrollPosition::noScroll);
  return true;
}

void IconCollectionViewController::draggingSessionDidEnd(CollectionView&, Qt::DropAction operation,
                                                         const std::set<IndexPath>&) {
  const IconPtr icon = selectedIcon();
  // IgnoreAction means the drop did not happen, so usage is recorded only for a completed drop.
  if (icon && operation != Qt::IgnoreAction) {
    dispatch(Actions::RecordIconUsage{icon, exportOptions_->type(), exportOptions_->color()});
    Vexelworks::log("Dragged icon " + icon->id, "DEBUG", kDragEndFunction, kFile, __LINE__);
  } else {
    Vexelworks::log("Icon not found or drag aborted", "DEBUG", kDragEndFunction, kFile, __LINE__);
  }
}

std::optional<QSizeF> IconCollectionViewController::aspectRatioForItemAt(CollectionView&, CollectionViewLayout&,
                                                                         const IndexPath&) {
  // Every item is square.
  return QSizeF(1, 1);
}

std::optional<int> IconCollectionViewController::numberOfColumnsInSection(CollectionView&, CollectionViewLayout&, int) {
  // There is at least one column, even when the viewport is narrower than one column or the grid
  // is missing.
  return std::max(1, numberOfColumns());
}

std::optional<double> IconCollectionViewController::interitemSpacingForSectionAt(CollectionView&, CollectionViewLayout&,
                                                                                 int) {
  // The same spacing is used between items and between columns.
  return kSpacing;
}

std::optional<double> IconCollectionViewController::columnSpacingForSectionAt(CollectionView&, CollectionViewLayout&,
                                                                              int) {
  return kSpacing;
}

std::optional<double> IconCollectionViewController::heightForHeaderInSection(CollectionView&, CollectionViewLayout&,
                                                                             int) {
  // The grid has no section header.
  return 0.0;
}

std::optional<double> IconCollectionViewController::heightForFooterInSection(CollectionView&, CollectionViewLayout&,
                                                                             int section) {
  return footerHeight(section);
}

}  // namespace Vexelworks
