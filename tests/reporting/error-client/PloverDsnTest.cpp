#include "reporting/error-client/PloverClient.h"
#include "reporting/error-client/PloverDsn.h"
#include "reporting/error-client/PloverOptions.h"
#include "reporting/error-client/PloverRequest.h"

#include "platform/foundation/LogText.h"
#include "platform/security/Gzip.h"

#include <gtest/gtest.h>

#include <iterator>
#include <regex>

namespace {

struct DsnCase {
  const char* text;
  const char* message;  // nullptr: valid
};

TEST(PloverDsnTest, ChecksRunInOrderWithTheirMessages) {
  const DsnCase cases[] = {
      {"  https://public:secret@errors.example.com/42\n", nullptr},
      {"http://public@errors.example.com:9000/prefix/42", nullptr},
      {"not a url at all", "URL scheme of DSN is missing"},
      {"", "URL scheme of DSN is missing"},
      {"ftp://public@errors.example.com/42", "Unrecognized URL scheme in DSN"},
      {"https:///42", "Host component of DSN is missing"},
      {"https://errors.example.com/42", "User component of DSN is missing"},
      {"https://public@errors.example.com", "Project ID path component of DSN is missing"},
      {"https://public@errors.example.com/", "Project ID path component of DSN is missing"},
  };
  for (const auto& c : cases) {
    vx::Error error;
    auto dsn = PloverDsn::make(c.text, &error);
    if (c.message == nullptr) {
      EXPECT_NE(dsn, nullptr) << c.text;
    } else {
      EXPECT_EQ(dsn, nullptr) << c.text;
      EXPECT_EQ(error.domain, kPloverErrorDomain);
      EXPECT_EQ(error.code, kPloverErrorInvalidDsnError) << c.text;
      EXPECT_EQ(error.description, c.message) << c.text;
    }
  }
}

TEST(PloverDsnTest, HashIsSha1OfTheUrlAndTellsSecretsApart) {
  auto a = PloverDsn::make("https://public:secret@errors.example.com/42");
  auto b = PloverDsn::make("https://public:other@errors.example.com/42");
  ASSERT_TRUE(a && b);
  // printf 'https://public:secret@errors.example.com/42' | sha1sum
  EXPECT_EQ(a->getHash(), "fff1ce2e67bc130af5cd25dda640924c49adfb4e");
  EXPECT_EQ(a->getHash(), PloverDsn::make("https://public:secret@errors.example.com/42")->getHash());
  EXPECT_NE(a->getHash(), b->getHash());
}

TEST(PloverOptionsTest, ValidatesTheDictionary) {
  vx::Error error;
  EXPECT_EQ(PloverOptions::make({{"dsn", 5}}, &error), nullptr);
  EXPECT_EQ(error.description, "Dsn cannot be empty");
  EXPECT_EQ(PloverOptions::make(nlohmann::json::object(), &error), nullptr);
  EXPECT_EQ(error.code, kPloverErrorInvalidDsnError);

  auto options = PloverOptions::make(
      {{"dsn", "https://k@h.example/1"}, {"release", 12}, {"environment", "staging"}, {"dist", "7"}, {"enabled", 0}});
  ASSERT_NE(options, nullptr);
  EXPECT_FALSE(options->releaseName.has_value());
  EXPECT_EQ(options->environment, "staging");
  EXPECT_EQ(options->dist, "7");
  EXPECT_EQ(options->enabled, false);
  EXPECT_FALSE(PloverOptions::make({{"dsn", "https://k@h.example/1"}})->enabled.has_value());
}

TEST(PloverStoreRequestTest, UrlKeepsPortAndPrefixButNeverTheKeys) {
  struct Case {
    const char* dsn;
    const char* url;
  } cases[] = {
      {"https://pub:sec@errors.example.com/42", "https://errors.example.com/api/42/store/"},
      {"http://pub@errors.example.com:9000/42", "http://errors.example.com:9000/api/42/store/"},
      {"https://pub@errors.example.com/team/42", "https://errors.example.com/team/api/42/store/"},
      {"https://pub@errors.example.com/a/b/42", "https://errors.example.com/a/b/api/42/store/"},
  };
  for (const auto& c : cases) {
    auto dsn = PloverDsn::make(c.dsn);
    ASSERT_NE(dsn, nullptr);
    EXPECT_EQ(PloverNSURLRequest::getStoreUrlFromDsn(*dsn), c.url);
  }
}

TEST(PloverStoreRequestTest, AuthHeaderTextWithAndWithoutSecret) {
  const std::regex withSecret(
      "Plover plover_version=7,plover_client=plover-cocoa/4\\.3\\.4,plover_timestamp=[0-9]+,"
      "plover_key=pub,plover_secret=sec");
  const std::regex withoutSecret(
      "Plover plover_version=7,plover_client=plover-cocoa/4\\.3\\.4,plover_timestamp=[0-9]+,"
      "plover_key=pub");
  EXPECT_TRUE(
      std::regex_match(PloverNSURLRequest::authHeader(*PloverDsn::make("https://pub:sec@h.example/1")), withSecret));
  EXPECT_TRUE(
      std::regex_match(PloverNSURLRequest::authHeader(*PloverDsn::make("https://pub@h.example/1")), withoutSecret));
}

TEST(PloverStoreRequestTest, BodyIsGzippedJsonWithTheHeaders) {
  auto dsn = PloverDsn::make("https://pub:sec@h.example/1");
  PloverEvent event(PloverSeverity::error);
  event.message = "boom";
  vx::Error error;
  auto request = PloverNSURLRequest::initStoreRequestWithDsn(*dsn, event, &error);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->httpMethod, "POST");
  EXPECT_EQ(request->timeoutInterval, std::chrono::seconds(15));
  EXPECT_EQ(request->headers.value("Content-Type"), "application/json");
  EXPECT_EQ(request->headers.value("User-Agent"), "plover-cocoa");
  EXPECT_EQ(request->headers.value("Content-Encoding"), "gzip");
  auto body = vx::gzipDecompress(request->body);
  ASSERT_TRUE(body.ok());
  auto json = nlohmann::json::parse(body.value().begin(), body.value().end());
  EXPECT_EQ(json["event_id"], event.eventId);
  EXPECT_EQ(json["message"], "boom");
}

