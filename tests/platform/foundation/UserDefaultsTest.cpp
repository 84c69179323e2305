#include "platform/foundation/UserDefaults.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/JSONLimits.h"
#include "support/ChildRerun.h"
#include "support/ReapWithin.h"

#include "StuckWrite.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

std::string readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream buffer;
  buffer << file.rdbuf();
  return buffer.str();
}

// Waits until the file at `path` holds `expected` (it is written behind, on another thread).
void waitForFile(const fs::path& path, const nlohmann::json& expected) {
  const auto deadline = steady_clock::now() + seconds(60);
  nlohmann::json seen;
  while (steady_clock::now() < deadline) {
    seen = nlohmann::json::parse(readFile(path), nullptr, false);
    if (seen == expected) return;
    std::this_thread::sleep_for(milliseconds(5));
  }
  ADD_FAILURE() << path << " never held " << expected.dump() << "; last seen: " << seen.dump();
}

// Counts the files moved into a folder, which is how a suite is written (its new contents renamed
// over the old file). The kernel queues each event before the rename returns, so what
// writtenSince() reads after a call is complete. Creations are watched too: the kernel merges an
// event into an identical one queued just before it, and the temporary file made for each write
// keeps two renames apart.
class SuiteWrites {
 public:
  explicit SuiteWrites(const fs::path& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    fs::create_directories(folder);
    inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO);
  }
  ~SuiteWrites() { close(fd_); }
  SuiteWrites(const SuiteWrites&) = delete;
  SuiteWrites& operator=(const SuiteWrites&) = delete;

  // The renames since the last call.
  int writtenSince() {
    int count = 0;
    alignas(inotify_event) char buffer[4096];
    ssize_t length = 0;
    while ((length = read(fd_, buffer, sizeof buffer)) > 0) {
      for (char* at = buffer; at < buffer + length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if ((event->mask & IN_MOVED_TO) != 0) ++count;
        at += sizeof(inotify_event) + event->len;
      }
    }
    return count;
  }

 private:
  int fd_;
};

// The current test again in a new process of this program (fork and exec, so it has the writer
// thread a forked child lacks), with `variable` set to `value` and the write end of a pipe as its
// descriptor 3. Returns the child's pid and the read end, on which the child says when it is
// ready.
struct Spawned {
  pid_t pid = -1;
  int ready = -1;
};
Spawned spawnRerun(const char* variable, const std::string& value) {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], 3);
    setenv(variable, value.c_str(), 1);
    execl("/proc/self/exe", "child", filter.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipeFds[1]);
  return {pid, pipeFds[0]};
}

// Child side: tells the parent it is ready (one byte on descriptor 3).
void tellParentReady() {
  const char byte = 1;
  if (write(3, &byte, 1) != 1) _exit(90);
}

// Parent side: waits for that byte. False when the child ended first.
bool waitUntilReady(const Spawned& child) {
  char byte = 0;
  ssize_t n = 0;
  do {
    n = read(child.ready, &byte, 1);
  } while (n < 0 && errno == EINTR);
  close(child.ready);
  return n == 1;
}

int waitForExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Each test writes under its own XDG_CONFIG_HOME inside the process's temporary home.
class UserDefaultsTest : public testing::Test {
 protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    configHome_ = fs::path(std::getenv("VX_TEST_HOME")) / "defaults" / info->name();
    fs::create_directories(configHome_);
    saved_ = std::getenv("XDG_CONFIG_HOME");
    setenv("XDG_CONFIG_HOME", configHome_.c_str(), 1);
  }
  // The folder goes with the test, so a repeated run (--gtest_repeat) finds nothing an earlier
  // one wrote. Not in SetUp: a death test's child runs SetUp again, and would delete what the
  // parent wrote for it.
  void TearDown() override {
    setenv("XDG_CONFIG_HOME", saved_.c_str(), 1);
    std::error_code ignored;
    fs::remove_all(configHome_, ignored);
  }

  fs::path suiteFile(const std::string& suite) const {
    return configHome_ / Bundle::main().bundleIdentifier() / (suite + ".json");
  }

  fs::path configHome_;
  std::string saved_;
};

