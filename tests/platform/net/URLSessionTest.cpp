#include "platform/net/URLSession.h"

#include "platform/foundation/URL.h"

#include "support/URLSessionTesting.h"
#include "tools/devservice/DevService.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dirent.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace vx {
namespace {

using devservice::DevService;
using devservice::Fault;
using testing::CompletionRecorder;
using testing::fetch;
using namespace std::chrono_literals;

class URLSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.start().ok()); }

  URLRequest request(std::string_view path, std::string method = "GET") {
    return URLRequest(service.url(path), std::move(method));
  }

  // Waits until the service has logged a request whose path matches `pattern`.
  bool waitForPath(const std::string& pattern) {
    for (;;) {
      const std::size_t logged = service.requestLog().size();
      if (!service.requests(pattern).empty()) return true;
      if (!service.waitForRequests(logged + 1, 30s)) return !service.requests(pattern).empty();
    }
  }

  // Whether a successful request's completion ran on the session's delegate queue.
  bool completionRunsOnItsQueue(URLSession& session) {
    auto queue = session.delegateQueue();
    std::atomic<bool> onQueue{false};
    CompletionRecorder recorder;
    auto record = recorder.completion();
    session
        .dataTask(request("/health"),
                  [&](auto data, auto response, auto error) {
                    onQueue = queue->isCurrent();
                    record(std::move(data), std::move(response), std::move(error));
                  })
        ->resume();
    auto result = recorder.wait();
    return result && result->status() == 200 && onQueue.load();
  }

  DevService service;
};

TEST_F(URLSessionTest, DeliversStatusHeadersAndBody) {
  auto session = URLSession::make();
  auto result = fetch(*session, request("/response-headers?X-Custom-Thing=abc&Set-Cookie=a%3D1"));
  ASSERT_FALSE(result.error) << *result.error;
  ASSERT_TRUE(result.response);
  EXPECT_EQ(result.calls, 1);
  EXPECT_EQ(result.status(), 200);
  EXPECT_EQ(result.response->headers.value("x-custom-thing"), "abc");
  EXPECT_EQ(result.response->headers.value("X-CUSTOM-THING"), "abc");
  EXPECT_EQ(result.response->headers.value("content-type"), "application/json");
  EXPECT_EQ(result.response->url, service.url("/response-headers?X-Custom-Thing=abc&Set-Cookie=a%3D1"));
  EXPECT_EQ(result.text(), "{}");
}

TEST_F(URLSessionTest, AcceptsParsedURLsAndHead) {
  auto session = URLSession::make();
  auto url = URL::parse(service.url("/echo/a%20b?q=1&r=x%2By"));
  ASSERT_TRUE(url);
  auto result = fetch(*session, URLRequest(*url));
  ASSERT_EQ(result.status(), 200);
  auto log = service.requestLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/echo/a b");
  EXPECT_EQ(log[0].query, "q=1&r=x%2By");
  EXPECT_EQ(log[0].queryValue("r"), "x+y");

  auto head = fetch(*session, URLRequest(service.url("/bytes/100"), "HEAD"));
  EXPECT_EQ(head.status(), 200);
  EXPECT_TRUE(head.data.empty());
  EXPECT_EQ(head.response->headers.value("Content-Length"), "100");
}

// The completion runs on the session's own queue, which its worker serves: the session then ends
// on that worker, and the tasks still in flight complete once with -999.
TEST_F(URLSessionTest, SessionMayBeReleasedFromItsOwnCompletion) {
  service.setFault("/echo/slow", Fault::withDelay(10s));
  auto session = URLSession::make();
  std::weak_ptr<URLSession> weak = session;
  constexpr int kSlow = 4;
  std::vector<std::unique_ptr<CompletionRecorder>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<CompletionRecorder>());
    session->dataTask(request("/echo/slow"), slow.back()->completion())->resume();
  }
  ASSERT_TRUE(service.waitForRequests(kSlow));
  CompletionRecorder recorder;
  auto record = recorder.completion();
  session
      ->dataTask(request("/health"),
                 [session, record](auto data, auto response, auto error) {
                   record(std::move(data), std::move(response), std::move(error));
                 })
      ->resume();
  session.reset();  // the completion holds the last reference
  auto result = recorder.wait();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status(), 200);
  for (auto& other : slow) {
    auto cancelled = other->wait();
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->errorCode(), kURLErrorCancelled);
    EXPECT_EQ(other->calls(), 1);
  }
  ASSERT_TRUE(RunLoop::runUntil([&] { return weak.expired(); }, 5s));
}

TEST_F(URLSessionTest, ErrorStatusesAreResponsesNotErrors) {
  auto session = URLSession::make();
  for (int status : {201, 304, 404, 429, 500, 503}) {
    auto result = fetch(*session, request("/status/" + std::to_string(status)));
    EXPECT_FALSE(result.error) << status;
    EXPECT_EQ(result.status(), status);
  }
}

