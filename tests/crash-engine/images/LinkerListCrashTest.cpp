// Real crashes in forked children after libraries came and went behind the image list's back (a
// plain dlopen and dlclose): the report lists exactly the images mapped at the crash, each at its
// base with its build id, and the crashing frames are named after the library really mapped at
// their pc. Each report is checked against the child's /proc/self/maps, copied right before it
// crashed.
#include "crash-engine/images/ImageList.h"
#include "crash-engine/report/Report.h"
#include "crash-engine/Reporter.h"
#include "platform/darwin/Dyld.h"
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

namespace fs = std::filesystem;

// The child's ways of ending other than the crash.
constexpr int kNoReuse = 77;  // the second library was not mapped where the first had been
constexpr int kSetupFailed = 3;

std::string canonical(const std::string& path) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  return ec ? path : resolved.string();
}

// The first 16 bytes of a file's GNU build id, as lowercase hex; empty without one.
std::string fileBuildId(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (bytes.size() < sizeof(Elf64_Ehdr) || bytes.compare(0, 4, "\177ELF") != 0) return {};
  Elf64_Ehdr ehdr;
  std::memcpy(&ehdr, bytes.data(), sizeof ehdr);
  for (unsigned i = 0; i < ehdr.e_phnum; ++i) {
    Elf64_Phdr phdr;
    const std::size_t at = ehdr.e_phoff + std::size_t{i} * sizeof phdr;
    if (at + sizeof phdr > bytes.size()) return {};
    std::memcpy(&phdr, bytes.data() + at, sizeof phdr);
    if (phdr.p_type != PT_NOTE || phdr.p_offset + phdr.p_filesz > bytes.size()) continue;
    for (std::size_t note = phdr.p_offset; note + sizeof(Elf64_Nhdr) <= phdr.p_offset + phdr.p_filesz;) {
      Elf64_Nhdr header;
      std::memcpy(&header, bytes.data() + note, sizeof header);
      const std::size_t name = note + sizeof header;
      const std::size_t desc = name + ((header.n_namesz + 3) & ~3u);
      if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 &&
          bytes.compare(name, 4, std::string("GNU\0", 4)) == 0) {
        std::string hex;
        char two[3];
        for (std::size_t k = 0; k < std::min<std::size_t>(16, header.n_descsz); ++k) {
          std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(bytes[desc + k]));
          hex += two;
        }
        return hex;
      }
      note = desc + ((header.n_descsz + 3) & ~3u);
    }
  }
  return {};
}

// What /proc/<pid>/maps said of the loaded files: where each file's first page (offset 0) lies,
// and which files have code mapped.
struct Mapped {
  std::map<std::string, std::uint64_t> firstPage;  // canonical path -> start of its offset-0 mapping
  std::set<std::string> withCode;
};

Mapped parseMaps(const std::string& text) {
  Mapped mapped;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string range, perms, offset, device, inode, path;
    words >> range >> perms >> offset >> device >> inode;
    std::getline(words >> std::ws, path);
    if (path.empty() || path[0] != '/') continue;
    const std::string file = canonical(path);
    const std::uint64_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    if (std::stoull(offset, nullptr, 16) == 0 && mapped.firstPage.count(file) == 0) mapped.firstPage[file] = start;
    if (perms.find('x') != std::string::npos) mapped.withCode.insert(file);
  }
  return mapped;
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Copies /proc/self/maps into the folder: the child's last word before it crashes.
void saveMaps(const vx::test::TemporaryFolder& folder) { folder.write("maps", readText("/proc/self/maps")); }

std::uint64_t loadBias(void* handle) {
  link_map* map = nullptr;
  return dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr ? map->l_addr : 0;
}

using Entry = void (*)(int);

// What a crashed child left.
struct Crash {
  int status = -1;
  std::shared_ptr<MSHXCrashReport> report;
  std::string decodeError;
  Mapped maps;
};

