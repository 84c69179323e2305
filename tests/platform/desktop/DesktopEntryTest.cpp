/*
 * Tests that desktopEntryText turns a DesktopEntry into desktop entry file text, quoting and
 * escaping the Exec path and refusing fields it cannot write. It also tests that
 * installDesktopEntry writes that text under XDG_DATA_HOME/applications and, unless told not to,
 * makes it the default handler of its schemes through xdg-mime. sampleEntry supplies a valid entry
 * that each test changes, and readFile and lineStartingWith pick single keys out of the written
 * text. XdgOpenTest runs the real xdg-open in a child process with a filtered environment, to show
 * that the installed Exec line delivers a URL to the program exactly once. Tests that need
 * xdg-utils skip when findProgramOnPath cannot find it.
 */
#include "platform/desktop/DesktopEntry.h"

#include <gtest/gtest.h>

#include "support/TemporaryFolder.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

// The process environment, which xdgOpen walks to build a filtered copy for the child.
extern char** environ;

namespace vx {
namespace {

// A valid entry with one scheme. Each test changes only the field it is about, so any refusal or
// difference comes from that change.
DesktopEntry sampleEntry() {
  DesktopEntry entry;
  entry.fileId = "com.vexelworks.Vexelworks";
  entry.name = "Vexelworks";
  entry.comment = "Icons for your designs";
  entry.executable = "/opt/vexelworks/bin/vexelworks";
  entry.schemes = {"vexelworks"};
  return entry;
}

// Whole file as one string. A file that cannot be opened yields an empty string, because nothing
// is inserted from the failed stream.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns the first line that begins with prefix, without its newline, or an empty string when no
// line does. rfind(prefix, 0) only matches at position 0, so "Name=" does not match a later
// "GenericName=" line.
std::string lineStartingWith(const std::string& text, const std::string& prefix) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) == 0) return line;
  }
  return {};
}

