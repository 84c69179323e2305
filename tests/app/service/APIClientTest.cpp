/*
 * Exercises the API client end to end against an in-process dev service. Each test starts the
 * service, signs requests with the demo token, and then checks two things: what the client hands
 * back, and what the service logged. Page operations go through run(), which ties the completion
 * block to a promise and drives the operation on the fixture's queue, so each result reaches the
 * test body synchronously. The fixture captures log lines through a swapped sink. It also resets
 * the process-wide signing-clock offset before and after each test, since several tests move that
 * shared offset.
 */
#include "app/service/APIClient.h"
#include "app/service/IconsOperations.h"
#include "app/service/Logger.h"
#include "tools/devservice/DevService.h"
#include "tools/devservice/IconAPI.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace Vexelworks {
namespace {

using namespace std::chrono_literals;
using vx::devservice::DevService;
using vx::devservice::Fault;

// Keeps the completion block's three arguments together so that run() can return them through one
// promise.
struct PageResult {
  std::optional<std::vector<IconPtr>> icons;
  std::int64_t total = -1;
  std::optional<vx::Error> error;
};

class APIClientTest : public testing::Test {
 protected:
  // The service must be running before makeClient() reads its base URL. The offset reset keeps a
  // clock correction left by an earlier test from changing signatures here.
  void SetUp() override {
    ASSERT_TRUE(service_.start().ok());
    api_ = makeClient(std::string(vx::devservice::kDemoTokenSecret));
    TDOAuth::setUtcTimeOffset(0);
    // The sink may be called from any thread that logs, so appends take mutex_. The previous sink
    // is kept so that TearDown can put it back.
    previousSink_ = setLogSink([this](std::string_view level, std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(std::string(level) + " " + std::string(line));
    });
  }
  void TearDown() override {
    // Puts the old sink back before the fixture's members are destroyed, since the installed
    // lambda captures this.
    setLogSink(previousSink_);
    TDOAuth::setUtcTimeOffset(0);
  }

  // Every client signs with the demo key and only the secret varies. A wrong secret therefore
  // yields a signature the service rejects while the key still matches.
  std::shared_ptr<APIClient> makeClient(std::string secret) {
    return APIClient::make(*vx::URL::parse(service_.baseURL()),
                           AccessToken{std::string(vx::devservice::kDemoTokenKey), std::move(secret)});
  }

  // Runs one page operation on a queue of width 1, as the icon list does.
  PageResult run(const std::shared_ptr<BaseIconsOperation>& operation) {
    // The promise lives in this frame and the block captures it by reference, so run() may only
    // return after the block has fired.
    std::promise<PageResult> promise;
    auto future = promise.get_future();
    operation->setQueryCompletionBlock(
        [&promise](std::optional<std::vector<IconPtr>> icons, std::int64_t total, std::optional<vx::Error> error) {
          promise.set_value(PageResult{std::move(icons), total, std::move(error)});
        });
    queue_.addOperation(operation);
    // A timeout is recorded as a test failure, but future.get() below still blocks until a value
    // arrives.
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    // Draining the queue lets the operation finish entirely, so no late request from this run
    // reaches the next case's request log.
    queue_.waitUntilAllOperationsAreFinished();
    return future.get();
  }