TEST_F(URLSessionTest, SendsMethodBodyAndHeaders) {
  URLSessionConfiguration config;
  config.httpAdditionalHeaders.set("X-Session", "from-session");
  config.httpAdditionalHeaders.set("X-Override", "session");
  auto session = URLSession::make(config);
  struct Case {
    std::string method;
    std::string body;
  };
  const Case cases[] = {{"POST", "{\"a\":1}"}, {"PUT", "put body"}, {"PATCH", "patch"},
                        {"DELETE", ""},        {"POST", ""},        {"GET", ""}};
  for (const auto& c : cases) {
    service.clearRequestLog();
    auto r = request("/echo/x", c.method);
    r.setBody(c.body);
    r.headers.set("X-Override", "request");
    r.headers.set("Content-Type", "application/json");
    auto result = fetch(*session, r);
    ASSERT_FALSE(result.error) << c.method << ": " << *result.error;
    EXPECT_EQ(result.status(), 200) << c.method;
    auto log = service.requestLog();
    ASSERT_EQ(log.size(), 1u) << c.method;
    EXPECT_EQ(log[0].method, c.method);
    EXPECT_EQ(log[0].path, "/echo/x");
    EXPECT_EQ(log[0].body, c.body) << c.method;
    EXPECT_EQ(log[0].header("x-session"), "from-session");
    EXPECT_EQ(log[0].header("x-override"), "request");
    EXPECT_FALSE(log[0].header("Expect")) << "no 100-continue round trip";
  }
}

TEST_F(URLSessionTest, DecodesGzipBodiesWhenAsked) {
  auto session = URLSession::make();
  std::string expected(5000, ' ');
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>('a' + i % 26);

  auto gz = request("/bytes/5000");
  gz.acceptGzip = true;
  auto result = fetch(*session, gz);
  ASSERT_FALSE(result.error) << *result.error;
  EXPECT_EQ(result.text(), expected);
  EXPECT_EQ(result.response->headers.value("Content-Encoding"), "gzip");
  ASSERT_EQ(service.requestLog().size(), 1u);
  EXPECT_EQ(service.requestLog()[0].header("Accept-Encoding"), "gzip");

  service.clearRequestLog();
  auto plain = fetch(*session, request("/bytes/5000"));
  ASSERT_FALSE(plain.error);
  EXPECT_EQ(plain.text(), expected);
  EXPECT_FALSE(plain.response->headers.contains("Content-Encoding"));
  EXPECT_FALSE(service.requestLog()[0].header("Accept-Encoding"));
}

// Reply bodies are capped after decoding: a small gzip body that expands past the cap fails with
// a clear error instead of growing in memory; a plain body that announces more is refused early.
TEST_F(URLSessionTest, ReplyBodiesHaveACapCountedAfterDecoding) {
  constexpr std::size_t kMiB = 1u << 20;
  struct Case {
    const char* name;
    std::size_t bytes;  // what /bytes/N sends (decoded)
    bool gzip;
    std::size_t requestCap;  // 0: the session's
    std::size_t sessionCap;  // 0: the default
    bool refused;
  };
  const std::size_t overDefault = URLSessionConfiguration::kDefaultMaximumResponseBodyBytes + 1;
  const Case cases[] = {
      {"gzip bomb against the default cap", overDefault, true, 0, 0, true},
      {"gzip bomb against a request cap", 8 * kMiB, true, kMiB, 0, true},
      {"announced length over the request cap", kMiB + 1, false, kMiB, 0, true},
      {"session cap applies without a request cap", 2 * kMiB, true, 0, kMiB, true},
      {"request cap wins over the session cap", 2 * kMiB, true, 4 * kMiB, kMiB, false},
      {"exactly at the cap, gzip", kMiB, true, kMiB, 0, false},
      {"exactly at the cap, plain", kMiB, false, kMiB, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    URLSessionConfiguration configuration;
    if (c.sessionCap > 0) configuration.maximumResponseBodyBytes = c.sessionCap;
    auto session = URLSession::make(configuration);
    auto r = request("/bytes/" + std::to_string(c.bytes));
    r.acceptGzip = c.gzip;
    r.maximumResponseBodyBytes = c.requestCap;
    auto result = fetch(*session, r, 60s);
    EXPECT_EQ(result.calls, 1);
    if (c.refused) {
      ASSERT_TRUE(result.error);
      EXPECT_EQ(result.error->code, kURLErrorDataLengthExceedsMaximum);
      EXPECT_NE(result.error->description.find("larger than"), std::string::npos) << result.error->description;
      EXPECT_TRUE(result.data.empty());
      EXPECT_FALSE(result.response);
    } else {
      ASSERT_FALSE(result.error) << *result.error;
      EXPECT_EQ(result.data.size(), c.bytes);
    }
  }
  // The session still works after refusing.
  auto session = URLSession::make();
  auto small = fetch(*session, request("/bytes/10"));
  ASSERT_FALSE(small.error);
  EXPECT_EQ(small.text(), "abcdefghij");
}

TEST_F(URLSessionTest, RequestTimeoutAndSessionDefault) {
  service.setFault("/health", Fault::withDelay(3s));
  {
    auto session = URLSession::make();
    auto r = request("/health");
    r.timeoutInterval = 200ms;
    auto result = fetch(*session, r);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->domain, kURLErrorDomain);
    EXPECT_EQ(result.error->code, kURLErrorTimedOut);
    EXPECT_EQ(result.error->userInfo.value("curlCode", 0), 28);
    EXPECT_FALSE(result.response);
  }
  {
    URLSessionConfiguration config;
    config.timeoutIntervalForRequest = 200ms;
    auto session = URLSession::make(config);
    auto result = fetch(*session, request("/health"));  // timeout 0: the session's
    EXPECT_EQ(result.errorCode(), kURLErrorTimedOut);
  }
}

