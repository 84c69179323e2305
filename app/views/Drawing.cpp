/*
 * Turns the service layer's colours, fonts and bitmaps into Qt values, and tints icon artwork into
 * one-colour silhouettes. drawTintedArtwork builds the silhouette with tintedArtwork in an
 * offscreen image and only then paints it, so the target painter is never composited
 * destructively.
 */
#include "app/views/Drawing.h"

#include <QPainter>
#include <QRectF>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Vexelworks {

QColor toQColor(const Color& color) {
  const RGBA c = color.rgba();
  // Non-finite components become 0 and the rest are clamped to 0..1, so a red of 1.2 gives 1.0 and
  // NaN gives 0.
  auto clamp = [](double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0; };
  return QColor::fromRgbF(static_cast<float>(clamp(c.red)), static_cast<float>(clamp(c.green)),
                          static_cast<float>(clamp(c.blue)), static_cast<float>(clamp(c.alpha)));
}

Color fromQColor(const QColor& color) {
  const QColor rgb = color.toRgb();
  return Color::rgb(rgb.redF(), rgb.greenF(), rgb.blueF(), rgb.alphaF());
}

QFont toQFont(const FontDescription& description) {
  QFont font(QString::fromStdString(description.resolvedFamily()));
  // The point size is used as a pixel size, rounded and kept at least 1: 17.6 gives 18, and 0.4
  // gives 1.
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(description.pointSize))));
  font.setWeight(static_cast<QFont::Weight>(std::clamp(description.weight, 1, 1000)));
  if (!description.style.empty()) font.setStyleName(QString::fromStdString(description.style));
  return font;
}

QImage toQImage(const Bitmap& bitmap) {
  // Each row must hold at least width × 4 bytes, so a width of 10 needs a stride of 40 or more.
  if (bitmap.width <= 0 || bitmap.height <= 0 || bitmap.stride < bitmap.width * 4) return {};
  // The products are taken in size_t so a large stride times height cannot overflow int before the
  // check.
  if (bitmap.pixels.size() < static_cast<std::size_t>(bitmap.stride) * static_cast<std::size_t>(bitmap.height)) {
    return {};
  }
  QImage image(bitmap.width, bitmap.height, QImage::Format_ARGB32_Premultiplied);
  if (image.isNull()) return {};
  // Rows are copied one at a time because the source stride may exceed the row's bytes and differ
  // from the image's own line length.
  for (int y = 0; y < bitmap.height; ++y) {
    std::memcpy(image.scanLine(y), bitmap.pixels.data() + static_cast<std::size_t>(y) * bitmap.stride,
                static_cast<std::size_t>(bitmap.width) * 4);
  }
  return image;
}

QImage toQImage(const SharedBitmap& bitmap) {
  if (bitmap.width <= 0 || bitmap.height <= 0 || bitmap.stride < bitmap.width * 4 || !bitmap.pixels) return {};
  // The image holds the mapping until Qt lets go of the last copy of it.
  auto* holder = new std::shared_ptr<const std::uint8_t>(bitmap.pixels);
  // The cleanup callback deletes the heap copy of the shared_ptr, releasing this image's hold on
  // the pixels.
  return QImage(
      holder->get(), bitmap.width, bitmap.height, bitmap.stride, QImage::Format_ARGB32_Premultiplied,
      [](void* info) { delete static_cast<std::shared_ptr<const std::uint8_t>*>(info); }, holder);
}

void drawTintedArtwork(QPainter& painter, const QRectF& target, const QImage& artwork, const QColor& color) {
  if (!painter.isActive() || artwork.isNull() || target.isEmpty()) return;
  const QImage tinted = tintedArtwork(artwork, color);
  if (!tinted.isNull()) painter.drawImage(target, tinted);
}

QImage tintedArtwork(const QImage& artwork, const QColor& color) {
  if (artwork.isNull()) return {};
  // Destination-in on the painter itself would wipe whatever lies under the artwork's
  // transparent parts; doing it in an image of our own keeps the target untouched.
  QImage tinted(artwork.size(), QImage::Format_ARGB32_Premultiplied);
  if (tinted.isNull()) return {};
  tinted.fill(color);
  {
    QPainter mask(&tinted);
    // Destination-in keeps the fill colour scaled by the artwork's alpha, so the artwork's
    // transparent parts become transparent.
    mask.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    mask.drawImage(0, 0, artwork);
  }
  return tinted;
}

}  // namespace Vexelworks
