/*
 * A scrolling grid that creates views only for the elements inside the visible rectangle. tile()
 * asks the layout for the attributes in that rectangle and compares them with the visible_ map.
 * Views that left go back to per-identifier pools, and new elements come from the data source,
 * whose dequeue calls take views from those pools or build them with factories registered by
 * identifier or interface name. The scroll position is the vertical scroll bar's value, and
 * document coordinates are offset by the content insets. Selection is a set of index paths kept
 * apart from the cells: it is pushed to visible cells when it changes and to new cells when they
 * are shown, and mouse clicks and arrow keys change it and notify the delegate.
 */
#include "app/views/CollectionView.h"

#include "app/pasteboard/X11SelectionTimes.h"
#include "app/qt/InterfaceRegistry.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Error.h"

#include <QApplication>
#include <QDrag>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>

#include <algorithm>
#include <cmath>

namespace Vexelworks {

namespace {

// Cells and supplementary views share registrations_ and pools_. The "cell:" prefix keeps a cell
// identifier apart from a supplementary key, which is built as kind:identifier.
std::string cellPoolKey(const std::string& identifier) { return "cell:" + identifier; }

// Widget coordinates are ints: huge layout values (a delegate may answer anything finite) are
// held to a range no conversion can overflow.
int toPixel(double value) {
  // Infinity maps to ±1e9, and NaN maps to -1e9 because NaN > 0 is false. Finite values are
  // clamped and then rounded half away from zero: 2.5 gives 3, and 5e12 gives 1e9.
  if (!std::isfinite(value)) return value > 0 ? 1'000'000'000 : -1'000'000'000;
  return static_cast<int>(std::lround(std::clamp(value, -1e9, 1e9)));
}
std::string supplementaryPoolKey(const std::string& kind, const std::string& identifier) {
  return kind + ":" + identifier;
}

// The grid's scroll bar. Over a long list the handle moves one pixel for many points scrolled,
// yet a plain scroll bar paints itself whole (groove, gradients, arrows) at every value: most of
// a scrolled frame's painting. On a value change this one repaints only what changes: nothing
// while the handle stays on its pixels, the strip across the handle's old and new places when it
// moves, and the whole bar when the value reaches or leaves an end (where the arrows may change).
// Every other change repaints the whole bar as always.
class GridScrollBar : public QScrollBar {
 public:
  using QScrollBar::QScrollBar;

 protected:
  // The shortcut applies only to value changes on a bar that has been painted at least once.
  // Range, orientation and step changes, and any change before the first paint, take the base
  // class's full repaint.
  void sliderChange(SliderChange change) override {
    if (change != SliderValueChange || !painted_) {
      QScrollBar::sliderChange(change);
      return;
    }
    // If the handle is on the same pixels and neither end changed, the base call is skipped and
    // nothing repaints.
    const Look now = look();
    if (now == *painted_) return;
    if (now.atMinimum != painted_->atMinimum || now.atMaximum != painted_->atMaximum) {
      QScrollBar::sliderChange(change);
      return;
    }
    // Across the bar, a few pixels beyond both places: a style may draw a handle's edge just
    // outside its rectangle. The strip's other pixels are the groove, the same at any value.
    constexpr int kMargin = 3;
    // For example, with a vertical bar whose handle moves from y 100–119 to 102–121, the union is
    // 100–121 (height 22). The update then covers y 97 with height 28 across the full width.
    const QRect both = now.handle.united(painted_->handle);
    if (orientation() == Qt::Vertical) {
      update(QRect(0, both.top() - kMargin, width(), both.height() + 2 * kMargin));
    } else {
      update(QRect(both.left() - kMargin, 0, both.width() + 2 * kMargin, height()));
    }
  }
  // The look recorded here is what the next value change is compared against.
  void paintEvent(QPaintEvent* event) override {
    painted_ = look();
    QScrollBar::paintEvent(event);
  }
  void changeEvent(QEvent* event) override {
    painted_.reset();  // style, palette, enabled state...: the next value change repaints
    QScrollBar::changeEvent(event);
  }
  // A resize moves the handle's rectangle without a value change, so the next value change must
  // repaint the whole bar.
  void resizeEvent(QResizeEvent* event) override {
    painted_.reset();
    QScrollBar::resizeEvent(event);
  }

 private:
  // A handle rectangle as the style computes it, plus whether the value sits at each end. These
  // are the only inputs that decide what a value change repaints.
  struct Look {
    QRect handle;
    bool atMinimum = false;
    bool atMaximum = false;
    bool operator==(const Look&) const = default;
  };
  // Built from the same style option the base class paints with, so the rectangle matches what is
  // on screen.
  Look look() const {
    QStyleOptionSlider option;
    initStyleOption(&option);
    return {style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this),
            value() <= minimum(), value() >= maximum()};
  }
  std::optional<Look> painted_;
};

}  // namespace

// By default there is no drag data, so startDrag returns before creating a drag.
std::unique_ptr<QMimeData> CollectionViewDataSource::pasteboardWriterForItemAt(CollectionView&, const IndexPath&) {
  return nullptr;
}