TEST_F(URLSessionTest, CancelBeforeResumeSendsNothing) {
  auto session = URLSession::make();
  CompletionRecorder recorder;
  auto task = session->dataTask(request("/health"), recorder.completion());
  task->cancel();
  task->resume();  // after cancel: does nothing
  auto result = recorder.wait();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->errorCode(), kURLErrorCancelled);
  // A later request on the same session is the only one the service sees.
  auto later = fetch(*session, request("/echo"));
  EXPECT_EQ(later.status(), 200);
  EXPECT_EQ(service.requestLog().size(), 1u);
  EXPECT_EQ(recorder.calls(), 1);
}

// The service holds the request until the test lets it go, so the completion can only come from
// the cancel, never from an answer that happened to arrive first.
TEST_F(URLSessionTest, CancelDuringTransfer) {
  service.setFault("/health", Fault::held());
  auto session = URLSession::make();
  CompletionRecorder recorder;
  auto task = session->dataTask(request("/health"), recorder.completion());
  task->resume();
  ASSERT_TRUE(service.waitForRequests(1));
  task->cancel();
  task->cancel();
  auto result = recorder.wait();
  service.releaseHeldRequests();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->errorCode(), kURLErrorCancelled);
  EXPECT_EQ(result->error->domain, kURLErrorDomain);
  // Once the session is gone its worker has handed over all it ever will, and the delegate queue
  // has run it all once it runs a block posted after.
  auto queue = session->delegateQueue();
  session.reset();
  queue->sync([] {});
  EXPECT_EQ(recorder.calls(), 1);
  EXPECT_EQ(task->state(), URLSessionDataTask::State::completed);
}

TEST_F(URLSessionTest, ConnectionRefused) {
  DevService stopped;
  ASSERT_TRUE(stopped.start().ok());
  const std::string url = stopped.url("/health");
  stopped.stop();
  auto session = URLSession::make();
  auto result = fetch(*session, URLRequest(url));
  EXPECT_EQ(result.errorCode(), kURLErrorCannotConnectToHost);
  EXPECT_EQ(result.error->userInfo.value("curlCode", 0), 7);
  EXPECT_FALSE(result.response);
}

TEST_F(URLSessionTest, DroppedConnectionsAreConnectionLost) {
  auto session = URLSession::make();
  service.setFault("/bytes/.*", Fault::truncatedBody());
  auto midBody = fetch(*session, request("/bytes/4000"));
  EXPECT_EQ(midBody.errorCode(), kURLErrorNetworkConnectionLost) << midBody.error->toString();
  EXPECT_TRUE(midBody.data.empty());

  service.setFault("/health", Fault::dropConnection());
  auto noReply = fetch(*session, request("/health"));
  EXPECT_EQ(noReply.errorCode(), kURLErrorNetworkConnectionLost) << noReply.error->toString();
}

TEST_F(URLSessionTest, BadURLs) {
  auto session = URLSession::make();
  EXPECT_EQ(fetch(*session, URLRequest("ftp://127.0.0.1/x")).errorCode(), kURLErrorUnsupportedURL);
  EXPECT_EQ(fetch(*session, URLRequest("http://")).errorCode(), kURLErrorBadURL);
}

TEST_F(URLSessionTest, ThousandRequestsWithFourConnectionsCompleteOnce) {
  URLSessionConfiguration config;
  config.httpMaximumConnectionsPerHost = 4;
  auto session = URLSession::make(config, DispatchQueue::makeConcurrent("test.completions"));
  constexpr int kCount = 1000;
  std::mutex mutex;
  std::map<int, int> calls;
  std::atomic<int> failures{0};
  DispatchGroup group;
  std::vector<std::shared_ptr<URLSessionDataTask>> tasks;
  for (int i = 0; i < kCount; ++i) {
    group.enter();
    tasks.push_back(session->dataTask(
        request("/echo?i=" + std::to_string(i)),
        [&, i](std::vector<std::uint8_t>, std::optional<HTTPURLResponse> response, std::optional<Error> error) {
          if (error || statusCodeOf(response) != 200) ++failures;
          {
            std::lock_guard lock(mutex);
            ++calls[i];
          }
          group.leave();
        }));
  }
  for (auto& task : tasks) task->resume();
  ASSERT_TRUE(group.wait(std::chrono::seconds(120)));
  EXPECT_EQ(session->tasksInFlight(), 0u);
  // A second call would come from the worker: once the session is gone the worker has handed over
  // all it ever will, and a barrier on the delegate queue runs after every block it got.
  auto queue = session->delegateQueue();
  session.reset();
  DispatchSemaphore drained;
  queue->asyncBarrier([&] { drained.signal(); });
  ASSERT_TRUE(drained.wait(std::chrono::seconds(60)));
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(kCount));
  for (const auto& [i, n] : calls) EXPECT_EQ(n, 1) << i;

  auto log = service.requestLog();
  ASSERT_EQ(log.size(), static_cast<std::size_t>(kCount));
  std::set<int> ports;
  for (const auto& r : log) ports.insert(r.remotePort);
  EXPECT_LE(ports.size(), 4u) << "connections were reused and capped";
}

