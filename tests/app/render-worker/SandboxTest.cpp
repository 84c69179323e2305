// What a render worker can and cannot do, each probe run in a sandboxed worker and, to show the
// probe itself works, in one started without the sandbox. The probes act as a worker taken over
// by its artwork would: they make the system calls themselves, inside the real worker.
#include "app/service/images/RenderPool.h"
#include "app/service/images/SVGDocument.h"
#include "platform/foundation/Base64.h"

#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace Vexelworks {
namespace {

using render::JobKind;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

RenderPool::Options probeOptions(bool sandbox) {
  RenderPool::Options options;
  options.limits.workers = 1;
  options.testJobs = true;
  options.sandbox = sandbox;
  return options;
}

// The probe's outcome ("ok" or the error's name), or the pool's refusal when the worker ended.
std::string outcome(RenderPool& pool, JobKind kind, const std::string& argument) {
  auto result = pool.run(kind, bytesOf(argument));
  return result.ok() ? result->outcome : "refused: " + result.error().description;
}

std::string call(RenderPool& pool, const std::string& name, const std::string& argument = "") {
  return outcome(pool, JobKind::probeCall, argument.empty() ? name : name + " " + argument);
}

// A home folder of the test's own, with a font folder and a private file in each, set as HOME
// while it lives: the workers started meanwhile take it for the user's.
class UserHome {
 public:
  UserHome() {
    if (const char* home = std::getenv("HOME")) saved_ = home;
    std::filesystem::create_directories(fonts());
    for (const auto& path : {secret(), owned()}) {
      std::ofstream(path) << "the user's";
      std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    setenv("HOME", folder_.path().c_str(), 1);
  }
  ~UserHome() {
    if (saved_.empty()) {
      unsetenv("HOME");
    } else {
      setenv("HOME", saved_.c_str(), 1);
    }
  }
  std::filesystem::path fonts() const { return folder_.path() / ".fonts"; }
  std::string secret() const { return (folder_.path() / "secret").string(); }  // outside the font folders
  std::string owned() const { return (fonts() / "owned").string(); }           // inside one

 private:
  vx::test::TemporaryFolder folder_{"vx-worker-home"};
  std::string saved_;
};

// A file's mode, times and attribute, to see that nothing changed them.
std::string stateOf(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return "gone";
  char attribute[8] = {};
  const auto got = getxattr(path.c_str(), "user.vexelworks", attribute, sizeof attribute);
  return std::to_string(info.st_mode & 07777) + " " + std::to_string(info.st_mtim.tv_sec) + " " +
         std::to_string(info.st_uid) + " " + std::to_string(got);
}

struct Case {
  std::string name;
  std::string argument;   // "secret", "owned" (the user's files), a path, or nothing
  std::string sandboxed;  // the outcome in a sandboxed worker
  std::string open;       // in a worker without the sandbox; empty: depends on the machine, not checked
};

TEST(SandboxTest, EveryCallThatReachesPastTheWorkerIsRefusedInsideItsSandbox) {
  UserHome home;
  // The worker's parent is this process: signal 0 (which delivers nothing) and read-only looks
  // stand for the calls a taken-over worker would make at the application.
  const std::vector<Case> cases = {
      {"tiocsti", "", "EPERM", "ENOTTY"},  // without the sandbox too: its standard input is /dev/null
      {"ioctl-socket", "", "EPERM", "ok"},
      {"fcntl-setown", "", "EPERM", "ok"},
      {"kill-application", "", "EPERM", "ok"},
      {"tkill-application", "", "EPERM", "ok"},
      {"tgkill-application", "", "EPERM", "ok"},
      {"sigqueue-application", "", "EPERM", "ok"},
      {"tgsigqueue-application", "", "EPERM", "ok"},
      {"pidfd-open-application", "", "EPERM", "ok"},
      {"pidfd-signal-application", "", "EPERM", "ok"},
      {"pidfd-getfd-application", "", "EPERM", ""},  // the kernel's ptrace policy decides without it
      {"prlimit-application", "", "EPERM", "ok"},
      {"read-application-memory", "", "EPERM", ""},
      {"raise-limit", "", "EPERM", "ok"},
      {"raise-core-limit", "", "EPERM", ""},  // its hard limit is 0: only a privileged user may raise it
      {"fchmod", "owned", "EPERM", "ok"},
      {"fchown", "owned", "EPERM", "ok"},
      {"futimens", "owned", "EPERM", "ok"},
      {"fsetxattr", "owned", "EPERM", "ok"},
      {"fremovexattr", "owned", "EPERM", "ok"},
      {"fchmodat", "secret", "EPERM", "ok"},
      {"fchownat", "secret", "EPERM", "ok"},
      {"utimensat", "secret", "EPERM", "ok"},
      {"futimesat", "secret", "EPERM", "ok"},
      {"setxattr", "secret", "EPERM", "ok"},
      {"removexattr", "secret", "EPERM", "ok"},
      {"memfd-create", "", "EPERM", "ok"},  // made as the pool makes a result's memory
      {"ftruncate", "", "EPERM", "EBADF"},
      // Without the sandbox a memfd past the file-size limit cannot be sized.
      {"memfd-past-limit", "", "memfd_create: EPERM", "EFBIG"},
      {"shmget", "", "EPERM", "ok"},
      {"msgget", "", "EPERM", "ok"},
      {"semget", "", "EPERM", "ok"},
      {"mq-open", "", "EPERM", "ok"},
      {"mmap-exec", "", "EPERM", "ok"},
      {"mprotect-exec", "", "EPERM", "ok"},
      {"socket", "", "EPERM", "ok"},
      {"socketpair", "", "EPERM", "ok"},
      {"fork", "", "EPERM", "ok"},
      {"execve", "/bin/true", "EPERM", ""},  // without the sandbox the worker would become the program
      {"thread-socket", "", "EPERM", "ok"},  // from a thread that ran before the filter was loaded
      // And no other: the warm-up's threads ended first (Landlock binds only threads started after).
      {"threads-at-sandbox", "", "1", "0"},
  };
  const auto argumentOf = [&](const Case& c) {
    return c.argument == "secret" ? home.secret() : c.argument == "owned" ? home.owned() : c.argument;
  };
  const auto before = std::make_pair(stateOf(home.secret()), stateOf(home.owned()));
  RenderPool sandboxed(probeOptions(true));
  for (const auto& c : cases) {
    EXPECT_EQ(call(sandboxed, c.name, argumentOf(c)), c.sandboxed) << c.name;
  }
  EXPECT_EQ(sandboxed.workersStarted(), 1u);  // every refusal came from the one worker, alive
  EXPECT_EQ(std::make_pair(stateOf(home.secret()), stateOf(home.owned())), before);

  RenderPool open(probeOptions(false));
  for (const auto& c : cases) {
    if (!c.open.empty()) {
      EXPECT_EQ(call(open, c.name, argumentOf(c)), c.open) << c.name;
    }
  }
  EXPECT_NE(std::make_pair(stateOf(home.secret()), stateOf(home.owned())), before);
}

TEST(SandboxTest, AWorkerOwnsNothingOfTheApplications) {
  // Its own session (so no controlling terminal), /dev/null as standard input, "/" as its folder,
  // no core file, few descriptors, of the environment only what drawing reads: with the sandbox
  // and without it.
  setenv("VX_APPLICATION_TOKEN", "not for workers", 1);
  setenv("FONTCONFIG_PATH", "/etc/fonts", 1);
  for (const bool sandbox : {true, false}) {
    SCOPED_TRACE(sandbox ? "sandboxed" : "without the sandbox");
    RenderPool pool(probeOptions(sandbox));
    const auto environment = call(pool, "environment");
    EXPECT_TRUE(std::regex_match(
        environment,
        std::regex("(( |^)(HOME|LANG|LANGUAGE|TZ|GDK_PIXBUF_MODULE(_FILE|DIR)|(LC|XDG|FONTCONFIG|FC)_\\w+))*")))
        << environment;
    EXPECT_NE(environment.find("FONTCONFIG_PATH"), std::string::npos) << environment;
    EXPECT_EQ(environment.find("VX_APPLICATION_TOKEN"), std::string::npos) << environment;
    EXPECT_EQ(call(pool, "session"), "own");
    EXPECT_EQ(call(pool, "stdin"), "/dev/null");
    EXPECT_EQ(call(pool, "cwd"), "/");
    EXPECT_EQ(call(pool, "core-limit"), "0/0");
    EXPECT_EQ(call(pool, "files-limit"), "32/32");
    // /dev/tty: no terminal (ENXIO), or not even the device where Landlock lets it read none.
    const auto tty = call(pool, "tty");
    EXPECT_TRUE(tty == "ENXIO" || (sandbox && tty == "EACCES")) << tty;
  }
  unsetenv("VX_APPLICATION_TOKEN");
  unsetenv("FONTCONFIG_PATH");
}

TEST(SandboxTest, AWorkerReadsWhatDrawingReadsAndNothingElseWhereTheKernelHasLandlock) {
  UserHome home;
  RenderPool sandboxed(probeOptions(true));
  const int landlock = std::stoi(call(sandboxed, "landlock"));
  // Without Landlock reading stays open (README.md says what that leaves possible).
  const std::string refused = landlock > 0 ? "EACCES" : "ok";
  EXPECT_EQ(outcome(sandboxed, JobKind::probeReadFile, "/etc/fonts/fonts.conf"), "ok");
  EXPECT_EQ(outcome(sandboxed, JobKind::probeReadFile, home.owned()), "ok");  // in a font folder
  EXPECT_EQ(outcome(sandboxed, JobKind::probeReadFile, home.secret()), refused);
  EXPECT_EQ(outcome(sandboxed, JobKind::probeReadFile, "/etc/passwd"), refused);
  if (landlock > 0) {
    // Landlock also keeps it from the application's memory.
    EXPECT_NE(call(sandboxed, "open-application-memory"), "ok");
  }
  EXPECT_EQ(sandboxed.workersStarted(), 1u);

  RenderPool open(probeOptions(false));
  EXPECT_EQ(outcome(open, JobKind::probeReadFile, home.secret()), "ok");
  EXPECT_EQ(outcome(open, JobKind::probeReadFile, "/etc/passwd"), "ok");
}

TEST(SandboxTest, AWorkerCannotWriteFilesOpenSocketsOrExecute) {
  vx::test::TemporaryFolder folder;
  const auto written = (folder.path() / "written").string();
  RenderPool sandboxed(probeOptions(true));
  EXPECT_EQ(outcome(sandboxed, JobKind::probeWriteFile, written), "EACCES");
  EXPECT_FALSE(std::filesystem::exists(written));
  EXPECT_EQ(outcome(sandboxed, JobKind::probeSocket, "socket"), "EPERM");
  EXPECT_EQ(outcome(sandboxed, JobKind::probeExec, "/bin/true"), "EPERM");
  EXPECT_EQ(sandboxed.workersStarted(), 1u);  // every refusal came from the one worker, alive

  RenderPool open(probeOptions(false));
  EXPECT_EQ(outcome(open, JobKind::probeWriteFile, written), "ok");
  EXPECT_TRUE(std::filesystem::exists(written));
  EXPECT_EQ(outcome(open, JobKind::probeSocket, "socket"), "ok");
  // The worker became /bin/true, which ended at once.
  EXPECT_NE(outcome(open, JobKind::probeExec, "/bin/true").find("exited with status 0"), std::string::npos);
}

TEST(SandboxTest, AWorkerReadsFontsAndDrawsText) {
  RenderPool sandboxed(probeOptions(true));
  EXPECT_EQ(outcome(sandboxed, JobKind::probeReadFile, "/etc/fonts/fonts.conf"), "ok");
  const std::string text =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><text x="0" y="50" font-size="60">Wg</text></svg>)";
  const auto bitmap = sandboxed.bitmap(bytesOf(text), 64, 64);
  ASSERT_TRUE(bitmap.ok()) << bitmap.error();
  const auto pixels = bitmap->copy();
  int inked = 0;
  for (int y = 0; y < pixels.height; ++y) {
    for (int x = 0; x < pixels.width; ++x) inked += (pixels.pixel(x, y) >> 24) != 0 ? 1 : 0;
  }
  EXPECT_GT(inked, 100);
}

// cairo dates its pages; everything else must match.
std::string withoutDates(const Bytes& bytes) {
  static const std::regex pdfDate(R"(/CreationDate \(D:[^)]*\))");
  static const std::regex epsDate(R"(%%CreationDate: [^\n]*)");
  return std::regex_replace(std::regex_replace(std::string(bytes.begin(), bytes.end()), pdfDate, ""), epsDate, "");
}

TEST(SandboxTest, TextAndEmbeddedImagesDrawInTheSandboxAsWithoutIt) {
  // What the sandbox could break: fonts found and opened while drawing (fallbacks included),
  // images decoded by gdk-pixbuf (PNG built in, GIF through its loader module), the
  // PostScript page's temporary file, results longer than a record. Each drawn as a worker without
  // the sandbox draws it (which draws as in process: RenderPoolTest; text is not drawn in this
  // process, whose fontconfig caches the leak checker would count).
  const auto dot = SVGDocument::make(bytesOf(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"><circle cx="2" cy="2" r="2" fill="red"/></svg>)"));
  ASSERT_NE(dot, nullptr);
  const std::string png = vx::base64Encode(dot->pngData(4, 4));
  // A GIF of one dark pixel: its loader is one of gdk-pixbuf's modules, mapped before the sandbox.
  const std::string gif = "R0lGODlhAQABAIAAAAUEBAAAACwAAAAAAQABAAACAkQBADs=";
  const std::vector<std::string> artworks = {
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><text x="2" y="30" font-family="serif" font-size="20">Wg</text><text x="2" y="60" font-family="monospace" font-size="20">Ay</text></svg>)",
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><text x="2" y="40" font-family="sans-serif" font-size="30" font-weight="bold">Ǻж</text></svg>)",
      R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="64" height="64"><image width="32" height="32" xlink:href="data:image/png;base64,)" +
          png + R"("/><image x="32" y="32" width="32" height="32" xlink:href="data:image/gif;base64,)" + gif +
          R"("/></svg>)",
  };
  RenderPool sandboxed(probeOptions(true));
  RenderPool open(probeOptions(false));
  for (const auto& artwork : artworks) {
    SCOPED_TRACE(artwork.substr(0, 160));
    const auto text = bytesOf(artwork);
    for (const int pixels : {64, 1200}) {
      const auto bitmap = sandboxed.bitmap(text, pixels, pixels);
      ASSERT_TRUE(bitmap.ok()) << bitmap.error();
      const auto expected = open.bitmap(text, pixels, pixels);
      ASSERT_TRUE(expected.ok()) << expected.error();
      const auto drawn = bitmap->copy();
      EXPECT_EQ(drawn.pixels, expected->copy().pixels);
      int inked = 0;
      for (int y = 0; y < drawn.height; ++y) {
        for (int x = 0; x < drawn.width; ++x) inked += (drawn.pixel(x, y) >> 24) != 0 ? 1 : 0;
      }
      EXPECT_GT(inked, pixels * pixels / 100);
      const auto encoded = sandboxed.png(text, pixels, pixels);
      ASSERT_TRUE(encoded.ok()) << encoded.error();
      EXPECT_TRUE(*encoded == *open.png(text, pixels, pixels));
    }
    const auto pdf = sandboxed.pdf(text);
    ASSERT_TRUE(pdf.ok()) << pdf.error();
    EXPECT_EQ(withoutDates(*pdf), withoutDates(*open.pdf(text)));
    const auto eps = sandboxed.eps(text);
    ASSERT_TRUE(eps.ok()) << eps.error();
    EXPECT_EQ(withoutDates(*eps), withoutDates(*open.eps(text)));
  }
  EXPECT_EQ(sandboxed.workersStarted(), 1u);
}

}  // namespace
}  // namespace Vexelworks
