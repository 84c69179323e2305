// Crash-time reading of small system files: whole texts and line by line through a fixed buffer.
#include "platform/signal-safe/AsyncFile.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// One file holding `text`, in a folder of its own that goes with it.
class TextFile {
 public:
  // folder_ is declared before path_, so it is built first; path_'s initializer writes the file
  // into it, and reversing the two declarations would call write on an unbuilt folder.
  explicit TextFile(const std::string& text) : folder_("async-file"), path_(folder_.write("text", text).string()) {}
  const char* c_str() const { return path_.c_str(); }

 private:
  vx::test::TemporaryFolder folder_;
  std::string path_;
};

// Collects every line of the file at `path`, read through a buffer of `bufferSize` bytes. The
// reader must open, and the result is empty when the file has no lines.
std::vector<std::string> lines(const char* path, std::size_t bufferSize) {
  std::vector<char> buffer(bufferSize);
  vx::async_line_reader reader;
  EXPECT_TRUE(vx::async_line_reader_open(&reader, path, buffer.data(), buffer.size()));
  std::vector<std::string> out;
  std::size_t length = 0;
  while (const char* line = vx::async_line_reader_next(&reader, &length)) {
    // The reported length must equal strlen of the returned text, so every line comes back
    // NUL-terminated at that length, cut lines included.
    EXPECT_EQ(std::string(line).size(), length);
    out.emplace_back(line, length);
  }
  vx::async_line_reader_close(&reader);
  // Closing a second time is done on purpose: a repeated close of the same reader must be
  // accepted.
  vx::async_line_reader_close(&reader);
  return out;
}

TEST(AsyncFileTest, LinesAreCutToTheBufferAndTheLastNeedsNoLineEnd) {
  const TextFile file("first\n\n" + std::string(40, 'x') + "\nshort\nlast");
  // With a 16-byte buffer one byte goes to the NUL, so the 40-character line comes back as its
  // first 15 x's. The rest of that line is dropped rather than returned as further lines, the
  // blank line stays one empty entry, and "last" counts despite having no line end.
  const std::vector<std::string> expected = {"first", "", std::string(15, 'x'), "short", "last"};
  EXPECT_EQ(lines(file.c_str(), 16), expected);
  const std::vector<std::string> whole = {"first", "", std::string(40, 'x'), "short", "last"};
  EXPECT_EQ(lines(file.c_str(), 4096), whole);
  const TextFile empty("");
  // An empty file yields no lines at all, not a single empty one.
  EXPECT_TRUE(lines(empty.c_str(), 8).empty());
}

TEST(AsyncFileTest, ProcStatHoldsTheBootTimeLine) {
  bool found = false;
  // rfind with position 0 is a prefix test: it only matches "btime " at the start of a line.
  for (const std::string& line : lines("/proc/stat", 64)) found = found || line.rfind("btime ", 0) == 0;
  EXPECT_TRUE(found);
}

TEST(AsyncFileTest, WholeTextsAndTheirErrors) {
  char buffer[8];
  const TextFile fits("1234567 \n\n");
  // The trailing space and line ends are dropped, leaving 7 characters; with their NUL they fill
  // the 8-byte buffer exactly, and the count returned leaves the NUL out.
  EXPECT_EQ(vx::async_read_text(fits.c_str(), buffer, sizeof buffer), 7);
  EXPECT_STREQ(buffer, "1234567");
  const TextFile overlong("12345678");
  // errno is cleared before each call, so a value left by an earlier call cannot satisfy the
  // check.
  errno = 0;
  // "12345678" needs 9 bytes with its NUL, one more than the buffer holds. The call fails with
  // EOVERFLOW rather than returning a cut text.
  EXPECT_EQ(vx::async_read_text(overlong.c_str(), buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, EOVERFLOW);
  errno = 0;
  EXPECT_EQ(vx::async_read_text("/nonexistent/file", buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  // A buffer size of zero is refused with EINVAL before the file matters.
  EXPECT_EQ(vx::async_read_text(fits.c_str(), buffer, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  vx::async_line_reader reader;
  errno = 0;
  EXPECT_FALSE(vx::async_line_reader_open(&reader, "/nonexistent/file", buffer, sizeof buffer));
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
