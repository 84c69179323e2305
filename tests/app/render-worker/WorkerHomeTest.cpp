// What a sandboxed worker may read around the user's home: a second mount of the home's disk
// listed as a font folder grants nothing of the home; a home of `/` still grants the system's
// fonts, so text draws as with an ordinary home; with no home known at all, no folder at or above
// any home the password database lists (nor `/`) is granted. Real workers; the mounts and the
// user with no password entry in namespaces of a forked child's own. (WorkerFontFoldersTest.cpp:
// the table of links and mounts into the home.)
#include "WorkerProcess.h"

#include "app/service/images/RenderPool.h"
#include "reporting/crash-recorder/ForkedChild.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Vexelworks {
namespace {

using render::JobKind;
using test::WorkerProcess;

// A font configuration listing `folders` as font folders, its cache in `cache`.
void writeFontConfiguration(const std::filesystem::path& file, const std::vector<std::filesystem::path>& folders,
                            const std::filesystem::path& cache) {
  std::ofstream out(file);
  out << "<?xml version=\"1.0\"?><fontconfig>";
  for (const auto& folder : folders) out << "<dir>" << folder.string() << "</dir>";
  out << "<cachedir>" << cache.string() << "</cachedir></fontconfig>";
}

// The probe's outcome of reading `path` ("ok", "EACCES", ...).
std::string readIn(WorkerProcess& worker, const std::filesystem::path& path, std::uint64_t job) {
  if (!worker.send(JobKind::probeReadFile, path.string(), job)) return "not sent";
  const auto record = worker.receive();
  return record && record->isReply() ? record->reason() : "no reply";
}

// A font file of the system's, or "".
std::string systemFontFile() {
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator("/usr/share/fonts", error)) {
    if (entry.is_regular_file() && entry.path().extension() == ".ttf") return entry.path().string();
  }
  return {};
}

TEST(WorkerHomeTest, ASecondMountOfTheHomesDiskListedAsAFontFolderGrantsNothingOfTheHome) {
  // A home inside a folder of its own; the folder holding it, and a folder beneath the home,
  // mounted a second time elsewhere and listed as font folders (with the home's own font folder).
  vx::test::TemporaryFolder above("vx-worker-home-disk");
  vx::test::TemporaryFolder mounts("vx-worker-second-mounts");
  vx::test::TemporaryFolder configuration("vx-worker-fontconfig");
  const auto home = above.path() / "home";
  std::filesystem::create_directories(home / ".fonts");
  std::filesystem::create_directories(home / "Documents");
  std::ofstream(home / "secret") << "the user's";
  std::ofstream(home / "Documents" / "letter") << "the user's";
  std::ofstream(home / ".fonts" / "owned") << "a font folder's";
  const auto disk = mounts.path() / "disk";            // the folder holding the home, again
  const auto documents = mounts.path() / "documents";  // a folder beneath the home, again
  std::filesystem::create_directories(disk);
  std::filesystem::create_directories(documents);
  const auto conf = configuration.path() / "fonts.conf";
  writeFontConfiguration(conf, {disk, documents, home / ".fonts"}, configuration.path() / "cache");

  ChildResult child = runInChild([&] {
    // Mounts of this child's own, gone with it.
    if (unshare(CLONE_NEWNS) != 0) {
      childReport("skip", "no mount namespace of its own: %s", std::strerror(errno));
      return 0;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(above.path().c_str(), disk.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount((home / "Documents").c_str(), documents.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      childReport("skip", "no bind mount: %s", std::strerror(errno));
      return 0;
    }
    WorkerProcess::Setup setup;
    setup.environment = {"HOME=" + home.string(), "FONTCONFIG_FILE=" + conf.string()};
    WorkerProcess worker(setup);
    childReport("landlock", "%s", worker.probe("landlock", 1).c_str());
    childReport("secret", "%s", readIn(worker, home / "secret", 2).c_str());
    childReport("secretThroughTheSecondMount", "%s", readIn(worker, disk / "home" / "secret", 3).c_str());
    childReport("letter", "%s", readIn(worker, home / "Documents" / "letter", 4).c_str());
    childReport("letterThroughTheSecondMount", "%s", readIn(worker, documents / "letter", 5).c_str());
    childReport("fonts", "%s", readIn(worker, home / ".fonts" / "owned", 6).c_str());
    return 0;
  });
  ASSERT_TRUE(child.exitedWith(0)) << child.output;
  if (child.has("skip")) GTEST_SKIP() << "needs root or a user allowed mount namespaces: " << child["skip"];
  if (child["landlock"] == "0") GTEST_SKIP() << "the kernel has no Landlock";
  EXPECT_EQ(child["secret"], "EACCES");
  EXPECT_EQ(child["secretThroughTheSecondMount"], "EACCES");
  EXPECT_EQ(child["letter"], "EACCES");
  EXPECT_EQ(child["letterThroughTheSecondMount"], "EACCES");
  EXPECT_EQ(child["fonts"], "ok");  // the home's own font folder still
}

// Text in three families (fonts the worker's warm-up did not open) drawn in a sandboxed worker
// started with `home` as its HOME, in a child of its own (whose environment the pool reads):
// "<pixels inked> <hash of the pixels>".
std::string textDrawnWithHome(const std::string& home) {
  ChildResult child = runInChild([&] {
    setenv("HOME", home.c_str(), 1);
    RenderPool::Options options;
    options.limits.workers = 1;
    RenderPool pool(options);
    const std::string text =
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><text x="2" y="20" font-family="serif" font-size="20">Wg</text><text x="2" y="40" font-family="monospace" font-size="20">Ay</text><text x="2" y="60" font-family="sans-serif" font-weight="bold" font-size="20">Qk</text></svg>)";
    const auto bitmap = pool.bitmap(Bytes(text.begin(), text.end()), 64, 64);
    if (!bitmap.ok()) {
      childReport("drawn", "refused: %s", bitmap.error().description.c_str());
      return 0;
    }
    const auto pixels = bitmap->copy().pixels;
    std::size_t inked = 0;
    for (std::size_t i = 3; i < pixels.size(); i += 4) inked += pixels[i] != 0 ? 1 : 0;
    const auto hash =
        std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(pixels.data()), pixels.size()));
    childReport("drawn", "%zu %zx", inked, hash);
    return 0;
  });
  return child.exitedWith(0) ? child["drawn"] : "child ended: " + child.output;
}