TEST(PloverStoreRequestTest, EventThatIsNoJsonGivesErrorAndNoRequest) {
  auto dsn = PloverDsn::make("https://pub@h.example/1");
  PloverEvent event(PloverSeverity::error);
  event.extra = vx::ValueMap{{"blob", vx::Bytes{1, 2, 3}}};
  vx::Error error;
  EXPECT_FALSE(PloverNSURLRequest::initStoreRequestWithDsn(*dsn, event, &error).has_value());
  EXPECT_EQ(error.code, kPloverErrorJsonConversionError);
  EXPECT_EQ(error.description, "Event cannot be converted to JSON");
}

TEST(PloverGzipTest, EmptyStaysEmptyAndOtherDataRoundTrips) {
  vx::Error error;
  auto empty = plover_gzippedWithCompressionLevel(vx::Bytes{}, -1, &error);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  std::string text(100000, 'x');
  for (std::size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  auto packed = plover_gzippedWithCompressionLevel(std::string_view(text), -1, &error);
  ASSERT_TRUE(packed.has_value());
  auto unpacked = vx::gzipDecompress(*packed);
  ASSERT_TRUE(unpacked.ok());
  EXPECT_EQ(std::string(unpacked.value().begin(), unpacked.value().end()), text);
  // A level zlib refuses is a failed compression, never an empty body.
  EXPECT_FALSE(plover_gzippedWithCompressionLevel(std::string_view(text), 42, &error).has_value());
  EXPECT_EQ(error.code, kPloverErrorCompressionError);
  EXPECT_EQ(error.description, "deflateInit2 error");
}

TEST(PloverLogTest, WritesByLevel) {
  std::vector<std::string> lines;
  PloverLog::setSinkForTesting([&](const std::string& line) { lines.push_back(line); });
  PloverClient::setLogLevel(kPloverLogLevelError);
  PloverLog::logWithMessage("shown", kPloverLogLevelError);
  PloverLog::logWithMessage("hidden debug", kPloverLogLevelDebug);
  PloverLog::logWithMessage("hidden verbose", kPloverLogLevelVerbose);
  PloverLog::logWithMessage("never", kPloverLogLevelNone);
  PloverClient::setLogLevel(0);
  PloverLog::logWithMessage("%s %n fallback level", kPloverLogLevelError);
  PloverClient::setLogLevel(kPloverLogLevelVerbose);
  PloverLog::logWithMessage("verbose now", kPloverLogLevelVerbose);
  PloverLog::setSinkForTesting(nullptr);
  PloverClient::setLogLevel(kPloverLogLevelError);
  EXPECT_EQ(lines, (std::vector<std::string>{"Plover - Error:: shown", "Plover - Error:: %s %n fallback level",
                                             "Plover - Verbose:: verbose now"}));
}

// Messages quote outside input (replies, stored events): a line keeps the bounded start of the
// message, never a split character, and says how much went.
TEST(PloverLogTest, LongMessagesAreCutAtACharacterBoundary) {
  const std::size_t megabyte = 1 << 20;
  const std::size_t limit = vx::kMaxLogMessageBytes;
  struct Case {
    const char* name;
    std::string message;
    std::string kept;
  } cases[] = {
      {"a megabyte of text", std::string(megabyte, 'x'), std::string(limit, 'x')},
      {"three-byte character across the cut", std::string(limit - 2, 'a') + "\xE2\x82\xAC" + std::string(megabyte, 'b'),
       std::string(limit - 2, 'a')},
      {"bytes that are not UTF-8 at the cut", std::string(limit - 1, 'a') + "\xFE\xBF\xBF" + std::string(megabyte, 'b'),
       std::string(limit - 1, 'a') + "\xFE"},
      {"stray continuation bytes throughout", std::string(megabyte, '\xBF'), std::string(limit, '\xBF')},
      {"at the limit", std::string(limit, 'y'), std::string(limit, 'y')},
  };
  std::vector<std::string> lines;
  PloverLog::setSinkForTesting([&](const std::string& line) { lines.push_back(line); });
  PloverClient::setLogLevel(kPloverLogLevelError);
  for (const auto& c : cases) PloverLog::logWithMessage(c.message, kPloverLogLevelError);
  PloverLog::setSinkForTesting(nullptr);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string expected = "Plover - Error:: " + c.kept;
    if (c.kept.size() < c.message.size()) {
      expected += "... (" + std::to_string(c.message.size() - c.kept.size()) + " more bytes)";
    }
    EXPECT_EQ(lines[i], expected);
  }
}

}  // namespace
