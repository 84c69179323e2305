// Real crashes in forked children after libraries came and went behind the image list's back (a
// plain dlopen and dlclose): the report lists exactly the images mapped at the crash, each at its
// base with its build id, and the crashing frames are named after the library really mapped at
// their pc. Each report is checked against the child's /proc/self/maps, copied right before it
// crashed.
#include "crash-engine/images/ImageList.h"
#include "crash-engine/report/Report.h"
#include "crash-engine/Reporter.h"
#include "platform/darwin/Dyld.h"
#include "crash-engine/support/LinkerListSupport.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace cetest;
namespace fs = std::filesystem;

// Runs crashInChild until the child's library was mapped where it wanted (a child that ends
// with kNoReuse tried in vain; five tries). The last child's crash.
template <class Before, class Body>
Crash crashWhereItWas(const std::string& name, const vx::test::TemporaryFolder& folder, Before before, Body body,
                      const std::function<void()>& beforeEachTry = {}) {
  Crash crash;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (beforeEachTry) beforeEachTry();
    crash = crashInChild(name, folder, before, body);
    if (!WIFEXITED(crash.status) || WEXITSTATUS(crash.status) != kNoReuse) break;
  }
  return crash;
}

bool neverReused(const Crash& crash) { return WIFEXITED(crash.status) && WEXITSTATUS(crash.status) == kNoReuse; }

// The crash is inside image: its first frame in ce_placed_crash, called from ce_placed_entry.
void expectCrashInside(const MSHXCrashReport& report, const std::shared_ptr<MSHXCrashReportBinaryImageInfo>& image) {
  const auto crashed = crashedThread(report);
  ASSERT_TRUE(crashed);
  const auto& frames = crashed->stackFrames();
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(report.imageForAddress(frames[0]->instructionPointer()), image);
  EXPECT_EQ(symbolOf(*frames[0]), "ce_placed_crash");
  EXPECT_EQ(report.imageForAddress(frames[1]->instructionPointer() - 1), image);
  EXPECT_EQ(symbolOf(*frames[1]), "ce_placed_entry");
}

// How the first library was opened before it was closed behind the image list's back.
enum class Opened { BeforeTheList, ThroughTheImageLayer, BehindTheListsBack };

struct ReuseCase {
  const char* name;
  Opened opened;
};

class ClosedLibraryTest : public ::testing::TestWithParam<ReuseCase> {};

