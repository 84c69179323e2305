#include "reporting/error-client/PloverFileManager.h"

#include "platform/foundation/StandardPaths.h"
#include "reporting/error-client/PloverClient.h"

#include "reporting/error-client/FullDisk.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace {

namespace fs = std::filesystem;

class PloverFileManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    dsn_ = PloverDsn::make("https://pub:sec@errors.example.com/42");
    manager_ = PloverFileManager::make(*dsn_);
    ASSERT_NE(manager_, nullptr);
    manager_->deleteAllStoredEvents();
    manager_->deleteAllStoredBreadcrumbs();
    PloverClient::setLogLevel(kPloverLogLevelDebug);
    PloverLog::setSinkForTesting([this](const std::string& line) { lines_.push_back(line); });
  }
  void TearDown() override {
    PloverLog::setSinkForTesting(nullptr);
    PloverClient::setLogLevel(kPloverLogLevelError);
  }

  static std::size_t filesIn(const std::string& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }

  std::shared_ptr<PloverDsn> dsn_;
  std::shared_ptr<PloverFileManager> manager_;
  std::vector<std::string> lines_;
};

TEST_F(PloverFileManagerTest, LivesUnderTheCachesFolderOfTheDsnHash) {
  const auto caches = vx::StandardPaths::cachesDirectory();
  ASSERT_TRUE(caches.ok());
  EXPECT_EQ(manager_->ploverPath(), (caches.value() / "io.plover" / dsn_->getHash()).string());
  EXPECT_TRUE(fs::is_directory(manager_->eventsPath()));
  EXPECT_TRUE(fs::is_directory(manager_->breadcrumbsPath()));
  auto other = PloverFileManager::make(*PloverDsn::make("https://pub:other@errors.example.com/42"));
  EXPECT_NE(other->ploverPath(), manager_->ploverPath());
}

TEST_F(PloverFileManagerTest, EleventhEventRemovesTheOldest) {
  std::vector<std::string> ids;
  for (int i = 0; i < 11; ++i) {
    PloverEvent event(PloverSeverity::error);
    ids.push_back(event.eventId);
    manager_->storeEvent(event);
  }
  const auto stored = manager_->getAllStoredEvents();
  ASSERT_EQ(stored.size(), 10u);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    auto json = nlohmann::json::parse(stored[i].data.begin(), stored[i].data.end());
    EXPECT_EQ(json["event_id"], ids[i + 1]) << "oldest first, the very first one gone";
  }
  EXPECT_NE(std::find(lines_.begin(), lines_.end(), "Plover - Debug:: Removed 1 file(s) from <events>"), lines_.end());
}

TEST_F(PloverFileManagerTest, BreadcrumbLimitsTakeTheSmallerOfTheTwo) {
  PloverBreadcrumbStore store(manager_);
  struct Case {
    std::size_t managerMax;
    std::size_t expected;
  } cases[] = {{200, 50}, {20, 20}, {500, 50}};
  for (const auto& c : cases) {
    store.clear();
    manager_->setMaxBreadcrumbs(c.managerMax);
    for (int i = 0; i < 60; ++i) {
      PloverBreadcrumb crumb(PloverSeverity::info, "info");
      crumb.message = std::to_string(i);
      store.addBreadcrumb(crumb);
    }
    EXPECT_EQ(store.count(), c.expected);
    const auto serialized = vx::Value(store.serialize()).toJson();
    ASSERT_EQ(serialized["breadcrumbs"].size(), c.expected);
    EXPECT_EQ(serialized["breadcrumbs"].back()["message"], "59") << "the newest survives";
    EXPECT_EQ(serialized["breadcrumbs"].front()["message"], std::to_string(60 - c.expected));
  }
}

std::vector<std::string> pathsOf(const std::vector<PloverStoredEntry>& entries) {
  std::vector<std::string> paths;
  for (const auto& entry : entries) paths.push_back(entry.path);
  return paths;
}

