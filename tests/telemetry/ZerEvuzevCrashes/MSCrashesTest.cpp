// The crash service's test crash and its handler set-up, each in a forked child: the child starts
// the telemetry client with the crash service (which enables the crash-recording engine for the
// rest of that process) and the parent reads what the child said and what the engine recorded.
#include "crash-engine/Reporter.h"
#include "crash-engine/report/LogWriter.h"
#include "crash-engine/report/Report.h"
#include "telemetry/ZerEvuzev/Core/MSZerEvuzev.h"
#include "telemetry/ZerEvuzev/Util/MSLogger.h"
#include "telemetry/ZerEvuzev/Util/MSUtility.h"
#include "telemetry/ZerEvuzevCrashes/MSCrashes.h"
#include "telemetry/ZerEvuzevCrashes/MSCrashesAsyncLogBuffer.h"
#include "telemetry/ZerEvuzevCrashes/MSCrashesUtil.h"
#include "telemetry/ZerEvuzevCrashes/MSErrorLogFormatter.h"
#include "telemetry/ZerEvuzevCrashes/MSWrapperCrashesHelper.h"
#include "telemetry/ZerEvuzevCrashes/MSCrashesTestSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace {

using crashes_test::runInChild;
using crashes_test::tell;

using crashes_test::kTrapSignal;
using crashes_test::kTrapSignalName;

// Nothing listens there: what the client sends goes nowhere.
constexpr const char* kNowhere = "http://127.0.0.1:9";

void startWithCrashes() {
  MSZerEvuzev::sharedInstance()->setLogUrl(kNowhere);
  MSZerEvuzev::start(std::string("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"), {MSCrashes::sharedInstance()});
}

// Tells the parent every line the client logs at the level given or above.
void tellLogLines(MSLogLevel from) {
  MSLogger::setLogHandler([from](const MSLogMessageProvider& message, MSLogLevel level, const std::string&, const char*,
                                 const char*, unsigned) {
    if (level < from) return;
    tell((message() + "\n").c_str());
  });
  MSLogger::setCurrentLogLevel(MSLogLevel::Verbose);
}

MSHXCrashReporter engineReader() {
  return MSHXCrashReporter(std::make_shared<MSHXCrashReporterConfig>(MSHXCrashReporterSignalHandlerTypeBSD,
                                                                     MSHXCrashReporterSymbolicationStrategyNone, true));
}

class MSCrashesTest : public ::testing::Test {
 protected:
  // No report of an earlier test may pass for this one's.
  void SetUp() override { engineReader().purgePendingCrashReport(); }
  void TearDown() override { engineReader().purgePendingCrashReport(); }
};

TEST_F(MSCrashesTest, TheTestCrashTrapsInsideItselfAndTheEngineRecordsIt) {
  const auto child = runInChild([] {
    startWithCrashes();
    tell("started\n");
    MSCrashes::generateTestCrash();
    tell("survived\n");
  });
  ASSERT_TRUE(child.killedBy(kTrapSignal)) << "status " << child.status << "\n" << child.output;
  EXPECT_TRUE(child.has("started"));
  EXPECT_FALSE(child.has("survived"));

  const auto reader = engineReader();
  ASSERT_TRUE(reader.hasPendingCrashReport());
  const auto data = reader.loadPendingCrashReportData();
  ASSERT_TRUE(data.has_value());
  vx::Error error("", 0);
  const auto report = MSHXCrashReport::makeWithData(*data, &error);
  ASSERT_TRUE(report) << error.description;
  ASSERT_TRUE(report->signalInfo());
  EXPECT_EQ(report->signalInfo()->name(), kTrapSignalName);
  // The crashed thread stopped at the trap, in this program's code. The child was forked, so its
  // code lies at the same addresses here. (An optimiser may move the trap out of line, beyond the
  // function's own symbol, so it is recognised by its bytes.)
  bool found = false;
  for (const auto& thread : report->threads()) {
    if (!thread->crashed()) continue;
    found = true;
    ASSERT_FALSE(thread->stackFrames().empty());
    const auto ip = thread->stackFrames().front()->instructionPointer();
    Dl_info at{};
    Dl_info service{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(ip), &at), 0);
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&MSCrashes::generateTestCrash), &service), 0);
    EXPECT_EQ(at.dli_fbase, service.dli_fbase);
