#include "app/service/export/Pasteboard.h"
#include "app/service/Logger.h"

#include "app/service/images/ImageTestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <ios>

#include <cstdlib>

// A forked child holds none of its parent's threads, so a leak check at its exit would name what
// those threads own: the child that shows the exit-time removal turns the check off.
namespace {
bool leakCheckOff = false;
}
extern "C" int __lsan_is_turned_off() { return leakCheckOff ? 1 : 0; }

namespace Vexelworks {
namespace {

using namespace Vexelworks::testing;
namespace T = PasteboardTypeIdentifier;

// ---------------------------------------------------------------------------------------------
// File names

TEST(PasteboardFileNameTest, BaseNames) {
  auto store = ImageStore::make();
  struct Case {
    std::string slug;
    std::string id;
    Color color;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"arrow", "123", Color::black(), "vx_arrow_123_000000"},
      {"", "123", Color::black(), "vx_123_000000"},
      {"arrow", "123", Color::rgb(1, 0.5, 0), "vx_arrow_123_FF8000"},
      // Half-transparent: eight digits, alpha first.
      {"arrow", "123", Color::rgb(1, 0, 0, 0.5), "vx_arrow_123_80FF0000"},
      // What the service sends is cleaned before it names a file.
      {"../../etc/passwd", "1", Color::black(), "vx__.__._etc_passwd_1_000000"},
      {"a/b", "..", Color::black(), "vx_a_b__._000000"},
      {"tab\there", "7\n8", Color::black(), "vx_tab_here_7_8_000000"},
      {"back\\slash", "9\x7f", Color::black(), "vx_back_slash_9__000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const IconPasteboardItem item(makeIcon(c.id, c.slug, "http://127.0.0.1/x.svg"), store, c.color, PasteboardType::png,
                                  300);
    EXPECT_EQ(item.fileBaseName(), c.expected);
  }
}

TEST(PasteboardFileNameTest, CleaningLeavesNoPathPartsAndCutsOnCharacterBoundaries) {
  for (const std::string text : {"..", "...", "....", "a..b", "./..//../", "\x01\x1f/"}) {
    const auto clean = cleanFileNameComponent(text, 100);
    EXPECT_EQ(clean.find('/'), std::string::npos) << text;
    EXPECT_EQ(clean.find(".."), std::string::npos) << text;
    EXPECT_EQ(clean.size(), text.size()) << text;
  }
  // "é" is two bytes: a cut in its middle backs up to its start.
  EXPECT_EQ(cleanFileNameComponent("ab\xC3\xA9", 3), "ab");
  EXPECT_EQ(cleanFileNameComponent("ab\xC3\xA9", 4), "ab\xC3\xA9");
  const std::string longSlug(1000, 's');
  auto store = ImageStore::make();
  const IconPasteboardItem item(makeIcon("1", longSlug, "http://127.0.0.1/x.svg"), store, Color::black(),
                                PasteboardType::png, 300);
  EXPECT_LT(item.fileBaseName().size() + 4, 255u);
}

TEST(PasteboardFileNameTest, FileURLs) {
  EXPECT_EQ(fileURLText("/tmp/vx_a_1_000000.png"), "file:///tmp/vx_a_1_000000.png");
  EXPECT_EQ(fileURLText("/tmp/a b/c#d%.svg"), "file:///tmp/a%20b/c%23d%25.svg");
}

// ---------------------------------------------------------------------------------------------
// Types and data

class PasteboardItemTest : public MarkerIconTest {
 protected:
  IconPasteboardItem item(PasteboardType type, Color color = Color::white(), double size = 84) {
    return IconPasteboardItem(icon_, store_, color, type, size);
  }

  // The files exports left in the private export folder; anything else in TMPDIR but that
  // folder is listed too.
  std::vector<std::filesystem::path> filesInTemporaryFolder() const {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder_->path())) {
      if (entry.path().filename().string().starts_with("vexelworks-export-") && entry.is_directory()) {
        for (const auto& file : std::filesystem::directory_iterator(entry.path())) {
          if (file.path().filename() != ".owner") files.push_back(file.path());  // the folder's lock
        }
      } else {
        files.push_back(entry.path());
      }
    }
    return files;
  }
};

