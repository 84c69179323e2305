#include "app/views/IconCollectionViewCell.h"

#include "app/service/Palette.h"
#include "app/views/Drawing.h"
#include "app/views/DrawnArtworkCache.h"

#include "platform/foundation/DispatchQueue.h"

#include <QPainter>
#include <QPointer>
#include <QPainterPath>
#include <QPen>

#include <algorithm>
#include <cmath>
#include <vector>

namespace Vexelworks {

IconCollectionViewCell::IconCollectionViewCell(QWidget* parent) : CollectionViewCell(parent) {
  // The cell paints its whole tile itself; nothing of the grid shows through the corners but
  // what the cell leaves unpainted.
  setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void IconCollectionViewCell::setIconColor(const Color& color) {
  iconColor_ = color;
  updateBackground();
  update();
}

void IconCollectionViewCell::setImage(std::optional<IconImage> image) {
  failed_ = false;
  update();
  if (!image) {
    // What was drawn stays with the cell, unseen, in case the same artwork comes back: a reload
    // hands a cell back to the pool and straight out again for the same icon.
    image_.reset();
    return;
  }
  if (drawnFor_ && image->svg() == drawnFor_->svg()) {
    // The same artwork: the pixels drawn (or on their way) are still right.
    image_ = std::move(image);
    return;
  }
  image_ = std::move(image);
  drawnFor_ = image_;
  artwork_ = QImage();
  tinted_ = QImage();
  artworkPixels_ = 0;
  pendingPixels_ = 0;
  ++generation_;  // an answer still on its way is for the image before
}

void IconCollectionViewCell::setFailed() {
  setImage(std::nullopt);
  failed_ = true;
}

bool IconCollectionViewCell::failed() const { return failed_ || (image_ && artworkPixels_ != 0 && artwork_.isNull()); }

void IconCollectionViewCell::setArtwork(const ImageStore& store, const Icon& icon, double size) {
  if (auto image = store.image(icon, size, Color::black())) {
    setImage(std::move(image));
    return;
  }
  // The page stored with the artwork tells the two apart without asking a worker again (which
  // would keep this thread waiting while the workers are busy): none yet is artwork not loaded
  // (or evicted); an empty one is artwork a worker could not read or draw.
  const auto page = store.pdfData(icon, Color::black());
  if (page && page->empty()) {
    setFailed();
  } else {
    setImage(std::nullopt);
  }
}

QRectF IconCollectionViewCell::iconRect() const {
  return QRectF(rect()).adjusted(kIconInset, kIconInset, -kIconInset, -kIconInset);
}

QColor IconCollectionViewCell::selectionBackground(const Color& iconColor) {
  const RGBA c = iconColor.rgba();
  const double brightness = (2 * c.red * 255 + 3 * c.green * 255 + c.blue * 255) / 6;
  return toQColor(brightness > 200 ? Palette::darkGrey : Palette::selectionLightGrey);
}

void IconCollectionViewCell::prepareForReuse() {
  CollectionViewCell::prepareForReuse();
  setImage(std::nullopt);
}

void IconCollectionViewCell::setSelected(bool selected, bool animated) {
  CollectionViewCell::setSelected(selected, animated);
  updateBackground();
  update();
}

void IconCollectionViewCell::apply(const CollectionViewLayoutAttributes& attributes, bool animated) {
  CollectionViewCell::apply(attributes, animated);
  update();
}

void IconCollectionViewCell::updateBackground() {
  if (selected()) {
    background_ = selectionBackground(iconColor_);
  } else {
    background_.reset();
  }
}

const QImage& IconCollectionViewCell::artwork(int pixels) {
  // A refusal at this size is kept like a rendering: drawing it again would only be refused again.
  if (image_ && artworkPixels_ != pixels && pendingPixels_ != pixels) {
    // Drawn lately for this or another cell: shown at once, no worker asked.
    if (QImage drawn = DrawnArtworkCache::shared().find(image_->svg(), pixels); !drawn.isNull()) {
      ++generation_;  // an answer still on its way for another size is not needed
      artwork_ = std::move(drawn);
      tinted_ = QImage();
      artworkPixels_ = pixels;
      pendingPixels_ = 0;
      return artwork_;
    }
    pendingPixels_ = pixels;
    const auto generation = ++generation_;
    QPointer<IconCollectionViewCell> cell(this);
    // The answer holds the SVG text, not the image: an image holds the pool, and the pool's last
    // holder must never be an answer that a lane of that pool lets go of.
    image_->renderAsync(pixels, [cell, generation, pixels, svg = image_->sharedSVG()](vx::Result<SharedBitmap> bitmap) {
      vx::DispatchQueue::main()->async([cell, generation, pixels, svg, bitmap = std::move(bitmap)] {
        QImage drawn = bitmap.ok() ? toQImage(*bitmap) : QImage();
        // Kept even when the cell has moved on: the artwork is likely shown again soon.
        DrawnArtworkCache::shared().insert(svg, pixels, QColor(), drawn);
        if (!cell || cell->generation_ != generation) return;
        cell->artwork_ = std::move(drawn);
        cell->tinted_ = QImage();
        cell->artworkPixels_ = pixels;
        cell->pendingPixels_ = 0;
        cell->update();
      });
    });
  }
  // Until the new size arrives, the size drawn before stands in, scaled.
  return artwork_;
}

QImage IconCollectionViewCell::artworkImage(const QColor& color) const {
  if (!image_ || artwork_.isNull()) return {};
  const double ratio = devicePixelRatioF() > 0 ? devicePixelRatioF() : 1.0;
  QImage picture((QSizeF(size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
  if (picture.isNull()) return {};
  picture.setDevicePixelRatio(ratio);
  picture.fill(Qt::transparent);
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  drawTintedArtwork(painter, iconRect(), artwork_, color);
  painter.end();
  return picture;
}

void IconCollectionViewCell::drawFailedMark(QPainter& painter, const QRectF& target) {
  // The placeholder's circle as an outline, crossed from top left to bottom right: quiet like the
  // placeholder, but not to be mistaken for artwork still on its way.
  const double width = std::max(1.0, target.width() / 40);
  const QRectF circle = target.adjusted(width / 2, width / 2, -width / 2, -width / 2);
  QPen pen(toQColor(Palette::placeholderGrey), width);
  pen.setCapStyle(Qt::FlatCap);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawEllipse(circle);
  const double reach = circle.width() / 2 * std::sqrt(0.5);
  const QPointF centre = circle.center();
  painter.drawLine(centre - QPointF(reach, reach), centre + QPointF(reach, reach));
}

void IconCollectionViewCell::drawCell(QPainter& painter) {
  if (!painter.isActive()) return;
  painter.setRenderHint(QPainter::Antialiasing);
  if (background_) {
    QPainterPath tile;
    tile.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    painter.fillPath(tile, *background_);
  }
  const QRectF target = iconRect();
  if (target.isEmpty()) return;
  if (image_) {
    const qreal scale = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const int pixels = static_cast<int>(std::lround(target.width() * scale));
    const QImage& art = artwork(pixels);
    if (!art.isNull()) {
      // The tint is made once per artwork and colour, not on every paint.
      const QColor color = toQColor(selected() ? iconColor_ : Color::black());
      if (tinted_.isNull() || tintColor_ != color || tintedFrom_ != art.cacheKey()) {
        // Shared with every cell showing the same artwork at this size in this colour.
        DrawnArtworkCache& drawn = DrawnArtworkCache::shared();
        tinted_ = drawn.find(image_->svg(), artworkPixels_, color);
        if (tinted_.isNull()) {
          tinted_ = tintedArtwork(art, color);
          drawn.insert(image_->sharedSVG(), artworkPixels_, color, tinted_);
        }
        tintColor_ = color;
        tintedFrom_ = art.cacheKey();
      }
      if (!tinted_.isNull()) painter.drawImage(target, tinted_);
      return;
    }
  }
  const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
  const QImage& mark = stateImage(failed() ? State::failed : State::loading, size(), ratio);
  if (mark.isNull()) {
    drawState(painter, target, failed() ? State::failed : State::loading);
    return;
  }
  painter.drawImage(QPointF(0, 0), mark);
}

void IconCollectionViewCell::drawState(QPainter& painter, const QRectF& target, State state) {
  if (state == State::failed) {
    drawFailedMark(painter, target);
    return;
  }
  QColor placeholder = toQColor(Palette::placeholderGrey);
  placeholder.setAlphaF(0.25f);
  painter.setPen(Qt::NoPen);
  painter.setBrush(placeholder);
  painter.drawEllipse(target);
}

const QImage& IconCollectionViewCell::stateImage(State state, QSize cellSize, qreal ratio) {
  // Every cell of a grid has one size, and a fling brings a row of loading cells into view each
  // frame: the antialiased shape is drawn once per size and copied after that, which costs a
  // fraction of filling it again.
  struct Entry {
    State state;
    QSize size;
    qreal ratio;
    QImage image;
  };
  static std::vector<Entry> entries;
  static const QImage none;
  for (const auto& entry : entries) {
    if (entry.state == state && entry.size == cellSize && entry.ratio == ratio) return entry.image;
  }
  const QSize pixels = (QSizeF(cellSize) * ratio).toSize();
  if (pixels.isEmpty() || pixels.width() > 4096 || pixels.height() > 4096) return none;
  QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
  if (image.isNull()) return none;
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF target =
        QRectF(QPointF(0, 0), QSizeF(cellSize)).adjusted(kIconInset, kIconInset, -kIconInset, -kIconInset);
    drawState(painter, target, state);
  }
  // A handful of sizes at most (the zoom levels, a second screen's scale); the oldest goes.
  constexpr std::size_t kKept = 16;
  if (entries.size() >= kKept) entries.erase(entries.begin());
  entries.push_back({state, cellSize, ratio, std::move(image)});
  return entries.back().image;
}

void IconCollectionViewCell::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  drawCell(painter);
}

}  // namespace Vexelworks