TEST_F(UserDefaultsTest, FreshInstanceReadsEveryTypeAnEarlierOneWrote) {
  const auto date = system_clock::now();
  const auto uuid = UUID::make();
  const ValueMap dictionary{{"nested", ValueArray{1, "two", ValueMap{{"three", 3.5}}}}, {"when", date}};
  {
    auto defaults = UserDefaults::make("roundtrip");
    ASSERT_NE(defaults, nullptr);
    EXPECT_EQ(defaults->filePath(), suiteFile("roundtrip"));
    defaults->setBool(true, "bool");
    defaults->setInteger(-(std::int64_t{1} << 53) - 1, "integer");
    defaults->setDouble(0.1, "double");
    defaults->setDouble(std::nan(""), "nan");
    defaults->setDouble(-INFINITY, "negativeInfinity");
    defaults->setString("héllo \"world\"", "string");
    defaults->setDate(date, "date");
    defaults->setData(Bytes{0, 255, 10, 13}, "data");
    defaults->setObject(Value(uuid), "uuid");
    defaults->setArray(ValueArray{true, 1, 1.0, "x", nullptr}, "array");
    defaults->setDictionary(dictionary, "dictionary");
    // A map that looks like one of the file's type tags stays a map.
    defaults->setDictionary(ValueMap{{"$date", "not a date"}}, "lookalike");
  }
  ASSERT_TRUE(fs::exists(suiteFile("roundtrip")));
  // Settings are private to the user.
  EXPECT_EQ(fs::status(suiteFile("roundtrip")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(suiteFile("roundtrip").parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  auto defaults = UserDefaults::make("roundtrip");
  EXPECT_TRUE(defaults->boolForKey("bool"));
  EXPECT_EQ(defaults->integerForKey("integer"), -(std::int64_t{1} << 53) - 1);
  EXPECT_EQ(defaults->doubleForKey("double"), 0.1);
  EXPECT_TRUE(std::isnan(defaults->doubleForKey("nan")));
  EXPECT_EQ(defaults->doubleForKey("negativeInfinity"), -INFINITY);
  EXPECT_EQ(defaults->stringForKey("string"), "héllo \"world\"");
  EXPECT_EQ(defaults->dateForKey("date"), date);
  EXPECT_EQ(defaults->dataForKey("data"), (Bytes{0, 255, 10, 13}));
  EXPECT_EQ(defaults->uuidForKey("uuid"), uuid);
  EXPECT_EQ(defaults->arrayForKey("array"), (ValueArray{true, 1, 1.0, "x", nullptr}));
  ASSERT_TRUE(defaults->arrayForKey("array").has_value());
  EXPECT_TRUE((*defaults->arrayForKey("array"))[2].isDouble());
  EXPECT_EQ(defaults->dictionaryForKey("dictionary"), dictionary);
  EXPECT_EQ(defaults->dictionaryForKey("lookalike"), (ValueMap{{"$date", "not a date"}}));
  // The file is plain JSON a person can read.
  const auto json = nlohmann::json::parse(readFile(suiteFile("roundtrip")));
  EXPECT_EQ(json["bool"], true);
  EXPECT_EQ(json["string"], "héllo \"world\"");
}

TEST_F(UserDefaultsTest, AChildForkedWhileTheSuiteIsBeingWrittenWritesItsOwnChanges) {
  // A thread writes the suite again and again (each write holds the suite's write lock while the
  // file is written and synced) while this thread forks: every child must be able to write.
  auto defaults = UserDefaults::make("forked");
  ASSERT_NE(defaults, nullptr);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      defaults->setInteger(i, "parent");
      (void)defaults->synchronize();
    }
  });
  // The writer stops however the test leaves.
  struct Stop {
    std::atomic<bool>& stop;
    std::thread& writer;
    ~Stop() {
      stop = true;
      writer.join();
    }
  } const stopWriter{stop, writer};
  int stuck = 0;
  for (int round = 0; round < 40 && stuck == 0; ++round) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      defaults->setInteger(round, "child");  // a forked child writes each change at once
      _exit(defaults->synchronize() ? 0 : 1);
    }
    // A child stuck on a lock never ends: one not ended within 30 s counts as stuck.
    int status = 0;
    if (!test::reapWithin(pid, std::chrono::seconds(30), status)) {
      ++stuck;
      continue;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ": status " << status;
  }
  EXPECT_EQ(stuck, 0) << "a child forked mid-write waited for ever on the suite's lock";
}

