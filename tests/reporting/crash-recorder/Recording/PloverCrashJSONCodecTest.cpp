/*
 * Covers the callback-driven JSON decoder and the streaming encoder that writes crash reports.
 * Decoding runs through JSONRecorder, which passes text and a scratch area to the decoder and
 * records each callback as an event string. Encoding runs through a PloverCrashJSONEncodeContext
 * that sends every byte to JSONSink::add, starting with beginEncode, opening and filling
 * containers in nesting order, and finishing with endEncode, which closes whatever is still open.
 * The two halves meet in addJSONElement and addJSONFromFile. These decode JSON and re-emit it into
 * an open encode, optionally closing unfinished containers so cut files still yield balanced
 * output.
 */
#include "reporting/crash-recorder/Recording/PloverCrashJSONCodec.h"

#include "reporting/crash-recorder/JSONTestSupport.h"
#include "reporting/crash-recorder/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>

namespace {

// A result of 0 means success, and events joins the recorded callbacks with " | ".
struct DecodeCase {
  const char* json;
  int result;
  const char* events;  // recorded callbacks, checked on success
};

TEST(PloverCrashJSONDecoderTest, Table) {
  // Behaviours the rows pin down: a bare number at the top is incomplete, while a top-level string
  // is accepted. Commas between elements are optional and a trailing comma is accepted, but two in
  // a row are invalid. Text after the top container is ignored. -0 becomes integer 0, and integers
  // beyond the int64 range become floats. Surrogate escapes must come as a high and low pair.
  const DecodeCase cases[] = {
      {"7", PloverCrashJSON_ERROR_INCOMPLETE, ""},
      {"[7]", 0, "[ | int 7 | end"},
      {" \t\n[ 7 ]", 0, "[ | int 7 | end"},
      {"-a", PloverCrashJSON_ERROR_INVALID_CHARACTER, ""},
      {"[-a]", PloverCrashJSON_ERROR_INVALID_CHARACTER, ""},
      {"[-7, 0, -0]", 0, "[ | int -7 | int 0 | int 0 | end"},
      {"[1.5e3]", 0, "[ | float 1500 | end"},
      {"[-2.5E-3, 1e+2]", 0, "[ | float -0.0025 | float 100 | end"},
      {"[9223372036854775807]", 0, "[ | int 9223372036854775807 | end"},
      {"[-9223372036854775808]", 0, "[ | int -9223372036854775808 | end"},
      {"[9223372036854775808]", 0, "[ | float 9.223372036854776e+18 | end"},
      {"[-9223372036854775809]", 0, "[ | float -9.223372036854776e+18 | end"},
      {"[18446744073709551616]", 0, "[ | float 1.8446744073709552e+19 | end"},
      {"[123456789012345678901234567890]", 0, "[ | float 1.2345678901234568e+29 | end"},
      {"[1.]", PloverCrashJSON_ERROR_INVALID_CHARACTER, ""},
      {"[1e]", PloverCrashJSON_ERROR_INVALID_CHARACTER, ""},
      {"[1.2.3]", PloverCrashJSON_ERROR_INVALID_CHARACTER, ""},
      {"[1.5", PloverCrashJSON_ERROR_INCOMPLETE, ""},
      {"[true,false,null]", 0, "[ | true | false | null | end"},
      {"[tru]", PloverCrashJSON_ERROR_INVALID_CHARACTER, ""},
      {"[tr", PloverCrashJSON_ERROR_INCOMPLETE, ""},
      {"[nul", PloverCrashJSON_ERROR_INCOMPLETE, ""},
      {"{\"a\":1,\"b\":{\"c\":[\"d\"]}}", 0, "{ | a: int 1 | b: { | c: [ | string d | end | end | end"},
      {"{\"a\" 1}", PloverCrashJSON_ERROR_INVALID_CHARACTER, ""},
      {"{a:1}", PloverCrashJSON_ERROR_INVALID_CHARACTER, ""},
      {"{\"a\":1 \"b\":2}", 0, "{ | a: int 1 | b: int 2 | end"},
      {"[1 2,3]", 0, "[ | int 1 | int 2 | int 3 | end"},
      {"[1,,2]", PloverCrashJSON_ERROR_INVALID_CHARACTER, ""},
      {"[1,]", 0, "[ | int 1 | end"},
      {"{]", PloverCrashJSON_ERROR_INVALID_CHARACTER, ""},
      {"[}", PloverCrashJSON_ERROR_INVALID_CHARACTER, ""},
      {"{", PloverCrashJSON_ERROR_INCOMPLETE, ""},
      {"[1,", PloverCrashJSON_ERROR_INCOMPLETE, ""},
      {"", PloverCrashJSON_ERROR_INCOMPLETE, ""},
      {"   ", PloverCrashJSON_ERROR_INCOMPLETE, ""},
      {"x", PloverCrashJSON_ERROR_INVALID_CHARACTER, ""},
      {"[1] trailing ignored", 0, "[ | int 1 | end"},
      {"\"top\"", 0, "string top"},
      // Strings and escapes.
      {"[\"\\ud83d\\ude00\"]", 0, "[ | string \xf0\x9f\x98\x80 | end"},
      {"[\"\\u00e9\\u20AC/\\/\"]", 0, "[ | string \xc3\xa9\xe2\x82\xac// | end"},
      {"[\"\\\"\\\\\\b\\f\\n\\r\\t\"]", 0, "[ | string \"\\\b\f\n\r\t | end"},
      {"[\"\\ude00\"]", PloverCrashJSON_ERROR_INVALID_CHARACTER, ""},
      {"[\"\\ud83d\"]", PloverCrashJSON_ERROR_INCOMPLETE, ""},
      {"[\"\\ud83dxxxxxx\"]", PloverCrashJSON_ERROR_INVALID_CHARACTER, ""},
      {"[\"\\ud83d\\u0041\"]", PloverCrashJSON_ERROR_INVALID_CHARACTER, ""},
      {"[\"\\ud83d\\ud83d\"]", PloverCrashJSON_ERROR_INVALID_CHARACTER, ""},
      {"[\"\\u12\"]", PloverCrashJSON_ERROR_INCOMPLETE, ""},
      {"[\"\\uzzzz\"]", PloverCrashJSON_ERROR_INVALID_CHARACTER, ""},
      {"[\"\\q\"]", PloverCrashJSON_ERROR_INVALID_CHARACTER, ""},
      {"[\"abc", PloverCrashJSON_ERROR_INCOMPLETE, ""},
      {"[\"abc\\\"]", PloverCrashJSON_ERROR_INCOMPLETE, ""},
      {"[\"ends in backslash\\", PloverCrashJSON_ERROR_INCOMPLETE, ""},
  };
  // Each row gets a fresh recorder. endData fires exactly once on success and never on error.
  for (const DecodeCase& c : cases) {
    JSONRecorder recorder;
    const int result = recorder.decode(c.json);
    EXPECT_EQ(result, c.result) << c.json;
    if (c.result == 0) {
      EXPECT_EQ(recorder.joined(), c.events) << c.json;
      EXPECT_EQ(recorder.endDataCalls, 1) << c.json;
    } else {
      EXPECT_EQ(recorder.endDataCalls, 0) << c.json;
    }
  }
}

TEST(PloverCrashJSONDecoderTest, ErrorOffsetPointsAtTheProblem) {
  JSONRecorder recorder;
  int offset = -1;
  // The second argument is the scratch size. The offset receives the byte position of the fault, 4
  // for the x in [1, x].
  EXPECT_EQ(recorder.decode("[1, x]", 1000, &offset), PloverCrashJSON_ERROR_INVALID_CHARACTER);
  EXPECT_EQ(offset, 4);
  EXPECT_EQ(recorder.decode("{\"a\":[1,2", 1000, &offset), PloverCrashJSON_ERROR_INCOMPLETE);
  EXPECT_EQ(offset, 8);  // at the number the data ended in
}

TEST(PloverCrashJSONDecoderTest, ScratchAreasBoundNamesAndStrings) {
  // 40 bytes: names get 10 (9 characters and the zero), strings and numbers 30.
  JSONRecorder recorder;
  // A 9-character name fits its 10 bytes, while 10 characters need 11 and fail. Strings hold up to
  // 29 characters, and a 42-character number also overflows the 30-byte area.
  EXPECT_EQ(recorder.decode("{\"123456789\":1}", 40), 0);
  EXPECT_EQ(recorder.decode("{\"1234567890\":1}", 40), PloverCrashJSON_ERROR_DATA_TOO_LONG);
  EXPECT_EQ(recorder.decode("[\"" + std::string(29, 's') + "\"]", 40), 0);
  EXPECT_EQ(recorder.decode("[\"" + std::string(30, 's') + "\"]", 40), PloverCrashJSON_ERROR_DATA_TOO_LONG);
  EXPECT_EQ(recorder.decode("[1." + std::string(40, '5') + "]", 40), PloverCrashJSON_ERROR_DATA_TOO_LONG);
}

// Digit runs of any length neither wrap nor overflow: they become floating point.
TEST(PloverCrashJSONDecoderTest, LongDigitRunsStayDefined) {
  JSONRecorder recorder;
  const std::string digits(300, '9');
  // 300 nines round to 1e+300 and keep their sign.
  ASSERT_EQ(recorder.decode("[" + digits + ", -" + digits + "]", 2000), 0);
  EXPECT_EQ(recorder.joined(), "[ | float 1e+300 | float -1e+300 | end");
  recorder.events.clear();
  // 400 nines exceed the double range and decode as inf, not as an error.
  ASSERT_EQ(recorder.decode("[" + std::string(400, '9') + "]", 2000), 0);
  EXPECT_EQ(recorder.joined(), "[ | float inf | end");
}

TEST(PloverCrashJSONDecoderTest, DeepNestingIsAnErrorNotAStackOverflow) {
  JSONRecorder recorder;
  const std::string deep(100000, '[');
  // 100000 open brackets hit the nesting limit and return data too long instead of recursing
  // without bound, while 199 levels still decode.
  EXPECT_EQ(recorder.decode(deep), PloverCrashJSON_ERROR_DATA_TOO_LONG);
  const std::string fine = std::string(199, '[') + std::string(199, ']');
  JSONRecorder second;
  EXPECT_EQ(second.decode(fine), 0);
}

TEST(PloverCrashJSONDecoderTest, CallbackErrorsStopDecoding) {
  JSONRecorder recorder;
  // With failOnEvent at 2, decoding stops once three events are recorded. The result is invalid
  // data and endData is never called.
  recorder.failOnEvent = 2;
  EXPECT_EQ(recorder.decode("[1,2,3,4]"), PloverCrashJSON_ERROR_INVALID_DATA);
  EXPECT_EQ(recorder.events.size(), 3u);
  EXPECT_EQ(recorder.endDataCalls, 0);

  // Missing callbacks accept their elements.
  PloverCrashJSONDecodeCallbacks none = {};
  char scratch[100];
  const std::string json = R"({"a":[1,2.5,"x",true,null,{}]})";
  // An all-zero callback table with null user data still decodes the whole document successfully.
  EXPECT_EQ(plovercrashjson_decode(json.data(), static_cast<int>(json.size()), scratch, sizeof scratch, &none, nullptr,
                                   nullptr),
            0);
}

// ---- Re-encoding ----------------------------------------------------------------------------

TEST(PloverCrashJSONReencodeTest, ElementGoesUnderTheNameAndStaysOpen) {
  JSONSink sink;
  PloverCrashJSONEncodeContext context;
  plovercrashjson_beginEncode(&context, false, JSONSink::add, &sink);
  plovercrashjson_beginObject(&context, nullptr);
  plovercrashjson_addIntegerElement(&context, "before", 1);
  const std::string user = R"({"a":1,"b":[1,{"c":null}],"d":"e"})";
  // With the last argument false, the decoded object's closing brace is not written. The element
  // added next therefore lands inside it, and endEncode closes both levels.
  EXPECT_EQ(plovercrashjson_addJSONElement(&context, "user", user.data(), static_cast<int>(user.size()), false), 0);
  // The decoded object is left open for more members.
  EXPECT_EQ(context.containerLevel, 2);
  plovercrashjson_addBooleanElement(&context, "added", true);
  plovercrashjson_endEncode(&context);
  EXPECT_EQ(sink.text, R"({"before":1,"user":{"a":1,"b":[1,{"c":null}],"d":"e","added":true}})");
}

TEST(PloverCrashJSONReencodeTest, CloseLastContainerBalancesEvenBrokenInput) {
  // The inputs are complete, cut inside a string, cut inside nested arrays and cut inside a
  // literal, each re-encoded with closeLastContainer true.
  for (const std::string& input : {std::string(R"({"a":[1,2,{"b":"c"}]})"), std::string(R"({"a":[1,2,{"b":"c)"),
                                   std::string(R"([[[[1)"), std::string(R"({"x":tru)")}) {
    JSONSink sink;
    PloverCrashJSONEncodeContext context;
    plovercrashjson_beginEncode(&context, true, JSONSink::add, &sink);
    plovercrashjson_beginObject(&context, nullptr);
    plovercrashjson_addJSONElement(&context, "inner", input.data(), static_cast<int>(input.size()), true);
    // Every container the input opened is closed, so the level returns to the outer object's 1
    // whatever state the input ended in.
    EXPECT_EQ(context.containerLevel, 1) << input;
    plovercrashjson_addIntegerElement(&context, "after", 2);
    plovercrashjson_endEncode(&context);
    nlohmann::json parsed;
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(sink.text)) << sink.text;
    EXPECT_EQ(parsed["after"], 2) << sink.text;
  }
}