TEST_F(PasteboardItemTest, TypesOfferedByFileType) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(item(PasteboardType::svg).writableTypes(), (V{T::svg, T::fileURL, T::utf8PlainText}));
  EXPECT_EQ(item(PasteboardType::pdf).writableTypes(), (V{T::pdf, T::fileURL}));
  EXPECT_EQ(item(PasteboardType::png).writableTypes(), (V{T::png, T::fileURL}));
  // Nothing makes EPS here, so auto offers none; with EPS in the store it is offered.
  EXPECT_EQ(item(PasteboardType::auto_).writableTypes(),
            (V{T::pdf, T::svg, T::png, T::fileURL, T::url, T::utf8PlainText}));
  EXPECT_FALSE(item(PasteboardType::auto_).pasteboardPropertyList(T::eps).has_value());
  store_->epsCache().setObject(icon_->id, {});
  EXPECT_EQ(item(PasteboardType::auto_).writableTypes(),
            (V{T::pdf, T::svg, T::png, T::fileURL, T::url, T::utf8PlainText}));
  store_->epsCache().setObject(icon_->id, bytesOf("%!PS-Adobe-3.0 EPSF-3.0\n"));
  EXPECT_EQ(item(PasteboardType::auto_).writableTypes(),
            (V{T::pdf, T::svg, T::eps, T::png, T::fileURL, T::url, T::utf8PlainText}));
  EXPECT_EQ(item(PasteboardType::auto_).pasteboardPropertyList(T::eps), bytesOf("%!PS-Adobe-3.0 EPSF-3.0\n"));
  EXPECT_EQ(T::svg, "public.svg-image");
  EXPECT_EQ(T::eps, "com.adobe.encapsulated-postscript");
  EXPECT_EQ(T::utf8PlainText, "public.utf8-plain-text");
}

TEST_F(PasteboardItemTest, EachTypeIsAnsweredInTheItemsColour) {
  const auto white = item(PasteboardType::auto_);
  const auto pdf = white.pasteboardPropertyList(T::pdf);
  ASSERT_TRUE(pdf.has_value());
  EXPECT_EQ(pdfInfo(*pdf)->pages, 1);
  EXPECT_NE(*pdf, *store_->pdfData(*icon_, Color::black()));

  const auto svg = white.pasteboardPropertyList(T::svg);
  ASSERT_TRUE(svg.has_value());
  EXPECT_EQ(svg, store_->svgData(*icon_, Color::white()));
  EXPECT_EQ(white.pasteboardPropertyList(T::utf8PlainText), svg);

  const auto png = white.pasteboardPropertyList(T::png);
  ASSERT_TRUE(png.has_value());
  const auto bitmap = decodePNG(*png);
  ASSERT_TRUE(bitmap.has_value());
  EXPECT_EQ(bitmap->width, 84);
  EXPECT_EQ(bitmap->height, 84);
  EXPECT_EQ(bitmap->pixel(2, 2), 0xFFFFFFFFu);
  EXPECT_EQ(alphaOf(bitmap->pixel(80, 2)), 0);

  EXPECT_EQ(textOf(*white.pasteboardPropertyList(T::url)), icon_->iconURL.string());
  EXPECT_FALSE(white.pasteboardPropertyList(T::eps).has_value());
  EXPECT_FALSE(white.pasteboardPropertyList(T::tiff).has_value());
}