// Requests beyond a host's connection limit wait their turn: meanwhile their own timeout runs
// and they can be cancelled, and requests to another host are not held up behind them.
TEST_F(URLSessionTest, RequestsWaitingForAConnectionTimeOutAndCancelOnTheirOwn) {
  Fault slow = Fault::withDelay(10s);
  slow.times = 1;
  service.setFault("/health", slow);
  URLSessionConfiguration config;
  config.httpMaximumConnectionsPerHost = 1;
  auto session = URLSession::make(config);
  CompletionRecorder first, timedOut, cancelled, after;
  auto holder = session->dataTask(request("/health"), first.completion());
  holder->resume();
  ASSERT_TRUE(service.waitForRequests(1));  // the host's one connection is taken from here on

  auto shortRequest = request("/echo?n=timed-out");
  shortRequest.timeoutInterval = 100ms;
  session->dataTask(shortRequest, timedOut.completion())->resume();
  auto toCancel = session->dataTask(request("/echo?n=cancelled"), cancelled.completion());
  toCancel->resume();
  session->dataTask(request("/echo?n=after"), after.completion())->resume();
  toCancel->cancel();

  auto other = fetch(*session, URLRequest("http://localhost:" + std::to_string(service.port()) + "/echo?n=other"));
  EXPECT_EQ(other.status(), 200);
  auto cancelledResult = cancelled.wait();
  ASSERT_TRUE(cancelledResult);
  EXPECT_EQ(cancelledResult->errorCode(), kURLErrorCancelled);
  auto timedOutResult = timedOut.wait();
  ASSERT_TRUE(timedOutResult);
  EXPECT_EQ(timedOutResult->errorCode(), kURLErrorTimedOut);
  EXPECT_EQ(timedOutResult->error->userInfo.value("curlCode", 0), 28);
  EXPECT_FALSE(timedOutResult->response);
  EXPECT_EQ(first.calls(), 0) << "the waiting requests ended while the connection was still taken";
  EXPECT_EQ(after.calls(), 0);
  EXPECT_EQ(session->tasksInFlight(), 2u);

  holder->cancel();  // frees the connection: the last waiting request goes out
  auto firstResult = first.wait();
  ASSERT_TRUE(firstResult);
  EXPECT_EQ(firstResult->errorCode(), kURLErrorCancelled);
  auto afterResult = after.wait();
  ASSERT_TRUE(afterResult);
  EXPECT_EQ(afterResult->status(), 200);
  EXPECT_EQ(session->tasksInFlight(), 0u);

  std::multiset<std::string> sent;
  for (const auto& r : service.requests("/echo")) sent.insert(r.queryValue("n").value_or(""));
  EXPECT_EQ(sent, (std::multiset<std::string>{"after", "other"}));
  for (auto* recorder : {&first, &timedOut, &cancelled, &after}) EXPECT_EQ(recorder->calls(), 1);
}

