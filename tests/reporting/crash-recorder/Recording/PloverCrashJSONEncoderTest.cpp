/*
 * Checks the crash JSON encoder by running one encode context through its begin, add and end calls
 * into a JSONSink that collects the written text, then comparing that text with exact expected
 * output. A context is started with beginEncode (pretty or compact, a write callback and its user
 * data), filled with elements and containers, and finished with endEncode, which closes whatever
 * is still open. The add and begin calls return 0 on success or an error code. writeSample feeds
 * one element sequence to both golden tests, and the other tests pin error paths: missing names,
 * bad characters, nesting depth and sink failures.
 */
#include "reporting/crash-recorder/Recording/PloverCrashJSONCodec.h"

#include "crash-recorder/JSONTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>

namespace {

// Uses every element kind once, nested containers included. Because ASSERT_EQ in a void helper
// only returns from the helper, the calling test must still check the sink text to notice a
// failure.
void writeSample(PloverCrashJSONEncodeContext* c) {
  // The top-level object is opened without a name; a name given here would not be written anyway
  // (see NamesOnlyInsideObjects).
  ASSERT_EQ(plovercrashjson_beginObject(c, nullptr), 0);
  ASSERT_EQ(plovercrashjson_addStringElement(c, "name", "value", -1), 0);
  ASSERT_EQ(plovercrashjson_addIntegerElement(c, "count", -42), 0);
  ASSERT_EQ(plovercrashjson_addFloatingPointElement(c, "ratio", 0.5), 0);
  ASSERT_EQ(plovercrashjson_addBooleanElement(c, "ok", true), 0);
  ASSERT_EQ(plovercrashjson_addNullElement(c, "none"), 0);
  ASSERT_EQ(plovercrashjson_beginArray(c, "list"), 0);
  // Inside an array the name is nullptr, and unlike in an object that is accepted.
  ASSERT_EQ(plovercrashjson_addIntegerElement(c, nullptr, 1), 0);
  // The name is dropped inside the array, and only 3 bytes of the value are written, so the output
  // holds just "two".
  ASSERT_EQ(plovercrashjson_addStringElement(c, "ignored in arrays", "two", 3), 0);
  ASSERT_EQ(plovercrashjson_beginObject(c, nullptr), 0);
  // An empty object and an empty array are written as {} and [] with no line breaks, even in
  // pretty mode.
  ASSERT_EQ(plovercrashjson_endContainer(c), 0);
  ASSERT_EQ(plovercrashjson_beginArray(c, nullptr), 0);
  ASSERT_EQ(plovercrashjson_endContainer(c), 0);
  // Closes "list", leaving the top-level object open for the remaining elements.
  ASSERT_EQ(plovercrashjson_endContainer(c), 0);
  // Binary data is written as a string of uppercase hex, two digits per byte: 0x01, 0xab, 0xff
  // become "01ABFF".
  ASSERT_EQ(plovercrashjson_addDataElement(c, "bytes", "\x01\xab\xff", 3), 0);
  ASSERT_EQ(plovercrashjson_beginStringElement(c, "pieces"), 0);
  // A string built in pieces is escaped per piece, so the quote in the second piece comes out as
  // \" in "abc\"d".
  ASSERT_EQ(plovercrashjson_appendStringElement(c, "ab", 2), 0);
  ASSERT_EQ(plovercrashjson_appendStringElement(c, "c\"d", 3), 0);
  ASSERT_EQ(plovercrashjson_endStringElement(c), 0);
  ASSERT_EQ(plovercrashjson_beginDataElement(c, "dump"), 0);
  ASSERT_EQ(plovercrashjson_appendDataElement(c, "\x10", 1), 0);
  // A zero-length append writes nothing, so the dump holds only 0x10 and 0xfe and reads "10FE".
  ASSERT_EQ(plovercrashjson_appendDataElement(c, "\x20", 0), 0);
  ASSERT_EQ(plovercrashjson_appendDataElement(c, "\xfe", 1), 0);
  ASSERT_EQ(plovercrashjson_endDataElement(c), 0);
  // The top-level object is still open here; endEncode writes its closing brace.
  ASSERT_EQ(plovercrashjson_endEncode(c), 0);
}

TEST(PloverCrashJSONEncoderTest, CompactGolden) {
  JSONSink sink;
  PloverCrashJSONEncodeContext context;
  plovercrashjson_beginEncode(&context, false, JSONSink::add, &sink);
  writeSample(&context);
  EXPECT_EQ(sink.text, R"({"name":"value","count":-42,"ratio":0.5,"ok":true,"none":null,)"
                       R"("list":[1,"two",{},[]],"bytes":"01ABFF","pieces":"abc\"d","dump":"10FE"})");
  // None of the sample strings holds a space or newline, so any found here would come from
  // formatting.
  EXPECT_EQ(sink.text.find_first_of(" \n"), std::string::npos);
}