// Runs body in a forked child whose reporter (symbols from the images' tables) is made (and with it
// the image list) after before() ran; body saves the maps to folder/maps and crashes. The parent
// makes no reporter, so the image list of each child is the child's own.
template <class Before, class Body>
Crash crashInChild(const std::string& name, const vx::test::TemporaryFolder& folder, Before before, Body body) {
  Crash crash;
  const fs::path pathFile = folder.file("report-path");
  const pid_t child = fork();
  if (child == 0) {
    before();
    auto reporter = std::make_shared<MSHXCrashReporter>(
        "com.vexelworks.crashtest/linker-list-" + name, "7", "1.0",
        std::make_shared<MSHXCrashReporterConfig>(0, MSHXCrashReporterSymbolicationStrategySymbolTable));
    const fs::path path = reporter->crashReportPath();
    fs::remove(path);
    std::ofstream(pathFile) << path.string();
    if (!reporter->enableCrashReporter()) _exit(kSetupFailed);
    body();
    _exit(4);
  }
  if (child < 0 || waitpid(child, &crash.status, 0) != child) {
    ADD_FAILURE() << "the crashing child could not be run";
    return crash;
  }
  if (!WIFSIGNALED(crash.status)) return crash;
  const std::string bytes = readText(readText(pathFile));
  vx::Error error;
  crash.report = MSHXCrashReport::makeWithData(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), &error);
  crash.decodeError = error.description;
  crash.maps = parseMaps(folder.read("maps"));
  return crash;
}

std::shared_ptr<MSHXCrashReportThreadInfo> crashedThread(const MSHXCrashReport& report) {
  for (const auto& thread : report.threads()) {
    if (thread->crashed()) return thread;
  }
  return nullptr;
}

// The report's images are exactly the loaded files the maps show (plus the vDSO): each at the
// start of its file's first page, with its file's build id, and every file with code mapped is
// listed. Returns the report's images by canonical path.
std::map<std::string, std::shared_ptr<MSHXCrashReportBinaryImageInfo>> expectImagesAsMapped(
    const MSHXCrashReport& report, const Mapped& maps) {
  std::map<std::string, std::shared_ptr<MSHXCrashReportBinaryImageInfo>> byPath;
  for (const auto& image : report.images()) {
    if (image->imageName().empty() || image->imageName()[0] != '/') continue;  // the vDSO
    const std::string file = canonical(image->imageName());
    EXPECT_EQ(byPath.count(file), 0u) << file << " is listed twice";
    byPath[file] = image;
    const auto mapped = maps.firstPage.find(file);
    if (mapped == maps.firstPage.end()) {
      ADD_FAILURE() << file << " is listed but not mapped";
      continue;
    }
    EXPECT_EQ(image->imageBaseAddress(), mapped->second) << file;
    const std::string id = fileBuildId(file);
    if (id.empty()) {
      EXPECT_FALSE(image->imageUUID()) << file;
    } else {
      EXPECT_EQ(image->imageUUID().value_or(""), id) << file;
    }
  }
  std::vector<std::string> unlisted;
  for (const std::string& file : maps.withCode) {
    if (byPath.count(file) == 0) unlisted.push_back(file);
  }
  EXPECT_TRUE(unlisted.empty()) << unlisted.size() << " files mapped with code are not listed, the first "
                                << unlisted.front();
  return byPath;
}

std::string symbolOf(const MSHXCrashReportStackFrameInfo& frame) {
  return frame.symbolInfo() ? frame.symbolInfo()->symbolName() : std::string("?");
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
  Crash crash;
  for (int attempt = 0; attempt < 5; ++attempt) {
    void* handleA = nullptr;
    crash = crashInChild(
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
    if (!WIFEXITED(crash.status) || WEXITSTATUS(crash.status) != kNoReuse) break;
  }
  if (WIFEXITED(crash.status) && WEXITSTATUS(crash.status) == kNoReuse) {
    GTEST_SKIP() << "the loader never mapped the second library where the closed one had been";
  }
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

  const auto crashed = crashedThread(*crash.report);
  ASSERT_TRUE(crashed);
  const auto& frames = crashed->stackFrames();
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(crash.report->imageForAddress(frames[0]->instructionPointer()), imageB);
  EXPECT_EQ(symbolOf(*frames[0]), "ce_placed_crash");
  EXPECT_EQ(crash.report->imageForAddress(frames[1]->instructionPointer() - 1), imageB);
  EXPECT_EQ(symbolOf(*frames[1]), "ce_placed_entry");
}

INSTANTIATE_TEST_SUITE_P(Ways, ClosedLibraryTest,
                         ::testing::Values(ReuseCase{"OpenedBeforeTheList", Opened::BeforeTheList},
                                           ReuseCase{"OpenedThroughTheImageLayer", Opened::ThroughTheImageLayer},
                                           ReuseCase{"OpenedBehindTheListsBack", Opened::BehindTheListsBack}),
                         [](const ::testing::TestParamInfo<ReuseCase>& info) { return info.param.name; });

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

}  // namespace
