// Pixel helpers of the flat-control tests: colours compared within a tolerance, and a clear image
// to draw a cell into.
#pragma once

#include <QColor>
#include <QImage>

#include <cstdlib>

namespace Vexelworks::testing {

inline bool sameRgb(const QColor& a, const QColor& b, int tolerance = 1) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

inline QImage blank(int w, int h) {
  QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  return image;
}

}  // namespace Vexelworks::testing
