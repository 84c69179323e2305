/*
 * Drives the icon detail view: a one-column grid with the chosen icon drawn large, a row with its
 * name and creator, and, when enabled, a section of related icons served by a
 * RelatedIconsDataSource. The detail view and its two cells are built in code and registered under
 * their interface names; viewDidLoad then wires the grid, its column layout and the related-icons
 * source. selectedIcon_ is the state everything shares: it starts as intitialIcon_
 * (selectInitialIcon), changes when a related icon is selected, and feeds the cells, copy, the
 * context menu, drags and the web page. Callbacks from the related-icons source are run through
 * runOnMain and guarded by a QPointer before they touch the grid.
 */
#include "app/views/IconDetailViewController.h"

#include "app/pasteboard/IconMimeData.h"
#include "app/qt/ActionRouter.h"
#include "app/qt/InterfaceRegistry.h"
#include "app/service/Action.h"
#include "app/service/export/ExportDefaults.h"
#include "app/service/RunOnMain.h"
#include "app/service/WebPageOpener.h"
#include "app/service/Logger.h"
#include "app/service/Palette.h"
#include "app/views/CellInterfaces.h"
#include "app/views/Drawing.h"
#include "app/views/IconActionsProvider.h"
#include "app/views/IconCollectionViewCell.h"
#include "app/views/IconDetailCell.h"
#include "app/views/LoadingCell.h"
#include "app/views/RelatedIconsHeader.h"
#include "platform/foundation/Error.h"

#include <QFont>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <vector>