// A cancel racing with a connection freeing up: the waiting request's cancel() has marked it but
// not yet told the worker (the session's test hook holds it there) when the request ahead of it
// ends. The waiting request must complete with -999 there and then, without ever going out.
TEST_F(URLSessionTest, ARequestCancelledWhileWaitingNeverGoesOutWhenAConnectionFrees) {
  std::mutex mutex;
  std::condition_variable changed;
  bool reached = false;     // the service got the waiting request
  bool cancelling = false;  // its cancel() is held in the hook
  bool letGo = false;
  int waitingCalls = 0;
  std::optional<Error> waitingError;
  service.addRoute("GET", "/reached", [&](const devservice::Request&, devservice::Response& response) {
    {
      std::lock_guard lock(mutex);
      reached = true;
    }
    changed.notify_all();
    response.setJSON("{}");
  });
  service.setFault("/echo/held", Fault::held());
  URLSessionConfiguration config;
  config.httpMaximumConnectionsPerHost = 1;
  auto session = URLSession::make(config);
  session->setCancelHookForTesting([&](const URLSessionDataTask&) {
    std::unique_lock lock(mutex);
    cancelling = true;
    changed.notify_all();
    changed.wait(lock, [&] { return letGo; });
  });

  CompletionRecorder ahead;
  session->dataTask(request("/echo/held"), ahead.completion())->resume();
  ASSERT_TRUE(service.waitForRequests(1));  // the host's one connection is taken from here on
  auto waiting = session->dataTask(request("/reached"), [&](auto, auto, std::optional<Error> error) {
    {
      std::lock_guard lock(mutex);
      ++waitingCalls;
      waitingError = std::move(error);
    }
    changed.notify_all();
  });
  waiting->resume();
  // The worker takes commands in order: once a later request to another host is back, the
  // waiting one sits in the session's queue for the host.
  EXPECT_EQ(fetch(*session, URLRequest("http://localhost:" + std::to_string(service.port()) + "/echo/other")).status(),
            200);

  std::thread canceller([&] { waiting->cancel(); });
  struct LetGo {
    std::function<void()> run;
    ~LetGo() { run(); }
  } letGoAtEnd{[&] {
    {
      std::lock_guard lock(mutex);
      letGo = true;
    }
    changed.notify_all();
    if (canceller.joinable()) canceller.join();
    service.releaseHeldRequests();
  }};
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return cancelling; }));
  }
  service.releaseHeldRequests();  // the request ahead ends and its connection frees
  auto aheadResult = ahead.wait();
  ASSERT_TRUE(aheadResult);
  EXPECT_EQ(aheadResult->status(), 200);
  {
    // Whichever comes first: the waiting request's completion or its arrival at the service.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return waitingCalls > 0 || reached; }));
    EXPECT_FALSE(reached) << "a request cancelled before its turn went out";
    ASSERT_EQ(waitingCalls, 1);
    ASSERT_TRUE(waitingError);
    EXPECT_EQ(waitingError->code, kURLErrorCancelled);
  }
  letGoAtEnd.run();  // cancel() now tells the worker, which has nothing left to stop
  EXPECT_EQ(fetch(*session, request("/echo/after")).status(), 200);
  EXPECT_EQ(session->tasksInFlight(), 0u);
  auto queue = session->delegateQueue();
  session.reset();
  queue->sync([] {});
  std::lock_guard lock(mutex);
  EXPECT_FALSE(reached);
  EXPECT_EQ(waitingCalls, 1);
  EXPECT_EQ(waiting->state(), URLSessionDataTask::State::completed);
}

// Easy handles are reset between transfers. The session runs one transfer at a time, so one
// handle serves every request here: a plain GET after a request that set fields of its own goes
// out as a plain GET, as the service sees it, and is held to none of that request's limits.
TEST_F(URLSessionTest, AReusedHandleCarriesNothingOverFromTheRequestBefore) {
  service.setFault("/echo/held-.*", Fault::held());
  auto session = URLSession::make();
  auto lastRequest = [&](std::string_view path) {
    auto log = service.requests(std::string(path));
    EXPECT_EQ(log.size(), 1u) << path;
    return log.empty() ? devservice::Request() : log.back();
  };
  auto expectPlainGet = [&](std::string_view path) {
    SCOPED_TRACE(path);
    const auto seen = lastRequest(path);
    EXPECT_EQ(seen.method, "GET");
    EXPECT_TRUE(seen.body.empty());
    EXPECT_EQ(seen.rawBodySize, 0u);
    for (const char* field : {"X-From-Before", "Cookie", "Accept-Encoding", "Content-Type", "Content-Length"}) {
      EXPECT_FALSE(seen.header(field)) << field << ": " << seen.header(field).value_or("");
    }
  };

  // A POST with a body, fields of its own, a cookie it sets itself and a compressed reply.
  auto post = request("/echo/post", "POST");
  post.setBody("body of the post");
  post.headers.set("X-From-Before", "yes");
  post.headers.set("Cookie", "before=1");
  post.headers.set("Content-Type", "application/x-before");
  post.acceptGzip = true;
  auto posted = fetch(*session, post);
  ASSERT_FALSE(posted.error) << *posted.error;
  EXPECT_EQ(posted.response->headers.value("Content-Encoding"), "gzip");
  {
    const auto seen = lastRequest("/echo/post");  // it did go out with all of that
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.body, "body of the post");
    EXPECT_EQ(seen.header("X-From-Before"), "yes");
    EXPECT_EQ(seen.header("Cookie"), "before=1");
    EXPECT_EQ(seen.header("Accept-Encoding"), "gzip");
    EXPECT_EQ(seen.header("Content-Type"), "application/x-before");
  }
  auto afterPost = fetch(*session, request("/echo/after-post"));
  ASSERT_FALSE(afterPost.error) << *afterPost.error;
  EXPECT_FALSE(afterPost.response->headers.contains("Content-Encoding"));
  expectPlainGet("/echo/after-post");

  // A PUT (a method curl is told by name) with a body.
  auto put = request("/echo/put", "PUT");
  put.setBody("body of the put");
  ASSERT_EQ(fetch(*session, put).status(), 200);
  ASSERT_EQ(fetch(*session, request("/echo/after-put")).status(), 200);
  expectPlainGet("/echo/after-put");

  // A HEAD, and a reply cut off by a small body cap: the next GET gets its whole body.
  ASSERT_EQ(fetch(*session, request("/bytes/100", "HEAD")).status(), 200);
  auto capped = request("/bytes/100");
  capped.maximumResponseBodyBytes = 16;
  EXPECT_EQ(fetch(*session, capped).errorCode(), kURLErrorDataLengthExceedsMaximum);
  auto whole = fetch(*session, request("/bytes/100"));
  ASSERT_FALSE(whole.error) << *whole.error;
  EXPECT_EQ(whole.data.size(), 100u);
  {
    auto log = service.requests("/bytes/100");
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].method, "HEAD");
    EXPECT_EQ(log[2].method, "GET");
  }

  // A short timeout: the next GET, held by the service, outlives it. A witness with twice that
  // timeout, resumed once the GET is at the service, times out first; only then is the GET let go.
  auto hurried = request("/echo/held-hurried");
  hurried.timeoutInterval = 200ms;
  EXPECT_EQ(fetch(*session, hurried).errorCode(), kURLErrorTimedOut);
  CompletionRecorder patient;
  session->dataTask(request("/echo/held-patient"), patient.completion())->resume();
  ASSERT_TRUE(waitForPath("/echo/held-patient"));
  expectPlainGet("/echo/held-patient");
  auto witnessSession = URLSession::make();
  auto witness = request("/echo/held-witness");
  witness.timeoutInterval = 400ms;
  EXPECT_EQ(fetch(*witnessSession, witness).errorCode(), kURLErrorTimedOut);
  EXPECT_EQ(patient.calls(), 0) << "the GET took the timeout of the request before it";
  service.releaseHeldRequests();
  auto patientResult = patient.wait();
  ASSERT_TRUE(patientResult);
  EXPECT_FALSE(patientResult->error) << *patientResult->error;
  EXPECT_EQ(patientResult->status(), 200);
}

