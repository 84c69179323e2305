// Real crashes in forked children with more libraries loaded than the report has room to list
// (behind the image list's back, or known to it): the crashed thread keeps its registers and all
// its frames (the same frames gdb finds when it stops the child at the fault), also when it
// crashed in a library past the list's room; the images of its frames are listed, and the report
// says exactly how many images it left out.
#include "crash-engine/support/LinkerListSupport.h"
#include "platform/darwin/Dyld.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <regex>

// Set by gdb once it is attached to the crashing child, which waits for it before it crashes.
extern "C" {
volatile int ce_gdb_attached = 0;
}

namespace {

using namespace cetest;
namespace fs = std::filesystem;

constexpr std::size_t kPathLength = 100;

// Where the index-th copy goes: a path of exactly `length` bytes in folder.
std::string pathOfLength(const fs::path& folder, int index, std::size_t length) {
  const std::string head = folder.string() + "/";
  const std::string tail = "-" + std::to_string(index) + ".so";
  return head + std::string(length - head.size() - tail.size(), 'l') + tail;
}

std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

// Whether the child is gone (a zombie waiting for us), from /proc.
bool childEnded(pid_t child) {
  const std::string stat = readText("/proc/" + std::to_string(child) + "/stat");
  const std::size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
}

// gdb's view of the crash: it attaches to the waiting child, lets it go on, stops it at the
// SIGSEGV, prints the pc of every frame but the inlined ones (which share their caller's), then
// hands the signal on to the child's own handler.
std::vector<std::uint64_t> gdbFramesAtCrash(pid_t child, const vx::test::TemporaryFolder& folder,
                                            std::string* transcript) {
  folder.write("gdb-commands",
               "set pagination off\n"
               "set confirm off\n"
               "set backtrace past-main on\n"
               "handle all nostop noprint pass\n"
               "handle SIGSEGV stop print pass\n"
               "set var ce_gdb_attached = 1\n"
               "continue\n"
               "python\n"
               "frame = gdb.newest_frame()\n"
               "while frame is not None:\n"
               "    if frame.type() != gdb.INLINE_FRAME:\n"
               "        print('frame pc %#x' % frame.pc())\n"
               "    frame = frame.older()\n"
               "end\n"
               "handle SIGSEGV nostop noprint pass\n"
               "continue\n");
  *transcript = run(std::string("timeout 600 ") + CE_GDB + " -nx -batch -p " + std::to_string(child) + " -x '" +
                    folder.file("gdb-commands").string() + "' 2>&1");
  std::vector<std::uint64_t> pcs;
  std::istringstream lines(*transcript);
  const std::regex value(R"(^frame pc (0x[0-9a-f]+)$)");
  std::string line;
  std::smatch match;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, match, value)) pcs.push_back(std::stoull(match[1].str(), nullptr, 16));
  }
  return pcs;
}

struct RoomCase {
  const char* name;
  int libraries;
  bool crashInFirst;  // in the first library opened, else in the last
  bool tracked;       // the image list is told of them all (it then holds more than its room)
};

class ReportRoomTest : public ::testing::TestWithParam<RoomCase> {};