  // Returns a copy taken under the lock, so callers can scan it while the sink keeps appending.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  DevService service_;
  std::shared_ptr<APIClient> api_;
  // Shared by every page test; run() adds one operation at a time and waits for it to drain.
  vx::OperationQueue queue_{"test.icons"};
  std::mutex mutex_;
  std::vector<std::string> lines_;
  LogSink previousSink_;
};

TEST_F(APIClientTest, EveryPageOperationSendsItsRequestAndParsesItsReply) {
  // With one operation at a time, each case's request is the only entry in the log when it is
  // checked.
  queue_.setMaxConcurrentOperationCount(1);
  struct Case {
    std::shared_ptr<BaseIconsOperation> operation;
    std::string path;
    std::size_t minimumIcons;
    bool hasTotal;
  };
  // Each case names the path its operation must request. Pages 1 and 2 of the free list share a
  // path and differ only in the page query value. The search, collection and creator cases expect
  // at least one icon.
  const Case cases[] = {
      {std::make_shared<FreeIconsOperation>(api_, 1), "/macos/icons", 24, true},
      {std::make_shared<FreeIconsOperation>(api_, 2), "/macos/icons", 24, true},
      {std::make_shared<RecentIconsOperation>(api_, 1), "/icons/recent_uploads", 24, false},
      {std::make_shared<SearchOperation>(api_, 1, "cup"), "/macos/search/icons", 1, true},
      {std::make_shared<CollectionIconsOperation>(api_, 1, "2001"), "/macos/collection/2001/icons", 1, true},
      {std::make_shared<CreatorIconsOperation>(api_, 1, "101"), "/macos/creator/101/icons", 1, true},
  };
  for (const auto& c : cases) {
    // Clearing before each run makes log[0] this case's request, and lets the size check catch a
    // retry or an extra call.
    service_.clearRequestLog();
    const auto result = run(c.operation);
    ASSERT_TRUE(result.icons.has_value()) << c.path;
    EXPECT_GE(result.icons->size(), c.minimumIcons) << c.path;
    EXPECT_FALSE(result.error.has_value());
    if (c.hasTotal) {
      // A total at least as large as the page shows the total counts more than this page.
      EXPECT_GE(result.total, static_cast<std::int64_t>(result.icons->size())) << c.path;
    } else {
      EXPECT_EQ(result.total, 0) << "no total in the reply means 0";
    }
    const auto log = service_.requestLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].path, c.path);
    // The expected page is read back from the operation, so it follows whatever page each case was
    // built with.
    EXPECT_EQ(log[0].queryValue("page"), std::to_string(c.operation->page()));
    // rfind at position 0 is a prefix test: it passes only when the header starts with "OAuth ". A
    // missing header becomes "" and fails.
    EXPECT_EQ(log[0].header("Authorization").value_or("").rfind("OAuth ", 0), 0u);
    // A non-null creator on every icon shows the parser linked each icon to a creator record.
    for (const auto& icon : *result.icons) EXPECT_NE(icon->creator, nullptr);
  }
}

TEST_F(APIClientTest, SearchesWithSpacesAndReservedCharactersAreSignedCorrectly) {
  // The queries need encoding in different ways: a space, reserved delimiters, a two-byte UTF-8
  // sequence, and a literal percent sign. The last query matches nothing. If the encoding signed
  // and the encoding sent ever differed, the signature would be refused.
  for (const std::string query : {"red car", "cup & saucer/?=+", "caf\xC3\xA9 100%", "zzz-no-such-icon"}) {
    service_.clearRequestLog();
    const auto result = run(std::make_shared<SearchOperation>(api_, 3, query));
    ASSERT_TRUE(result.icons.has_value()) << query;  // a 401 would fail the page
    EXPECT_TRUE(result.icons->empty()) << "page 3 of these searches is empty: " << query;
    // The decoded query value equals the original text, so encoding lost nothing on the way.
    EXPECT_EQ(service_.requestLog().at(0).queryValue("query"), query);
    EXPECT_EQ(service_.requestLog().at(0).queryValue("page"), "3");
  }
}

TEST_F(APIClientTest, RelatedIconsCarryALimitAndTheCollection) {
  // Related icons are requested by icon id with a limit parameter and no page parameter, unlike
  // the paged operations above.
  auto operation = std::make_shared<RelatedIconsOperation>(api_, 30001);
  const auto result = run(operation);
  ASSERT_TRUE(result.icons.has_value());
  // The reply may hold fewer icons than the limit of 7, never more.
  EXPECT_LE(result.icons->size(), 7u);
  const auto request = service_.requestLog().at(0);
  EXPECT_EQ(request.path, "/icon/30001/more-like-this");
  EXPECT_EQ(request.queryValue("limit"), "7");
  EXPECT_FALSE(request.queryValue("page").has_value());
  // Besides the icons passed to the block, the operation keeps a collection readable through
  // collection() once it has finished.
  ASSERT_NE(operation->collection(), nullptr);
}

