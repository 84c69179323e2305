// The JSON crash report: written by a forked child's signal handler after a real crash (and
// again after a crash inside the writer), and written in this process from hand-made events to
// look at each section. Reports are read back with nlohmann-json and Python's json module.
#include "reporting/crash-recorder/Recording/Monitors/PloverCrashMonitor.h"
#include "reporting/crash-recorder/Recording/Monitors/PloverCrashMonitor_System.h"
#include "reporting/crash-recorder/Recording/PloverCrashReport.h"
#include "reporting/crash-recorder/Recording/PloverCrashFormat.h"
#include "reporting/crash-recorder/Recording/PloverCrashMachineContext.h"

#include "reporting/crash-recorder/FakeObjCRuntime.h"
#include "reporting/crash-recorder/ForkedChild.h"
#include "reporting/crash-recorder/TemporaryFolder.h"
#include "support/AllocationHooks.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <pthread.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <thread>

using nlohmann::json;

namespace {

// Aliases for the allocation hooks' counting flag and counter; counting is switched on just before
// the fault in crashWith and off again once the standard report is closed.
auto& g_counting = allocation_hooks::counting;
auto& g_allocations = allocation_hooks::allocations;
using allocation_hooks::onFree;
using allocation_hooks::onMalloc;

// Global so the event callback, which runs in the child's signal handler and takes only the
// monitor context, can find the path; SetUp fills it with a bounded format into these 500 bytes.
char g_reportPath[500];
// A PROT_NONE page from SetUp: any write to it raises SIGSEGV, and a stack pointer inside it gives
// the writer a stack it cannot read.
char* g_guardPage = nullptr;

// Event callback for the crash monitors; the context's crashedDuringCrashHandling flag picks the
// recrash writer over the standard one, so the "allocations" line is reported only after a first,
// standard report.
void writeReportForEvent(PloverCrash_MonitorContext* context) {
  if (context->crashedDuringCrashHandling) {
    plovercrashreport_writeRecrashReport(context, g_reportPath);
  } else {
    plovercrashreport_writeStandardReport(context, g_reportPath);
    // Counting stops before childReport so the number covers only the writer, not the reporting of
    // the number itself.
    g_counting.store(false);
    childReport("allocations", "%d", g_allocations.load());
  }
}

// noinline plus a volatile pointer keep the store real and in its own frame, so the fault happens
// at a genuine write the compiler cannot drop.
__attribute__((noinline)) void writeTo(volatile char* address) { *address = 1; }

// User-section callback; the second value is the largest uint64, which the test reads back to
// check the writer prints unsigned 64-bit numbers whole.
void addToUserSection(const PloverCrashReportWriter* writer) {
  writer->addStringElement(writer, "extra", "from callback");
  writer->addUIntegerElement(writer, "big", 18446744073709551615ull);
}

// Adds an element and then faults on the guard page while the report is being written, which makes
// the monitor call back again with crashedDuringCrashHandling set.
void crashInUserSection(const PloverCrashReportWriter* writer) {
  writer->addStringElement(writer, "before", "the second crash");
  writeTo(g_guardPage);
}

// Runs Python's json.load on the file and treats a zero exit status as success; stderr is
// discarded, and a failed parse, or no python3 at all, gives a nonzero status.
bool pythonParses(const std::string& path) {
  const std::string command = "python3 -c 'import json,sys; json.load(open(sys.argv[1]))' '" + path + "' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One page with no access rights; TearDown unmaps the same 4096 bytes.
    g_guardPage = static_cast<char*>(mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    // The report lives in this test's temporary folder, so each test starts with no report file.
    plovercrashformat_format(g_reportPath, sizeof g_reportPath, "%s", folder.file("report.json").c_str());
  }
  void TearDown() override { munmap(g_guardPage, 4096); }

  // Parses the whole report file as plain json, whose objects do not keep key order.
  json report() const { return json::parse(TemporaryFolder::read(g_reportPath)); }

  // A child that enables the signal and system monitors, sets up the writer and crashes.
  ChildResult crashWith(PloverCrashReportWriteCallback userSection) {
    // The lambda runs in a forked child; the parent gets its output, the childReport values and
    // how it ended.
    return runInChild([userSection] {
      resetFatalSignalsToDefault();
      std::atomic<bool> stop{false};
      // A second named thread that spins until the process dies, so the report must list two
      // threads and only one of them as crashed.
      std::thread other([&stop] {
        pthread_setname_np(pthread_self(), "bystander");
        while (!stop.load()) std::this_thread::yield();
      });
      // Nested array in the user info, checked later as r["user"]["ids"].
      plovercrashreport_setUserInfoJSON(R"({"user":"alice","ids":[1,2]})");
      plovercrashreport_setUserSectionWriteCallback(userSection);
      // Memory introspection is what produces notable_addresses for the crashed thread.
      plovercrashreport_setIntrospectMemory(true);
      plovercrashcm_setEventCallback(writeReportForEvent);
      plovercrashcm_setActiveMonitors(
          static_cast<PloverCrashMonitorType>(PloverCrashMonitorTypeSignal | PloverCrashMonitorTypeSystem));
#if defined(PLOVERCRASH_HAVE_ALLOCATION_HOOKS)
      // Hooks exist only in builds with PLOVERCRASH_HAVE_ALLOCATION_HOOKS; the "hooks" line tells
      // the parent whether the allocation count means anything.
      __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
      childReport("hooks", "1");
#endif
      // Counting starts on the last step before the fault, so the count runs from the crash to the
      // end of the report.
      g_counting.store(true);
      // Offset 16 into the guard page; the test checks that the report's error address is exactly
      // this pointer.
      writeTo(g_guardPage + 16);
      // Reached only if the write does not fault.
      return 99;
    });
  }

  // Owns the temporary directory that holds report.json and any other files a test writes.
  TemporaryFolder folder;
};

TEST_F(ReportTest, ACrashedChildLeavesACompleteReport) {
  ChildResult result = crashWith(addToUserSection);
  ASSERT_TRUE(result.killedBy(SIGSEGV)) << result.output;
  ASSERT_TRUE(pythonParses(g_reportPath)) << TemporaryFolder::read(g_reportPath);
  // From the fault to the closed report, nothing was allocated.
  if (result.has("hooks")) {
    EXPECT_EQ(result["allocations"], "0");
  }
  json r = report();
  std::vector<std::string> keys;
  // ordered_json keeps the keys in file order, which the plain json type does not, so the section
  // order can be checked.
  const auto ordered = nlohmann::ordered_json::parse(TemporaryFolder::read(g_reportPath));
  for (const auto& item : ordered.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"report", "binary_images", "process", "system", "crash", "user", "debug"}));
  EXPECT_EQ(r["report"]["version"], "3.2.0");
  EXPECT_EQ(r["report"]["type"], "standard");
  // 36 is the length of a UUID written as 32 hex digits and four hyphens.
  EXPECT_EQ(r["report"]["id"].get<std::string>().size(), 36u);
  ASSERT_FALSE(r["binary_images"].empty());
  // Uppercase hex only, in 8-4-4-4-12 groups.
  const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  EXPECT_TRUE(std::regex_match(r["binary_images"][0]["uuid"].get<std::string>(), uuid));
  EXPECT_EQ(r["process"], json::object());
  // get<int> throws for a non-number, so this passes only when process_id is numeric.
  EXPECT_EQ(r["system"]["process_id"], r["system"]["process_id"].get<int>());
  EXPECT_TRUE(r["system"]["memory"].contains("usable"));
  EXPECT_TRUE(r["system"]["application_stats"].contains("sessions_since_launch"));

  json& error = r["crash"]["error"];
  EXPECT_EQ(error["type"], "signal");
  EXPECT_EQ(error["signal"]["name"], "SIGSEGV");
  // SEGV_ACCERR, not SEGV_MAPERR, because the page is mapped but has no access rights.
  EXPECT_EQ(error["signal"]["code_name"], "SEGV_ACCERR");
  EXPECT_EQ(error["address"].get<std::uint64_t>(), reinterpret_cast<std::uintptr_t>(g_guardPage + 16));

  json& threads = r["crash"]["threads"];
  // The crashing thread and the bystander.
  ASSERT_EQ(threads.size(), 2u);
  int crashed = 0;
  for (json& thread : threads) {
    EXPECT_TRUE(thread["registers"]["basic"].contains("rip"));
    EXPECT_FALSE(thread["backtrace"]["contents"].empty());
    if (thread["crashed"] == true) {
      ++crashed;
      EXPECT_TRUE(thread["registers"].contains("exception"));
      // "-" means the stack grows downward, toward lower addresses.
      EXPECT_EQ(thread["stack"]["grow_direction"], "-");
      // 30 stack words of 8 bytes, 2 hex characters per byte: 30 * 8 * 2 = 480 characters.
      EXPECT_EQ(thread["stack"]["contents"].get<std::string>().size(), 30u * 8 * 2);
      EXPECT_TRUE(thread.contains("notable_addresses"));
      EXPECT_EQ(thread["backtrace"]["contents"][0]["symbol_addr"].is_number(), true);
    } else {
      // Stack dumps and notable addresses are written only for the crashed thread.
      EXPECT_FALSE(thread.contains("stack"));
      EXPECT_FALSE(thread.contains("notable_addresses"));
    }
  }
  EXPECT_EQ(crashed, 1);
  EXPECT_EQ(r["user"]["user"], "alice");
  EXPECT_EQ(r["user"]["ids"], json::array({1, 2}));
  EXPECT_EQ(r["user"]["extra"], "from callback");
  EXPECT_EQ(r["user"]["big"].get<std::uint64_t>(), 18446744073709551615ull);
  // No console log path is set in this child, so the debug section stays an empty object.
  EXPECT_EQ(r["debug"], json::object());
}

