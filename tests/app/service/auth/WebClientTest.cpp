/*
 * Tests WebClient: how the token-exchange reply is parsed into a token and a clock offset, and
 * what requests it sends to the fixture's fake service. A reply is accepted only if it has an
 * access_token object and a timestamp whose offset fits in 32 bits. Requests use the site's fixed
 * paths on the base URL's host, and the exchange body is form-encoded so the token text cannot add
 * fields.
 */
#include "app/service/auth/WebClient.h"

#include "app/service/ClientId.h"
#include "app/service/auth/SignInTestSupport.h"

#include <gtest/gtest.h>

namespace Vexelworks {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The offset is the timestamp minus now, rounded half away from zero. For example, 1799999999.5 -
// 1800000000 = -0.5 gives -1, and 3947483647.4 gives 2147483647, the int32 maximum. 3947483648
// overflows that maximum, so the whole reply is rejected, token included.
TEST(WebClientReply, TheOffsetIsTheTimestampsLeadRoundedHalfAwayFromZeroWithin32Bits) {
  const vx::WallTime now{std::chrono::seconds(1'800'000'000)};
  struct Case {
    const char* timestamp;
    std::optional<std::int32_t> offset;
  } cases[] = {
      {"1800000000", 0},
      {"1800000000.49", 0},
      {"1800000000.5", 1},
      {"1799999999.5", -1},
      {"1799999998.5", -2},
      {"1800000100", 100},
      {"3947483647.4", 2147483647},
      {"3947483648", std::nullopt},
      {"-347483648", -2147483648},
      {"-347483649", std::nullopt},
      {"1e300", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto reply = std::string(R"({"access_token":{"token":"k","secret":"s"},"timestamp":)") + c.timestamp + "}";
    const auto result = WebClient::parseExchangeReply(bytes(reply), now);
    EXPECT_EQ(result.offset, c.offset) << c.timestamp;
    EXPECT_EQ(result.token.has_value(), c.offset.has_value()) << c.timestamp;
    if (result.token) {
      EXPECT_EQ(*result.token, (AccessToken{"k", "s"}));
    }
  }
  // An empty body, a JSON array, and an access_token given as a string rather than an object all
  // give no token.
  EXPECT_FALSE(WebClient::parseExchangeReply({}, now).token.has_value());
  EXPECT_FALSE(WebClient::parseExchangeReply(bytes("[1,2]"), now).token.has_value());
  EXPECT_FALSE(
      WebClient::parseExchangeReply(bytes(R"({"access_token":"k:s","timestamp":1800000000})"), now).token.has_value());
}

class WebClientTest : public test::SignInFixture {};

// Characters such as "&", "=", "+", "%" and UTF-8 in the token are escaped, so the body always
// parses to the same three fields: token, client id and build number.
TEST_F(WebClientTest, TheExchangeBodyIsFormEncodedSoNoTokenTextAddsAField) {
  WebClient web(base_);
  struct Case {
    std::string token;
  } cases[] = {{"plain"}, {"a&client_id=evil"}, {"x=y&build_number=1"}, {"sp ace+plus%25"}, {"caf\xC3\xA9"}};
  for (const auto& c : cases) {
    service_.clearRequestLog();
    std::atomic<bool> done{false};
    // The fake service knows no such one-time token, so the exchange fails. The request is still
    // logged for inspection.
    web.exchangeToken(c.token, [&](auto token, auto offset, auto) {
      EXPECT_FALSE(token.has_value()) << "the site knows no such one-time token";
      EXPECT_FALSE(offset.has_value());
      done = true;
    });
    ASSERT_TRUE(vx::RunLoop::runUntil([&] { return done.load(); }));
    const auto log = service_.requests("/for-mac/oauth/");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].header("Content-Type"), "application/x-www-form-urlencoded");
    auto fields = vx::URL::parseFormURLEncoded(log[0].body);
    ASSERT_TRUE(fields.has_value());
    ASSERT_EQ(fields->size(), 3u) << log[0].body;
    EXPECT_EQ((*fields)[0].name, "token");
    EXPECT_EQ((*fields)[0].value, c.token);
    EXPECT_EQ((*fields)[1].value, clientId());
    EXPECT_EQ((*fields)[2].value, std::to_string(buildNumber()));
  }
}

// The base URL's own path is dropped: exchanges go to /for-mac/oauth/ and version checks to
// /for-mac/version/ on the same host.
TEST_F(WebClientTest, RequestsGoToTheSitesPathsWhateverPathTheBaseURLHas) {
  WebClient web(*vx::URL::parse(service_.url("/some/where/else/")));
  const auto request = web.exchangeRequest("t");
  EXPECT_EQ(request.url, service_.url("/for-mac/oauth/"));
  EXPECT_EQ(request.httpMethod, "POST");
  std::atomic<bool> done{false};
  web.fetchMinimumBuild([&](std::int64_t build, auto) {
    EXPECT_EQ(build, 1) << "the site's default";
    done = true;
  });
  ASSERT_TRUE(vx::RunLoop::runUntil([&] { return done.load(); }));
  EXPECT_EQ(service_.requests("/for-mac/version/").size(), 1u);
}

}  // namespace
}  // namespace Vexelworks