// The default forwards each path, in set order, to the single-item hook. didDeselectItemsAt below
// does the same.
void CollectionViewDelegate::didSelectItemsAt(CollectionView& view, const std::set<IndexPath>& indexPaths) {
  for (const auto& path : indexPaths) didSelectItemAt(view, path);
}

void CollectionViewDelegate::didDeselectItemsAt(CollectionView& view, const std::set<IndexPath>& indexPaths) {
  for (const auto& path : indexPaths) didDeselectItemAt(view, path);
}

// Starts at the origin with the layout's content size. The insets are not part of the document.
QRectF CollectionClipView::documentRect() const { return QRectF(QPointF(0, 0), view_.contentSize()); }

QRectF CollectionClipView::documentVisibleRect() const { return view_.documentVisibleRect(); }

// Horizontal scrolling is off: layout width follows the viewport, so the content only scrolls
// vertically.
CollectionView::CollectionView(QWidget* parent) : QAbstractScrollArea(parent) {
  setFocusPolicy(Qt::StrongFocus);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBar(new GridScrollBar(Qt::Vertical));
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setFrameShape(QFrame::NoFrame);
  viewport()->setAutoFillBackground(false);
  // paintEvent fills the whole viewport, so scrolling may move its pixels instead of repainting.
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  verticalScrollBar()->setSingleStep(20);
  // Kept in a field so another runner can replace the drag's event loop. By default it offers
  // copy, move and link, with copy as the default action.
  dragRunner_ = [](QDrag& drag) { return drag.exec(Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, Qt::CopyAction); };
  // Installing a layout runs tile(). With no data source yet, this only sizes the scroll bars.
  setCollectionViewLayout(std::make_unique<CollectionViewColumnLayout>());
}

CollectionView::~CollectionView() = default;

// --- registration and reuse ---

void CollectionView::registerCell(const std::string& identifier, CellFactory factory) {
  // A later registration under the same identifier replaces the factory. Views already in the pool
  // stay and are still handed out.
  registrations_[cellPoolKey(identifier)] =
      Registration{[factory = std::move(factory)]() -> CollectionReusableView* { return factory(); }};
}

void CollectionView::registerCellNib(const std::string& nibName, const std::string& identifier) {
  // The interface is built each time the pool is empty. A result that is not a cell is deleted
  // before the fatal error.
  registrations_[cellPoolKey(identifier)] = Registration{[nibName]() -> CollectionReusableView* {
    QWidget* built = InterfaceRegistry::shared().instantiate(nibName);
    auto* cell = dynamic_cast<CollectionViewCell*>(built);
    if (cell == nullptr) {
      delete built;
      vx::fatalError("CollectionView: interface \"" + nibName + "\" does not build a cell");
    }
    return cell;
  }};
}

void CollectionView::registerSupplementary(const std::string& kind, const std::string& identifier,
                                           ViewFactory factory) {
  registrations_[supplementaryPoolKey(kind, identifier)] = Registration{std::move(factory)};
}

void CollectionView::registerSupplementaryNib(const std::string& nibName, const std::string& kind,
                                              const std::string& identifier) {
  registrations_[supplementaryPoolKey(kind, identifier)] = Registration{[nibName]() -> CollectionReusableView* {
    QWidget* built = InterfaceRegistry::shared().instantiate(nibName);
    auto* view = dynamic_cast<CollectionReusableView*>(built);
    if (view == nullptr) {
      delete built;
      vx::fatalError("CollectionView: interface \"" + nibName + "\" does not build a reusable view");
    }
    return view;
  }};
}

// Pooled views take priority over the factory. Only a new view gets its identifier and pool key
// stamped, is parented to the viewport and is hidden until it is placed.
CollectionReusableView* CollectionView::dequeue(const std::string& poolKey, const std::string& identifier,
                                                const ViewFactory* factory, const std::string& description,
                                                const IndexPath* indexPath) {
  auto& pool = pools_[poolKey];
  if (!pool.empty()) {
    // The view that showed this item last, when it is in the pool (a reload hands every shown
    // view back and asks again): what it drew may still serve. Any other otherwise.
    auto chosen = std::prev(pool.end());
    if (indexPath != nullptr) {
      const auto same = std::find_if(pool.begin(), pool.end(), [indexPath](const CollectionReusableView* view) {
        return view->attributes_.indexPath == *indexPath;
      });
      if (same != pool.end()) chosen = same;
    }
    CollectionReusableView* view = *chosen;
    pool.erase(chosen);
    // Outside a pass that places what it hands out, nothing would move it from where it was.
    if (!tiling_ && !reloadingItems_) view->hide();
    // Only recycled views get prepareForReuse. New views come straight from the factory.
    view->prepareForReuse();
    return view;
  }
  // A missing registration is fatal, not an empty result.
  if (factory == nullptr || !*factory) {
    vx::fatalError("CollectionView: could not dequeue a " + description + " with identifier \"" + identifier +
                   "\": nothing is registered under it");
  }
  CollectionReusableView* view = (*factory)();
  if (view == nullptr) vx::fatalError("CollectionView: the factory for \"" + identifier + "\" built nothing");
  // The pool key is how enqueue returns this view to the same pool later.
  view->reuseIdentifier_ = identifier;
  view->poolKey_ = poolKey;
  view->hide();
  view->setParent(viewport());
  return view;
}

