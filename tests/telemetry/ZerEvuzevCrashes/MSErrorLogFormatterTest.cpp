// Crash report to error log: real reports written by the engine in crashed children (a fault, an
// uncaught C++ exception through the crash service's handler), reports cut short or foreign, and
// the formatter's text rules.
#include "crash-engine/Reporter.h"
#include "telemetry/ZerEvuzev/Core/MSZerEvuzev.h"
#include "telemetry/ZerEvuzev/Model/MSArchiving.h"
#include "telemetry/ZerEvuzevCrashes/MSCrashesCXXExceptionHandler.h"
#include "telemetry/ZerEvuzevCrashes/MSErrorLogFormatter.h"
#include "telemetry/ZerEvuzevCrashes/MSWrapperExceptionManager.h"
#include "telemetry/ZerEvuzevCrashes/MSCrashesTestSupport.h"
#include "telemetry/support/MSTelemetryTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <thread>

// Kept out of line and with C linkage so that it owns its own symbol, which lets returnAddressIsIn
// match the first frame of the exception's recorded stack against this function's address.
extern "C" __attribute__((noinline)) void formatterTestThrow() { throw std::runtime_error("the palette is empty"); }

namespace {

using crashes_test::runInChild;

// Each test passes its own name, which is appended to the reporter's identifier; the segv and cxx
// reports use different names.
std::shared_ptr<MSHXCrashReporter> makeReporter(const std::string& name) {
  // Mach handling on and no symbolication, as the crash service configures the engine.
  return std::make_shared<MSHXCrashReporter>("com.vexelworks.crashes-test." + name, "1", std::nullopt,
                                             std::make_shared<MSHXCrashReporterConfig>(1, 0));
}

// Not null (the undefined-behaviour checks would stop a null write first), and never mapped.
volatile std::uintptr_t g_nowhere = 0x10;

// A report of a segmentation fault in a child, read by the parent.
std::vector<std::uint8_t> segfaultReport() {
  // The static initialiser runs once, so only the first caller forks a crashing child; later
  // callers reuse the same bytes and each gets its own copy, since the function returns the vector
  // by value.
  static const std::vector<std::uint8_t> bytes = [] {
    auto reporter = makeReporter("segv");
    // Removes any report left by an earlier run, so the data loaded below can only have come from
    // this child.
    std::filesystem::remove(reporter->crashReportPath());
    const auto child = runInChild([&reporter] {
      // The engine is enabled only in the child, so the parent's own signal handling stays as it
      // was while the child's handlers write the report before the process dies.
      reporter->enableCrashReporter();
      *reinterpret_cast<volatile int*>(g_nowhere) = 1;
    });
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a lambda that returns a value; a
    // child that survived leaves no report, and callers then see empty data.
    EXPECT_TRUE(child.killedBy(SIGSEGV));
    return reporter->loadPendingCrashReportData().value_or(std::vector<std::uint8_t>{});
  }();
  return bytes;
}

TEST(MSErrorLogFormatterTest, ARealFaultBecomesAValidErrorLog) {
  const auto data = segfaultReport();
  ASSERT_FALSE(data.empty());
  // A null error pointer: on failure the caller learns only that no report came back.
  auto report = MSHXCrashReport::makeWithData(data, nullptr);
  ASSERT_TRUE(report);
  auto log = MSErrorLogFormatter::errorLogFromCrashReport(*report);
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->isValid()) << log->serializeLogWithPrettyPrinting(true).value_or("");

  EXPECT_EQ(log->type, "appleError");
  EXPECT_EQ(log->errorId, report->uuidString());
  EXPECT_TRUE(log->fatal);
  EXPECT_EQ(log->osExceptionType, "SIGSEGV");
  EXPECT_EQ(log->osExceptionCode, "SEGV_MAPERR");
  // This is the value of g_nowhere, the address the child wrote to.
  EXPECT_EQ(log->osExceptionAddress, "0x10");
  // ELF images are recorded as x86-64 Mach code types.
  EXPECT_EQ(log->primaryArchitectureId, 0x1000007u);
  EXPECT_EQ(log->architectureVariantId, 3u);
  EXPECT_EQ(*log->processName, report->processInfo()->processName().value_or(""));
  EXPECT_GT(*log->processId, 0);
  // The child was forked from this test process, so its parent is this process.
  EXPECT_EQ(*log->parentProcessId, static_cast<std::int64_t>(getpid()));
  EXPECT_FALSE(log->exceptionType);
  EXPECT_FALSE(log->selectorRegisterValue);  // x86-64 registers have no selector register