TEST(PloverCrashJSONReencodeTest, TopLevelTextAtLevelZero) {
  JSONSink sink;
  PloverCrashJSONEncodeContext context;
  plovercrashjson_beginEncode(&context, false, JSONSink::add, &sink);
  const std::string input = R"([1,[2,[3]],{"k":{"l":[]}}])";
  // With no name at level 0, the decoded text becomes the top-level value itself.
  EXPECT_EQ(plovercrashjson_addJSONElement(&context, nullptr, input.data(), static_cast<int>(input.size()), false), 0);
  // Only the outermost decoded container waits for the caller.
  EXPECT_EQ(context.containerLevel, 1);
  plovercrashjson_endEncode(&context);
  EXPECT_EQ(sink.text, input);
}

// A report written in full, then cut at every length: re-encoded from the file with
// closeLastContainer, each cut yields balanced JSON holding what came before the cut.
class PloverCrashJSONFileTest : public ::testing::Test {
 protected:
  // The pretty-printed report, over 1000 bytes, uses every element kind, escapes and three levels
  // of nesting. This lets the cuts land in names, strings, numbers, literals and whitespace.
  static std::string sampleReport() {
    JSONSink sink;
    PloverCrashJSONEncodeContext context;
    plovercrashjson_beginEncode(&context, true, JSONSink::add, &sink);
    plovercrashjson_beginObject(&context, nullptr);
    plovercrashjson_beginObject(&context, "report");
    plovercrashjson_addStringElement(&context, "id", "0A1B2C3D-0000-4000-8000-000000000000", -1);
    plovercrashjson_addIntegerElement(&context, "timestamp", 1796852741);
    plovercrashjson_endContainer(&context);
    plovercrashjson_beginArray(&context, "threads");
    for (int t = 0; t < 3; ++t) {
      plovercrashjson_beginObject(&context, nullptr);
      plovercrashjson_addIntegerElement(&context, "index", t);
      plovercrashjson_addBooleanElement(&context, "crashed", t == 1);
      plovercrashjson_addStringElement(&context, "name", "worker \"\u00e9\" \\ tab\t", -1);
      plovercrashjson_beginArray(&context, "frames");
      for (int f = 0; f < 3; ++f) {
        plovercrashjson_beginObject(&context, nullptr);
        plovercrashjson_addUIntegerElement(&context, "address", 0x7fff00001000ULL + f * 16);
        plovercrashjson_addFloatingPointElement(&context, "ratio", f / 7.0);
        plovercrashjson_addNullElement(&context, "symbol");
        plovercrashjson_endContainer(&context);
      }
      plovercrashjson_endContainer(&context);
      plovercrashjson_endContainer(&context);
    }
    plovercrashjson_endEncode(&context);
    return sink.text;
  }