// Three failures of one page: a status other than 200 that is still a success, a server error, and
// a body that cannot be parsed. All three give no icons and a total of 0, and only the parse
// failure logs a warning.
TEST_F(APIClientTest, FailuresGiveNoIconsAndTotalZero) {
  struct Case {
    Fault fault;
    const char* name;
    bool warns;
  } cases[] = {{Fault::withStatus(201), "201", false},
               {Fault::withStatus(500), "500", false},
               {Fault::malformedBody(), "malformed", true}};
  for (const auto& c : cases) {
    // Faults stay set on the service until cleared, so each case starts from none.
    service_.clearFaults();
    service_.setFault("/macos/icons", c.fault);
    // Only lines logged after this point are scanned, so a warning from an earlier case is not
    // counted here.
    const auto before = lines().size();
    const auto result = run(std::make_shared<FreeIconsOperation>(api_, 1));
    EXPECT_FALSE(result.icons.has_value()) << c.name;
    EXPECT_EQ(result.total, 0) << c.name;
    const auto after = lines();
    const bool warned =
        std::any_of(after.begin() + static_cast<long>(before), after.end(), [](const std::string& line) {
          return line.find("WARN") == 0 && line.find("Error parsing response") != std::string::npos;
        });
    EXPECT_EQ(warned, c.warns) << c.name;
  }
}

TEST_F(APIClientTest, ARejectedSignatureFailsThePageAndTheUser) {
  // Same key, different secret: only the signature is wrong.
  auto wrong = makeClient("not-the-secret");
  const auto result = run(std::make_shared<FreeIconsOperation>(wrong, 1));
  EXPECT_FALSE(result.icons.has_value());
  // loadUser reports through a callback rather than an operation, so it gets its own promise.
  std::promise<std::optional<VexelUser>> user;
  wrong->loadUser([&](std::optional<VexelUser> u, std::optional<vx::Error>) { user.set_value(u); });
  auto future = user.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(future.get().has_value());
  // The last logged request shows the user request was sent and answered, so the empty result
  // comes from the refusal.
  EXPECT_EQ(service_.requestLog().back().path, "/user");
}

TEST_F(APIClientTest, UserRecordIsReadWhateverTheStatus) {
  // Each call makes a fresh promise that the callback captures by reference, so the wait must end
  // before the lambda returns.
  auto load = [&] {
    std::promise<std::optional<VexelUser>> user;
    auto future = user.get_future();
    api_->loadUser([&](std::optional<VexelUser> u, std::optional<vx::Error>) { user.set_value(u); });
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return future.get();
  };
  auto user = load();
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->username, "demo");
  EXPECT_EQ(user->id, 4242);

  // The replacement route sends a full user record with status 500. The client still parses it,
  // and the id, sent as the string "7", reads back as the number 7.
  service_.addRoute("GET", "/user", [](const vx::devservice::Request&, vx::devservice::Response& r) {
    r.setJSON(R"({"user":{"full_name":"Err Or","auth_user":{"id":"7","username":"e","email":"e@x.invalid"}}})", 500);
  });
  user = load();
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->id, 7);
}

