// Requests that used to break the local service, each sent over HTTP: the service answers with a
// clear error and keeps serving.
#include "tools/devservice/DevService.h"

#include "platform/net/URLSession.h"
#include "platform/security/Gzip.h"
#include "support/URLSessionTesting.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vx::devservice {
namespace {

using vx::testing::fetch;

// Each test gets a started service with default options and one session shared by every request.
class DevServiceHostileInputTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.start().ok()); }

  // An empty body is not set at all. Each extra header overrides any default of the same name.
  vx::testing::FetchResult send(std::string_view path, std::string method = "GET", std::string body = {},
                                Headers headers = {}) {
    URLRequest request(service.url(path), std::move(method));
    if (!body.empty()) request.setBody(body);
    for (auto& [name, value] : headers) request.headers.set(name, value);
    return fetch(*session, request);
  }

  // A plain health check answering 200 shows the service still serves after the hostile request.
  void expectAlive() { EXPECT_EQ(send("/health").status(), 200); }

  DevService service;
  std::shared_ptr<URLSession> session = URLSession::make();
};

TEST_F(DevServiceHostileInputTest, StaticFilesNeverLeaveTheDataFolder) {
  // Each path tries to reach outside the data folder: an absolute path after a doubled slash,
  // encoded slashes, encoded dot-dot steps, and an encoded NUL before or after a name.
  for (const char* path : {"/static//etc/hostname", "/static/%2fetc/hostname", "/static/%2Fetc%2Fpasswd",
                           "/static/icons/%2e%2e/%2e%2e/DevService.h", "/static/catalog.json%00.png",
                           "/static/catalog.json%00", "/static/%00"}) {
    const auto result = send(path);
    EXPECT_EQ(result.status(), 400) << path;
    // No answer may carry the text "root", which a served copy of /etc/passwd would contain.
    EXPECT_EQ(result.text().find("root"), std::string::npos) << path;
  }
  // An ordinary name in the folder is still served, so the refusals above are not blanket ones.
  EXPECT_EQ(send("/static/catalog.json").status(), 200);

  // A symbolic link inside the data folder that points out of it is refused too.
  const auto folder = std::filesystem::path(std::getenv("VX_TEST_HOME")) / "static-data";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "inside.txt") << "inside";
  std::error_code ignored;
  // Removing any link left by an earlier run keeps create_directory_symlink from throwing because
  // the name exists.
  std::filesystem::remove(folder / "outside", ignored);
  std::filesystem::create_directory_symlink("/etc", folder / "outside");
  DevService::Options options;
  options.dataDirectory = folder;
  // A second service with its own data folder runs alongside the fixture's.
  DevService linked(options);
  ASSERT_TRUE(linked.start().ok());
  EXPECT_EQ(fetch(*session, URLRequest(linked.url("/static/inside.txt"))).text(), "inside");
  EXPECT_EQ(fetch(*session, URLRequest(linked.url("/static/outside/hostname"))).status(), 400);
}

TEST_F(DevServiceHostileInputTest, StatusCodesOutsideTheValidRangeAreRefused) {
  // The codes below 200 and above 599 are refused, including the whole 1xx range. The end values
  // 200 and 599 are answered as asked.
  for (const char* path : {"/status/000", "/status/099", "/status/100", "/status/199", "/status/600", "/status/999"}) {
    EXPECT_EQ(send(path).status(), 400) << path;
  }
  EXPECT_EQ(send("/status/200").status(), 200);
  EXPECT_EQ(send("/status/599").status(), 599);
}

TEST_F(DevServiceHostileInputTest, AdminFaultsRefuseDeepPatternsAndHugeNumbers) {
  const std::string deep = std::string(3000, '(') + "a" + std::string(3000, ')');
  // Each query has one value out of bounds. The path pattern is 3000 levels deep or 300 characters
  // long. Delays and skews sit at the largest 64-bit magnitude or are negative. retry_after and
  // times exceed what 32 bits can hold.
  const std::string parameters[] = {
      "path=" + deep + "&kind=drop",
      "path=/" + std::string(300, 'a') + "&kind=drop",
      "path=/x&kind=delay&delay_ms=9223372036854775807",
      "path=/x&kind=delay&delay_ms=-1",
      "path=/x&kind=skew_date&skew_s=9223372036854775807",
      "path=/x&kind=skew_date&skew_s=-9223372036854775807",
      "path=/x&kind=rate_limit&retry_after=99999999999",
      "path=/x&kind=status&times=99999999999",
  };
  for (const auto& query : parameters) {
    const auto result = send("/_admin/faults?" + query, "POST");
    // Only the first 60 characters of the query are printed, so a 6000-character pattern does not
    // flood the output.
    EXPECT_EQ(result.status(), 400) << query.substr(0, 60) << " " << result.text();
  }
  // A JSON body carries longer patterns, and can nest itself.
  const std::string deeper = std::string(20000, '(') + "a" + std::string(20000, ')');
  EXPECT_EQ(send("/_admin/faults", "POST", R"({"path":")" + deeper + R"(","kind":"drop"})").status(), 400);
  const std::string nested = std::string(100000, '[') + std::string(100000, ']');
  // The nesting is in a field that the faults route has no other use for, and it is still refused
  // with 400.
  EXPECT_EQ(send("/_admin/faults", "POST", R"({"path":"/x","kind":"drop","extra":)" + nested + "}").status(), 400);
  expectAlive();
  // Bounds that a test uses still work.
  EXPECT_EQ(send("/_admin/faults?path=/health&kind=skew_date&skew_s=3153600000&times=1", "POST").status(), 200);
  expectAlive();
}

