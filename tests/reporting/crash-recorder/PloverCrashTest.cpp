// The recorder facade: its defaults and settings, sending stored reports through a sink with
// each delete behaviour, doctored reports, and a forked child that installs the recorder and
// crashes, whose report a second child reads back through the facade.
#include "reporting/crash-recorder/PloverCrash.h"
#include "reporting/crash-recorder/Recording/PloverCrashReportStore.h"
#include "reporting/crash-recorder/Recording/PloverCrashLogger.h"

#include "reporting/crash-recorder/ForkedChild.h"
#include "reporting/crash-recorder/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Report = PloverCrash::Report;

// A sink that answers at once with what it was told to answer.
class RecordingSink : public PloverCrashReportFilter {
 public:
  explicit RecordingSink(bool completes) : completes_(completes) {}
  // The count is taken before anything else, so it is set even when no completion is given.
  // Success hands the reports back with true; failure hands back an empty vector, false and an
  // error.
  void filterReports(std::vector<Report> reports, Completion onCompletion) override {
    received = reports.size();
    if (!onCompletion) return;
    if (completes_) {
      onCompletion(std::move(reports), true, std::nullopt);
    } else {
      onCompletion({}, false, vx::Error("RecordingSink", 0, "upload failed"));
    }
  }
  std::size_t received = 0;

 private:
  bool completes_;
};

class FacadeTest : public ::testing::Test {
 protected:
  // Every fixture test logs into its own temporary file and starts a report store under
  // folder/Reports, named "Vexel", with room for 10 reports.
  void SetUp() override {
    ASSERT_TRUE(plovercrashlog_setLogFilename(log.c_str(), true));
    plovercrashcrs_setMaxReportCount(10);
    plovercrashcrs_initialize("Vexel", folder.file("Reports").c_str());
  }
  void TearDown() override { plovercrashlog_setLogFilename(nullptr, false); }

  // Each stored report is a minimal SIGSEGV crash at address 0. The assertion checks for a
  // positive ID from the store.
  void storeReports(int count) {
    for (int i = 0; i < count; ++i) {
      const std::string report =
          R"({"report":{"timestamp":0,"process_name":"Vexel"},"crash":{"error":{"type":"signal",)"
          R"("signal":{"name":"SIGSEGV"},"address":0},"threads":[]}})";
      ASSERT_GT(plovercrashcrs_addUserReport(report.data(), static_cast<int>(report.size())), 0);
    }
  }

  // Declared before log, because members are built in declaration order and log's initializer
  // calls folder.file.
  TemporaryFolder folder;
  std::string log = folder.file("log.txt");
};

// The facade keeps its own defaults apart from the store's settings: maxReportCount reads 5 here
// although SetUp gave the store 10. Clearing the zombie switch brings back exactly the
// production-safe mask.
TEST_F(FacadeTest, DefaultsAndZombieSwitch) {
  PloverCrash facade(folder.path() / "PloverCrash" / "Vexel");
  EXPECT_TRUE(facade.isInitialized());
  EXPECT_EQ(facade.monitoring(), PloverCrashMonitorTypeProductionSafe);
  EXPECT_TRUE(facade.introspectMemory());
  EXPECT_FALSE(facade.catchZombies());
  EXPECT_EQ(facade.maxReportCount(), 5);
  EXPECT_EQ(facade.deleteBehaviorAfterSendAll(), PloverCrashDeleteBehaviorAlways);
  facade.setCatchZombies(true);
  EXPECT_EQ(facade.monitoring() & PloverCrashMonitorTypeZombie, PloverCrashMonitorTypeZombie);
  facade.setCatchZombies(false);
  EXPECT_EQ(facade.monitoring(), PloverCrashMonitorTypeProductionSafe);
}

// With no base path, install fails and says so in the log instead of going on.
TEST_F(FacadeTest, WithoutABasePathNothingInstalls) {
  PloverCrash facade(std::nullopt);
  EXPECT_FALSE(facade.isInitialized());
  EXPECT_FALSE(facade.install());
  EXPECT_NE(TemporaryFolder::read(log).find("Failed to initialize crash handler. Crash reporting disabled."),
            std::string::npos);
}

TEST_F(FacadeTest, UserInfoThatCannotBeEncodedKeepsThePreviousOne) {
  PloverCrash facade(folder.path());
  facade.setUserInfo(nlohmann::ordered_json{{"plan", "pro"}});
  // The control character \x01 makes this value fail to encode, so the first user info stays and
  // the failure is logged.
  facade.setUserInfo(nlohmann::ordered_json{{"bad", std::string("\x01")}});
  ASSERT_TRUE(facade.userInfo().has_value());
  EXPECT_EQ((*facade.userInfo())["plan"], "pro");
  EXPECT_NE(TemporaryFolder::read(log).find("Could not serialize user info"), std::string::npos);
}