  // The crash time has whole seconds in the report: the log's time ends in .999.
  const double seconds = std::chrono::duration<double>(log->timestamp->time_since_epoch()).count();
  EXPECT_NEAR(seconds - std::floor(seconds), 0.999, 1e-6);

  ASSERT_TRUE(log->threads);
  ASSERT_FALSE(log->threads->empty());
  bool sawCrashed = false;
  for (const auto& thread : *log->threads) {
    EXPECT_TRUE(thread->isValid());
    // The error thread id must match one of the listed threads, otherwise the log would point at a
    // thread it does not contain.
    if (*thread->threadId == *log->errorThreadId) sawCrashed = true;
    for (const auto& frame : *thread->frames) {
      ASSERT_TRUE(frame->address);
      EXPECT_EQ(frame->address->size(), 18u);  // "0x" and 16 digits
      ASSERT_TRUE(frame->code);
      EXPECT_NE(frame->code->find(" + "), std::string::npos);
    }
  }
  EXPECT_TRUE(sawCrashed);
  ASSERT_TRUE(log->registers);
  EXPECT_TRUE(log->registers->count("rip"));
  // The instruction pointer register uses the same 18-character form as the frame addresses.
  EXPECT_EQ(log->registers->at("rip").size(), 18u);

  ASSERT_TRUE(log->binaries);
  ASSERT_FALSE(log->binaries->empty());
  bool sawExecutable = false;
  std::uint64_t previousStart = 0;
  for (const auto& binary : *log->binaries) {
    EXPECT_TRUE(binary->isValid());
    EXPECT_EQ(binary->primaryArchitectureId, 0x1000007u);
    const std::uint64_t start = std::stoull(*binary->startAddress, nullptr, 16);
    // Binaries must be sorted by start address; equal starts are allowed.
    EXPECT_GE(start, previousStart);
    previousStart = start;
    // The test executable's file name must appear among the images, so the crashing program itself
    // is listed.
    if (*binary->name == "telemetry_crashes_MSErrorLogFormatterTest") sawExecutable = true;
  }
  EXPECT_TRUE(sawExecutable);

  // The log survives the log store's archive.
  MSRegisterCrashesArchivableClasses();
  auto back = MSUnarchiveObject<MSAppleErrorLog>(MSArchivedData(*log).value());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back.value()->isEqual(*log));

  // The summary is built from the same report; a null report yields no summary, as the last check
  // shows.
  auto summary = MSErrorLogFormatter::errorReportFromCrashReport(report);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->incidentIdentifier(), log->errorId);
  EXPECT_EQ(summary->signal(), "SIGSEGV");
  EXPECT_EQ(summary->appProcessIdentifier(), static_cast<std::uint64_t>(*log->processId));
  // The reporter key is the installation's id, not anything stored in the report.
  EXPECT_EQ(summary->reporterKey(), MSZerEvuzev::installId().uuidString());
  EXPECT_FALSE(MSErrorLogFormatter::errorReportFromCrashReport(nullptr));
}

TEST(MSErrorLogFormatterTest, AnUncaughtCxxExceptionCarriesItsTypeReasonAndThrowStack) {
  auto reporter = makeReporter("cxx");
  std::filesystem::remove(reporter->crashReportPath());
  const auto child = runInChild([&reporter] {
    reporter->enableCrashReporter();
    // The service's handler is added before the throw, so the uncaught exception's type, reason
    // and throw-time stack reach the report; the child is then expected to die by SIGABRT.
    MSCrashesUncaughtCXXExceptionHandlerManager::addCXXExceptionHandler(ms_cxx_exception_handler);
    std::thread([] { formatterTestThrow(); }).join();
  });
  EXPECT_TRUE(child.killedBy(SIGABRT));
  auto data = reporter->loadPendingCrashReportData();
  ASSERT_TRUE(data);
  auto report = MSHXCrashReport::makeWithData(*data, nullptr);
  ASSERT_TRUE(report);
  ASSERT_TRUE(report->hasExceptionInfo());
  ASSERT_TRUE(report->exceptionInfo()->stackFrames());
  // The first frame of the exception's stack lies in formatterTestThrow, so the stack was taken
  // where the exception was thrown and not where termination happened.
  EXPECT_TRUE(crashes_test::returnAddressIsIn(report->exceptionInfo()->stackFrames()->front()->instructionPointer(),
                                              reinterpret_cast<const void*>(&formatterTestThrow)));

  auto log = MSErrorLogFormatter::errorLogFromCrashReport(*report);
  EXPECT_TRUE(log->isValid());
  EXPECT_EQ(log->osExceptionType, "SIGABRT");
  EXPECT_EQ(log->exceptionType, "std::runtime_error");
  EXPECT_EQ(log->exceptionReason, "the palette is empty");
  std::shared_ptr<MSException> exception;
  for (const auto& thread : *log->threads) {
    if (*thread->threadId == *log->errorThreadId) exception = thread->exception;
  }
  ASSERT_TRUE(exception);
  EXPECT_TRUE(exception->isValid());
  EXPECT_EQ(exception->type, "std::runtime_error");
  EXPECT_EQ(exception->message, "the palette is empty");
  // Unlike the thread frames checked earlier, which all carry " + " code text, the first exception
  // frame carries no code text.
  EXPECT_FALSE(exception->frames->front()->code);
}