TEST_F(ReportTest, ACrashInsideTheWriterLeavesARecrashReportEmbeddingTheFirst) {
  // The callback faults mid-report, so the file on disk is the recrash report, which carries the
  // first report inside it.
  ChildResult result = crashWith(crashInUserSection);
  ASSERT_TRUE(result.killedBy(SIGSEGV)) << result.output;
  ASSERT_TRUE(pythonParses(g_reportPath)) << TemporaryFolder::read(g_reportPath);
  json r = report();
  // A recrash report is of type "minimal" and embeds the partial first report under
  // "recrash_report".
  EXPECT_EQ(r["report"]["type"], "minimal");
  json& first = r["recrash_report"];
  EXPECT_EQ(first["report"]["type"], "standard");
  EXPECT_EQ(first["crash"]["error"]["type"], "signal");
  EXPECT_EQ(first["user"]["user"], "alice");
  // What the callback added after the last flush went down with the second crash.
  EXPECT_EQ(r["crash"]["error"]["signal"]["name"], "SIGSEGV");
  EXPECT_EQ(r["crash"]["crashed_thread"]["crashed"], true);
  // The recrash report's crashed thread carries no notable_addresses.
  EXPECT_FALSE(r["crash"]["crashed_thread"].contains("notable_addresses"));
  // After the recrash, only report.json remains: no report.old is left beside it.
  EXPECT_FALSE(std::filesystem::exists(folder.file("report.old")));
}

