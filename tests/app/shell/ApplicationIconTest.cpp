// The application's icon: drawn at each theme size, installed into the user's icon theme once
// (a launch with the same icon writes nothing), and named by the desktop entry.
#include "app/service/auth/URLHandler.h"
#include "app/shell/ApplicationIcon.h"
#include "platform/foundation/Bundle.h"
#include "support/Screenshot.h"

#include <QApplication>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace Vexelworks {
namespace {

TEST(ApplicationIconTest, IsDrawnAtEveryThemeSizeInstalledOnceAndNamedByTheDesktopEntry) {
  // The test main points XDG_DATA_HOME at a private folder.
  const char* data = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(data, nullptr);
  const auto name = installApplicationIcon();
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, vx::Bundle::main().bundleIdentifier());
  std::map<int, ino_t> inodes;
  for (const int size : {32, 48, 128, 256}) {
    SCOPED_TRACE(size);
    const auto path = std::filesystem::path(data) / "icons" / "hicolor" /
                      (std::to_string(size) + "x" + std::to_string(size)) / "apps" / (*name + ".png");
    QImage image;
    ASSERT_TRUE(image.load(QString::fromStdString(path.string()), "PNG")) << path;
    EXPECT_EQ(image.size(), QSize(size, size));
    // The blue tile, transparent corners, the white flag.
    EXPECT_EQ(image.pixelColor(size / 2, size - size / 10), QColor(0x33, 0x99, 0xff));
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    inodes[size] = info.st_ino;
  }
  const QImage big = applicationIconImage(256);
  int white = 0;
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 256; ++x) white += big.pixelColor(x, y) == QColor(Qt::white) ? 1 : 0;
  }
  EXPECT_GT(white, 500) << "the steps and flag are drawn";
  big.save(vx::test::screenshotFolder() + QStringLiteral("/application-icon.png"), "PNG");

  // A second launch finds the same icons and leaves the files alone.
  ASSERT_EQ(installApplicationIcon(), name);
  for (const auto& [size, inode] : inodes) {
    const auto path = std::filesystem::path(data) / "icons" / "hicolor" /
                      (std::to_string(size) + "x" + std::to_string(size)) / "apps" / (*name + ".png");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_ino, inode) << size;
  }

  EXPECT_EQ(applicationIcon().availableSizes().size(), 4);
  auto installed = installURLSchemeHandler(*name);
  ASSERT_TRUE(installed.ok()) << installed.error();
  std::ifstream in(installed->path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\nIcon=" + *name + "\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace Vexelworks