namespace Vexelworks {

namespace {

// The file and function names handed to log for the two drag-end messages.
constexpr const char* kFile = "IconDetailViewController";
constexpr const char* kDragEndFunction = "collectionView(_:draggingSession:endedAt:dragOperation:)";

// Builder for the "IconDetailView" interface: a margin-free root holding only the grid, which is
// the root's focus proxy so keys land on the grid. The outlet is set only when the owner is an
// IconDetailViewController; otherwise it stays unset and viewDidLoad stops with a fatal error.
QWidget* buildDetailView(QObject* owner) {
  auto* root = new QWidget;
  root->setObjectName(QStringLiteral("IconDetailView"));
  auto* layout = new QVBoxLayout(root);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* grid = new CollectionView(root);
  grid->setObjectName(QStringLiteral("IconDetailCollectionView"));
  grid->setFrameShape(QFrame::NoFrame);
  grid->setFocusPolicy(Qt::StrongFocus);
  layout->addWidget(grid);
  root->setFocusProxy(grid);
  if (auto* controller = dynamic_cast<IconDetailViewController*>(owner)) controller->collectionView = grid;
  return root;
}

// Builder for "IconDetailCell": the image view is made a child of the container, which is what
// IconDetailCell::layoutImage checks before sizing it to fill the container's square.
QWidget* buildDetailCell(QObject*) {
  auto* cell = new IconDetailCell;
  auto* container = new QWidget(cell);
  container->setObjectName(QStringLiteral("imageContainer"));
  auto* image = new IconImageView(container);
  image->setObjectName(QStringLiteral("imageView"));
  cell->imageContainer = container;
  cell->imageView = image;
  return cell;
}

// Builder for "IconInfoCell": a bold 18-pixel name over the creator, then the download and open
// buttons; neither button takes focus, so key presses stay with the grid.
QWidget* buildInfoCell(QObject*) {
  auto* cell = new IconInfoCell;
  auto* name = new QLabel(cell);
  name->setObjectName(QStringLiteral("nameField"));
  QFont nameFont = name->font();
  nameFont.setPixelSize(18);
  nameFont.setBold(true);
  name->setFont(nameFont);
  auto* creator = new QLabel(cell);
  creator->setObjectName(QStringLiteral("creatorField"));
  auto* open = new QPushButton(QStringLiteral("View on the Web..."), cell);
  open->setObjectName(QStringLiteral("openButton"));
  open->setFocusPolicy(Qt::NoFocus);
  auto* download = new QPushButton(QStringLiteral("Download"), cell);
  download->setObjectName(QStringLiteral("downloadButton"));
  download->setFocusPolicy(Qt::NoFocus);
  // The button names its action, not its target: whoever answers it along the chain (the
  // detail view's controller) opens the page.
  QObject::connect(open, &QPushButton::clicked, open,
                   [open] { ActionRouter::sendAction(IconInfoCell::openAction, nullptr, open, open); });

  // The two labels stack on the left with stretch factor 1, pushing both buttons to the right
  // edge; the row keeps 20 points of margin on the left and right.
  auto* texts = new QVBoxLayout;
  texts->setContentsMargins(0, 0, 0, 0);
  texts->setSpacing(2);
  texts->addWidget(name);
  texts->addWidget(creator);
  auto* row = new QHBoxLayout(cell);
  row->setContentsMargins(20, 0, 20, 0);
  row->addLayout(texts, 1);
  row->addWidget(download, 0, Qt::AlignVCenter);
  row->addWidget(open, 0, Qt::AlignVCenter);
  cell->nameField = name;
  cell->creatorField = creator;
  cell->openButton = open;
  cell->downloadButton = download;
  return cell;
}

}  // namespace

// --- DetailViewLayout ---

bool DetailViewLayout::shouldInvalidateLayout(const QRectF& newBounds) {
  // Reports a change only when width or height differs from the bounds seen last, and stores the
  // new size either way; a scroll that moves the bounds but keeps the same 800×600 size returns
  // false, so only a resize relays the grid out.
  const bool changed = newBounds.width() != cvWidth_ || newBounds.height() != cvWHeight_;
  cvWidth_ = newBounds.width();
  cvWHeight_ = newBounds.height();
  return changed;
}

// --- IconDetailViewController ---

IconDetailViewController::IconDetailViewController(std::shared_ptr<ImageStore> imageStore)
    : ViewController(nibName),
      exportOptions_(exportOptionsFromDefaults()),
      imageStore_(std::move(imageStore)),
      menuPresenter_(
          [](QMenu& menu, QWidget& cell, const QPoint& position) { menu.exec(cell.mapToGlobal(position)); }) {
  // Copy and the info cell's open button reach this controller as named actions; these handlers
  // route them to copy and openIconInBrowser.
  setActionHandler(copyAction, [this](QObject* sender) { copy(sender); });
  setActionHandler(openAction, [this](QObject* sender) { openIconInBrowser(sender); });
}

IconDetailViewController::~IconDetailViewController() {
  // The grid may outlive this controller for a moment (deleted later with its window); it must
  // not call back into it, nor may the related icons.
  if (collectionView != nullptr) {
    collectionView->setDelegate(nullptr);
    collectionView->setDataSource(nullptr);
  }
  if (relatedIconsDataSource_) relatedIconsDataSource_->setDelegate(nullptr);
}

// Shared cell interfaces are registered first, then the detail view and its two cells under their
// nib names, so loading the view and the registerCellNib calls in viewDidLoad find their builders.
void IconDetailViewController::registerInterfaces() {
  registerCellInterfaces();
  auto& registry = InterfaceRegistry::shared();
  registry.registerInterface(nibName, buildDetailView);
  registry.registerInterface(IconDetailCell::nibName, buildDetailCell);
  registry.registerInterface(IconInfoCell::nibName, buildInfoCell);
}

void IconDetailViewController::viewDidLoad() {
  ViewController::viewDidLoad();
  // Everything below works on the grid outlet, so a missing one stops the app here.
  if (collectionView == nullptr) vx::fatalError("IconDetailViewController: the interface has no grid view");

  // The related-icons source is made for the initial icon; make may yield none, and every later
  // use checks for that. Its delegate is set either way, but it only loads when related icons are
  // enabled.
  relatedIconsDataSource_ = RelatedIconsDataSource::make(intitialIcon_, imageStore_);
  if (relatedIconsDataSource_) {
    relatedIconsDataSource_->setDelegate(this);
    if (relatedIconsEnabled_) relatedIconsDataSource_->load();
  }

  // A single column with no header height and no insets; the related section gets its own columns,
  // header, heights and insets from the layout delegate methods further down.
  auto layout = std::make_unique<DetailViewLayout>();
  layout->setHeaderHeight(0);
  layout->setColumnCount(1);
  layout->setColumnSpacing(kSpacing);
  layout->setPinHeadersToTop(false);
  layout->setSectionInset(EdgeInsets{});
  layout->setInteritemSpacing(kSpacing);
  CollectionView& grid = *collectionView;
  grid.setCollectionViewLayout(std::move(layout));

  grid.setContentInsets(EdgeInsets{});
  grid.setBackgroundColor(toQColor(Palette::backgroundGrey));
  grid.setAllowsSelection(true);
  grid.setAllowsMultipleSelection(false);
  // Data source and delegate are set before the cells are registered and the grid reloaded, so the
  // first reloadData already asks this controller.
  grid.setDataSource(this);
  grid.setDelegate(this);

  grid.registerCellNib(IconDetailCell::nibName, IconDetailCell::nibName);
  grid.registerCellNib(IconInfoCell::nibName, IconInfoCell::nibName);
  grid.registerSupplementaryNib(RelatedIconsHeader::nibName, CollectionViewLayoutElementKind::SectionHeader,
                                RelatedIconsHeader::nibName);
  // Related icons use the icon grid's cell class; the loading cell and the section header belong
  // to the related section too.
  grid.registerClass<IconCollectionViewCell>(IconCollectionViewCell::reuseIdentifier);
  grid.registerCellNib(LoadingCell::nibName, LoadingCell::nibName);
  grid.reloadData();
}

// Resets the shown icon to the initial one; loadViewIfNeeded makes sure viewDidLoad has run and
// the grid exists before it is reloaded.
void IconDetailViewController::selectInitialIcon() {
  selectedIcon_ = intitialIcon_;
  loadViewIfNeeded();
  collectionView->reloadData();
}

void IconDetailViewController::setExportOptions(std::shared_ptr<const ExportOptions> options) {
  // A null pointer is ignored and the current options stay. New options pass their colour on to
  // the related icons, then the grid redraws keeping its selection.
  if (!options) return;
  exportOptions_ = std::move(options);
  if (relatedIconsDataSource_) relatedIconsDataSource_->setIconColor(exportOptions_->color());
  reloadKeepingSelection();
}

// The room the grid has for content: the viewport less the content insets and less the height of a
// leading view, if any. A 600×800 viewport with no insets and a 40-point leading view gives
// 600×760.
QSizeF IconDetailViewController::contentSize() const {
  if (collectionView == nullptr) return {};
  const CollectionView& grid = *collectionView;
  const EdgeInsets insets = grid.contentInsets();
  const QSize bounds = grid.viewport()->size();
  double height = bounds.height() - insets.top - insets.bottom;
  if (QWidget* leading = grid.leadingView()) height -= leading->height();
  return {bounds.width() - insets.left - insets.right, height};
}

// The icon section always answers the selected icon; the related section answers the source's
// entry when the item index is in range. The info section, any other section and an out-of-range
// item give null.
IconPtr IconDetailViewController::icon(const IndexPath& indexPath) const {
  switch (indexPath.section) {
    case kIconSection:
      return selectedIcon_;
    case kRelatedSection: {
      if (!relatedIconsDataSource_) return nullptr;
      const auto& icons = relatedIconsDataSource_->icons();
      if (indexPath.item < 0 || static_cast<std::size_t>(indexPath.item) >= icons.size()) return nullptr;
      return icons[static_cast<std::size_t>(indexPath.item)];
    }
    default:
      return nullptr;
  }
}

// The selection is read before reloading and put back afterwards without scrolling; with nothing
// selected, the first visible item (the lowest index path, since the set is ordered) is selected
// instead.
void IconDetailViewController::reloadKeepingSelection() {
  if (collectionView == nullptr) return;
  CollectionView& grid = *collectionView;
  const std::vector<IndexPath> selected = grid.sortedIndexPathsForSelectedItems();
  grid.reloadData();
  grid.reloadLayout(false, CollectionViewScrollPosition::scrollToVisible);
  if (!selected.empty()) {
    grid.selectItems(std::set<IndexPath>(selected.begin(), selected.end()), false,
                     CollectionViewScrollPosition::noScroll);
    return;
  }
  const std::set<IndexPath> visible = grid.indexPathsForVisibleItems();  // ascending
  if (!visible.empty()) grid.selectItem(*visible.begin(), false, CollectionViewScrollPosition::noScroll);
}

bool IconDetailViewController::keyDown(QKeyEvent* event) {
  // Escape and Space both ask the responder chain to close the detail; the key is swallowed
  // whether or not anything answers.
  if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Space) {
    // Sent from the grid, where the key arrived, so the chain is the one the user is in.
    QWidget* start = collectionView != nullptr ? static_cast<QWidget*>(collectionView) : view();
    (void)ActionRouter::sendAction(closeAction, nullptr, this, start);
    return true;
  }
  // The Copy shortcut acts on the selected icon, with the grid as the sender.
  if (event->matches(QKeySequence::Copy)) {
    copy(collectionView);
    return true;
  }
  return ViewController::keyDown(event);
}

