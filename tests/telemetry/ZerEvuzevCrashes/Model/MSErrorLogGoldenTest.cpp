// The exact JSON text, archive bytes and validity of every error-log model class - with every
// field set, with none, and with a set nested object that is itself not valid - pinned against
// MSErrorLogGolden.txt. Crash reports stored on disk and the ingestion service depend on these
// bytes; the record format and file layout are those of the log model's golden test.
//
// To record the file again after an intended format change: VX_WRITE_MODEL_GOLDEN=1 <this test>.
#include "telemetry/ZerEvuzev/Model/MSArchiving.h"
#include "telemetry/ZerEvuzevCrashes/Model/MSErrorLogs.h"
#include "telemetry/ZerEvuzevCrashes/Model/MSWrapperException.h"
#include "telemetry/support/MSGoldenRecords.h"
#include "telemetry/support/MSTelemetryTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

namespace {

using namespace std::chrono_literals;

// Whole seconds plus 5 ms, so the recorded JSON and archive must keep the sub-second part.
const vx::Date kLaunchTime = vx::Date(std::chrono::seconds(1'699'999'000)) + 5ms;

using Frames = std::vector<std::shared_ptr<MSStackFrame>>;

// Every frame field is set. The same helper feeds every frame list, so nested lists repeat
// identical frames.
std::shared_ptr<MSStackFrame> fullFrame() {
  auto frame = std::make_shared<MSStackFrame>();
  frame->address = "0x0000000000001000";
  frame->code = "main + 4";
  frame->frameClassName = "Widget";
  frame->methodName = "draw";
  frame->lineNumber = 42;
  frame->fileName = "widget.cpp";
  return frame;
}

// Nests one inner exception that has its own frame. The message holds quotes, a slash and
// non-ASCII bytes, so the record pins how the JSON text escapes them.
std::shared_ptr<MSException> fullException() {
  auto inner = std::make_shared<MSException>();
  inner->type = "std::bad_alloc";
  inner->frames = Frames{fullFrame()};
  auto exception = std::make_shared<MSException>();
  exception->type = "std::runtime_error";
  exception->message = "gone \"away\"/\xc3\xa9";
  exception->stackTrace = "trace";
  exception->wrapperSdkName = "wrapper.sdk";
  exception->frames = Frames{fullFrame(), fullFrame()};
  exception->innerExceptions = std::vector<std::shared_ptr<MSException>>{inner};
  return exception;
}

// Set, but without the frames its validity asks for.
std::shared_ptr<MSException> invalidException() {
  auto exception = std::make_shared<MSException>();
  exception->type = "std::logic_error";
  return exception;
}

// Carries a frame and a full exception, so a thread record covers both kinds of nesting.
std::shared_ptr<MSThread> fullThread() {
  auto thread = std::make_shared<MSThread>();
  thread->threadId = 7;
  thread->name = "main";
  thread->frames = Frames{fullFrame()};
  thread->exception = fullException();
  return thread;
}

std::shared_ptr<MSBinary> fullBinary() {
  auto binary = std::make_shared<MSBinary>();
  binary->binaryId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  binary->startAddress = "0x1000";
  binary->endAddress = "0x2000";
  binary->name = "app";
  binary->path = "/usr/bin/app";
  binary->architecture = "x86_64";
  // Above the signed range: archived by its bit pattern.
  binary->primaryArchitectureId = 0x8000000000000007ULL;
  binary->architectureVariantId = 3;
  return binary;
}

// Adds the shared base fields with the test device and hands back the same pointer, typed as T.
template <class T>
std::shared_ptr<T> withBase(std::shared_ptr<T> log) {
  return MSWithGoldenBase(std::move(log), MSTestDevice());
}

// The base is applied first, then the fields every error log shares. std::map keeps the properties
// sorted as a, b whatever order they are written in.
template <class T>
std::shared_ptr<T> withErrorBase(std::shared_ptr<T> log) {
  // The returned pointer is dropped. The base fields have to land on the object that this copy of
  // `log` shares.
  withBase(log);
  log->properties = std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}};
  log->errorId = "error-1";
  log->processId = 123;
  log->processName = "app";
  log->parentProcessId = 1;
  log->parentProcessName = "launchd";
  log->errorThreadId = 7;
  log->errorThreadName = "main";
  log->fatal = true;
  log->appLaunchTimestamp = kLaunchTime;
  log->architecture = "x86_64";
  return log;
}

std::shared_ptr<MSAppleErrorLog> fullAppleLog() {
  auto log = withErrorBase(std::make_shared<MSAppleErrorLog>());
  // All bits set and zero, the two ends of the unsigned range, as opposed to the binary's single
  // high bit.
  log->primaryArchitectureId = 0xFFFFFFFFFFFFFFFFULL;
  log->architectureVariantId = 0;
  log->applicationPath = "/usr/bin/app";
  log->osExceptionType = "SIGSEGV";
  log->osExceptionCode = "SEGV_MAPERR";
  log->osExceptionAddress = "0x0";
  log->exceptionType = "std::runtime_error";
  log->exceptionReason = "gone";
  log->selectorRegisterValue = "sel";
  log->threads = std::vector<std::shared_ptr<MSThread>>{fullThread()};
  log->binaries = std::vector<std::shared_ptr<MSBinary>>{fullBinary()};
  log->registers = std::map<std::string, std::string>{{"rip", "0x1000"}, {"rax", "0x0"}};
  log->exception = fullException();
  return log;
}

// The data mixes a zero byte, high bytes and a letter, so the JSON text and the archive must both
// carry arbitrary bytes.
std::shared_ptr<MSErrorAttachmentLog> fullAttachment() {
  auto log = withBase(std::make_shared<MSErrorAttachmentLog>());
  log->attachmentId = "attachment-1";
  log->errorId = "error-1";
  log->contentType = "application/octet-stream";
  log->filename = "dump.bin";
  log->data = vx::Bytes{0x00, 0xFF, 0xC3, 0x28, 'a'};
  return log;
}

using Make = std::function<std::shared_ptr<MSSerializableObject>()>;

// One recorded entry; its key in the golden file is the name and the variant joined by a space.
struct GoldenCase {
  // Must equal the className() of the decoded object, which the round-trip test checks.
  std::string name;     // the class
  std::string variant;  // "full", "empty" or what else the object shows
  Make make;
  // For classes whose isEqual holds only for the very same object. Their round trip is compared by
  // record instead, and they are left out of the empty-versus-full test.
  bool equalByIdentity = false;
  // A list holding a null element archives it as null, which does not read back as a model.
  bool readsBack = true;
};

// The trailing positional values fill equalByIdentity and then readsBack. Each name and variant
// pair must be unique, since a repeated key would overwrite an earlier entry in the map of
// records.
std::vector<GoldenCase> goldenCases() {
  return {
      {"MSStackFrame", "full", [] { return fullFrame(); }},
      {"MSStackFrame", "empty", MSGoldenNone<MSStackFrame>()},
      {"MSException", "full", [] { return fullException(); }},
      {"MSException", "empty", MSGoldenNone<MSException>()},
      {"MSException", "invalid-inner",
       [] {
         // The outer exception is full, but its only inner exception lacks frames. The record pins
         // the validity of the outer exception when something nested in it is invalid.
         auto exception = fullException();
         exception->innerExceptions = std::vector<std::shared_ptr<MSException>>{invalidException()};
         return exception;
       }},
      {"MSException", "null-element",
       [] {
         // Null elements in both the frame list and the inner list. The false, false below mark
         // that archiving works but unarchiving must fail.
         auto exception = fullException();
         exception->frames = Frames{fullFrame(), nullptr};
         exception->innerExceptions = std::vector<std::shared_ptr<MSException>>{nullptr};
         return exception;
       },
       false, false},
      {"MSException", "no-frames",
       [] {
         auto exception = fullException();
         // An empty but set frame list, unlike the thread case below, which unsets it.
         exception->frames = Frames{};
         return exception;
       }},
      {"MSThread", "full", [] { return fullThread(); }},
      {"MSThread", "empty", MSGoldenNone<MSThread>()},
      {"MSThread", "invalid-exception",
       [] {
         auto thread = fullThread();
         thread->exception = invalidException();
         return thread;
       }},
      {"MSThread", "no-frames",
       [] {
         auto thread = fullThread();
         // Frames are unset rather than emptied, so the record shows how an absent list is
         // written.
         thread->frames.reset();
         return thread;
       }},
      {"MSBinary", "full", [] { return fullBinary(); }},
      {"MSBinary", "empty", MSGoldenNone<MSBinary>()},
      {"MSAbstractErrorLog", "full", [] { return withErrorBase(std::make_shared<MSAbstractErrorLog>()); }},
      {"MSAbstractErrorLog", "empty", MSGoldenNone<MSAbstractErrorLog>()},
      {"MSAppleErrorLog", "full", [] { return fullAppleLog(); }},
      {"MSAppleErrorLog", "empty", MSGoldenNone<MSAppleErrorLog>()},
      {"MSAppleErrorLog", "invalid-nested",
       [] {
         // Three nested defects at once, with the rest of the log full: a thread with no frames, a
         // binary without a path, and an exception without frames.
         auto log = fullAppleLog();
         auto thread = fullThread();
         thread->frames = Frames{};
         auto binary = fullBinary();
         binary->path.reset();
         log->threads = std::vector<std::shared_ptr<MSThread>>{thread};
         log->binaries = std::vector<std::shared_ptr<MSBinary>>{binary};
         log->exception = invalidException();
         return log;
       }},
      {"MSHandledErrorLog", "full",
       [] {
         auto log = withBase(std::make_shared<MSHandledErrorLog>());
         log->errorId = "error-2";
         log->exception = fullException();
         return log;
       }},
      {"MSHandledErrorLog", "empty", MSGoldenNone<MSHandledErrorLog>()},
      {"MSHandledErrorLog", "invalid-exception",
       [] {
         // A handled log whose only defect is its exception.
         auto log = withBase(std::make_shared<MSHandledErrorLog>());
         log->errorId = "error-2";
         log->exception = invalidException();
         return log;
       }},
      {"MSErrorAttachmentLog", "full", [] { return fullAttachment(); }},
      {"MSErrorAttachmentLog", "empty",
       [] {
         // Every field unset, the random attachment id included.
         auto log = std::make_shared<MSErrorAttachmentLog>();
         log->attachmentId.reset();
         // The type is also filled in by default, so it is unset as well to get a truly empty
         // record.
         log->type.reset();
         return log;
       }},
      {"MSErrorAttachmentLog", "empty-data",
       [] {
         // Data that is set but zero bytes long, and no file name, so the record shows an empty
         // payload apart from an absent one.
         auto log = fullAttachment();
         log->data = vx::Bytes{};
         log->filename.reset();
         return log;
       }},
      {"MSWrapperException", "full",
       [] {
         auto wrapper = std::make_shared<MSWrapperException>();
         wrapper->modelException = fullException();
         wrapper->processId = 4321;
         // Exception data starting with braces and then a zero and a high byte, so the bytes must
         // pass through unchanged.
         wrapper->exceptionData = vx::Bytes{'{', '}', 0x00, 0x80};
         return wrapper;
       },
       true},
      {"MSWrapperException", "empty", MSGoldenNone<MSWrapperException>(), true},
  };
}

// The path comes from a build-time macro, so a recording overwrites the checked-in file.
std::filesystem::path goldenPath() { return VX_ERROR_LOG_GOLDEN_FILE; }

class MSErrorLogGoldenTest : public ::testing::Test {
 protected:
  // Registration is needed before any archive can be decoded back into these classes.
  void SetUp() override { MSRegisterCrashesArchivableClasses(); }
};

// Builds every record and compares it with the file. When recording is asked for, it writes the
// file and skips the comparison.
TEST_F(MSErrorLogGoldenTest, JsonArchiveAndValidityMatchTheRecordedBytes) {
  std::map<std::string, std::string> current;
  for (const auto& c : goldenCases()) current[c.name + " " + c.variant] = MSGoldenRecord(*c.make());
  if (MSGoldenRecordingRequested()) {
    ASSERT_TRUE(MSWriteGoldenRecords(goldenPath(), current));
    GTEST_SKIP() << "recorded " << current.size() << " entries in " << goldenPath();
  }
  MSExpectGoldenRecords(goldenPath(), current);
}

// Each case is archived, decoded as the common base type, and checked to come back as the same
// class with the same record.
TEST_F(MSErrorLogGoldenTest, RecordedArchivesReadBackEqualAndArchiveToTheSameBytes) {
  for (const auto& c : goldenCases()) {
    const std::string label = c.name + " " + c.variant;
    const auto original = c.make();
    auto data = MSArchivedData(*original);
    ASSERT_TRUE(data) << label;
    auto decoded = MSUnarchiveObject<MSSerializableObject>(*data);
    // Null elements make decoding fail; that failure is the expected result here.
    if (!c.readsBack) {
      EXPECT_FALSE(decoded) << label;
      continue;
    }
    ASSERT_TRUE(decoded) << label << ": " << decoded.error();
    EXPECT_EQ(decoded.value()->className(), c.name);
    EXPECT_EQ(MSGoldenRecord(*decoded.value()), MSGoldenRecord(*original)) << label;
    // These compare equal only to themselves, so the decoded copy must differ while the original
    // still equals itself.
    if (c.equalByIdentity) {
      EXPECT_FALSE(decoded.value()->isEqual(*original)) << label;
      EXPECT_TRUE(original->isEqual(*original)) << label;
      continue;
    }
    // Equality is checked both ways and the hashes must agree, which keeps isEqual and hash
    // consistent after a round trip.
    EXPECT_TRUE(decoded.value()->isEqual(*original)) << label;
    EXPECT_TRUE(original->isEqual(*decoded.value())) << label;
    EXPECT_EQ(decoded.value()->hash(), original->hash()) << label;
  }
}

// A full object never equals an empty one; empty objects equal each other and hash alike.
TEST_F(MSErrorLogGoldenTest, EmptyAndFullObjectsDiffer) {
  // The empty maker of each class, keyed by class name. Identity-compared classes are skipped
  // because fresh objects would never equal one another.
  std::map<std::string, Make> empties;
  for (const auto& c : goldenCases()) {
    if (c.variant == "empty" && !c.equalByIdentity) empties[c.name] = c.make;
  }
  for (const auto& c : goldenCases()) {
    if (c.variant != "full" || c.equalByIdentity) continue;
    // at() throws if a class has a full case but no empty one, so adding a class means adding
    // both.
    const auto& empty = empties.at(c.name);
    // Each call to make() builds a fresh object, so these checks compare separate instances rather
    // than one object with itself.
    EXPECT_FALSE(c.make()->isEqual(*empty())) << c.name;
    EXPECT_FALSE(empty()->isEqual(*c.make())) << c.name;
    EXPECT_TRUE(c.make()->isEqual(*c.make())) << c.name;
    EXPECT_TRUE(empty()->isEqual(*empty())) << c.name;
    EXPECT_EQ(empty()->hash(), empty()->hash()) << c.name;
    EXPECT_EQ(c.make()->hash(), c.make()->hash()) << c.name;
  }
}

}  // namespace
