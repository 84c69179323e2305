// The recorder entry, the report store and the report fixer: a forked child installs the
// recorder and crashes, and the store and fixer read what it left; the store's naming, pruning
// and failures; the fixer's dates, limits and cut files.
#include "reporting/crash-recorder/Recording/PloverCrashC.h"
#include "reporting/crash-recorder/Recording/PloverCrashReportFixer.h"
#include "reporting/crash-recorder/Recording/PloverCrashReportStore.h"
#include "reporting/crash-recorder/Recording/PloverCrashLogger.h"

#include "reporting/crash-recorder/ForkedChild.h"
#include "reporting/crash-recorder/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/mman.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

using nlohmann::json;

namespace {

// The texts returned by the report readers are released with std::free, so Text owns each one and
// frees it when it goes out of scope.
struct FreeDeleter {
  void operator()(char* text) const { std::free(text); }
};
using Text = std::unique_ptr<char, FreeDeleter>;

// noinline and the volatile pointer keep the store in place, so writing to the PROT_NONE page
// really faults with SIGSEGV.
__attribute__((noinline)) void writeTo(volatile char* address) { *address = 1; }

class RecorderStoreTest : public ::testing::Test {
 protected:
  // The log file and the limit of five reports are set before initialize, because initialize is
  // where the store prunes to its maximum.
  void SetUp() override {
    ASSERT_TRUE(plovercrashlog_setLogFilename(log.c_str(), true));
    plovercrashcrs_setMaxReportCount(5);
    plovercrashcrs_initialize("Vexel", reports.c_str());
  }
  // Clearing the log file name keeps later tests from writing into this test's folder after it has
  // been removed.
  void TearDown() override { plovercrashlog_setLogFilename(nullptr, false); }
  std::string logText() const { return TemporaryFolder::read(log); }

