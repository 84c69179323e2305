// A channel unit over a data folder the process cannot write (mounted read-only in a forked
// child's own mount namespace): the store cannot be made nor the journal opened. That is said a
// few times as the unit starts and takes its first log, and not again for each of the many logs
// enqueued after. A program of its own: the child is forked while no other thread runs.
#include "ChannelTestSupport.h"

#include "telemetry/ZerEvuzev/Util/MSUtility.h"

#include "support/FullDisk.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// A data folder the process cannot write (mounted read-only in a forked child's own mount
// namespace): the store cannot be made nor the journal opened. That is said once, at the first
// logs, and not again for each of the many logs enqueued after.
std::string enqueueIntoAReadOnlyFolder() {
  constexpr int kLogs = 200;
  if (!vx::test::enterPrivateMountNamespace()) return "namespace";
  const auto folder = MSUtility::zerEvuzevDirectoryURL() / "readonly";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") != 0 ||
      ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    return std::string("mount: ") + std::strerror(errno);
  }
  MSLogRecorder recorder(MSLogLevel::Warning);
  auto storage = std::make_shared<MSLogDBStorage>("readonly/Logs.sqlite");
  auto ingestion = MSHttpIngestion::make<MSZerEvuzevIngestion>("http://127.0.0.1:9", vx::UUID::make().uuidString());
  auto group = MSChannelGroupDefault::make(ingestion, storage);
  group->setAppSecret(kChannelTestAppSecret);
  auto unit =
      group->addChannelUnitWithConfiguration(std::make_shared<MSChannelUnitConfiguration>("readonly", 1, 3, 50, 3));
  group->logsDispatchQueue()->sync([] {});
  const std::size_t atStart = recorder.lines().size();
  for (int n = 0; n < kLogs; ++n) unit->enqueueItem(numberedLog(n), 1);
  group->logsDispatchQueue()->sync([] {});
  const auto lines = recorder.lines();
  std::printf("a read-only data folder: %zu warning or error line(s) at the start, %zu for %d logs\n", atStart,
              lines.size() - atStart, kLogs);
  std::fflush(stdout);  // the child leaves with _exit
  if (lines.empty()) return "nothing said that logs cannot be stored";
  if (lines.size() > 6) {
    std::string all;
    for (const auto& line : lines) all += "\n  " + line.message.substr(0, 160);
    return std::to_string(lines.size()) + " warning or error lines for " + std::to_string(kLogs) + " logs:" + all;
  }
  unit->setEnabled(false, false);
  group->logsDispatchQueue()->sync([] {});
  return "";
}

TEST(MSChannelUnitReadOnlyFolderTest, AReadOnlyDataFolderIsSaidOnceNotForEachLog) {
  vx::test::expectChildChecksPass(enqueueIntoAReadOnlyFolder);
}

}  // namespace
