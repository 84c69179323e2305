// What a devservice PROGRAM (this build's, or any other named with --program=PATH) keeps resident
// after it has accepted 12 telemetry containers of 30 MiB each (gzipped on the wire), one after
// another on one connection: its peak resident size, and its settled size once a small request
// after the last container has been answered. Counters, in MiB: peak_MiB, settled_MiB, and
// caps_MiB, what this build's caps let it keep (the request log and the kept containers); the
// settled size should be within the caps plus a small margin.
#include "tests/support/ServiceProcess.h"
#include "tools/devservice/DevService.h"

#include "platform/security/Gzip.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef VX_DEVSERVICE_PROGRAM
#define VX_DEVSERVICE_PROGRAM "devservice"
#endif

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr int kContainers = 12;
constexpr std::size_t kContainerBytes = 30 * kMiB;

std::string program = VX_DEVSERVICE_PROGRAM;

// A log container of about `size` bytes of JSON: logs carrying one long text each, so that it
// holds few JSON values (far under the service's count) and its size is mostly text.
std::string container(std::size_t size) {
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
  return json;
}

void BM_ResidentAfterLargeContainers(benchmark::State& state) {
  const auto compressed = vx::gzipCompress(vx::ByteView(container(kContainerBytes)), vx::GzipOptions{1});
  if (!compressed) {
    state.SkipWithError("gzip failed");
    return;
  }
  const std::string body(compressed->begin(), compressed->end());
  const std::string request = vx::testing::postRequest("/logs?api-version=1.0.0", body,
                                                       "Install-ID: 00000000-0000-4000-8000-000000000001\r\n"
                                                       "App-Secret: secret\r\nContent-Type: application/json\r\n"
                                                       "Content-Encoding: gzip\r\n");
  for (auto _ : state) {
    vx::testing::ServiceProcess service;
    vx::testing::ServiceProcess::Options options;
    options.bannerTimeoutMs = 30000;
    // A sanitizer build keeps freed memory aside: keep that small so the sizes show what is held.
    options.sanitizerOptions = "detect_leaks=0:quarantine_size_mb=4:thread_local_quarantine_size_kb=64";
    if (!service.start(program, {}, options)) {
      state.SkipWithError(("could not start " + program).c_str());
      return;
    }
    vx::testing::RawConnection connection(service.port());
    int accepted = 0;
    for (int i = 0; i < kContainers; ++i) {
      if (!connection.send(request)) break;
      const auto reply = connection.readReply();
      if (!reply || reply->status != 200) break;
      ++accepted;
    }
    // Answered after the last container's request has ended on this connection.
    connection.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto health = connection.readReply();
    const long settled = service.memoryKiB("VmRSS");
    const long peak = service.memoryKiB("VmHWM");
    service.stop(std::chrono::seconds(10));
    if (accepted != kContainers || !health || health->status != 200) {
      state.SkipWithError(("containers accepted: " + std::to_string(accepted)).c_str());
      return;
    }
    state.counters["peak_MiB"] = static_cast<double>(peak) / 1024;
    state.counters["settled_MiB"] = static_cast<double>(settled) / 1024;
  }
  state.counters["caps_MiB"] =
      static_cast<double>(vx::devservice::kMaxLoggedBytes + vx::devservice::kMaxKeptRecordBytes) / kMiB;
  state.counters["wire_MiB_each"] = static_cast<double>(body.size()) / kMiB;
}
BENCHMARK(BM_ResidentAfterLargeContainers)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--program=", 10) == 0) program = argv[i] + 10;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
