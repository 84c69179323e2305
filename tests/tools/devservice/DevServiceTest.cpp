#include "tools/devservice/DevService.h"

#include "platform/net/URLSession.h"
#include "platform/security/Gzip.h"
#include "support/URLSessionTesting.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vx::devservice {
namespace {

using namespace std::chrono_literals;
using vx::testing::fetch;

// A route set registered the way other folders add theirs.
DEVSERVICE_ROUTE_SET(testOnlyRoutes) {
  service.addRoute("GET", "/test-set/([a-z]+)", [](const Request& request, Response& response) {
    response.setJSON(nlohmann::json{{"name", request.pathMatches.at(1)}}.dump());
  });
}

class DevServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.start().ok()); }

  vx::testing::FetchResult get(std::string_view path, std::string method = "GET", std::string body = {}) {
    URLRequest request(service.url(path), std::move(method));
    request.setBody(body);
    return fetch(*session, request);
  }

  DevService service;
  std::shared_ptr<URLSession> session = URLSession::make();
};

TEST_F(DevServiceTest, LogsRequestsWithDecodedQueryAndGunzippedBody) {
  URLRequest request(service.url("/echo/items?b=2&a=x%20y&flag&a=3"), "POST");
  const std::string json = R"({"event":"crash","n":1})";
  auto gz = gzipCompress(ByteView(json));
  ASSERT_TRUE(gz.ok());
  request.body = *gz;
  request.headers.set("Content-Encoding", "gzip");
  request.headers.set("Content-Type", "application/json");
  request.headers.set("X-Plover-Auth", "Plover plover_key=abc");
  auto result = fetch(*session, request);
  ASSERT_EQ(result.status(), 200);

  auto log = service.requestLog();
  ASSERT_EQ(log.size(), 1u);
  const Request& logged = log[0];
  EXPECT_EQ(logged.method, "POST");
  EXPECT_EQ(logged.path, "/echo/items");
  EXPECT_EQ(logged.query, "b=2&a=x%20y&flag&a=3");
  const std::vector<std::pair<std::string, std::string>> items = {{"b", "2"}, {"a", "x y"}, {"flag", ""}, {"a", "3"}};
  EXPECT_EQ(logged.queryItems, items);
  EXPECT_EQ(logged.queryValue("a"), "x y");
  EXPECT_EQ(logged.body, json);
  EXPECT_TRUE(logged.bodyWasGzip);
  EXPECT_EQ(logged.rawBodySize, gz->size());
  EXPECT_EQ(logged.header("x-plover-auth"), "Plover plover_key=abc");
  EXPECT_EQ(logged.header("CONTENT-TYPE"), "application/json");
  EXPECT_FALSE(logged.header("REMOTE_ADDR")) << "only what the client sent";
  EXPECT_EQ(logged.remoteAddress, "127.0.0.1");
  EXPECT_GT(logged.remotePort, 0);

  EXPECT_EQ(service.requests("/echo/.*").size(), 1u);
  EXPECT_TRUE(service.requests("/other").empty());
  service.clearRequestLog();
  EXPECT_TRUE(service.requestLog().empty());
}

