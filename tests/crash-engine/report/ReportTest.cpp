// Decoding of hand-made report encodings: header checks, the required sections and fields, and
// what the decoder tolerates.
#include "crash-engine/report/CrashReportTestSupport.h"
#include "crash-engine/report/Report.h"
#include "crash-engine/report/ReportTextFormatter.h"

#include <gtest/gtest.h>

#include <functional>

using namespace crashtest;

namespace {

// Holds the encoding of each section of a report that decodes cleanly. A test edits one member and
// then calls build(), so each case differs from a valid report only by that edit.
struct Parts {
  // Field 1 is the OS, field 2 its version, field 3 the architecture, field 4 the timestamp in
  // seconds and field 5 the build string. DecodesEveryField reads them back as 0, "6.1.0", 1,
  // 1700000000 and "#1 SMP".
  Bytes systemInfo = cat({u(1, 0), s(2, "6.1.0"), u(3, 1), u(4, 1700000000), s(5, "#1 SMP")});
  // Fields 1, 2 and 3 are the app identifier, the app version and the marketing version. The
  // refusal cases drop field 1 or field 2 to get their two errors.
  Bytes appInfo = cat({s(1, "com.example.app"), s(2, "42"), s(3, "1.2")});
  // Unlike the keyed sections, threads and images carry their own len(3, ...) or len(4, ...)
  // wrapper, because a report can hold several of them and build() adds them as they are. This
  // thread has a frame at 0x1234, field 3 set so it reads back as crashed, and a register named
  // "rip".
  Bytes threads = len(3, cat({u(1, 0), len(2, u(3, 0x1234)), u(3, 1), len(4, cat({s(1, "rip"), u(2, 0x1234)}))}));
  // One image with base 0x400000 in field 1, size 0x1000 in field 2 and name "/bin/app" in field
  // 3. It also has a two-byte UUID that reads back as "00ab", and a code-type record whose field 1
  // comes back as the type encoding and field 2 as the type.
  Bytes images = len(4, cat({u(2, 0x1000), u(1, 0x400000), s(3, "/bin/app"), len(4, Bytes{0x00, 0xAB}),
                             len(5, cat({u(1, 1), u(2, 0x1000007), u(3, 3)}))}));
  // Field 1 is the signal name and field 2 its code; the refusal cases show both are required.
  Bytes signal = cat({s(1, "SIGSEGV"), s(2, "SEGV_MAPERR"), u(3, 0)});
  // Field 2 must be exactly 16 bytes; one byte fewer is refused.
  Bytes reportInfo = cat({u(1, 0), len(2, Bytes(16, 0x11))});
  // Raw bytes placed after the signal section. Tests add the optional sections here (5 exception,
  // 7 process, 8 machine) and the top-level counts 10 and 11.
  Bytes extra;

  // Sections go out as report info (9), system (1), application (2), threads, images, signal (6),
  // then extra. A cleared keyed section is left out whole instead of written empty, which is how
  // the refusal cases make a section missing. file() then adds what HeaderChecks edits: byte 0 is
  // checked as header and byte 7 as version.
  Bytes build() const {
    Bytes m;
    auto add = [&](const Bytes& b) { m.insert(m.end(), b.begin(), b.end()); };
    if (!reportInfo.empty()) add(len(9, reportInfo));
    if (!systemInfo.empty()) add(len(1, systemInfo));
    if (!appInfo.empty()) add(len(2, appInfo));
    add(threads);
    add(images);
    if (!signal.empty()) add(len(6, signal));
    add(extra);
    return file(m);
  }
};

// Turns a decode into one comparable string: "OK" on success, otherwise the error description. On
// failure it first checks that the error uses the reporter domain with code 2.
std::string decodeError(const Bytes& data) {
  vx::Error error;
  auto report = MSHXCrashReport::makeWithData(data, &error);
  if (report) return "OK";
  EXPECT_EQ(error.domain, "HXCrashReporterErrorDomain");
  EXPECT_EQ(error.code, 2);
  return error.description;
}

}  // namespace

