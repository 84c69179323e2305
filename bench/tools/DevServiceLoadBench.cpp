// Signed searches per second over loopback, 8 keep-alive connections, against two local
// services in the same run: one whose request log holds its default 10,000 entries (filled
// before timing, so every request pushes the oldest out) and one keeping 64. Each request is
// signed afresh (new nonce), as the application sends them. Prints both rates and the ratio
// full/small; a log whose cost grows with its length shows as a ratio well under 1.
#include "tests/support/ServiceProcess.h"
#include "tools/devservice/DevService.h"
#include "tools/devservice/IconAPI.h"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kConnections = 8;
constexpr int kRequestsPerConnection = 1500;

using vx::devservice::DevService;

// One keep-alive connection that sends a request and reads its whole reply.
class Connection {
 public:
  explicit Connection(int port) : socket_(port) {
    if (!socket_.connected()) std::abort();
  }

  // The reply's status; 0 when the connection failed.
  int exchange(const std::string& request) {
    if (!socket_.send(request)) return 0;
    for (;;) {
      const auto headEnd = buffer_.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        const auto at = buffer_.find("Content-Length: ");
        const std::size_t length = at < headEnd ? std::strtoull(buffer_.c_str() + at + 16, nullptr, 10) : 0;
        if (buffer_.size() >= headEnd + 4 + length) {
          const int status = std::atoi(buffer_.c_str() + 9);
          buffer_.erase(0, headEnd + 4 + length);
          return status;
        }
      }
      char chunk[65536];
      const ssize_t n = recv(socket_.fd(), chunk, sizeof chunk, 0);
      if (n <= 0) return 0;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  vx::testing::RawConnection socket_;
  std::string buffer_;
};

std::unique_ptr<DevService> startService(std::size_t logEntries) {
  DevService::Options options;
  options.maxLoggedRequests = logEntries;
  auto service = std::make_unique<DevService>(options);
  if (!service->start().ok()) std::abort();
  // Fill the log to its cap, so every timed request pushes the oldest entry out.
  Connection filler(service->port());
  for (std::size_t i = 0; i < logEntries; ++i) {
    if (filler.exchange("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") != 200) std::abort();
  }
  return service;
}

std::atomic<std::uint64_t> nonceCounter{0};

// Signed searches per second over kConnections connections; `failures` counts non-200 replies.
double searchRate(const DevService& service, std::atomic<int>& failures) {
  const std::string host = "127.0.0.1:" + std::to_string(service.port());
  const vx::devservice::AccessTokenPair token{std::string(vx::devservice::kDemoTokenKey),
                                              std::string(vx::devservice::kDemoTokenSecret)};
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < kConnections; ++i) connections.push_back(std::make_unique<Connection>(service.port()));
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (auto& connection : connections) {
    threads.emplace_back([&, c = connection.get()] {
      for (int i = 0; i < kRequestsPerConnection; ++i) {
        const std::string nonce = "bench" + std::to_string(++nonceCounter);
        const std::string authorization = vx::devservice::signedAuthorization(
            "GET", host, "/macos/search/icons", {{"query", "arrow"}}, token, nonce, std::chrono::system_clock::now());
        const std::string request = "GET /macos/search/icons?query=arrow HTTP/1.1\r\nHost: " + host +
                                    "\r\nAuthorization: " + authorization + "\r\n\r\n";
        if (c->exchange(request) != 200) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return kConnections * kRequestsPerConnection / elapsed.count();
}

void BM_SignedSearchFullLogAgainstSmallLog(benchmark::State& state) {
  auto full = startService(vx::devservice::kMaxLoggedRequests);
  auto small = startService(64);
  std::atomic<int> failures{0};
  double fullTotal = 0;
  double smallTotal = 0;
  for (auto _ : state) {
    smallTotal += searchRate(*small, failures);
    fullTotal += searchRate(*full, failures);
  }
  if (failures.load() > 0) state.SkipWithError("requests failed");
  const double runs = static_cast<double>(state.iterations());
  state.counters["full_log_per_s"] = fullTotal / runs;
  state.counters["small_log_per_s"] = smallTotal / runs;
  state.counters["full_over_small"] = fullTotal / smallTotal;
}
BENCHMARK(BM_SignedSearchFullLogAgainstSmallLog)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