CollectionViewCell* CollectionView::dequeueReusableCell(const std::string& identifier, const IndexPath& indexPath) {
  const std::string key = cellPoolKey(identifier);
  auto it = registrations_.find(key);
  // The index path is passed so the pool can prefer the view that last showed this item. A
  // registered factory that builds a non-cell is fatal on the next line.
  auto* view = dequeue(key, identifier, it == registrations_.end() ? nullptr : &it->second.factory, "cell", &indexPath);
  auto* cell = dynamic_cast<CollectionViewCell*>(view);
  if (cell == nullptr) vx::fatalError("CollectionView: \"" + identifier + "\" is not a cell");
  return cell;
}

CollectionReusableView* CollectionView::dequeueReusableSupplementaryView(const std::string& kind,
                                                                         const std::string& identifier,
                                                                         const IndexPath&) {
  const std::string key = supplementaryPoolKey(kind, identifier);
  auto it = registrations_.find(key);
  // No index path is passed, so any pooled view with this kind and identifier may be returned.
  return dequeue(key, identifier, it == registrations_.end() ? nullptr : &it->second.factory,
                 "supplementary view of kind " + kind);
}

// Views from dequeue go back to their pool. Any other view is hidden and deleted later.
void CollectionView::enqueue(CollectionReusableView* view) {
  if (view->poolKey_.empty()) {
    // Not made by dequeue: it cannot be handed out again.
    view->hide();
    view->deleteLater();
    return;
  }
  // Stays shown until hidePooledViews: while scrolling, a view leaving the visible area is
  // mostly handed out again at once for one coming in, and is then only moved, not hidden and
  // shown again (each of which walks the widget tree and marks regions to repaint).
  pools_[view->poolKey_].push_back(view);
}

// Runs at the end of each tile and each outermost reloadItems. Any pooled view not handed out
// again in that pass is hidden only now.
void CollectionView::hidePooledViews() {
  for (auto& entry : pools_) {
    for (CollectionReusableView* view : entry.second) {
      if (!view->isHidden()) view->hide();
    }
  }
}

std::size_t CollectionView::pooledViewCount() const {
  std::size_t count = 0;
  for (const auto& entry : pools_) count += entry.second.size();
  return count;
}

// --- wiring ---

void CollectionView::setDataSource(CollectionViewDataSource* dataSource) {
  // The data source is queried at once through reloadData, so it must be ready to answer counts
  // when it is set.
  dataSource_ = dataSource;
  reloadData();
}

void CollectionView::setDelegate(CollectionViewDelegate* delegate) {
  delegate_ = delegate;
  // Only invalidates. The new layout is computed on the next ensureLayout or tile.
  if (layout_ != nullptr) layout_->invalidateLayout();
}

void CollectionView::setCollectionViewLayout(std::unique_ptr<CollectionViewLayout> layout) {
  // A null layout becomes the default column layout, so layout_ is set from construction on.
  if (layout == nullptr) layout = std::make_unique<CollectionViewColumnLayout>();
  layout_ = std::move(layout);
  // The layout gets its back-pointer and the current width before it is invalidated and tiled.
  layout_->collectionView_ = this;
  layout_->lastWidth_ = layoutWidth();
  layout_->invalidateLayout();
  tile();
}

void CollectionView::setBackgroundColor(const QColor& color) {
  backgroundColor_ = color;
  viewport()->update();
}

void CollectionView::setContentInsets(const EdgeInsets& insets) {
  // Negative insets are clamped to zero on every side.
  contentInsets_ = {std::max(0.0, insets.top), std::max(0.0, insets.left), std::max(0.0, insets.bottom),
                    std::max(0.0, insets.right)};
  layout_->invalidateLayout();
  tile();
}

void CollectionView::setLeadingView(QWidget* view) {
  // The previous leading view is deleted later unless the same view is passed again. The new one
  // sits above the viewport, and the top viewport margin equal to its height pushes the grid down.
  // Its height comes from its own height or, if that is zero, its size hint. Passing null removes
  // the margin.
  if (leadingView_ != nullptr && leadingView_ != view) leadingView_->deleteLater();
  leadingView_ = view;
  int height = 0;
  if (view != nullptr) {
    view->setParent(this);
    height = view->height() > 0 ? view->height() : view->sizeHint().height();
    view->setGeometry(0, 0, width(), height);
    view->show();
  }
  setViewportMargins(0, height, 0, 0);
  tile();
}

// --- geometry ---

double CollectionView::layoutWidth() const {
  // The viewport width minus the side insets, never below zero.
  return std::max(0.0, viewport()->width() - contentInsets_.left - contentInsets_.right);
}

QRectF CollectionView::documentVisibleRect() const {
  // For example, with a top inset of 10 and a scroll value of 50, the rectangle's top is document
  // y 40. At scroll value 0 the top is -10, which shows the inset band.
  return QRectF(-contentInsets_.left, verticalScrollBar()->value() - contentInsets_.top, viewport()->width(),
                viewport()->height());
}

// The layout is prepared before the content size is read, and the content size is read before the
// scroll range is derived from it.
void CollectionView::ensureLayout() {
  layout_->prepareIfNeeded();
  contentSize_ = layout_->collectionViewContentSize();
  updateScrollBars();
}