// N copies of one library at 100-byte paths, each opened with a plain dlopen after enable (and
// then, when tracked, made known to the image list); the crash is in the last (or first) one
// opened, two calls deep.
TEST_P(ReportRoomTest, CrashedThreadKeepsItsFramesAndTheReportCountsTheImagesLeftOut) {
  const int libraries = GetParam().libraries;
  vx::test::TemporaryFolder folder("ce-room");
  std::vector<std::string> copies;
  for (int i = 1; i <= libraries; ++i) {
    copies.push_back(pathOfLength(folder.path(), i, kPathLength));
    fs::copy_file(CE_PLACED_LIBRARY_A, copies.back());
  }
  const std::string crashingPath = GetParam().crashInFirst ? copies.front() : copies.back();
  ASSERT_EQ(crashingPath.size(), kPathLength);

  std::vector<std::uint64_t> gdbFrames;
  std::string transcript;
  const Crash crash = crashInChild(
      std::string("room-") + GetParam().name, folder, [] {},
      [&] {
        Entry crashing = nullptr;
        for (const std::string& copy : copies) {
          void* handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
          if (handle == nullptr) _exit(kSetupFailed);
          if (copy == crashingPath) crashing = reinterpret_cast<Entry>(dlsym(handle, "ce_placed_entry"));
        }
        if (crashing == nullptr) _exit(kSetupFailed);
        if (GetParam().tracked) {
          vx::dyld_rescan();
          folder.write("tracked", std::to_string(vx::dyld_images().size()));
        }
        saveMaps(folder);
        prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
        folder.write("ready", "1");
        if (!vx::test::eventually([] { return ce_gdb_attached != 0; }, std::chrono::minutes(10))) _exit(kSetupFailed);
        crashing(1);
      },
      [&](pid_t child) {
        const bool ready = vx::test::eventually([&] { return fs::exists(folder.file("ready")) || childEnded(child); },
                                                std::chrono::minutes(10));
        if (!ready || !fs::exists(folder.file("ready"))) return;
        gdbFrames = gdbFramesAtCrash(child, folder, &transcript);
      });
  ASSERT_TRUE(WIFSIGNALED(crash.status)) << "exit status " << WEXITSTATUS(crash.status) << "\n" << transcript;
  EXPECT_EQ(WTERMSIG(crash.status), SIGSEGV);
  ASSERT_TRUE(crash.report) << crash.decodeError;
  if (GetParam().tracked) {
    EXPECT_GT(std::stoul(folder.read("tracked")), 4096u) << "the image list holds no more than its room";
  }
  const std::uintmax_t reportSize = fs::file_size(readText(folder.file("report-path")));
  EXPECT_LE(reportSize, 262144u);

  // The crashed thread: registers, and the frames gdb saw, one for one.
  const auto crashed = crashedThread(*crash.report);
  ASSERT_TRUE(crashed);
  EXPECT_FALSE(crashed->registers().empty());
  std::vector<std::uint64_t> reportFrames;
  for (const auto& frame : crashed->stackFrames()) reportFrames.push_back(frame->instructionPointer());
  ASSERT_GE(gdbFrames.size(), 3u) << transcript;
  EXPECT_EQ(reportFrames, gdbFrames) << transcript;

  // The images of its frames are listed, the crashing library's first; the rest of the mapped
  // files are listed or counted as left out.
  std::size_t unlisted = 0;
  const auto images = expectImagesAsMapped(*crash.report, crash.maps, &unlisted);
  ASSERT_FALSE(crash.report->images().empty());
  EXPECT_EQ(canonical(crash.report->images().front()->imageName()), canonical(crashingPath));
  for (std::size_t i = 0; i < reportFrames.size(); ++i) {
    EXPECT_TRUE(crash.report->imageForAddress(i == 0 ? reportFrames[i] : reportFrames[i] - 1))
        << "frame " << i << " lies in no listed image";
  }
  EXPECT_EQ(symbolOf(*crashed->stackFrames()[0]), "ce_placed_crash");
  EXPECT_EQ(symbolOf(*crashed->stackFrames()[1]), "ce_placed_entry");
  EXPECT_GT(unlisted, 0u) << "every image fit: the case does not fill the report";
  EXPECT_EQ(crash.report->imagesLeftOut(), unlisted);
  EXPECT_EQ(crash.report->threadsLeftOut(), 0u);

  std::cout << "[figures] " << libraries << " libraries: report " << reportSize << " bytes, crashed thread "
            << reportFrames.size() << " frames, " << crash.report->images().size() << " images listed, "
            << crash.report->imagesLeftOut() << " left out\n";
}

// 1,900 libraries fit the image list's records but not the report; 2,100 are more than the
// 2,048 late records the list once kept; 4,200 are more than its 4,096, with the crash in the
// first (which the list keeps) or in the last (which it had no room for), and, known to the list,
// more than it holds in a look.
INSTANTIATE_TEST_SUITE_P(Libraries, ReportRoomTest,
                         ::testing::Values(RoomCase{"WithinTheListsRoom", 1900, false, false},
                                           RoomCase{"PastTheOldRoom", 2100, false, false},
                                           RoomCase{"PastTheListsRoom", 4200, true, false},
                                           RoomCase{"InALibraryPastTheListsRoom", 4200, false, false},
                                           RoomCase{"TrackedPastTheListsRoom", 4200, false, true}),
                         [](const ::testing::TestParamInfo<RoomCase>& info) { return info.param.name; });

}  // namespace
