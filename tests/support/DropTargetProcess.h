// The drop-target program (tests/views/DropTarget.cpp) as a test runs it: started at an area of
// the screen, and what it wrote down about the drop it received.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QTest>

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

}  // namespace vx::test
