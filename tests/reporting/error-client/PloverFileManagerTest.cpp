#include "reporting/error-client/PloverFileManager.h"

#include "platform/foundation/StandardPaths.h"
#include "reporting/error-client/PloverClient.h"

#include "reporting/error-client/FullDisk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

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

}  // namespace