TEST(WorkerHomeTest, AHomeOfTheRootFolderStillGrantsTheSystemsFontsSoTextDrawsAsWithAnOrdinaryHome) {
  vx::test::TemporaryFolder home("vx-worker-ordinary-home");
  const auto ordinary = textDrawnWithHome(home.path().string());
  const auto root = textDrawnWithHome("/");
  ASSERT_FALSE(ordinary.empty());
  EXPECT_GT(std::stoul(ordinary), 100u) << "the ordinary home's text drew no glyphs: " << ordinary;
  EXPECT_EQ(root, ordinary);
}

// A file directly in the home the password database gives this user, or "".
std::string fileInOwnHome() {
  const passwd* entry = getpwuid(getuid());
  if (entry == nullptr || entry->pw_dir == nullptr || std::string(entry->pw_dir) == "/") return {};
  std::error_code error;
  for (const auto& file : std::filesystem::directory_iterator(entry->pw_dir, error)) {
    if (file.is_regular_file(error) && access(file.path().c_str(), R_OK) == 0) return file.path().string();
  }
  return {};
}

TEST(WorkerHomeTest, WithNoHomeKnownNoFolderAtOrAboveAnyHomeIsGrantedAndTheSystemsFontsStillAre) {
  // A user with no password entry (a user namespace of the child's own maps it to this user) and
  // no HOME, whose font configuration lists `/`, a home the password database gives another user
  // (this one's, seen from inside the namespace) and the folder holding it, beside the system's
  // fonts.
  vx::test::TemporaryFolder configuration("vx-worker-no-home");
  std::ofstream(configuration.path() / "secret") << "someone's";
  const std::string font = systemFontFile();
  if (font.empty()) GTEST_SKIP() << "no font file in /usr/share/fonts";
  const std::string homeFile = fileInOwnHome();
  if (homeFile.empty()) GTEST_SKIP() << "no readable file in this user's home to look for";
  const auto home = std::filesystem::path(homeFile).parent_path();
  const auto conf = configuration.path() / "fonts.conf";
  writeFontConfiguration(conf, {"/", home, home.parent_path(), "/usr/share/fonts"}, configuration.path() / "cache");

  ChildResult child = runInChild([&] {
    if (!test::becomeUserWithoutPasswordEntry()) {
      childReport("skip", "no user namespace of its own: %s", std::strerror(errno));
      return 0;
    }
    childReport("passwordEntry", "%d", getpwuid(getuid()) != nullptr ? 1 : 0);
    WorkerProcess::Setup setup;
    setup.environment = {"FONTCONFIG_FILE=" + conf.string()};
    WorkerProcess worker(setup);
    childReport("landlock", "%s", worker.probe("landlock", 1).c_str());
    childReport("secret", "%s", readIn(worker, configuration.path() / "secret", 2).c_str());
    childReport("home", "%s", readIn(worker, homeFile, 3).c_str());
    childReport("font", "%s", readIn(worker, font, 4).c_str());
    return 0;
  });
  ASSERT_TRUE(child.exitedWith(0)) << child.output;
  if (child.has("skip")) GTEST_SKIP() << "needs a user namespace of the test's own: " << child["skip"];
  if (child["landlock"] == "0") GTEST_SKIP() << "the kernel has no Landlock";
  ASSERT_EQ(child["passwordEntry"], "0");
  EXPECT_EQ(child["secret"], "EACCES");
  EXPECT_EQ(child["home"], "EACCES") << homeFile;
  EXPECT_EQ(child["font"], "ok");
}

}  // namespace
}  // namespace Vexelworks