TEST_F(PasteboardItemTest, EveryRequestIsLoggedAndUnknownTypesAreNamed) {
  std::vector<std::string> lines;
  const auto previous = setLogSink([&lines](std::string_view, std::string_view line) { lines.emplace_back(line); });
  ::testing::internal::CaptureStdout();
  const auto answer = item(PasteboardType::auto_).pasteboardPropertyList("public.jpeg");
  const auto output = ::testing::internal::GetCapturedStdout();
  setLogSink(previous);
  EXPECT_FALSE(answer.has_value());
  EXPECT_EQ(output, "No handler found for public.jpeg\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[DEBUG] Pasteboard.")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("] Providing data public.jpeg")) << lines[0];
}

TEST_F(PasteboardItemTest, FileURLCarriesAWrittenFileOfTheExport) {
  struct Case {
    PasteboardType type;
    std::string extension;
  };
  for (const auto& c : {Case{PasteboardType::png, "png"}, Case{PasteboardType::auto_, "png"},
                        Case{PasteboardType::svg, "svg"}, Case{PasteboardType::pdf, "pdf"}}) {
    SCOPED_TRACE(c.extension);
    const auto it = item(c.type, Color::white(), 150);
    const auto url = it.pasteboardPropertyList(T::fileURL);
    ASSERT_TRUE(url.has_value());
    const auto path = exportPath("vx_marker_42_FFFFFF." + c.extension);
    EXPECT_EQ(textOf(*url), fileURLText(path));
    ASSERT_TRUE(std::filesystem::exists(path));
    const auto contents = readFile(path);
    if (c.extension == "png") {
      const auto bitmap = decodePNG(contents);
      ASSERT_TRUE(bitmap.has_value());
      EXPECT_EQ(bitmap->width, 150);
      EXPECT_EQ(bitmap->pixel(3, 3), 0xFFFFFFFFu);
    } else if (c.extension == "svg") {
      EXPECT_EQ(contents, store_->svgData(*icon_, Color::white()));
    } else {
      EXPECT_EQ(pdfInfo(contents)->pages, 1);
    }
  }
  // Only the finished files: no half-written temporaries left behind.
  EXPECT_EQ(filesInTemporaryFolder().size(), 3u);
}

TEST_F(PasteboardItemTest, HostileSlugsAndIdsStayInTheTemporaryFolder) {
  const auto hostile = makeIcon("../../../x\n", "../../etc/cron.d/job", "http://127.0.0.1/a.svg");
  store_->svgCache().setObject(hostile->id, bytesOf(kMarkerSVG));
  const IconPasteboardItem it(hostile, store_, Color::black(), PasteboardType::svg, 24);
  const auto path = it.writeTemporaryFile();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->parent_path(), exportFolder());
  EXPECT_EQ(path->parent_path().parent_path(), folder_->path());
  EXPECT_EQ(path->filename().string().find(".."), std::string::npos);
  EXPECT_EQ(filesInTemporaryFolder(), std::vector<std::filesystem::path>{*path});
}

TEST_F(PasteboardItemTest, NothingIsAnsweredWithoutArtwork) {
  store_->clearCaches();
  const auto it = item(PasteboardType::auto_);
  for (const auto type : it.writableTypes()) {
    SCOPED_TRACE(type);
    if (type == T::url) continue;  // the web page needs no artwork
    EXPECT_FALSE(it.pasteboardPropertyList(type).has_value());
  }
  EXPECT_TRUE(filesInTemporaryFolder().empty());
}

TEST_F(PasteboardItemTest, UnreadableArtworkGivesNoPDFOrPNG) {
  store_->svgCache().setObject(icon_->id, bytesOf("<html>error</html>"));
  store_->pdfCache().setObject(icon_->id, {});
  for (const auto color : {Color::black(), Color::white()}) {
    const auto it = item(PasteboardType::auto_, color);
    EXPECT_FALSE(it.pasteboardPropertyList(T::pdf).has_value());
    EXPECT_FALSE(it.pasteboardPropertyList(T::png).has_value());
    EXPECT_FALSE(it.pasteboardPropertyList(T::fileURL).has_value());
  }
}

