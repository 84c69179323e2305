// The limits that keep the devservice program safe to leave running, shown over loopback against
// the program itself: the answer to a hostile request, and the program's resident memory after it.
#include "platform/net/URLSession.h"
#include "platform/security/Gzip.h"
#include "support/ServiceProcess.h"
#include "support/URLSessionTesting.h"
#include "tools/devservice/DevService.h"
#include "tools/devservice/IconAPI.h"
#include "tools/devservice/WebSite.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using vx::testing::postRequest;
using vx::testing::RawConnection;
using vx::testing::ServiceProcess;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// One gzip member of `size` bytes of text, never whole in memory.
std::string gzipOfText(std::size_t size) {
  std::string gzip = vx::testing::gzipOfText(size);
  EXPECT_FALSE(gzip.empty()) << "zlib did not start";
  return gzip;
}

std::string gzipOf(const std::string& data) {
  auto compressed = vx::gzipCompress(vx::ByteView(data));
  EXPECT_TRUE(compressed.ok());
  return std::string(compressed->begin(), compressed->end());
}

// Sends `head`, then `filler` again and again until `total` bytes of it went or the service
// answered (or closed), then `tail` unless it answered; the filler bytes sent.
std::size_t sendUntilAnswered(RawConnection& connection, const std::string& head, const std::string& filler,
                              std::size_t total, const std::string& tail = "") {
  bool sending = connection.send(head);
  std::size_t sent = 0;
  while (sending && sent < total && !connection.answerWaiting()) {
    sending = connection.send(filler);
    sent += filler.size();
  }
  if (sending && !connection.answerWaiting()) connection.send(tail);
  return sent;
}

// Sends `request` a piece at a time until all of it went or the service answered (or closed); the
// bytes sent. A body the service refuses may be answered before the rest is read, and then the
// rest is read only for a moment before the connection closes: on a busy machine a send of the
// whole request can fail after the answer arrived, which is not what the tests check.
std::size_t sendUntilAnswered(RawConnection& connection, std::string_view request) {
  constexpr std::size_t kPiece = 64 * 1024;
  std::size_t sent = 0;
  while (sent < request.size() && !connection.answerWaiting()) {
    const std::string_view piece = request.substr(sent, kPiece);
    if (!connection.send(piece)) break;
    sent += piece.size();
  }
  return sent;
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
    const std::size_t sent = sendUntilAnswered(
        connection, postRequest("/echo", c.body, std::string("Content-Encoding: ") + c.encoding + "\r\n"));
    const auto reply = connection.readReply();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name << " (" << sent << " of " << c.body.size() << " bytes sent)";
    if (c.status == 200) {
      const auto echoed = nlohmann::json::parse(reply->body, nullptr, false);
      ASSERT_TRUE(echoed.is_object()) << c.name;
      EXPECT_EQ(echoed["body"].get<std::string>().size(), kMiB) << c.name;
    }
  }
  // Only the small body was ever inflated.
  EXPECT_LT(peakGrowthMiB(), 24);
}

// A single gzip layer that inflates past the cap is refused after counting what it inflates to,
// without holding any of it (the cap used to be reached first, 32 MiB held, then refused).
TEST_F(DevServiceLimitsTest, ASingleGzipLayerIsRefusedWithoutHoldingIt) {
  for (const std::size_t size : {40 * kMiB, 250 * kMiB}) {
    const std::string body = gzipOfText(size);
    RawConnection connection(service.port());
    ASSERT_TRUE(connection.connected());
    sendUntilAnswered(connection, postRequest("/echo", body, "Content-Encoding: gzip\r\n"));
    const auto reply = connection.readReply();
    ASSERT_TRUE(reply) << size;
    EXPECT_EQ(reply->status, 413) << (size >> 20) << " MiB in " << body.size() << " bytes";
    EXPECT_NE(reply->body.find("too large"), std::string::npos) << reply->body;
  }
  EXPECT_LT(peakGrowthMiB(), 12);
}

