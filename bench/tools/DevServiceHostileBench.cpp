// The hostile requests a local service must survive, each sent over loopback to a devservice
// PROGRAM of its own (this build's by default, or any other, an older build included, named with
// --program=PATH), with the answer's status, the time it took and the service's peak resident
// size for each:
//   double_gzip        POST /echo of gzip(gzip(250 MiB)) (a few hundred KB on the wire)
//   headers            one request of --header-mb (400) MB of header lines
//   logs               --log-posts (100,000) POST /logs of a 2 KiB container over 8
//                      connections, then one GET /logs/received read to its end
//   bytes_20/bytes_100 20 and 100 clients asking for 64 MiB of /bytes and reading nothing
//   echo_bodies_40     40 clients sending 8 MiB of control bytes to /echo and reading nothing
//   static_nul         GET /static/catalog.json%00.png
//   search_full_log    signed searches over 8 connections, request log full (10,000 entries)
//   search_small_log   the same with a request log kept under 64 entries
// A service that stops answering is given up on after --timeout-s (120 s) per step, a closed or
// reset connection counts as an answer of status 0, and a service whose resident size passes
// --max-rss-mb (6,144) is killed so the machine stays usable; each case reports what happened.
#include "tests/support/ServiceProcess.h"
#include "tools/devservice/IconAPI.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#ifndef VX_DEVSERVICE_PROGRAM
#define VX_DEVSERVICE_PROGRAM "devservice"
#endif

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMiB = std::size_t{1} << 20;

struct Settings {
  std::string program = VX_DEVSERVICE_PROGRAM;
  std::size_t headerMB = 400;
  std::size_t logPosts = 100000;
  std::size_t searches = 8000;
  std::chrono::seconds timeout{120};
  long maxRssMiB = 6144;
};
Settings settings;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A service program run for one case, with a watch on its resident size.
class Service {
 public:
  Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service() { stop(); }