TEST_F(DevServiceHostileInputTest, DeeplyNestedBodiesAreRefusedNotFollowed) {
  // Nests 200000 arrays inside one event property.
  const std::string nested =
      R"({"logs":[{"type":"t","timestamp":"x","p":)" + std::string(200000, '[') + std::string(200000, ']') + "}]}";
  const auto result = send("/logs?api-version=1.0.0", "POST", nested,
                           {{"Install-ID", "6f1a3c2e-1111-4222-8333-944455556666"},
                            {"App-Secret", "secret"},
                            {"Content-Type", "application/json"}});
  EXPECT_EQ(result.status(), 400) << result.text();
  // The read-back still answers after the refusal.
  EXPECT_EQ(send("/logs/received").status(), 200);
  expectAlive();
}

TEST_F(DevServiceHostileInputTest, AGzipBodyIsCappedAfterDecoding) {
  // 40 MiB of zeros compress to about 40 KB on the wire.
  const std::string zeros(40u << 20, '\0');
  auto compressed = vx::gzipCompress(vx::ByteView(zeros));
  ASSERT_TRUE(compressed.ok());
  URLRequest request(service.url("/echo"), "POST");
  request.body = std::move(compressed).value();
  request.headers.set("Content-Encoding", "gzip");
  const auto result = fetch(*session, request);
  // The compressed body is only tens of kilobytes, so the 413 shows the cap is applied to the
  // decoded size.
  EXPECT_EQ(result.status(), 413);
  expectAlive();
  // A body within the cap still arrives decoded.
  const std::string small(1000, 'x');
  URLRequest ok(service.url("/echo"), "POST");
  ok.body = vx::gzipCompress(vx::ByteView(small)).value();
  ok.headers.set("Content-Encoding", "gzip");
  EXPECT_EQ(nlohmann::json::parse(fetch(*session, ok).text())["body"], small);
}

TEST_F(DevServiceHostileInputTest, BytesThatAreNotUtf8NeverBreakTheReadBackAnswers) {
  // The UTF-8 form of U+FFFD, which each invalid byte is expected to become in the answers.
  const std::string r = "\xEF\xBF\xBD";
  // The byte \xE9 alone and \xFF in a header are not valid UTF-8.
  auto echo = send("/echo", "POST", "caf\xE9", {{"X-Name", "b\xFFz"}});
  ASSERT_EQ(echo.status(), 200) << echo.text();
  EXPECT_EQ(nlohmann::json::parse(echo.text())["body"], "caf" + r);
  const auto ingest =
      send("/logs?api-version=1.0.0", "POST", R"({"logs":[{"type":"t","timestamp":"2024-01-01T00:00:00Z"}]})",
           {{"Install-ID", "6f1a3c2e-1111-4222-8333-944455556666"},
            {"App-Secret", "s\xE9"},
            {"Content-Type", "application/json"}});
  EXPECT_EQ(ingest.status(), 200) << ingest.text();
  const auto requests = send("/_admin/requests");
  ASSERT_EQ(requests.status(), 200) << requests.text();
  // The echo is the first request this service logged, so it is entry 0.
  EXPECT_EQ(nlohmann::json::parse(requests.text())[0]["body"], "caf" + r);
  const auto received = send("/logs/received");
  ASSERT_EQ(received.status(), 200) << received.text();
  // The App-Secret header is kept as appSecret, with its invalid byte replaced the same way.
  EXPECT_EQ(nlohmann::json::parse(received.text())[0]["appSecret"], "s" + r);
}

TEST(DevServiceLogTest, TheRequestLogKeepsOnlyTheNewestEntries) {
  DevService::Options options;
  options.maxLoggedRequests = 5;
  options.maxLoggedBodyBytes = 1000;
  DevService service(options);
  ASSERT_TRUE(service.start().ok());
  auto session = URLSession::make();
  // Eight requests against a limit of five leave /echo/3 through /echo/7.
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(fetch(*session, URLRequest(service.url("/echo/" + std::to_string(i)))).status(), 200);
  }
  auto log = service.requestLog();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log.front().path, "/echo/3");
  EXPECT_EQ(log.back().path, "/echo/7");
  // Bodies count too: three of 400 bytes leave room for two.
  for (int i = 0; i < 3; ++i) {
    URLRequest request(service.url("/echo/big" + std::to_string(i)), "POST");
    request.setBody(std::string(400, 'b'));
    ASSERT_EQ(fetch(*session, request).status(), 200);
  }
  log = service.requestLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log.front().path, "/echo/big1");
}

}  // namespace
}  // namespace vx::devservice