TEST_F(DevServiceTest, FaultsByKind) {
  // status
  service.setFault("/health", Fault::withStatus(503));
  auto failed = get("/health");
  EXPECT_EQ(failed.status(), 503);
  EXPECT_EQ(nlohmann::json::parse(failed.text())["status"], 503);

  // rate limiting
  service.setFault("/health", Fault::rateLimited(42));
  auto limited = get("/health");
  EXPECT_EQ(limited.status(), 429);
  EXPECT_EQ(limited.response->headers.value("Retry-After"), "42");

  // malformed body
  service.setFault("/health", Fault::malformedBody());
  auto malformed = get("/health");
  EXPECT_EQ(malformed.status(), 200);
  EXPECT_EQ(malformed.response->headers.value("Content-Type"), "application/json");
  EXPECT_TRUE(nlohmann::json::parse(malformed.text(), nullptr, false).is_discarded());

  // skewed Date
  service.setFault("/health", Fault::skewedDate(std::chrono::hours(-3)));
  auto skewed = get("/health");
  ASSERT_EQ(skewed.status(), 200);
  auto date = skewed.response->headers.value("Date");
  ASSERT_TRUE(date);
  std::tm tm{};
  ASSERT_NE(strptime(date->c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm), nullptr) << *date;
  const auto served = std::chrono::system_clock::from_time_t(timegm(&tm));
  const auto offset = std::chrono::duration_cast<std::chrono::seconds>(served - std::chrono::system_clock::now());
  EXPECT_NEAR(static_cast<double>(offset.count()), -3 * 3600.0, 5.0);

  // delay
  service.setFault("/health", Fault::withDelay(300ms));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get("/health").status(), 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  // drop and truncate end in transport errors
  service.setFault("/health", Fault::dropConnection());
  EXPECT_EQ(get("/health").errorCode(), kURLErrorNetworkConnectionLost);
  service.setFault("/health", Fault::truncatedBody());
  EXPECT_EQ(get("/health").errorCode(), kURLErrorNetworkConnectionLost);

  service.clearFaults();
  auto healthy = get("/health");
  EXPECT_EQ(healthy.status(), 200);
  EXPECT_EQ(healthy.text(), R"({"status":"ok"})");
  EXPECT_TRUE(healthy.response->headers.contains("Date"));
}

// A held request waits for the next release after it arrived; a release made as soon as the
// request shows in the log must let it go, however the service's threads are scheduled. Each
// round fails by its fuse if the release is missed.
TEST_F(DevServiceTest, AHeldRequestGoesAtTheFirstReleaseAfterItIsSeen) {
  service.setFault("/health", Fault::held());
  for (std::size_t round = 1; round <= 100; ++round) {
    auto reply = std::async(std::launch::async, [&] { return get("/health"); });
    ASSERT_TRUE(service.waitForRequests(round)) << "round " << round;
    service.releaseHeldRequests();
    ASSERT_EQ(reply.wait_for(60s), std::future_status::ready) << "round " << round << ": the release was missed";
    EXPECT_EQ(reply.get().status(), 200);
  }
}

// Tests clear the faults, then release what is held, while requests still arrive: a request that
// took its hold just before the clearing must go at that release, wherever the release falls
// between its taking the fault and its wait. Each round fails by its fuse if one is missed.
TEST_F(DevServiceTest, RequestsArrivingWhileFaultsAreClearedAndHoldsReleasedAllGo) {
  constexpr int kAtOnce = 8;
  for (int round = 1; round <= 60; ++round) {
    service.setFault("/health", Fault::held());
    const std::size_t logged = service.requestLog().size();
    std::vector<std::future<vx::testing::FetchResult>> replies;
    for (int i = 0; i < kAtOnce; ++i) replies.push_back(std::async(std::launch::async, [&] { return get("/health"); }));
    // Some are held, some are on their way: the clearing and the release fall among them.
    ASSERT_TRUE(service.waitForRequests(logged + 1)) << "round " << round;
    service.clearFaults();
    service.releaseHeldRequests();
    for (auto& reply : replies) {
      ASSERT_EQ(reply.wait_for(60s), std::future_status::ready) << "round " << round << ": a held request was missed";
      EXPECT_EQ(reply.get().status(), 200);
    }
  }
}

TEST_F(DevServiceTest, FaultsCountTimesAndFilterByMethod) {
  Fault twice = Fault::withStatus(500);
  twice.times = 2;
  service.setFault("/echo(/.*)?", twice, "POST");
  EXPECT_EQ(get("/echo", "GET").status(), 200) << "other methods are untouched";
  EXPECT_EQ(get("/echo", "POST", "a").status(), 500);
  EXPECT_EQ(get("/echo/x", "POST", "b").status(), 500);
  EXPECT_EQ(get("/echo", "POST", "c").status(), 200);
  // Faulted requests are logged too.
  EXPECT_EQ(service.requestLog().size(), 4u);
}