TEST_F(ReportTest, ACrashAfterManyUserInfoUpdatesCarriesTheLatest) {
  // 5001 updates before any crash, with no reader holding a copy.
  ChildResult result = runInChild([] {
    resetFatalSignalsToDefault();
    for (int i = 0; i <= 5000; ++i) {
      plovercrashreport_setUserInfoJSON((R"({"user":"u-)" + std::to_string(i) + R"("})").c_str());
    }
    // Copies held is reported from the child, before the crash, since the parent cannot see the
    // child's memory.
    childReport("copies", "%d", plovercrashreport_userInfoCopiesHeld());
    // Null callback: the user section is the user info alone.
    plovercrashreport_setUserSectionWriteCallback(nullptr);
    plovercrashcm_setEventCallback(writeReportForEvent);
    plovercrashcm_setActiveMonitors(
        static_cast<PloverCrashMonitorType>(PloverCrashMonitorTypeSignal | PloverCrashMonitorTypeSystem));
    writeTo(g_guardPage + 16);
    return 99;
  });
  ASSERT_TRUE(result.killedBy(SIGSEGV)) << result.output;
  EXPECT_EQ(result["copies"], "1");
  ASSERT_TRUE(pythonParses(g_reportPath)) << TemporaryFolder::read(g_reportPath);
  // Only the last update, i = 5000, appears.
  EXPECT_EQ(report()["user"], json({{"user", "u-5000"}}));
}

