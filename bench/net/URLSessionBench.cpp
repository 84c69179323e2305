// Small GETs per second over loopback with keep-alive: through URLSession, and the same number
// of requests made by one curl process with --parallel, both against the local service with the
// same connection count. Prints both rates and their ratio at the end.
//
// Two paired runs measure URLSession against the curl library itself in the same iteration:
// eight requests kept in flight (each completion starts the next) beside a multi handle that
// re-adds eight reused easy handles, and one request at a time beside one reused easy handle.
// Each prints session/library as its "ratio" counter (1.0: as fast as the library).
#include "platform/net/URLSession.h"
#include "tools/devservice/DevService.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace {

constexpr int kRequests = 1000;
constexpr int kConnections = 8;

vx::devservice::DevService& service() {
  static auto* s = [] {
    vx::devservice::DevService::Options options;
    options.threads = 2 * kConnections;
    // A short request log: keeping thousands of entries would make the server the bottleneck.
    options.maxLoggedRequests = 16;
    auto* created = new vx::devservice::DevService(options);
    if (!created->start().ok()) std::abort();
    return created;
  }();
  return *s;
}

// Requests per second over all timed iterations.
double sessionRate = 0;
double curlRate = 0;

void BM_URLSessionSmallGets(benchmark::State& state) {
  vx::URLSessionConfiguration config;
  config.httpMaximumConnectionsPerHost = kConnections;
  auto session = vx::URLSession::make(config, vx::DispatchQueue::makeConcurrent("bench.completions"));
  const std::string url = service().url("/bytes/64");
  std::atomic<int> failures{0};
  auto runBatch = [&](int count) {
    vx::DispatchGroup group;
    std::vector<std::shared_ptr<vx::URLSessionDataTask>> tasks;
    tasks.reserve(count);
    for (int i = 0; i < count; ++i) {
      group.enter();
      tasks.push_back(session->dataTask(url, [&](auto, auto response, auto error) {
        if (error || vx::statusCodeOf(response) != 200) ++failures;
        group.leave();
      }));
    }
    for (auto& task : tasks) task->resume();
    group.wait();
  };
  runBatch(kConnections);  // open the connections before timing
  double total = 0;
  int done = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    runBatch(kRequests);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(elapsed.count());
    total += elapsed.count();
    sessionRate = static_cast<double>(++done) * kRequests / total;
  }
  if (failures.load() > 0) state.SkipWithError("requests failed");
  state.SetItemsProcessed(state.iterations() * kRequests);
}

void BM_CurlParallelSmallGets(benchmark::State& state) {
  char path[] = "/tmp/vx-curl-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("mkstemp failed");
    return;
  }
  close(fd);
  {
    std::ofstream config(path);
    const std::string url = service().url("/bytes/64");
    for (int i = 0; i < kRequests; ++i) config << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
  }
  const std::string maxText = std::to_string(kConnections);
  const char* argv[] = {"curl",
                        "--silent",
                        "--no-progress-meter",
                        "--fail",
                        "--parallel",
                        "--parallel-max",
                        maxText.c_str(),
                        "--noproxy",
                        "*",
                        "-K",
                        path,
                        nullptr};
  double total = 0;
  int done = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&pid, "curl", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      state.SkipWithError("curl could not be started");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
    state.SetIterationTime(elapsed.count());
    total += elapsed.count();
    curlRate = static_cast<double>(++done) * kRequests / total;
  }
  unlink(path);
  state.SetItemsProcessed(state.iterations() * kRequests);
}

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

size_t keepBody(char* data, size_t size, size_t count, void* context) {
  auto* body = static_cast<std::vector<std::uint8_t>*>(context);
  body->insert(body->end(), data, data + size * count);
  return size * count;
}

// One easy handle set up once and reused for every request, as a careful library user would.
struct ReusedEasy {
  CURL* easy = curl_easy_init();
  std::vector<std::uint8_t> body;
  explicit ReusedEasy(const std::string& url) {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &keepBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  }
  ~ReusedEasy() { curl_easy_cleanup(easy); }
  ReusedEasy(const ReusedEasy&) = delete;
  ReusedEasy& operator=(const ReusedEasy&) = delete;
  bool succeeded() const {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return status == 200;
  }
};

// `count` requests through URLSession, never more than `inFlight` at once: each completion
// starts the next request. Returns the failures.
int sessionRequests(vx::URLSession& session, const std::string& url, int count, int inFlight) {
  std::mutex mutex;
  std::condition_variable allDone;
  int started = 0;
  int finished = 0;
  int failures = 0;
  std::function<void()> startOne = [&] {
    auto task = session.dataTask(url, [&](auto, auto response, auto error) {
      bool more = false;
      {
        std::lock_guard lock(mutex);
        if (error || vx::statusCodeOf(response) != 200) ++failures;
        ++finished;
        if (started < count) {
          ++started;
          more = true;
        }
        if (finished == count) allDone.notify_all();
      }
      if (more) startOne();
    });
    task->resume();
  };
  {
    std::lock_guard lock(mutex);
    started = std::min(inFlight, count);
  }
  for (int i = 0; i < std::min(inFlight, count); ++i) startOne();
  std::unique_lock lock(mutex);
  allDone.wait(lock, [&] { return finished == count; });
  return failures;
}