  // Members are initialised in declaration order, so folder exists before reports and log ask it
  // for file paths.
  TemporaryFolder folder;
  std::string reports = folder.file("Reports");
  std::string log = folder.file("log.txt");
};

TEST_F(RecorderStoreTest, ReportsAreNamedCountedAndListedInOrder) {
  // Within one run each new report gets the previous ID plus one.
  const std::int64_t first = plovercrashcrs_addUserReport("{}", 2);
  const std::int64_t second = plovercrashcrs_addUserReport("{}", 2);
  ASSERT_GT(first, 0);
  EXPECT_EQ(second, first + 1);
  char name[64];
  // A report file is named from the application name, "-report-", the ID as 16 lowercase hex
  // digits and ".json".
  std::snprintf(name, sizeof name, "Vexel-report-%016llx.json", static_cast<unsigned long long>(first));
  EXPECT_TRUE(std::filesystem::exists(reports + "/" + name));
  // Files that are no reports of this application are not counted.
  TemporaryFolder::write(reports + "/Vexel-report-0000000000000000.json", "{}");
  TemporaryFolder::write(reports + "/Other-report-0000000000000001.json", "{}");
  TemporaryFolder::write(reports + "/Vexel-report-12.json.tmp", "{}");
  EXPECT_EQ(plovercrashcrs_getReportCount(), 2);
  std::int64_t ids[10];
  // IDs come back in ascending order and never more than the capacity asked for, as the call with
  // capacity 1 shows.
  ASSERT_EQ(plovercrashcrs_getReportIDs(ids, 10), 2);
  EXPECT_EQ(ids[0], first);
  EXPECT_EQ(ids[1], second);
  EXPECT_EQ(plovercrashcrs_getReportIDs(ids, 1), 1);

  plovercrashcrs_deleteReportWithID(first);
  EXPECT_EQ(plovercrashcrs_getReportCount(), 1);
  // Deleting an ID that is already gone does not fail hard; it writes a log line.
  plovercrashcrs_deleteReportWithID(first);
  EXPECT_NE(logText().find("Could not delete"), std::string::npos);
  plovercrashcrs_deleteAllReports();
  EXPECT_EQ(plovercrashcrs_getReportCount(), 0);
  // Deleting every report empties the folder but keeps the folder itself.
  EXPECT_TRUE(std::filesystem::is_directory(reports));
}

TEST_F(RecorderStoreTest, RunsStartedWithinOneSecondNeverShareAnID) {
  // Re-initialising within the same second must still give a higher ID, and the next crash report
  // path must name a file that does not exist yet.
  const std::int64_t first = plovercrashcrs_addUserReport("{}", 2);
  plovercrashcrs_initialize("Vexel", reports.c_str());
  const std::int64_t second = plovercrashcrs_addUserReport("{}", 2);
  char path[500];
  plovercrashcrs_initialize("Vexel", reports.c_str());
  plovercrashcrs_getNextCrashReportPath(path);
  EXPECT_GT(second, first);
  EXPECT_FALSE(std::filesystem::exists(path)) << path;
  // Asking for the next crash report path creates no file, so the count stays at the two user
  // reports.
  EXPECT_EQ(plovercrashcrs_getReportCount(), 2);
}

TEST_F(RecorderStoreTest, InitialisationKeepsOnlyTheNewestReports) {
  std::vector<std::int64_t> added;
  // Seven reports against a limit of five: re-initialising removes the two oldest, so the oldest
  // left is added[2] and the newest is added[6].
  for (int i = 0; i < 7; ++i) added.push_back(plovercrashcrs_addUserReport("{}", 2));
  plovercrashcrs_initialize("Vexel", reports.c_str());
  std::int64_t ids[10];
  ASSERT_EQ(plovercrashcrs_getReportIDs(ids, 10), 5);
  EXPECT_EQ(ids[0], added[2]);
  EXPECT_EQ(ids[4], added[6]);
}

TEST_F(RecorderStoreTest, AReportKeptAsideLeavesTheReportsWholeAndOutlivesPruning) {
  // The length of 10 is that of the text {"kept":1}.
  const std::int64_t kept = plovercrashcrs_addUserReport("{\"kept\":1}", 10);
  const std::int64_t other = plovercrashcrs_addUserReport("{}", 2);
  ASSERT_GT(kept, 0);
  // The kept-aside folder is "Refused", next to "Reports" in the same temporary folder.
  const std::string aside = folder.file("Refused");
  EXPECT_EQ(std::string(plovercrashcrs_keptAsidePath()), aside);
  ASSERT_TRUE(plovercrashcrs_keepReportAside(kept));
  char name[64];
  std::snprintf(name, sizeof name, "Vexel-report-%016llx.json", static_cast<unsigned long long>(kept));
  EXPECT_EQ(TemporaryFolder::read(aside + "/" + name), "{\"kept\":1}");
  std::int64_t ids[10];
  ASSERT_EQ(plovercrashcrs_getReportIDs(ids, 10), 1);
  EXPECT_EQ(ids[0], other);
  // Once moved aside, the report can no longer be read by its ID from the store.
  EXPECT_EQ(plovercrashcrs_readReport(kept), nullptr);

  // Neither pruning nor deleting every report reaches it.
  plovercrashcrs_setMaxReportCount(0);
  // A maximum of 0 makes initialize prune every report in Reports; the kept-aside copy lies
  // outside that folder and is untouched.
  plovercrashcrs_initialize("Vexel", reports.c_str());
  plovercrashcrs_deleteAllReports();
  EXPECT_EQ(plovercrashcrs_getReportCount(), 0);
  EXPECT_TRUE(std::filesystem::exists(aside + "/" + name));

  // A report that is not there cannot be kept aside: said, and nothing changes.
  EXPECT_FALSE(plovercrashcrs_keepReportAside(kept));
  // The report was already moved, so the second move fails and writes this log line.
  EXPECT_NE(logText().find("Could not move report"), std::string::npos);
}

TEST_F(RecorderStoreTest, AReportThatCannotBeWrittenGetsNoID) {
  // A plain file in place of the reports folder makes opening the report file fail, so
  // addUserReport returns 0, which is never a valid ID.
  std::filesystem::remove_all(reports);
  TemporaryFolder::write(reports, "a file where the folder was");
  EXPECT_EQ(plovercrashcrs_addUserReport("{}", 2), 0);
  EXPECT_NE(logText().find("Could not open file"), std::string::npos);
}

TEST_F(RecorderStoreTest, ReadingFixesTimestampsAndRefusesBadReports) {
  const std::string report = R"({"report":{"timestamp":0,"id":"x"},"crash":{"timestamp":5},)"
                             R"("recrash_report":{"report":{"timestamp":86400}}})";
  // Timestamps appear in three places: report.timestamp, crash.timestamp and the nested
  // recrash_report.report.timestamp.
  const std::int64_t id = plovercrashcrs_addUserReport(report.data(), static_cast<int>(report.size()));
  Text fixed(plovercrash_readReport(id));
  ASSERT_NE(fixed, nullptr);
  const json r = json::parse(fixed.get());
  // Only timestamps inside a "report" object become UTC text: 0 becomes the epoch, 86400 seconds
  // becomes one day later, and crash.timestamp stays the number 5.
  EXPECT_EQ(r["report"]["timestamp"], "1970-01-01T00:00:00Z");
  EXPECT_EQ(r["crash"]["timestamp"], 5);
  EXPECT_EQ(r["recrash_report"]["report"]["timestamp"], "1970-01-02T00:00:00Z");
  // The fixed report is pretty-printed with a four-space indent.
  EXPECT_NE(std::string(fixed.get()).find("\n    \"report\": {"), std::string::npos);

  // ID 0 and an ID that was never written both give null, each with its own log line.
  EXPECT_EQ(plovercrash_readReport(0), nullptr);
  EXPECT_NE(logText().find("Report ID was 0"), std::string::npos);
  EXPECT_EQ(plovercrash_readReport(id + 100), nullptr);
  EXPECT_NE(logText().find("Failed to load report ID"), std::string::npos);
}

TEST_F(RecorderStoreTest, AnOversizeReportIsRefusedNotReadInPart) {
  const std::int64_t id = plovercrashcrs_addUserReport("{}", 2);
  char name[64];
  std::snprintf(name, sizeof name, "/Vexel-report-%016llx.json", static_cast<unsigned long long>(id));
  // "[", two million spaces and "]" make 2000002 bytes, just over the limit, so the whole report
  // is refused.
  TemporaryFolder::write(reports + name, "[" + std::string(2000000, ' ') + "]");
  EXPECT_EQ(plovercrashcrs_readReport(id), nullptr);
  EXPECT_NE(logText().find("more than the 2000000 a report may have"), std::string::npos);
}

TEST_F(RecorderStoreTest, AReportCutAtAnyByteIsFixedOrRefusedWithAReason) {
  const std::string full = R"({"report":{"version":"3.2.0","timestamp":1700000000,"type":"standard"},)"
                           R"("crash":{"error":{"reason":"a \"quoted\" \u00e9 reason","address":123},)"
                           R"("threads":[{"index":0,"crashed":true,"backtrace":{"contents":[{"a":1.5e3}]}}]},)"
                           R"("user":{"list":[null,true,false,-7]}})";
  int fixedCount = 0;
  // Every prefix from empty to the full text is stored and read back; each shorter prefix is
  // invalid JSON and must be refused with a log line.
  for (std::size_t cut = 0; cut <= full.size(); ++cut) {
    const std::string text = full.substr(0, cut);
    const std::int64_t id = plovercrashcrs_addUserReport(text.data(), static_cast<int>(text.size()));
    ASSERT_GT(id, 0);
    // Clearing the log means any "Failed to" found afterwards belongs to this cut.
    plovercrashlog_clearLogFile();
    Text fixed(plovercrash_readReport(id));
    if (fixed != nullptr) {
      EXPECT_TRUE(json::accept(fixed.get())) << cut;
      ++fixedCount;
    } else {
      EXPECT_NE(logText().find("Failed to"), std::string::npos) << cut;
    }
    // Deleting each report keeps at most one in the store at a time.
    plovercrashcrs_deleteReportWithID(id);
  }
  EXPECT_EQ(fixedCount, 1);  // only the whole report
}