// ---- User-info copies ----------------------------------------------------------------------

TEST(UserInfoCopiesTest, ManyUpdatesWithNoReaderHoldOnlyTheCurrentCopy) {
  // No reader is active, so each update can free the copy it replaces.
  for (int i = 0; i < 10000; ++i) {
    plovercrashreport_setUserInfoJSON((R"({"n":)" + std::to_string(i) + "}").c_str());
  }
  EXPECT_EQ(plovercrashreport_userInfoCopiesHeld(), 1);
  // Every beginUserInfoRead is paired with endUserInfoRead, even when it returned nullptr.
  EXPECT_STREQ(plovercrashreport_beginUserInfoRead(), R"({"n":9999})");
  plovercrashreport_endUserInfoRead();
  // A null update clears the user info: no copies are held and a read returns nullptr.
  plovercrashreport_setUserInfoJSON(nullptr);
  EXPECT_EQ(plovercrashreport_userInfoCopiesHeld(), 0);
  EXPECT_EQ(plovercrashreport_beginUserInfoRead(), nullptr);
  plovercrashreport_endUserInfoRead();
}

TEST(UserInfoCopiesTest, AReplacedCopyStaysReadableWhileAReaderHoldsIt) {
  // The reader takes this copy before any of the updates below.
  plovercrashreport_setUserInfoJSON(R"({"generation":"first"})");
  std::promise<void> holding;
  std::promise<void> replaced;
  std::shared_future<void> replacedDone = replaced.get_future().share();
  std::string seen;
  std::thread reader([&] {
    const char* text = plovercrashreport_beginUserInfoRead();
    // Signals the main thread only after the read has begun, so the updates below all happen while
    // the copy is held.
    holding.set_value();
    replacedDone.wait();
    seen = text;  // the sanitizer build faults here if the copy was freed
    plovercrashreport_endUserInfoRead();
  });
  holding.get_future().wait();
  // 1000 updates while the reader holds the first copy: with the first, 1001 copies are alive, the
  // last one current.
  for (int i = 0; i < 1000; ++i) {
    plovercrashreport_setUserInfoJSON((R"({"generation":)" + std::to_string(i) + "}").c_str());
  }
  // The first copy and every one replaced while the reader is in are kept.
  EXPECT_EQ(plovercrashreport_userInfoCopiesHeld(), 1001);
  // The count is checked before the reader is released, so it cannot end its read early and let
  // copies be freed.
  replaced.set_value();
  reader.join();
  // The pointer taken before the updates still holds the first text.
  EXPECT_EQ(seen, R"({"generation":"first"})");
  // The next update, with no reader left, frees them all.
  plovercrashreport_setUserInfoJSON(R"({"generation":"last"})");
  // With no reader left, everything but the new current copy is gone.
  EXPECT_EQ(plovercrashreport_userInfoCopiesHeld(), 1);
  plovercrashreport_setUserInfoJSON(nullptr);
}