TEST(CrashReportDecoderTest, HeaderChecks) {
  // Seven bytes are too short to hold a whole header.
  EXPECT_EQ(decodeError(Bytes{'h', 'x', 'c', 'r', 'a', 's', 'h'}), "Could not decode truncated crash log");
  // A valid header followed by no message counts as truncated, not as an empty report.
  EXPECT_EQ(decodeError(file({})), "Could not decode truncated crash log");
  Bytes foreign = Parts().build();
  // Changing only the first byte is enough to fail the header check.
  foreign[0] = 'X';
  EXPECT_EQ(decodeError(foreign), "Could not decode invalid crash log header");
  Bytes v2 = Parts().build();
  // Byte 7 holds the format version; any other value is refused, and the message names the number
  // that was read.
  v2[7] = 2;
  EXPECT_EQ(decodeError(v2), "Could not decode unsupported crash report version: 2");
  // Bytes after a valid header that do not decode as a message give the catch-all error, not a
  // section-specific one.
  EXPECT_EQ(decodeError(file(Bytes{0x0A, 0x50, 0x01})), "An unknown error occured decoding the crash report");
}

// Each case starts from a valid Parts and removes or breaks one required section or field. The
// decoder must then refuse with the message for exactly that piece.
TEST(CrashReportDecoderTest, RefusesIncompleteReports) {
  struct Case {
    const char* what;
    std::function<void(Parts&)> edit;
    const char* message;
  };
  const Case cases[] = {
      {"no system info", [](Parts& p) { p.systemInfo.clear(); }, "Crash report is missing System Information section"},
      {"no os version",
       [](Parts& p) {
         // The section stays present but lacks field 2, so the error names the version field
         // rather than the section.
         p.systemInfo = cat({u(3, 1), u(4, 5)});
       },
       "Crash report is missing System Information OS version field"},
      {"no app info", [](Parts& p) { p.appInfo.clear(); }, "Crash report is missing Application Information section"},
      {"no identifier", [](Parts& p) { p.appInfo = s(2, "1"); },
       "Crash report is missing Application Information app identifier field"},
      {"no version", [](Parts& p) { p.appInfo = s(1, "id"); },
       "Crash report is missing Application Information app version field"},
      {"no signal", [](Parts& p) { p.signal.clear(); }, "Crash report is missing Signal Information section"},
      {"no signal name",
       [](Parts& p) {
         // The signal section keeps its code and field 3 but has no name in field 1.
         p.signal = cat({s(2, "X"), u(3, 0)});
       },
       "Crash report is missing signal name field"},
      {"no signal code", [](Parts& p) { p.signal = s(1, "SIGABRT"); }, "Crash report is missing signal code field"},
      {"no threads", [](Parts& p) { p.threads.clear(); }, "Crash report is missing thread state information"},
      {"register without name",
       [](Parts& p) {
         // A thread whose only register record holds a value in field 2 and no name in field 1.
         p.threads = len(3, cat({u(1, 0), len(4, u(2, 1))}));
       },
       "Missing register name in register value"},
      {"no images", [](Parts& p) { p.images.clear(); }, "Crash report is missing binary image information"},
      {"image without name",
       [](Parts& p) {
         // The image has a base and a size but no name in field 3.
         p.images = len(4, cat({u(1, 1), u(2, 2)}));
       },
       "Missing image name in image record"},
      {"15-byte report uuid", [](Parts& p) { p.reportInfo = len(2, Bytes(15, 1)); },
       "Report UUID value is not a standard 16 bytes"},
      {"exception without name", [](Parts& p) { p.extra = len(5, s(2, "why")); },
       "Crash report is missing exception name field"},
      {"exception without reason", [](Parts& p) { p.extra = len(5, s(1, "E")); },
       "Crash report is missing exception reason field"},
  };
  // A fresh Parts for each case means one case's edit never leaks into the next. Streaming c.what
  // names the failing case.
  for (const auto& c : cases) {
    Parts parts;
    c.edit(parts);
    EXPECT_EQ(decodeError(parts.build()), c.message) << c.what;
  }
}

