// What the crash tests that load libraries behind the image list's back share: a forked child
// that crashes with a reporter, what its /proc/self/maps said, the files' build ids, and the
// check that a report lists the images as mapped.
#pragma once

#include "crash-engine/Reporter.h"
#include "crash-engine/report/Report.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace cetest {

namespace fs = std::filesystem;

// The child's ways of ending other than the crash.
constexpr int kNoReuse = 77;  // the second library was not mapped where the first had been
constexpr int kSetupFailed = 3;

inline std::string canonical(const std::string& path) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  return ec ? path : resolved.string();
}

// The first 16 bytes of a file's GNU build id, as lowercase hex; empty without one.
inline std::string fileBuildId(const std::string& path) {
  // Read in one piece: a report lists thousands of images, and a character at a time through a
  // stream iterator costs minutes in the sanitizer build.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
  std::string bytes(static_cast<std::size_t>(std::max<std::streamoff>(size, 0)), '\0');
  in.seekg(0);
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) bytes.clear();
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

inline Mapped parseMaps(const std::string& text) {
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

inline std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Copies /proc/self/maps into the folder: the child's last word before it crashes.
inline void saveMaps(const vx::test::TemporaryFolder& folder) { folder.write("maps", readText("/proc/self/maps")); }

inline std::uint64_t loadBias(void* handle) {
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
// whileRunning(pid), when given, runs in the parent before it waits for the child.
template <class Before, class Body>
Crash crashInChild(const std::string& name, const vx::test::TemporaryFolder& folder, Before before, Body body,
                   const std::function<void(pid_t)>& whileRunning = {}) {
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
  if (child > 0 && whileRunning) whileRunning(child);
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

inline std::shared_ptr<MSHXCrashReportThreadInfo> crashedThread(const MSHXCrashReport& report) {
  for (const auto& thread : report.threads()) {
    if (thread->crashed()) return thread;
  }
  return nullptr;
}

// The report's images are exactly the loaded files the maps show (plus the vDSO): each at the
// start of its file's first page, with its file's build id, and every file with code mapped is
// listed (unless unlistedCount is given: it gets how many are not). Returns the report's images
// by canonical path.
inline std::map<std::string, std::shared_ptr<MSHXCrashReportBinaryImageInfo>> expectImagesAsMapped(
    const MSHXCrashReport& report, const Mapped& maps, std::size_t* unlistedCount = nullptr) {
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
  if (unlistedCount != nullptr) {
    *unlistedCount = unlisted.size();
    return byPath;
  }
  EXPECT_TRUE(unlisted.empty()) << unlisted.size() << " files mapped with code are not listed, the first "
                                << unlisted.front();
  return byPath;
}

inline std::string symbolOf(const MSHXCrashReportStackFrameInfo& frame) {
  return frame.symbolInfo() ? frame.symbolInfo()->symbolName() : std::string("?");
}

}  // namespace cetest