// A write that fails gives its caller no path, and trims nothing: the folders hold more than
// their (lowered) limits, and still do after the failed writes.
TEST_F(PloverFileManagerTest, AFailedWriteGivesNoPathAndCostsNoStoredRecord) {
  for (int i = 0; i < 4; ++i) {
    PloverEvent event(PloverSeverity::error);
    const auto path = manager_->storeEvent(event);
    ASSERT_TRUE(path.has_value());
    EXPECT_TRUE(fs::exists(*path));
    const auto crumb = manager_->storeBreadcrumb(PloverBreadcrumb(PloverSeverity::info, "info"));
    ASSERT_TRUE(crumb.has_value());
    EXPECT_TRUE(fs::exists(*crumb));
  }
  manager_->setMaxEvents(2);
  manager_->setMaxBreadcrumbs(2);
  const auto events = pathsOf(manager_->getAllStoredEvents());
  const auto breadcrumbs = pathsOf(manager_->getAllStoredBreadcrumbs());
  lines_.clear();
  {
    FullDisk full;
    PloverEvent event(PloverSeverity::error);
    EXPECT_FALSE(manager_->storeEvent(event).has_value());
    EXPECT_FALSE(manager_->storeEvent(event, 1).has_value());
    const PloverBreadcrumb crumb(PloverSeverity::info, "info");
    EXPECT_FALSE(manager_->storeBreadcrumb(crumb).has_value());
    EXPECT_FALSE(manager_->storeBreadcrumb(crumb, 1).has_value());
    PloverBreadcrumbStore(manager_).addBreadcrumb(crumb);
    EXPECT_FALSE(
        manager_->storeDictionary(vx::ValueMap{{"message", "more than a full disk takes"}}, manager_->eventsPath())
            .has_value());
  }
  EXPECT_EQ(pathsOf(manager_->getAllStoredEvents()), events);
  EXPECT_EQ(pathsOf(manager_->getAllStoredBreadcrumbs()), breadcrumbs);
  const auto failures = std::count_if(lines_.begin(), lines_.end(), [](const std::string& line) {
    return line.rfind("Plover - Error:: Couldn't write file ", 0) == 0;
  });
  EXPECT_EQ(failures, 6) << "each failed write is logged at error level";

  // With room again, a write trims as before.
  PloverEvent event(PloverSeverity::error);
  EXPECT_TRUE(manager_->storeEvent(event).has_value());
  EXPECT_EQ(manager_->getAllStoredEvents().size(), 2u);
  EXPECT_TRUE(manager_->storeBreadcrumb(PloverBreadcrumb(PloverSeverity::info, "info")).has_value());
  EXPECT_EQ(manager_->getAllStoredBreadcrumbs().size(), 2u);
}

TEST_F(PloverFileManagerTest, CorruptBreadcrumbIsCountedButNotSerialized) {
  PloverBreadcrumbStore store(manager_);
  store.addBreadcrumb(PloverBreadcrumb(PloverSeverity::info, "info"));
  std::ofstream(fs::path(manager_->breadcrumbsPath()) / "9999999999.000000-0-X.json") << "{nope";
  EXPECT_EQ(store.count(), 2u);
  EXPECT_EQ(vx::Value(store.serialize()).toJson()["breadcrumbs"].size(), 1u);
  store.clear();
  EXPECT_EQ(store.count(), 0u);
  EXPECT_TRUE(store.serialize().empty());
}

TEST_F(PloverFileManagerTest, ADeeplyNestedBreadcrumbFileIsReadWithoutExhaustingTheStack) {
  PloverBreadcrumbStore store(manager_);
  // 40 KB, 20,000 levels: what a hostile or damaged file can hold.
  std::ofstream(fs::path(manager_->breadcrumbsPath()) / "9999999999.000000-0-D.json")
      << R"({"level":"info","data":)" << std::string(20000, '[') << std::string(20000, ']') << "}";
  const auto serialized = store.serialize();
  ASSERT_TRUE(serialized.contains("breadcrumbs"));
  EXPECT_EQ(vx::Value(serialized).toJson()["breadcrumbs"][0]["level"], "info");
  store.clear();
}

TEST_F(PloverFileManagerTest, NamesAscendAndTheCounterRunsAcrossFolders) {
  const auto first = manager_->uniqueAcendingJsonName();
  manager_->storeBreadcrumb(PloverBreadcrumb(PloverSeverity::info, "info"));
  const auto third = manager_->uniqueAcendingJsonName();
  EXPECT_LT(first, third);
  EXPECT_NE(first.find("-0-"), std::string::npos);
  EXPECT_NE(third.find("-2-"), std::string::npos);
  EXPECT_EQ(manager_->currentFileCounter(), 3u);
}

TEST_F(PloverFileManagerTest, RemovingAMissingFileIsLoggedAndFalse) {
  EXPECT_FALSE(manager_->removeFileAtPath(manager_->eventsPath() + "/missing.json"));
  ASSERT_FALSE(lines_.empty());
  EXPECT_EQ(lines_.back().rfind("Plover - Error:: Couldn't delete file ", 0), 0u);
}