TEST(PloverCrashJSONEncoderTest, PrettyGolden) {
  JSONSink sink;
  PloverCrashJSONEncodeContext context;
  plovercrashjson_beginEncode(&context, true, JSONSink::add, &sink);
  writeSample(&context);
  // Pretty output indents four spaces per level, puts ": " after each name and starts each element
  // on its own line.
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

// Names are written only for elements inside objects; at the top they are dropped without an
// error.
TEST(PloverCrashJSONEncoderTest, NamesOnlyInsideObjects) {
  JSONSink sink;
  PloverCrashJSONEncodeContext context;
  plovercrashjson_beginEncode(&context, false, JSONSink::add, &sink);
  EXPECT_EQ(plovercrashjson_beginObject(&context, "top names are not written"), 0);
  EXPECT_EQ(plovercrashjson_addIntegerElement(&context, "a", 1), 0);
  // A missing name inside an object is refused before anything (not even a comma) is written.
  EXPECT_EQ(plovercrashjson_addIntegerElement(&context, nullptr, 2), PloverCrashJSON_ERROR_INVALID_DATA);
  // Opening a container inside an object also needs a name; the refused call leaves the context
  // usable, as the next add shows.
  EXPECT_EQ(plovercrashjson_beginArray(&context, nullptr), PloverCrashJSON_ERROR_INVALID_DATA);
  EXPECT_EQ(plovercrashjson_addIntegerElement(&context, "b", 3), 0);
  EXPECT_EQ(plovercrashjson_endEncode(&context), 0);
  // The refused calls left no trace, so no stray comma or name appears between a and b.
  EXPECT_EQ(sink.text, R"({"a":1,"b":3})");
}

TEST(PloverCrashJSONEncoderTest, Escaping) {
  JSONSink sink;
  PloverCrashJSONEncodeContext context;
  plovercrashjson_beginEncode(&context, false, JSONSink::add, &sink);
  plovercrashjson_beginArray(&context, nullptr);
  // The slash and the UTF-8 bytes pass through unchanged; tab, quote, backslash, backspace, form
  // feed, newline and return become two-character escapes.
  EXPECT_EQ(plovercrashjson_addStringElement(&context, nullptr, "a/b\xc3\xa9\t\"\\\b\f\n\r", -1), 0);
  // Long text needing escapes crosses the 256-byte chunks intact.
  std::string longText;
  // 300 copies of "x\n" give 600 input bytes and 900 output bytes once each newline becomes \n.
  for (int i = 0; i < 300; ++i) longText += "x\n";
  EXPECT_EQ(plovercrashjson_addStringElement(&context, nullptr, longText.data(), static_cast<int>(longText.size())), 0);
  // A null value with length 0 is written as null, not as an empty string.
  EXPECT_EQ(plovercrashjson_addStringElement(&context, nullptr, nullptr, 0), 0);
  // The name with a quote is inside an array, so it is dropped and only "v" appears.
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
  // The bad byte makes the call fail, yet the expected text shows that none of the value was
  // written.
  EXPECT_EQ(plovercrashjson_addStringElement(&context, nullptr, "bad\x01", -1),
            PloverCrashJSON_ERROR_INVALID_CHARACTER);
  plovercrashjson_endEncode(&context);
  // The string is still opened and closed, so the array stays well-formed and nlohmann's parser
  // accepts it.
  EXPECT_EQ(sink.text, "[\"\"]");
  EXPECT_TRUE(nlohmann::json::accept(sink.text)) << sink.text;
}

TEST(PloverCrashJSONEncoderTest, NumbersUseTheirFullPrecision) {
  JSONSink sink;
  PloverCrashJSONEncodeContext context;
  plovercrashjson_beginEncode(&context, false, JSONSink::add, &sink);
  plovercrashjson_beginArray(&context, nullptr);
  // Doubles keep every significant digit rather than being rounded to a short default precision.
  plovercrashjson_addFloatingPointElement(&context, nullptr, 1500.123456789);
  plovercrashjson_addFloatingPointElement(&context, nullptr, 1e300);
  // NaN and infinities have no JSON form, so both come out as null.
  plovercrashjson_addFloatingPointElement(&context, nullptr, NAN);
  plovercrashjson_addFloatingPointElement(&context, nullptr, -INFINITY);
  // The extreme signed and unsigned 64-bit values are written exactly, with no floating-point
  // rounding.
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
  // Closing a container with none open succeeds, writes nothing and leaves the level at 0.
  EXPECT_EQ(plovercrashjson_endContainer(&context), 0);
  EXPECT_EQ(context.containerLevel, 0);
  EXPECT_EQ(sink.text, "");
  // Raw JSON is passed to the sink verbatim, with no comma or indentation added.
  EXPECT_EQ(plovercrashjson_addRawJSONData(&context, "{\"raw\":1}", 9), 0);
  EXPECT_EQ(sink.text, "{\"raw\":1}");
}

// The level table has 200 entries: opening a 200th container is an error, not a write past it.
TEST(PloverCrashJSONEncoderTest, NestingBeyondTheTableIsAnError) {
  JSONSink sink;
  PloverCrashJSONEncodeContext context;
  plovercrashjson_beginEncode(&context, false, JSONSink::add, &sink);
  // Opens 199 containers, arrays at even i and objects at odd i. Each object is named "o", and
  // inside the arrays that name is dropped.
  for (int i = 0; i < PloverCrashJSON_MAX_CONTAINER_LEVEL - 1; ++i) {
    ASSERT_EQ(i % 2 == 0 ? plovercrashjson_beginArray(&context, "o") : plovercrashjson_beginObject(&context, "o"), 0)
        << i;
  }
  EXPECT_EQ(context.containerLevel, 199);
  const std::string before = sink.text;
  // Both container kinds are refused at the limit with DATA_TOO_LONG.
  EXPECT_EQ(plovercrashjson_beginArray(&context, "o"), PloverCrashJSON_ERROR_DATA_TOO_LONG);
  EXPECT_EQ(plovercrashjson_beginObject(&context, "o"), PloverCrashJSON_ERROR_DATA_TOO_LONG);
  // A refused open writes nothing and keeps the level, so the output can still be closed
  // correctly.
  EXPECT_EQ(sink.text, before);
  EXPECT_EQ(context.containerLevel, 199);
  // The innermost container (i = 198) is an array, so the element goes in with its name dropped.
  EXPECT_EQ(plovercrashjson_addIntegerElement(&context, "o", 7), 0);
  EXPECT_EQ(plovercrashjson_endEncode(&context), 0);
  // endEncode closes all 199 open containers, and the result parses.
  EXPECT_TRUE(nlohmann::json::accept(sink.text)) << sink.text;
}

// Whatever write fails, the caller hears "cannot add data", never "invalid character".
TEST(PloverCrashJSONEncoderTest, WriteFailuresAreReportedAsSuch) {
  JSONSink full;
  PloverCrashJSONEncodeContext context;
  // A first pass with a sink that never fails measures the full text, so the loop can fail at each
  // byte offset in turn.
  plovercrashjson_beginEncode(&context, true, JSONSink::add, &full);
  plovercrashjson_beginObject(&context, nullptr);
  // Quotes in both name and value make the encoder write escapes, so failures also land inside
  // escape sequences.
  ASSERT_EQ(plovercrashjson_addStringElement(&context, "na\"me", "val\"ue", -1), 0);
  const long prefix = 1;  // "{"
  const long total = static_cast<long>(full.text.size());
  // Each pass lets the "{" from beginObject through and fails at a later offset. That includes the
  // pretty newline and indentation bytes before the name.
  for (long failAfter = prefix; failAfter < total; ++failAfter) {
    JSONSink sink;
    sink.failAfter = failAfter;
    // The same context is restarted on a fresh sink each round.
    plovercrashjson_beginEncode(&context, true, JSONSink::add, &sink);
    ASSERT_EQ(plovercrashjson_beginObject(&context, nullptr), 0);
    EXPECT_EQ(plovercrashjson_addStringElement(&context, "na\"me", "val\"ue", -1),
              PloverCrashJSON_ERROR_CANNOT_ADD_DATA)
        << "failing after " << failAfter << " bytes";
  }
  JSONSink refusing;
  // A sink that accepts no bytes at all makes the very first write fail.
  refusing.failAfter = 0;
  plovercrashjson_beginEncode(&context, false, JSONSink::add, &refusing);
  EXPECT_EQ(plovercrashjson_beginArray(&context, nullptr), PloverCrashJSON_ERROR_CANNOT_ADD_DATA);
  // Hex data output reports a write failure the same way.
  EXPECT_EQ(plovercrashjson_addDataElement(&context, nullptr, "ab", 2), PloverCrashJSON_ERROR_CANNOT_ADD_DATA);
}

TEST(PloverCrashJSONEncoderTest, ErrorTexts) {
  // Codes 1 to 5 each have a text.
  EXPECT_STREQ(plovercrashjson_stringForError(1), "Invalid character");
  EXPECT_STREQ(plovercrashjson_stringForError(2), "Data too long");
  EXPECT_STREQ(plovercrashjson_stringForError(3), "Cannot add data");
  EXPECT_STREQ(plovercrashjson_stringForError(4), "Incomplete data");
  EXPECT_STREQ(plovercrashjson_stringForError(5), "Invalid data");
  // Zero and any out-of-range code give the same placeholder text.
  EXPECT_STREQ(plovercrashjson_stringForError(0), "(unknown error)");
  EXPECT_STREQ(plovercrashjson_stringForError(42), "(unknown error)");
}

}  // namespace
