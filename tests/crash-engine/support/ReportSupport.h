// What the report tests share: a report file the writer writes through, the crashed threads of
// a decoded report, and a forked child that crashes with a reporter enabled.
#pragma once

#include "crash-engine/Reporter.h"
#include "crash-engine/async/File.h"
#include "crash-engine/report/Report.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace cetest {

// The buffered output file the writer writes through, over a file in a temporary folder of its
// own that goes (with the file) when the object does.
class ReportFile {
 public:
  // `limit`: the most bytes the file takes (0: no limit).
  explicit ReportFile(std::int64_t limit) : folder_("ce-report"), path_(folder_.file("report").string()) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) ADD_FAILURE() << "cannot create " << path_;
    MShxcrash_async_file_init(&file_, fd, limit);
  }
  ~ReportFile() {
    if (!closed_) MShxcrash_async_file_close(&file_);
  }
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  MShxcrash_async_file* file() { return &file_; }
  const std::string& path() const { return path_; }

  // Flushes and closes the file; what reached it.
  std::vector<std::uint8_t> close() {
    if (!closed_) MShxcrash_async_file_close(&file_);
    closed_ = true;
    const std::string bytes = folder_.read("report");
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }

 private:
  vx::test::TemporaryFolder folder_;
  std::string path_;
  MShxcrash_async_file file_{};
  bool closed_ = false;
};

// The threads the report marks as crashed (one in every good report).
inline std::vector<std::shared_ptr<MSHXCrashReportThreadInfo>> crashedThreads(const MSHXCrashReport& report) {
  std::vector<std::shared_ptr<MSHXCrashReportThreadInfo>> crashed;
  for (const auto& thread : report.threads()) {
    if (thread->crashed()) crashed.push_back(thread);
  }
  return crashed;
}

// What a forked child that crashed with a reporter left: how it ended and its report file.
struct ChildReport {
  int status = -1;  // as waitpid gives it; -1 when the child could not be run or waited for
  std::vector<std::uint8_t> bytes;
  std::shared_ptr<MSHXCrashReport> report;  // null when the bytes do not decode
  std::string decodeError;
};

// The child's ways of ending other than by a signal.
constexpr int kChildEnableFailed = 3;
constexpr int kChildBodyReturned = 4;

// Forks a child that enables a reporter named `name` (its earlier report removed first) and
// runs body, which is to crash. whileRunning (may be empty) runs in the parent with the child's
// pid before the parent waits for the child to end. The report is read and decoded once the
// child has ended.
inline ChildReport crashInChildWithReporter(const std::string& name, const std::function<void()>& body,
                                            const std::function<void(pid_t)>& whileRunning = {}) {
  auto makeReporter = [&name] {
    return std::make_shared<MSHXCrashReporter>("com.vexelworks.crashtest/" + name, "7", "1.0",
                                               MSHXCrashReporterConfig::defaultConfiguration());
  };
  ChildReport result;
  const std::string path = makeReporter()->crashReportPath().string();
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  const pid_t child = fork();
  if (child == 0) {
    if (!makeReporter()->enableCrashReporter()) _exit(kChildEnableFailed);
    body();
    _exit(kChildBodyReturned);
  }
  if (child > 0 && whileRunning) whileRunning(child);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) {
    ADD_FAILURE() << "the crashing child could not be run";
    return result;
  }
  result.status = status;
  std::ifstream in(path, std::ios::binary);
  result.bytes.assign(std::istreambuf_iterator<char>(in), {});
  vx::Error error;
  result.report = MSHXCrashReport::makeWithData(result.bytes, &error);
  result.decodeError = error.description;
  return result;
}

}  // namespace cetest