TEST(MSErrorLogFormatterTest, CutForeignAndEmptyReportsConvertToNothingWithAWarning) {
  const auto data = segfaultReport();
  // Ensures the report is long enough for the index 7 write and for the fractional cuts below to
  // fall inside the data.
  ASSERT_GT(data.size(), 64u);
  std::vector<std::vector<std::uint8_t>> inputs;
  for (std::size_t cut :
       {std::size_t{0}, std::size_t{1}, std::size_t{6}, std::size_t{7}, std::size_t{8}, std::size_t{9}, std::size_t{16},
        data.size() / 4, data.size() / 2, data.size() * 3 / 4, data.size() - 2, data.size() - 1}) {
    // Each input is a prefix of the whole report of the given length; a cut of 0 gives an empty
    // input and size minus 1 drops only the last byte.
    inputs.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(cut));
  }
  const std::string text = "not a crash report at all";
  inputs.emplace_back(text.begin(), text.end());
  std::vector<std::uint8_t> wrongVersion = data;
  // Only one byte at index 7 is changed and the length is kept, so this input must be rejected for
  // its content and not for being short.
  wrongVersion[7] = 99;
  inputs.push_back(wrongVersion);

  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // A new recorder for each input, so the count shows exactly one warning per rejected input,
    // never zero and never a repeat.
    MSLogRecorder recorder(MSLogLevel::Warning);
    EXPECT_FALSE(MSErrorLogFormatter::errorLogFromCrashReportData(inputs[i])) << "input " << i;
    EXPECT_EQ(recorder.count("Crash report found but couldn't parse it, discard the crash report: "), 1u)
        << "input " << i;
  }
  MSLogRecorder recorder(MSLogLevel::Warning);
  // The whole report still converts, which shows the failures above come from the changes made to
  // it.
  EXPECT_TRUE(MSErrorLogFormatter::errorLogFromCrashReportData(data));
}

struct PathCase {
  const char* path;
  const char* anonymized;
};

class AnonymizedPathTest : public ::testing::TestWithParam<PathCase> {};

// From the cases below, the user name under /Users or /home at the start of a path becomes USER;
// the same folders deeper in a path give an empty string; other paths and the empty path come back
// unchanged.
TEST_P(AnonymizedPathTest, UserFoldersAreHidden) {
  EXPECT_EQ(MSErrorLogFormatter::anonymizedPathFromPath(GetParam().path), GetParam().anonymized);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, AnonymizedPathTest,
    ::testing::Values(
        PathCase{"/Users/alice/Library/X.app/Contents/MacOS/X", "/Users/USER/Library/X.app/Contents/MacOS/X"},
        PathCase{"/private/Users/alice/x", ""}, PathCase{"/usr/lib/libSystem.B.dylib", "/usr/lib/libSystem.B.dylib"},
        PathCase{"/home/alice/bin/vexelworks", "/home/USER/bin/vexelworks"}, PathCase{"/home/alice/", "/home/USER/"},
        PathCase{"/mnt/home/alice/vexelworks", ""},
        PathCase{"/usr/lib/x86_64-linux-gnu/libc.so.6", "/usr/lib/x86_64-linux-gnu/libc.so.6"}, PathCase{"", ""}));