TEST(UserInfoCopiesTest, ReadersRacingUpdatesOnlyEverSeeWholeCopies) {
  constexpr int kRounds = 20000;
  std::atomic<int> malformed{0};
  std::thread reader([&] {
    for (int i = 0; i < kRounds; ++i) {
      // nullptr is possible when no user info is set yet, since earlier tests end by clearing it.
      if (const char* text = plovercrashreport_beginUserInfoRead()) {
        const std::size_t length = std::strlen(text);
        // A copy that was torn or freed mid-read would fail either the prefix check or the final
        // '}' check.
        if (std::strncmp(text, R"({"n":)", 5) != 0 || text[length - 1] != '}') malformed.fetch_add(1);
      }
      plovercrashreport_endUserInfoRead();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    plovercrashreport_setUserInfoJSON((R"({"n":)" + std::to_string(i) + "}").c_str());
  }
  reader.join();
  EXPECT_EQ(malformed.load(), 0);
  // One update after the reader has joined frees every copy kept during the race.
  plovercrashreport_setUserInfoJSON(R"({"n":"done"})");
  EXPECT_EQ(plovercrashreport_userInfoCopiesHeld(), 1);
  plovercrashreport_setUserInfoJSON(nullptr);
}

// ---- Reports from hand-made events --------------------------------------------------------

struct Objects {
  // Fake Objective-C classes and objects that the writer's memory introspection can recognise in
  // the test process.
  FakeObjCRuntime runtime;
  void* stringClass = runtime.makeClass("__NSCFString", nullptr);
  void* arrayClass = runtime.makeClass("__NSArrayI", nullptr);
  // ivars use ObjC type encodings int, object and BOOL, at offsets 8, 16 and 24, matching the puts
  // in the notable-address test.
  void* widgetClass =
      runtime.makeClass("Widget", nullptr, {{"_count", "i", 8, 4}, {"_title", "@", 16, 8}, {"_ok", "B", 24, 1}});
  // Fake string layout as used here: length as uint32 at offset 16, characters from offset 24,
  // plus one extra byte after the text.
  void* makeString(const std::string& text) {
    void* object = runtime.makeObject(stringClass, 24 + text.size() + 1);
    FakeObjCRuntime::put(object, 16, static_cast<std::uint32_t>(text.size()));
    std::memcpy(static_cast<char*>(object) + 24, text.data(), text.size());
    return object;
  }
};

// The instance is never deleted, so the fake classes and objects stay valid for every test and
// through process exit.
Objects& objects() {
  static Objects* instance = new Objects();
  return *instance;
}

class HandMadeReportTest : public ReportTest {
 protected:
  void SetUp() override {
    ReportTest::SetUp();
    // Writer settings are process-wide; they are reset because earlier tests in this process may
    // have changed them.
    plovercrashreport_setUserInfoJSON(nullptr);
    plovercrashreport_setUserSectionWriteCallback(nullptr);
    plovercrashreport_setIntrospectMemory(false);
    plovercrashreport_setDoNotIntrospectClasses(nullptr, 0);
    // Captures the current thread's own machine context, not a signal context, so the report shows
    // it as current_thread without registers.
    plovercrashmc_getContextForThread(plovercrashthread_self(), &machine, true);
    // A fixed event ID keeps the reports repeatable.
    event.eventID = "00000000-0000-0000-0000-000000000001";
    event.crashType = PloverCrashMonitorTypeUserReported;
    event.offendingMachineContext = &machine;
    // A cursor over the two fixed backtrace entries below, with none skipped.
    plovercrashsc_initWithBacktrace(&cursor, backtrace, 2, 0);
    event.stackCursor = &cursor;
    event.crashReason = "bad thing";
    event.userException.name = "ScriptError";
  }

  std::string write() {
    // The writer never overwrites an existing file, so each write deletes the last report first.
    std::filesystem::remove(g_reportPath);
    plovercrashreport_writeStandardReport(&event, g_reportPath);
    return TemporaryFolder::read(g_reportPath);
  }

  PloverCrashMachineContext machine;
  PloverCrash_MonitorContext event{};
  // getpid + 4 lies inside getpid, so frame 0 resolves to getpid's start in libc; 0x10 belongs to
  // no image and gets no object_name.
  std::uintptr_t backtrace[2] = {reinterpret_cast<std::uintptr_t>(&getpid) + 4, 0x10};
  PloverCrashBacktraceCursor cursor;
};

TEST_F(HandMadeReportTest, AbsentTextsAreNullAndOptionalKeysAreLeftOut) {
  json r = json::parse(write());
  // Every one of these system texts is unset in a hand-made event, and each must appear as a JSON
  // null instead of being dropped.
  for (const char* key : {"system_name", "machine", "model", "CFBundleIdentifier", "app_uuid", "time_zone",
                          "device_app_hash", "build_type"}) {
    EXPECT_TRUE(r["system"].contains(key)) << key;
    EXPECT_TRUE(r["system"][key].is_null()) << key;
  }
  json& error = r["crash"]["error"];
  EXPECT_EQ(error["type"], "user");
  EXPECT_EQ(error["reason"], "bad thing");
  EXPECT_EQ(error["user_reported"], json({{"name", "ScriptError"}}));
  // Optional names that are unset are left out entirely, unlike the null system texts.
  EXPECT_FALSE(error["mach"].contains("exception_name"));
  EXPECT_FALSE(error["mach"].contains("code_name"));
  EXPECT_FALSE(error["signal"].contains("name"));
  EXPECT_EQ(r["report"]["process_name"], nullptr);
  // The offending thread has no registers of its own (it is the writing thread, no signal).
  json& threads = r["crash"]["threads"];
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_FALSE(threads[0].contains("registers"));
  EXPECT_EQ(threads[0]["current_thread"], true);
  json& frames = threads[0]["backtrace"]["contents"];
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["symbol_addr"].get<std::uint64_t>(), reinterpret_cast<std::uintptr_t>(&getpid));
  EXPECT_TRUE(frames[0]["object_name"].get<std::string>().find("libc") != std::string::npos);
  EXPECT_FALSE(frames[1].contains("object_name"));
  EXPECT_EQ(frames[1]["instruction_addr"], 0x10);
  EXPECT_EQ(threads[0]["backtrace"]["skipped"], 0);
}

TEST_F(HandMadeReportTest, ErrorBlockByMonitorType) {
  // The same event is reused: fields set for earlier types stay set while the type changes.
  event.crashType = PloverCrashMonitorTypeCPPException;
  event.CPPException.name = "std::runtime_error";
  EXPECT_EQ(json::parse(write())["crash"]["error"]["cpp_exception"]["name"], "std::runtime_error");

  event.crashType = PloverCrashMonitorTypeNSException;
  event.NSException.name = "NSRangeException";
  event.NSException.userInfo = "{}";
  // A reason with no hex address gives no referenced_object.
  event.crashReason = "no address here";
  json nsexception = json::parse(write())["crash"]["error"]["nsexception"];
  EXPECT_EQ(nsexception["name"], "NSRangeException");
  EXPECT_FALSE(nsexception.contains("referenced_object"));
  char reason[100];
  // The reason embeds the address of a fake string; the writer finds it in the text and describes
  // the object there by class and value.
  std::snprintf(reason, sizeof reason, "object at 0x%llx went away",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(objects().makeString("gone"))));
  event.crashReason = reason;
  nsexception = json::parse(write())["crash"]["error"]["nsexception"];
  EXPECT_EQ(nsexception["referenced_object"]["class"], "__NSCFString");
  EXPECT_EQ(nsexception["referenced_object"]["value"], "gone");

  event.crashType = PloverCrashMonitorTypeMainThreadDeadlock;
  EXPECT_EQ(json::parse(write())["crash"]["error"]["type"], "deadlock");

  // A System event writes no "type" key in the error block.
  event.crashType = PloverCrashMonitorTypeSystem;
  json r = json::parse(write());
  EXPECT_FALSE(r["crash"]["error"].contains("type"));
}