#if defined(__x86_64__) || defined(__i386__)
    const auto* code = reinterpret_cast<const unsigned char*>(ip);
    EXPECT_EQ(code[0], 0x0F);  // ud2
    EXPECT_EQ(code[1], 0x0B);
#endif
  }
  EXPECT_TRUE(found);
}

TEST_F(MSCrashesTest, TheTestCrashBeforeStartDoesNothing) {
  const auto child = runInChild([] {
    tellLogLines(MSLogLevel::Error);
    MSCrashes::generateTestCrash();
    tell("survived\n");
  });
  EXPECT_TRUE(child.exitedWith(0)) << "status " << child.status;
  EXPECT_TRUE(child.has("survived"));
  EXPECT_TRUE(
      child.has("Crashes service hasn't been started. You need to call [MSZerEvuzev start:YOUR_APP_SECRET "
                "withServices:LIST_OF_SERVICES] first."))
      << child.output;
  EXPECT_FALSE(engineReader().hasPendingCrashReport());
}

// The service's start opens none of the crash-time log buffer's 60 slot files; the crash-time
// save still leaves one file per slot (empty for a slot that holds no log), as the replay at the
// next start expects.
TEST_F(MSCrashesTest, TheLogBufferSlotFilesAreMadeByTheCrashTimeSaveNotAtStart) {
  const auto child = runInChild([] {
    const auto folder = MSUtility::zerEvuzevDirectoryURL() / MSCrashesUtil::logBufferDir();
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
      std::filesystem::remove(entry.path(), ignored);
    }
    const auto slotFiles = [&folder] {
      int count = 0;
      std::error_code error;
      for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().extension() == ".mscrasheslogbuffer") ++count;
      }
      return count;
    };
    const auto crashes = MSCrashes::sharedInstance();
    tell(("after start: " + std::to_string(slotFiles()) + "\n").c_str());
    ms_save_log_buffer();
    tell(("after save: " + std::to_string(slotFiles()) + "\n").c_str());
  });
  EXPECT_TRUE(child.exitedWith(0)) << "status " << child.status;
  EXPECT_TRUE(child.has("after start: 0")) << child.output;
  EXPECT_TRUE(child.has("after save: 60")) << child.output;
}

// Records the order of the set-up delegate's calls and what the engine was configured with.
class RecordingSetupDelegate : public MSCrashHandlerSetupDelegate {
 public:
  explicit RecordingSetupDelegate(bool answer) : answer_(answer) {}
  bool shouldEnableUncaughtExceptionHandler() override {
    tell("should\n");
    return answer_;
  }
  void willSetUpCrashHandlers() override {
    tell(MSCrashes::sharedInstance()->hxCrashReporter() ? "will: configured\n" : "will: not configured\n");
  }
  void didSetUpCrashHandlers() override {
    const auto& reporter = MSCrashes::sharedInstance()->hxCrashReporter();
    if (!reporter) {
      tell("did: not configured\n");
      return;
    }
    tell(reporter->config()->shouldRegisterUncaughtExceptionHandler() ? "did: hook 1\n" : "did: hook 0\n");
  }

 private:
  bool answer_;
};

// A delegate that implements none of the calls.
class SilentSetupDelegate : public MSCrashHandlerSetupDelegate {};

void tellEngineHook() {
  const auto& reporter = MSCrashes::sharedInstance()->hxCrashReporter();
  if (!reporter) {
    tell("engine: none\n");
    return;
  }
  tell(reporter->config()->shouldRegisterUncaughtExceptionHandler() ? "engine: hook 1\n" : "engine: hook 0\n");
}