// The cap holds for every method that can carry a body, the ones the server library reads
// itself (DELETE, PRI) and the ones it would leave unread (GET, OPTIONS) included.
TEST_F(DevServiceLimitsTest, BodiesOfEveryMethodAreCappedAsDecoded) {
  const std::string bomb = gzipOfText(240 * kMiB);
  for (const char* method : {"DELETE", "PRI", "PUT", "PATCH", "POST", "GET", "OPTIONS"}) {
    RawConnection connection(service.port());
    ASSERT_TRUE(connection.connected());
    sendUntilAnswered(connection, std::string(method) + " /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                      "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) +
                                      "\r\n\r\n" + bomb);
    const auto reply = connection.readReply();
    ASSERT_TRUE(reply) << method;
    EXPECT_EQ(reply->status, 413) << method << ": " << reply->body.substr(0, 200);
  }
  // A declared length past the cap is refused before a byte of the body is read.
  RawConnection declared(service.port());
  ASSERT_TRUE(declared.send("DELETE /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4000000000\r\n\r\n"));
  EXPECT_EQ(declared.readReply().value_or(RawConnection::Reply{}).status, 413);
  // Within the cap, a DELETE body arrives decoded.
  RawConnection small(service.port());
  ASSERT_TRUE(small.send("DELETE /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Encoding: gzip\r\nContent-Length: " +
                         std::to_string(gzipOf("gone").size()) + "\r\n\r\n" + gzipOf("gone")));
  const auto reply = small.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(nlohmann::json::parse(reply->body, nullptr, false).value("body", ""), "gone");
  // No body at all is an empty one, whatever coding it announces.
  RawConnection empty(service.port());
  ASSERT_TRUE(
      empty.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Encoding: gzip\r\nContent-Length: 0\r\n\r\n"));
  const auto nothing = empty.readReply();
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->status, 200) << nothing->body;
  EXPECT_LT(peakGrowthMiB(), 12);
}

// The head ends exactly where the server library stops reading header lines, at a line that is
// "\r\n": a line "\r\r\n" or a bare "\n" does not end it, so header lines after them are still
// counted (they used to be read on without limit and answered 200).
TEST_F(DevServiceLimitsTest, TheHeadEndsWhereTheServerEndsIt) {
  std::string lines;
  for (int i = 0; lines.size() < 64 * 1024; ++i)
    lines += "X-Filler-" + std::to_string(i) + ": " + std::string(4000, 'v') + "\r\n";
  for (const char* odd : {"\r\r\n", "\n"}) {
    RawConnection connection(service.port());
    ASSERT_TRUE(connection.connected());
    const std::size_t sent = sendUntilAnswered(
        connection, std::string("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n") + odd, lines, 64 * kMiB, "\r\n");
    const auto reply = connection.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 431) << "after " << sent << " bytes of header lines";
  }
  EXPECT_LT(peakGrowthMiB(), 16);
}

// A chunked body's size lines and trailers are read within small bounds, whatever the client
// sends: an endless extension or trailer used to be read whole by the library's line reader.
TEST_F(DevServiceLimitsTest, ChunkLinesAndTrailersAreCapped) {
  const std::string head = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string start;
    std::string filler;
    int status;
    const char* error;
  };
  std::string trailerLines;
  while (trailerLines.size() < 64 * 1024) trailerLines += "X-Trailer: " + std::string(1000, 't') + "\r\n";
  const Case cases[] = {
      {"an endless chunk extension", head + "5;", std::string(64 * 1024, 'e'), 400, "chunk size line too long"},
      {"an endless trailer line", head + "5\r\nhello\r\n0\r\nX-Trailer: ", std::string(64 * 1024, 't'), 431,
       "trailers too large"},
      {"endless trailer lines", head + "5\r\nhello\r\n0\r\n", trailerLines, 431, "trailers too large"},
  };
  for (const auto& c : cases) {
    RawConnection connection(service.port());
    ASSERT_TRUE(connection.connected());
    const std::size_t sent = sendUntilAnswered(connection, c.start, c.filler, 64 * kMiB, "\r\n\r\n");
    const auto reply = connection.readReply();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name << " (" << sent << " bytes sent)";
    EXPECT_NE(reply->body.find(c.error), std::string::npos) << c.name << ": " << reply->body;
  }
  // Chunks with an extension and a trailer, within the bounds, arrive joined.
  RawConnection connection(service.port());
  ASSERT_TRUE(connection.send(head + "5;name=value\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: 1\r\n\r\n"));
  const auto reply = connection.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  EXPECT_EQ(nlohmann::json::parse(reply->body, nullptr, false).value("body", ""), "hello world");
  EXPECT_LT(peakGrowthMiB(), 16);
}