TEST_F(UserDefaultsTest, AnotherProcessReadsWhatThisOneWroteAndBack) {
  // The child is a fresh process: it shares nothing with this one but the file.
  EXPECT_EXIT(
      {
        auto defaults = UserDefaults::make("crossprocess");
        defaults->setString("from the child", "message");
        defaults->setDate(Date{} + std::chrono::nanoseconds(1234567891), "when");
        std::exit(defaults->objectForKey("parent").has_value() ? 3 : 0);
      },
      testing::ExitedWithCode(0), "");
  auto defaults = UserDefaults::make("crossprocess");
  EXPECT_EQ(defaults->stringForKey("message"), "from the child");
  EXPECT_EQ(defaults->dateForKey("when"), Date{} + std::chrono::nanoseconds(1234567891));
  defaults->setBool(true, "parent");
  defaults.reset();
  EXPECT_EXIT(
      {
        auto child = UserDefaults::make("crossprocess");
        std::exit(child->boolForKey("parent") && child->stringForKey("message") == "from the child" ? 0 : 4);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(UserDefaultsTest, WrongTypesGiveTheFallbackAndRegisteredValuesFillGaps) {
  auto defaults = UserDefaults::make("types");
  defaults->setString("yes", "flag");
  defaults->setBool(true, "number");
  defaults->setInteger(7, "count");
  EXPECT_FALSE(defaults->boolForKey("flag"));
  EXPECT_TRUE(defaults->boolForKey("flag", true));
  EXPECT_EQ(defaults->integerForKey("number", 42), 42);  // a bool is not a number
  EXPECT_EQ(defaults->doubleForKey("count"), 7.0);       // an integer reads as a double
  EXPECT_FALSE(defaults->stringForKey("count").has_value());
  EXPECT_FALSE(defaults->dateForKey("flag").has_value());
  EXPECT_FALSE(defaults->dataForKey("flag").has_value());
  EXPECT_FALSE(defaults->arrayForKey("flag").has_value());
  EXPECT_FALSE(defaults->dictionaryForKey("flag").has_value());
  EXPECT_FALSE(defaults->objectForKey("absent").has_value());

  defaults->registerDefaults({{"enabled", true}, {"count", 1}, {"name", "fallback"}});
  EXPECT_TRUE(defaults->boolForKey("enabled"));
  EXPECT_EQ(defaults->integerForKey("count"), 7);  // stored value wins
  defaults->removeObject("count");
  EXPECT_EQ(defaults->integerForKey("count"), 1);  // registered value shows again
  defaults->setBool(false, "enabled");
  EXPECT_FALSE(defaults->boolForKey("enabled", true));
  EXPECT_EQ(defaults->dictionaryRepresentation().find("name")->stringValue()[0], "fallback");

  // The registration domain is never written to the file.
  ASSERT_TRUE(defaults->synchronize().ok());
  const auto json = nlohmann::json::parse(readFile(suiteFile("types")));
  EXPECT_FALSE(json.contains("name"));
  EXPECT_FALSE(json.contains("count"));
  defaults->setObject(Value(), "flag");  // null removes
  EXPECT_FALSE(defaults->objectForKey("flag").has_value());
  defaults->removeAll();
  ASSERT_TRUE(defaults->synchronize().ok());
  EXPECT_EQ(nlohmann::json::parse(readFile(suiteFile("types"))), nlohmann::json::object());
}

TEST_F(UserDefaultsTest, ChangesThatLeaveTheStoredValuesAsTheyWereWriteNothing) {
  SuiteWrites writes(suiteFile("unchanged").parent_path());
  auto defaults = UserDefaults::make("unchanged");
  defaults->setInteger(1, "a");
  defaults->setData(Bytes{1, 2, 3}, "history");
  ASSERT_TRUE(defaults->synchronize().ok());
  EXPECT_EQ(writes.writtenSince(), 1);
  defaults->setInteger(1, "a");
  defaults->setData(Bytes{1, 2, 3}, "history");
  defaults->removeObject("never stored");
  ASSERT_TRUE(defaults->synchronize().ok());
  EXPECT_EQ(writes.writtenSince(), 0);
  defaults->removeAll();
  ASSERT_TRUE(defaults->synchronize().ok());
  EXPECT_EQ(writes.writtenSince(), 1);
  defaults->removeAll();
  defaults->removeObject("a");
  ASSERT_TRUE(defaults->synchronize().ok());
  EXPECT_EQ(writes.writtenSince(), 0);
  EXPECT_EQ(nlohmann::json::parse(readFile(suiteFile("unchanged"))), nlohmann::json::object());
}

TEST_F(UserDefaultsTest, ABatchWritesItsThreadsChangesOnceWhenItEnds) {
  const auto path = suiteFile("batched");
  SuiteWrites writes(path.parent_path());
  auto defaults = UserDefaults::make("batched");
  defaults->setInteger(1, "gone");
  ASSERT_TRUE(defaults->synchronize().ok());
  ASSERT_EQ(writes.writtenSince(), 1);
  {
    UserDefaults::Batch batch(*defaults);
    defaults->setInteger(2, "a");
    defaults->removeObject("gone");
    {
      UserDefaults::Batch inner(*UserDefaults::make("batched"));  // another instance of the suite
      defaults->setString("text", "b");
    }
    defaults->setInteger(3, "a");
    // Readers see the changes at once; the file does not have them yet.
    EXPECT_EQ(UserDefaults::make("batched")->integerForKey("a"), 3);
    EXPECT_FALSE(defaults->objectForKey("gone").has_value());
    EXPECT_EQ(writes.writtenSince(), 0);
    EXPECT_EQ(nlohmann::json::parse(readFile(path)), (nlohmann::json{{"gone", 1}}));
  }
  // Once the batch ends its changes are written behind, all in one write.
  waitForFile(path, nlohmann::json{{"a", 3}, {"b", "text"}});
  ASSERT_TRUE(defaults->synchronize().ok());  // waits for the writer to finish that write
  EXPECT_EQ(writes.writtenSince(), 1);
  {
    // A batch whose changes leave nothing different writes nothing.
    UserDefaults::Batch batch(*defaults);
    defaults->setInteger(3, "a");
  }
  ASSERT_TRUE(defaults->synchronize().ok());
  EXPECT_EQ(writes.writtenSince(), 0);

  // Another thread's write carries what the batch holds so far.
  {
    UserDefaults::Batch batch(*defaults);
    defaults->setInteger(4, "a");
    std::thread([&] {
      auto other = UserDefaults::make("batched");
      other->setBool(true, "c");
      EXPECT_TRUE(other->synchronize().ok());
    }).join();
    EXPECT_EQ(writes.writtenSince(), 1);
    EXPECT_EQ(nlohmann::json::parse(readFile(path)), (nlohmann::json{{"a", 4}, {"b", "text"}, {"c", true}}));
  }
  ASSERT_TRUE(defaults->synchronize().ok());
  EXPECT_EQ(writes.writtenSince(), 0);  // nothing was left to write
  defaults.reset();
  EXPECT_EQ(UserDefaults::make("batched")->integerForKey("a"), 4);
}

// A burst of changes costs the caller no write: readers see each change at once, and the file
// gets them all soon after, on the writer's thread, in one or two writes.
TEST_F(UserDefaultsTest, ChangesAreWrittenBehindCoalescedAndSoon) {
  const auto path = suiteFile("behind");
  SuiteWrites writes(path.parent_path());
  auto defaults = UserDefaults::make("behind");
  for (int i = 1; i <= 20; ++i) {
    defaults->setInteger(i, "count");
    EXPECT_EQ(UserDefaults::make("behind")->integerForKey("count"), i);
  }
  // Not written by the setters themselves: nothing is on disk when they return.
  EXPECT_EQ(writes.writtenSince(), 0);
  EXPECT_FALSE(fs::exists(path));
  waitForFile(path, nlohmann::json{{"count", 20}});
  EXPECT_LE(writes.writtenSince(), 2);
  ASSERT_TRUE(defaults->synchronize().ok());
  EXPECT_EQ(writes.writtenSince(), 0);
}

// What a process changed just before it ends is on disk after it: when it returns from main or
// calls exit (the quit path), and when it ends on SIGTERM by leaving through exit, as the
// application does. A process killed outright leaves a whole file that loads, holding what it
// had changed a moment earlier.
TEST_F(UserDefaultsTest, ChangesJustBeforeTheProcessEndsAreOnDiskAndAKillLeavesAWholeFile) {
  constexpr const char* kRole = "VX_TEST_DEFAULTS_ENDING";
  static int sigtermPipe[2] = {-1, -1};
  if (const char* role = vx::test::rerunValue(kRole)) {
    const std::string how(role);
    auto defaults = UserDefaults::make("ending");
    if (how == "sigterm") {
      // The application's way: the handler only wakes the main loop, which then quits.
      if (pipe(sigtermPipe) != 0) _exit(91);
      struct sigaction action {};
      action.sa_handler = [](int) {
        const char byte = 1;
        (void)!write(sigtermPipe[1], &byte, 1);
      };
      sigaction(SIGTERM, &action, nullptr);
    }
    for (int i = 1; i <= 50; ++i) defaults->setInteger(i, "count");
    defaults->setString(how, "ended by");
    if (how == "kill") {
      // Keeps changing it until killed; says it is ready once a change made while running is on
      // disk.
      bool told = false;
      for (std::int64_t i = 51;; ++i) {
        defaults->setInteger(i, "count");
        if (!told && fs::exists(suiteFile("ending"))) {
          tellParentReady();
          told = true;
        }
      }
    }
    tellParentReady();
    if (how == "sigterm") {
      char byte = 0;
      while (read(sigtermPipe[0], &byte, 1) < 0 && errno == EINTR) {
      }
    }
    std::exit(0);  // the defaults instance is deliberately not destroyed
  }

  for (const std::string how : {"exit", "sigterm", "kill"}) {
    SCOPED_TRACE(how);
    std::error_code ignored;
    fs::remove(suiteFile("ending"), ignored);
    const auto child = spawnRerun(kRole, how);
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(waitUntilReady(child));
    if (how != "exit") kill(child.pid, how == "kill" ? SIGKILL : SIGTERM);
    const int status = waitForExit(child.pid);
    if (how == "kill") {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // The file loads as it is: not set aside as unreadable.
    testing::internal::CaptureStderr();
    auto defaults = UserDefaults::make("ending");
    const auto log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "");
    EXPECT_TRUE(nlohmann::json::accept(readFile(suiteFile("ending"))));
    EXPECT_EQ(defaults->stringForKey("ended by"), how);
    if (how == "kill") {
      EXPECT_GT(defaults->integerForKey("count"), 50);
    } else {
      EXPECT_EQ(defaults->integerForKey("count"), 50);
    }
  }
}

// A settings write cut short by kill -9 (in a second instance of the program) leaves its
// temporary; opening the suite, the next start, removes it. A write still in progress in another
// instance (its temporary locked) keeps its temporary and then arrives whole; files that only
// look like the suite's temporaries, or are another suite's, stay.
TEST_F(UserDefaultsTest, OpeningASuiteRemovesKilledWritesTemporariesButNotALiveWritesOrLookAlikes) {
  constexpr const char* kRole = "VX_TEST_DEFAULTS_STUCK_WRITE";
  if (const char* role = vx::test::rerunValue(kRole)) {
    // Descriptors 3 and 4: the pipes of the stuck write. The first save stops part way; once let
    // go it fails, and the next save writes the whole file.
    test::stopWritesPartWay(3, 4);
    auto defaults = UserDefaults::make("stuck");
    defaults->setString(std::string(role) + std::string(test::kStuckWriteSize, 'x'), "payload");
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (defaults->synchronize()) std::_Exit(0);
    }
    std::_Exit(1);
  }

  // The child started here has the pipes' ends as its descriptors 3 and 4.
  auto start = [&](test::StuckWriter& writer, const std::string& role) {
    int said = -1;
    int go = -1;
    if (!test::makeStuckPipes(writer, said, go)) return false;
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    writer.pid = fork();
    if (writer.pid == 0) {
      dup2(said, 3);
      dup2(go, 4);
      setenv(kRole, role.c_str(), 1);
      execl("/proc/self/exe", "child", filter.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(said);
    close(go);
    return writer.pid > 0 && writer.waitUntilStuck();
  };
  const auto folder = suiteFile("stuck").parent_path();
  const std::string prefix = "stuck.json.tmp-";

  // The live writer first: the killed writer's own start must keep its temporary too.
  test::StuckWriter live;
  ASSERT_TRUE(start(live, "live"));
  const auto liveTemporaries = test::filesStartingWith(folder, prefix);
  ASSERT_EQ(liveTemporaries.size(), 1u);
  const auto liveTemporary = liveTemporaries[0];
  ASSERT_TRUE(test::lockIsHeld(liveTemporary));
  fs::path leftover;
  {
    test::StuckWriter killed;
    ASSERT_TRUE(start(killed, "killed"));
    killed.kill9();
    for (const auto& path : test::filesStartingWith(folder, prefix)) {
      if (path != liveTemporary) leftover = path;
    }
  }
  ASSERT_FALSE(leftover.empty()) << "the killed write left no temporary";
  ASSERT_TRUE(fs::exists(liveTemporary));

  const std::vector<fs::path> lookAlikes = {folder / "stuck.json.tmp-abc12", folder / "stuck.json.tmp-abc1234",
                                            folder / "stuck.json.tmp-abc-12", folder / "other.json.tmp-abc123"};
  for (const auto& path : lookAlikes) std::ofstream(path) << "not ours";

  auto defaults = UserDefaults::make("stuck");
  ASSERT_NE(defaults, nullptr);
  EXPECT_FALSE(fs::exists(leftover)) << "opening the suite removes the killed write's temporary";
  EXPECT_TRUE(fs::exists(liveTemporary)) << "a live write's temporary is left alone";
  for (const auto& path : lookAlikes) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_FALSE(fs::exists(suiteFile("stuck"))) << "no write got through yet";

  // The live writer goes on, and its file arrives whole.
  const int status = live.release();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(test::filesStartingWith(folder, prefix),
            (std::vector<fs::path>{folder / "stuck.json.tmp-abc-12", folder / "stuck.json.tmp-abc12",
                                   folder / "stuck.json.tmp-abc1234"}));
  const auto stored = nlohmann::json::parse(readFile(suiteFile("stuck")), nullptr, false);
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored.value("payload", ""), "live" + std::string(test::kStuckWriteSize, 'x'));
}

TEST_F(UserDefaultsTest, InstancesOfOneSuiteShareValuesAndSuitesStayApart) {
  auto first = UserDefaults::make("shared");
  auto second = UserDefaults::make("shared");
  auto other = UserDefaults::make("other");
  first->setInteger(5, "value");
  EXPECT_EQ(second->integerForKey("value"), 5);
  EXPECT_FALSE(other->objectForKey("value").has_value());
  for (const char* bad : {"", ".", "..", "a/b", "/abs"}) EXPECT_EQ(UserDefaults::make(bad), nullptr) << bad;
}

TEST_F(UserDefaultsTest, ReadsTheEnvironmentForEachNewInstanceAndFallsBackToHome) {
  auto here = UserDefaults::make("placed");
  here->setString("here", "where");
  const auto elsewhere = configHome_ / "elsewhere";
  setenv("XDG_CONFIG_HOME", elsewhere.c_str(), 1);
  auto there = UserDefaults::make("placed");
  EXPECT_FALSE(there->objectForKey("where").has_value());
  there->setString("there", "where");
  ASSERT_TRUE(there->synchronize().ok());
  EXPECT_TRUE(fs::exists(elsewhere / Bundle::main().bundleIdentifier() / "placed.json"));
  EXPECT_EQ(here->stringForKey("where"), "here");

  const std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  const auto home = configHome_ / "home";
  setenv("HOME", home.c_str(), 1);
  for (const char* value : {"", "relative/path"}) {
    setenv("XDG_CONFIG_HOME", value, 1);
    auto fallback = UserDefaults::make("fallback");
    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(fallback->filePath(), home / ".config" / Bundle::main().bundleIdentifier() / "fallback.json");
  }
  unsetenv("XDG_CONFIG_HOME");
  auto fallback = UserDefaults::make("fallback");
  fallback->setBool(true, "written");
  ASSERT_TRUE(fallback->synchronize().ok());
  EXPECT_TRUE(fs::exists(home / ".config" / Bundle::main().bundleIdentifier() / "fallback.json"));
  setenv("HOME", savedHome.c_str(), 1);
}

TEST_F(UserDefaultsTest, ConcurrentWritersLoseNothingAndReadersSeeWholeFiles) {
  constexpr int kThreads = 4;
  constexpr int kKeys = 25;
  const auto path = suiteFile("concurrent");
  {
    auto defaults = UserDefaults::make("concurrent");
    std::atomic<bool> done{false};
    std::atomic<int> badReads{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
      // Every version of the file on disk is complete JSON: replace is atomic.
      while (!done) {
        std::ifstream file(path);
        if (!file) continue;
        std::stringstream buffer;
        buffer << file.rdbuf();
        ++reads;
        if (!nlohmann::json::accept(buffer.str())) ++badReads;
      }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        auto own = UserDefaults::make("concurrent");
        for (int k = 0; k < kKeys; ++k) {
          own->setInteger(t * 1000 + k, "key-" + std::to_string(t) + "-" + std::to_string(k));
          (void)own->integerForKey("key-0-0");
        }
      });
    }
    for (auto& writer : writers) writer.join();
    ASSERT_TRUE(defaults->synchronize().ok());
    while (reads.load() == 0) std::this_thread::yield();
    done = true;
    reader.join();
    EXPECT_EQ(badReads.load(), 0);
    EXPECT_GT(reads.load(), 0);
  }
  auto fresh = UserDefaults::make("concurrent");
  EXPECT_EQ(fresh->dictionaryRepresentation().size(), static_cast<std::size_t>(kThreads * kKeys));
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeys; ++k) {
      EXPECT_EQ(fresh->integerForKey("key-" + std::to_string(t) + "-" + std::to_string(k), -1), t * 1000 + k);
    }
  }
  // No temporary files are left behind.
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