TEST_F(MSCrashesTest, TheSetUpDelegateIsAskedThenToldAroundTheEngineSetUp) {
  const auto child = runInChild([] {
    const auto delegate = std::make_shared<RecordingSetupDelegate>(false);
    MSWrapperCrashesHelper::setCrashHandlerSetupDelegate(delegate);
    startWithCrashes();
    tellEngineHook();
  });
  ASSERT_TRUE(child.exitedWith(0)) << "status " << child.status;
  EXPECT_EQ(child.output, "should\nwill: not configured\ndid: hook 0\nengine: hook 0\n");
}

struct DefaultCase {
  const char* name;
  std::shared_ptr<MSCrashHandlerSetupDelegate> (*make)();
};

class SetUpDefaultsTest : public MSCrashesTest, public ::testing::WithParamInterface<DefaultCase> {};

// Without a delegate, or with one that implements nothing, the engine takes the hook.
TEST_P(SetUpDefaultsTest, TheEngineRegistersItsUncaughtExceptionHook) {
  const auto make = GetParam().make;
  const auto child = runInChild([make] {
    const auto delegate = make();
    if (delegate) MSWrapperCrashesHelper::setCrashHandlerSetupDelegate(delegate);
    startWithCrashes();
    tellEngineHook();
  });
  ASSERT_TRUE(child.exitedWith(0)) << "status " << child.status;
  EXPECT_EQ(child.output, "engine: hook 1\n");
}

