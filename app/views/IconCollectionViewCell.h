// The grid's icon cell: one icon drawn black and tinted when drawn. Unselected, the icon is a
// black silhouette on a clear tile; selected, it is drawn in the export colour on a grey tile
// that contrasts with that colour (dark grey for a light colour, light grey for a dark one).
// Without artwork (not yet downloaded, or not yet drawn by a render worker) it shows a faint
// placeholder circle; artwork that is held but cannot be shown (unreadable, refused, or not
// drawable at the cell's size) shows the failed state instead: the circle's outline crossed by a
// diagonal. Painting never waits for a worker: the artwork is asked for when a size is first
// painted and the cell repaints when it arrives.
#pragma once

#include "app/service/Color.h"
#include "app/service/images/ImageStore.h"
#include "app/views/CollectionReusableView.h"

#include <QColor>
#include <QImage>

#include <optional>

namespace Vexelworks {

class IconCollectionViewCell : public CollectionViewCell {
 public:
  // The reuse identifier the grids register this class under.
  static inline const std::string reuseIdentifier = "IconCollectionViewCell";
  // Space between the cell's edge and the icon, on every side.
  static constexpr double kIconInset = 10;
  // Corner radius of the selection tile.
  static constexpr double kCornerRadius = 4;

  explicit IconCollectionViewCell(QWidget* parent = nullptr);

  // The export colour: the selected icon is drawn in it and the tile chosen against it.
  const Color& iconColor() const { return iconColor_; }
  void setIconColor(const Color& color);

  // The artwork, black, or none while it is not stored. The same artwork again (equal SVG text,
  // as a reload after the store fetched it anew gives) keeps what was drawn or is on its way.
  const std::optional<IconImage>& image() const { return image_; }
  void setImage(std::optional<IconImage> image);
  // The icon's artwork in black from the store, `size` points: its image, the failed state when
  // the store's page of it is empty (a worker could not read or draw it), or the placeholder while
  // it is not loaded. Reads the store only; never waits for a worker.
  void setArtwork(const ImageStore& store, const Icon& icon, double size);
  // Shows the failed state, without an image.
  void setFailed();
  // In the failed state: set so, or the image could not be drawn at the size last drawn. A size
  // that failed is not tried again until the image or the size changes.
  bool failed() const;
  // A render worker is drawing the artwork for this cell; it repaints when it is done.
  bool artworkPending() const { return image_ && pendingPixels_ != 0; }
  // The artwork as this cell has drawn it, as a silhouette in `color` where the cell draws it (the
  // bounds inset by kIconInset) in a clear image of the cell's size and device pixel ratio: what a
  // drag shows. Null while no artwork has arrived; never asks a worker.
  QImage artworkImage(const QColor& color) const;

  // The tile behind the icon: none (clear) unless selected.
  std::optional<QColor> backgroundColor() const { return background_; }
  // Where the icon (or the placeholder) is drawn: the bounds inset by kIconInset.
  QRectF iconRect() const;

  // The tile for a selected cell with this export colour: brightness (2R + 3G + B) / 6 on the
  // 0-255 scale above 200 gives dark grey, otherwise light grey.
  static QColor selectionBackground(const Color& iconColor);

  // Draws the cell as paintEvent does, into any painter (an image in tests and benchmarks).
  void drawCell(QPainter& painter);

  void prepareForReuse() override;
  void setSelected(bool selected, bool animated) override;
  using CollectionViewCell::setSelected;
  void apply(const CollectionViewLayoutAttributes& attributes, bool animated) override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void updateBackground();
  // The artwork rendered at `pixels`, kept until the image or the size changes; null when it
  // cannot be drawn at that size or is still being drawn (asked for then, without waiting).
  const QImage& artwork(int pixels);
  // The failed state's mark in `target`.
  static void drawFailedMark(QPainter& painter, const QRectF& target);
  enum class State { loading, failed };
  // The loading placeholder or the failed mark where a cell draws it.
  static void drawState(QPainter& painter, const QRectF& target, State state);
  // The state drawn into a clear image of a cell's size at `ratio`, kept for the next cell of
  // that size; null for a size too large to keep.
  static const QImage& stateImage(State state, QSize cellSize, qreal ratio);

  Color iconColor_ = Color::black();
  std::optional<IconImage> image_;
  std::optional<IconImage> drawnFor_;  // the artwork artwork_ holds (or is asked for), kept past a reset
  bool failed_ = false;
  std::optional<QColor> background_;
  QImage artwork_;
  // artwork_ tinted in tintColor_, made when first drawn so and kept until either changes.
  QImage tinted_;
  QColor tintColor_;
  qint64 tintedFrom_ = 0;         // artwork_'s cache key when tinted_ was made
  int artworkPixels_ = 0;         // the size artwork_ was rendered at (or failed at); 0 for none
  int pendingPixels_ = 0;         // the size being drawn by a worker; 0 for none
  std::uint64_t generation_ = 0;  // which image and size a worker's answer is for
};

}  // namespace Vexelworks