// 2^levels references in a few bytes per level: refused before librsvg builds it.
std::string nestedUses(int levels) {
  std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><defs>)"
                    R"(<rect id="l0" width="1" height="1"/>)";
  for (int level = 1; level <= levels; ++level) {
    const auto below = std::to_string(level - 1);
    svg +=
        "<g id=\"l" + std::to_string(level) + "\"><use href=\"#l" + below + "\"/><use href=\"#l" + below + "\"/></g>";
  }
  return svg + "</defs><use href=\"#l" + std::to_string(levels) + "\"/></svg>";
}

TEST_F(PasteboardItemTest, AnAnswerTheArtworkCannotGiveIsLoggedWithItsReason) {
  const auto hostile = bytesOf(nestedUses(30));
  store_->svgCache().setObject(icon_->id, hostile);
  store_->pdfCache().setObject(icon_->id, PDFConverter().convert(hostile));
  std::vector<std::string> lines;
  const auto previous = setLogSink([&lines](std::string_view, std::string_view line) { lines.emplace_back(line); });
  const auto errors = [&lines] {
    std::vector<std::string> out;
    for (const auto& line : lines) {
      if (line.starts_with("[ERROR] Pasteboard.")) out.push_back(line);
    }
    return out;
  };
  struct Ask {
    PasteboardType type;
    std::string_view what;
    const char* form;
  };
  const Ask asks[] = {
      {PasteboardType::png, T::png, "PNG"},   {PasteboardType::png, T::fileURL, "PNG"},
      {PasteboardType::pdf, T::pdf, "PDF"},   {PasteboardType::pdf, T::fileURL, "PDF"},
      {PasteboardType::auto_, T::png, "PNG"}, {PasteboardType::auto_, T::pdf, "PDF"},
  };
  for (const auto color : {Color::black(), Color::white()}) {
    for (const auto& ask : asks) {
      SCOPED_TRACE(std::string(ask.what) + " in " + color.preferredHexString());
      lines.clear();
      EXPECT_FALSE(item(ask.type, color).pasteboardPropertyList(ask.what).has_value());
      const auto logged = errors();
      ASSERT_EQ(logged.size(), 1u) << ::testing::PrintToString(lines);
      EXPECT_NE(logged[0].find(std::string("Cannot export icon 42 as ") + ask.form), std::string::npos) << logged[0];
      // The reason the artwork was refused: its render worker passed a limit.
      EXPECT_NE(logged[0].find("render worker"), std::string::npos) << logged[0];
    }
  }
  // Artwork that is not loaded: every form says so.
  store_->clearCaches();
  for (const auto what : {T::svg, T::pdf, T::png, T::fileURL}) {
    SCOPED_TRACE(what);
    lines.clear();
    EXPECT_FALSE(item(PasteboardType::auto_).pasteboardPropertyList(what).has_value());
    const auto logged = errors();
    ASSERT_EQ(logged.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_NE(logged[0].find("not loaded"), std::string::npos) << logged[0];
  }
  setLogSink(previous);
  EXPECT_TRUE(filesInTemporaryFolder().empty());
}

TEST_F(PasteboardItemTest, AFailedTemporaryWriteAnswersNothing) {
  // The temporary folder is a plain file: nothing can be written into it.
  const auto notAFolder = folder_->path() / "file";
  writeFile(notAFolder, bytesOf("x"));
  setenv("TMPDIR", notAFolder.c_str(), 1);
  EXPECT_FALSE(item(PasteboardType::png).pasteboardPropertyList(T::fileURL).has_value());
  EXPECT_FALSE(item(PasteboardType::svg).writeTemporaryFile().has_value());
  EXPECT_EQ(filesInTemporaryFolder().size(), 1u);
}

TEST(WriteFileAtomicallyTest, ReplacesAndCleansUp) {
  TemporaryFolder folder;
  const auto path = folder.path() / "out.bin";
  ASSERT_TRUE(writeFileAtomically(path, bytesOf("first")));
  ASSERT_TRUE(writeFileAtomically(path, bytesOf("second")));
  EXPECT_EQ(textOf(readFile(path)), "second");
  // The mode any new file of the user gets: the folder it is written into keeps it private.
  for (const mode_t mask : {022, 027, 077, 002}) {
    const mode_t before = ::umask(mask);
    ASSERT_TRUE(writeFileAtomically(path, bytesOf("masked")));
    ::umask(before);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666u & ~mask) << "umask " << std::oct << mask;
  }
  EXPECT_FALSE(writeFileAtomically(folder.path() / "missing" / "out.bin", bytesOf("x")));
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path())) ++count;
  EXPECT_EQ(count, 1u);
}