  // The file goes under recrash and is followed by after, so the output parses only if the file's
  // open containers were closed. The decoder's result is passed back.
  static int reencodeFile(const std::string& path, std::string* output) {
    JSONSink sink;
    PloverCrashJSONEncodeContext context;
    plovercrashjson_beginEncode(&context, false, JSONSink::add, &sink);
    plovercrashjson_beginObject(&context, nullptr);
    const int result = plovercrashjson_addJSONFromFile(&context, "recrash", path.c_str(), true);
    plovercrashjson_addStringElement(&context, "after", "yes", -1);
    plovercrashjson_endEncode(&context);
    *output = sink.text;
    return result;
  }

  TemporaryFolder folder;
};

TEST_F(PloverCrashJSONFileTest, WholeFileReadsBackEqual) {
  const std::string report = sampleReport();
  ASSERT_GT(report.size(), 1000u);
  const std::string path = folder.file("report.json");
  TemporaryFolder::write(path, report);
  std::string output;
  ASSERT_EQ(reencodeFile(path, &output), 0);
  const nlohmann::json parsed = nlohmann::json::parse(output);
  // A complete file re-encodes to the same JSON value.
  EXPECT_EQ(parsed["recrash"], nlohmann::json::parse(report));
  EXPECT_EQ(parsed["after"], "yes");
}

