// Status classification, secret masking, compression and the payload text of the verbose log.
#include "telemetry/ZerEvuzev/Ingestion/MSCompression.h"
#include "telemetry/ZerEvuzev/Ingestion/MSHttpUtil.h"
#include "telemetry/ZerEvuzev/Ingestion/MSIngestionCall.h"

#include "platform/foundation/JSONLimits.h"
#include "platform/net/URLSession.h"
#include "platform/security/Crypto.h"
#include "platform/security/Gzip.h"
#include "telemetry/support/MSTelemetryTestSupport.h"

#include <gtest/gtest.h>

// Status 0, 408, 429 and the 5xx codes count as recoverable; 200 and the other 4xx codes shown do
// not, up to and including 499.
TEST(MSHttpUtilTest, RecoverableStatuses) {
  struct Case {
    int status;
    bool recoverable;
  };
  for (const Case c :
       {Case{0, true}, Case{200, false}, Case{400, false}, Case{401, false}, Case{403, false}, Case{408, true},
        Case{429, true}, Case{499, false}, Case{500, true}, Case{503, true}, Case{599, true}}) {
    EXPECT_EQ(MSHttpUtil::isRecoverableError(c.status), c.recoverable) << c.status;
  }
  // Success is the whole 2xx range: 299 still counts, 300 does not.
  EXPECT_TRUE(MSHttpUtil::isSuccessStatusCode(200));
  EXPECT_TRUE(MSHttpUtil::isSuccessStatusCode(299));
  EXPECT_FALSE(MSHttpUtil::isSuccessStatusCode(300));
}

// Only errors in the URL error domain count: the same code -1009 in another domain, or no error at
// all, is not a connection error.
TEST(MSHttpUtilTest, ConnectionErrors) {
  const auto urlError = [](std::int64_t code) {
    return std::optional<vx::Error>(vx::Error(vx::kURLErrorDomain, code));
  };
  EXPECT_TRUE(MSHttpUtil::isNoInternetConnectionError(urlError(-1009)));
  EXPECT_TRUE(MSHttpUtil::isNoInternetConnectionError(urlError(-1005)));
  EXPECT_FALSE(MSHttpUtil::isNoInternetConnectionError(urlError(-1004)));
  EXPECT_FALSE(MSHttpUtil::isNoInternetConnectionError(vx::Error("other", -1009)));
  EXPECT_FALSE(MSHttpUtil::isNoInternetConnectionError(std::nullopt));
  // SSL errors form a closed range of URL error codes, -2000 through -1200 with both ends
  // included, as the neighbours -1199 and -2001 show.
  EXPECT_TRUE(MSHttpUtil::isSSLConnectionError(urlError(-1200)));
  EXPECT_TRUE(MSHttpUtil::isSSLConnectionError(urlError(-2000)));
  EXPECT_FALSE(MSHttpUtil::isSSLConnectionError(urlError(-1199)));
  EXPECT_FALSE(MSHttpUtil::isSSLConnectionError(urlError(-2001)));
}

// A secret longer than eight characters keeps only its last eight: 12 characters give four stars
// then eight shown. Eight or fewer are starred in full, and an empty secret stays empty.
TEST(MSHttpUtilTest, MasksSecretsAndTokens) {
  EXPECT_EQ(MSHttpUtil::hideSecret("abcdefghijkl"), "****efghijkl");
  EXPECT_EQ(MSHttpUtil::hideSecret("12345678"), "********");
  EXPECT_EQ(MSHttpUtil::hideSecret("abc"), "***");
  EXPECT_EQ(MSHttpUtil::hideSecret(""), "");
  // A "Bearer " scheme is kept and the rest becomes three stars whatever its length; without the
  // scheme, even an empty token gives just three stars.
  EXPECT_EQ(MSHttpUtil::hideAuthToken("Bearer eyJhbGciOi.secret"), "Bearer ***");
  EXPECT_EQ(MSHttpUtil::hideAuthToken("eyJhbGciOi.secret"), "***");
  EXPECT_EQ(MSHttpUtil::hideAuthToken(""), "***");
}

TEST(MSHttpUtilTest, PayloadForLogMasksTokensAndNamesBinary) {
  const std::string json = R"({"token":"s3cr3t","other":"v"})";
  const vx::Bytes body(json.begin(), json.end());
  // The charset parameter does not stop the body from being read as JSON; it comes back
  // pretty-printed with " : " separators and the token value replaced.
  const auto pretty = MSHttpPayloadForLog(body, "application/json; charset=utf-8");
  EXPECT_NE(pretty.find("\"token\" : \"***\""), std::string::npos) << pretty;
  EXPECT_EQ(pretty.find("s3cr3t"), std::string::npos);
  EXPECT_NE(pretty.find("\"other\" : \"v\""), std::string::npos);
  const std::string text = R"(x "token" : "abc" y)";
  // Plain text is masked by matching the same "token" : "..." pattern in the text itself, without
  // parsing.
  EXPECT_EQ(MSHttpPayloadForLog(vx::Bytes(text.begin(), text.end()), "text/plain"), R"(x "token" : "***" y)");
  // A type that is neither JSON nor text gives "<binary>"; an empty body gives an empty string
  // whatever its type.
  EXPECT_EQ(MSHttpPayloadForLog(vx::Bytes{0x89, 0x50}, "image/png"), "<binary>");
  EXPECT_EQ(MSHttpPayloadForLog({}, "application/json"), "");
}

