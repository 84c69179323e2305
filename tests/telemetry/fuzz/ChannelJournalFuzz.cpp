// The channel journal as the next start reads it: whatever the bytes of a journal file left by an
// earlier run (cut by a kill, torn by a full disk, damaged), opening it sets it aside, recovery
// reads it record by record and hands out the logs it finds, and nothing ends the process. The
// file goes through a private folder of the process, emptied before and after each input.
#include "telemetry/ZerEvuzev/Channel/MSChannelJournal.h"
#include "tests/telemetry/fuzz/TelemetryFuzz.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

const std::filesystem::path& folder() {
  static const std::filesystem::path made = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "vx-journal-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
    return std::filesystem::path(pattern);
  }();
  return made;
}

void empty(const std::filesystem::path& path) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(path, ignored)) {
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

}  // namespace

VX_FUZZ_DEFINE(vx_fuzz_channel_journal) {
  empty(folder());
  const auto path = folder() / "Logs.sqlite.fuzz.journal";
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail("could not write the input");
    std::size_t done = 0;
    while (done < size) {
      const ssize_t written = ::write(fd, data + done, size - done);
      if (written <= 0) fail("could not write the input");
      done += static_cast<std::size_t>(written);
    }
    ::close(fd);
  }
  auto journal = MSChannelJournal::open(path);
  if (!journal) fail("the journal did not open");
  // A store that holds none of the logs and deletes every delivered row.
  const auto recovery = journal->recover([](const MSAbstractLog&, std::size_t) { return false; },
                                         [](const std::vector<std::int64_t>&) { return true; },
                                         [](const std::string&, std::uint64_t) { return false; });
  std::size_t handedOut = 0;
  for (auto logs = journal->readRecoveredLogs(64); !logs.empty(); logs = journal->readRecoveredLogs(64)) {
    for (const auto& log : logs) {
      if (!log.log) fail("a recovered log is empty");
      journal->settle(log.entry);
    }
    handedOut += logs.size();
  }
  if (handedOut > recovery.logCount) fail("more logs handed out than recovery found");
  if (!recovery.undeletedBatches.empty()) fail("a deletion that succeeded left batches undeleted");
  journal.reset();
  empty(folder());
  return 0;
}