// The same through the curl library: a multi handle with `inFlight` reused easy handles, each
// removed and added again for its next request.
int multiRequests(CURLM* multi, std::vector<std::unique_ptr<ReusedEasy>>& handles, int count) {
  int started = 0;
  int finished = 0;
  int failures = 0;
  for (auto& handle : handles) {
    if (started == count) break;
    handle->body.clear();
    curl_multi_add_handle(multi, handle->easy);
    ++started;
  }
  while (finished < count) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      ReusedEasy* handle = nullptr;
      for (auto& h : handles) {
        if (h->easy == easy) handle = h.get();
      }
      if (message->data.result != CURLE_OK || !handle->succeeded()) ++failures;
      ++finished;
      curl_multi_remove_handle(multi, easy);
      if (started < count) {
        handle->body.clear();
        curl_multi_add_handle(multi, easy);
        ++started;
      }
    }
    if (finished < count) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  return failures;
}

// The paired runs take turns in rounds of kRound requests, each side going first in every other
// round: the side that runs second in a pair was measured up to twice as fast as the same code
// run first (threads settle on their processors during the first), so a fixed order skews the
// ratio either way.
constexpr int kRound = 100;
static_assert(kRequests % (2 * kRound) == 0);

std::pair<double, double> pairedRounds(const std::function<void()>& sessionRound,
                                       const std::function<void()>& curlRound) {
  double sessionSeconds = 0;
  double curlSeconds = 0;
  auto timed = [](const std::function<void()>& round) {
    const auto start = Clock::now();
    round();
    return secondsSince(start);
  };
  for (int round = 0; round < kRequests / kRound; ++round) {
    if (round % 2 == 0) {
      sessionSeconds += timed(sessionRound);
      curlSeconds += timed(curlRound);
    } else {
      curlSeconds += timed(curlRound);
      sessionSeconds += timed(sessionRound);
    }
  }
  return {sessionSeconds, curlSeconds};
}

void setRatioCounters(benchmark::State& state, double sessionSeconds, double curlSeconds, int requestsPerSide) {
  const double requests = static_cast<double>(state.iterations()) * requestsPerSide;
  state.counters["session_rps"] = requests / sessionSeconds;
  state.counters["curl_rps"] = requests / curlSeconds;
  state.counters["ratio"] = curlSeconds / sessionSeconds;  // session rate / library rate
}

// Eight requests in flight: URLSession beside a curl multi handle with eight reused easy handles.
void BM_EightInFlightVersusCurlMulti(benchmark::State& state) {
  vx::URLSessionConfiguration config;
  config.httpMaximumConnectionsPerHost = kConnections;
  auto session = vx::URLSession::make(config);
  const std::string url = service().url("/bytes/64");
  CURLM* multi = curl_multi_init();
  std::vector<std::unique_ptr<ReusedEasy>> handles;
  for (int i = 0; i < kConnections; ++i) handles.push_back(std::make_unique<ReusedEasy>(url));
  // Open the connections of both sides before timing.
  int failures = sessionRequests(*session, url, kConnections, kConnections);
  failures += multiRequests(multi, handles, kConnections);
  double sessionSeconds = 0;
  double curlSeconds = 0;
  for (auto _ : state) {
    const auto [s, c] = pairedRounds([&] { failures += sessionRequests(*session, url, kRound, kConnections); },
                                     [&] { failures += multiRequests(multi, handles, kRound); });
    sessionSeconds += s;
    curlSeconds += c;
    state.SetIterationTime(s + c);
  }
  handles.clear();
  curl_multi_cleanup(multi);
  if (failures > 0) state.SkipWithError("requests failed");
  setRatioCounters(state, sessionSeconds, curlSeconds, kRequests);
}

// One request at a time: URLSession (each waited for before the next) beside one reused easy
// handle.
void BM_OneAtATimeVersusReusedEasy(benchmark::State& state) {
  auto session = vx::URLSession::make();
  const std::string url = service().url("/bytes/64");
  ReusedEasy easy(url);
  auto easyRequests = [&](int count) {
    int failed = 0;
    for (int i = 0; i < count; ++i) {
      easy.body.clear();
      if (curl_easy_perform(easy.easy) != CURLE_OK || !easy.succeeded()) ++failed;
    }
    return failed;
  };
  int failures = sessionRequests(*session, url, 1, 1) + easyRequests(1);
  double sessionSeconds = 0;
  double curlSeconds = 0;
  for (auto _ : state) {
    const auto [s, c] = pairedRounds([&] { failures += sessionRequests(*session, url, kRound, 1); },
                                     [&] { failures += easyRequests(kRound); });
    sessionSeconds += s;
    curlSeconds += c;
    state.SetIterationTime(s + c);
  }
  if (failures > 0) state.SkipWithError("requests failed");
  setRatioCounters(state, sessionSeconds, curlSeconds, kRequests);
}

BENCHMARK(BM_EightInFlightVersusCurlMulti)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OneAtATimeVersusReusedEasy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK(BM_URLSessionSmallGets)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CurlParallelSmallGets)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n%d small GETs over loopback, %d keep-alive connections:\n", kRequests, kConnections);
  std::printf("  URLSession:          %10.0f requests/s\n", sessionRate);
  std::printf("  curl --parallel:     %10.0f requests/s\n", curlRate);
  if (curlRate > 0) std::printf("  ratio session/curl: %10.2f\n", sessionRate / curlRate);
  service().stop();
  return 0;
}