  bool start() {
    vx::testing::ServiceProcess::Options options;
    options.bannerTimeoutMs = 30000;
    // A sanitizer build keeps freed memory aside: keep that small so the sizes show what is held,
    // unless the caller set the sanitizer's options.
    options.sanitizerOptions = std::getenv("ASAN_OPTIONS") != nullptr
                                   ? ""
                                   : "detect_leaks=0:quarantine_size_mb=4:thread_local_quarantine_size_kb=64";
    if (!process_.start(settings.program, {}, options)) return false;
    watch_ = std::thread([this] {
      while (!stopping_.load()) {
        const long hwm = process_.memoryKiB("VmHWM");
        const long rss = process_.memoryKiB("VmRSS");
        if (hwm > 0) peakKiB_ = std::max(peakKiB_.load(), hwm);
        if (rss > settings.maxRssMiB * 1024 && !killed_.exchange(true)) kill(process_.pid(), SIGKILL);
        if (rss < 0) break;  // gone
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    return true;
  }

  void stop() {
    stopping_ = true;
    if (watch_.joinable()) watch_.join();
    process_.stop(std::chrono::seconds(5));
  }

  int port() const { return process_.port(); }
  bool alive() const { return process_.pid() > 0 && kill(process_.pid(), 0) == 0 && process_.memoryKiB("VmRSS") >= 0; }
  bool killedForSize() const { return killed_.load(); }
  // The largest resident size seen so far (the kernel's peak while alive).
  long peakMiB() const { return std::max(peakKiB_.load(), process_.memoryKiB("VmHWM")) / 1024; }
  long residentMiB() const { return process_.memoryKiB("VmRSS") / 1024; }

 private:
  vx::testing::ServiceProcess process_;
  std::thread watch_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> killed_{false};
  std::atomic<long> peakKiB_{0};
};

// A loopback connection; every wait ends at a deadline.
class Connection {
 public:
  explicit Connection(int port) : socket_(port) {}

  bool connected() const { return socket_.connected(); }
  int fd() const { return socket_.fd(); }

  // Sends everything unless the service answers, closes or stops taking bytes before `deadline`.
  bool send(std::string_view data, Clock::time_point deadline) {
    while (!data.empty() && fd() >= 0) {
      if (answerWaiting()) return false;
      pollfd p{fd(), POLLOUT, 0};
      if (poll(&p, 1, 100) <= 0) {
        if (Clock::now() > deadline) return false;
        continue;
      }
      const ssize_t n = ::send(fd(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return fd() >= 0;
  }
  bool answerWaiting() const { return socket_.answerWaiting(); }

  struct Answer {
    int status = 0;  // 0: closed, reset or timed out before a status line
    bool timedOut = false;
    double secondsToStatus = 0;  // from `start`
    std::size_t bodyBytes = 0;   // read of the body (counted, not kept)
    bool whole = false;          // the whole body arrived
    std::string body;            // its first bytes
  };
  // Reads one answer (a body by its length, by chunks or up to the close), keeping only its first
  // kilobytes.
  Answer read(Clock::time_point start, Clock::time_point deadline) {
    Answer answer;
    std::size_t headEnd = std::string::npos;
    std::optional<std::size_t> length;
    bool chunked = false;
    for (;;) {
      if (headEnd == std::string::npos) {
        headEnd = buffer_.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
          const std::string head = buffer_.substr(0, headEnd);
          buffer_.erase(0, headEnd + 4);
          answer.status = std::atoi(head.c_str() + std::min<std::size_t>(9, head.size()));
          answer.secondsToStatus = secondsSince(start);
          std::smatch match;
          if (std::regex_search(head, match, std::regex("\r\nContent-Length: *([0-9]+)", std::regex::icase))) {
            length = std::stoull(match[1]);
          }
          chunked = std::regex_search(head, std::regex("\r\nTransfer-Encoding: *chunked", std::regex::icase));
        }
      }
      if (headEnd != std::string::npos) {
        if (length) {
          const std::size_t take = std::min(*length - answer.bodyBytes, buffer_.size());
          keep(answer, buffer_.substr(0, take));
          buffer_.erase(0, take);
          if (answer.bodyBytes == *length) {
            answer.whole = true;
            return answer;
          }
        } else if (chunked) {
          if (takeChunks(answer)) return answer;
        } else {
          keep(answer, buffer_);
          buffer_.clear();
        }
      }
      pollfd p{fd(), POLLIN, 0};
      const int ready = poll(&p, 1, 100);
      if (ready == 0) {
        if (Clock::now() > deadline) {
          answer.timedOut = true;
          return answer;
        }
        continue;
      }
      char chunk[1 << 16];
      const ssize_t n = ready < 0 ? -1 : recv(fd(), chunk, sizeof chunk, 0);
      if (n <= 0) {
        if (headEnd != std::string::npos && !length && !chunked) answer.whole = true;
        return answer;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  static void keep(Answer& answer, std::string_view bytes) {
    answer.bodyBytes += bytes.size();
    if (answer.body.size() < 4096) answer.body.append(bytes.substr(0, 4096 - answer.body.size()));
  }
  // Takes whole chunks from the buffer; true at the last one.
  bool takeChunks(Answer& answer) {
    for (;;) {
      if (chunkLeft_ == 0) {
        const auto lineEnd = buffer_.find("\r\n");
        if (lineEnd == std::string::npos) return false;
        const std::size_t size = std::strtoull(buffer_.c_str(), nullptr, 16);
        if (size == 0) {
          answer.whole = true;
          buffer_.clear();
          return true;
        }
        buffer_.erase(0, lineEnd + 2);
        chunkLeft_ = size + 2;  // and its line end
      }
      const std::size_t take = std::min(chunkLeft_, buffer_.size());
      if (take == 0) return false;
      keep(answer, std::string_view(buffer_).substr(0, std::min(take, chunkLeft_ > 2 ? chunkLeft_ - 2 : 0)));
      buffer_.erase(0, take);
      chunkLeft_ -= take;
      if (chunkLeft_ > 0) return false;
    }
  }

  vx::testing::RawConnection socket_;
  std::string buffer_;
  std::size_t chunkLeft_ = 0;
};

// What a case reports.
struct Outcome {
  std::string name;
  std::string status;  // the answers' statuses, e.g. "413" or "200 x100000"
  double seconds = 0;
  long baseMiB = 0;  // resident size of the fresh service before the case
  long peakMiB = 0;
  long afterMiB = 0;
  std::string note;
};
std::vector<Outcome> outcomes;
std::mutex outcomesMutex;

std::string statusText(const Connection::Answer& answer) {
  if (answer.status != 0) return std::to_string(answer.status);
  return answer.timedOut ? "timeout" : "closed";
}

std::string gzipOf(const std::string& data) {
  z_stream stream{};
  deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, data.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Runs `body` against a fresh service and records its outcome under `name`.
void runCase(benchmark::State& state, const std::string& name, const std::function<void(Service&, Outcome&)>& body) {
  for (auto _ : state) {
    Outcome outcome;
    outcome.name = name;
    Service service;
    if (!service.start()) {
      state.SkipWithError(("could not start " + settings.program).c_str());
      return;
    }
    {
      // A first request, so the sizes start from a service that has answered.
      Connection warm(service.port());
      warm.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", Clock::now() + settings.timeout);
      warm.read(Clock::now(), Clock::now() + settings.timeout);
    }
    outcome.baseMiB = service.residentMiB();
    const auto start = Clock::now();
    body(service, outcome);
    if (outcome.seconds == 0) outcome.seconds = secondsSince(start);
    outcome.peakMiB = service.peakMiB();
    outcome.afterMiB = service.alive() ? service.residentMiB() : -1;
    if (service.killedForSize()) {
      outcome.note += (outcome.note.empty() ? "" : "; ") + std::string("service killed past --max-rss-mb=") +
                      std::to_string(settings.maxRssMiB);
    } else if (!service.alive()) {
      outcome.note += (outcome.note.empty() ? "" : "; ") + std::string("service died");
    }
    state.SetIterationTime(outcome.seconds);
    state.counters["peak_rss_mib"] = static_cast<double>(outcome.peakMiB);
    state.counters["base_rss_mib"] = static_cast<double>(outcome.baseMiB);
    state.SetLabel(outcome.status + (outcome.note.empty() ? "" : " (" + outcome.note + ")"));
    std::lock_guard lock(outcomesMutex);
    outcomes.push_back(outcome);
  }
}

void doubleGzip(Service& service, Outcome& outcome) {
  const std::string body = gzipOf(vx::testing::gzipOfText(250 * kMiB));
  Connection connection(service.port());
  const auto start = Clock::now();
  const auto deadline = start + settings.timeout;
  connection.send(vx::testing::postRequest("/echo", body, "Content-Encoding: gzip\r\n"), deadline);
  const auto answer = connection.read(start, deadline);
  outcome.status = statusText(answer);
  outcome.seconds = answer.status != 0 ? answer.secondsToStatus : secondsSince(start);
  outcome.note = std::to_string(body.size()) + " bytes sent, " + std::to_string(answer.bodyBytes) + " bytes answered";
}

void headers(Service& service, Outcome& outcome) {
  std::string lines;
  for (int i = 0; lines.size() < 64 * 1024; ++i) {
    lines += "X-Filler-" + std::to_string(i) + ": " + std::string(4000, 'v') + "\r\n";
  }
  Connection connection(service.port());
  const auto start = Clock::now();
  const auto deadline = start + settings.timeout;
  bool sending = connection.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n", deadline);
  std::size_t sent = 0;
  while (sending && sent < settings.headerMB * 1000 * 1000 && service.alive()) {
    sending = connection.send(lines, deadline);
    if (sending) sent += lines.size();
  }
  if (sending) connection.send("\r\n", deadline);
  const auto answer = connection.read(start, deadline);
  outcome.status = statusText(answer);
  outcome.seconds = secondsSince(start);
  outcome.note = std::to_string(sent / 1000000) + " MB of header lines sent";
}

const std::string kLogHeaders =
    "Install-ID: 00000000-0000-4000-8000-000000000001\r\nApp-Secret: s\r\nContent-Type: application/json\r\n";

void logs(Service& service, Outcome& outcome) {
  std::string container = R"({"logs":[)";
  while (container.size() < 2000) container += R"({"type":"event","timestamp":"2024-01-01T00:00:00Z","n":1},)";
  container.back() = ']';
  container += "}";
  const std::string request = vx::testing::postRequest("/logs?api-version=1.0.0", container, kLogHeaders);
  constexpr int kConnections = 8;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> other{0};
  const auto start = Clock::now();
  const auto deadline = start + settings.timeout * 4;
  std::vector<std::thread> threads;
  for (int c = 0; c < kConnections; ++c) {
    // One request at a time on each connection (a service may not take requests sent ahead), and
    // a fresh connection after any answer but 200.
    threads.emplace_back([&] {
      auto connection = std::make_unique<Connection>(service.port());
      while (next.fetch_add(1) < settings.logPosts && Clock::now() < deadline && service.alive()) {
        const bool sent = connection->send(request, deadline);
        const auto answer = sent ? connection->read(Clock::now(), deadline) : Connection::Answer{};
        if (answer.status == 200) {
          ++accepted;
        } else {
          ++other;
          connection = std::make_unique<Connection>(service.port());
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const double postSeconds = secondsSince(start);
  Connection reader(service.port());
  const auto readStart = Clock::now();
  reader.send("GET /logs/received HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", readStart + settings.timeout);
  const auto answer = reader.read(readStart, readStart + settings.timeout);
  const double readSeconds = secondsSince(readStart);
  outcome.status = "200 x" + std::to_string(accepted.load()) +
                   (other.load() > 0 ? ", other x" + std::to_string(other.load()) : std::string()) + "; GET " +
                   statusText(answer);
  outcome.seconds = readSeconds;
  char note[256];
  std::snprintf(note, sizeof note, "posts took %.2f s (%.0f/s); GET /logs/received took %.2f s for %.1f MiB%s",
                postSeconds, static_cast<double>(accepted.load()) / postSeconds, readSeconds,
                static_cast<double>(answer.bodyBytes) / kMiB, answer.whole ? "" : " (cut short)");
  outcome.note = note;
}

void bytes(Service& service, Outcome& outcome, int clients) {
  std::vector<std::unique_ptr<Connection>> connections;
  const auto start = Clock::now();
  const auto deadline = start + settings.timeout;
  for (int i = 0; i < clients; ++i) {
    connections.push_back(std::make_unique<Connection>(service.port()));
    connections.back()->send("GET /bytes/67108864 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", deadline);
  }
  // Each answer has started (an answer made whole first starts only once it is made).
  int started = 0;
  std::map<std::string, int> statuses;
  for (auto& connection : connections) {
    pollfd p{connection->fd(), POLLIN, 0};
    int ready = 0;
    while ((ready = poll(&p, 1, 100)) == 0 && Clock::now() < deadline && service.alive()) {
    }
    if (ready <= 0) {
      ++statuses[service.alive() ? "timeout" : "closed"];
      continue;
    }
    char head[16] = {};
    const ssize_t n = recv(connection->fd(), head, sizeof head - 1, MSG_PEEK);
    ++statuses[n >= 12 ? std::string(head + 9, 3) : std::string("closed")];
    ++started;
  }
  outcome.seconds = secondsSince(start);
  for (const auto& [status, count] : statuses) {
    outcome.status += (outcome.status.empty() ? "" : ", ") + status + " x" + std::to_string(count);
  }
  outcome.note = std::to_string(started) + " of " + std::to_string(clients) + " answers started";
  outcome.peakMiB = service.peakMiB();
}

// Clients each sending 8 MiB of control bytes to /echo (an answer six times that once escaped)
// and reading nothing.
void echoBodies(Service& service, Outcome& outcome, int clients) {
  const std::string request = vx::testing::postRequest("/echo", std::string(8 * kMiB, '\x01'), "");
  std::vector<std::unique_ptr<Connection>> connections;
  const auto start = Clock::now();
  const auto deadline = start + settings.timeout;
  std::map<std::string, int> statuses;
  for (int i = 0; i < clients && service.alive(); ++i) {
    connections.push_back(std::make_unique<Connection>(service.port()));
    connections.back()->send(request, deadline);
  }
  for (auto& connection : connections) {
    pollfd p{connection->fd(), POLLIN, 0};
    int ready = 0;
    while ((ready = poll(&p, 1, 100)) == 0 && Clock::now() < deadline && service.alive()) {
    }
    char head[16] = {};
    const ssize_t n = ready > 0 ? recv(connection->fd(), head, sizeof head - 1, MSG_PEEK) : 0;
    ++statuses[n >= 12 ? std::string(head + 9, 3) : std::string(service.alive() ? "timeout" : "closed")];
  }
  outcome.seconds = secondsSince(start);
  for (const auto& [status, count] : statuses) {
    outcome.status += (outcome.status.empty() ? "" : ", ") + status + " x" + std::to_string(count);
  }
  outcome.peakMiB = service.peakMiB();
}

void staticNul(Service& service, Outcome& outcome) {
  Connection connection(service.port());
  const auto start = Clock::now();
  connection.send("GET /static/catalog.json%00.png HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", start + settings.timeout);
  const auto answer = connection.read(start, start + settings.timeout);
  outcome.status = statusText(answer);
  outcome.note = std::to_string(answer.bodyBytes) + " bytes answered";
}

// Signed searches over 8 keep-alive connections, each clearing the request log after every
// `clearEvery` of its searches when not 0 (admin calls are not logged). The rate is the
// connections over the mean time a search took, admin calls left out; `p99` the 99th percentile.
double searchRate(Service& service, std::size_t total, std::size_t clearEvery, double& p99, std::size_t& failures) {
  const std::string host = "127.0.0.1:" + std::to_string(service.port());
  const vx::devservice::AccessTokenPair token{std::string(vx::devservice::kDemoTokenKey),
                                              std::string(vx::devservice::kDemoTokenSecret)};
  static std::atomic<std::uint64_t> nonces{0};
  constexpr int kConnections = 8;
  std::vector<std::vector<double>> latencies(kConnections);
  std::atomic<std::size_t> failed{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kConnections; ++c) {
    threads.emplace_back([&, c] {
      Connection connection(service.port());
      for (std::size_t i = 0; i < total / kConnections; ++i) {
        if (clearEvery > 0 && i % clearEvery == 0) {
          connection.send("DELETE /_admin/requests HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                          Clock::now() + settings.timeout);
          connection.read(Clock::now(), Clock::now() + settings.timeout);
        }
        const auto sent = Clock::now();
        const std::string authorization =
            vx::devservice::signedAuthorization("GET", host, "/macos/search/icons", {{"query", "arrow"}}, token,
                                                "hostile" + std::to_string(++nonces), std::chrono::system_clock::now());
        connection.send("GET /macos/search/icons?query=arrow HTTP/1.1\r\nHost: " + host +
                            "\r\nAuthorization: " + authorization + "\r\n\r\n",
                        sent + settings.timeout);
        const auto answer = connection.read(sent, sent + settings.timeout);
        latencies[c].push_back(secondsSince(sent));
        if (answer.status != 200) {
          failed += total / kConnections - i;
          return;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<double> all;
  for (const auto& list : latencies) all.insert(all.end(), list.begin(), list.end());
  std::sort(all.begin(), all.end());
  p99 = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
  failures = failed.load();
  double busy = 0;
  for (double latency : all) busy += latency;
  return busy > 0 ? kConnections * static_cast<double>(all.size() - std::min(all.size(), failures)) / busy : 0;
}

double smallLogRate = 0;

void search(Service& service, Outcome& outcome, bool fullLog) {
  if (fullLog) {
    // Filled to its 10,000 entries first, so every timed request pushes the oldest out.
    std::vector<std::thread> fillers;
    for (int c = 0; c < 4; ++c) {
      fillers.emplace_back([&] {
        Connection filler(service.port());
        for (int i = 0; i < 2500; ++i) {
          filler.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", Clock::now() + settings.timeout);
          filler.read(Clock::now(), Clock::now() + settings.timeout);
        }
      });
    }
    for (auto& filler : fillers) filler.join();
  }
  double p99 = 0;
  std::size_t failures = 0;
  // A small log: each connection clears it after 7 searches, so it stays under 64 entries.
  const double rate = searchRate(service, settings.searches, fullLog ? 0 : 7, p99, failures);
  if (!fullLog) smallLogRate = rate;
  outcome.status = failures == 0 ? "200" : "failures x" + std::to_string(failures);
  char note[160];
  std::snprintf(note, sizeof note, "%.0f searches/s, p99 %.2f ms", rate, p99 * 1000);
  outcome.note = note;
  if (fullLog && smallLogRate > 0) {
    std::snprintf(note, sizeof note, ", full_over_small %.2f", rate / smallLogRate);
    outcome.note += note;
  }
}

void registerCases() {
  auto add = [](const char* name, std::function<void(Service&, Outcome&)> body) {
    benchmark::RegisterBenchmark(name, [name, body](benchmark::State& state) { runCase(state, name, body); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  };
  add("double_gzip", doubleGzip);
  add("headers", headers);
  add("logs", logs);
  add("bytes_20", [](Service& s, Outcome& o) { bytes(s, o, 20); });
  add("bytes_100", [](Service& s, Outcome& o) { bytes(s, o, 100); });
  add("echo_bodies_40", [](Service& s, Outcome& o) { echoBodies(s, o, 40); });
  add("static_nul", staticNul);
  // The small log runs first: the full log's line gives the ratio.
  add("search_small_log", [](Service& s, Outcome& o) { search(s, o, false); });
  add("search_full_log", [](Service& s, Outcome& o) { search(s, o, true); });
}

// Takes this program's own flags out of argv, leaving Google Benchmark's.
void readSettings(int& argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name) -> std::optional<std::string> {
      const std::string prefix = std::string(name) + "=";
      if (arg.rfind(prefix, 0) == 0) return arg.substr(prefix.size());
      return std::nullopt;
    };
    if (auto v = value("--program")) {
      settings.program = *v;
    } else if (auto v = value("--header-mb")) {
      settings.headerMB = std::stoull(*v);
    } else if (auto v = value("--log-posts")) {
      settings.logPosts = std::stoull(*v);
    } else if (auto v = value("--searches")) {
      settings.searches = std::stoull(*v);
    } else if (auto v = value("--timeout-s")) {
      settings.timeout = std::chrono::seconds(std::stoll(*v));
    } else if (auto v = value("--max-rss-mb")) {
      settings.maxRssMiB = std::stol(*v);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  readSettings(argc, argv);
  registerCases();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nservice: %s\n%-17s %-32s %9s %9s %9s %9s  %s\n", settings.program.c_str(), "case", "status", "seconds",
              "base_MiB", "peak_MiB", "after_MiB", "note");
  for (const auto& o : outcomes) {
    std::printf("%-17s %-32s %9.2f %9ld %9ld %9ld  %s\n", o.name.c_str(), o.status.c_str(), o.seconds, o.baseMiB,
                o.peakMiB, o.afterMiB, o.note.c_str());
  }
  return 0;
}