// Below the limit a store lists nothing: the folder's count is known from the last listing and
// the manager's own writes. Another writer's files are counted at the next listing, after which
// a store trims the folder as before.
TEST_F(PloverFileManagerTest, StoresBelowTheLimitDoNotListTheEventsFolder) {
  manager_->setMaxEvents(1000);
  const std::size_t before = manager_->eventFolderListings();
  std::vector<std::string> paths;
  for (int i = 0; i < 200; ++i) {
    PloverEvent event(PloverSeverity::error);
    const auto path = manager_->storeEvent(event);
    ASSERT_TRUE(path.has_value());
    paths.push_back(*path);
  }
  EXPECT_EQ(manager_->eventFolderListings() - before, 0u) << "the count was known from the fixture's listing";
  EXPECT_EQ(filesIn(manager_->eventsPath()), 200u);

  // Another writer (a second manager of the same DSN) adds 20; the next listing counts them, and
  // the store after it, over the limit, removes the oldest down to the limit.
  auto other = PloverFileManager::make(*dsn_);
  for (int i = 0; i < 20; ++i) {
    PloverEvent event(PloverSeverity::error);
    ASSERT_TRUE(other->storeEvent(event, 1000).has_value());
  }
  EXPECT_EQ(manager_->getAllStoredEvents().size(), 220u);
  manager_->setMaxEvents(100);
  PloverEvent last(PloverSeverity::error);
  ASSERT_TRUE(manager_->storeEvent(last).has_value());
  const auto stored = pathsOf(manager_->getAllStoredEvents());
  ASSERT_EQ(stored.size(), 100u);
  EXPECT_EQ(stored.front(), paths[121]) << "the 121 oldest went, and only they";
  // At the limit every store trims, each to the limit again.
  for (int i = 0; i < 5; ++i) {
    PloverEvent event(PloverSeverity::error);
    ASSERT_TRUE(manager_->storeEvent(event).has_value());
    EXPECT_EQ(filesIn(manager_->eventsPath()), 100u);
  }
}

TEST_F(PloverFileManagerTest, AFolderThatCannotBeMadeFailsTheStart) {
  const auto caches = vx::StandardPaths::cachesDirectory();
  ASSERT_TRUE(caches.ok());
  // A plain file where the service folder should be.
  const auto blocker = caches.value() / "io.plover";
  const auto moved = caches.value() / "io.plover.aside";
  fs::rename(blocker, moved);
  std::ofstream(blocker) << "x";
  vx::Error error;
  EXPECT_EQ(PloverFileManager::make(*dsn_, &error), nullptr);
  EXPECT_FALSE(error.description.empty());
  fs::remove(blocker);
  fs::rename(moved, blocker);
}

// --- temporaries of killed writes ---

const char* kWriterRole = "VX_PLOVER_TEMPORARY_WRITER";
const char* kTemporaryDsn = "https://pub:sec@errors.example.com/7";
// Big enough that a write takes a while, so a signal can land in the middle of one.
constexpr std::size_t kPadding = 8u << 20;

// The writer's part, in a second process: "once" stores one large event marked "live"; "loop"
// stores large events marked "killed" until it is killed.
void playWriter(const std::string& role) {
  auto manager = PloverFileManager::make(*PloverDsn::make(kTemporaryDsn));
  if (!manager) std::_Exit(2);
  do {
    PloverEvent event(PloverSeverity::error);
    event.message = (role == "once" ? "live " : "killed ") + std::string(kPadding, 'x');
    if (!manager->storeEvent(event, 2)) std::_Exit(3);
  } while (role == "loop");
  std::_Exit(0);
}