// A serial delegate queue gets the session's completions one at a time and in the session's
// order: requests waiting for the host's one connection time out in the order they were resumed
// (several fall due together and reach the queue as one block), then the request that held the
// connection ends, then those still waiting run one after another.
TEST_F(URLSessionTest, ASerialDelegateQueueGetsCompletionsInTheSessionsOrderOneAtATime) {
  service.setFault("/echo/held", Fault::held());
  auto queue = DispatchQueue::makeSerial("test.order");
  URLSessionConfiguration config;
  config.httpMaximumConnectionsPerHost = 1;
  auto session = URLSession::make(config, queue);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> order;
  std::map<std::string, std::int64_t> outcome;  // status, or the error code
  int inside = 0;
  int overlaps = 0;
  int offQueue = 0;
  auto completion = [&](std::string name) -> DataTaskCompletion {
    return [&, name](std::vector<std::uint8_t>, std::optional<HTTPURLResponse> response, std::optional<Error> error) {
      {
        std::lock_guard lock(mutex);
        if (++inside > 1) ++overlaps;
        if (!queue->isCurrent()) ++offQueue;
      }
      std::lock_guard lock(mutex);
      order.push_back(name);
      outcome[name] = error ? error->code : statusCodeOf(response);
      --inside;
      changed.notify_all();
    };
  };
  constexpr int kTimingOut = 40;
  constexpr int kBehind = 20;
  session->dataTask(request("/echo/held"), completion("ahead"))->resume();
  ASSERT_TRUE(service.waitForRequests(1));
  std::vector<std::string> expected;
  for (int i = 0; i < kTimingOut; ++i) {
    auto r = request("/echo/t?i=" + std::to_string(i));
    r.timeoutInterval = 300ms;
    session->dataTask(r, completion("t" + std::to_string(i)))->resume();
    expected.push_back("t" + std::to_string(i));
  }
  expected.push_back("ahead");
  for (int i = 0; i < kBehind; ++i) {
    session->dataTask(request("/echo/b?i=" + std::to_string(i)), completion("b" + std::to_string(i)))->resume();
    expected.push_back("b" + std::to_string(i));
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return order.size() >= static_cast<std::size_t>(kTimingOut); }));
  }
  service.releaseHeldRequests();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return order.size() >= expected.size(); }));
  }
  // Nothing more comes: the worker has handed over all it ever will once the session is gone.
  session.reset();
  queue->sync([] {});
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(offQueue, 0);
  for (const auto& [name, code] : outcome) {
    EXPECT_EQ(code, name[0] == 't' ? std::int64_t{kURLErrorTimedOut} : std::int64_t{200}) << name;
  }
  EXPECT_TRUE(service.requests("/echo/t").empty()) << "a request that timed out waiting went out";
}

