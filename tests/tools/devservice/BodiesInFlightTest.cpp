// Many large telemetry containers arriving at once, over loopback, at the devservice program: the
// requests admitted hold no more than the budget of bodies in flight (their bodies and their
// routes' work counted), the rest get 503 with "Retry-After: 1", and the program's peak resident
// size (VmHWM of /proc/<pid>/status) stays below 400 MB.
#include "support/ServiceProcess.h"

#include "platform/security/Gzip.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using vx::testing::postRequest;
using vx::testing::RawConnection;
using vx::testing::ServiceProcess;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr int kAtOnce = 12;

// The goal for the program as it runs (optimised); under AddressSanitizer its own shadow memory
// and red zones come on top, about a quarter of what is held. ThreadSanitizer's shadow is several
// times the heap: there the budget's own figures are checked, not the resident size, and since
// the checker slows parsing many times over, with smaller containers and a budget lowered to match
// (the same shape: a few taken in, the rest refused).
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kContainerBytes = 6 * kMiB;
const std::vector<std::string> kServiceArguments = {"--bodies-in-flight-bytes", std::to_string(64 * kMiB)};
#else
constexpr std::size_t kContainerBytes = 30 * kMiB;
const std::vector<std::string> kServiceArguments = {};
#endif
#if defined(__SANITIZE_THREAD__)
constexpr long kPeakResidentKB = -1;
#elif defined(__SANITIZE_ADDRESS__)
constexpr long kPeakResidentKB = 400'000 * 5 / 4;
#else
constexpr long kPeakResidentKB = 400'000;
#endif

// A log container of about `size` bytes of JSON: logs carrying one long text each, so that it
// holds few JSON values and its size is mostly text, gzipped as the telemetry client sends it.
std::string gzippedContainer(std::size_t size) {
  constexpr std::size_t kTextBytes = 32 * 1024;
  std::string text(kTextBytes, ' ');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  std::string json = R"({"logs":[)";
  json.reserve(size + 2 * kTextBytes);
  for (std::size_t n = 0; json.size() < size - kTextBytes; ++n) {
    if (n > 0) json += ',';
    json += R"({"type":"event","timestamp":"2026-01-01T00:00:00.000Z","name":"memory","sid":")" + std::to_string(n) +
            R"(","text":")" + text + R"("})";
  }
  json += "]}";
  const auto compressed = vx::gzipCompress(vx::ByteView(json), vx::GzipOptions{1});
  if (!compressed) return {};
  return std::string(compressed->begin(), compressed->end());
}

std::string postContainer(const std::string& body) {
  return postRequest("/logs?api-version=1.0.0", body,
                     "Install-ID: 00000000-0000-4000-8000-000000000001\r\nApp-Secret: secret\r\n"
                     "Content-Type: application/json\r\nContent-Encoding: gzip\r\n");
}

nlohmann::json budgetOf(const ServiceProcess& service) {
  RawConnection connection(service.port());
  if (!connection.send("GET /_admin/bodies HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return {};
  const auto reply = connection.readReply();
  if (!reply || reply->status != 200) return {};
  return nlohmann::json::parse(reply->body, nullptr, false);
}

// Twelve 30 MiB containers at once, after two that fill the request log and the kept records to
// their bounds (the most the service keeps besides what is in flight). Without a budget that
// counts each request's work, eight were taken in at once and the service peaked above 1 GB.
TEST(DevServiceBodiesInFlightTest, ContainersSentAtOnceStayWithinTheBudgetAndTheResidentGoal) {
  const std::string body = gzippedContainer(kContainerBytes);
  ASSERT_FALSE(body.empty());
  const std::string request = postContainer(body);
  ServiceProcess service;
  ServiceProcess::Options options;
  options.bannerTimeoutMs = 60000;
  const char* program = std::getenv("VX_DEVSERVICE_PROGRAM");
  ASSERT_NE(program, nullptr);
  ASSERT_TRUE(service.start(program, kServiceArguments, options));
  {
    RawConnection connection(service.port());
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(connection.send(request));
      const auto reply = connection.readReply();
      ASSERT_TRUE(reply);
      ASSERT_EQ(reply->status, 200) << reply->body;
    }
  }

  // Every client connected and its request made before any is sent.
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (int i = 0; i < kAtOnce; ++i) {
    connections.push_back(std::make_unique<RawConnection>(service.port()));
    ASSERT_TRUE(connections.back()->connected());
  }
  std::vector<RawConnection::Reply> replies(kAtOnce);
  std::atomic<int> ready{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kAtOnce; ++i) {
    clients.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kAtOnce) std::this_thread::yield();
      // A refused request may be answered before all of it is sent; the answer still comes.
      connections[i]->send(request);
      replies[i] = connections[i]->readReply().value_or(RawConnection::Reply{});
    });
  }
  for (auto& client : clients) client.join();

  int accepted = 0;
  int refused = 0;
  for (const auto& reply : replies) {
    if (reply.status == 200) {
      ++accepted;
    } else {
      ASSERT_EQ(reply.status, 503) << reply.head << "\n" << reply.body;
      EXPECT_TRUE(std::regex_search(reply.head, std::regex("\r\nRetry-After: 1(\r|$)", std::regex::icase)));
      ++refused;
    }
  }
  EXPECT_GE(accepted, 1) << "what fits is taken in";
  EXPECT_GE(refused, 1) << "twelve containers and their work do not fit at once";

  const auto budget = budgetOf(service);
  ASSERT_TRUE(budget.is_object());
  EXPECT_EQ(budget["held"], 0u) << "every request gave its share back";
  EXPECT_LE(budget["peak"].get<std::size_t>(), budget["limit"].get<std::size_t>());
  EXPECT_EQ(budget["refused"], static_cast<std::size_t>(refused)) << "each 503 is a refusal of the budget";
  // Each admitted container held its body and its route's work on it, counted: well over twice
  // the container (tree and kept copy), not its 30 MiB alone.
  EXPECT_GE(budget["peak"].get<std::size_t>(), 3 * kContainerBytes);

  const long peak = service.memoryKiB("VmHWM");
  ASSERT_GT(peak, 0);
  std::printf("peak resident size: %ld MB; %d accepted, %d refused; budget peak %zu MiB of %zu MiB\n",
              peak * 1024 / 1000000, accepted, refused, budget["peak"].get<std::size_t>() / kMiB,
              budget["limit"].get<std::size_t>() / kMiB);
  if (kPeakResidentKB > 0) {
    EXPECT_LT(peak * 1024 / 1000, kPeakResidentKB) << "VmHWM in kB";
  }
}

}  // namespace