TEST_F(DevServiceTest, AdminCalls) {
  auto set = get("/_admin/faults?path=/status/.*&kind=status&status=418&times=1", "POST");
  EXPECT_EQ(set.status(), 200);
  EXPECT_EQ(get("/status/200").status(), 418);
  EXPECT_EQ(get("/status/200").status(), 200);

  // Parameters may also come as a JSON body.
  EXPECT_EQ(get("/_admin/faults", "POST", R"({"path":"/health","kind":"rate_limit","retry_after":7})").status(), 200);
  auto limited = get("/health");
  EXPECT_EQ(limited.status(), 429);
  EXPECT_EQ(limited.response->headers.value("Retry-After"), "7");
  EXPECT_EQ(get("/_admin/faults", "DELETE").status(), 200);
  EXPECT_EQ(get("/health").status(), 200);

  for (const char* bad : {"/_admin/faults?path=/x&kind=explode", "/_admin/faults?kind=status",
                          "/_admin/faults?path=/x&kind=status&status=abc", "/_admin/faults?path=(&kind=drop"}) {
    EXPECT_EQ(get(bad, "POST").status(), 400) << bad;
  }

  auto log = get("/_admin/requests");
  ASSERT_EQ(log.status(), 200);
  auto entries = nlohmann::json::parse(log.text());
  ASSERT_TRUE(entries.is_array());
  ASSERT_EQ(entries.size(), 4u) << "admin calls are not logged";
  EXPECT_EQ(entries[0]["path"], "/status/200");
  EXPECT_EQ(entries[3]["method"], "GET");
  EXPECT_EQ(get("/_admin/requests", "DELETE").status(), 200);
  EXPECT_TRUE(service.requestLog().empty());
}

TEST_F(DevServiceTest, RoutesAndRouteSets) {
  const auto sets = registeredRouteSets();
  EXPECT_NE(std::find(sets.begin(), sets.end(), "testOnlyRoutes"), sets.end());
  auto named = get("/test-set/anchor");
  EXPECT_EQ(named.status(), 200);
  EXPECT_EQ(nlohmann::json::parse(named.text())["name"], "anchor");

  EXPECT_EQ(get("/no-such-thing").status(), 404);
  EXPECT_EQ(get("/health", "POST").status(), 405);

  service.addRoute("GET", "/health",
                   [](const Request&, Response& response) { response.setJSON(R"({"status":"replaced"})"); });
  EXPECT_EQ(get("/health").text(), R"({"status":"replaced"})");

  service.addRoute("GET", "/throws", [](const Request&, Response&) { throw std::runtime_error("handler failed"); });
  EXPECT_EQ(get("/throws").status(), 500);
  EXPECT_EQ(get("/status/204").status(), 204);
  EXPECT_EQ(get("/status/204").text(), "");
}

TEST_F(DevServiceTest, ServesDataFilesAndRefusesEscapes) {
  auto catalog = get("/static/catalog.json");
  ASSERT_EQ(catalog.status(), 200);
  EXPECT_TRUE(nlohmann::json::parse(catalog.text()).contains("icons"));
  EXPECT_EQ(get("/static/nothing-here.svg").status(), 404);
  EXPECT_EQ(get("/static/icons/%2e%2e/%2e%2e/DevService.h").status(), 400);
  EXPECT_NE(get("/static/icons/../../DevService.h").status(), 200);
}