TEST_F(UserDefaultsTest, CorruptFileIsSetAsideAndTheSuiteStartsEmpty) {
  const auto path = suiteFile("corrupt");
  fs::create_directories(path.parent_path());
  for (const std::string& garbage : {std::string("{\"truncated\": tr"), std::string("[1,2]"), std::string(""),
                                     std::string("{\"d\": {\"$date\": \"not a date\"}}")}) {
    std::ofstream(path, std::ios::binary) << garbage;
    testing::internal::CaptureStderr();
    auto defaults = UserDefaults::make("corrupt");
    const auto log = testing::internal::GetCapturedStderr();
    ASSERT_NE(defaults, nullptr);
    EXPECT_TRUE(defaults->dictionaryRepresentation().empty());
    EXPECT_NE(log.find("not a valid settings file"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(path));
    int asideCount = 0;
    for (const auto& entry : fs::directory_iterator(path.parent_path())) {
      if (entry.path().filename().string().starts_with("corrupt.json.corrupt-")) {
        ++asideCount;
        EXPECT_EQ(readFile(entry.path()), garbage);
        fs::remove(entry.path());
      }
    }
    EXPECT_EQ(asideCount, 1);
    defaults->setBool(true, "recovered");
    defaults.reset();
    EXPECT_TRUE(UserDefaults::make("corrupt")->boolForKey("recovered"));
    fs::remove(path);
  }
}

// Settings nest no deeper than the system's JSON limit (the settings object counts as one
// level); a hostile file far deeper is set aside like any unreadable one, and never overflows
// the stack.
TEST_F(UserDefaultsTest, FileNestedBeyondTheJsonLimitIsSetAside) {
  const auto path = suiteFile("deep");
  fs::create_directories(path.parent_path());
  const auto nested = [](std::size_t arrays) {
    return R"({"deep":)" + std::string(arrays, '[') + "1" + std::string(arrays, ']') + "}";
  };
  struct Case {
    std::size_t arrays;
    bool loads;
  };
  for (const Case c : {Case{kMaxJSONNesting - 1, true}, Case{kMaxJSONNesting, false}, Case{50'000, false}}) {
    std::ofstream(path, std::ios::binary) << nested(c.arrays);
    testing::internal::CaptureStderr();
    auto defaults = UserDefaults::make("deep");
    const auto log = testing::internal::GetCapturedStderr();
    ASSERT_NE(defaults, nullptr) << c.arrays;
    if (c.loads) {
      const auto value = defaults->objectForKey("deep");
      ASSERT_TRUE(value.has_value()) << c.arrays;
      std::size_t depth = 0;
      const Value* inner = &*value;
      while (inner->isArray() && inner->arrayValue()->size() == 1) {
        inner = &inner->arrayValue()->front();
        ++depth;
      }
      EXPECT_EQ(depth, c.arrays);
      EXPECT_TRUE(fs::exists(path));
      EXPECT_EQ(log, "");
    } else {
      EXPECT_TRUE(defaults->dictionaryRepresentation().empty()) << c.arrays;
      EXPECT_NE(log.find("not a valid settings file"), std::string::npos) << log;
      EXPECT_FALSE(fs::exists(path)) << c.arrays;
    }
    defaults.reset();
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(path.parent_path())) left.push_back(entry.path());
    for (const auto& file : left) fs::remove(file);
  }
}

TEST_F(UserDefaultsTest, FailedWriteKeepsTheValueAndSynchronizeRetries) {
  // Where the bundle's folder should be there is a file, so nothing can be written.
  const auto folder = configHome_ / Bundle::main().bundleIdentifier();
  std::ofstream(folder) << "in the way";
  auto defaults = UserDefaults::make("blocked");
  defaults->setInteger(3, "kept");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(UserDefaults::synchronizeAll());
  const auto log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("could not save"), std::string::npos) << log;
  EXPECT_EQ(defaults->integerForKey("kept"), 3);
  EXPECT_FALSE(defaults->synchronize().ok());

  fs::remove(folder);
  EXPECT_TRUE(defaults->synchronize().ok());
  defaults.reset();
  EXPECT_EQ(UserDefaults::make("blocked")->integerForKey("kept"), 3);
}

TEST_F(UserDefaultsTest, TextThatIsNotUtf8IsSavedRepairedAndNothingElseIsLost) {
  const std::string r = "\xEF\xBF\xBD";
  {
    auto defaults = UserDefaults::make("bytes");
    ASSERT_NE(defaults, nullptr);
    defaults->setString("caf\xE9.svg", "file");
    defaults->setDictionary(ValueMap{{"k\xC0\xAF", "ab\xE2\x82"}}, "map");
    defaults->setString("fine", "other");
    EXPECT_TRUE(defaults->synchronize());
  }
  // What is on disk is valid JSON holding every value, the bad bytes as U+FFFD.
  std::ifstream in(suiteFile("bytes"));
  std::stringstream text;
  text << in.rdbuf();
  const auto json = nlohmann::json::parse(text.str(), nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << text.str();
  EXPECT_NE(text.str().find("caf" + r + ".svg"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("\"k" + r + r + "\""), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("ab" + r), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("fine"), std::string::npos);
}

TEST_F(UserDefaultsTest, StandardSuiteIsNamedAfterTheBundle) {
  auto& standard = UserDefaults::standard();
  EXPECT_EQ(&standard, &UserDefaults::standard());
  EXPECT_EQ(standard.suiteName(), Bundle::main().bundleIdentifier());
  EXPECT_EQ(standard.filePath().filename(), Bundle::main().bundleIdentifier() + ".json");
  standard.setString("value", "standardKey");
  EXPECT_EQ(UserDefaults::make(standard.suiteName())->stringForKey("standardKey").value_or(""), "value");
}

}  // namespace
}  // namespace vx