void CollectionView::updateScrollBars() {
  // For example, content of 1000 with insets of 10 and 10 and a viewport of 300 gives a maximum of
  // ceil(720) = 720. Content shorter than the viewport gives 0. The range is set only when it
  // differs.
  const double total = contentSize_.height() + contentInsets_.top + contentInsets_.bottom;
  const int maximum = std::max(0, toPixel(std::ceil(total - viewport()->height())));
  QScrollBar* bar = verticalScrollBar();
  bar->setPageStep(std::max(1, viewport()->height()));
  if (bar->maximum() != maximum) bar->setRange(0, maximum);
}

// Reads the counts cached by reloadCounts, not the live data source. Sections out of range count
// 0.
int CollectionView::numberOfItemsInSection(int section) const {
  if (section < 0 || section >= static_cast<int>(counts_.size())) return 0;
  return counts_[static_cast<std::size_t>(section)];
}

bool CollectionView::validIndexPath(const IndexPath& path) const {
  return path.item >= 0 && path.item < numberOfItemsInSection(path.section);
}

void CollectionView::reloadCounts() {
  counts_.clear();
  if (dataSource_ == nullptr) return;
  // Negative answers from the data source become 0 sections or 0 items.
  const int sections = std::max(0, dataSource_->numberOfSections(*this));
  counts_.reserve(static_cast<std::size_t>(sections));
  for (int s = 0; s < sections; ++s) counts_.push_back(std::max(0, dataSource_->numberOfItemsInSection(*this, s)));
}

// Converts a document frame to viewport pixels through the insets and the scroll value. For
// example, with a frame top of 100, an inset of 10 and a scroll value of 50, the view's y is 60.
// Each edge is rounded on its own, so neighbouring frames share edges without gaps. Geometry is
// set and apply runs only when something differs.
void CollectionView::place(CollectionReusableView* view, const CollectionViewLayoutAttributes& attributes,
                           bool animated) {
  const QRectF& frame = attributes.frame;
  const double dx = contentInsets_.left;
  const double dy = contentInsets_.top - verticalScrollBar()->value();
  const int left = toPixel(frame.left() + dx);
  const int top = toPixel(frame.top() + dy);
  const int right = toPixel(frame.right() + dx);
  const int bottom = toPixel(frame.bottom() + dy);
  const QRect geometry(left, top, std::max(0, right - left), std::max(0, bottom - top));
  if (view->geometry() != geometry) view->setGeometry(geometry);
  if (!(view->attributes_ == attributes)) {
    view->attributes_ = attributes;
    view->apply(attributes, animated);
  }
}

// A call made while tiling is counted and returns at once. The running pass then repeats, at most
// three rounds, and any remaining pending retiles are dropped.
void CollectionView::tile() {
  if (tiling_) {
    ++pendingRetiles_;
    return;
  }
  tiling_ = true;
  for (int round = 0; round < 3; ++round) {
    pendingRetiles_ = 0;
    ensureLayout();
    const QRectF visibleRect = documentVisibleRect();
    std::vector<CollectionViewLayoutAttributes> elements;
    if (dataSource_ != nullptr && visibleRect.width() > 0 && visibleRect.height() > 0) {
      elements = layout_->layoutAttributesForElements(visibleRect);
    }
    // Sorted like visible_, so one walk over both finds what left (no map built every frame).
    std::vector<std::pair<const std::string*, IndexPath>> wanted;
    wanted.reserve(elements.size());
    for (const auto& attributes : elements) wanted.emplace_back(&attributes.elementKind, attributes.indexPath);
    const auto before = [](const std::pair<const std::string*, IndexPath>& a,
                           const std::pair<const std::string*, IndexPath>& b) {
      if (const int order = a.first->compare(*b.first); order != 0) return order < 0;
      return a.second < b.second;
    };
    std::sort(wanted.begin(), wanted.end(), before);

    // Views that left the visible area go back to their pools first, so the new ones reuse them.
    auto next = wanted.begin();
    // A merge walk over two lists sorted the same way (kind first, then index path). A visible key
    // with no equal entry in wanted has scrolled out and is returned to its pool.
    for (auto it = visible_.begin(); it != visible_.end();) {
      const std::pair<const std::string*, IndexPath> key{&it->first.first, it->first.second};
      while (next != wanted.end() && before(*next, key)) ++next;
      if (next == wanted.end() || before(key, *next)) {
        enqueue(it->second);
        it = visible_.erase(it);
      } else {
        ++it;
      }
    }
    // Elements already shown are only moved. New ones come from the data source. Their attributes_
    // are cleared so place() always calls apply the first time.
    for (const auto& attributes : elements) {
      const ElementKey key{attributes.elementKind, attributes.indexPath};
      if (auto it = visible_.find(key); it != visible_.end()) {
        place(it->second, attributes, false);
        continue;
      }
      if (attributes.isCell()) {
        CollectionViewCell* cell = dataSource_->cellForItemAt(*this, attributes.indexPath);
        if (cell == nullptr) continue;
        if (cell->parentWidget() != viewport()) cell->setParent(viewport());
        // The selection is set without animation, so an offscreen selected item simply appears
        // selected.
        cell->setSelected(selection_.count(attributes.indexPath) != 0, false);
        cell->attributes_ = {};
        place(cell, attributes, false);
        visible_.emplace(key, cell);
        if (delegate_ != nullptr) delegate_->willDisplayCell(*this, *cell, attributes.indexPath);
        // The delegate may have reloaded the item meanwhile: show whatever cell holds it now.
        if (auto shown = visible_.find(key); shown != visible_.end()) {
          shown->second->viewWillDisplay();
          shown->second->show();
        }
      } else {
        CollectionReusableView* view =
            dataSource_->viewForSupplementaryElementOfKind(*this, attributes.elementKind, attributes.indexPath);
        if (view == nullptr) continue;
        if (view->parentWidget() != viewport()) view->setParent(viewport());
        view->attributes_ = {};
        place(view, attributes, false);
        visible_.emplace(key, view);
        view->viewWillDisplay();
        view->show();
      }
    }
    // Raising happens after every element is placed, so views with a zIndex above 0 end up above
    // all their siblings, in the order of elements.
    for (const auto& attributes : elements) {
      if (attributes.zIndex > 0) {
        if (auto it = visible_.find({attributes.elementKind, attributes.indexPath}); it != visible_.end()) {
          it->second->raise();
        }
      }
    }
    if (pendingRetiles_ == 0) break;
  }
  hidePooledViews();
  tiling_ = false;
}