// JSON bodies of millions of tiny values are refused once a bounded number of values has been
// parsed, instead of being turned into a tree first (30 MiB of "{}" took seconds and more than a
// gigabyte).
TEST_F(DevServiceLimitsTest, JSONBodiesOfManyValuesAreRefusedBeforeTheyAreParsed) {
  std::string logs = R"({"logs":[)";
  while (logs.size() < 30 * kMiB) logs += "{},";
  logs += "{}]}";
  std::string lines;
  const std::string line = R"({"ver":"3.0","name":"e","time":"2024-01-01T00:00:00Z","iKey":"o:k"})"
                           "\n";
  while (lines.size() < 30 * kMiB) lines += line;
  struct Case {
    const char* path;
    std::string headers;
    const std::string* body;
  };
  const Case cases[] = {
      {"/logs?api-version=1.0.0",
       "Install-ID: 00000000-0000-4000-8000-000000000001\r\nApp-Secret: s\r\nContent-Type: application/json\r\n",
       &logs},
      {"/UniCollector/1.0",
       "apikey: token\r\nUpload-Time: 1700000000000\r\nClient-Version: ACS-iOS-ObjectiveC-no-1.0-no\r\n"
       "Content-Type: application/x-json-stream\r\n",
       &lines},
  };
  for (const auto& c : cases) {
    RawConnection connection(service.port());
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send(postRequest(c.path, *c.body, c.headers)));
    const auto reply = connection.readReply();
    ASSERT_TRUE(reply) << c.path;
    EXPECT_EQ(reply->status, 413) << c.path << ": " << reply->body;
    EXPECT_NE(reply->body.find("too many JSON values"), std::string::npos) << reply->body;
    // The request log keeps the body itself (within its own bound); only the parsing is the point.
    ASSERT_TRUE(connection.send("DELETE /_admin/requests HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_EQ(connection.readReply().value_or(RawConnection::Reply{}).status, 200);
  }
  // Bodies of ordinary size still arrive.
  RawConnection connection(service.port());
  std::string ordinary = R"({"logs":[)";
  for (int i = 0; i < 1000; ++i) ordinary += R"({"type":"event","timestamp":"2024-01-01T00:00:00Z"},)";
  ordinary.back() = ']';
  ordinary += "}";
  ASSERT_TRUE(connection.send(postRequest("/logs?api-version=1.0.0", ordinary, cases[0].headers)));
  EXPECT_EQ(connection.readReply().value_or(RawConnection::Reply{}).status, 200);
  EXPECT_LT(peakGrowthMiB(), 96);
}

// Echo and request-log answers are made as the client takes them, from the requests themselves:
// clients that ask for them and read nothing hold no escaped copies (a body of control bytes
// escapes to six times its size).
TEST_F(DevServiceLimitsTest, EchoAndLogAnswersAreStreamed) {
  constexpr int kClients = 4;
  const std::string body(8 * kMiB, '\x01');
  std::vector<std::unique_ptr<RawConnection>> clients;
  auto waitForAnswers = [&] {
    // Every answer has started (its head comes only once the body is ready when it is made whole).
    for (auto& client : clients) {
      pollfd p{client->fd(), POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 120000), 1);
    }
  };
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawConnection>(service.port()));
    ASSERT_TRUE(clients.back()->send(postRequest("/echo/" + std::to_string(i), body, "")));
  }
  waitForAnswers();
  // The bodies themselves are held (by the requests, shared with the log): 32 MiB.
  EXPECT_LT(peakGrowthMiB(), 80) << "echo";
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawConnection>(service.port()));
    ASSERT_TRUE(clients.back()->send("GET /_admin/requests HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  waitForAnswers();
  EXPECT_LT(peakGrowthMiB(), 80) << "request log";
  clients.clear();

  // A whole answer is what a dump of the request gives.
  RawConnection reader(service.port());
  // Text that is not UTF-8 and a character across the boundary at which the answer is made.
  const std::string start("a\x01\"\\\xff\xe2\x82", 7);
  const std::string odd = start + std::string(65528, 'z') + "\xc3\xa9" + std::string(1000, 'z') + "\xf0\x9f\n";
  ASSERT_TRUE(reader.send(postRequest("/echo/odd", odd, "X-Odd: \x02\r\n")));
  const auto echoed = reader.readReply();
  ASSERT_TRUE(echoed);
  const auto json = nlohmann::json::parse(echoed->body, nullptr, false);
  ASSERT_TRUE(json.is_object()) << echoed->body.substr(0, 200);
  const std::string replaced = "\xef\xbf\xbd";
  EXPECT_EQ(json["body"], "a\x01\"\\" + replaced + replaced + std::string(65528, 'z') + "\xc3\xa9" +
                              std::string(1000, 'z') + replaced + "\n");
  EXPECT_EQ(json["path"], "/echo/odd");
  EXPECT_EQ(json.dump(), echoed->body) << "the order and escapes of a dump";
}

// The request bodies held at once, by all connections together, are bounded (lowered to 32 MiB
// here): past it a body is refused before it is read, so many clients each sending a body within
// the cap and reading nothing of their answers cannot hold many times the cap.
TEST(DevServiceBodyBudgetTest, BodiesHeldAtOnceAreBounded) {
  ServiceProcess service;
  // The answers held unread stay held however long a busy machine takes over the sixteen sends.
  ASSERT_TRUE(service.start({"--bodies-in-flight-bytes", std::to_string(32 * kMiB), "--write-timeout-s", "600",
                             "--request-deadline-s", "600"}));
  RawConnection warm(service.port());
  ASSERT_TRUE(warm.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_EQ(warm.readReply().value_or(RawConnection::Reply{}).status, 200);
  const long peakBefore = service.memoryKiB("VmHWM");
  // Control bytes: each answer escapes to 48 MiB, far more than the connection's buffers take, so
  // none is done while its client reads nothing.
  const std::string body(8 * kMiB, '\x01');
  std::vector<std::unique_ptr<RawConnection>> clients;
  int answered = 0;
  int refused = 0;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<RawConnection>(service.port()));
    clients.back()->send(postRequest("/echo/" + std::to_string(i), body, ""));
    pollfd p{clients.back()->fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 120000), 1) << i;
    // The status line's first 13 bytes, left unread; waited for, as a head may come in pieces.
    char head[64] = {};
    ASSERT_EQ(recv(clients.back()->fd(), head, 13, MSG_PEEK | MSG_WAITALL), 13) << i << ": " << head;
    const std::string status(head + 9, 3);
    if (status == "200") ++answered;
    if (status == "503") {
      ++refused;
      const auto reply = clients.back()->readReply();
      ASSERT_TRUE(reply);
      EXPECT_NE(reply->head.find("Retry-After: 1"), std::string::npos) << reply->head;
      EXPECT_NE(reply->body.find("too many request bodies"), std::string::npos) << reply->body;
    }
  }
  EXPECT_EQ(answered, 4);
  EXPECT_EQ(refused, 12);
  EXPECT_LT((service.memoryKiB("VmHWM") - peakBefore) / 1024, 64);
  // Once the clients are gone their share comes back.
  clients.clear();
  int status = 0;
  for (int attempt = 0; attempt < 1000 && status != 200; ++attempt) {
    RawConnection again(service.port());
    sendUntilAnswered(again, postRequest("/echo/again", std::string(kMiB, 'a'), ""));
    status = again.readReply().value_or(RawConnection::Reply{}).status;
    if (status == 503) std::this_thread::sleep_for(std::chrono::milliseconds(10));  // pacing the retries
  }
  EXPECT_EQ(status, 200);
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
  // The oldest nonce still kept is refused too: a full ledger looks for the nonce before it
  // makes room, and a refused replay takes nothing out.
  for (int i = 0; i < 2; ++i) {
    const auto oldest = search("nonce-50");
    EXPECT_EQ(oldest.status, 401) << i;
    EXPECT_NE(oldest.body.find("nonce already used"), std::string::npos) << oldest.body;
  }
  EXPECT_EQ(search("nonce-51").status, 401);
  EXPECT_EQ(vx::devservice::keptOAuthNonces(), kLimit);
  // The oldest went to make room.
  EXPECT_EQ(search("nonce-0").status, 200);
  EXPECT_EQ(vx::devservice::keptOAuthNonces(), kLimit);
  EXPECT_EQ(search("nonce-50").status, 200) << "it went to make room for nonce-0";
  vx::devservice::setMaxOAuthNonces(vx::devservice::kMaxOAuthNonces);
}