TEST_F(PloverCrashJSONFileTest, EveryCutIsBalancedJson) {
  const std::string report = sampleReport();
  const std::string path = folder.file("cut.json");
  int balancedWithThreads = 0;
  // Every prefix, from 0 bytes to the full length, is re-encoded. All but the full file must
  // report an error, yet each must still give parseable output that contains after.
  for (std::size_t cut = 0; cut <= report.size(); ++cut) {
    TemporaryFolder::write(path, report.substr(0, cut));
    std::string output;
    const int result = reencodeFile(path, &output);
    if (cut < report.size()) {
      EXPECT_NE(result, 0) << "cut at " << cut;
    }
    nlohmann::json parsed;
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(output)) << "cut at " << cut << ": " << output;
    ASSERT_EQ(parsed["after"], "yes");
    if (parsed.contains("recrash") && parsed["recrash"].contains("threads")) {
      ++balancedWithThreads;
    }
  }
  // More than half of the cuts keep the threads array, so partial data survives rather than being
  // dropped wholesale.
  EXPECT_GT(balancedWithThreads, static_cast<int>(report.size() / 2));
}

TEST_F(PloverCrashJSONFileTest, LongWhitespaceRunsAndMissingFiles) {
  const std::string path = folder.file("spaces.json");
  // Runs of thousands of whitespace bytes sit between the tokens, and none of them may reach the
  // compact output.
  const std::string spaced = "{" + std::string(5000, ' ') + "\"a\"" + std::string(3000, '\n') + ":" +
                             std::string(2500, ' ') + "[1," + std::string(4000, '\t') + "2]" + std::string(1200, ' ') +
                             "}";
  TemporaryFolder::write(path, spaced);
  std::string output;
  ASSERT_EQ(reencodeFile(path, &output), 0);
  EXPECT_EQ(output, R"({"recrash":{"a":[1,2]},"after":"yes"})");

  // A missing file reports incomplete data and adds nothing, not even the recrash name.
  EXPECT_EQ(reencodeFile(folder.file("missing.json"), &output), PloverCrashJSON_ERROR_INCOMPLETE);
  EXPECT_EQ(output, R"({"after":"yes"})");
}

}  // namespace

