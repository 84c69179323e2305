// What the ingestion routes keep of accepted requests, over loopback: bounded in count and
// bytes, oldest first out, paged and cleared through the read-back; the program's resident memory
// stays within the byte bound however much was accepted. Each wait is for the answer itself,
// however long a busy machine takes, and the services give their clients that long.
#include "support/Eventually.h"
#include "support/ServiceProcess.h"
#include "tools/devservice/DevService.h"
#include "tools/devservice/KeptRecords.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

using vx::test::eventually;
using vx::testing::postRequest;
using vx::testing::RawConnection;
using vx::testing::ServiceProcess;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// The two ingestion routes and their read-backs, with a body of a given size.
struct Ingestion {
  const char* post;
  const char* readBack;
  std::string headers;
  std::string (*body)(std::size_t pad);
};
const Ingestion kIngestions[] = {
    {"/logs?api-version=1.0.0", "/logs/received",
     "Install-ID: 00000000-0000-4000-8000-000000000001\r\nApp-Secret: s\r\nContent-Type: application/json\r\n",
     [](std::size_t pad) {
       return R"({"logs":[{"type":"event","timestamp":"2024-01-01T00:00:00Z","pad":")" + std::string(pad, 'p') +
              "\"}]}";
     }},
    {"/UniCollector/1.0", "/UniCollector/received",
     "apikey: token\r\nUpload-Time: 1700000000000\r\nClient-Version: ACS-iOS-ObjectiveC-no-1.0-no\r\n"
     "Content-Type: application/x-json-stream\r\n",
     [](std::size_t pad) {
       return R"({"ver":"3.0","name":"e","time":"2024-01-01T00:00:00Z","iKey":"o:k","pad":")" + std::string(pad, 'p') +
              "\"}\n";
     }},
};

// Patience for an answer, however busy the machine (a guard against a hang, not a measure), and
// what the services here give a request and its reply instead of their usual seconds.
constexpr std::chrono::milliseconds kAnswerPatience = std::chrono::minutes(10);
constexpr std::chrono::seconds kPatientDeadline = std::chrono::hours(1);

// The connection's next reply, waited for as long as the service takes.
std::optional<RawConnection::Reply> replyOn(RawConnection& connection) { return connection.readReply(kAnswerPatience); }

std::string header(const std::string& head, const std::string& name) {
  std::smatch match;
  if (!std::regex_search(head, match, std::regex("\r\n" + name + ": ([^\r]*)", std::regex::icase))) return {};
  return match[1];
}