INSTANTIATE_TEST_SUITE_P(Delegates, SetUpDefaultsTest,
                         ::testing::Values(DefaultCase{"None",
                                                       [] { return std::shared_ptr<MSCrashHandlerSetupDelegate>(); }},
                                           DefaultCase{"Silent",
                                                       [] {
                                                         return std::shared_ptr<MSCrashHandlerSetupDelegate>(
                                                             std::make_shared<SilentSetupDelegate>());
                                                       }},
                                           // Released before the service starts: as if none were set.
                                           DefaultCase{"Released",
                                                       [] {
                                                         MSWrapperCrashesHelper::setCrashHandlerSetupDelegate(
                                                             std::make_shared<RecordingSetupDelegate>(false));
                                                         return std::shared_ptr<MSCrashHandlerSetupDelegate>();
                                                       }}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// A chain the child calls on a thread named like the application's worker starter: the last
// calls a null callback. Exported, so that dladdr names them.
volatile int gCrashesChainSink;

extern "C" __attribute__((noinline, no_sanitize("address", "undefined"))) void crashes_chain_c(void (*callback)()) {
  callback();
  gCrashesChainSink = gCrashesChainSink + 3;
}
extern "C" __attribute__((noinline)) void crashes_chain_b(void (*callback)()) {
  crashes_chain_c(callback);
  gCrashesChainSink = gCrashesChainSink + 2;
}
extern "C" __attribute__((noinline)) void crashes_chain_a(void (*callback)()) {
  crashes_chain_b(callback);
  gCrashesChainSink = gCrashesChainSink + 1;
}

namespace {

// The crashed thread of the log the next launch sends, from the report the engine left.
std::shared_ptr<MSThread> crashedThreadOfPendingLog(std::shared_ptr<MSAppleErrorLog>* log) {
  const auto data = engineReader().loadPendingCrashReportData();
  if (!data) return nullptr;
  *log = MSErrorLogFormatter::errorLogFromCrashReportData(*data);
  if (!*log || !(*log)->threads || !(*log)->errorThreadId) return nullptr;
  for (const auto& thread : *(*log)->threads) {
    if (thread->threadId && *thread->threadId == *(*log)->errorThreadId) return thread;
  }
  return nullptr;
}

std::uint64_t frameAddress(const MSThread& thread, std::size_t index) {
  if (!thread.frames || index >= thread.frames->size() || !(*thread.frames)[index]->address) return 0;
  return std::stoull(*(*thread.frames)[index]->address, nullptr, 16);
}

}  // namespace

// A null callback called on the worker starter's thread: the log the next launch sends lists the
// null address, then the function that made the call and its callers, in order.
TEST_F(MSCrashesTest, ANullCallOnTheWorkerStarterThreadKeepsItsCallersInTheLogSent) {
  const auto child = runInChild([] {
    startWithCrashes();
    std::thread starter([] {
      pthread_setname_np(pthread_self(), "render-starter");
      crashes_chain_a(nullptr);
    });
    starter.join();
    tell("survived\n");
  });
  ASSERT_TRUE(child.killedBy(SIGSEGV)) << "status " << child.status << "\n" << child.output;
  std::shared_ptr<MSAppleErrorLog> log;
  const auto crashed = crashedThreadOfPendingLog(&log);
  ASSERT_TRUE(crashed) << "no crashed thread in the log sent";
  EXPECT_TRUE(log->isValid());
  ASSERT_TRUE(crashed->frames);
  ASSERT_GE(crashed->frames->size(), 4u);
  EXPECT_EQ(frameAddress(*crashed, 0), 0u);
  EXPECT_TRUE(crashes_test::returnAddressIsIn(frameAddress(*crashed, 1), reinterpret_cast<void*>(&crashes_chain_c)));
  EXPECT_TRUE(crashes_test::returnAddressIsIn(frameAddress(*crashed, 2), reinterpret_cast<void*>(&crashes_chain_b)));
  EXPECT_TRUE(crashes_test::returnAddressIsIn(frameAddress(*crashed, 3), reinterpret_cast<void*>(&crashes_chain_a)));
}

namespace {

int gSecondSignal = 0;

// Crash time, in the child's report writer: the process is sent a second fatal signal, then the
// threads are listed as the writer lists them.
bool signalAgainAndList(vx::thread_t* threads, std::size_t capacity, std::size_t* count) {
  kill(getpid(), gSecondSignal);
  return MShxcrash_async_task_threads(threads, capacity, count);
}

class SecondSignalTest : public MSCrashesTest, public ::testing::WithParamInterface<int> {};

}  // namespace

// A second fatal signal sent to the process while the crash report is written: the report the
// next launch sends is whole, and names the first crash.
TEST_P(SecondSignalTest, TheReportTheNextLaunchSendsIsWhole) {
  const int second = GetParam();
  const auto child = runInChild([second] {
    startWithCrashes();
    gSecondSignal = second;
    MShxcrash_log_writer_list_threads = signalAgainAndList;
    crashes_chain_a(nullptr);
    tell("survived\n");
  });
  ASSERT_TRUE(child.killedBy(SIGSEGV) || child.killedBy(second)) << "status " << child.status << "\n" << child.output;
  std::shared_ptr<MSAppleErrorLog> log;
  const auto crashed = crashedThreadOfPendingLog(&log);
  ASSERT_TRUE(crashed) << "no report, or no crashed thread in the log sent";
  EXPECT_TRUE(log->isValid());
  EXPECT_EQ(log->osExceptionType, "SIGSEGV");
  EXPECT_TRUE(crashes_test::returnAddressIsIn(frameAddress(*crashed, 1), reinterpret_cast<void*>(&crashes_chain_c)));
}

INSTANTIATE_TEST_SUITE_P(Signals, SecondSignalTest, ::testing::Values(SIGTERM, SIGQUIT, SIGABRT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           switch (info.param) {
                             case SIGTERM:
                               return std::string("SIGTERM");
                             case SIGQUIT:
                               return std::string("SIGQUIT");
                             case SIGABRT:
                               return std::string("SIGABRT");
                             default:
                               return std::string("SIGHUP");
                           }
                         });