namespace {

// Builds one sample with every element kind, shared by both golden tests. Names are ignored inside
// arrays, and an explicit length of 3 bounds the string. String and data elements can be assembled
// from pieces between their begin and end calls.
void writeSample(PloverCrashJSONEncodeContext* c) {
  ASSERT_EQ(plovercrashjson_beginObject(c, nullptr), 0);
  ASSERT_EQ(plovercrashjson_addStringElement(c, "name", "value", -1), 0);
  ASSERT_EQ(plovercrashjson_addIntegerElement(c, "count", -42), 0);
  ASSERT_EQ(plovercrashjson_addFloatingPointElement(c, "ratio", 0.5), 0);
  ASSERT_EQ(plovercrashjson_addBooleanElement(c, "ok", true), 0);
  ASSERT_EQ(plovercrashjson_addNullElement(c, "none"), 0);
  ASSERT_EQ(plovercrashjson_beginArray(c, "list"), 0);
  ASSERT_EQ(plovercrashjson_addIntegerElement(c, nullptr, 1), 0);
  ASSERT_EQ(plovercrashjson_addStringElement(c, "ignored in arrays", "two", 3), 0);
  ASSERT_EQ(plovercrashjson_beginObject(c, nullptr), 0);
  ASSERT_EQ(plovercrashjson_endContainer(c), 0);
  ASSERT_EQ(plovercrashjson_beginArray(c, nullptr), 0);
  ASSERT_EQ(plovercrashjson_endContainer(c), 0);
  ASSERT_EQ(plovercrashjson_endContainer(c), 0);
  // Data elements are written as upper-case hex.
  ASSERT_EQ(plovercrashjson_addDataElement(c, "bytes", "\x01\xab\xff", 3), 0);
  ASSERT_EQ(plovercrashjson_beginStringElement(c, "pieces"), 0);
  ASSERT_EQ(plovercrashjson_appendStringElement(c, "ab", 2), 0);
  ASSERT_EQ(plovercrashjson_appendStringElement(c, "c\"d", 3), 0);
  ASSERT_EQ(plovercrashjson_endStringElement(c), 0);
  ASSERT_EQ(plovercrashjson_beginDataElement(c, "dump"), 0);
  ASSERT_EQ(plovercrashjson_appendDataElement(c, "\x10", 1), 0);
  // A zero-length append adds nothing, so dump ends as 10FE.
  ASSERT_EQ(plovercrashjson_appendDataElement(c, "\x20", 0), 0);
  ASSERT_EQ(plovercrashjson_appendDataElement(c, "\xfe", 1), 0);
  ASSERT_EQ(plovercrashjson_endDataElement(c), 0);
  ASSERT_EQ(plovercrashjson_endEncode(c), 0);
}

TEST(PloverCrashJSONEncoderTest, CompactGolden) {
  JSONSink sink;
  PloverCrashJSONEncodeContext context;
  plovercrashjson_beginEncode(&context, false, JSONSink::add, &sink);
  writeSample(&context);
  EXPECT_EQ(sink.text, R"({"name":"value","count":-42,"ratio":0.5,"ok":true,"none":null,)"
                       R"("list":[1,"two",{},[]],"bytes":"01ABFF","pieces":"abc\"d","dump":"10FE"})");
  // Compact mode writes no spaces or newlines anywhere.
  EXPECT_EQ(sink.text.find_first_of(" \n"), std::string::npos);
}