TEST_F(FacadeTest, SendingDeletesAsTheBehaviourSays) {
  struct Case {
    int behavior;
    bool sinkCompletes;
    bool deleted;
  };
  // Never keeps the reports, OnSuccess deletes only when the sink completes, and Always deletes
  // whatever the sink answers.
  const Case cases[] = {
      {PloverCrashDeleteBehaviorNever, true, false},      {PloverCrashDeleteBehaviorOnSuccess, true, true},
      {PloverCrashDeleteBehaviorOnSuccess, false, false}, {PloverCrashDeleteBehaviorAlways, false, true},
      {PloverCrashDeleteBehaviorAlways, true, true},
  };
  for (const Case& c : cases) {
    // Every case starts from an empty store holding two fresh reports, so the count after sending
    // reflects only that case's behaviour.
    plovercrashcrs_deleteAllReports();
    storeReports(2);
    PloverCrash facade(folder.path());
    facade.setDeleteBehaviorAfterSendAll(c.behavior);
    auto sink = std::make_shared<RecordingSink>(c.sinkCompletes);
    facade.setSink(sink);
    bool called = false;
    bool completed = false;
    facade.sendAllReportsWithCompletion([&](std::vector<Report>, bool done, std::optional<vx::Error>) {
      called = true;
      completed = done;
    });
    // Checked right after the call, since RecordingSink answers before filterReports returns.
    EXPECT_TRUE(called);
    EXPECT_EQ(completed, c.sinkCompletes);
    EXPECT_EQ(sink->received, 2u);
    // The streamed values name the failing case in the test output.
    EXPECT_EQ(facade.reportCount(), c.deleted ? 0 : 2) << c.behavior << " " << c.sinkCompletes;
  }
}

TEST_F(FacadeTest, NoReportsCompleteAtOnceAndNoSinkIsAnError) {
  plovercrashcrs_deleteAllReports();
  PloverCrash facade(folder.path());
  bool called = false;
  // With an empty store, the completion runs with no reports, success and no error, even though no
  // sink is set.
  facade.sendAllReportsWithCompletion([&](std::vector<Report> reports, bool completed, std::optional<vx::Error> error) {
    called = true;
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(completed);
    EXPECT_FALSE(error.has_value());
  });
  EXPECT_TRUE(called);

  storeReports(1);
  facade.setDeleteBehaviorAfterSendAll(PloverCrashDeleteBehaviorNever);
  std::optional<vx::Error> failure;
  facade.sendAllReportsWithCompletion(
      [&](std::vector<Report>, bool, std::optional<vx::Error> error) { failure = error; });
  ASSERT_TRUE(failure.has_value());
  // Once a report exists, a missing sink becomes an error with this domain and text.
  EXPECT_EQ(failure->description, "No sink set. Crash reports not sent.");
  EXPECT_EQ(failure->domain, "PloverCrash");
}

TEST_F(FacadeTest, ReportsComeBackDecodedAndDoctored) {
  plovercrashcrs_deleteAllReports();
  storeReports(1);
  const std::string noCrash = R"({"report":{"timestamp":0},"user":{"a":null,"b":[1,null]}})";
  plovercrashcrs_addUserReport(noCrash.data(), static_cast<int>(noCrash.size()));
  PloverCrash facade(folder.path());
  // The test relies on IDs coming back in storage order, so ids[0] is the crash report and ids[1]
  // the one without a crash.
  const std::vector<std::int64_t> ids = facade.reportIDs();
  ASSERT_EQ(ids.size(), 2u);
  const std::optional<Report> first = facade.reportWithIntID(ids[0]);
  ASSERT_TRUE(first.has_value());
  // The SIGSEGV at address 0 gains a diagnosis, and timestamp 0 comes back as the epoch in ISO
  // 8601 form.
  EXPECT_EQ((*first)["crash"]["diagnosis"], "Attempted to dereference null pointer.");
  EXPECT_EQ((*first)["report"]["timestamp"], "1970-01-01T00:00:00Z");
  const std::optional<Report> second = facade.reportWithID(ids[1]);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->contains("crash"));
  EXPECT_FALSE((*second)["user"].contains("a"));  // nulls are left out
  // Nulls are removed from arrays as well as objects, so [1, null] becomes [1].
  EXPECT_EQ((*second)["user"]["b"], nlohmann::ordered_json::array({1}));
  EXPECT_EQ(facade.allReports().size(), 2u);
  // An ID 1000 past a stored one is not in the store and yields no report.
  EXPECT_FALSE(facade.reportWithIntID(ids[1] + 1000).has_value());
  facade.deleteReportWithID(ids[0]);
  EXPECT_EQ(facade.reportCount(), 1);
}

