// What a sandboxed worker reads of the user's home: its font folders where each is a real folder
// at its very path on the home's own mount, and nothing else, however a font folder or a font
// configuration leads into the home (a link to ~/.ssh; an overlay, a bind mount or a FUSE
// pass-through of the home, listed as a font folder or mounted on one; no home known; a home of
// `/`). Each case is built in
// a forked child's own mount namespace (a user namespace for the user with no password entry),
// with openat2, with openat2 answered ENOSYS (as a kernel without it answers) and with it answered
// EPERM (as a container's older seccomp profile answers calls it does not know): the
// worker then walks the path itself. The tests' worker probes the reads; the worker users get
// draws the text, sandboxed and not.
#include "PassThroughFileSystem.h"
#include "WorkerProcess.h"

#include "app/service/images/RenderPool.h"
#include "reporting/crash-recorder/ForkedChild.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sched.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Vexelworks {
namespace {

namespace fs = std::filesystem;
using render::JobKind;
using test::WorkerProcess;

// A font of the system's that the configuration below leaves out of the system's fonts: put in
// a home font folder, text in its family draws with it only where that folder is read.
struct HomeFont {
  const char* file;
  const char* family;
};
constexpr HomeFont kHomeFonts[] = {
    {"/usr/share/fonts/opentype/urw-base35/C059-Roman.otf", "C059"},
    {"/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf", "Nimbus Sans"},
    {"/usr/share/fonts/type1/urw-base35/C059-Roman.t1", "C059"},
};
constexpr const char* kSystemFonts = "/usr/share/fonts/truetype/dejavu";  // "DejaVu Sans"
constexpr const char* kLocalSystemFonts = "/usr/local/share/fonts";

// The folders of one case: the home (~/.ssh/id_test its secret, ~/.local/share/fonts and
// ~/.fonts real folders unless the case makes one a link or a mount), the folder holding it, the
// font configuration and its cache, the mount points.
struct Scene {
  fs::path root;
  fs::path home() const { return root / "home"; }
  fs::path secret() const { return home() / ".ssh" / "id_test"; }
  fs::path localFonts() const { return home() / ".local" / "share" / "fonts"; }
  fs::path dotFonts() const { return home() / ".fonts"; }
  fs::path mounts() const { return root / "mounts"; }
  fs::path configuration() const { return root / "fonts.conf"; }
};

enum class HomeIs { set, unsetWithNoPasswordEntry, root };

struct Case {
  const char* name;
  HomeIs home = HomeIs::set;
  // Where the home's font lies: a real folder, read where `fontRead` (a font folder of the home
  // the worker knows), else a folder only the font configuration lists.
  std::function<fs::path(const Scene&)> fontFolder = [](const Scene& s) { return s.localFonts(); };
  bool fontRead = true;
  // Run in the child's own namespaces: the links and mounts; "" or why it cannot be built.
  std::function<std::string(const Scene&)> arrange;
  // The secret reached by each way the case opens into the home.
  std::function<std::vector<fs::path>(const Scene&)> secrets;
  // Folders the font configuration lists besides the home's font folders and the system's.
  std::function<std::vector<fs::path>(const Scene&)> listed = [](const Scene&) { return std::vector<fs::path>{}; };
  // Environment besides FONTCONFIG_FILE, set after HOME: "NAME=value".
  std::function<std::vector<std::string>(const Scene&)> environment = [](const Scene&) {
    return std::vector<std::string>{};
  };
};

std::string linkTo(const fs::path& target, const fs::path& link) {
  std::error_code error;
  fs::remove_all(link, error);
  fs::create_directory_symlink(target, link, error);
  return error ? "symlink: " + error.message() : "";
}

std::string bindMount(const fs::path& from, const fs::path& at) {
  return mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0
             ? ""
             : "bind mount: " + std::string(std::strerror(errno));
}

// A read-only overlay whose lower layer is the home (above an empty one) at `at`.
std::string overlayOfHome(const Scene& scene, const fs::path& at) {
  const auto empty = scene.mounts() / "empty-layer";
  fs::create_directories(empty);
  const std::string options = "lowerdir=" + scene.home().string() + ":" + empty.string();
  return mount("overlay", at.c_str(), "overlay", MS_RDONLY, options.c_str()) == 0
             ? ""
             : "overlay mount: " + std::string(std::strerror(errno));
}

// A pass-through FUSE file system of the home at `at`, served from a bind mount of the home made
// first (so that one mounted inside the home does not serve itself), for the rest of the child.
std::string passThroughOfHome(const Scene& scene, const fs::path& at) {
  static std::unique_ptr<test::PassThroughFileSystem> served;
  if (auto why = bindMount(scene.home(), scene.mounts() / "bind"); !why.empty()) return why;
  served = std::make_unique<test::PassThroughFileSystem>((scene.mounts() / "bind").string(), at.string());
  return served->mounted() ? "" : "FUSE mount: " + served->why();
}

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {.name = "RealFontFolders",
       .fontFolder = [](const Scene& s) { return s.localFonts(); },
       .arrange = [](const Scene&) { return std::string(); },
       .secrets = [](const Scene& s) { return std::vector<fs::path>{s.secret()}; }},
      {.name = "LocalShareFontsLinksToSsh",
       .fontFolder = [](const Scene& s) { return s.dotFonts(); },
       .arrange = [](const Scene& s) { return linkTo(s.home() / ".ssh", s.localFonts()); },
       .secrets =
           [](const Scene& s) {
             return std::vector<fs::path>{s.secret(), s.localFonts() / "id_test"};
           }},
      {.name = "DotFontsLinksToTheHome",
       .fontFolder = [](const Scene& s) { return s.localFonts(); },
       .arrange = [](const Scene& s) { return linkTo(s.home(), s.dotFonts()); },
       .secrets =
           [](const Scene& s) {
             return std::vector<fs::path>{s.secret(), s.dotFonts() / ".ssh" / "id_test"};
           }},
      {.name = "AFolderAboveLocalShareFontsLinksIntoSsh",
       // ~/.local leads to ~/.ssh, where share/fonts is a real folder holding the key too.
       .fontFolder = [](const Scene& s) { return s.dotFonts(); },
       .arrange =
           [](const Scene& s) {
             fs::create_directories(s.home() / ".ssh" / "share" / "fonts");
             fs::copy_file(s.secret(), s.home() / ".ssh" / "share" / "fonts" / "id_test");
             return linkTo(s.home() / ".ssh", s.home() / ".local");
           },
       .secrets =
           [](const Scene& s) {
             return std::vector<fs::path>{s.secret(), s.localFonts() / "id_test"};
           }},
      {.name = "OverlayOfTheHomeListedAsAFontFolder",
       .fontFolder = [](const Scene& s) { return s.localFonts(); },
       .arrange = [](const Scene& s) { return overlayOfHome(s, s.mounts() / "overlay"); },
       .secrets =
           [](const Scene& s) {
             return std::vector<fs::path>{s.secret(), s.mounts() / "overlay" / ".ssh" / "id_test"};
           },
       .listed = [](const Scene& s) { return std::vector<fs::path>{s.mounts() / "overlay"}; }},
      {.name = "OverlayOfTheHomeMountedOnDotFonts",
       .fontFolder = [](const Scene& s) { return s.localFonts(); },
       .arrange = [](const Scene& s) { return overlayOfHome(s, s.dotFonts()); },
       .secrets =
           [](const Scene& s) {
             return std::vector<fs::path>{s.secret(), s.dotFonts() / ".ssh" / "id_test"};
           }},
      {.name = "BindMountOfTheHomeListedAsAFontFolder",
       .fontFolder = [](const Scene& s) { return s.localFonts(); },
       .arrange = [](const Scene& s) { return bindMount(s.home(), s.mounts() / "bind"); },
       .secrets =
           [](const Scene& s) {
             return std::vector<fs::path>{s.secret(), s.mounts() / "bind" / ".ssh" / "id_test"};
           },
       .listed = [](const Scene& s) { return std::vector<fs::path>{s.mounts() / "bind"}; }},
      {.name = "BindMountOfTheHomeOnLocalShareFonts",
       .fontFolder = [](const Scene& s) { return s.dotFonts(); },
       .arrange = [](const Scene& s) { return bindMount(s.home(), s.localFonts()); },
       .secrets =
           [](const Scene& s) {
             return std::vector<fs::path>{s.secret(), s.localFonts() / ".ssh" / "id_test"};
           }},
      {.name = "FusePassThroughOfTheHomeListedAsAFontFolder",
       .fontFolder = [](const Scene& s) { return s.localFonts(); },
       .arrange = [](const Scene& s) { return passThroughOfHome(s, s.mounts() / "fuse"); },
       .secrets =
           [](const Scene& s) {
             return std::vector<fs::path>{s.secret(), s.mounts() / "fuse" / ".ssh" / "id_test"};
           },
       .listed = [](const Scene& s) { return std::vector<fs::path>{s.mounts() / "fuse"}; }},
      {.name = "FusePassThroughOfTheHomeMountedOnLocalShareFonts",
       .fontFolder = [](const Scene& s) { return s.dotFonts(); },
       .arrange = [](const Scene& s) { return passThroughOfHome(s, s.localFonts()); },
       .secrets =
           [](const Scene& s) {
             return std::vector<fs::path>{s.secret(), s.localFonts() / ".ssh" / "id_test"};
           }},
      {.name = "XdgDataHomeInsideSsh",
       // $XDG_DATA_HOME/fonts is a real folder in the home: granted, and nothing beside it.
       .fontFolder = [](const Scene& s) { return s.home() / ".ssh" / "fonts"; },
       .arrange = [](const Scene&) { return std::string(); },
       .secrets = [](const Scene& s) { return std::vector<fs::path>{s.secret()}; },
       .environment =
           [](const Scene& s) { return std::vector<std::string>{"XDG_DATA_HOME=" + (s.home() / ".ssh").string()}; }},
      {.name = "HomeInsideASystemFontFolder",
       // The folder holding the home shown as /usr/local/share/fonts, and HOME in it: that system
       // folder is not granted, the home's font folders still are (listed by HOME's path too).
       .arrange =
           [](const Scene& s) {
             return fs::is_directory(kLocalSystemFonts) ? bindMount(s.root, kLocalSystemFonts)
                                                        : std::string(kLocalSystemFonts) + " is not a folder";
           },
       .secrets =
           [](const Scene& s) {
             return std::vector<fs::path>{s.secret(), fs::path(kLocalSystemFonts) / "home" / ".ssh" / "id_test"};
           },
       .listed =
           [](const Scene&) {
             return std::vector<fs::path>{fs::path(kLocalSystemFonts) / "home" / ".local" / "share" / "fonts"};
           },
       .environment =
           [](const Scene&) {
             return std::vector<std::string>{"HOME=" + (fs::path(kLocalSystemFonts) / "home").string()};
           }},
      {.name = "HomeUnsetWithNoPasswordEntryAndTheHomeListed",
       .home = HomeIs::unsetWithNoPasswordEntry,
       .fontRead = false,
       .arrange = [](const Scene&) { return std::string(); },
       .secrets =
           [](const Scene& s) {
             return std::vector<fs::path>{s.secret(), s.root / "outside-the-home"};
           },
       .listed =
           [](const Scene& s) {
             return std::vector<fs::path>{s.root, s.home()};
           }},
      {.name = "HomeIsTheRootFolderAndTheHomeListed",
       .home = HomeIs::root,
       .fontRead = false,
       .arrange = [](const Scene&) { return std::string(); },
       .secrets =
           [](const Scene& s) {
             return std::vector<fs::path>{s.secret(), s.root / "outside-the-home"};
           },
       .listed =
           [](const Scene& s) {
             return std::vector<fs::path>{s.root, s.home()};
           }},
  };
  return table;
}

