// The request the common-schema ingestion builds: headers and lines, tickets from the cache,
// gzipped bodies, and invalid containers kept off the network.
#include "telemetry/ZerEvuzev/Ingestion/MSUniCollectorIngestion.h"

#include "telemetry/ZerEvuzev/Ingestion/MSHttpUtil.h"
#include "telemetry/ZerEvuzev/Ingestion/MSTicketCache.h"
#include "telemetry/ZerEvuzev/Ingestion/MSZEErrors.h"
#include "telemetry/ZerEvuzev/Util/MSUtility.h"

#include "platform/foundation/Clock.h"
#include "platform/security/Gzip.h"
#include "telemetry/ZerEvuzev/Channel/UniCollectorTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

using namespace std::chrono_literals;

namespace {

class MSUniCollectorIngestionTest : public MSUniCollectorTest {
 protected:
  // Each test here only builds requests or is refused before sending, so none needs anything
  // answering at this address.
  std::shared_ptr<MSUniCollectorIngestion> ingestion =
      MSHttpIngestion::make<MSUniCollectorIngestion>("http://127.0.0.1:9");
};

TEST_F(MSUniCollectorIngestionTest, RequestHeadersAndLines) {
  // The send URL is the base URL with the collector path appended.
  EXPECT_EQ(ingestion->sendURL(), "http://127.0.0.1:9/UniCollector/1.0");
  EXPECT_EQ(ingestion->maxNumberOfConnections(), 2u);
  auto first = csLog("eventOne", kMSTestTokenA);
  auto second = csLog("eventTwo", kMSTestTokenA);
  auto container = std::make_shared<MSLogContainer>("batch", std::vector<MSLogPtr>{first, second});
  // Virtual time holds the clock still, so the Upload-Time set inside createRequest equals the
  // milliseconds read for the expectation below.
  vx::ScopedVirtualTime time;
  const auto request = ingestion->createRequest(container, std::nullopt, std::string("auth-token"));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->httpMethod, "POST");
  // Two logs with the same token still put that token in apikey only once.
  EXPECT_EQ(request->headers.value("apikey"), kMSTestTokenA) << "one token, once";
  EXPECT_EQ(request->headers.value("Content-Type"), "application/x-json-stream; charset=utf-8");
  EXPECT_EQ(request->headers.value("Client-Version"), "ACS-iOS-ObjectiveC-no-" + MSUtility::sdkVersion() + "-no");
  EXPECT_EQ(request->headers.value("Upload-Time"),
            std::to_string(static_cast<long long>(MSUtility::nowInMilliseconds())));
  // No log carries ticket keys, so there is no Tickets header; the auth token passed in does not
  // produce an Authorization header either.
  EXPECT_FALSE(request->headers.value("Tickets")) << "no ticket keys";
  EXPECT_FALSE(request->headers.value("Authorization"));
  const std::string body(request->body.begin(), request->body.end());
  // The body is one compact JSON line per log, each ending in a newline, in container order.
  EXPECT_EQ(body, *first->serializeLogWithPrettyPrinting(false) + "\n" +
                      *second->serializeLogWithPrettyPrinting(false) + "\n");

  auto other = csLog("eventTwo", kMSTestTokenB);
  const auto both = ingestion->createRequest(std::make_shared<MSLogContainer>("b", std::vector<MSLogPtr>{first, other}),
                                             std::nullopt, std::nullopt);
  const auto apiKey = *both->headers.value("apikey");
  // Different tokens are joined with a comma; the test accepts either order.
  EXPECT_TRUE(apiKey == std::string(kMSTestTokenA) + "," + kMSTestTokenB ||
              apiKey == std::string(kMSTestTokenB) + "," + kMSTestTokenA);
}