// Adds all three optional sections through extra and checks at least one field from each. A field
// read under the wrong key would show up here.
TEST(CrashReportDecoderTest, DecodesEveryField) {
  Parts parts;
  parts.extra =
      cat({len(5, cat({s(1, "NSRangeException"), s(2, "out of range"),
                       len(3, cat({u(3, 0x401000), len(6, cat({s(1, "_f"), u(2, 0x400ff0)}))}))})),
           len(7, cat({s(1, "app"), u(2, 77), s(3, "/bin/app"), s(4, "sh"), u(5, 1), u(6, 1), u(7, 1600000000)})),
           len(8, cat({s(1, "Board"), len(2, cat({u(1, 1), u(2, 7), u(3, 3)})), u(3, 4), u(4, 8)}))});
  vx::Error error;
  auto report = MSHXCrashReport::makeWithData(parts.build(), &error);
  ASSERT_TRUE(report) << error.description;
  EXPECT_EQ(report->systemInfo()->operatingSystem(), 0);
  EXPECT_EQ(report->systemInfo()->operatingSystemVersion(), "6.1.0");
  EXPECT_EQ(report->systemInfo()->operatingSystemBuild(), "#1 SMP");
  EXPECT_EQ(report->systemInfo()->architecture(), 1);
  // Field 4 holds whole seconds since the epoch.
  EXPECT_EQ(report->systemInfo()->timestamp(), MSHXCrashReportDate(std::chrono::seconds(1700000000)));
  EXPECT_EQ(report->applicationInfo()->applicationMarketingVersion(), "1.2");
  ASSERT_TRUE(report->hasProcessInfo());
  EXPECT_EQ(report->processInfo()->processID(), 77u);
  EXPECT_EQ(report->processInfo()->parentProcessName(), "sh");
  EXPECT_TRUE(report->processInfo()->native());
  ASSERT_TRUE(report->hasMachineInfo());
  EXPECT_EQ(report->machineInfo()->modelName(), "Board");
  EXPECT_EQ(report->machineInfo()->processorInfo()->type(), 7u);
  EXPECT_EQ(report->machineInfo()->logicalProcessorCount(), 8u);
  ASSERT_EQ(report->threads().size(), 1u);
  EXPECT_TRUE(report->threads()[0]->crashed());
  EXPECT_EQ(report->threads()[0]->stackFrames()[0]->instructionPointer(), 0x1234u);
  EXPECT_EQ(report->threads()[0]->registers()[0]->registerName(), "rip");
  ASSERT_EQ(report->images().size(), 1u);
  // The UUID bytes come back as lowercase hex, two digits per byte: 0x00, 0xAB gives "00ab".
  EXPECT_EQ(report->images()[0]->imageUUID(), "00ab");
  EXPECT_TRUE(report->images()[0]->hasImageUUID());
  EXPECT_EQ(report->images()[0]->codeType()->type(), 0x1000007u);
  EXPECT_EQ(report->images()[0]->codeType()->typeEncoding(), 1);
  ASSERT_TRUE(report->hasExceptionInfo());
  EXPECT_EQ(report->exceptionInfo()->exceptionName(), "NSRangeException");
  ASSERT_TRUE(report->exceptionInfo()->stackFrames());
  // The first frame of the exception's own backtrace has instruction pointer 0x401020. Its symbol
  // record holds the name in field 1 and the start address in field 2.
  const auto& symbol = (*report->exceptionInfo()->stackFrames())[0]->symbolInfo();
  ASSERT_TRUE(symbol);
  EXPECT_EQ(symbol->symbolName(), "_f");
  // No end-address field was written, so the end address reads back as 0.
  EXPECT_EQ(symbol->endAddress(), 0u);
  EXPECT_EQ(report->signalInfo()->code(), "SEGV_MAPERR");
  EXPECT_EQ(report->uuidString(), "11111111-1111-1111-1111-111111111111");
  // The signal section has no field 4 record, so there is no Mach exception info.
  EXPECT_FALSE(report->machExceptionInfo());
}