// --- data ---

void CollectionView::reloadData() {
  // Every shown view goes back to its pool, so cellForItemAt during the following tile can get
  // back the view that last showed the same item.
  for (auto& entry : visible_) enqueue(entry.second);
  visible_.clear();
  reloadCounts();
  // Selected items that no longer exist drop out; the rest stay selected.
  for (auto it = selection_.begin(); it != selection_.end();) {
    // Validity is checked against the new counts just loaded.
    it = validIndexPath(*it) ? std::next(it) : selection_.erase(it);
  }
  layout_->invalidateLayout();
  tile();
}

// Only cells that are visible and whose paths are still valid are replaced. The new cell keeps the
// old cell's attributes, so the layout is not consulted. The animated flag is passed on to apply.
// A nested call leaves hiding pooled views to the outermost call.
void CollectionView::reloadItems(const std::set<IndexPath>& indexPaths, bool animated) {
  if (dataSource_ == nullptr) return;
  const bool outer = !reloadingItems_;
  reloadingItems_ = true;
  for (const auto& path : indexPaths) {
    const ElementKey key{std::string(), path};
    auto it = visible_.find(key);
    if (it == visible_.end() || !validIndexPath(path)) continue;
    // Copied before enqueue, since the old view may be handed out again by cellForItemAt just
    // below.
    const CollectionViewLayoutAttributes attributes = it->second->attributes_;
    enqueue(it->second);
    visible_.erase(it);
    CollectionViewCell* cell = dataSource_->cellForItemAt(*this, path);
    if (cell == nullptr) continue;
    if (cell->parentWidget() != viewport()) cell->setParent(viewport());
    cell->setSelected(selection_.count(path) != 0, false);
    // Cleared so place() sees a difference and apply runs for the new cell.
    cell->attributes_ = {};
    place(cell, attributes, animated);
    visible_.emplace(key, cell);
    cell->show();
    cell->update();
  }
  if (outer) {
    reloadingItems_ = false;
    // Inside a tile pass, tile() hides pooled views at its end instead.
    if (!tiling_) hidePooledViews();
  }
}

// The animated flag is ignored. The completion runs before the method returns.
void CollectionView::reloadLayout(bool, CollectionViewScrollPosition position, Completion completion) {
  std::optional<IndexPath> anchor;
  // The anchor is taken before the layout is invalidated, while visible_ still reflects what is on
  // screen.
  if (position == CollectionViewScrollPosition::scrollToVisible) anchor = firstVisibleItem();
  layout_->invalidateLayout();
  ensureLayout();
  if (anchor) {
    if (auto attributes = layout_->layoutAttributesForItem(*anchor)) scrollRectToVisible(attributes->frame);
  }
  tile();
  if (completion) completion();
}

std::optional<IndexPath> CollectionView::firstVisibleItem() {
  for (const auto& entry : visible_) {
    // Returns the smallest visible cell index path by key order.
    if (entry.first.first.empty()) return entry.first.second;  // keys sort cells ("" kind) first
  }
  return std::nullopt;
}

// --- selection ---

void CollectionView::setSelection(std::set<IndexPath> selection, bool animated) {
  for (const auto& path : selection_) {
    if (selection.count(path) == 0) {
      if (auto* cell = cellForItem(path)) cell->setSelected(false, animated);
    }
  }
  for (const auto& path : selection) {
    if (selection_.count(path) == 0) {
      if (auto* cell = cellForItem(path)) cell->setSelected(true, animated);
    }
  }
  selection_ = std::move(selection);
}

void CollectionView::selectItem(const IndexPath& path, bool animated, CollectionViewScrollPosition position) {
  selectItems({path}, animated, position);
}