TEST(PloverCrashJSONEncoderTest, PrettyGolden) {
  JSONSink sink;
  PloverCrashJSONEncodeContext context;
  plovercrashjson_beginEncode(&context, true, JSONSink::add, &sink);
  writeSample(&context);
  EXPECT_EQ(sink.text, R"({
    "name": "value",
    "count": -42,
    "ratio": 0.5,
    "ok": true,
    "none": null,
    "list": [
        1,
        "two",
        {},
        []
    ],
    "bytes": "01ABFF",
    "pieces": "abc\"d",
    "dump": "10FE"
})");
}

TEST(PloverCrashJSONEncoderTest, NamesOnlyInsideObjects) {
  JSONSink sink;
  PloverCrashJSONEncodeContext context;
  plovercrashjson_beginEncode(&context, false, JSONSink::add, &sink);
  // At the top level there is no enclosing object, so the name is not written.
  EXPECT_EQ(plovercrashjson_beginObject(&context, "top names are not written"), 0);
  EXPECT_EQ(plovercrashjson_addIntegerElement(&context, "a", 1), 0);
  // A missing name inside an object is refused before anything (not even a comma) is written.
  EXPECT_EQ(plovercrashjson_addIntegerElement(&context, nullptr, 2), PloverCrashJSON_ERROR_INVALID_DATA);
  // A nameless beginArray inside an object is refused too, and writes nothing, so b still follows
  // a after a single comma.
  EXPECT_EQ(plovercrashjson_beginArray(&context, nullptr), PloverCrashJSON_ERROR_INVALID_DATA);
  EXPECT_EQ(plovercrashjson_addIntegerElement(&context, "b", 3), 0);
  EXPECT_EQ(plovercrashjson_endEncode(&context), 0);
  EXPECT_EQ(sink.text, R"({"a":1,"b":3})");
}

