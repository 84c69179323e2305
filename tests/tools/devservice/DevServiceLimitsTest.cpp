// The limits that keep the devservice program safe to leave running, shown over loopback against
// the program itself: the answer to a hostile request, and the program's resident memory after it.
#include "ServiceProcess.h"

#include "platform/net/URLSession.h"
#include "platform/security/Gzip.h"
#include "support/URLSessionTesting.h"
#include "tools/devservice/DevService.h"
#include "tools/devservice/IconAPI.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

using vx::testing::RawConnection;
using vx::testing::ServiceProcess;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// One gzip member of `size` bytes of text, deflated piece by piece so the text is never whole.
std::string gzipOfText(std::size_t size) {
  std::string piece(kMiB, ' ');
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>('a' + i % 26);
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out;
  char buffer[65536];
  std::size_t left = size;
  int flush = Z_NO_FLUSH;
  do {
    const std::size_t now = std::min(left, piece.size());
    left -= now;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    stream.next_in = reinterpret_cast<Bytef*>(piece.data());
    stream.avail_in = static_cast<uInt>(now);
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      deflate(&stream, flush);
      out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&stream);
  return out;
}

std::string gzipOf(const std::string& data) {
  auto compressed = vx::gzipCompress(vx::ByteView(data));
  EXPECT_TRUE(compressed.ok());
  return std::string(compressed->begin(), compressed->end());
}

std::string post(const std::string& path, const std::string& body, const std::string& headers) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class DevServiceLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.start());
    RawConnection warm(service.port());
    ASSERT_TRUE(warm.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_EQ(warm.readReply().value_or(RawConnection::Reply{}).status, 200);
    peakBefore = service.memoryKiB("VmHWM");
    ASSERT_GT(peakBefore, 0);
  }
  // How far the service's peak resident size grew since the start of the test.
  long peakGrowthMiB() const { return (service.memoryKiB("VmHWM") - peakBefore) / 1024; }

  ServiceProcess service;
  long peakBefore = 0;
};

// The body cap holds for the body as finally decoded, however many gzip layers it came in.
TEST_F(DevServiceLimitsTest, NestedGzipBodiesAreCappedAsDecoded) {
  struct Case {
    const char* name;
    std::string body;
    const char* encoding;
    int status;
  };
  const std::string small = gzipOf(gzipOfText(kMiB));
  const Case cases[] = {
      {"gzip(gzip(40 MiB))", gzipOf(gzipOfText(40 * kMiB)), "gzip", 413},
      {"gzip(gzip(250 MiB))", gzipOf(gzipOfText(250 * kMiB)), "gzip", 413},
      {"gzip(40 MiB) as gzip, gzip", gzipOfText(40 * kMiB), "gzip, gzip", 413},
      {"gzip(gzip(1 MiB))", small, "gzip", 200},
  };
  for (const auto& c : cases) {
    RawConnection connection(service.port());
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send(post("/echo", c.body, std::string("Content-Encoding: ") + c.encoding + "\r\n")));
    const auto reply = connection.readReply();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name << " (" << c.body.size() << " bytes sent)";
    if (c.status == 200) {
      const auto echoed = nlohmann::json::parse(reply->body, nullptr, false);
      ASSERT_TRUE(echoed.is_object()) << c.name;
      EXPECT_EQ(echoed["body"].get<std::string>().size(), kMiB) << c.name;
    }
  }
  // Only the small body was ever inflated.
  EXPECT_LT(peakGrowthMiB(), 24);
}

// A request whose header lines add up to far more than the header limit is answered 431 as soon
// as the limit is passed; the service keeps none of it.
TEST_F(DevServiceLimitsTest, HeaderVolumeIsCapped) {
  struct Case {
    const char* name;
    std::string head;    // sent first
    std::size_t filler;  // then header lines of this many bytes in all, unless answered before
  };
  const Case cases[] = {
      {"400 MB of header lines", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n", 400'000'000},
      {"a 1 MB request line", "GET /health?" + std::string(kMiB, 'q') + " HTTP/1.1\r\n", 0},
  };
  std::string lines;
  for (int i = 0; lines.size() < 64 * 1024; ++i)
    lines += "X-Filler-" + std::to_string(i) + ": " + std::string(4000, 'v') + "\r\n";
  for (const auto& c : cases) {
    RawConnection connection(service.port());
    ASSERT_TRUE(connection.connected());
    bool sending = connection.send(c.head);
    std::size_t sent = 0;
    while (sending && sent < c.filler && !connection.answerWaiting()) {
      sending = connection.send(lines);
      sent += lines.size();
    }
    if (sending && !connection.answerWaiting()) connection.send("\r\n");
    const auto reply = connection.readReply();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, 431) << c.name << " (" << sent << " bytes of header lines sent)";
    EXPECT_NE(reply->body.find("headers too large"), std::string::npos) << c.name;
  }
  RawConnection after(service.port());
  std::string under;
  for (int i = 0; i < 12; ++i) under += "X-Under-" + std::to_string(i) + ": " + std::string(4000, 'u') + "\r\n";
  ASSERT_TRUE(after.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + under + "\r\n"));
  EXPECT_EQ(after.readReply().value_or(RawConnection::Reply{}).status, 200) << "headers under the limit";
  EXPECT_LT(peakGrowthMiB(), 16);
}