TEST_F(APIClientTest, TheServersDateMovesTheSigningClockAndARefusedClockIsSignedAgainOnce) {
  // A usage record through the client's data task; it waits here for the reply's completion.
  const auto call = [this] {
    std::promise<int> status;
    // signer builds a request signed over method, path and form parameters; dataTask attaches a
    // completion that reports the status.
    auto task = api_->dataTask(api_->signer("POST", "/icon/30001/download/mac", TDOAuthParameters{{"type", "svg"}}),
                               [&status](std::vector<std::uint8_t>, vx::HTTPURLResponse response,
                                         std::optional<vx::Error>) { status.set_value(response.statusCode); });
    task->resume();
    auto future = status.get_future();
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return future.get();
  };
  // Counts the requests the service received on one path, to tell a single try from a retry.
  const auto sent = [this](const char* path) { return service_.requests(path).size(); };

  // The service's clock is two hours ahead: the first page, signed by the local clock, is
  // refused as stale; its refusal corrects the signing clock, and the page is signed again and
  // comes. Later requests are signed on the service's time from the start.
  service_.setFault(".*", Fault::skewedDate(std::chrono::hours(2)));
  service_.clearRequestLog();
  auto result = run(std::make_shared<FreeIconsOperation>(api_, 1));
  ASSERT_TRUE(result.icons.has_value());
  EXPECT_FALSE(result.icons->empty());
  EXPECT_EQ(sent("/macos/icons"), 2u) << "one refusal, one retry";
  // 7200 seconds is the two hours of skew; the tolerance of 5 allows for time passing during the
  // exchange.
  EXPECT_NEAR(TDOAuth::utcTimeOffset(), 7200, 5);
  EXPECT_EQ(call(), 200);
  EXPECT_EQ(sent("/icon/30001/download/mac"), 1u);
  // A clock refusal is retried and is not taken as a refused token.
  EXPECT_FALSE(api_->tokenRefused());

  // Back on time, the service refuses the corrected clock once; its reply sets it back and the
  // retry is taken.
  service_.clearFaults();
  service_.clearRequestLog();
  EXPECT_EQ(call(), 200);
  // Two requests: the one signed two hours ahead and refused, then the retry after the offset was
  // set back.
  EXPECT_EQ(sent("/icon/30001/download/mac"), 2u);
  EXPECT_NEAR(TDOAuth::utcTimeOffset(), 0, 5);
  result = run(std::make_shared<FreeIconsOperation>(api_, 1));
  ASSERT_TRUE(result.icons.has_value());

  // A stale offset is corrected by an accepted reply too, when the service's window is wider
  // than the client's: the "Date" says where the service's clock is.
  TDOAuth::setUtcTimeOffset(-1000);
  service_.clearRequestLog();
  service_.addRoute("GET", "/wide",
                    [](const vx::devservice::Request&, vx::devservice::Response& r) { r.setJSON(R"({"icons":[]})"); });
  std::promise<int> wide;
  // send returns a task that must be resumed. Its response is optional, and a missing one is
  // reported here as status 0.
  api_->send(api_->signer("GET", "/wide", std::nullopt),
             [&wide](std::vector<std::uint8_t>, std::optional<vx::HTTPURLResponse> response, std::optional<vx::Error>) {
               wide.set_value(response ? response->statusCode : 0);
             })
      ->resume();
  auto wideStatus = wide.get_future();
  ASSERT_EQ(wideStatus.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(wideStatus.get(), 200);
  EXPECT_NEAR(TDOAuth::utcTimeOffset(), 0, 5);

  // An offset beyond 32 bits of seconds is ignored, not wrapped: the refusal stays one of the
  // clock, the retry is refused alike and its answer is what the caller gets; the token stands.
  TDOAuth::setUtcTimeOffset(11);
  // 24 × 365 × 100 hours is 3,153,600,000 seconds. That is beyond the largest signed 32-bit value
  // of 2,147,483,647, so this skew cannot be applied as an offset.
  service_.setFault(".*", Fault::skewedDate(std::chrono::hours(24 * 365 * 100)));
  service_.clearRequestLog();
  EXPECT_EQ(call(), 401);
  EXPECT_EQ(sent("/icon/30001/download/mac"), 2u) << "signed again once, not more";
  // Exactly 11, the value set just before, so nothing was written to the offset.
  EXPECT_EQ(TDOAuth::utcTimeOffset(), 11);
  EXPECT_FALSE(api_->tokenRefused());
}

TEST(APIClientClockTest, ParsesSingleDigitTimesAndIgnoresJunk) {
  // The virtual clock fixes the time the client reads, so the offset taken from the Date header is
  // exact.
  vx::ScopedVirtualTime time(std::chrono::system_clock::time_point(std::chrono::seconds(1796695500)));
  TDOAuth::setUtcTimeOffset(0);
  vx::HTTPURLResponse response;
  response.headers.set("date", "Tue, 8 Dec 2026 2:5:9 GMT");  // any case of the name
  // syncClock is static and writes the process-wide offset from the response's Date header.
  APIClient::syncClock(response);
  // 2026-12-08T02:05:09Z is 1796695509.
  EXPECT_EQ(TDOAuth::utcTimeOffset(), 9);
  // Unparsable text leaves the offset as it was, rather than resetting it.
  response.headers.set("Date", "yesterday");
  APIClient::syncClock(response);
  EXPECT_EQ(TDOAuth::utcTimeOffset(), 9);
  // Reset so that later tests in the process start with no offset.
  TDOAuth::setUtcTimeOffset(0);
}

TEST_F(APIClientTest, AutocompleteSuggestsAndCancelsCleanly) {
  // A local queue of width 1 runs the autocomplete operations one after another, apart from the
  // fixture's page queue.
  vx::OperationQueue queue("test.autocomplete");
  queue.setMaxConcurrentOperationCount(1);
  auto operation = std::make_shared<AutocompleteOperation>(api_, "co");
  queue.addOperation(operation);
  queue.waitUntilAllOperationsAreFinished();
  const auto completions = operation->completions();
  ASSERT_FALSE(completions.empty());
  // Every completion begins with the query text.
  for (const auto& text : completions) EXPECT_EQ(text.rfind("co", 0), 0u) << text;

  // Cancelled before it starts: no request, finished at once.
  service_.clearRequestLog();
  auto cancelled = std::make_shared<AutocompleteOperation>(api_, "ca");
  // Cancelled before it is added: the queue still takes it, and it finishes without sending
  // anything.
  cancelled->cancel();
  queue.addOperation(cancelled);
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(cancelled->isFinished());
  EXPECT_TRUE(service_.requestLog().empty());

  // Cancelled while its request hangs: the queue moves on to the next one straight away. The
  // service holds the hanging request until the end, so the next one's answer comes first.
  Fault hang = Fault::held();
  // times = 1 holds only the first matching request, so next's request is answered normally.
  hang.times = 1;
  service_.setFault("/search/autocomplete", hang, "GET");
  auto slow = std::make_shared<AutocompleteOperation>(api_, "s");
  auto next = std::make_shared<AutocompleteOperation>(api_, "co");
  queue.addOperation(slow);
  queue.addOperation(next);
  // Waits until slow's request has reached the service, so the cancel below lands while it is in
  // flight.
  ASSERT_TRUE(service_.waitForRequests(1, 30s));
  slow->cancel();
  // The wait runs on another thread so this one can time it, and release the held request
  // afterwards whether or not the queue moved on.
  auto finished = std::async(std::launch::async, [&] { queue.waitUntilAllOperationsAreFinished(); });
  const bool movedOn = finished.wait_for(60s) == std::future_status::ready;
  // Released in either case, so the async wait below can end.
  service_.releaseHeldRequests();
  finished.wait();
  ASSERT_TRUE(movedOn) << "the queue waited for the cancelled request's answer";
  EXPECT_TRUE(slow->isFinished());
  EXPECT_TRUE(slow->completions().empty());
  EXPECT_FALSE(next->completions().empty());
  // Two requests: slow's held one and next's. Cancelling sent nothing further.
  EXPECT_EQ(service_.requests("/search/autocomplete").size(), 2u);
}

TEST_F(APIClientTest, UsageRecordPostsColourAndType) {
  // Uses the first icon of a real page, so the usage path carries an id the service knows.
  auto icon = run(std::make_shared<FreeIconsOperation>(api_, 1)).icons.value().at(0);
  struct Case {
    Color color;
    PasteboardType type;
    const char* colorText;
    const char* typeText;
  } cases[] = {{Color::rgb(1, 0, 0), PasteboardType::png, "FF0000", "png"},
               {Color::rgb(0, 0, 1, 0.5), PasteboardType::auto_, "800000FF", "auto"}};
  for (const auto& c : cases) {
    service_.clearRequestLog();
    api_->recordIconUsage(*icon, c.type, c.color);
    // recordIconUsage takes no completion, so the test waits for the request to reach the service.
    ASSERT_TRUE(service_.waitForRequests(1, 5s));
    const auto request = service_.requestLog().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/icon/" + icon->id + "/download/mac");
    EXPECT_NE(request.body.find(std::string("color=") + c.colorText), std::string::npos) << request.body;
    EXPECT_NE(request.body.find(std::string("type=") + c.typeText), std::string::npos) << request.body;
  }
}

}  // namespace
}  // namespace Vexelworks