void CollectionView::selectItems(const std::set<IndexPath>& indexPaths, bool animated,
                                 CollectionViewScrollPosition position) {
  // Invalid paths are dropped. In single-selection mode only the smallest valid path is kept. No
  // delegate callbacks are made here.
  std::set<IndexPath> valid;
  for (const auto& path : indexPaths) {
    if (validIndexPath(path)) valid.insert(path);
  }
  if (valid.empty()) return;
  std::set<IndexPath> selection;
  if (allowsMultipleSelection_) {
    selection = selection_;
    selection.insert(valid.begin(), valid.end());
  } else {
    selection = {*valid.begin()};
  }
  setSelection(std::move(selection), animated);
  if (position == CollectionViewScrollPosition::scrollToVisible) {
    scrollItem(*valid.begin(), position, animated);
  }
}

void CollectionView::deselectAllItems(bool animated) { setSelection({}, animated); }

std::vector<IndexPath> CollectionView::sortedIndexPathsForSelectedItems() const {
  return {selection_.begin(), selection_.end()};
}

// --- scrolling ---

void CollectionView::scrollToY(double y) {
  // Adds the top inset to turn a document y into a bar value, then clamps. For example, with an
  // inset of 10, y = -10 gives 0.
  QScrollBar* bar = verticalScrollBar();
  const int value = toPixel(y + contentInsets_.top);
  bar->setValue(std::clamp(value, bar->minimum(), bar->maximum()));
}

// With a visible top of 40 and height of 300: a rect spanning 20–60 scrolls to 20, and a rect
// spanning 330–380 scrolls to 380−300 = 80. A rect taller than the view is aligned to its top.
void CollectionView::scrollRectToVisible(const QRectF& rect) {
  const QRectF visibleRect = documentVisibleRect();
  if (rect.top() < visibleRect.top() || rect.height() > visibleRect.height()) {
    scrollToY(rect.top());
  } else if (rect.bottom() > visibleRect.bottom()) {
    scrollToY(rect.bottom() - visibleRect.height());
  }
}

// The animated flag is ignored, and any position other than scrollToVisible leaves the scroll
// position as it is.
void CollectionView::scrollItem(const IndexPath& path, CollectionViewScrollPosition position, bool,
                                Completion completion) {
  if (position == CollectionViewScrollPosition::scrollToVisible) {
    ensureLayout();
    if (auto attributes = layout_->layoutAttributesForItem(path)) scrollRectToVisible(attributes->frame);
  }
  if (completion) completion();
}

void CollectionView::scrollToTop(bool, Completion completion) {
  verticalScrollBar()->setValue(0);
  if (completion) completion();
}

void CollectionView::scrollContentsBy(int dx, int dy) {
  // The shown elements move together with what is already painted (the viewport's pixels are
  // moved, not painted again); only the strip that comes into view is painted. tile() then finds
  // every moved element in place and only adds and removes those at the edges.
  viewport()->scroll(dx, dy);
  tile();
  // The delegate hears of the scroll after tile(), so it sees the new set of visible elements.
  if (delegate_ != nullptr) delegate_->collectionViewDidScroll(*this);
}

// --- queries ---

CollectionViewCell* CollectionView::cellForItem(const IndexPath& path) const {
  // The static_cast holds because only cells are stored under the empty kind.
  auto it = visible_.find({std::string(), path});
  return it == visible_.end() ? nullptr : static_cast<CollectionViewCell*>(it->second);
}

CollectionReusableView* CollectionView::supplementaryView(const std::string& kind, const IndexPath& path) const {
  // The empty kind is reserved for cells, so asking for it here returns null.
  if (kind.empty()) return nullptr;
  auto it = visible_.find({kind, path});
  return it == visible_.end() ? nullptr : it->second;
}

std::set<IndexPath> CollectionView::indexPathsForVisibleItems() const {
  std::set<IndexPath> result;
  for (const auto& entry : visible_) {
    if (entry.first.first.empty()) result.insert(entry.first.second);
  }
  return result;
}

std::optional<IndexPath> CollectionView::indexPathForItem(const QPointF& viewportPoint) {
  ensureLayout();
  const QRectF visibleRect = documentVisibleRect();
  // Adding the visible rectangle's top-left turns a viewport point into a document point.
  return layout_->indexPathForItem(viewportPoint + visibleRect.topLeft());
}

// --- events ---

void CollectionView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  // The leading view keeps its height and follows the new width.
  if (leadingView_ != nullptr) leadingView_->setGeometry(0, 0, width(), leadingView_->height());
  const QRectF bounds(documentVisibleRect().topLeft(), QSizeF(viewport()->size()));
  // The layout decides whether the new bounds require recomputing it.
  if (layout_->shouldInvalidateLayout(bounds)) layout_->invalidateLayout();
  tile();
  scheduleEndOfResize();
}

void CollectionView::scheduleEndOfResize() {
  // The end of a resize is reported once the size stayed still for the debounce delay, on the
  // scheduler's clock so tests can move time themselves. Earlier ticks are not cancelled: each
  // carries its generation and only the latest one reports.
  if (delegate_ == nullptr) return;
  auto scheduler = vx::Scheduler::current();
  // For example, three quick resizes give generations 1, 2 and 3. The ticks for 1 and 2 find a
  // newer generation and return, and only the tick for 3 calls the delegate.
  const std::uint64_t generation = ++resizeGeneration_;
  QPointer<CollectionView> self(this);
  scheduler->schedule(scheduler->monotonicNow() + resizeDebounce_, [self, generation] {
    vx::DispatchQueue::main()->async([self, generation] {
      if (self == nullptr || self->resizeGeneration_ != generation) return;
      if (self->delegate_ != nullptr) self->delegate_->collectionViewDidEndLiveResize(*self);
    });
  });
}