// stop() ends the open connections itself rather than waiting for them to end: an idle
// keep-alive connection and one whose request is still arriving a byte at a time (so its reads
// never time out) alike. Waiting for the slow one would take until its header limit is reached,
// hours at that pace.
TEST_F(DevServiceTest, StopClosesOpenConnectionsItself) {
  EXPECT_EQ(get("/health").status(), 200);  // leaves a keep-alive connection open
  const int slow = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(service.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(slow, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string start = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  ASSERT_EQ(::send(slow, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    while (trickling.load()) {
      ::send(slow, "a", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(100ms);  // the pace of the slow client, not a wait
    }
  });
  while (service.openConnections() < 2) std::this_thread::sleep_for(10ms);  // both accepted
  auto stopped = std::async(std::launch::async, [&] { service.stop(); });
  // Only a fuse for a broken stop(), which would otherwise wait for hours.
  const bool returned = stopped.wait_for(5min) == std::future_status::ready;
  trickling = false;
  trickle.join();
  ASSERT_TRUE(returned) << "stop() waited for a client";
  stopped.get();
  char byte = 0;
  EXPECT_LE(::recv(slow, &byte, 1, 0), 0) << "the slow client's connection is closed";
  ::close(slow);
  EXPECT_FALSE(service.isRunning());
  EXPECT_EQ(get("/health").errorCode(), kURLErrorCannotConnectToHost);
  ASSERT_TRUE(service.start().ok());
  EXPECT_EQ(get("/health").status(), 200);
}

TEST(DevServiceOptions, FixedPortInUseFails) {
  DevService first;
  auto port = first.start();
  ASSERT_TRUE(port.ok());
  DevService::Options options;
  options.port = *port;
  DevService second(options);
  EXPECT_FALSE(second.start().ok());
}

// The sample data the icon API serves: enough icons, each with a file that is an SVG.
TEST(SampleData, CatalogIsCompleteAndConsistent) {
  const auto dir = defaultDataDirectory();
  std::ifstream in(dir / "catalog.json");
  ASSERT_TRUE(in) << dir;
  auto catalog = nlohmann::json::parse(in);
  const auto& icons = catalog.at("icons");
  ASSERT_GE(icons.size(), 60u);
  std::set<std::string> creators, collections, ids;
  for (const auto& c : catalog.at("creators")) {
    for (const char* key : {"id", "name", "username", "location", "permalink"}) {
      EXPECT_TRUE(c.at(key).is_string()) << key;
    }
    creators.insert(c["id"].get<std::string>());
  }
  for (const auto& c : catalog.at("collections")) collections.insert(c.at("id").get<std::string>());
  int styled = 0, viewBoxOnly = 0, painted = 0;
  for (const auto& icon : icons) {
    const auto id = icon.at("id").get<std::string>();
    EXPECT_TRUE(ids.insert(id).second) << "duplicate id " << id;
    for (const char* key : {"term", "term_slug", "permalink", "uploader_id", "file"}) {
      EXPECT_TRUE(icon.at(key).is_string()) << id << " " << key;
    }
    EXPECT_TRUE(creators.count(icon["uploader_id"].get<std::string>())) << id;
    for (const auto& cid : icon.at("collection_ids")) EXPECT_TRUE(collections.count(cid.get<std::string>()));
    std::ifstream svgFile(dir / icon["file"].get<std::string>());
    ASSERT_TRUE(svgFile) << icon["file"];
    const std::string svg((std::istreambuf_iterator<char>(svgFile)), std::istreambuf_iterator<char>());
    EXPECT_NE(svg.find("<svg"), std::string::npos);
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
    if (svg.find("<style") != std::string::npos) ++styled;
    if (svg.find("fill=") != std::string::npos || svg.find("stroke=") != std::string::npos) ++painted;
    if (svg.find("viewBox") != std::string::npos && svg.find(" width=") == std::string::npos) ++viewBoxOnly;
  }
  EXPECT_GE(styled, 3);
  EXPECT_GE(painted, 10);
  EXPECT_GE(viewBoxOnly, 10);
}

}  // namespace
}  // namespace vx::devservice

// Requests that used to break the local service, each sent over HTTP: the service answers with a
// clear error and keeps serving.
namespace vx::devservice {
namespace {

using vx::testing::fetch;

class DevServiceHostileInputTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.start().ok()); }

  vx::testing::FetchResult send(std::string_view path, std::string method = "GET", std::string body = {},
                                Headers headers = {}) {
    URLRequest request(service.url(path), std::move(method));
    if (!body.empty()) request.setBody(body);
    for (auto& [name, value] : headers) request.headers.set(name, value);
    return fetch(*session, request);
  }

  void expectAlive() { EXPECT_EQ(send("/health").status(), 200); }

  DevService service;
  std::shared_ptr<URLSession> session = URLSession::make();
};