TEST_F(PasteboardItemTest, ExportsGoToAPrivateFolderRemovedAtExit) {
  const auto path = item(PasteboardType::png).writeTemporaryFile();
  ASSERT_TRUE(path.has_value());
  const auto folder = path->parent_path();
  EXPECT_EQ(folder.parent_path(), folder_->path());
  const auto name = folder.filename().string();
  const std::string prefix = "vexelworks-export-" + std::to_string(::getpid()) + "-";
  ASSERT_TRUE(name.starts_with(prefix)) << name;
  EXPECT_EQ(name.size(), prefix.size() + 6);
  struct stat info {};
  ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat(path->c_str(), &info), 0);
  const mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666u & ~mask) << "an export is an ordinary file of the user";
  EXPECT_EQ(item(PasteboardType::svg).writeTemporaryFile()->parent_path(), folder);  // one folder per process

  // A forked child makes a folder of its own, gone when it exits, and leaves its parent's alone.
  const auto childFolder = folder_->path() / "child-folder.txt";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    leakCheckOff = true;
    const auto written = item(PasteboardType::svg).writeTemporaryFile();
    std::ofstream(childFolder) << (written ? written->parent_path().string() : std::string());
    std::exit(written ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto childExportFolder = textOf(readFile(childFolder));
  ASSERT_FALSE(childExportFolder.empty());
  EXPECT_NE(childExportFolder, folder.string());
  EXPECT_FALSE(std::filesystem::exists(childExportFolder));
  EXPECT_TRUE(std::filesystem::exists(*path));  // the parent's own folder is untouched

  removeExportFolders();
  EXPECT_FALSE(std::filesystem::exists(folder));
}