void CollectionView::paintEvent(QPaintEvent*) {
  // Only the background is painted here. Elements are child widgets that paint themselves.
  QPainter painter(viewport());
  painter.fillRect(viewport()->rect(), backgroundColor_.isValid() ? backgroundColor_ : palette().base().color());
}

void CollectionView::mousePressEvent(QMouseEvent* event) {
  setFocus(Qt::MouseFocusReason);
  // The hit test runs before the button check, so a right click reports the item under the
  // pointer, or nullopt over empty space.
  const std::optional<IndexPath> path = indexPathForItem(event->position());
  if (event->button() == Qt::RightButton) {
    if (delegate_ != nullptr) delegate_->didRightClickItemAt(*this, path, event);
    event->accept();
    return;
  }
  if (event->button() != Qt::LeftButton) {
    event->ignore();
    return;
  }
  pressedItem_ = path;
  pressPosition_ = event->position().toPoint();
  dragStarted_ = false;
  if (allowsSelection_) {
    std::set<IndexPath> selection;
    // Ctrl or Meta toggles only when multiple selection is allowed. A plain click on empty space
    // clears the selection. A toggle click on empty space keeps it.
    const bool toggle = allowsMultipleSelection_ && (event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier));
    if (path) {
      if (toggle) {
        selection = selection_;
        if (!selection.erase(*path)) selection.insert(*path);
      } else {
        selection = {*path};
      }
    } else if (toggle) {
      selection = selection_;
    }
    // The differences are computed before setSelection takes the new set. The delegate hears of
    // deselections before selections.
    std::set<IndexPath> added;
    std::set<IndexPath> removed;
    std::set_difference(selection.begin(), selection.end(), selection_.begin(), selection_.end(),
                        std::inserter(added, added.end()));
    std::set_difference(selection_.begin(), selection_.end(), selection.begin(), selection.end(),
                        std::inserter(removed, removed.end()));
    setSelection(std::move(selection), true);
    if (delegate_ != nullptr && !removed.empty()) delegate_->didDeselectItemsAt(*this, removed);
    if (delegate_ != nullptr && !added.empty()) delegate_->didSelectItemsAt(*this, added);
  }
  event->accept();
}

void CollectionView::mouseMoveEvent(QMouseEvent* event) {
  // A drag starts only from a left press that landed on an item, and at most once per press.
  if (!(event->buttons() & Qt::LeftButton) || !pressedItem_ || dragStarted_) {
    event->ignore();
    return;
  }
  if ((event->position().toPoint() - pressPosition_).manhattanLength() < QApplication::startDragDistance()) return;
  dragStarted_ = true;
  const IndexPath path = *pressedItem_;
  startDrag(path, event);
  event->accept();
}

void CollectionView::mouseReleaseEvent(QMouseEvent* event) {
  pressedItem_.reset();
  dragStarted_ = false;
  event->accept();
}

void CollectionView::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    event->ignore();
    return;
  }
  if (delegate_ != nullptr) delegate_->didDoubleClickItemAt(*this, indexPathForItem(event->position()), event);
  event->accept();
}

void CollectionView::keyPressEvent(QKeyEvent* event) {
  QScrollBar* bar = verticalScrollBar();
  switch (event->key()) {
    case Qt::Key_PageUp:
      bar->triggerAction(QAbstractSlider::SliderPageStepSub);
      break;
    case Qt::Key_PageDown:
      bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
      break;
    case Qt::Key_Home:
      bar->triggerAction(QAbstractSlider::SliderToMinimum);
      break;
    case Qt::Key_End:
      bar->triggerAction(QAbstractSlider::SliderToMaximum);
      break;
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
      // Modified arrows go on to the parents. Unmodified arrows also go on when moveSelection
      // returns false, that is when selection is off or there is nothing to select.
      if (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier) ||
          !moveSelection(event->key())) {
        event->ignore();
        return;
      }
      break;
    default:
      // Everything else goes on to the parents, where the owning controller hears it.
      event->ignore();
      return;
  }
  event->accept();
}

