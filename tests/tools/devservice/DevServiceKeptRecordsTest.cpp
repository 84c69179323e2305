// What the ingestion routes keep of accepted requests, over loopback: bounded in count and
// bytes, oldest first out, paged and cleared through the read-back; the program's resident memory
// stays within the byte bound however much was accepted.
#include "ServiceProcess.h"

#include "tools/devservice/DevService.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <string>

namespace {

using vx::testing::RawConnection;
using vx::testing::ServiceProcess;

constexpr std::size_t kMiB = std::size_t{1} << 20;

std::string post(const std::string& path, const std::string& body, const std::string& headers) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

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

std::string header(const std::string& head, const std::string& name) {
  std::smatch match;
  if (!std::regex_search(head, match, std::regex("\r\n" + name + ": ([^\r]*)", std::regex::icase))) return {};
  return match[1];
}

// Every accepted container used to be kept for good: now the newest 10,000 are, the read-back
// says how many went and can be read in pages, and a DELETE forgets them.
TEST(DevServiceKeptRecordsTest, KeptRecordsAreBoundedPagedAndCleared) {
  vx::devservice::DevService service;
  ASSERT_TRUE(service.start().ok());
  for (const auto& ingestion : kIngestions) {
    RawConnection connection(service.port());
    ASSERT_TRUE(connection.connected());
    const int total = static_cast<int>(vx::devservice::kMaxKeptRecords) + 3;
    for (int sent = 0; sent < total;) {
      std::string batch;  // sent together, then answered together (the service reads ahead)
      const int end = std::min(total, sent + 200);
      for (int i = sent; i < end; ++i) {
        batch += post(ingestion.post, ingestion.body(static_cast<std::size_t>(i % 10)), ingestion.headers);
      }
      ASSERT_TRUE(connection.send(batch));
      for (; sent < end; ++sent) {
        const auto reply = connection.readReply();
        ASSERT_TRUE(reply) << ingestion.post;
        ASSERT_EQ(reply->status, 200) << ingestion.post << " " << reply->body;
      }
    }
    service.clearRequestLog();
    auto read = [&](const std::string& query, const char* method = "GET") {
      EXPECT_TRUE(connection.send(std::string(method) + " " + ingestion.readBack + query +
                                  " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      return connection.readReply().value_or(RawConnection::Reply{});
    };
    const auto all = read("");
    ASSERT_EQ(all.status, 200) << ingestion.readBack;
    EXPECT_EQ(header(all.head, "X-Dropped-Count"), "3") << ingestion.readBack;
    EXPECT_EQ(header(all.head, "X-Total-Count"), std::to_string(vx::devservice::kMaxKeptRecords));
    const auto list = nlohmann::json::parse(all.body, nullptr, false);
    ASSERT_TRUE(list.is_array()) << ingestion.readBack;
    EXPECT_EQ(list.size(), vx::devservice::kMaxKeptRecords);
    EXPECT_EQ(list[0]["rawBodySize"], ingestion.body(3).size()) << "the oldest three went first";

    const auto page = read("?offset=9998&limit=5");
    ASSERT_EQ(page.status, 200);
    const auto pageList = nlohmann::json::parse(page.body, nullptr, false);
    ASSERT_TRUE(pageList.is_array());
    EXPECT_EQ(pageList.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(read("?offset=1&limit=1").body, nullptr, false), nlohmann::json::array({list[1]}));
    EXPECT_EQ(read("?offset=20000").body, "[]");
    EXPECT_EQ(read("?limit=-1").status, 400);

    EXPECT_EQ(read("", "DELETE").status, 200);
    const auto cleared = read("");
    EXPECT_EQ(cleared.body, "[]") << ingestion.readBack;
    EXPECT_EQ(header(cleared.head, "X-Dropped-Count"), "0");
  }
}

// Large containers: what is kept stays within its byte bound, so the service's memory does too
// (one route: both keep theirs in the same way).
TEST(DevServiceKeptRecordsTest, KeptRecordsStayWithinTheirByteBound) {
  for (const auto& ingestion : {kIngestions[0]}) {
    ServiceProcess service;  // one each, so each starts from the same resident size
    ASSERT_TRUE(service.start());
    RawConnection connection(service.port());
    ASSERT_TRUE(connection.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_EQ(connection.readReply().value_or(RawConnection::Reply{}).status, 200);
    const long residentBefore = service.memoryKiB("VmRSS");
    ASSERT_TRUE(connection.connected());
    const std::string body = ingestion.body(kMiB);
    for (int i = 0; i < 192; ++i) {
      ASSERT_TRUE(connection.send(post(ingestion.post, body, ingestion.headers)));
      const auto reply = connection.readReply();
      ASSERT_TRUE(reply);
      ASSERT_EQ(reply->status, 200) << ingestion.post;
      // The request log keeps bodies too (up to its own bound): cleared here, so only what the
      // route keeps stays.
      if (i % 8 == 7) {
        ASSERT_TRUE(connection.send("DELETE /_admin/requests HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        ASSERT_EQ(connection.readReply().value_or(RawConnection::Reply{}).status, 200);
      }
    }
    ASSERT_TRUE(connection.send(std::string("GET ") + ingestion.readBack +
                                "?offset=0&limit=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const auto reply = connection.readReply();
    ASSERT_TRUE(reply);
    const long kept = std::stol("0" + header(reply->head, "X-Total-Count"));
    EXPECT_GT(kept, 0) << ingestion.readBack;
    EXPECT_LE(kept * static_cast<long>(kMiB), static_cast<long>(vx::devservice::kMaxKeptRecordBytes));
    EXPECT_GE(std::stol("0" + header(reply->head, "X-Dropped-Count")), 192 - kept) << ingestion.readBack;
    // 192 MiB were accepted and at most 64 MiB are kept.
    EXPECT_LT((service.memoryKiB("VmRSS") - residentBefore) / 1024, 150) << ingestion.readBack;
  }
}

}  // namespace