TEST(PloverCrashReportFixerTest, NestingLimitAndGrowth) {
  // 101 nested arrays are refused while 100 are accepted, so the nesting limit lies between the
  // two.
  std::string deep(101, '[');
  deep += std::string(101, ']');
  EXPECT_EQ(plovercrashcrf_fixupCrashReport(deep.c_str()), nullptr);
  std::string fits(100, '[');
  fits += std::string(100, ']');
  Text fixedFits(plovercrashcrf_fixupCrashReport(fits.c_str()));
  EXPECT_NE(fixedFits, nullptr);
  // Pretty printing more than doubles a compact nested report: the output grows to fit.
  std::string nested = "[";
  // The compact input is "[" plus 50 copies of "[1]," plus "[1]]": 205 characters, so the check
  // below needs more than 307.
  for (int i = 0; i < 50; ++i) nested += "[1],";
  nested += "[1]]";
  Text fixed(plovercrashcrf_fixupCrashReport(nested.c_str()));
  ASSERT_NE(fixed, nullptr);
  EXPECT_GT(std::strlen(fixed.get()), nested.size() * 3 / 2);
  // Pretty printing changes only the layout; parsed, output and input are equal.
  EXPECT_EQ(json::parse(fixed.get()), json::parse(nested));
  // A null report gives a null result.
  EXPECT_EQ(plovercrashcrf_fixupCrashReport(nullptr), nullptr);
}