std::optional<IndexPath> CollectionView::neighbourOf(const IndexPath& from, int key) {
  // Moves one item and crosses into the next non-empty section. For example, with section counts
  // [2, 3], (0,1) moving +1 reaches (1,0), and (1,0) moving −1 reaches (0,1). Empty sections are
  // skipped, and running past either end gives nullopt.
  const auto step = [this](IndexPath path, int direction) -> std::optional<IndexPath> {
    path.item += direction;
    while (path.section >= 0 && path.section < numberOfSections()) {
      if (path.item >= 0 && path.item < numberOfItemsInSection(path.section)) return path;
      path.section += direction;
      if (path.section < 0 || path.section >= numberOfSections()) break;
      path.item = direction > 0 ? 0 : numberOfItemsInSection(path.section) - 1;
    }
    return std::nullopt;
  };
  if (key == Qt::Key_Left) return step(from, -1);
  if (key == Qt::Key_Right) return step(from, +1);
  // Up and down: the item of the row above or below whose middle is nearest the current one's.
  const auto here = layout_->layoutAttributesForItem(from);
  if (!here) return std::nullopt;
  const int direction = key == Qt::Key_Down ? +1 : -1;
  std::optional<IndexPath> best;
  double rowEdge = 0;
  double bestDistance = 0;
  // Walks items in order. Items on the current row, within 0.5 points, are skipped. The first item
  // on another row fixes rowEdge, and the walk stops at the first later item whose edge is more
  // than 0.5 from it. The nearest horizontal centre wins, and ties keep the earlier item.
  for (auto path = step(from, direction); path; path = step(*path, direction)) {
    const auto there = layout_->layoutAttributesForItem(*path);
    if (!there) continue;
    const bool otherRow = direction > 0 ? there->frame.top() >= here->frame.bottom() - 0.5
                                        : there->frame.bottom() <= here->frame.top() + 0.5;
    if (!otherRow) continue;
    const double edge = direction > 0 ? there->frame.top() : there->frame.bottom();
    if (best && std::abs(edge - rowEdge) > 0.5) break;  // past the nearest row
    const double distance = std::abs(there->frame.center().x() - here->frame.center().x());
    if (!best || distance < bestDistance) {
      best = path;
      bestDistance = distance;
      rowEdge = edge;
    }
  }
  return best;
}

bool CollectionView::moveSelection(int key) {
  if (!allowsSelection_ || layout_ == nullptr) return false;
  ensureLayout();
  std::optional<IndexPath> next;
  const auto selected = sortedIndexPathsForSelectedItems();
  if (selected.empty()) {
    // With nothing selected, any arrow key selects the first item of the first non-empty section.
    for (int section = 0; section < numberOfSections() && !next; ++section) {
      if (numberOfItemsInSection(section) > 0) next = IndexPath{section, 0};
    }
  } else {
    // Left and Up move from the first selected item, Right and Down from the last, so a multiple
    // selection collapses to one neighbour.
    next = neighbourOf(key == Qt::Key_Left || key == Qt::Key_Up ? selected.front() : selected.back(), key);
  }
  // True means the key was used, which includes stopping at an end with a selection. False means
  // there was nothing to select at all.
  if (!next) return !selected.empty();  // at an end: the key stops here
  const std::set<IndexPath> previous = selection_;
  setSelection({*next}, true);
  scrollItem(*next, CollectionViewScrollPosition::scrollToVisible, false);
  // The delegate is notified after the scroll. The result is always a single selected item.
  std::set<IndexPath> removed = previous;
  removed.erase(*next);
  if (delegate_ != nullptr && !removed.empty()) delegate_->didDeselectItemsAt(*this, removed);
  if (delegate_ != nullptr && !previous.count(*next)) delegate_->didSelectItemsAt(*this, {*next});
  return true;
}

void CollectionView::startDrag(const IndexPath& path, QMouseEvent* event) {
  if (delegate_ == nullptr || dataSource_ == nullptr || !validIndexPath(path)) return;
  if (!delegate_->shouldBeginDraggingAt(*this, path, event)) return;
  std::unique_ptr<QMimeData> data = dataSource_->pasteboardWriterForItemAt(*this, path);
  if (data == nullptr) return;
  CollectionViewCell* cell = cellForItem(path);
  // Uses the cell's geometry in viewport coordinates, or a 1×1 rect at the pointer if the cell is
  // not shown. The data source may adjust the rect.
  QRectF rect = cell != nullptr ? QRectF(cell->geometry()) : QRectF(event->position(), QSizeF(1, 1));
  dataSource_->dragRectForItemAt(*this, path, rect);
  QImage picture;
  if (auto contents = dataSource_->dragContentsForItemAt(*this, path)) {
    picture = *contents;
  } else if (cell != nullptr) {
    picture = cell->grab().toImage();
  }
  // On the heap and never deleted here: under X11 the drop target asks for the data after the
  // drop, when exec() has already returned, and the toolkit keeps the drag (with its data) to
  // answer, then deletes it itself. A drag on the stack took its data with it, so a receiver in
  // another program got 0 bytes for every type. The view, as parent, frees a drag that never ran.
  auto* drag = new QDrag(this);
  drag->setMimeData(data.release());
  // The picture is scaled to the rect, and the hot spot keeps the pointer's offset inside it. For
  // example, a rect at (100,50) and a press at (130,70) give a hot spot of (30,20).
  if (!picture.isNull() && rect.width() >= 1 && rect.height() >= 1) {
    const QSize size = rect.size().toSize();
    drag->setPixmap(QPixmap::fromImage(picture.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
    drag->setHotSpot((event->position() - rect.topLeft()).toPoint());
  }
  Qt::DropAction action = Qt::IgnoreAction;
  {
    // This object lives exactly as long as the drag runs and is destroyed before the delegate
    // hears that the drag ended.
    const X11DragTimes running;
    if (dragRunner_) action = dragRunner_(*drag);
  }
  // The press ends with the drag, so later moves cannot start another drag until there is a new
  // press.
  pressedItem_.reset();
  delegate_->draggingSessionDidEnd(*this, action, {path});
}

}  // namespace Vexelworks