TEST(PloverCrashJSONEncoderTest, Escaping) {
  JSONSink sink;
  PloverCrashJSONEncodeContext context;
  plovercrashjson_beginEncode(&context, false, JSONSink::add, &sink);
  plovercrashjson_beginArray(&context, nullptr);
  // Slash and UTF-8 pass through unescaped, while quote, backslash and the five control characters
  // get their short escapes.
  EXPECT_EQ(plovercrashjson_addStringElement(&context, nullptr, "a/b\xc3\xa9\t\"\\\b\f\n\r", -1), 0);
  // Long text needing escapes crosses the 256-byte chunks intact.
  std::string longText;
  for (int i = 0; i < 300; ++i) longText += "x\n";
  EXPECT_EQ(plovercrashjson_addStringElement(&context, nullptr, longText.data(), static_cast<int>(longText.size())), 0);
  // A null string with length 0 is written as null.
  EXPECT_EQ(plovercrashjson_addStringElement(&context, nullptr, nullptr, 0), 0);
  // Inside an array the name, quote included, is dropped, and only "v" appears.
  EXPECT_EQ(plovercrashjson_addStringElement(&context, "with\"quote", "v", -1), 0);
  plovercrashjson_endEncode(&context);
  std::string expectedLong;
  for (int i = 0; i < 300; ++i) expectedLong += "x\\n";
  EXPECT_EQ(sink.text, "[\"a/b\xc3\xa9\\t\\\"\\\\\\b\\f\\n\\r\",\"" + expectedLong + "\",null,\"v\"]");
}

TEST(PloverCrashJSONEncoderTest, ControlCharacterIsInvalidAndTheStringStaysClosed) {
  JSONSink sink;
  PloverCrashJSONEncodeContext context;
  plovercrashjson_beginEncode(&context, false, JSONSink::add, &sink);
  plovercrashjson_beginArray(&context, nullptr);
  // The control character makes the call fail with invalid character. None of the text appears,
  // but the quotes are still written, leaving "" so the output stays valid.
  EXPECT_EQ(plovercrashjson_addStringElement(&context, nullptr, "bad\x01", -1),
            PloverCrashJSON_ERROR_INVALID_CHARACTER);
  plovercrashjson_endEncode(&context);
  EXPECT_EQ(sink.text, "[\"\"]");
  EXPECT_TRUE(nlohmann::json::accept(sink.text)) << sink.text;
}

TEST(PloverCrashJSONEncoderTest, NumbersUseTheirFullPrecision) {
  JSONSink sink;
  PloverCrashJSONEncodeContext context;
  plovercrashjson_beginEncode(&context, false, JSONSink::add, &sink);
  plovercrashjson_beginArray(&context, nullptr);
  plovercrashjson_addFloatingPointElement(&context, nullptr, 1500.123456789);
  plovercrashjson_addFloatingPointElement(&context, nullptr, 1e300);
  // NaN and infinities become null, and the integers keep their full 64-bit range.
  plovercrashjson_addFloatingPointElement(&context, nullptr, NAN);
  plovercrashjson_addFloatingPointElement(&context, nullptr, -INFINITY);
  plovercrashjson_addIntegerElement(&context, nullptr, INT64_MIN);
  plovercrashjson_addUIntegerElement(&context, nullptr, UINT64_MAX);
  plovercrashjson_endEncode(&context);
  EXPECT_EQ(sink.text, "[1500.123456789,1e+300,null,null,-9223372036854775808,18446744073709551615]");
  EXPECT_TRUE(nlohmann::json::accept(sink.text)) << sink.text;
}

TEST(PloverCrashJSONEncoderTest, ClosingAtTheTopDoesNothing) {
  JSONSink sink;
  PloverCrashJSONEncodeContext context;
  plovercrashjson_beginEncode(&context, true, JSONSink::add, &sink);
  // Closing at level 0 succeeds and writes nothing; raw data is then passed through unchanged.
  EXPECT_EQ(plovercrashjson_endContainer(&context), 0);
  EXPECT_EQ(context.containerLevel, 0);
  EXPECT_EQ(sink.text, "");
  EXPECT_EQ(plovercrashjson_addRawJSONData(&context, "{\"raw\":1}", 9), 0);
  EXPECT_EQ(sink.text, "{\"raw\":1}");
}

