// The local service's telemetry ingestion endpoint: what it accepts, what it refuses and what it
// keeps, as the sender tests rely on it.
#include "platform/foundation/UUID.h"
#include "platform/security/Gzip.h"
#include "support/URLSessionTesting.h"
#include "tools/devservice/DevService.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// The one valid container every request starts from: a single log with a type, so that a request
// left unchanged is accepted.
constexpr const char* kContainer = R"({"logs":[{"type":"event","timestamp":"2026-01-02T03:04:05.678Z","sid":"s"}]})";

class TelemetryIngestionRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.start().ok()); }

  // Builds a POST to /logs with `query` appended, carrying each header the endpoint checks; the
  // refusal cases below remove or replace one of them.
  vx::URLRequest request(const std::string& query, const std::string& body) {
    vx::URLRequest r(service.url("/logs") + query, "POST");
    r.headers.set("Content-Type", "application/json");
    r.headers.set("Install-ID", installId);
    r.headers.set("App-Secret", "secret");
    r.setBody(body);
    return r;
  }

  vx::devservice::DevService service;
  std::shared_ptr<vx::URLSession> session = vx::URLSession::make();
  // A fresh install id per fixture, so the kept entry's installId can only have come from this
  // test's request.
  std::string installId = vx::UUID::make().uuidString();
};

TEST_F(TelemetryIngestionRoutesTest, RefusesWhatTheSenderMustNotSend) {
  struct Case {
    const char* name;
    std::function<void(vx::URLRequest&)> change;
    int status;
  };
  // Each case changes one thing in an otherwise valid request; the first cuts the URL at '?',
  // dropping the api-version query.
  const std::vector<Case> cases = {
      {"no api version", [](vx::URLRequest& r) { r.url = r.url.substr(0, r.url.find('?')); }, 400},
      {"no install id", [](vx::URLRequest& r) { r.headers.remove("Install-ID"); }, 401},
      {"bad install id", [](vx::URLRequest& r) { r.headers.set("Install-ID", "nope"); }, 401},
      {"no app secret", [](vx::URLRequest& r) { r.headers.remove("App-Secret"); }, 401},
      {"not JSON", [](vx::URLRequest& r) { r.setBody("{"); }, 400},
      {"no logs", [](vx::URLRequest& r) { r.setBody(R"({"logs":[]})"); }, 400},
      {"log without type", [](vx::URLRequest& r) { r.setBody(R"({"logs":[{"timestamp":"x"}]})"); }, 400},
      {"accepted", [](vx::URLRequest&) {}, 200},
  };
  // A new request per case, so one case's change never carries into the next.
  for (const auto& c : cases) {
    auto r = request("?api-version=1.0.0", kContainer);
    c.change(r);
    EXPECT_EQ(vx::testing::fetch(*session, r).status(), c.status) << c.name;
  }
  // Eight requests were sent and only the last got 200, so exactly one kept entry shows that
  // refused requests are not kept.
  const auto kept =
      nlohmann::json::parse(vx::testing::fetch(*session, vx::URLRequest(service.url("/logs/received"))).text());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["installId"], installId);
}

TEST_F(TelemetryIngestionRoutesTest, AcceptsGzippedContainers) {
  // Built with an empty body, then given the compressed bytes directly, so the header below
  // describes the body actually sent.
  auto r = request("?api-version=1.0.0", "");
  auto gz = vx::gzipCompress(std::string(kContainer));
  ASSERT_TRUE(gz.ok());
  r.body = gz.value();
  r.headers.set("Content-Encoding", "gzip");
  EXPECT_EQ(vx::testing::fetch(*session, r).status(), 200);
  const auto kept =
      nlohmann::json::parse(vx::testing::fetch(*session, vx::URLRequest(service.url("/logs/received"))).text());
  ASSERT_EQ(kept.size(), 1u);
  // The kept entry notes the gzip encoding and holds the decompressed logs.
  EXPECT_EQ(kept[0]["gzip"], true);
  EXPECT_EQ(kept[0]["logs"][0]["type"], "event");
}

}  // namespace