void IconDetailViewController::copy(QObject* sender) {
  if (!selectedIcon_) return;
  // Icon actions are built afresh for each copy from the current icon, export options and image
  // store; if none can be made, nothing is copied.
  if (auto actions = makeIconActions(selectedIcon_, exportOptions_, imageStore_)) actions->copy(sender);
}

void IconDetailViewController::openIconInBrowser(QObject*) {
  // The view is never shown without an icon; without one there is no page to open.
  if (!selectedIcon_) return;
  openWebPage(selectedIcon_->iconURL.string());
}

// Needs a path, an icon at it and a cell on screen; without any of these nothing is shown. The
// grid takes focus and selects the item before the menu is built from the icon's actions.
void IconDetailViewController::showMenu(const std::optional<IndexPath>& indexPath, const QPoint& windowPosition) {
  if (!indexPath || collectionView == nullptr) return;
  const IconPtr item = icon(*indexPath);
  if (!item) return;
  CollectionView& grid = *collectionView;
  CollectionViewCell* cell = grid.cellForItem(*indexPath);
  if (cell == nullptr) return;
  if (grid.window() != nullptr) grid.setFocus(Qt::MouseFocusReason);
  grid.selectItem(*indexPath, true, CollectionViewScrollPosition::noScroll);
  auto actions = makeIconActions(item, exportOptions_, imageStore_);
  if (!actions) return;
  std::unique_ptr<QMenu> menu = actions->menu();
  if (!menu) return;
  // The click point arrives in window coordinates and is mapped into the cell's, which is what the
  // menu presenter expects; with no window it is passed on unchanged.
  const QPoint position = cell->window() != nullptr ? cell->mapFrom(cell->window(), windowPosition) : windowPosition;
  // `actions` lives until the menu has closed: its items act on it.
  menuPresenter_(*menu, *cell, position);
}