TEST_F(DevServiceHostileInputTest, StaticFilesNeverLeaveTheDataFolder) {
  for (const char* path : {"/static//etc/hostname", "/static/%2fetc/hostname", "/static/%2Fetc%2Fpasswd",
                           "/static/icons/%2e%2e/%2e%2e/DevService.h", "/static/catalog.json%00.png",
                           "/static/catalog.json%00", "/static/%00"}) {
    const auto result = send(path);
    EXPECT_EQ(result.status(), 400) << path;
    EXPECT_EQ(result.text().find("root"), std::string::npos) << path;
  }
  EXPECT_EQ(send("/static/catalog.json").status(), 200);

  // A symbolic link inside the data folder that points out of it is refused too.
  const auto folder = std::filesystem::path(std::getenv("VX_TEST_HOME")) / "static-data";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "inside.txt") << "inside";
  std::error_code ignored;
  std::filesystem::remove(folder / "outside", ignored);
  std::filesystem::create_directory_symlink("/etc", folder / "outside");
  DevService::Options options;
  options.dataDirectory = folder;
  DevService linked(options);
  ASSERT_TRUE(linked.start().ok());
  EXPECT_EQ(fetch(*session, URLRequest(linked.url("/static/inside.txt"))).text(), "inside");
  EXPECT_EQ(fetch(*session, URLRequest(linked.url("/static/outside/hostname"))).status(), 400);
}

TEST_F(DevServiceHostileInputTest, StatusCodesOutsideTheValidRangeAreRefused) {
  for (const char* path : {"/status/000", "/status/099", "/status/100", "/status/199", "/status/600", "/status/999"}) {
    EXPECT_EQ(send(path).status(), 400) << path;
  }
  EXPECT_EQ(send("/status/200").status(), 200);
  EXPECT_EQ(send("/status/599").status(), 599);
}

TEST_F(DevServiceHostileInputTest, AdminFaultsRefuseDeepPatternsAndHugeNumbers) {
  const std::string deep = std::string(3000, '(') + "a" + std::string(3000, ')');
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
    EXPECT_EQ(result.status(), 400) << query.substr(0, 60) << " " << result.text();
  }
  // A JSON body carries longer patterns, and can nest itself.
  const std::string deeper = std::string(20000, '(') + "a" + std::string(20000, ')');
  EXPECT_EQ(send("/_admin/faults", "POST", R"({"path":")" + deeper + R"(","kind":"drop"})").status(), 400);
  const std::string nested = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(send("/_admin/faults", "POST", R"({"path":"/x","kind":"drop","extra":)" + nested + "}").status(), 400);
  expectAlive();
  // Bounds that a test uses still work.
  EXPECT_EQ(send("/_admin/faults?path=/health&kind=skew_date&skew_s=3153600000&times=1", "POST").status(), 200);
  expectAlive();
}

TEST_F(DevServiceHostileInputTest, DeeplyNestedBodiesAreRefusedNotFollowed) {
  const std::string nested =
      R"({"logs":[{"type":"t","timestamp":"x","p":)" + std::string(200000, '[') + std::string(200000, ']') + "}]}";
  const auto result = send("/logs?api-version=1.0.0", "POST", nested,
                           {{"Install-ID", "6f1a3c2e-1111-4222-8333-944455556666"},
                            {"App-Secret", "secret"},
                            {"Content-Type", "application/json"}});
  EXPECT_EQ(result.status(), 400) << result.text();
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
  const std::string r = "\xEF\xBF\xBD";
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
  EXPECT_EQ(nlohmann::json::parse(requests.text())[0]["body"], "caf" + r);
  const auto received = send("/logs/received");
  ASSERT_EQ(received.status(), 200) << received.text();
  EXPECT_EQ(nlohmann::json::parse(received.text())[0]["appSecret"], "s" + r);
}

