#include "platform/foundation/FileSystem.h"

#include "StuckWrite.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace vx {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(FileSystemTest, ReplacesWholeFilesWithTheirModeInBothDurabilities) {
  const fs::path folder = fs::path(std::getenv("VX_TEST_HOME")) / "atomic";
  fs::create_directories(folder);
  struct Case {
    WriteDurability durability;
    unsigned mode;
  } cases[] = {{WriteDurability::synced, 0600}, {WriteDurability::unsynced, 0644}};
  for (const auto& c : cases) {
    const auto path = folder / "file.json";
    ASSERT_TRUE(writeFileAtomically(path, "first", c.mode, c.durability).ok());
    ASSERT_TRUE(writeFileAtomically(path, "second, longer", c.mode, c.durability).ok());
    EXPECT_EQ(contents(path), "second, longer");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, c.mode);
  }
  // Only the target is left behind: no temporaries.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST(FileSystemTest, AFailedWriteNamesTheStepAndLeavesNothing) {
  const fs::path folder = fs::path(std::getenv("VX_TEST_HOME")) / "atomic-fail";
  fs::create_directories(folder);
  const auto result =
      writeFileAtomically(folder / "missing" / "out.bin", "x", 0600, WriteDurability::unsynced, "vx.Test");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().domain, "vx.Test");
  EXPECT_NE(result.error().description.find("missing/out.bin"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(folder));
}

// The mask is read as the kernel keeps it, and reading it leaves it as it was.
TEST(FileSystemTest, TheFileCreationMaskIsReadWithoutChangingIt) {
  const mode_t original = ::umask(022);
  for (const mode_t mask : {022, 077, 027, 002, 0, 0777}) {
    ::umask(mask);
    EXPECT_EQ(fileCreationMask(), static_cast<unsigned>(mask)) << std::oct << mask;
    EXPECT_EQ(::umask(mask), mask) << "reading the mask changed it";
  }
  ::umask(original);
}

// --- temporaries of killed writers ---

// A forked child writing `text` and more to `target` through the helper, stuck part way with its
// temporary locked; false when it ended first. Released, it writes again and exits 0 on success.
bool startStuckWriter(test::StuckWriter& writer, const fs::path& target, const std::string& text) {
  int said = -1;
  int go = -1;
  if (!test::makeStuckPipes(writer, said, go)) return false;
  writer.pid = fork();
  if (writer.pid == 0) {
    test::stopWritesPartWay(said, go);
    const std::string bytes = text + std::string(test::kStuckWriteSize, 'x');
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (writeFileAtomically(target, bytes, 0600, WriteDurability::unsynced).ok()) _exit(0);
    }
    _exit(1);
  }
  ::close(said);
  ::close(go);
  return writer.pid > 0 && writer.waitUntilStuck();
}

// Kills and live writers of two targets in one folder, with files that only look like their
// temporaries. The first write of a target in a process removes that target's leftovers of
// killed writers, removeStaleTemporaries the whole folder's; neither touches a live writer's
// temporary (locked, in another process) nor a file that is not one of ours, and the live
// writer's file then arrives whole.
TEST(FileSystemTest, SweepsRemoveKilledWritersTemporariesOnly) {
  // A folder of its own each run: a target's first write in this process is its only sweep.
  static int runs = 0;
  const fs::path folder = fs::path(std::getenv("VX_TEST_HOME")) / ("sweep-" + std::to_string(++runs));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const auto a = folder / "a.json";
  const auto b = folder / "b.json";

  // The live writer first: each writer's own first write sweeps, and must keep it too.
  test::StuckWriter live;
  ASSERT_TRUE(startStuckWriter(live, a, "live"));
  const auto liveTemporaries = test::filesStartingWith(folder, "a.json.tmp-");
  ASSERT_EQ(liveTemporaries.size(), 1u);
  const auto liveTemporary = liveTemporaries[0];
  ASSERT_TRUE(test::lockIsHeld(liveTemporary));

  fs::path leftoverA;
  {
    test::StuckWriter killed;
    ASSERT_TRUE(startStuckWriter(killed, a, "killed"));
    for (const auto& path : test::filesStartingWith(folder, "a.json.tmp-")) {
      if (path != liveTemporary) leftoverA = path;
    }
    killed.kill9();
  }
  fs::path leftoverB;
  {
    test::StuckWriter killed;
    ASSERT_TRUE(startStuckWriter(killed, b, "killed"));
    killed.kill9();
    const auto found = test::filesStartingWith(folder, "b.json.tmp-");
    ASSERT_EQ(found.size(), 1u);
    leftoverB = found[0];
  }
  ASSERT_FALSE(leftoverA.empty());
  ASSERT_TRUE(fs::exists(leftoverA) && fs::exists(leftoverB) && fs::exists(liveTemporary));

  // Look-alikes: wrong length or letters, no target name, not a regular file, another user's.
  const auto linked = folder / "linked-to";
  std::ofstream(linked) << "kept";
  const std::vector<std::string> files = {"a.json.tmp-abc12", "a.json.tmp-abc1234", "a.json.tmp-ab_c12",
                                          ".tmp-abc123",      "a.json.tmp-",        "a.json.tmp-abc12."};
  for (const auto& name : files) std::ofstream(folder / name) << "not ours";
  fs::create_directory(folder / "a.json.tmp-Dir123");
  fs::create_symlink(linked, folder / "a.json.tmp-Link12");
  ASSERT_EQ(::mkfifo((folder / "b.json.tmp-Fifo12").c_str(), 0600), 0);
  std::vector<fs::path> lookAlikes = {folder / "a.json.tmp-Dir123", folder / "a.json.tmp-Link12",
                                      folder / "b.json.tmp-Fifo12", linked};
  for (const auto& name : files) lookAlikes.push_back(folder / name);
  if (::geteuid() == 0) {  // another user's file can be made only as root
    std::ofstream(folder / "b.json.tmp-Other1") << "another user's";
    ASSERT_EQ(::chown((folder / "b.json.tmp-Other1").c_str(), 65534, 65534), 0);
    lookAlikes.push_back(folder / "b.json.tmp-Other1");
  }

  // This process's first write of a.json: a's leftover goes, b's stays.
  ASSERT_TRUE(writeFileAtomically(a, "parent", 0600, WriteDurability::unsynced).ok());
  EXPECT_FALSE(fs::exists(leftoverA)) << "the first write of a target removes its killed writer's temporary";
  EXPECT_TRUE(fs::exists(leftoverB)) << "another target's temporary is that target's business";
  // The whole folder: b's goes.
  EXPECT_EQ(removeStaleTemporaries(folder), 1u);
  EXPECT_FALSE(fs::exists(leftoverB));
  EXPECT_EQ(removeStaleTemporariesOf(b), 0u);
  EXPECT_TRUE(fs::exists(liveTemporary)) << "a live writer's temporary is left alone";
  for (const auto& path : lookAlikes) EXPECT_TRUE(fs::symlink_status(path).type() != fs::file_type::not_found) << path;
  EXPECT_EQ(contents(linked), "kept");

  // The live writer goes on: its stuck write fails and removes its temporary, the next arrives.
  const int status = live.release();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(liveTemporary));
  EXPECT_EQ(contents(a), "live" + std::string(test::kStuckWriteSize, 'x'));
  for (const auto& path : lookAlikes) EXPECT_TRUE(fs::symlink_status(path).type() != fs::file_type::not_found) << path;
}

}  // namespace
}  // namespace vx