// Scheme names are lowercased in MimeType: "VX-Dev+1.a" becomes x-scheme-handler/vx-dev+1.a. Every
// item ends with a semicolon, the last one included.
TEST(DesktopEntryText, DeclaresTheSchemeHandlerAndStartsTheProgramWithTheURL) {
  auto entry = sampleEntry();
  entry.schemes = {"vexelworks", "VX-Dev+1.a"};
  auto text = desktopEntryText(entry);
  ASSERT_TRUE(text.ok()) << text.error();
  // rfind at position 0 checks that the group header is the very first line of the text.
  EXPECT_EQ(text->rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_EQ(lineStartingWith(*text, "Type="), "Type=Application");
  EXPECT_EQ(lineStartingWith(*text, "Name="), "Name=Vexelworks");
  EXPECT_EQ(lineStartingWith(*text, "Comment="), "Comment=Icons for your designs");
  // %u is the field code that makes the launcher pass one URL as the program's argument.
  EXPECT_EQ(lineStartingWith(*text, "Exec="), "Exec=/opt/vexelworks/bin/vexelworks %u");
  EXPECT_EQ(lineStartingWith(*text, "MimeType="), "MimeType=x-scheme-handler/vexelworks;x-scheme-handler/vx-dev+1.a;");
  EXPECT_EQ(lineStartingWith(*text, "Terminal="), "Terminal=false");
  EXPECT_EQ(lineStartingWith(*text, "Icon="), "") << "no icon given, no Icon key";
}

// Paths with a space or a reserved character are wrapped in double quotes, and a literal percent
// sign is doubled. Inside the quotes a double quote, dollar sign or backtick gets two backslashes
// in front, and each backslash becomes four. For example, /opt/back\slash/vx ends up with four
// backslashes between back and slash.
TEST(DesktopEntryText, ExecutablePathsWithReservedCharactersAreQuotedAndEscaped) {
  struct Case {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/opt/My Apps/vexelworks", R"(Exec="/opt/My Apps/vexelworks" %u)"},
      {"/opt/100%/vx", R"(Exec="/opt/100%%/vx" %u)"},
      {"/opt/\"q\"/vx", R"(Exec="/opt/\\"q\\"/vx" %u)"},
      {"/opt/$HOME/`x`/vx", R"(Exec="/opt/\\$HOME/\\`x\\`/vx" %u)"},
      {"/opt/back\\slash/vx", R"(Exec="/opt/back\\\\slash/vx" %u)"},
      {"/opt/a'b/vx", R"(Exec="/opt/a'b/vx" %u)"},
      {"/opt/vx[1]/vx", R"(Exec="/opt/vx[1]/vx" %u)"},
      {"/opt/~user/vx", R"(Exec="/opt/~user/vx" %u)"},
      {"/opt/a;b|c&d/vx", R"(Exec="/opt/a;b|c&d/vx" %u)"},
      // Plain paths are written as they are: xdg-open's generic opener runs no quoted path.
      {"/opt/vexelworks-1.2/bin/vexel_works+x", "Exec=/opt/vexelworks-1.2/bin/vexel_works+x %u"},
      {"/home/zo\xc3\xab/Vexelworks", "Exec=/home/zo\xc3\xab/Vexelworks %u"},
  };
  for (const auto& c : cases) {
    auto entry = sampleEntry();
    entry.executable = c.path;
    auto text = desktopEntryText(entry);
    // The path in each message names the case that failed.
    ASSERT_TRUE(text.ok()) << c.path;
    EXPECT_EQ(lineStartingWith(*text, "Exec="), c.exec) << c.path;
  }
}

// Each variant differs from sampleEntry in one field and must be refused with
// kDesktopEntryInvalidArgument, not written. A newline in a field would start a key of its own,
// and a semicolon inside a scheme would add a second MimeType item.
TEST(DesktopEntryText, FieldsThatCannotBeWrittenAreRefused) {
  auto variants = std::vector<std::pair<std::string, DesktopEntry>>{};
  // add takes a label and a function that edits a fresh sample entry; the label names the variant
  // in failure messages.
  auto add = [&](std::string why, auto change) {
    auto entry = sampleEntry();
    change(entry);
    variants.emplace_back(std::move(why), std::move(entry));
  };
  add("file id with slash", [](DesktopEntry& e) { e.fileId = "../evil"; });
  add("empty file id", [](DesktopEntry& e) { e.fileId = ""; });
  add("empty name", [](DesktopEntry& e) { e.name = ""; });
  add("newline in name adds a key", [](DesktopEntry& e) { e.name = "Vx\nExec=/bin/sh"; });
  add("control character in comment", [](DesktopEntry& e) { e.comment = "a\tb"; });
  add("relative executable", [](DesktopEntry& e) { e.executable = "bin/vexelworks"; });
  add("newline in executable", [](DesktopEntry& e) { e.executable = "/opt/vx\n/bin"; });
  add("no scheme", [](DesktopEntry& e) { e.schemes.clear(); });
  add("scheme with colon", [](DesktopEntry& e) { e.schemes = {"vexelworks:"}; });
  add("scheme starting with a digit", [](DesktopEntry& e) { e.schemes = {"1vx"}; });
  add("scheme with semicolon", [](DesktopEntry& e) { e.schemes = {"vx;text/html"}; });
  for (const auto& [why, entry] : variants) {
    auto text = desktopEntryText(entry);
    ASSERT_FALSE(text.ok()) << why;
    EXPECT_EQ(text.error().code, kDesktopEntryInvalidArgument) << why;
  }
}

TEST(DesktopEntryInstall, WritesTheEntryUnderTheUserDataFolderAndMakesItTheSchemesDefault) {
  // The test main points XDG_DATA_HOME and XDG_CONFIG_HOME at a private temporary folder.
  const char* data = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(data, nullptr);
  auto installed = installDesktopEntry(sampleEntry());
  ASSERT_TRUE(installed.ok()) << installed.error();
  // The file is named fileId plus .desktop, inside the applications subfolder of XDG_DATA_HOME.
  EXPECT_EQ(installed->path, std::filesystem::path(data) / "applications" / "com.vexelworks.Vexelworks.desktop");
  // The installed file is byte for byte what desktopEntryText returns for the same entry.
  EXPECT_EQ(readFile(installed->path), *desktopEntryText(sampleEntry()));
  struct stat info {};
  ASSERT_EQ(stat(installed->path.c_str(), &info), 0);
  // Only the permission bits are compared: read-write for the owner, read-only for group and
  // others.
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  // Without xdg-mime the file is still written, and the result reports toolMissing instead of
  // failing.
  if (!findProgramOnPath("xdg-mime")) {
    EXPECT_EQ(installed->registration, DesktopEntryInstallation::Registration::toolMissing);
    GTEST_SKIP() << "xdg-mime (xdg-utils) is not installed; the default handler is not checked";
  }
  EXPECT_EQ(installed->registration, DesktopEntryInstallation::Registration::registered) << installed->detail;
  // What the desktop asks when a browser opens a vexelworks: link.
  const auto config = std::filesystem::path(std::getenv("XDG_CONFIG_HOME"));
  // xdg-mime records the default in mimeapps.list under XDG_CONFIG_HOME. The expected line maps
  // the scheme's x-scheme-handler type to the entry's file name.
  const auto mimeapps = readFile(config / "mimeapps.list");
  EXPECT_NE(mimeapps.find("x-scheme-handler/vexelworks=com.vexelworks.Vexelworks.desktop"), std::string::npos)
      << mimeapps;

  // The next launch finds both in place and runs nothing.
  auto again = installDesktopEntry(sampleEntry());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->registration, DesktopEntryInstallation::Registration::alreadyRegistered);
  // The user made another program the default: the entry is registered again at the next launch.
  std::ofstream(config / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/vexelworks=other.desktop\n";
  auto reclaimed = installDesktopEntry(sampleEntry());
  ASSERT_TRUE(reclaimed.ok());
  EXPECT_EQ(reclaimed->registration, DesktopEntryInstallation::Registration::registered) << reclaimed->detail;
  EXPECT_NE(readFile(config / "mimeapps.list").find("x-scheme-handler/vexelworks=com.vexelworks.Vexelworks.desktop"),
            std::string::npos);
}

// A false second argument asks for the file only, so registration is notRequested. A second
// install with another executable overwrites the file, and mimeapps.list, if an earlier test left
// one, never names this entry.
TEST(DesktopEntryInstall, AnUpdatedEntryReplacesTheOldOneAndAFileOnlyInstallLeavesDefaultsAlone) {
  auto entry = sampleEntry();
  // A file id of its own, so the mimeapps.list check cannot be confused by the entry an earlier
  // test may have registered in the same XDG folders.
  entry.fileId = "com.vexelworks.FileOnly";
  ASSERT_TRUE(installDesktopEntry(entry, false).ok());
  entry.executable = "/usr/local/bin/vexelworks";
  auto second = installDesktopEntry(entry, false);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->registration, DesktopEntryInstallation::Registration::notRequested);
  EXPECT_EQ(lineStartingWith(readFile(second->path), "Exec="), "Exec=/usr/local/bin/vexelworks %u");
  const auto mimeapps = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "mimeapps.list";
  if (std::filesystem::exists(mimeapps)) {
    EXPECT_EQ(readFile(mimeapps).find("FileOnly"), std::string::npos);
  }
}

// A browser's sign-in link opened through xdg-open, as the desktop does it, in each of its modes,
// for a program path with and without spaces: the program the installed entry names (a script
// that appends its arguments to a file) must receive the URL exactly once.
class XdgOpenTest : public ::testing::Test {
 protected:
  // Skips every test of the fixture when xdg-utils is missing. Otherwise it saves both XDG
  // variables, because the test points them at a fresh folder for each case and TearDown restores
  // them.
  void SetUp() override {
    if (!findProgramOnPath("xdg-open") || !findProgramOnPath("xdg-mime")) {
      GTEST_SKIP() << "xdg-utils is not installed";
    }
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value != nullptr ? value : "");
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

  // Runs `xdg-open url` with the desktop `desktop` (none: the generic opener), the private XDG
  // folders and `received` as the file the program writes to; its exit status, its output.
  static int xdgOpen(const std::string& url, const std::string& desktop, const std::filesystem::path& received,
                     std::string& output) {
    // Copies this process's environment, minus the variables xdg-open uses to detect a desktop
    // session or reach its services, so the desktop argument alone sets the mode.
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
      const std::string entry = *variable;
      if (entry.starts_with("XDG_CURRENT_DESKTOP=") || entry.starts_with("DESKTOP_SESSION=") ||
          entry.starts_with("KDE_") || entry.starts_with("GNOME_") || entry.starts_with("DISPLAY=") ||
          entry.starts_with("DBUS_SESSION_BUS_ADDRESS=")) {
        continue;
      }
      environment.push_back(entry);
    }
    // An empty desktop adds no XDG_CURRENT_DESKTOP, which leaves xdg-open in its generic mode.
    if (!desktop.empty()) environment.push_back("XDG_CURRENT_DESKTOP=" + desktop);
    // xdg-open asks the desktop's programs only where a display is named; none is opened here.
    const char* display = std::getenv("DISPLAY");
    environment.push_back(std::string("DISPLAY=") + (display != nullptr && display[0] != 0 ? display : ":0"));
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
    // VX_RECEIVED passes through xdg-open and the launcher to the script, which appends its
    // arguments to that file.
    environment.push_back("VX_RECEIVED=" + received.string());
    // envp points into the strings of environment, so environment must stay alive until
    // posix_spawn returns. The trailing null ends the array.
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = findProgramOnPath("xdg-open")->string();
    std::string argument = url;
    // argv needs mutable char pointers, hence the writable copies of the program path and the URL.
    char* argv[] = {program.data(), argument.data(), nullptr};
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output and standard error both go to the pipe's write end, and the child closes its
    // copy of the read end.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end right away; otherwise read would never see end of file while
    // this process still held a writer.
    close(pipeFds[1]);
    if (spawned != 0) {
      close(pipeFds[0]);
      return -1;
    }
    char buffer[4096];
    // Reads until end of file, retrying on EINTR and stopping on any other error. The text
    // gathered goes into failure messages.
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      output.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    // Retries a waitpid that a signal interrupted. A child ended by a signal gives -1 instead of
    // an exit code.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Name and earlier value of each XDG variable, restored by TearDown.
  std::vector<std::pair<std::string, std::string>> saved_;
};

// The four cases cross the generic opener and GNOME mode with a plain folder and one with spaces.
// Each case gets a fresh home folder, a script, a registered entry and its own token, so a late
// delivery from an earlier case cannot match.
TEST_F(XdgOpenTest, TheSignInLinkReachesTheProgramInEveryDesktopModeWithAndWithoutSpacesInItsPath) {
  struct Case {
    const char* desktop;
    const char* folder;
  } cases[] = {{"", "plain"}, {"", "My Apps/Vexel Works"}, {"GNOME", "plain"}, {"GNOME", "My Apps/Vexel Works"}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string what = std::string(c.desktop[0] != 0 ? c.desktop : "generic") + " mode, " + c.folder;
    SCOPED_TRACE(what);
    const vx::test::TemporaryFolder home("vx-xdg-open");
    setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    std::filesystem::create_directories(home.path() / "config");
    const auto program = home.path() / c.folder / "vexelworks";
    std::filesystem::create_directories(program.parent_path());
    // The script prints each argument on its own line. One URL delivered once therefore gives
    // exactly the URL and a newline, and a split or repeated argument shows up as extra lines.
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$VX_RECEIVED\"\n";
    // owner_all gives the owner read, write and execute, enough for the launcher to run the
    // script.
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    auto entry = sampleEntry();
    entry.executable = program;
    const auto installed = installDesktopEntry(entry);
    ASSERT_TRUE(installed.ok()) << installed.error();
    ASSERT_EQ(installed->registration, DesktopEntryInstallation::Registration::registered) << installed->detail;

    // ++n numbers the tokens 1 to 4 across the cases.
    const std::string url = "vexelworks://login/token-" + std::to_string(++n);
    const auto received = home.path() / "received.txt";
    std::string output;
    const int status = xdgOpen(url, c.desktop, received, output);
    EXPECT_EQ(status, 0) << "xdg-open said: " << output << "\nentry:\n" << readFile(installed->path);
    // gio starts the program and returns; the generic opener waits for it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every 20 ms for up to 30 seconds. The content is checked afterwards even if the
    // deadline passed.
    while (!std::filesystem::exists(received) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(readFile(received), url + "\n") << "xdg-open said: " << output;
  }
}

// An empty optional means not found, both for a name absent from PATH and for an empty name.
TEST(DesktopEntryInstall, FindsProgramsOnPathLikeTheShell) {
  EXPECT_TRUE(findProgramOnPath("sh").has_value());
  EXPECT_FALSE(findProgramOnPath("vx-no-such-program-here").has_value());
  EXPECT_FALSE(findProgramOnPath("").has_value());
}

}  // namespace
}  // namespace vx