// A reply 50,000 levels deep is named, not printed: pretty-printing would recurse once per
// level, and its compact text would slip past the token mask.
TEST(MSHttpUtilTest, PayloadForLogNamesJsonNestedTooDeep) {
  const std::size_t deep = 50'000;
  const std::string arrays = std::string(deep, '[') + std::string(deep, ']');
  struct Case {
    const char* name;
    std::string body;
    std::string type;
    std::string expected;
    std::size_t warnings;
  } cases[] = {
      {"arrays", arrays, "application/json", kMSHttpPayloadTooDeep, 1},
      {"with a token", R"({"token":"s3cr3t","x":)" + arrays + "}", "application/json; charset=utf-8",
       kMSHttpPayloadTooDeep, 1},
      {"unclosed", std::string(deep, '{'), "application/json", kMSHttpPayloadTooDeep, 1},
      {"not UTF-8", std::string(deep, '[') + "\xFF", "application/json", kMSHttpPayloadTooDeep, 1},
      {"at the limit", std::string(vx::kMaxJSONNesting, '[') + std::string(vx::kMaxJSONNesting, ']'),
       "application/json", "", 0},
      // Text is never parsed, so its depth does not matter.
      {"text", arrays, "text/plain", arrays, 0},
  };
  // Each case gets its own log recorder, so the warning count is per case; an empty expected text
  // marks the one case that is pretty-printed and checked only by its start.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MSLogRecorder log;
    const auto payload = MSHttpPayloadForLog(vx::Bytes(c.body.begin(), c.body.end()), c.type);
    if (c.expected.empty()) {
      // Pretty-printed arrays start with a bracket, a newline and a two-space indent.
      EXPECT_EQ(payload.substr(0, 4), "[\n  ");
    } else {
      EXPECT_EQ(payload, c.expected);
    }
    EXPECT_EQ(log.count("Response body nests deeper than " + std::to_string(vx::kMaxJSONNesting) + " levels"),
              c.warnings);
    // No case may leak the token value, whether it is masked, printed as text or replaced by the
    // too-deep name.
    EXPECT_EQ(payload.find("s3cr3t"), std::string::npos);
  }
}

// Short and incompressible bodies used to overflow a buffer of "input + 1% + 12" bytes, which
// leaves no room for the gzip wrapper; the buffer is now sized by deflateBound.
TEST(MSCompressionTest, CompressesShortAndIncompressibleData) {
  // A missing or empty body gives no result rather than an empty gzip stream.
  EXPECT_FALSE(MSCompression::compressData(std::nullopt));
  EXPECT_FALSE(MSCompression::compressData(vx::Bytes{}));
  // Random bytes do not compress, so each output is larger than its input; the 1- and 7-byte cases
  // are almost all gzip wrapper.
  for (const std::size_t size : {1u, 7u, 100u, 5000u, 70000u}) {
    auto random = vx::randomBytes(size);
    ASSERT_TRUE(random.ok());
    const auto compressed = MSCompression::compressData(random.value());
    ASSERT_TRUE(compressed) << size;
    // A gzip stream has a 10-byte header and an 8-byte trailer, so 18 bytes is the least any
    // output can be; 0x1f 0x8b are the gzip magic bytes.
    ASSERT_GE(compressed->size(), 18u);
    EXPECT_EQ((*compressed)[0], 0x1f);
    EXPECT_EQ((*compressed)[1], 0x8b);
    // A round trip through a separate decompressor checks the whole stream, not just its header.
    const auto back = vx::gzipDecompress(*compressed);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), random.value());
  }
}

TEST(MSIngestionCallTest, RetryDelaysAreWholeSecondsBetweenHalfAndFullInterval) {
  MSIngestionCall call({10, 300, 1200});
  // Delays are random, so each interval is sampled 200 times; with intervals 10, 300 and 1200 the
  // first delay must fall from 5 up to but not including 10.
  for (int i = 0; i < 200; ++i) {
    for (unsigned index = 0; index < 3; ++index) {
      const double interval = call.retryIntervals[index];
      const double delay = call.delayForRetryCount(index);
      EXPECT_GE(delay, interval / 2);
      EXPECT_LT(delay, interval);
      // A whole number survives truncation to long unchanged.
      EXPECT_EQ(delay, static_cast<double>(static_cast<long>(delay)));
    }
  }
  // An index past the three intervals gives 0 instead of reading beyond the table.
  EXPECT_EQ(call.delayForRetryCount(3), 0);
  EXPECT_FALSE(call.hasReachedMaxRetries());
  // The maximum is reached once retryCount equals the number of intervals, three here.
  call.retryCount = 3;
  EXPECT_TRUE(call.hasReachedMaxRetries());
  call.resetRetry();
  EXPECT_EQ(call.retryCount, 0u);
}