// The level table has 200 entries: opening a 200th container is an error, not a write past it.
TEST(PloverCrashJSONEncoderTest, NestingBeyondTheTableIsAnError) {
  JSONSink sink;
  PloverCrashJSONEncodeContext context;
  plovercrashjson_beginEncode(&context, false, JSONSink::add, &sink);
  // PloverCrashJSON_MAX_CONTAINER_LEVEL - 1 opens, alternating arrays and objects, reach level
  // 199. A further open of either kind fails without writing, while plain elements and endEncode
  // still work.
  for (int i = 0; i < PloverCrashJSON_MAX_CONTAINER_LEVEL - 1; ++i) {
    ASSERT_EQ(i % 2 == 0 ? plovercrashjson_beginArray(&context, "o") : plovercrashjson_beginObject(&context, "o"), 0)
        << i;
  }
  EXPECT_EQ(context.containerLevel, 199);
  const std::string before = sink.text;
  EXPECT_EQ(plovercrashjson_beginArray(&context, "o"), PloverCrashJSON_ERROR_DATA_TOO_LONG);
  EXPECT_EQ(plovercrashjson_beginObject(&context, "o"), PloverCrashJSON_ERROR_DATA_TOO_LONG);
  EXPECT_EQ(sink.text, before);
  EXPECT_EQ(context.containerLevel, 199);
  EXPECT_EQ(plovercrashjson_addIntegerElement(&context, "o", 7), 0);
  EXPECT_EQ(plovercrashjson_endEncode(&context), 0);
  EXPECT_TRUE(nlohmann::json::accept(sink.text)) << sink.text;
}

// Whatever write fails, the caller hears "cannot add data", never "invalid character".
TEST(PloverCrashJSONEncoderTest, WriteFailuresAreReportedAsSuch) {
  JSONSink full;
  PloverCrashJSONEncodeContext context;
  plovercrashjson_beginEncode(&context, true, JSONSink::add, &full);
  plovercrashjson_beginObject(&context, nullptr);
  ASSERT_EQ(plovercrashjson_addStringElement(&context, "na\"me", "val\"ue", -1), 0);
  // The sink accepts one more byte on each pass, from just after the { to one short of the full
  // text. The failure therefore lands on every byte of the name, separator and value, escapes
  // included.
  const long prefix = 1;  // "{"
  const long total = static_cast<long>(full.text.size());
  for (long failAfter = prefix; failAfter < total; ++failAfter) {
    JSONSink sink;
    sink.failAfter = failAfter;
    // beginEncode resets the reused context for each new sink.
    plovercrashjson_beginEncode(&context, true, JSONSink::add, &sink);
    ASSERT_EQ(plovercrashjson_beginObject(&context, nullptr), 0);
    EXPECT_EQ(plovercrashjson_addStringElement(&context, "na\"me", "val\"ue", -1),
              PloverCrashJSON_ERROR_CANNOT_ADD_DATA)
        << "failing after " << failAfter << " bytes";
  }
  JSONSink refusing;
  // A sink that refuses from the first byte makes even the opening bracket and the hex data fail.
  refusing.failAfter = 0;
  plovercrashjson_beginEncode(&context, false, JSONSink::add, &refusing);
  EXPECT_EQ(plovercrashjson_beginArray(&context, nullptr), PloverCrashJSON_ERROR_CANNOT_ADD_DATA);
  EXPECT_EQ(plovercrashjson_addDataElement(&context, nullptr, "ab", 2), PloverCrashJSON_ERROR_CANNOT_ADD_DATA);
}

TEST(PloverCrashJSONEncoderTest, ErrorTexts) {
  EXPECT_STREQ(plovercrashjson_stringForError(1), "Invalid character");
  EXPECT_STREQ(plovercrashjson_stringForError(2), "Data too long");
  EXPECT_STREQ(plovercrashjson_stringForError(3), "Cannot add data");
  EXPECT_STREQ(plovercrashjson_stringForError(4), "Incomplete data");
  EXPECT_STREQ(plovercrashjson_stringForError(5), "Invalid data");
  // 0 and codes above 5 share the unknown text.
  EXPECT_STREQ(plovercrashjson_stringForError(0), "(unknown error)");
  EXPECT_STREQ(plovercrashjson_stringForError(42), "(unknown error)");
}

}  // namespace