// A store to address 0 that the undefined-behaviour checker does not stop first.
__attribute__((noinline)) void writeToNull() { asm volatile("movb $1, (%0)" : : "r"(0L) : "memory"); }

TEST(PloverCrashFacadeTest, AnInstalledFacadeRecordsACrashThatTheNextRunReads) {
  TemporaryFolder folder;
  const std::filesystem::path base = folder.path() / "PloverCrash" / "Vexel";
  // First child: the recorder is installed with the signal, system and app-state monitors, then
  // the child crashes for real. Resetting the signals first lets a re-raised SIGSEGV end the
  // child. 99 is returned only if no crash happens.
  ChildResult crashed = runInChild([&base] {
    resetFatalSignalsToDefault();
    PloverCrash facade(base);
    facade.setUserInfo(nlohmann::ordered_json{{"account", "a-7"}});
    facade.setMonitoring(static_cast<PloverCrashMonitorType>(
        PloverCrashMonitorTypeSignal | PloverCrashMonitorTypeSystem | PloverCrashMonitorTypeApplicationState));
    childReport("installed", "%d", facade.install() ? 1 : 0);
    facade.applicationDidBecomeActive();
    writeToNull();
    return 99;
  });
  // The child must end by SIGSEGV rather than exit. The collected output is printed to help when
  // it does not.
  ASSERT_TRUE(crashed.killedBy(SIGSEGV)) << crashed.output;
  EXPECT_EQ(crashed["installed"], "1");

  // Second child: only the app-state monitor, enough to read the state file and the stored report
  // left by the first run.
  ChildResult next = runInChild([&base] {
    PloverCrash facade(base);
    facade.setMonitoring(static_cast<PloverCrashMonitorType>(PloverCrashMonitorTypeApplicationState));
    facade.install();
    childReport("crashedLastLaunch", "%d", facade.crashedLastLaunch() ? 1 : 0);
    childReport("launches", "%d", facade.launchesSinceLastCrash());
    const std::vector<Report> reports = facade.allReports();
    childReport("reports", "%zu", reports.size());
    if (!reports.empty()) {
      // value falls back to an empty string when a key is missing, so an absent field shows as ""
      // rather than stopping the child.
      childReport("diagnosis", "%s", reports[0]["crash"].value("diagnosis", "").c_str());
      childReport("account", "%s", reports[0]["user"].value("account", "").c_str());
      childReport("signal", "%s", reports[0]["crash"]["error"]["signal"].value("name", "").c_str());
    }
    return 0;
  });
  ASSERT_TRUE(next.exitedWith(0)) << next.output;
  EXPECT_EQ(next["crashedLastLaunch"], "1");
  // The crash reset the launch count, so this launch counts as 1.
  EXPECT_EQ(next["launches"], "1");
  EXPECT_EQ(next["reports"], "1");
  EXPECT_EQ(next["diagnosis"], "Attempted to dereference null pointer.");
  EXPECT_EQ(next["account"], "a-7");
  EXPECT_EQ(next["signal"], "SIGSEGV");
}

// Before any install, two reads give the same map. The keys come in this fixed order, every flag
// is false and every number is 0.
TEST(PloverCrashTest, SystemInfoBeforeInstallHoldsOnlyZeroNumbers) {
  const auto first = PloverCrash::sharedInstance().systemInfo();
  const auto second = PloverCrash::sharedInstance().systemInfo();
  EXPECT_EQ(first, second);
  const std::vector<std::string> expected = {"isJailbroken",     "cpuType",    "cpuSubType",      "binaryCPUType",
                                             "binaryCPUSubType", "processID",  "parentProcessID", "storageSize",
                                             "memorySize",       "freeMemory", "usableMemory"};
  EXPECT_EQ(first.keys(), expected);
  for (const auto& [key, value] : first) {
    if (value.isBool()) {
      EXPECT_EQ(value.boolValue(), false) << key;
    } else {
      EXPECT_EQ(value.integerValue(), 0) << key;
    }
  }
}

}  // namespace