TEST_F(MSUniCollectorIngestionTest, TicketsComeFromTheCacheAndAreMaskedInLogs) {
  auto log = csLog("eventOne", kMSTestTokenA);
  log->ext->protocolExt = std::make_shared<MSProtocolExtension>();
  // Only "known" is put in the ticket cache below, so "unknown" never appears in the header.
  log->ext->protocolExt->ticketKeys = std::vector<std::string>{"known", "unknown"};
  auto container = std::make_shared<MSLogContainer>("batch", std::vector<MSLogPtr>{log});
  // With no key cached, the header is left out rather than sent empty.
  EXPECT_FALSE(ingestion->createRequest(container, std::nullopt, std::nullopt)->headers.value("Tickets"))
      << "no key in the cache";
  MSTicketCache::sharedInstance().setTicket("p:secret-ticket", "known");
  const auto request = ingestion->createRequest(container, std::nullopt, std::nullopt);
  // The header is a JSON object mapping each cached key to its ticket.
  EXPECT_EQ(request->headers.value("Tickets"), R"({"known":"p:secret-ticket"})");
  // For the log, each ticket keeps its prefix up to the colon and the rest becomes three stars.
  EXPECT_EQ(ingestion->obfuscateHeaderValue(R"({"known":"p:secret-ticket","k2":"d:x"})", "Tickets"),
            R"({"known":"p:***","k2":"d:***"})");
  // An apikey list is split at commas and each key is masked on its own; other headers pass
  // through unchanged.
  EXPECT_EQ(ingestion->obfuscateHeaderValue("abcdefghijkl,mnopqrstuvwx", "apikey"),
            MSHttpUtil::hideSecret("abcdefghijkl") + "," + MSHttpUtil::hideSecret("mnopqrstuvwx"));
  EXPECT_EQ(ingestion->obfuscateHeaderValue("plain", "Upload-Time"), "plain");
}

TEST_F(MSUniCollectorIngestionTest, BodiesFrom1400BytesAreGzipped) {
  auto log = csLog("eventOne", kMSTestTokenA);
  // The line size counts the newline that ends each body line.
  const std::size_t lineSize = log->serializeLogWithPrettyPrinting(false)->size() + 1;
  for (const std::size_t size : {std::size_t{1399}, std::size_t{1400}}) {
    auto sized = csLog("eventOne", kMSTestTokenA);
    sized->data = std::make_shared<MSCSData>();
    // "data":{"p":"xxx"} adds 17 bytes plus the value; fill up to the wanted size.
    const std::size_t base = lineSize + std::string(R"(,"data":{"p":""})").size();
    ASSERT_LT(base, size);
    // The filler makes the line exactly size bytes: if base were 300, size 1400 would need 1100
    // x's.
    sized->data->properties = MSJson{{"p", std::string(size - base, 'x')}};
    auto container = std::make_shared<MSLogContainer>("batch", std::vector<MSLogPtr>{sized});
    const auto request = ingestion->createRequest(container, std::nullopt, std::nullopt);
    ASSERT_TRUE(request);
    // At 1399, one byte below the threshold, the body goes out plain; the exact size check proves
    // the filler arithmetic, so the boundary really is tested.
    if (size == 1399) {
      ASSERT_EQ(request->body.size(), 1399u) << "the filler is sized wrong";
      EXPECT_FALSE(request->headers.value("Content-Encoding"));
    } else {
      // At 1400 the body is gzipped, and decompressing it gives back all 1400 plain bytes.
      EXPECT_EQ(request->headers.value("Content-Encoding"), "gzip");
      const auto plain = vx::gzipDecompress(request->body);
      ASSERT_TRUE(plain.ok());
      EXPECT_EQ(plain.value().size(), 1400u);
    }
  }
}

TEST_F(MSUniCollectorIngestionTest, InvalidContainersNeverReachTheNetwork) {
  for (const auto& container :
       {std::shared_ptr<MSLogContainer>(), std::make_shared<MSLogContainer>("empty", std::vector<MSLogPtr>{})}) {
    // A null container and a container with no logs are both refused.
    std::optional<vx::Error> error;
    // The handler runs before sendAsync returns, so error is already set when it is checked.
    ingestion->sendAsync(container, std::nullopt,
                         [&](const std::string&, const std::optional<vx::HTTPURLResponse>& response, const vx::Bytes&,
                             const std::optional<vx::Error>& e) {
                           EXPECT_FALSE(response);
                           error = e;
                         });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kMSZELogInvalidContainerErrorCode);
    EXPECT_EQ(error->description, "Invalid log container.");
  }
  // Refused sends leave no pending call behind.
  EXPECT_TRUE(ingestion->pendingCalls().empty());
}

}  // namespace