TEST(MSErrorLogFormatterTest, ImageKinds) {
  const std::string process = "/Applications/X.app/Contents/MacOS/X";
  // A path equal to the process path, or equal once "./" is resolved, is the executable; an image
  // inside another .app bundle counts as inside the bundle; a path missing on either side gives
  // Other.
  EXPECT_EQ(MSErrorLogFormatter::imageTypeForImagePath(process, process), MSImageKindProcessExecutable);
  EXPECT_EQ(MSErrorLogFormatter::imageTypeForImagePath("/Applications/X.app/Contents/MacOS/./X", process),
            MSImageKindProcessExecutable);
  EXPECT_EQ(
      MSErrorLogFormatter::imageTypeForImagePath("/Applications/Other.app/Contents/Frameworks/F.framework/F", process),
      MSImageKindInsideAppBundle);
  EXPECT_EQ(
      MSErrorLogFormatter::imageTypeForImagePath("/Applications/X.app/Contents/Frameworks/libswiftCore.dylib", process),
      MSImageKindOther);
  EXPECT_EQ(MSErrorLogFormatter::imageTypeForImagePath("/usr/lib/libc.so.6", process), MSImageKindOther);
  EXPECT_EQ(MSErrorLogFormatter::imageTypeForImagePath(std::nullopt, process), MSImageKindOther);
  EXPECT_EQ(MSErrorLogFormatter::imageTypeForImagePath(process, std::nullopt), MSImageKindOther);
}

TEST(MSErrorLogFormatterTest, AddressesAndCodeTypes) {
  // A 64-bit address is padded to 16 hex digits and a 32-bit one to 8.
  EXPECT_EQ(MSErrorLogFormatter::formatAddress(1, true), "0x0000000000000001");
  EXPECT_EQ(MSErrorLogFormatter::formatAddress(1, false), "0x00000001");
  // With the 64-bit flag off, a value that fits in 32 bits comes back unchanged.
  EXPECT_EQ(MSErrorLogFormatter::normalizeAddress(0xdeadbeef, false), 0xdeadbeefu);
  EXPECT_TRUE(MSErrorLogFormatter::isCodeType64bit(0x1000007));
  EXPECT_TRUE(MSErrorLogFormatter::isCodeType64bit(0x100000C));
  EXPECT_FALSE(MSErrorLogFormatter::isCodeType64bit(7));
  // A missing code type counts as not 64-bit.
  EXPECT_FALSE(MSErrorLogFormatter::isCodeType64bit(std::nullopt));
  // An image of size 0 or 1 ends at its start; its start touches it.
  EXPECT_TRUE(MSErrorLogFormatter::isBinaryWithStart(0x1000, 0x1000, {0x1000}));
  // For an image running from 0x1000 to 0x1fff, the addresses one below its start and one past its
  // end both fall outside it.
  EXPECT_FALSE(MSErrorLogFormatter::isBinaryWithStart(0x1000, 0x1fff, {0xfff, 0x2000}));
  EXPECT_EQ(MSErrorLogFormatter::uuidRefToString(std::nullopt), std::nullopt);
  std::array<std::uint8_t, 16> uuid{};
  uuid[0] = 0xab;
  // Bytes are written as uppercase hex in 8-4-4-4-12 groups, so a first byte of 0xab followed by
  // zeros gives "AB" and then zeros.
  EXPECT_EQ(MSErrorLogFormatter::uuidRefToString(uuid), "AB000000-0000-0000-0000-000000000000");
}

TEST(MSErrorLogFormatterTest, AWrapperExceptionOfTheIncidentJoinsTheLog) {
  const auto data = segfaultReport();
  auto report = MSHXCrashReport::makeWithData(data, nullptr);
  ASSERT_TRUE(report);
  MSWrapperException wrapper;
  wrapper.modelException = std::make_shared<MSException>();
  wrapper.modelException->type = "WrapperError";
  wrapper.modelException->frames = std::vector<std::shared_ptr<MSStackFrame>>{std::make_shared<MSStackFrame>()};
  // The wrapper exception is saved under the report's id before formatting, since the formatter
  // looks it up by that id.
  MSWrapperExceptionManager::saveWrapperException(wrapper, *report->uuidString());
  auto log = MSErrorLogFormatter::errorLogFromCrashReport(*report);
  ASSERT_TRUE(log->exception);
  EXPECT_EQ(log->exception->type, "WrapperError");
  // Deleting the saved wrapper exception keeps later tests clean, and the next check shows the log
  // then carries no exception.
  MSWrapperExceptionManager::deleteWrapperExceptionWithUUIDString(*report->uuidString());
  EXPECT_FALSE(MSErrorLogFormatter::errorLogFromCrashReport(*report)->exception);
}

}  // namespace
