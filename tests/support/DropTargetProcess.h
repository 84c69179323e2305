// The drop-target program (tests/integration/views/DropTarget.cpp) as a test runs it: started at an area of
// the screen, what it wrote down about the drop it received, the screen once it shows that, and
// its end.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QProcess>
#include <QRect>
#include <QScreen>
#include <QString>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vx::test {

// Format -> bytes, and the formats whose URL was a file that existed at the drop.
struct DroppedData {
  std::map<QString, QByteArray> data;
  std::vector<QString> existingFiles;
};

// Starts `program` at `area`, writing into `folder`, and waits until its window is shown.
inline bool startDropTarget(QProcess& target, const QString& program, const QRect& area,
                            const std::filesystem::path& folder) {
  target.setProcessChannelMode(QProcess::ForwardedChannels);
  target.start(program, {QString::number(area.x()), QString::number(area.y()), QString::number(area.width()),
                         QString::number(area.height()), QString::fromStdString(folder.string())});
  if (!target.waitForStarted(10000)) return false;
  return QTest::qWaitFor([&] { return std::filesystem::exists(folder / "ready"); }, 30000);
}

// What the target received, once it has written its list of formats (last, whole); nothing before.
inline std::optional<DroppedData> readDrop(const std::filesystem::path& folder) {
  const auto readAll = [](const std::filesystem::path& path) {
    QFile file(QString::fromStdString(path.string()));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  };
  if (!std::filesystem::exists(folder / "formats.txt")) return std::nullopt;
  DroppedData received;
  for (const QByteArray& line : readAll(folder / "formats.txt").split('\n')) {
    const auto fields = line.split('\t');
    if (fields.size() != 3) continue;
    const QString format = QString::fromUtf8(fields[1]);
    const std::string n = fields[0].toStdString();
    received.data[format] = readAll(folder / (n + ".data"));
    if (std::filesystem::exists(folder / (n + ".file-exists"))) received.existingFiles.push_back(format);
  }
  return received;
}

// Waits until the screen shows, at the top-left corner of `area` where the target draws it, the
// PNG `png` over white: the target has painted what it received, and a grab of the screen now
// pictures the drop. False when `png` is no PNG or the picture never came.
inline bool waitForDropShown(const QRect& area, const QByteArray& png, int milliseconds = 30000) {
  QImage image;
  if (!image.loadFromData(png, "PNG")) return false;
  QImage expected(image.size().boundedTo(area.size()), QImage::Format_RGB32);
  expected.fill(Qt::white);
  {
    QPainter painter(&expected);
    painter.drawImage(QPoint(0, 0), image);
  }
  return QTest::qWaitFor(
      [&] {
        const QImage screen = QGuiApplication::primaryScreen()
                                  ->grabWindow(0, area.x(), area.y(), expected.width(), expected.height())
                                  .toImage()
                                  .convertToFormat(QImage::Format_RGB32);
        if (screen.size() != expected.size()) return false;
        for (int y = 0; y < expected.height(); ++y) {
          for (int x = 0; x < expected.width(); ++x) {
            const QRgb a = screen.pixel(x, y);
            const QRgb b = expected.pixel(x, y);
            if (std::abs(qRed(a) - qRed(b)) > 2 || std::abs(qGreen(a) - qGreen(b)) > 2 ||
                std::abs(qBlue(a) - qBlue(b)) > 2) {
              return false;
            }
          }
        }
        return true;
      },
      milliseconds);
}

// Closes the target's standard input, which ends it once it has received a drop, and waits
// until it has ended.
inline bool finishDropTarget(QProcess& target, int milliseconds = 30000) {
  target.closeWriteChannel();
  return target.state() == QProcess::NotRunning || target.waitForFinished(milliseconds);
}

}  // namespace vx::test