TEST_F(HandMadeReportTest, UserInfoThatIsNoValidObjectNeverUnbalancesTheReport) {
  // Broken JSON, text that is not JSON at all, and valid JSON that is not an object; each must
  // still leave a balanced report.
  for (const char* userInfo : {"{\"a\": [1, 2", "not json", "5", "[1, 2]", "\"text\""}) {
    plovercrashreport_setUserInfoJSON(userInfo);
    plovercrashreport_setUserSectionWriteCallback(addToUserSection);
    const std::string text = write();
    ASSERT_TRUE(json::accept(text)) << userInfo << "\n" << text;
    json r = json::parse(text);
    EXPECT_TRUE(r.contains("debug")) << userInfo;  // the root was not closed early
    EXPECT_EQ(r["user"]["extra"], "from callback") << userInfo;
    EXPECT_EQ(r["user"]["json_data"], userInfo);
    // rfind with position 0 returning 0 means the error text starts with this prefix.
    EXPECT_EQ(r["user"]["error"].get<std::string>().rfind("Invalid JSON data: ", 0), 0u);
  }
}

TEST_F(HandMadeReportTest, ASnapshotKeepsTheUserInfoButSkipsTheCallback) {
  plovercrashreport_setUserInfoJSON(R"({"plan":"pro"})");
  plovercrashreport_setUserSectionWriteCallback(addToUserSection);
  // With currentSnapshotUserReported set, the user info is written but the callback is not called,
  // so "extra" and "big" are absent.
  event.currentSnapshotUserReported = true;
  json r = json::parse(write());
  EXPECT_EQ(r["user"], json({{"plan", "pro"}}));
}