// --- data source ---

void IconDetailViewController::unknownSection(int section) {
  vx::fatalError("Fatal error: the icon detail has no section " + std::to_string(section));
}

// Three sections with related icons enabled, two without: the large icon, the info row and then
// the related icons.
int IconDetailViewController::numberOfSections(CollectionView&) { return relatedIconsEnabled_ ? 3 : 2; }

int IconDetailViewController::numberOfItemsInSection(CollectionView& view, int section) {
  switch (section) {
    case kIconSection:
    case kInfoSection:
      return 1;
    case kRelatedSection:
      // With no related-icons source the section exists but stays empty.
      return relatedIconsDataSource_ ? relatedIconsDataSource_->numberOfItemsInSection(view, section) : 0;
    default:
      unknownSection(section);
  }
}

// The artwork is taken from the image store at kIconImageSize in the export colour; no icon or no
// store leaves the image view empty, which it draws as nothing. The colour is set before
// updateCell, which chooses the background from it.
CollectionViewCell* IconDetailViewController::cellForItemAt(CollectionView& view, const IndexPath& indexPath) {
  switch (indexPath.section) {
    case kIconSection: {
      auto* cell = static_cast<IconDetailCell*>(view.dequeueReusableCell(IconDetailCell::nibName, indexPath));
      const Color color = exportOptions_->color();
      std::optional<IconImage> image;
      if (selectedIcon_ && imageStore_) image = imageStore_->image(*selectedIcon_, kIconImageSize, color);
      if (cell->imageView != nullptr) cell->imageView->setImage(std::move(image));
      cell->setIconColor(color);
      cell->updateCell();
      return cell;
    }
    // The labels are filled from the selected icon, the creator prefixed with "By "; without an
    // icon both are emptied.
    case kInfoSection: {
      auto* cell = static_cast<IconInfoCell*>(view.dequeueReusableCell(IconInfoCell::nibName, indexPath));
      const QString name = selectedIcon_ ? QString::fromStdString(selectedIcon_->name) : QString();
      const QString creator =
          selectedIcon_ ? QStringLiteral("By ") + QString::fromStdString(selectedIcon_->creator->name) : QString();
      if (cell->nameField != nullptr) cell->nameField->setText(name);
      if (cell->creatorField != nullptr) cell->creatorField->setText(creator);
      cell->updateButtons();
      return cell;
    }
    case kRelatedSection:
      // The related section is only asked for cells when a source exists, so a missing one is
      // treated as fatal.
      if (!relatedIconsDataSource_) vx::fatalError("Fatal error: no related icons to show");
      return relatedIconsDataSource_->cellForItemAt(view, indexPath);
    default:
      unknownSection(indexPath.section);
  }
}

