/*
 * Draws the application icon with QPainter in a 96-unit design space scaled to each requested
 * size, and installs it as PNG files into the user's hicolor icon theme. applicationIconImage
 * paints a blue rounded tile, then the steps-and-flag artwork shared with the sign-in prompt,
 * shrunk and centred. applicationIcon and installApplicationIcon both loop over the same four
 * theme sizes. Installation finds the theme folder from the environment, encodes each size to PNG
 * in memory, and writes a file only when its bytes differ.
 */
#include "app/shell/ApplicationIcon.h"

#include "platform/foundation/Bundle.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QPainter>
#include <QSaveFile>

#include <array>
#include <cstdlib>
#include <iostream>

namespace Vexelworks {

namespace {

// Square sizes in pixels, used both for the in-memory QIcon and for the theme's <n>x<n> folders.
constexpr std::array<int, 4> kThemeSizes = {32, 48, 128, 256};

QString iconThemeFolder() {
  // Only absolute paths count: a relative XDG_DATA_HOME falls back to HOME, and an unset or
  // relative HOME gives an empty string, which makes installApplicationIcon give up.
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return QString::fromLocal8Bit(data) + QStringLiteral("/icons/hicolor");
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return {};
  return QString::fromLocal8Bit(home) + QStringLiteral("/.local/share/icons/hicolor");
}

}  // namespace

QPainterPath finalStepPath() {
  QPainterPath steps;
  steps.moveTo(12, 84);
  steps.lineTo(12, 64);
  steps.lineTo(36, 64);
  steps.lineTo(36, 44);
  steps.lineTo(60, 44);
  steps.lineTo(60, 24);
  steps.lineTo(84, 24);
  steps.lineTo(84, 84);
  steps.moveTo(72, 24);
  steps.lineTo(72, 6);
  return steps;
}

QImage applicationIconImage(int pixels) {
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // The artwork is laid out in 96 units; at 48 pixels the scale is 0.5, at 256 about 2.67.
  const qreal scale = pixels / 96.0;
  painter.scale(scale, scale);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0x33, 0x99, 0xff));
  painter.drawRoundedRect(QRectF(2, 2, 92, 92), 20, 20);
  // The prompt's picture, a little smaller, in the middle of the tile.
  painter.translate(48, 48);
  painter.scale(0.72, 0.72);
  // With the two lines above, a point p maps to (48, 48) + 0.72·(p − (48, 45)), so the artwork's
  // point (48, 45) lands on the tile's centre.
  painter.translate(-48, -45);
  painter.setPen(QPen(Qt::white, 7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(finalStepPath());
  painter.fillRect(kFinalStepFlag, Qt::white);
  return image;
}

QIcon applicationIcon() {
  QIcon icon;
  for (const int size : kThemeSizes) icon.addPixmap(QPixmap::fromImage(applicationIconImage(size)));
  return icon;
}

std::optional<std::string> installApplicationIcon() {
  const QString theme = iconThemeFolder();
  if (theme.isEmpty()) return std::nullopt;
  const std::string name = vx::Bundle::main().bundleIdentifier();
  for (const int size : kThemeSizes) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    applicationIconImage(size).save(&buffer, "PNG");
    const QString folder = theme + QStringLiteral("/%1x%1/apps").arg(size);
    const QString path = folder + QLatin1Char('/') + QString::fromStdString(name) + QStringLiteral(".png");
    QFile existing(path);
    // An identical file is skipped, so repeated starts write nothing; a missing or unreadable file
    // fails the open and falls through to the write.
    if (existing.open(QIODevice::ReadOnly) && existing.readAll() == png) continue;
    QSaveFile out(path);
    // Checked in order: the folder is made, the temporary file written in full, then committed, so
    // the target is replaced only by a complete PNG. The first failure stops the install, leaving
    // sizes already written in place.
    if (!QDir().mkpath(folder) || !out.open(QIODevice::WriteOnly) || out.write(png) != png.size() || !out.commit()) {
      std::cerr << "Could not write the application icon " << path.toStdString() << std::endl;
      return std::nullopt;
    }
  }
  // The bundle identifier is the icon name, matching the file names written above.
  return name;
}

}  // namespace Vexelworks