// A genuine signature with a long nonce is refused before the nonce is kept, so the ledger is
// bounded in bytes as well as in entries (nonces as long as a header line allows, 7,600 bytes,
// used to be kept, twice each).
TEST_F(DevServiceLimitsTest, LongNoncesAreRefusedAndNotKept) {
  RawConnection connection(service.port());
  ASSERT_TRUE(connection.connected());
  const std::string host = "127.0.0.1:" + std::to_string(service.port());
  const vx::devservice::AccessTokenPair token{std::string(vx::devservice::kDemoTokenKey),
                                              std::string(vx::devservice::kDemoTokenSecret)};
  auto user = [&](const std::string& nonce) {
    const auto authorization =
        vx::devservice::signedAuthorization("GET", host, "/user", {}, token, nonce, std::chrono::system_clock::now());
    EXPECT_TRUE(
        connection.send("GET /user HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: " + authorization + "\r\n\r\n"));
    return connection.readReply().value_or(RawConnection::Reply{});
  };
  const long residentBefore = service.memoryKiB("VmRSS");
  constexpr int kRequests = 3000;
  int refused = 0;
  for (int i = 0; i < kRequests; ++i) {
    const std::string nonce = std::to_string(i) + std::string(7600, 'n');
    const auto reply = user(nonce);
    if (reply.status == 401 && reply.body.find("nonce too long") != std::string::npos) ++refused;
    // The request log keeps headers too (within its own bound): cleared, so only the ledger counts.
    if (i % 100 == 99) {
      ASSERT_TRUE(connection.send("DELETE /_admin/requests HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      ASSERT_EQ(connection.readReply().value_or(RawConnection::Reply{}).status, 200);
    }
  }
  EXPECT_EQ(refused, kRequests);
  EXPECT_LT((service.memoryKiB("VmRSS") - residentBefore) / 1024, 20);
  EXPECT_EQ(user(std::string(vx::devservice::kMaxOAuthNonceLength, 'm')).status, 200) << "the longest kept";
}

// Sign-in tokens not redeemed and access tokens issued are kept up to a bound, the oldest going
// first (both used to be kept for the life of the service, one more per sign-in).
TEST(DevServiceTokenLimitTest, SignInAndAccessTokensAreBounded) {
  constexpr std::size_t kLimit = 20;
  vx::devservice::DevService service;
  ASSERT_TRUE(service.start().ok());
  auto site = vx::devservice::WebSite::of(service);
  site->setMaxSignInTokens(kLimit);
  vx::devservice::setMaxAccessTokens(kLimit);
  RawConnection connection(service.port());
  ASSERT_TRUE(connection.connected());
  auto request = [&](const std::string& text) {
    EXPECT_TRUE(connection.send(text));
    return connection.readReply().value_or(RawConnection::Reply{});
  };
  // The sign-in page: one token per visit.
  std::vector<std::string> signIns;
  for (std::size_t i = 0; i < kLimit + 5; ++i) {
    const auto page = request("GET /for-mac/authorize/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_EQ(page.status, 200);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(page.body, match, std::regex("://login/([0-9a-f]+)"))) << page.body;
    signIns.push_back(match[1]);
  }
  EXPECT_EQ(site->keptSignInTokens(), kLimit);
  auto exchange = [&](const std::string& signIn) {
    const std::string form = "token=" + signIn + "&client_id=c&build_number=1";
    return request(
        "POST /for-mac/oauth/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(form.size()) + "\r\n\r\n" + form);
  };
  EXPECT_EQ(exchange(signIns.front()).status, 401) << "the oldest went for room";
  // Each exchange issues an access token; the oldest go past the bound.
  std::vector<vx::devservice::AccessTokenPair> tokens;
  for (std::size_t i = 5; i < signIns.size(); ++i) {
    const auto reply = exchange(signIns[i]);
    ASSERT_EQ(reply.status, 200) << i << " " << reply.body;
    const auto json = nlohmann::json::parse(reply.body);
    tokens.push_back(
        {json["access_token"]["token"].get<std::string>(), json["access_token"]["secret"].get<std::string>()});
  }
  for (std::size_t i = 0; i < 5; ++i) {
    const auto more = exchange(site->issueSignInToken());
    ASSERT_EQ(more.status, 200);
  }
  EXPECT_EQ(vx::devservice::keptAccessTokens(), kLimit);
  const std::string host = "127.0.0.1:" + std::to_string(service.port());
  auto search = [&](const vx::devservice::AccessTokenPair& token, const std::string& nonce) {
    const auto authorization = vx::devservice::signedAuthorization(
        "GET", host, "/macos/search/icons", {{"query", "arrow"}}, token, nonce, std::chrono::system_clock::now());
    return request("GET /macos/search/icons?query=arrow HTTP/1.1\r\nHost: " + host +
                   "\r\nAuthorization: " + authorization + "\r\n\r\n");
  };
  const auto oldest = search(tokens.front(), "t1");
  EXPECT_EQ(oldest.status, 401);
  EXPECT_NE(oldest.body.find("unknown token"), std::string::npos) << oldest.body;
  EXPECT_EQ(search(tokens.back(), "t2").status, 200);
  const vx::devservice::AccessTokenPair demo{std::string(vx::devservice::kDemoTokenKey),
                                             std::string(vx::devservice::kDemoTokenSecret)};
  EXPECT_EQ(search(demo, "t3").status, 200) << "the demo token always stays";
  vx::devservice::setMaxAccessTokens(vx::devservice::kMaxAccessTokens);
}

// Requests a hold fault keeps waiting are let go by an admin call, as a running program needs.
TEST(DevServiceHoldTest, HeldRequestsAreReleasedByAnAdminCall) {
  vx::devservice::DevService service;
  ASSERT_TRUE(service.start().ok());
  RawConnection admin(service.port());
  ASSERT_TRUE(
      admin.send("POST /_admin/faults?path=/health&kind=hold HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                 "Content-Length: 0\r\n\r\n"));
  ASSERT_EQ(admin.readReply().value_or(RawConnection::Reply{}).status, 200);
  RawConnection held(service.port());
  ASSERT_TRUE(held.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(service.waitForRequests(1, std::chrono::minutes(1)));  // it arrived and is held
  EXPECT_FALSE(held.answerWaiting());
  ASSERT_TRUE(admin.send("POST /_admin/release HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"));
  const auto released = admin.readReply();
  ASSERT_TRUE(released);
  EXPECT_EQ(released->status, 200) << released->body;
  const auto answer = held.readReply();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_NE(answer->body.find("ok"), std::string::npos);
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