// A serial queue that can stop whoever posts to it until the test opens it: the session's worker,
// handing over a completion, waits there, so the test knows the worker is busy.
class GateQueue final : public DispatchQueue {
 public:
  GateQueue() : DispatchQueue("test.gate", Kind::serial), inner_(DispatchQueue::makeSerial("test.gate.inner")) {}
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // Waits until a poster stands at the closed gate.
  bool waitForArrival() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return waiting_ > 0; });
  }

 protected:
  void enqueue(Block block, bool barrier) override {
    {
      std::unique_lock lock(mutex_);
      ++waiting_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      --waiting_;
    }
    if (barrier) {
      inner_->asyncBarrier(std::move(block));
    } else {
      inner_->async(std::move(block));
    }
  }

 private:
  std::shared_ptr<DispatchQueue> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int waiting_ = 0;
};

// A request's timeout counts from resume(): one resumed while the worker is busy, whose time is up
// before the worker takes it, fails with -1001 and never goes out.
TEST_F(URLSessionTest, ARequestsTimeoutCountsFromResumeWhileTheWorkerIsBusy) {
  service.setFault("/echo/held-.*", Fault::held());
  auto gate = std::make_shared<GateQueue>();
  auto session = URLSession::make({}, gate);
  gate->close();
  CompletionRecorder first;
  session->dataTask(request("/echo/first"), first.completion())->resume();
  ASSERT_TRUE(gate->waitForArrival());  // the worker is handing over first's completion

  CompletionRecorder late;
  auto lateRequest = request("/echo/held-late");
  lateRequest.timeoutInterval = 200ms;
  session->dataTask(lateRequest, late.completion())->resume();
  // A witness with the same timeout, resumed after it on a session of its own: once it has timed
  // out, the late request's time is up as well.
  auto witnessSession = URLSession::make();
  auto witness = request("/echo/held-witness");
  witness.timeoutInterval = 200ms;
  EXPECT_EQ(fetch(*witnessSession, witness).errorCode(), kURLErrorTimedOut);
  gate->open();

  auto firstResult = first.wait();
  ASSERT_TRUE(firstResult);
  EXPECT_EQ(firstResult->status(), 200);
  auto lateResult = late.wait();
  ASSERT_TRUE(lateResult);
  EXPECT_EQ(lateResult->errorCode(), kURLErrorTimedOut);
  EXPECT_EQ(lateResult->error->userInfo.value("curlCode", 0), 28);
  // The worker took the late request before this one, which came back.
  EXPECT_EQ(fetch(*session, request("/echo/after")).status(), 200);
  EXPECT_TRUE(service.requests("/echo/held-late").empty()) << "a request whose time was up went out";
  service.releaseHeldRequests();
}

TEST_F(URLSessionTest, DestroyingSessionCancelsTasksInFlightOnce) {
  service.setFault("/health", Fault::withDelay(10s));
  constexpr int kCount = 12;
  std::vector<std::unique_ptr<CompletionRecorder>> recorders;
  std::shared_ptr<DispatchQueue> queue;
  {
    auto session = URLSession::make();
    queue = session->delegateQueue();
    for (int i = 0; i < kCount; ++i) {
      recorders.push_back(std::make_unique<CompletionRecorder>());
      session->dataTask(request("/health"), recorders.back()->completion())->resume();
    }
    // A task never resumed is dropped silently with the session.
    session->dataTask(request("/health"), nullptr);
    ASSERT_TRUE(service.waitForRequests(6));
  }
  for (auto& recorder : recorders) {
    auto result = recorder->wait();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->errorCode(), kURLErrorCancelled);
  }
  // The session's worker handed over everything before the session was gone; a block posted to
  // the delegate queue now runs after all of it.
  queue->sync([] {});
  for (auto& recorder : recorders) EXPECT_EQ(recorder->calls(), 1);
}

TEST_F(URLSessionTest, InvalidateAndCancel) {
  service.setFault("/health", Fault::withDelay(10s));
  auto session = URLSession::make();
  CompletionRecorder slow;
  session->dataTask(request("/health"), slow.completion())->resume();
  ASSERT_TRUE(service.waitForRequests(1));
  session->invalidateAndCancel();
  auto result = slow.wait();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->errorCode(), kURLErrorCancelled);
  EXPECT_TRUE(session->isInvalidated());

  auto after = fetch(*session, request("/echo"));
  EXPECT_EQ(after.errorCode(), kURLErrorCancelled);
  EXPECT_EQ(service.requestLog().size(), 1u);
}

TEST_F(URLSessionTest, FinishTasksAndInvalidateLetsRunningTasksEnd) {
  service.setFault("/health", Fault::withDelay(300ms));
  auto session = URLSession::make();
  CompletionRecorder running;
  session->dataTask(request("/health"), running.completion())->resume();
  session->finishTasksAndInvalidate();
  auto result = running.wait();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->error);
  EXPECT_EQ(result->status(), 200);
  EXPECT_EQ(fetch(*session, request("/echo")).errorCode(), kURLErrorCancelled);
}

TEST_F(URLSessionTest, CompletionsRunOnTheDelegateQueue) {
  auto queue = DispatchQueue::makeSerial("test.delegate");
  auto session = URLSession::make({}, queue);
  EXPECT_TRUE(completionRunsOnItsQueue(*session));
}