// The request log's byte cap counts headers as well as bodies: requests with large headers and
// no body push the oldest out.
TEST(DevServiceLogLimitTest, TheLogCapCountsHeaders) {
  vx::devservice::DevService::Options options;
  options.maxLoggedBytes = 200 * 1024;
  vx::devservice::DevService service(options);
  ASSERT_TRUE(service.start().ok());
  std::string headers;  // 40 KB in lines under the library's limit for one line
  for (int i = 0; i < 10; ++i) headers += "X-Big-" + std::to_string(i) + ": " + std::string(4000, 'h') + "\r\n";
  for (int i = 0; i < 10; ++i) {
    RawConnection connection(service.port());
    ASSERT_TRUE(
        connection.send("GET /echo/" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n"));
    const auto reply = connection.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
  const auto log = service.requestLog();
  ASSERT_FALSE(log.empty());
  EXPECT_LE(log.size(), 5u);
  EXPECT_EQ(log.back().path, "/echo/9");
}

// The nonces kept against replays are bounded in number, the oldest going first; within the
// bound a replay is refused as before.
TEST(DevServiceNonceLedgerTest, TheNonceLedgerKeepsABoundedNumber) {
  constexpr std::size_t kLimit = 100;
  vx::devservice::setMaxOAuthNonces(kLimit);
  vx::devservice::DevService service;
  ASSERT_TRUE(service.start().ok());
  RawConnection connection(service.port());
  ASSERT_TRUE(connection.connected());
  const std::string host = "127.0.0.1:" + std::to_string(service.port());
  const vx::devservice::AccessTokenPair token{std::string(vx::devservice::kDemoTokenKey),
                                              std::string(vx::devservice::kDemoTokenSecret)};
  auto search = [&](const std::string& nonce) {
    const auto authorization = vx::devservice::signedAuthorization(
        "GET", host, "/macos/search/icons", {{"query", "arrow"}}, token, nonce, std::chrono::system_clock::now());
    EXPECT_TRUE(connection.send("GET /macos/search/icons?query=arrow HTTP/1.1\r\nHost: " + host +
                                "\r\nAuthorization: " + authorization + "\r\n\r\n"));
    return connection.readReply().value_or(RawConnection::Reply{});
  };
  for (std::size_t i = 0; i < kLimit + 50; ++i) {
    const auto reply = search("nonce-" + std::to_string(i));
    ASSERT_EQ(reply.status, 200) << i << " " << reply.body;
  }
  EXPECT_EQ(vx::devservice::keptOAuthNonces(), kLimit);
  const auto replay = search("nonce-" + std::to_string(kLimit + 49));
  EXPECT_EQ(replay.status, 401);
  EXPECT_NE(replay.body.find("nonce already used"), std::string::npos) << replay.body;
  // The oldest went to make room.
  EXPECT_EQ(search("nonce-0").status, 200);
  EXPECT_EQ(vx::devservice::keptOAuthNonces(), kLimit);
  vx::devservice::setMaxOAuthNonces(vx::devservice::kMaxOAuthNonces);
}

// Large /bytes replies are made as the client takes them: a hundred clients that ask for 64 MiB
// each and read nothing hold no copy of their replies in the service.
TEST_F(DevServiceLimitsTest, LargeRepliesAreStreamed) {
  constexpr int kClients = 100;
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawConnection>(service.port()));
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_TRUE(clients.back()->send("GET /bytes/67108864 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  // Every reply has started (its head comes after the body is ready when it is made whole).
  for (auto& client : clients) {
    pollfd p{client->fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 120000), 1);
  }
  EXPECT_LT(peakGrowthMiB(), 200) << "peak resident size grew";
  EXPECT_LT((service.memoryKiB("VmRSS") - peakBefore) / 1024, 200) << "resident size grew";
  clients.clear();

  // Whole replies, plain and gzipped, are what they always were.
  std::string expected(3 * kMiB + 7, ' ');
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>('a' + i % 26);
  auto session = vx::URLSession::make();
  for (const bool gzip : {false, true}) {
    vx::URLRequest request("http://127.0.0.1:" + std::to_string(service.port()) + "/bytes/" +
                           std::to_string(expected.size()));
    request.acceptGzip = gzip;
    const auto result = vx::testing::fetch(*session, request);
    ASSERT_FALSE(result.error) << result.error->toString();
    EXPECT_EQ(result.status(), 200);
    EXPECT_EQ(result.text() == expected, true) << "gzip " << gzip << ", " << result.text().size() << " bytes";
    EXPECT_EQ(result.response->headers.contains("Content-Encoding"), gzip);
  }
}

}  // namespace