TEST(PloverCrashCTest, AnInstalledRecorderLeavesAReportOfACrash) {
  TemporaryFolder folder;
  const std::string base = folder.path().string();
  // The PROT_NONE page is mapped before the fork so the child inherits it; being static, the
  // lambda can use it without capturing it.
  static char* guard = static_cast<char*>(mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ChildResult result = runInChild([&base] {
    resetFatalSignalsToDefault();
    // Console log, user info and the requested monitors are all set before install, which then
    // takes them up.
    plovercrash_setAddConsoleLogToReport(true);
    plovercrash_setUserInfoJSON(R"({"account":"a-1"})");
    const auto requested = static_cast<PloverCrashMonitorType>(
        PloverCrashMonitorTypeSignal | PloverCrashMonitorTypeSystem | PloverCrashMonitorTypeApplicationState);
    plovercrash_setMonitoring(requested);
    childReport("active", "%u", static_cast<unsigned>(plovercrash_install("Vexel", base.c_str())));
    // A second install with another name and path returns the same set; the report is later found
    // under the first path, so the first install's store stays in use.
    childReport("again", "%u", static_cast<unsigned>(plovercrash_install("Other", "/nonexistent")));
    PLOVERCRASHLOG_ERROR("a line for the console log");
    // The write faults, so the child never returns 99.
    writeTo(guard);
    return 99;
  });
  ASSERT_TRUE(result.killedBy(SIGSEGV)) << result.output;
  EXPECT_EQ(result["active"], std::to_string(0xC2));
  EXPECT_EQ(result["again"], std::to_string(0xC2));

  // The parent points its own store at the child's Reports folder to read what the child left.
  plovercrashcrs_initialize("Vexel", (base + "/Reports").c_str());
  std::int64_t ids[4];
  ASSERT_EQ(plovercrash_getReportIDs(ids, 4), 1);
  Text fixed(plovercrash_readReport(ids[0]));
  ASSERT_NE(fixed, nullptr);
  const json r = json::parse(fixed.get());
  EXPECT_TRUE(std::regex_match(r["report"]["timestamp"].get<std::string>(),
                               std::regex("\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z")));
  EXPECT_EQ(r["crash"]["error"]["signal"]["name"], "SIGSEGV");
  EXPECT_EQ(r["user"]["account"], "a-1");
  // The crash happened on the first launch in this folder, so one launch is counted since the last
  // crash.
  EXPECT_EQ(r["system"]["application_stats"]["launches_since_last_crash"], 1);
  const std::string consoleLog = r["debug"]["console_log"].dump();
  EXPECT_NE(consoleLog.find("a line for the console log"), std::string::npos) << consoleLog;
  // The crash state file under Data records that the last launch crashed.
  const json state = json::parse(TemporaryFolder::read(base + "/Data/CrashState.json"));
  EXPECT_EQ(state["crashedLastLaunch"], true);
  munmap(guard, 4096);
}

}  // namespace