// Every accepted request used to be kept for good: now the newest are, up to the route's bound
// (lowered here so a few hundred requests pass it; the default is checked below), the read-back
// says how many went and can be read in pages, and a DELETE forgets them.
void checkBoundedPagedAndCleared(const Ingestion& ingestion) {
  constexpr int kBound = 100;
  vx::devservice::DevService::Options options;
  options.maxKeptRecords = kBound;
  options.requestDeadline = kPatientDeadline;
  options.writeTimeout = kPatientDeadline;
  vx::devservice::DevService service(options);
  ASSERT_TRUE(service.start().ok());
  RawConnection connection(service.port());
  ASSERT_TRUE(connection.connected());
  const int total = kBound + 3;
  std::string batch;  // sent together, then answered together (the service reads ahead)
  for (int i = 0; i < total; ++i) {
    batch += postRequest(ingestion.post, ingestion.body(static_cast<std::size_t>(i)), ingestion.headers);
  }
  ASSERT_TRUE(connection.send(batch));
  for (int i = 0; i < total; ++i) {
    const auto reply = replyOn(connection);
    ASSERT_TRUE(reply) << ingestion.post;
    ASSERT_EQ(reply->status, 200) << ingestion.post << " " << reply->body;
  }
  auto read = [&](const std::string& query, const char* method = "GET") {
    EXPECT_TRUE(connection.send(std::string(method) + " " + ingestion.readBack + query +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    return replyOn(connection).value_or(RawConnection::Reply{});
  };
  const auto all = read("");
  ASSERT_EQ(all.status, 200) << ingestion.readBack;
  EXPECT_EQ(header(all.head, "X-Dropped-Count"), "3") << ingestion.readBack;
  EXPECT_EQ(header(all.head, "X-Total-Count"), std::to_string(kBound));
  const auto list = nlohmann::json::parse(all.body, nullptr, false);
  ASSERT_TRUE(list.is_array()) << ingestion.readBack;
  ASSERT_EQ(list.size(), static_cast<std::size_t>(kBound));
  for (int i = 0; i < kBound; ++i) {
    ASSERT_EQ(list[i]["rawBodySize"], ingestion.body(static_cast<std::size_t>(i + 3)).size())
        << "oldest first, the oldest three gone";
  }

  const auto page = read("?offset=98&limit=5");
  ASSERT_EQ(page.status, 200);
  const auto pageList = nlohmann::json::parse(page.body, nullptr, false);
  ASSERT_TRUE(pageList.is_array());
  EXPECT_EQ(pageList, nlohmann::json::array({list[98], list[99]}));
  EXPECT_EQ(nlohmann::json::parse(read("?offset=1&limit=1").body, nullptr, false), nlohmann::json::array({list[1]}));
  EXPECT_EQ(read("?offset=200").body, "[]");
  EXPECT_EQ(read("?limit=-1").status, 400);

  EXPECT_EQ(read("", "DELETE").status, 200);
  const auto cleared = read("");
  EXPECT_EQ(cleared.body, "[]") << ingestion.readBack;
  EXPECT_EQ(header(cleared.head, "X-Dropped-Count"), "0");
}

TEST(DevServiceKeptRecordsTest, TelemetryContainersAreBoundedPagedAndCleared) {
  checkBoundedPagedAndCleared(kIngestions[0]);
}

TEST(DevServiceKeptRecordsTest, CommonSchemaRequestsAreBoundedPagedAndCleared) {
  checkBoundedPagedAndCleared(kIngestions[1]);
}

// The bounds a service keeps by default: 10,000 records and 64 MiB, whichever comes first.
TEST(DevServiceKeptRecordsTest, TheDefaultBoundsHold) {
  vx::devservice::KeptRecords records;
  for (std::size_t i = 0; i < vx::devservice::kMaxKeptRecords + 3; ++i) records.add({{"n", i}});
  EXPECT_EQ(records.size(), vx::devservice::kMaxKeptRecords);
  EXPECT_EQ(records.dropped(), 3u);
  vx::devservice::KeptRecords large;
  const std::string megabyte(kMiB, 'm');
  for (int i = 0; i < 70; ++i) large.add({{"pad", megabyte}});
  EXPECT_LE(large.size() * kMiB, vx::devservice::kMaxKeptRecordBytes);
  EXPECT_EQ(large.size() + large.dropped(), 70u);
  EXPECT_GE(large.size(), 60u);
}

// Large containers: what is kept stays within its byte bound (lowered to 8 MiB for the program
// here; the default is checked above), so the service's memory does too (one route: both keep
// theirs in the same way); and clients that ask for the whole read-back and read nothing hold no
// copies of it.
TEST(DevServiceKeptRecordsTest, KeptRecordsStayWithinTheirByteBound) {
  constexpr std::size_t kBound = 8 * kMiB;
  for (const auto& ingestion : {kIngestions[0]}) {
    ServiceProcess service;  // one each, so each starts from the same resident size
    const std::string patience = std::to_string(kPatientDeadline.count());
    ASSERT_TRUE(service.start(
        {"--kept-bytes", std::to_string(kBound), "--request-deadline-s", patience, "--write-timeout-s", patience}));
    RawConnection connection(service.port());
    ASSERT_TRUE(connection.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_EQ(replyOn(connection).value_or(RawConnection::Reply{}).status, 200);
    const long residentBefore = service.memoryKiB("VmRSS");
    ASSERT_TRUE(connection.connected());
    const std::string body = ingestion.body(kMiB);
    constexpr int kPosted = 48;
    for (int i = 0; i < kPosted; ++i) {
      ASSERT_TRUE(connection.send(postRequest(ingestion.post, body, ingestion.headers)));
      const auto reply = replyOn(connection);
      ASSERT_TRUE(reply);
      ASSERT_EQ(reply->status, 200) << ingestion.post;
      // The request log keeps bodies too (up to its own bound): cleared here, so only what the
      // route keeps stays.
      if (i % 4 == 3) {
        ASSERT_TRUE(connection.send("DELETE /_admin/requests HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        ASSERT_EQ(replyOn(connection).value_or(RawConnection::Reply{}).status, 200);
      }
    }
    ASSERT_TRUE(connection.send(std::string("GET ") + ingestion.readBack +
                                "?offset=0&limit=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const auto reply = replyOn(connection);
    ASSERT_TRUE(reply);
    const long kept = std::stol("0" + header(reply->head, "X-Total-Count"));
    EXPECT_GT(kept, 0) << ingestion.readBack;
    EXPECT_LE(kept * static_cast<long>(kMiB), static_cast<long>(kBound));
    EXPECT_EQ(std::stol("0" + header(reply->head, "X-Dropped-Count")), kPosted - kept) << ingestion.readBack;
    // 48 MiB were accepted and at most 8 MiB are kept.
    EXPECT_LT((service.memoryKiB("VmRSS") - residentBefore) / 1024, 32) << ingestion.readBack;

    // Eight clients ask for everything kept and read nothing.
    const long peakBefore = service.memoryKiB("VmHWM");
    std::vector<std::unique_ptr<RawConnection>> readers;
    for (int i = 0; i < 8; ++i) {
      readers.push_back(std::make_unique<RawConnection>(service.port()));
      ASSERT_TRUE(
          readers.back()->send(std::string("GET ") + ingestion.readBack + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    }
    for (auto& reader : readers) {
      ASSERT_TRUE(eventually([&] { return reader->answerWaiting(); }, kAnswerPatience)) << "every answer has started";
    }
    EXPECT_LT((service.memoryKiB("VmHWM") - peakBefore) / 1024, 24) << "read-backs held whole";
  }
}

}  // namespace