// Library A is opened, closed with a plain dlclose, and B (same size) is opened with a plain dlopen
// where A was; the crash inside B is B's, and A is not listed. A known to the image list (opened
// before the list was made, or through the image layer) is what the list keeps unless it looks at
// the dynamic linker's list.
TEST_P(ClosedLibraryTest, ReportNamesTheLibraryMappedWhereAClosedOneWas) {
  const ReuseCase& way = GetParam();
  const std::string a = canonical(CE_PLACED_LIBRARY_A);
  const std::string b = canonical(CE_PLACED_LIBRARY_B);
  ASSERT_NE(fileBuildId(a), fileBuildId(b));
  ASSERT_EQ(fs::file_size(a), fs::file_size(b));
  vx::test::TemporaryFolder folder("ce-linker-list");
  const fs::path baseFile = folder.file("base");

  // The loader maps B into the room A left in all runs seen so far; a run where it did not is
  // tried again in a new child.
  void* handleA = nullptr;
  const Crash crash = crashWhereItWas(
      way.name, folder,
      [&] {
        if (way.opened == Opened::BeforeTheList) handleA = dlopen(a.c_str(), RTLD_NOW | RTLD_LOCAL);
      },
      [&] {
        if (way.opened == Opened::ThroughTheImageLayer) handleA = vx::dyld_dlopen(a.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (way.opened == Opened::BehindTheListsBack) handleA = dlopen(a.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handleA == nullptr) _exit(kSetupFailed);
        const std::uint64_t baseA = loadBias(handleA);
        if (dlclose(handleA) != 0) _exit(kSetupFailed);
        void* handleB = dlopen(b.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handleB == nullptr) _exit(kSetupFailed);
        if (loadBias(handleB) != baseA) _exit(kNoReuse);
        auto entry = reinterpret_cast<Entry>(dlsym(handleB, "ce_placed_entry"));
        if (entry == nullptr) _exit(kSetupFailed);
        std::ofstream(baseFile) << baseA;
        saveMaps(folder);
        entry(1);
      });
  if (neverReused(crash)) GTEST_SKIP() << "the loader never mapped the second library where the closed one had been";
  ASSERT_TRUE(WIFSIGNALED(crash.status)) << "exit status " << WEXITSTATUS(crash.status);
  EXPECT_EQ(WTERMSIG(crash.status), SIGSEGV);
  ASSERT_TRUE(crash.report) << crash.decodeError;
  const std::uint64_t base = std::stoull(readText(baseFile));

  const auto images = expectImagesAsMapped(*crash.report, crash.maps);
  EXPECT_EQ(images.count(a), 0u) << "the closed library is listed";
  ASSERT_EQ(images.count(b), 1u) << "the library mapped at the crash is not listed";
  const auto imageB = images.at(b);
  EXPECT_EQ(imageB->imageBaseAddress(), base);
  EXPECT_EQ(crash.maps.firstPage.at(b), base);
  EXPECT_EQ(imageB->imageUUID().value_or(""), fileBuildId(b));
  expectCrashInside(*crash.report, imageB);
}

INSTANTIATE_TEST_SUITE_P(Ways, ClosedLibraryTest,
                         ::testing::Values(ReuseCase{"OpenedBeforeTheList", Opened::BeforeTheList},
                                           ReuseCase{"OpenedThroughTheImageLayer", Opened::ThroughTheImageLayer},
                                           ReuseCase{"OpenedBehindTheListsBack", Opened::BehindTheListsBack}),
                         [](const ::testing::TestParamInfo<ReuseCase>& info) { return info.param.name; });

// How a library whose file was replaced on disk is opened again at its path.
struct ReplacedCase {
  const char* name;
  Opened opened;                 // the first build
  bool reopenedThroughTheLayer;  // the second: through the image layer (its scan sees it), or plainly
};

class ReplacedLibraryTest : public ::testing::TestWithParam<ReplacedCase> {};

// A library is opened, closed with a plain dlclose, its file replaced on disk by another build
// (the same size, another build id) and opened again at the same path, where it was: the crash
// inside it is in the new build. The report lists the path at that base with the new build id,
// and the crashing frame and its caller are named in its code.
TEST_P(ReplacedLibraryTest, ReportCarriesTheNewBuild) {
  const ReplacedCase& way = GetParam();
  const std::string a = canonical(CE_PLACED_LIBRARY_A);
  const std::string b = canonical(CE_PLACED_LIBRARY_B);
  ASSERT_NE(fileBuildId(a), fileBuildId(b));
  vx::test::TemporaryFolder folder("ce-linker-list");
  const std::string path = canonical(folder.path().string()) + "/replaced.so";
  const fs::path baseFile = folder.file("base");

  void* first = nullptr;
  const Crash crash = crashWhereItWas(
      std::string("replaced-") + way.name, folder,
      [&] {
        if (way.opened == Opened::BeforeTheList) first = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      },
      [&] {
        if (way.opened == Opened::ThroughTheImageLayer) first = vx::dyld_dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (way.opened == Opened::BehindTheListsBack) first = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (first == nullptr) _exit(kSetupFailed);
        const std::uint64_t base = loadBias(first);
        if (dlclose(first) != 0) _exit(kSetupFailed);
        // Replaced as an installer does: the new build is written beside it and renamed over it.
        std::error_code ec;
        fs::copy_file(b, path + ".new", fs::copy_options::overwrite_existing, ec);
        fs::rename(path + ".new", path, ec);
        if (ec) _exit(kSetupFailed);
        void* second = way.reopenedThroughTheLayer ? vx::dyld_dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)
                                                   : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (second == nullptr) _exit(kSetupFailed);
        if (loadBias(second) != base) _exit(kNoReuse);
        auto variant = reinterpret_cast<int (*)()>(dlsym(second, "ce_placed_variant"));
        auto entry = reinterpret_cast<Entry>(dlsym(second, "ce_placed_entry"));
        if (variant == nullptr || variant() != 2 || entry == nullptr) _exit(kSetupFailed);
        std::ofstream(baseFile) << base;
        saveMaps(folder);
        entry(1);
      },
      [&] { fs::copy_file(a, path, fs::copy_options::overwrite_existing); });
  if (neverReused(crash)) GTEST_SKIP() << "the loader never mapped the new build where the old one had been";
  ASSERT_TRUE(WIFSIGNALED(crash.status)) << "exit status " << WEXITSTATUS(crash.status);
  EXPECT_EQ(WTERMSIG(crash.status), SIGSEGV);
  ASSERT_TRUE(crash.report) << crash.decodeError;
  const std::uint64_t base = std::stoull(readText(baseFile));

  const auto images = expectImagesAsMapped(*crash.report, crash.maps);
  ASSERT_EQ(images.count(path), 1u) << "the library is not listed";
  const auto image = images.at(path);
  EXPECT_EQ(image->imageBaseAddress(), base);
  EXPECT_EQ(image->imageUUID().value_or(""), fileBuildId(b)) << "the report carries the old build";
  expectCrashInside(*crash.report, image);
}

INSTANTIATE_TEST_SUITE_P(Ways, ReplacedLibraryTest,
                         ::testing::Values(ReplacedCase{"OpenedBeforeTheList", Opened::BeforeTheList, false},
                                           ReplacedCase{"OpenedThroughTheImageLayer", Opened::ThroughTheImageLayer,
                                                        true},
                                           ReplacedCase{"OpenedBehindTheListsBack", Opened::BehindTheListsBack, false}),
                         [](const ::testing::TestParamInfo<ReplacedCase>& info) { return info.param.name; });