// Leaves out every optional field and checks that each reads back as absent or as a default, not
// as an error.
TEST(CrashReportDecoderTest, ToleratesMissingOptionalParts) {
  Parts parts;
  parts.reportInfo = u(1, 1);  // no uuid
  // No OS field 1, and a timestamp of 0.
  parts.systemInfo = cat({s(2, "1.0"), u(4, 0)});
  parts.threads = len(3, u(1, 0));  // a thread without frames, registers or flag
  parts.images = len(4, cat({u(1, 0x1000), s(3, "/lib/x.so")}));
  vx::Error error;
  auto report = MSHXCrashReport::makeWithData(parts.build(), &error);
  ASSERT_TRUE(report) << error.description;
  EXPECT_FALSE(report->uuidRef());
  // With no OS field the OS reads as 3, the value the formatter tests print as "Unknown (3)".
  EXPECT_EQ(report->systemInfo()->operatingSystem(), 3);
  // A zero timestamp gives no date at all rather than the epoch.
  EXPECT_FALSE(report->systemInfo()->timestamp());
  EXPECT_FALSE(report->hasMachineInfo());
  EXPECT_FALSE(report->hasProcessInfo());
  EXPECT_FALSE(report->hasExceptionInfo());
  EXPECT_TRUE(report->threads()[0]->stackFrames().empty());
  EXPECT_FALSE(report->images()[0]->hasImageUUID());
  EXPECT_FALSE(report->images()[0]->imageUUID());
  // No code-type record in the image means a null code type.
  EXPECT_FALSE(report->images()[0]->codeType());
  // A report that names nothing left out (as every report before the counts) left nothing out.
  EXPECT_EQ(report->threadsLeftOut(), 0u);
  EXPECT_EQ(report->imagesLeftOut(), 0u);
}

// The counts of threads and images the report had no room for, read back, and said in the text.
TEST(CrashReportDecoderTest, ReadsWhatWasLeftOut) {
  Parts parts;
  // Top-level fields 10 and 11 hold the counts of left-out threads and images.
  parts.extra = cat({u(10, 3), u(11, 1234)});
  vx::Error error;
  auto report = MSHXCrashReport::makeWithData(parts.build(), &error);
  ASSERT_TRUE(report) << error.description;
  EXPECT_EQ(report->threadsLeftOut(), 3u);
  EXPECT_EQ(report->imagesLeftOut(), 1234u);
  const std::string text = MSHXCrashReportTextFormatter::stringValueForCrashReport(*report, 0);
  // The formatter states each count as a sentence in the crash-log text.
  EXPECT_NE(text.find("(3 more threads left out: the report had no room for them)"), std::string::npos) << text;
  EXPECT_NE(text.find("(1234 more images left out: the report had no room for them)"), std::string::npos) << text;
}

// 255 Mach exception codes is the most the decoder accepts; one more fails the whole decode.
TEST(CrashReportDecoderTest, MachExceptionCodeLimit) {
  for (int count : {255, 256}) {
    Parts parts;
    // Field 1 of the Mach record, then one field 2 per code. The record goes at the end of the
    // signal section as field 4.
    Bytes mach = u(1, 1);
    // Writes codes 0 to count-1, so each code equals its index; with 255 codes the last is 254.
    for (int i = 0; i < count; ++i) mach = cat({mach, u(2, static_cast<std::uint64_t>(i))});
    parts.signal = cat({parts.signal, len(4, mach)});
    vx::Error error;
    auto report = MSHXCrashReport::makeWithData(parts.build(), &error);
    if (count == 255) {
      ASSERT_TRUE(report) << error.description;
      EXPECT_EQ(report->machExceptionInfo()->codes().size(), 255u);
      EXPECT_EQ(report->machExceptionInfo()->codes()[254], 254u);
    } else {
      EXPECT_FALSE(report);
      EXPECT_EQ(error.description, "Crash report includes too many Mach Exception codes");
    }
  }
}

// Field 1 is the base and field 2 the size, with an exclusive end. So a covers 0x1000 to 0x1FFF, b
// covers 0x1800 to 0x27FF and c covers 0x2000 to 0x20FF.
TEST(CrashReportDecoderTest, ImageForAddress) {
  Parts parts;
  parts.images =
      cat({len(4, cat({u(1, 0x1000), u(2, 0x1000), s(3, "a")})), len(4, cat({u(1, 0x1800), u(2, 0x1000), s(3, "b")})),
           len(4, cat({u(1, 0x2000), u(2, 0x100), s(3, "c")}))});
  // No error pointer is passed; this decode is expected to succeed.
  auto report = MSHXCrashReport::makeWithData(parts.build(), nullptr);
  ASSERT_TRUE(report);
  // 0xFFF lies below every image base.
  EXPECT_FALSE(report->imageForAddress(0xFFF));
  EXPECT_EQ(report->imageForAddress(0x1000)->imageName(), "a");
  EXPECT_EQ(report->imageForAddress(0x1900)->imageName(), "a");  // overlap: the earlier wins
  EXPECT_EQ(report->imageForAddress(0x2000)->imageName(), "b");  // end of a: the next that holds it
  // 0x2800 is the first address past b, and c already ended at 0x2100.
  EXPECT_FALSE(report->imageForAddress(0x2800));
}