// A process that ends without its exit handlers (kill -9, a crash) leaves its export folder; the
// next start removes it, and only it: a live process's folder (its own, or one being made that
// has no lock yet) stays, as does anything that is not an export folder of this user.
TEST_F(PasteboardItemTest, FoldersOfEndedProcessesAreRemovedAndLiveOnesKept) {
  const auto runtime = folder_->path() / "runtime";
  std::filesystem::create_directory(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  // Children that make their export folder, say where, then die by SIGKILL or wait to be told.
  struct Child {
    pid_t pid = -1;
    std::filesystem::path folder;
    int release = -1;  // closing it lets a waiting child exit
  };
  const auto startChild = [&](bool killed) {
    int report[2];
    int hold[2];
    EXPECT_EQ(::pipe(report), 0);
    EXPECT_EQ(::pipe(hold), 0);
    Child child;
    child.pid = fork();
    if (child.pid == 0) {
      leakCheckOff = true;
      ::close(report[0]);
      ::close(hold[1]);
      const auto written = item(PasteboardType::svg).writeTemporaryFile();
      const std::string folder = written ? written->parent_path().string() + "\n" : std::string("\n");
      if (::write(report[1], folder.data(), folder.size()) < 0) _exit(2);
      if (killed) ::raise(SIGKILL);
      char byte;
      while (::read(hold[0], &byte, 1) > 0) {
      }
      std::exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    std::string line;
    char c;
    while (::read(report[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(report[0]);
    child.folder = line;
    child.release = hold[1];
    return child;
  };
  Child dead = startChild(true);
  Child live = startChild(false);
  int status = 0;
  ASSERT_EQ(waitpid(dead.pid, &status, 0), dead.pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ::close(dead.release);
  ASSERT_FALSE(dead.folder.empty());
  ASSERT_FALSE(live.folder.empty());
  ASSERT_TRUE(std::filesystem::exists(dead.folder)) << "the killed child's folder is left";
  EXPECT_EQ(dead.folder.parent_path(), runtime);
  // This process's own folder.
  const auto own = item(PasteboardType::png).writeTemporaryFile();
  ASSERT_TRUE(own.has_value());
  // A folder of a process that died before it locked its folder (no lock file, a pid no process
  // has: past the largest pid the kernel hands out), one being made by a live process (no lock
  // yet, a live pid: this test's parent), and names of other shapes.
  long maxPid = 4194304;
  if (std::ifstream in("/proc/sys/kernel/pid_max"); in) in >> maxPid;
  const auto unlockedDead = runtime / ("vexelworks-export-" + std::to_string(maxPid + 1) + "-abcdef");
  const auto beingMade = runtime / ("vexelworks-export-" + std::to_string(::getppid()) + "-ghijkl");
  const auto oldStyle = runtime / "vexelworks-export-mnopqr";
  const auto otherName = runtime / "somebody-else-123-abcdef";
  for (const auto& folder : {unlockedDead, beingMade, oldStyle, otherName}) {
    std::filesystem::create_directory(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    std::ofstream(folder / "file.png") << "x";
  }
  // A folder of an ended process that others may enter is not one of ours: left alone.
  const auto shared = runtime / ("vexelworks-export-" + std::to_string(maxPid + 2) + "-stuvwx");
  std::filesystem::create_directory(shared);
  std::filesystem::permissions(shared, std::filesystem::perms::all);

  removeAbandonedExportFolders();
  EXPECT_FALSE(std::filesystem::exists(dead.folder)) << "the killed process's folder stayed";
  EXPECT_FALSE(std::filesystem::exists(unlockedDead));
  EXPECT_TRUE(std::filesystem::exists(live.folder)) << "a live process's folder was removed";
  EXPECT_TRUE(std::filesystem::exists(*own));
  EXPECT_TRUE(std::filesystem::exists(beingMade / "file.png"));
  EXPECT_TRUE(std::filesystem::exists(oldStyle / "file.png"));
  EXPECT_TRUE(std::filesystem::exists(otherName / "file.png"));
  EXPECT_TRUE(std::filesystem::exists(shared));

  // Once the live child exits normally its own exit removes its folder.
  ::close(live.release);
  ASSERT_EQ(waitpid(live.pid, &status, 0), live.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(std::filesystem::exists(live.folder));
  removeExportFolders();
  unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(PasteboardItemTest, AFolderSwappedForALinkIsNotWrittenThrough) {
  const auto path = item(PasteboardType::png).writeTemporaryFile();
  ASSERT_TRUE(path.has_value());
  const auto folder = path->parent_path();
  // Someone replaces the folder with a link to a place of their choosing.
  const auto elsewhere = folder_->path() / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  std::filesystem::remove_all(folder);
  std::filesystem::create_directory_symlink(elsewhere, folder);
  const auto again = item(PasteboardType::png).writeTemporaryFile();
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->parent_path(), folder);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  struct stat info {};
  ASSERT_EQ(::lstat(again->parent_path().c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  std::filesystem::remove(folder);
}

TEST_F(PasteboardItemTest, ExportsUseAPrivateRuntimeFolderWhenThereIsOne) {
  const auto runtime = folder_->path() / "runtime";
  std::filesystem::create_directory(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  const auto path = item(PasteboardType::png).writeTemporaryFile();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->parent_path().parent_path(), runtime);
  // A runtime folder others can enter is not used.
  std::filesystem::permissions(runtime, std::filesystem::perms::all);
  const auto shared = item(PasteboardType::png).writeTemporaryFile();
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(shared->parent_path().parent_path(), folder_->path());
  unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace Vexelworks