CollectionReusableView* IconDetailViewController::viewForSupplementaryElementOfKind(CollectionView& view,
                                                                                    const std::string& kind,
                                                                                    const IndexPath& indexPath) {
  switch (indexPath.section) {
    case kIconSection:
    case kInfoSection:
      return nullptr;
    case kRelatedSection:
      // Only the related section has a supplementary view (its header), supplied by the source.
      return relatedIconsDataSource_ ? relatedIconsDataSource_->viewForSupplementaryElementOfKind(view, kind, indexPath)
                                     : nullptr;
    default:
      unknownSection(indexPath.section);
  }
}

// The drag and pasteboard data is an IconMimeData carrying the icon, the store and a copy of the
// current export options; no icon or no store gives no data.
std::unique_ptr<QMimeData> IconDetailViewController::pasteboardWriterForItemAt(CollectionView&,
                                                                               const IndexPath& indexPath) {
  const IconPtr item = icon(indexPath);
  if (!item || !imageStore_) return nullptr;
  return std::make_unique<IconMimeData>(item, imageStore_, *exportOptions_);
}

std::optional<QImage> IconDetailViewController::dragContentsForItemAt(CollectionView& view,
                                                                      const IndexPath& indexPath) {
  // What the cell has drawn already, in the export colour: a drag never waits for a render
  // worker. Before the artwork arrives the grid shows the cell as it is (its loading state).
  CollectionViewCell* cell = view.cellForItem(indexPath);
  if (!icon(indexPath) || cell == nullptr) return std::nullopt;
  QImage picture;
  if (auto* large = dynamic_cast<IconDetailCell*>(cell); large != nullptr && large->imageView != nullptr) {
    picture = large->imageView->renderedImage();  // drawn from the artwork recoloured for the export
  } else if (auto* related = dynamic_cast<IconCollectionViewCell*>(cell)) {
    picture = related->artworkImage(toQColor(exportOptions_->color()));
  }
  if (picture.isNull()) return std::nullopt;
  return picture;
}