// 200 libraries opened with a plain dlopen after enable (one file copied under 200 names, each
// loaded on its own): all are listed, and a crash inside the 151st is named after it, with its
// caller, down to the program.
TEST(ManyLibrariesTest, TwoHundredLibrariesOpenedBehindTheListsBackAreAllListed) {
  constexpr int kLibraries = 200;
  constexpr int kCrashing = 151;  // counted from 1
  vx::test::TemporaryFolder folder("ce-linker-list");
  std::vector<std::string> copies;
  for (int i = 1; i <= kLibraries; ++i) {
    const fs::path copy = folder.file("placed-" + std::to_string(i) + ".so");
    fs::copy_file(CE_PLACED_LIBRARY_A, copy);
    copies.push_back(canonical(copy.string()));
  }
  const Crash crash = crashInChild(
      "many", folder, [] {},
      [&] {
        Entry crashing = nullptr;
        for (int i = 1; i <= kLibraries; ++i) {
          void* handle = dlopen(copies[i - 1].c_str(), RTLD_NOW | RTLD_LOCAL);
          if (handle == nullptr) _exit(kSetupFailed);
          if (i == kCrashing) crashing = reinterpret_cast<Entry>(dlsym(handle, "ce_placed_entry"));
        }
        if (crashing == nullptr) _exit(kSetupFailed);
        saveMaps(folder);
        crashing(1);
      });
  ASSERT_TRUE(WIFSIGNALED(crash.status)) << "exit status " << WEXITSTATUS(crash.status);
  EXPECT_EQ(WTERMSIG(crash.status), SIGSEGV);
  ASSERT_TRUE(crash.report) << crash.decodeError;

  const auto images = expectImagesAsMapped(*crash.report, crash.maps);
  int listed = 0;
  for (const std::string& copy : copies) listed += static_cast<int>(images.count(copy));
  EXPECT_EQ(listed, kLibraries);
  const std::string& crashingPath = copies[kCrashing - 1];
  ASSERT_EQ(images.count(crashingPath), 1u);
  const auto crashingImage = images.at(crashingPath);

  const auto crashed = crashedThread(*crash.report);
  ASSERT_TRUE(crashed);
  const auto& frames = crashed->stackFrames();
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(crash.report->imageForAddress(frames[0]->instructionPointer()), crashingImage);
  EXPECT_EQ(symbolOf(*frames[0]), "ce_placed_crash");
  EXPECT_EQ(crash.report->imageForAddress(frames[1]->instructionPointer() - 1), crashingImage);
  EXPECT_EQ(symbolOf(*frames[1]), "ce_placed_entry");
  // The caller's caller is the test program.
  const auto program = crash.report->imageForAddress(frames[2]->instructionPointer() - 1);
  ASSERT_TRUE(program);
  EXPECT_EQ(canonical(program->imageName()), canonical("/proc/self/exe"));
}

// A library opened with a plain dlopen at a 300-byte path, the 252nd to 254th bytes one
// three-byte character: the report names it by the path's first 251 bytes and the cut mark, a
// prefix of the path that ends between characters, and the crash inside it is still its own.
TEST(LongNameTest, LateLibraryNameIsCutBetweenCharactersAndMarked) {
  vx::test::TemporaryFolder folder("ce-linker-list");
  const std::string euro = "\xE2\x82\xAC";
  const std::string head = canonical(folder.path().string()) + "/";
  const fs::path directory = head + std::string(200 - head.size(), 'd');
  const std::string file = std::string(251 - 201, 'f') + euro + std::string(300 - 254 - 3, 'g') + ".so";
  const std::string path = directory.string() + "/" + file;
  ASSERT_EQ(path.size(), 300u);
  ASSERT_EQ(path.substr(251, 3), euro);
  fs::create_directory(directory);
  fs::copy_file(CE_PLACED_LIBRARY_A, path);

  const Crash crash = crashInChild(
      "long-name", folder, [] {},
      [&] {
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) _exit(kSetupFailed);
        auto entry = reinterpret_cast<Entry>(dlsym(handle, "ce_placed_entry"));
        if (entry == nullptr) _exit(kSetupFailed);
        saveMaps(folder);
        entry(1);
      });
  ASSERT_TRUE(WIFSIGNALED(crash.status)) << "exit status " << WEXITSTATUS(crash.status);
  ASSERT_TRUE(crash.report) << crash.decodeError;
  const std::string expected = path.substr(0, 251) + "\xE2\x80\xA6";
  std::shared_ptr<MSHXCrashReportBinaryImageInfo> named;
  for (const auto& image : crash.report->images()) {
    if (image->imageName() == expected) named = image;
    EXPECT_NE(image->imageName(), path) << "the name is not cut";
  }
  ASSERT_TRUE(named) << "no image is named " << expected;
  EXPECT_EQ(named->imageBaseAddress(), crash.maps.firstPage.at(path));
  const auto crashed = crashedThread(*crash.report);
  ASSERT_TRUE(crashed);
  ASSERT_GE(crashed->stackFrames().size(), 2u);
  EXPECT_EQ(crash.report->imageForAddress(crashed->stackFrames()[0]->instructionPointer()), named);
  EXPECT_EQ(symbolOf(*crashed->stackFrames()[0]), "ce_placed_crash");
}

}  // namespace