// A session's own delegate queue is served by its worker: completions run on it, and a block
// posted to it from outside runs while the worker has no transfer to wake it.
TEST_F(URLSessionTest, TheSessionsOwnQueueRunsCompletionsAndPostedBlocks) {
  auto session = URLSession::make();
  auto queue = session->delegateQueue();
  ASSERT_EQ(queue->kind(), DispatchQueue::Kind::serial);
  EXPECT_TRUE(completionRunsOnItsQueue(*session));
  DispatchSemaphore ran(0);
  queue->async([&] { ran.signal(); });
  EXPECT_TRUE(ran.wait(10s));
  int value = 0;
  queue->sync([&] { value = 1; });
  EXPECT_EQ(value, 1);
}

// Destroying a session while a completion runs on its own queue and waits for the destroying
// thread: the destructor does not wait for that completion, and each task still completes once.
TEST_F(URLSessionTest, DestroyingASessionDoesNotWaitForACompletionRunningOnItsOwnQueue) {
  service.setFault("/echo/slow", Fault::withDelay(10s));
  auto session = URLSession::make();
  std::promise<void> destroyed;
  auto destroyedFuture = destroyed.get_future().share();
  DispatchSemaphore inside(0);
  std::atomic<bool> sawDestruction{false};
  CompletionRecorder first;
  auto recordFirst = first.completion();
  session
      ->dataTask(request("/health"),
                 [&, destroyedFuture](auto data, auto response, auto error) {
                   inside.signal();
                   // Waits for the session's end, as a block waiting for the main thread would.
                   sawDestruction = destroyedFuture.wait_for(20s) == std::future_status::ready;
                   recordFirst(std::move(data), std::move(response), std::move(error));
                 })
      ->resume();
  CompletionRecorder slow;
  session->dataTask(request("/echo/slow"), slow.completion())->resume();
  ASSERT_TRUE(service.waitForRequests(2));
  ASSERT_TRUE(inside.wait(20s));
  session.reset();
  destroyed.set_value();
  auto firstResult = first.wait();
  ASSERT_TRUE(firstResult);
  EXPECT_TRUE(sawDestruction.load());
  EXPECT_EQ(firstResult->status(), 200);
  auto slowResult = slow.wait();
  ASSERT_TRUE(slowResult);
  EXPECT_EQ(slowResult->errorCode(), kURLErrorCancelled);
  EXPECT_EQ(first.calls(), 1);
  EXPECT_EQ(slow.calls(), 1);
}

TEST_F(URLSessionTest, PersistentSessionsKeepCookiesEphemeralOnesDoNot) {
  auto persistent = URLSession::make();
  auto ephemeral = URLSession::make(URLSessionConfiguration::ephemeralConfiguration());
  for (auto* session : {persistent.get(), ephemeral.get()}) {
    ASSERT_EQ(fetch(*session, request("/response-headers?Set-Cookie=token%3Dxyz")).status(), 200);
  }
  service.clearRequestLog();
  fetch(*persistent, request("/echo"));
  fetch(*ephemeral, request("/echo"));
  auto log = service.requestLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].header("Cookie"), "token=xyz");
  EXPECT_FALSE(log[1].header("Cookie"));
}

std::size_t countEntries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

TEST_F(URLSessionTest, NoThreadOrDescriptorLeak) {
  // Warm up the shared pieces (dispatch workers, curl's global state) first.
  {
    auto session = URLSession::make({}, DispatchQueue::makeSerial("test.warm-up"));
    fetch(*session, request("/echo"));
  }
  service.stop();
  ASSERT_TRUE(service.start().ok());
  auto settle = [&] {
    // A queue of the test's own: the session's own queue may still be finishing the completion
    // when the session goes, and its worker would then close its connections a moment later.
    auto session = URLSession::make({}, DispatchQueue::makeSerial("test.settle"));
    fetch(*session, request("/echo"));  // the restarted service's workers exist from here on
  };
  settle();
  const std::size_t threadsBefore = countEntries("/proc/self/task");
  const std::size_t fdsBefore = countEntries("/proc/self/fd");
  for (int round = 0; round < 10; ++round) {
    auto session = URLSession::make();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(fetch(*session, request("/echo")).status(), 200);
    CompletionRecorder abandoned;
    service.setFault("/health", Fault::withDelay(5s));
    session->dataTask(request("/health"), abandoned.completion())->resume();
    ASSERT_TRUE(service.waitForRequests(static_cast<std::size_t>(round + 1) * 6 + 2));
    session.reset();
    ASSERT_TRUE(abandoned.wait());
  }
  service.stop();  // closes the service's side of every connection
  ASSERT_TRUE(service.start().ok());
  settle();
  EXPECT_LE(countEntries("/proc/self/task"), threadsBefore + 2);
  EXPECT_LE(countEntries("/proc/self/fd"), fdsBefore + 2);
}

}  // namespace
}  // namespace vx