TEST_F(HandMadeReportTest, CustomStackTraceAndConsoleLog) {
  event.userException.language = "lua";
  event.userException.lineOfCode = "12";
  event.userException.customStackTrace = R"([{"file":"a.lua","line":12}])";
  const std::string log = folder.file("console.log");
  // The last line has no trailing newline and must still appear as its own entry.
  TemporaryFolder::write(log, "first line\nsecond line\nlast line without newline");
  event.consoleLogPath = log.c_str();
  json r = json::parse(write());
  json& user = r["crash"]["error"]["user_reported"];
  EXPECT_EQ(user["language"], "lua");
  EXPECT_EQ(user["line_of_code"], "12");
  EXPECT_EQ(user["backtrace"][0]["file"], "a.lua");
  EXPECT_EQ(r["debug"]["console_log"], json::array({"first line", "second line", "last line without newline"}));

  // A cut-off custom stack trace is kept as raw text under json_data, and the sections after it
  // are still written.
  event.userException.customStackTrace = "[{\"file\":";
  const std::string text = write();
  ASSERT_TRUE(json::accept(text)) << text;
  r = json::parse(text);
  EXPECT_EQ(r["crash"]["error"]["user_reported"]["backtrace"]["json_data"], "[{\"file\":");
  EXPECT_TRUE(r.contains("user"));
}

TEST_F(HandMadeReportTest, NotableAddressesDescribeWhatRegistersAndStackPointTo) {
  Objects& o = objects();
  void* widget = o.runtime.makeObject(o.widgetClass);
  FakeObjCRuntime::put(widget, 8, std::int32_t{41});
  FakeObjCRuntime::put(widget, 16, o.makeString("title text"));
  FakeObjCRuntime::put(widget, 24, std::uint8_t{1});
  void* array = o.runtime.makeObject(o.arrayClass, 24);
  FakeObjCRuntime::put(array, 8, std::int64_t{1});
  FakeObjCRuntime::put(array, 16, o.makeString("element"));
  // Static storage keeps the string's address valid and readable during the write.
  static const char plainText[] = "a plain C string";
  // Zeroed fake stack; rsp points at stack[10] and the 30-word dump runs from stack[0] to
  // stack[30], i.e. 80 bytes below rsp to 160 bytes above it.
  std::uintptr_t stack[40] = {};
  // stack[22] lies inside the dump, so the array it points to is listed under a "stack@" key.
  stack[22] = reinterpret_cast<std::uintptr_t>(array);

  // A crashed signal-style context whose registers and stack point at these.
  machine.isSignalContext = true;
  machine.machineContext.__ss.rax = reinterpret_cast<std::uintptr_t>(widget);
  machine.machineContext.__ss.rbx = reinterpret_cast<std::uintptr_t>(plainText);
  // A zero register gets no notable-address entry.
  machine.machineContext.__ss.rcx = 0;
  machine.machineContext.__ss.rsp = reinterpret_cast<std::uintptr_t>(&stack[10]);
  plovercrashreport_setIntrospectMemory(true);
  const std::string text = write();
  json r = json::parse(text);
  json& thread = r["crash"]["threads"][0];
  json& notable = thread["notable_addresses"];
  EXPECT_EQ(notable["rax"]["type"], "objc_object");
  EXPECT_EQ(notable["rax"]["class"], "Widget");
  EXPECT_EQ(notable["rax"]["ivars"]["_count"], 41);
  EXPECT_EQ(notable["rax"]["ivars"]["_title"]["value"], "title text");
  EXPECT_EQ(notable["rax"]["ivars"]["_ok"], true);
  EXPECT_EQ(notable["rbx"]["type"], "string");
  EXPECT_EQ(notable["rbx"]["value"], plainText);
  EXPECT_FALSE(notable.contains("rcx"));
  char key[40];
  std::snprintf(key, sizeof key, "stack@%p", static_cast<void*>(&stack[22]));
  ASSERT_TRUE(notable.contains(key)) << text;
  EXPECT_EQ(notable[key]["first_object"]["value"], "element");
  EXPECT_EQ(thread["stack"]["dump_start"].get<std::uint64_t>(), reinterpret_cast<std::uintptr_t>(&stack[0]));
  EXPECT_EQ(thread["stack"]["dump_end"].get<std::uint64_t>(), reinterpret_cast<std::uintptr_t>(&stack[30]));

  // A class that must not be opened up gets a second "type".
  const char* restricted[] = {"Widget"};
  plovercrashreport_setDoNotIntrospectClasses(restricted, 1);
  const std::string restrictedText = write();
  // Both "type" keys must be seen, and parsed JSON keeps only one value per key, so the raw text
  // of the rax block is searched, up to its first '}'.
  const std::size_t rax = restrictedText.find("\"rax\": {");
  ASSERT_NE(rax, std::string::npos);
  const std::string block = restrictedText.substr(rax, restrictedText.find('}', rax) - rax);
  EXPECT_NE(block.find("\"type\": \"objc_object\""), std::string::npos) << block;
  EXPECT_NE(block.find("\"type\": \"unknown\""), std::string::npos) << block;
  EXPECT_EQ(block.find("ivars"), std::string::npos) << block;
}

