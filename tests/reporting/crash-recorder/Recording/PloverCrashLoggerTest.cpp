/*
 * Checks the crash logger end to end by pointing it at a file in a temporary folder, logging
 * through the macros and the C and ObjC entry points, and reading the file back. Each test sets
 * the log file first, and TearDown points logging away again, so no test writes into a folder
 * another test has already removed. The expected text pins the line format (level, file base name,
 * line, function, message), the overwrite and append modes, truncation at 1024 bytes and what
 * happens on a failed open.
 */
#include "reporting/crash-recorder/Recording/PloverCrashLogger.h"

#include "reporting/crash-recorder/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class PloverCrashLoggerTest : public ::testing::Test {
 protected:
  // Runs after every test while the folder still exists, so the log is never left pointing at a
  // deleted file.
  void TearDown() override { plovercrashlog_setLogFilename(nullptr, false); }
  TemporaryFolder folder;
};

TEST_F(PloverCrashLoggerTest, LinesCarryLevelFileLineAndFunction) {
  const std::string path = folder.file("console.log");
  ASSERT_TRUE(plovercrashlog_setLogFilename(path.c_str(), true));
  // Taken one line above the macro so that it equals the line number the macro records.
  const int line = __LINE__ + 1;
  PLOVERCRASHLOG_ERROR("Could not write to fd %d: %s", 7, "Broken pipe");
  i_plovercrashlog_logCBasic("plain %s", "text");
  // The path is cut to its base name, and the function is TestBody because the test body runs in
  // the generated TestBody method. The basic call writes only the message and a newline.
  EXPECT_EQ(TemporaryFolder::read(path), "ERROR: PloverCrashLoggerTest.cpp (" + std::to_string(line) +
                                             "): TestBody: Could not write to fd 7: Broken pipe\nplain text\n");
}

TEST_F(PloverCrashLoggerTest, OverwriteAppendAndClear) {
  const std::string path = folder.file("console.log");
  TemporaryFolder::write(path, "old\n");
  // Passing false appends to the existing file instead of overwriting it, so "old" stays at the
  // front.
  ASSERT_TRUE(plovercrashlog_setLogFilename(path.c_str(), false));
  i_plovercrashlog_logCBasic("new");
  EXPECT_EQ(TemporaryFolder::read(path), "old\nnew\n");
  // Clearing empties the file but keeps it as the log, so later lines land at its start.
  ASSERT_TRUE(plovercrashlog_clearLogFile());
  EXPECT_EQ(TemporaryFolder::read(path), "");
  i_plovercrashlog_logCBasic("after clear");
  EXPECT_EQ(TemporaryFolder::read(path), "after clear\n");
}

TEST_F(PloverCrashLoggerTest, AFailedOpenIsLoggedAndKeepsTheOldFile) {
  const std::string path = folder.file("console.log");
  ASSERT_TRUE(plovercrashlog_setLogFilename(path.c_str(), true));
  const std::string bad = folder.file("no/such/folder/log");
  // A path in missing folders fails to open. The failure, with the system error text, goes into
  // the log file that was already open, and that file stays in use.
  EXPECT_FALSE(plovercrashlog_setLogFilename(bad.c_str(), true));
  i_plovercrashlog_logCBasic("still here");
  EXPECT_EQ(TemporaryFolder::read(path),
            "PloverCrashLogger: Could not open " + bad + ": No such file or directory\nstill here\n");
  const std::string tooLong(2000, 'x');
  // A 2000-byte name is refused as too long.
  EXPECT_FALSE(plovercrashlog_setLogFilename(tooLong.c_str(), true));
}

TEST_F(PloverCrashLoggerTest, MessagesAreCutAt1024Bytes) {
  const std::string path = folder.file("console.log");
  ASSERT_TRUE(plovercrashlog_setLogFilename(path.c_str(), true));
  const std::string big(3000, 'm');
  i_plovercrashlog_logCBasic("%s", big.c_str());
  // The formatted message fits in 1024 bytes with its terminator, so 3000 bytes shrink to 1023
  // plus the newline.
  EXPECT_EQ(TemporaryFolder::read(path), std::string(1023, 'm') + "\n");
}

TEST_F(PloverCrashLoggerTest, ObjectLinesAndInvalidUTF8) {
  const std::string path = folder.file("console.log");
  ASSERT_TRUE(plovercrashlog_setLogFilename(path.c_str(), true));
  // The ObjC entry point uses the same line format as the C macro and keeps valid UTF-8 as it is.
  i_plovercrashlog_logObjC("ERROR", "/src/Facade.cpp", 12, "install", "caf\xc3\xa9");
  // A null message is written as "(null)".
  i_plovercrashlog_logObjC("ERROR", "/src/Facade.cpp", 13, "install", nullptr);
  // An invalid UTF-8 byte makes the whole message be replaced by a fixed notice rather than
  // written in part.
  i_plovercrashlog_logObjCBasic("bad \xff byte");
  EXPECT_EQ(TemporaryFolder::read(path),
            "ERROR: Facade.cpp (12): install: caf\xc3\xa9\n"
            "ERROR: Facade.cpp (13): install: (null)\n"
            "Could not convert log string to UTF-8. No logging performed.\n");
}

}  // namespace
