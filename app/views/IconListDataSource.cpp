/*
 * Serves one icon list to the icon grid. Every callback finds its icon through the static icon(),
 * which turns a path outside section 0 or past the list's end into none. Each callback reads the
 * list's image store, zoom level and export options at the moment it is called, so a change to the
 * list shows on the next reload without touching this object. Cells, drag pictures and clipboard
 * data share exportColor(), so what is shown, dragged and pasted has one colour.
 */
#include "app/views/IconListDataSource.h"

#include "app/pasteboard/IconMimeData.h"
#include "app/views/Drawing.h"
#include "app/views/IconCollectionFooterView.h"
#include "app/views/IconCollectionViewCell.h"

#include <QMimeData>

namespace Vexelworks {

IconListDataSource::IconListDataSource(std::shared_ptr<IconList> list) : list_(std::move(list)) {}

IconPtr IconListDataSource::icon(const IconList& list, const IndexPath& indexPath) {
  const auto& icons = list.icons();
  // The negative check comes before the cast to size_t, so a negative item never wraps round to a
  // huge index; in a list of 3 icons, item 3 or item -1 gives none.
  if (indexPath.section != 0 || indexPath.item < 0 || static_cast<std::size_t>(indexPath.item) >= icons.size()) {
    return nullptr;
  }
  return icons[static_cast<std::size_t>(indexPath.item)];
}

Color IconListDataSource::exportColor() const {
  const auto& options = list_->exportOptions();
  // With no export options set, the colour falls back to black.
  return options ? options->color() : Color::black();
}

int IconListDataSource::numberOfItemsInSection(CollectionView&, int section) {
  // Only section 0 holds items, which fits numberOfSections returning 1.
  return section == 0 ? static_cast<int>(list_->icons().size()) : 0;
}

CollectionViewCell* IconListDataSource::cellForItemAt(CollectionView& view, const IndexPath& indexPath) {
  CollectionViewCell* dequeued = view.dequeueReusableCell(IconCollectionViewCell::reuseIdentifier, indexPath);
  auto* cell = dynamic_cast<IconCollectionViewCell*>(dequeued);
  const IconPtr found = icon(indexPath);
  // A cell of another type, or a stale path after a reload, is handed back exactly as dequeued,
  // with no artwork set.
  if (cell == nullptr || !found) return dequeued;
  if (const auto& store = list_->imageStore()) {
    cell->setArtwork(*store, *found, list_->zoomLevel().size);
  } else {
    // With no image store the image is cleared, so a reused cell drops the artwork of the icon it
    // showed before.
    cell->setImage(std::nullopt);
  }
  cell->update();
  cell->setIconColor(exportColor());
  return cell;
}

CollectionReusableView* IconListDataSource::viewForSupplementaryElementOfKind(CollectionView& view,
                                                                              const std::string& kind,
                                                                              const IndexPath& indexPath) {
  // Any kind other than the footer gets a new empty view and is not dequeued.
  if (kind != CollectionViewLayoutElementKind::SectionFooter) return new CollectionReusableView;
  CollectionReusableView* dequeued =
      view.dequeueReusableSupplementaryView(kind, IconCollectionFooterView::nibName, indexPath);
  if (auto* footer = dynamic_cast<IconCollectionFooterView*>(dequeued);
      footer != nullptr && footer->progressIndicator) {
    footer->progressIndicator->setWantsLayer(true);
    footer->progressIndicator->setDotColor(Qt::black);
    footer->progressIndicator->setNeedsDisplay();
  }
  return dequeued;
}

std::unique_ptr<QMimeData> IconListDataSource::pasteboardWriterForItemAt(CollectionView&, const IndexPath& indexPath) {
  const auto& options = list_->exportOptions();
  std::optional<PasteboardType> type;
  if (options) type = options->type();
  // With no export options the type stays unset when it is passed on.
  auto item = list_->pasteboardItem(icon(indexPath), type);
  // Without a pasteboard item (for example a stale path) this returns empty data rather than null.
  if (!item) return std::make_unique<QMimeData>();
  return std::make_unique<IconMimeData>(std::make_shared<const IconPasteboardItem>(std::move(*item)));
}

std::optional<QImage> IconListDataSource::dragContentsForItemAt(CollectionView& view, const IndexPath& indexPath) {
  // The artwork the cell has drawn, in the export colour as the selected cell shows it: a drag
  // never waits for a render worker. Before the artwork arrives the grid shows the cell as it is
  // (its loading state).
  auto* cell = dynamic_cast<IconCollectionViewCell*>(view.cellForItem(indexPath));
  if (!icon(indexPath) || cell == nullptr) return std::nullopt;
  QImage picture = cell->artworkImage(toQColor(exportColor()));
  // A null image means the cell has not drawn its artwork yet, so the drag gets no picture of its
  // own.
  if (picture.isNull()) return std::nullopt;
  return picture;
}

}  // namespace Vexelworks