TEST_F(HandMadeReportTest, StackThatCannotBeReadIsSaidSo) {
  machine.isSignalContext = true;
  // rsp 40 bytes into the guard page, so the stack words cannot be read.
  machine.machineContext.__ss.rsp = reinterpret_cast<std::uintptr_t>(g_guardPage) + 40;
  json r = json::parse(write());
  EXPECT_EQ(r["crash"]["threads"][0]["stack"]["error"], "Stack contents not accessible");
}

TEST_F(HandMadeReportTest, ARecrashEmbedsTheFirstReportCutAtAnyPoint) {
  const std::string full = write();
  ASSERT_GT(full.size(), 1000u);
  // The step is size/23, giving about 23 cuts from byte 1 on; a 2300-byte report, for example, is
  // cut at 1, 101, …, 2201.
  for (std::size_t cut = 1; cut < full.size(); cut += full.size() / 23) {
    // Each cut leaves a truncated first report on disk, as a crash mid-write would.
    TemporaryFolder::write(g_reportPath, full.substr(0, cut));
    plovercrashreport_writeRecrashReport(&event, g_reportPath);
    const std::string text = TemporaryFolder::read(g_reportPath);
    ASSERT_TRUE(json::accept(text)) << "cut at " << cut << "\n" << text;
    json r = json::parse(text);
    EXPECT_EQ(r["report"]["type"], "minimal");
    EXPECT_TRUE(r.contains("recrash_report")) << cut;
    // The crashed thread in the minimal report has index 0.
    EXPECT_EQ(r["crash"]["crashed_thread"]["index"], 0);
    EXPECT_FALSE(std::filesystem::exists(folder.file("report.old")));
  }
}

TEST_F(HandMadeReportTest, RecrashPathsThatDoNotFitAreLeftAlone) {
  const std::string odd = folder.file("report.txt");
  TemporaryFolder::write(odd, "{\"first\": ");
  // A path ending in ".txt" instead of ".json": the file is left exactly as it was.
  plovercrashreport_writeRecrashReport(&event, odd.c_str());
  EXPECT_EQ(TemporaryFolder::read(odd), "{\"first\": ");
  const std::filesystem::path longFolder = folder.path() / std::string(200, 'a') / std::string(200, 'b');
  std::filesystem::create_directories(longFolder);
  // Folder names of 200 and 200 characters plus a 105-character file name: over 500 characters in
  // all, and the file is again left unchanged.
  const std::string longPath = (longFolder / (std::string(100, 'c') + ".json")).string();
  TemporaryFolder::write(longPath, "{\"first\": ");
  plovercrashreport_writeRecrashReport(&event, longPath.c_str());
  EXPECT_EQ(TemporaryFolder::read(longPath), "{\"first\": ");
}

TEST_F(HandMadeReportTest, AnExistingFileIsNeverOverwritten) {
  // An existing report file is kept byte for byte.
  TemporaryFolder::write(g_reportPath, "keep");
  plovercrashreport_writeStandardReport(&event, g_reportPath);
  EXPECT_EQ(TemporaryFolder::read(g_reportPath), "keep");
}

}  // namespace