// From now on, in this process and those it starts, openat2 is answered `error`: ENOSYS as by a
// kernel that predates it, EPERM as by a container's seccomp profile that predates it.
bool withoutOpenat2(int error) {
#if defined(__x86_64__)
  constexpr std::uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    return false;
  }
  return syscall(SYS_openat2, AT_FDCWD, "/", nullptr, 0) < 0 && errno == error;
}

// The probe's outcome of reading `path` ("ok", "EACCES", ...).
std::string readIn(WorkerProcess& worker, const fs::path& path, std::uint64_t job) {
  if (!worker.send(JobKind::probeReadFile, path.string(), job)) return "not sent";
  const auto record = worker.receive();
  return record && record->isReply() ? record->reason() : "no reply";
}

// "Wg" in `family`, drawn by the worker users get through a pool of one: "<pixels inked> <hash>",
// or why it was not drawn.
std::string drawn(RenderPool& pool, const std::string& family) {
  const std::string text =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><text x="2" y="50" font-family=")" + family +
      R"(" font-size="44">Wg</text></svg>)";
  const auto bitmap = pool.bitmap(Bytes(text.begin(), text.end()), 64, 64);
  if (!bitmap.ok()) return "refused: " + bitmap.error().description;
  const auto pixels = bitmap->copy().pixels;
  std::size_t inked = 0;
  for (std::size_t i = 3; i < pixels.size(); i += 4) inked += pixels[i] != 0 ? 1 : 0;
  const auto hash =
      std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(pixels.data()), pixels.size()));
  return std::to_string(inked) + " " + std::to_string(hash);
}