// Rows taller than kDragSquareThreshold are dragged as a centred square of their height, capped at
// kMaxDragSide; shorter rows, or a NaN height, keep their rect. An 800×500 rect at the origin with
// a cap above 500 becomes the 500 square at x 150, y 0.
void IconDetailViewController::dragRectForItemAt(CollectionView&, const IndexPath&, QRectF& rect) {
  if (!(rect.height() > kDragSquareThreshold)) return;
  const double side = std::min(rect.height(), kMaxDragSide);
  rect = QRectF(rect.x() + (rect.width() - side) / 2, rect.y() + (rect.height() - side) / 2, side, side);
}

// --- delegate ---

void IconDetailViewController::didSelectItemsAt(CollectionView& view, const std::set<IndexPath>& indexPaths) {
  // Only a selection in the related section changes the shown icon: the source records it,
  // selectedIcon_ takes its choice, and the large icon and info rows are reloaded to show it.
  // Selecting either of the first two rows changes nothing.
  if (indexPaths.empty()) return;
  if (indexPaths.begin()->section != kRelatedSection || !relatedIconsDataSource_) return;
  relatedIconsDataSource_->didSelectItemsAt(view, indexPaths);
  selectedIcon_ = relatedIconsDataSource_->selectedIcon();
  view.reloadData();
  view.reloadItems({IndexPath{kIconSection, 0}, IndexPath{kInfoSection, 0}}, false);
}

void IconDetailViewController::didRightClickItemAt(CollectionView& view, std::optional<IndexPath> indexPath,
                                                   QMouseEvent* event) {
  // Without an event or a window the menu point stays at (0, 0) in window coordinates.
  QPoint windowPosition;
  if (event != nullptr && view.window() != nullptr) {
    windowPosition = view.window()->mapFromGlobal(event->globalPosition()).toPoint();
  }
  showMenu(indexPath, windowPosition);
}

void IconDetailViewController::collectionViewDidEndLiveResize(CollectionView& view) {
  // After a live resize the layout is rebuilt without animation, and the grid scrolls so the
  // selection stays visible.
  view.reloadLayout(false, CollectionViewScrollPosition::scrollToVisible);
}

bool IconDetailViewController::shouldBeginDraggingAt(CollectionView& view, const IndexPath& indexPath, QMouseEvent*) {
  // Only the large icon and the related icons can be dragged, never the info row; the dragged item
  // is selected first, without scrolling.
  if (indexPath.section != kIconSection && indexPath.section != kRelatedSection) return false;
  if (!icon(indexPath)) return false;
  view.selectItem(indexPath, false, CollectionViewScrollPosition::noScroll);
  return true;
}

void IconDetailViewController::draggingSessionDidEnd(CollectionView&, Qt::DropAction operation,
                                                     const std::set<IndexPath>&) {
  // A finished drop (any operation but IgnoreAction) records a use of the selected icon with the
  // export type and colour; a cancelled drag only logs.
  if (operation != Qt::IgnoreAction && selectedIcon_) {
    dispatch(Actions::RecordIconUsage{selectedIcon_, exportOptions_->type(), exportOptions_->color()});
    log("Dragged icon " + selectedIcon_->id, "DEBUG", kDragEndFunction, kFile, __LINE__);
  } else {
    log("Icon not found or drag aborted", "DEBUG", kDragEndFunction, kFile, __LINE__);
  }
}

// --- column layout ---