namespace {

// Enum values the schema does not name are kept as the numbers on the wire (never read as the
// enum type), and timestamps beyond what a date can hold leave the date out instead of
// overflowing; the rest of the report decodes.
TEST(CrashReportDecoderTest, OutOfRangeEnumsStayRawAndOverflowingTimestampsAreLeftOut) {
  // Each row sets raw wire values for the OS, the architecture, the system timestamp, the process
  // start time and the code-type encoding, with the values expected back.
  struct Case {
    const char* name;
    std::uint64_t operatingSystem;
    std::uint64_t architecture;
    std::uint64_t timestamp;
    std::uint64_t startTime;
    std::uint64_t encoding;
    int expectedOs;
    int expectedArch;
    bool hasTimestamp;
    bool hasStartTime;
    int expectedEncoding;
  };
  const std::uint64_t minusOne = ~std::uint64_t{0};  // -1 as a 64-bit varint
  // In the "negative values" row, minusOne reads back as -1 for each enum. As a timestamp it
  // becomes -1 second, one second before the epoch, and is kept.
  const Case cases[] = {
      {"in range", 1, 1, 1700000000, 1699999000, 1, 1, 1, true, true, 1},
      {"unnamed values", 77, 4000, 1700000000, 1, 9, 77, 4000, true, true, 9},
      {"negative values", minusOne, minusOne, minusOne, 5, minusOne, -1, -1, true, true, -1},
      {"largest timestamps", 0, 0, 0x7fffffffffffffffull, 0xffffffffffffffffull, 0, 0, 0, false, false, 0},
      {"smallest timestamp", 0, 0, 0x8000000000000000ull, 0x8000000000000000ull, 0, 0, 0, false, false, 0},
      {"just beyond the date", 0, 0, 9300000000000ull, 9300000000000ull, 0, 0, 0, false, false, 0},
  };
  for (const Case& c : cases) {
    // Names the row in every failure reported below it.
    SCOPED_TRACE(c.name);
    Parts parts;
    parts.systemInfo =
        cat({u(1, c.operatingSystem), s(2, "6.1.0"), u(3, c.architecture), u(4, c.timestamp), s(5, "#1 SMP")});
    // Unlike the default image in Parts, this one has no UUID record, only the code type under
    // test.
    parts.images = len(4, cat({u(2, 0x1000), u(1, 0x400000), s(3, "/bin/app"),
                               len(5, cat({u(1, c.encoding), u(2, 0x1000007), u(3, 3)}))}));
    // A process record with no path or parent name, just enough to carry the start time in field
    // 7.
    parts.extra = len(7, cat({s(1, "app"), u(2, 77), u(5, 1), u(6, 1), u(7, c.startTime)}));
    vx::Error error;
    auto report = MSHXCrashReport::makeWithData(parts.build(), &error);
    ASSERT_NE(report, nullptr) << error.description;
    EXPECT_EQ(report->systemInfo()->operatingSystem(), c.expectedOs);
    EXPECT_EQ(report->systemInfo()->architecture(), c.expectedArch);
    EXPECT_EQ(report->systemInfo()->timestamp().has_value(), c.hasTimestamp);
    ASSERT_TRUE(report->hasProcessInfo());
    EXPECT_EQ(report->processInfo()->processStartTime().has_value(), c.hasStartTime);
    ASSERT_EQ(report->images().size(), 1u);
    ASSERT_NE(report->images()[0]->codeType(), nullptr);
    EXPECT_EQ(report->images()[0]->codeType()->typeEncoding(), c.expectedEncoding);
    // The crash-log text names what it knows and goes on past what it does not.
    EXPECT_NE(MSHXCrashReportTextFormatter::stringValueForCrashReport(*report, 0).find("Report Version:"),
              std::string::npos);
    // A kept timestamp must equal the wire value taken as a signed count of seconds, so minusOne
    // must give -1.
    if (c.hasTimestamp) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(report->systemInfo()->timestamp()->time_since_epoch())
                    .count(),
                static_cast<std::int64_t>(c.timestamp));
    }
  }
}

}  // namespace