TEST(DevServiceLogTest, TheRequestLogKeepsOnlyTheNewestEntries) {
  DevService::Options options;
  options.maxLoggedRequests = 5;
  options.maxLoggedBodyBytes = 1000;
  DevService service(options);
  ASSERT_TRUE(service.start().ok());
  auto session = URLSession::make();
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

// Clients that send a request a byte at a time, over real sockets against a real service: they
// never hold the workers other clients need, and each gets a bounded time for its request.
namespace vx::devservice {
namespace {

using namespace std::chrono_literals;

// A connection to the service; every write and read is plain and blocking unless said otherwise.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads one whole reply (headers and a body of the announced length).
  std::string readReply() {
    std::string reply;
    char buffer[4096];
    for (;;) {
      const auto headerEnd = reply.find("\r\n\r\n");
      if (headerEnd != std::string::npos) {
        const auto length = reply.find("Content-Length: ");
        const std::size_t bodySize = length == std::string::npos ? 0 : std::stoul(reply.substr(length + 16));
        if (reply.size() >= headerEnd + 4 + bodySize) return reply;
      }
      if (!waitReadable(60s)) return reply;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return reply;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // True once the service has closed its side: an end of stream or a reset.
  bool closedByService(std::chrono::milliseconds within) {
    if (!waitReadable(within)) return false;
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  // Open, and nothing for us to read: the service is still waiting for the rest of the request.
  bool stillWaiting() {
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

 private:
  bool waitReadable(std::chrono::milliseconds within) {
    pollfd entry{fd_, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(within.count())) > 0;
  }

  int fd_ = -1;
  bool connected_ = false;
};

// Starts a request on each added connection and then sends one more byte of a header line on
// every one of them every 100 ms: the service's read timeout never runs out, the request never
// ends.
class Trickler {
 public:
  Trickler()
      : thread_([this] {
          while (!stopping_.load()) {
            {
              std::lock_guard lock(mutex_);
              for (auto* connection : connections_) connection->send("a");
            }
            std::this_thread::sleep_for(100ms);  // the pace of the slow client, not a wait
          }
        }) {}
  ~Trickler() {
    stopping_ = true;
    thread_.join();
  }

  void add(RawConnection& connection) {
    std::lock_guard lock(mutex_);
    connection.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    connections_.push_back(&connection);
  }

 private:
  std::mutex mutex_;
  std::vector<RawConnection*> connections_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Waits until the service counts at least `count` open connections.
bool waitForOpenConnections(const DevService& service, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (service.openConnections() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::vector<std::unique_ptr<RawConnection>> connect(int port, std::size_t count) {
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (std::size_t i = 0; i < count; ++i) {
    connections.push_back(std::make_unique<RawConnection>(port));
    EXPECT_TRUE(connections.back()->connected());
  }
  return connections;
}

TEST(DevServiceSlowClientTest, FortySlowClientsLeaveOthersServed) {
  DevService::Options options;
  options.requestDeadline = std::chrono::hours(1);  // only the workers are under test here
  DevService service(options);
  ASSERT_TRUE(service.start().ok());
  auto slow = connect(service.port(), 40);
  Trickler trickler;
  for (auto& connection : slow) trickler.add(*connection);
  ASSERT_TRUE(waitForOpenConnections(service, 40));

  const auto session = URLSession::make();
  const auto result = vx::testing::fetch(*session, URLRequest(service.url("/health")));
  EXPECT_EQ(result.status(), 200);
  EXPECT_EQ(result.text(), R"({"status":"ok"})");
  // Answered while every slow request was still being waited for.
  for (auto& connection : slow) EXPECT_TRUE(connection->stillWaiting());
}

TEST(DevServiceSlowClientTest, ARequestThatNeverEndsIsCutOffAtTheDeadline) {
  DevService::Options options;
  options.requestDeadline = 300ms;
  DevService service(options);
  ASSERT_TRUE(service.start().ok());
  RawConnection slow(service.port());
  ASSERT_TRUE(slow.connected());
  Trickler trickler;
  trickler.add(slow);
  // Bytes keep coming, so only the deadline can end it.
  EXPECT_TRUE(slow.closedByService(120s));

  // A client that sends its request at once is answered as before, on a connection it keeps.
  RawConnection quick(service.port());
  ASSERT_TRUE(quick.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_TRUE(quick.readReply().starts_with("HTTP/1.1 200"));
  ASSERT_TRUE(quick.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_TRUE(quick.readReply().starts_with("HTTP/1.1 200"));
}

TEST(DevServiceSlowClientTest, TheNewestConnectionsOfAnAddressBeyondItsCapAreClosed) {
  DevService::Options options;
  options.maxConnectionsPerAddress = 3;
  options.requestDeadline = std::chrono::hours(1);
  DevService service(options);
  ASSERT_TRUE(service.start().ok());
  // The first three are known to the service (each had a request answered) before the others
  // connect.
  auto older = connect(service.port(), 3);
  for (auto& connection : older) {
    ASSERT_TRUE(connection->send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(connection->readReply().starts_with("HTTP/1.1 200"));
  }
  Trickler trickler;
  for (auto& connection : older) trickler.add(*connection);
  auto newer = connect(service.port(), 2);
  for (auto& connection : newer) trickler.add(*connection);

  for (auto& connection : newer) EXPECT_TRUE(connection->closedByService(120s));
  for (auto& connection : older) EXPECT_TRUE(connection->stillWaiting());
}

}  // namespace
}  // namespace vx::devservice

// Request heads the service cannot take at their word: it answers once and ends the connection,
// so no byte of what follows is read as a request of its own.
namespace vx::devservice {
namespace {

// Everything the service sends until it closes the connection (at most a minute).
std::string readUntilClosed(int port, const std::string& request) {
  RawConnection connection(port);
  EXPECT_TRUE(connection.connected());
  EXPECT_TRUE(connection.send(request));
  std::string all;
  for (;;) {
    std::string reply = connection.readReply();
    if (reply.empty()) break;
    all += reply;
  }
  return all;
}

std::size_t repliesIn(const std::string& bytes) {
  std::size_t count = 0;
  for (auto at = bytes.find("HTTP/1.1 "); at != std::string::npos; at = bytes.find("HTTP/1.1 ", at + 1)) ++count;
  return count;
}

// A length too large for any counter used to be read as 0: the answer was 200 with an empty body,
// and the body that followed was answered as a second request.
TEST(DevServiceRequestHeadTest, LengthsPastAnyCounterAreRefusedBeforeTheBody) {
  DevService service;
  ASSERT_TRUE(service.start().ok());
  const std::string hidden = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (const std::string& length : {std::string("18446744073709551616"), std::string("99999999999999999999999"),
                                    std::string(400, '9'), std::string("18446744073709551615")}) {
    RawConnection connection(service.port());
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(
        connection.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + length + "\r\n\r\n" + hidden));
    const std::string reply = connection.readReply();
    EXPECT_EQ(reply.rfind("HTTP/1.1 413 ", 0), 0u) << length.size() << " digits: " << reply.substr(0, 200);
    EXPECT_NE(reply.find("request body too large"), std::string::npos) << reply;
    EXPECT_TRUE(connection.closedByService(60s)) << length.size() << " digits: the connection stayed open";
  }
  EXPECT_EQ(service.requests("/health").size(), 0u);
  // A length within reach still carries its body.
  RawConnection connection(service.port());
  ASSERT_TRUE(connection.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello"));
  const std::string reply = connection.readReply();
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
  EXPECT_NE(reply.find("hello"), std::string::npos) << reply;
}

// A request line that cannot be parsed gets one 400 and the connection ends: each following
// garbage line used to get a 400 of its own on the same connection.
TEST(DevServiceRequestHeadTest, AnUnparsableRequestLineEndsTheConnection) {
  DevService service;
  ASSERT_TRUE(service.start().ok());
  std::string pairs;
  for (int i = 0; i < 2000; ++i) pairs += "\r\n";
  std::string garbage;
  for (int i = 0; i < 500; ++i) garbage += "not a request\r\n\r\n";
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"CR LF pairs", pairs},
      {"garbage lines", garbage},
      {"an unknown method", "BREW /health HTTP/1.1\r\n\r\n" + garbage},
      {"a request line of two words", "GET /health\r\n\r\nGET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    const std::string answered = readUntilClosed(service.port(), c.request);
    EXPECT_EQ(repliesIn(answered), 1u) << c.name << ": " << answered.substr(0, 300);
    EXPECT_EQ(answered.rfind("HTTP/1.1 400 ", 0), 0u) << c.name << ": " << answered.substr(0, 300);
    EXPECT_NE(answered.find("Connection: close"), std::string::npos) << c.name;
  }
  EXPECT_EQ(service.requests("/health").size(), 0u);
  // Well-formed requests still share a connection (one after the other: this reader keeps no
  // bytes past the reply it reads).
  const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  RawConnection connection(service.port());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(connection.send(health));
    EXPECT_EQ(connection.readReply().rfind("HTTP/1.1 200 ", 0), 0u) << "request " << i + 1;
  }
}

}  // namespace
}  // namespace vx::devservice