std::optional<double> IconDetailViewController::heightForHeaderInSection(CollectionView& view,
                                                                         CollectionViewLayout& layout, int section) {
  // The icon and info rows have no header; the related section asks its source, with 0 when there
  // is none.
  switch (section) {
    case kIconSection:
    case kInfoSection:
      return 0.0;
    case kRelatedSection:
      return relatedIconsDataSource_ ? relatedIconsDataSource_->heightForHeaderInSection(view, layout, section)
                                     : std::optional<double>(0.0);
    default:
      unknownSection(section);
  }
}

std::optional<int> IconDetailViewController::numberOfColumnsInSection(CollectionView& view,
                                                                      CollectionViewLayout& layout, int section) {
  // The first two rows always span one column; the related section takes its column count from its
  // source, one without it.
  switch (section) {
    case kIconSection:
    case kInfoSection:
      return 1;
    case kRelatedSection:
      return relatedIconsDataSource_ ? relatedIconsDataSource_->numberOfColumnsInSection(view, layout, section)
                                     : std::optional<int>(1);
    default:
      unknownSection(section);
  }
}

std::optional<double> IconDetailViewController::heightForItemAt(CollectionView& view, CollectionViewLayout& layout,
                                                                const IndexPath& indexPath) {
  switch (indexPath.section) {
    case kIconSection: {
      // The large icon is square, so its row is the smaller of the content height less
      // kIconHeightMargin and the width less kIconWidthMargin; it fits the window both ways.
      const QSizeF size = contentSize();
      const double height = std::min(size.height() - kIconHeightMargin, size.width() - kIconWidthMargin);
      // A window smaller than the margins gives an empty icon row, never a negative one.
      return std::isfinite(height) ? std::max(0.0, height) : 0.0;
    }
    case kInfoSection:
      // The info row has the fixed kInfoHeight whatever the window size.
      return kInfoHeight;
    case kRelatedSection:
      return relatedIconsDataSource_ ? relatedIconsDataSource_->heightForItemAt(view, layout, indexPath)
                                     : std::optional<double>(0.0);
    default:
      unknownSection(indexPath.section);
  }
}

std::optional<QSizeF> IconDetailViewController::aspectRatioForItemAt(CollectionView& view, CollectionViewLayout& layout,
                                                                     const IndexPath& indexPath) {
  switch (indexPath.section) {
    case kIconSection:
    case kInfoSection:
      return QSizeF(0, 0);
    case kRelatedSection:
      return relatedIconsDataSource_ ? relatedIconsDataSource_->aspectRatioForItemAt(view, layout, indexPath)
                                     : std::optional<QSizeF>(QSizeF(0, 0));
    default:
      unknownSection(indexPath.section);
  }
}

// Only the related section is inset, 10 points on three sides and none on the first.
std::optional<EdgeInsets> IconDetailViewController::insetForSectionAt(CollectionView&, CollectionViewLayout&,
                                                                      int section) {
  switch (section) {
    case kIconSection:
    case kInfoSection:
      return EdgeInsets{};
    case kRelatedSection:
      return EdgeInsets{0, 10, 10, 10};
    default:
      unknownSection(section);
  }
}

// --- related icons ---

void IconDetailViewController::relatedIconsDidLoad() {
  // relatedIconsDidLoad reloads the whole grid, since the related section's item count changes. If
  // the controller or its grid is gone by the time the block runs, it does nothing.
  QPointer<IconDetailViewController> self(this);
  runOnMain([self] {
    if (self != nullptr && self->collectionView != nullptr) self->collectionView->reloadData();
  });
}

void IconDetailViewController::relatedIconImageDidLoad(const IndexPath& indexPath) {
  // Only the one related item whose image arrived is reloaded, with the same QPointer guard as a
  // full reload.
  QPointer<IconDetailViewController> self(this);
  runOnMain([self, indexPath] {
    if (self != nullptr && self->collectionView != nullptr) self->collectionView->reloadItems({indexPath}, false);
  });
}

}  // namespace Vexelworks