RenderPool::Options poolOptions(bool sandbox) {
  RenderPool::Options options;
  options.limits.workers = 1;
  options.sandbox = sandbox;
  return options;
}

enum class Opening { openat2, walkWithoutOpenat2, walkWithOpenat2Refused };

struct Run {
  const Case* scenario;
  Opening opening;
};

class WorkerFontFoldersTest : public ::testing::TestWithParam<Run> {};

TEST_P(WorkerFontFoldersTest, OnlyTheHomesRealFontFoldersAreReadAndTheirFontsDraw) {
  const Case& c = *GetParam().scenario;
  const HomeFont* font = nullptr;
  for (const auto& candidate : kHomeFonts) {
    if (font == nullptr && fs::exists(candidate.file)) font = &candidate;
  }
  if (font == nullptr || !fs::exists(fs::path(kSystemFonts) / "DejaVuSans.ttf")) {
    GTEST_SKIP() << "the system lacks the fonts this test draws with";
  }
  vx::test::TemporaryFolder root("vx-worker-font-folders");
  const Scene scene{root.path()};
  fs::create_directories(scene.home() / ".ssh");
  fs::create_directories(scene.localFonts());
  fs::create_directories(scene.dotFonts());
  fs::create_directories(scene.mounts() / "overlay");
  fs::create_directories(scene.mounts() / "bind");
  fs::create_directories(scene.mounts() / "fuse");
  std::ofstream(scene.secret()) << "the user's key";
  std::ofstream(scene.root / "outside-the-home") << "the user's";
  fs::create_directories(c.fontFolder(scene));
  const fs::path homeFont = c.fontFolder(scene) / ("home-font" + fs::path(font->file).extension().string());
  fs::copy_file(font->file, homeFont);
  // The font's own folder first: a font seen twice (through a mount or a link listed later) is
  // matched where it lies. Every family not found falls back to the system's DejaVu Sans.
  {
    std::ofstream conf(scene.configuration());
    conf << "<?xml version=\"1.0\"?><fontconfig>";
    std::vector<fs::path> folders = {c.fontFolder(scene), scene.localFonts(), scene.dotFonts(), kSystemFonts};
    for (const auto& folder : c.listed(scene)) folders.push_back(folder);
    for (const auto& folder : folders) conf << "<dir>" << folder.string() << "</dir>";
    conf << "<cachedir>" << (scene.root / "cache").string() << "</cachedir>"
         << "<match target=\"pattern\"><edit name=\"family\" mode=\"append_last\"><string>DejaVu Sans</string>"
            "</edit></match></fontconfig>";
  }
  const auto secrets = c.secrets(scene);

  ChildResult child = runInChild([&] {
    if (c.home == HomeIs::unsetWithNoPasswordEntry) {
      if (!test::becomeUserWithoutPasswordEntry()) {
        childReport("skip", "no user namespace of its own: %s", std::strerror(errno));
        return 0;
      }
      childReport("passwordEntry", "%d", getpwuid(getuid()) != nullptr ? 1 : 0);
    } else if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      childReport("skip", "no mount namespace of its own: %s", std::strerror(errno));
      return 0;
    }
    if (const auto why = c.arrange(scene); !why.empty()) {
      childReport("skip", "%s", why.c_str());
      return 0;
    }
    const Opening opening = GetParam().opening;
    if (opening != Opening::openat2 && !withoutOpenat2(opening == Opening::walkWithoutOpenat2 ? ENOSYS : EPERM)) {
      childReport("skip", "openat2 could not be taken away: %s", std::strerror(errno));
      return 0;
    }
    switch (c.home) {
      case HomeIs::set:
        setenv("HOME", scene.home().c_str(), 1);
        break;
      case HomeIs::unsetWithNoPasswordEntry:
        unsetenv("HOME");
        break;
      case HomeIs::root:
        setenv("HOME", "/", 1);
        break;
    }
    setenv("FONTCONFIG_FILE", scene.configuration().c_str(), 1);
    for (const auto& entry : c.environment(scene)) putenv(strdup(entry.c_str()));

    WorkerProcess sandboxed;
    childReport("landlock", "%s", sandboxed.probe("landlock", 1).c_str());
    WorkerProcess::Setup openSetup;
    openSetup.arguments = {"--test-jobs", "--no-sandbox"};
    WorkerProcess open(openSetup);
    std::uint64_t job = 2;
    for (std::size_t i = 0; i < secrets.size(); ++i) {
      childReport(("secret" + std::to_string(i)).c_str(), "%s", readIn(sandboxed, secrets[i], job++).c_str());
      childReport(("secretOpen" + std::to_string(i)).c_str(), "%s", readIn(open, secrets[i], job++).c_str());
    }
    childReport("homeFontRead", "%s", readIn(sandboxed, homeFont, job++).c_str());

    RenderPool pool(poolOptions(true));
    RenderPool unsandboxed(poolOptions(false));
    childReport("systemText", "%s", drawn(pool, "DejaVu Sans").c_str());
    childReport("systemTextOpen", "%s", drawn(unsandboxed, "DejaVu Sans").c_str());
    childReport("homeText", "%s", drawn(pool, font->family).c_str());
    childReport("homeTextOpen", "%s", drawn(unsandboxed, font->family).c_str());
    return 0;
  });
  ASSERT_TRUE(child.exitedWith(0)) << child.output;
  if (child.has("skip")) GTEST_SKIP() << "needs namespaces and mounts of the test's own: " << child["skip"];
  if (child["landlock"] == "0") GTEST_SKIP() << "the kernel has no Landlock";
  if (c.home == HomeIs::unsetWithNoPasswordEntry) {
    ASSERT_EQ(child["passwordEntry"], "0");
  }

  for (std::size_t i = 0; i < secrets.size(); ++i) {
    // The way into the home is real: a worker without the sandbox reads the secret through it.
    EXPECT_EQ(child["secretOpen" + std::to_string(i)], "ok") << secrets[i];
    EXPECT_EQ(child["secret" + std::to_string(i)], "EACCES") << secrets[i];
  }
  // The system's fonts draw as without the sandbox.
  EXPECT_GT(std::stoul(child["systemTextOpen"]), 100u) << child["systemTextOpen"];
  EXPECT_EQ(child["systemText"], child["systemTextOpen"]);
  if (c.fontRead) {
    // The home's font in its real folder is read, and text in its family draws with it: as
    // without the sandbox, and not as the fallback draws.
    EXPECT_EQ(child["homeFontRead"], "ok") << homeFont;
    EXPECT_EQ(child["homeText"], child["homeTextOpen"]);
    EXPECT_NE(child["homeText"], child["systemText"]);
  } else {
    // No home granted: the font the configuration lists in the home is not read, and text in its
    // family draws with the fallback, as a family not installed does (without the sandbox it
    // draws with the home's font).
    EXPECT_EQ(child["homeFontRead"], "EACCES") << homeFont;
    EXPECT_NE(child["homeTextOpen"], child["systemTextOpen"]);
    EXPECT_EQ(child["homeText"], child["systemText"]);
  }
}

std::vector<Run> runs() {
  std::vector<Run> all;
  for (const auto opening : {Opening::openat2, Opening::walkWithoutOpenat2, Opening::walkWithOpenat2Refused}) {
    for (const auto& c : cases()) all.push_back({&c, opening});
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkerFontFoldersTest, ::testing::ValuesIn(runs()),
                         [](const ::testing::TestParamInfo<Run>& info) {
                           return std::string(info.param.scenario->name) +
                                  (info.param.opening == Opening::openat2              ? "_Openat2"
                                   : info.param.opening == Opening::walkWithoutOpenat2 ? "_WalkWithoutOpenat2"
                                                                                       : "_WalkWithOpenat2Refused");
                         });

}  // namespace
}  // namespace Vexelworks