pid_t startWriter(const char* role) {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  const pid_t pid = fork();
  if (pid == 0) {
    setenv(kWriterRole, role, 1);
    execl("/proc/self/exe", "writer", filter.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

std::vector<fs::path> temporariesIn(const std::string& folder) {
  std::vector<fs::path> found;
  std::error_code code;
  for (fs::directory_iterator it(folder, code), end; !code && it != end; it.increment(code)) {
    if (it->path().filename().string().find(".tmp-") != std::string::npos) found.push_back(it->path());
  }
  return found;
}

// A writer process of the test: ended with kill -9 (and waited for) when the test leaves it
// behind, stopped or not, e.g. after a failed assertion.
struct WriterGuard {
  pid_t pid = -1;
  void end() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~WriterGuard() { end(); }
};

// Waits until the writer has a temporary file in the folder, then sends it `signal` and waits
// until it has stopped or ended; the temporaries seen. Nothing when the writer ended first or a
// minute went by.
std::vector<fs::path> signalMidWrite(WriterGuard& writer, int signal, const std::string& folder,
                                     const std::vector<fs::path>& known) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    auto found = temporariesIn(folder);
    std::erase_if(found, [&](const fs::path& p) { return std::find(known.begin(), known.end(), p) != known.end(); });
    if (!found.empty()) {
      kill(writer.pid, signal);
      // A signal reaches a process running on another core a little later: once it has
      // stopped or ended, what is on disk stays as it is.
      int status = 0;
      if (waitpid(writer.pid, &status, WUNTRACED) == writer.pid && !WIFSTOPPED(status)) writer.pid = -1;
      return found;
    }
    if (waitpid(writer.pid, nullptr, WNOHANG) == writer.pid) {
      writer.pid = -1;
      return {};
    }
  }
  return {};
}

bool lockIsHeld(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
  close(fd);
  return held;
}

// A writer killed with kill -9 in the middle of a write leaves its temporary; the next start
// removes it. A second writer, alive and stopped in the middle of its own write, keeps its
// temporary through that start (and through the killed writer's own start), and its record then
// arrives whole.
TEST(PloverFileManagerTemporariesTest, AStartRemovesAKilledWritersTemporaryButNotALiveWritersOne) {
  if (const char* role = std::getenv(kWriterRole)) playWriter(role);
  auto first = PloverFileManager::make(*PloverDsn::make(kTemporaryDsn));
  ASSERT_NE(first, nullptr);
  const std::string folder = first->eventsPath();
  first->deleteAllStoredEvents();
  first.reset();

  // The live writer, stopped while its temporary is locked. Stopped too early (the file made,
  // its lock not taken yet), it is ended and another writer started.
  WriterGuard live;
  fs::path liveTemporary;
  for (int attempt = 0; attempt < 20 && liveTemporary.empty(); ++attempt) {
    live.pid = startWriter("once");
    ASSERT_GT(live.pid, 0);
    const auto found = signalMidWrite(live, SIGSTOP, folder, {});
    if (live.pid > 0 && found.size() == 1 && fs::exists(found[0]) && lockIsHeld(found[0])) {
      liveTemporary = found[0];
      break;
    }
    live.end();
    for (const auto& entry : fs::directory_iterator(folder)) fs::remove(entry.path());
  }
  ASSERT_FALSE(liveTemporary.empty()) << "no write of the live writer was caught holding its lock";

  // The killed writer: kill -9 in the middle of one of its writes.
  fs::path leftover;
  for (int attempt = 0; attempt < 20 && leftover.empty(); ++attempt) {
    WriterGuard killed{startWriter("loop")};
    ASSERT_GT(killed.pid, 0);
    const auto found = signalMidWrite(killed, SIGKILL, folder, {liveTemporary});
    for (const auto& path : found) {
      if (fs::exists(path)) leftover = path;
    }
  }
  ASSERT_FALSE(leftover.empty()) << "no write was caught by kill -9";
  ASSERT_TRUE(fs::exists(liveTemporary)) << "the killed writer's own start kept the live temporary";

  std::vector<std::string> lines;
  PloverClient::setLogLevel(kPloverLogLevelDebug);
  PloverLog::setSinkForTesting([&](const std::string& line) { lines.push_back(line); });
  auto manager = PloverFileManager::make(*PloverDsn::make(kTemporaryDsn));
  PloverLog::setSinkForTesting(nullptr);
  PloverClient::setLogLevel(kPloverLogLevelError);
  ASSERT_NE(manager, nullptr);
  EXPECT_FALSE(fs::exists(leftover)) << "the killed write's temporary is removed at start";
  EXPECT_TRUE(fs::exists(liveTemporary)) << "a live writer's temporary is left alone";
  EXPECT_EQ(temporariesIn(folder), std::vector<fs::path>{liveTemporary});
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Plover - Debug:: Removed 1 unfinished write(s) from <events>"),
            lines.end());

  // The live writer goes on and its record arrives whole.
  kill(live.pid, SIGCONT);
  int status = 0;
  ASSERT_EQ(waitpid(live.pid, &status, 0), live.pid);
  live.pid = -1;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(temporariesIn(folder).empty());
  // The record takes the temporary's name without its ".tmp-XXXXXX" ending.
  const std::string name = liveTemporary.string();
  std::ifstream record(name.substr(0, name.rfind(".tmp-")), std::ios::binary);
  ASSERT_TRUE(record.good());
  const auto json = nlohmann::json::parse(record, nullptr, false);
  ASSERT_FALSE(json.is_discarded());
  EXPECT_EQ(json["message"].get<std::string>(), "live " + std::string(kPadding, 'x'));
  manager->deleteAllFolders();
}

}  // namespace
