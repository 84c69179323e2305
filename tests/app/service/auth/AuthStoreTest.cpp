#include "app/service/auth/AuthStore.h"
#include "app/service/auth/URLHandler.h"

#include "app/service/ClientId.h"
#include "app/service/iconlist/IconList.h"
#include "platform/desktop/GetURLEvents.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Operation.h"
#include "app/service/auth/SignInTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>

namespace Vexelworks {
namespace {

using namespace std::chrono_literals;
using vx::devservice::Fault;
using vx::devservice::WebSite;

// What the application delegate does with an opened URL: host "login" with one path component
// signs in with that component.
class LoginURLDelegate : public URLHandlerDelegate {
 public:
  void handleURL(const vx::URL& url) override {
    urls.push_back(url.string());
    if (url.host() != "login") return;
    const auto path = url.decodedPath();
    if (path.size() < 2 || path[0] != '/' || path.find('/', 1) != std::string::npos) return;
    Vexelworks::dispatch(Actions::LogIn{path.substr(1)});
  }
  std::vector<std::string> urls;
};

struct ChangeRecord {
  AuthStoreChange change;
  bool onMainThread;
};

class AuthStoreTest : public test::SignInFixture {
 protected:
  void SetUp() override {
    SignInFixture::SetUp();
    site_ = WebSite::of(service_);
  }
  void TearDown() override {
    if (store_) test::ActionRecorder::shared().setForward(nullptr);
    SignInFixture::TearDown();
  }

  // A store as the application delegate sets it up: in the action-handler list, one subscriber.
  std::shared_ptr<AuthStore> makeStore() {
    store_ = AuthStore::make({base_, base_});
    std::weak_ptr<AuthStore> weak = store_;
    test::ActionRecorder::shared().setForward([weak](const Action& action) {
      if (auto store = weak.lock()) store->dispatch(action);
    });
    store_->addHandler([this](const AuthStoreChange& change) {
      changes_.push_back({change, vx::DispatchQueue::isMainThread()});
    });
    return store_;
  }

  // Serves the main queue until `count` changes have arrived.
  bool waitForChanges(std::size_t count) {
    return vx::RunLoop::runUntil([&] { return changes_.size() >= count; }, 15s);
  }

  template <class T>
  const T* changeAt(std::size_t index) const {
    return index < changes_.size() ? std::get_if<T>(&changes_[index].change) : nullptr;
  }

  void storeDemoToken() {
    TokenStore().saveToken({std::string(vx::devservice::kDemoTokenKey), std::string(vx::devservice::kDemoTokenSecret)});
  }

  std::shared_ptr<WebSite> site_;
  std::shared_ptr<AuthStore> store_;
  std::vector<ChangeRecord> changes_;
};

TEST_F(AuthStoreTest, TheWholeRoadFromTheSignInPageToALoadedUser) {
  auto store = makeStore();
  EXPECT_EQ(store->apiClient(), nullptr) << "no token stored yet";
  auto delegate = std::make_shared<LoginURLDelegate>();
  auto urlHandler = URLHandler::make(delegate);

  // The browser: the sign-in page links back into the application.
  auto session = vx::URLSession::make();
  std::string page;
  std::atomic<bool> fetched{false};
  session
      ->dataTask(service_.url("/for-mac/authorize/"),
                 [&](auto data, auto, auto) {
                   page.assign(data.begin(), data.end());
                   fetched = true;
                 })
      ->resume();
  ASSERT_TRUE(vx::RunLoop::runUntil([&] { return fetched.load(); }));
  const auto start = page.find("href=\"vexelworks://login/");
  ASSERT_NE(start, std::string::npos) << page;
  const auto end = page.find('"', start + 6);
  const std::string link = page.substr(start + 6, end - start - 6);

  // The desktop starts the application with the link; it becomes a get-URL event.
  vx::GetURLEventManager::shared().postGetURLEvent(link);
  ASSERT_TRUE(waitForChanges(1));
  EXPECT_EQ(delegate->urls, std::vector<std::string>{link});

  const auto* loggedIn = changeAt<AuthStoreChanges::LoggedIn>(0);
  ASSERT_NE(loggedIn, nullptr) << "change " << changes_[0].change.index();
  EXPECT_TRUE(changes_[0].onMainThread);
  EXPECT_EQ(loggedIn->user.username, "demo");
  EXPECT_EQ(loggedIn->user.id, 4242);
  EXPECT_EQ(loggedIn->user.email, "demo@vexelworks.invalid");

  // The pair is in the keychain, the store's client uses it, and every handler heard of it on
  // the main thread before the user was loaded.
  const auto stored = TokenStore().getToken();
  ASSERT_TRUE(stored.has_value());
  ASSERT_NE(store->apiClient(), nullptr);
  EXPECT_EQ(store->apiClient()->accessToken(), *stored);
  const auto changed = test::ActionRecorder::shared().actionsOf<Actions::ChangeAccessToken>();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].token, *stored);
  for (const auto& arrival : test::ActionRecorder::shared().arrivals()) EXPECT_TRUE(arrival.onMainThread);

  // The exchange was one form-encoded POST with the one-time token, the client id and the build.
  const auto exchanges = service_.requests("/for-mac/oauth/");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].method, "POST");
  auto fields = vx::URL::parseFormURLEncoded(exchanges[0].body);
  ASSERT_TRUE(fields.has_value());
  ASSERT_EQ(fields->size(), 3u);
  EXPECT_EQ((*fields)[0].name, "token");
  EXPECT_EQ(link.substr(std::string("vexelworks://login/").size()), (*fields)[0].value);
  EXPECT_EQ((*fields)[1].name, "client_id");
  EXPECT_EQ((*fields)[1].value, clientId());
  EXPECT_EQ((*fields)[2].name, "build_number");
  EXPECT_EQ((*fields)[2].value, std::to_string(buildNumber()));

  EXPECT_FALSE(settingBool(SettingTable::firstLogin.key, true));
  EXPECT_EQ(settingDouble(SettingTable::timeOffset.key, 99), 0.0);
  ASSERT_NE(client_->user(), nullptr);
  EXPECT_EQ(client_->user()->userId, "4242");
  EXPECT_EQ(client_->user()->username, "demo");
  EXPECT_EQ(client_->user()->email, "demo@vexelworks.invalid");
  EXPECT_TRUE(logged("DEBUG [DEBUG] AuthStore.logIn()[") && logged("Logged in as: demo"));
  EXPECT_TRUE(logged("Logged in with a new token, offset: 0.0"));
  EXPECT_FALSE(logged(stored->key)) << "the token key stays out of the log";
  EXPECT_FALSE(logged(stored->secret));

  // The one-time token is spent: the same link again fails.
  vx::GetURLEventManager::shared().postGetURLEvent(link);
  ASSERT_TRUE(waitForChanges(2));
  EXPECT_NE(changeAt<AuthStoreChanges::LogInFailed>(1), nullptr);
  EXPECT_EQ(TokenStore().getToken(), stored) << "a failed sign-in leaves the stored token alone";
}

TEST_F(AuthStoreTest, TheOffsetIsTheServerClocksLeadRoundedHalfAwayFromZero) {
  // Frozen time on a whole second, so the lead is exactly what the site adds.
  vx::ScopedVirtualTime time(vx::WallTime(std::chrono::seconds(1'800'000'000)));
  auto store = makeStore();
  struct Case {
    double lead;
    std::int32_t offset;
  } cases[] = {{0.0, 0}, {0.5, 1}, {-0.5, -1}, {-3.2, -3}, {86400.7, 86401}};
  for (const auto& c : cases) {
    test::ActionRecorder::shared().clear();
    TDOAuth::setUtcTimeOffset(12345);
    site_->setClockLead(std::chrono::duration<double>(c.lead));
    const auto before = changes_.size();
    store->dispatch(Actions::LogIn{site_->issueSignInToken()});
    ASSERT_TRUE(waitForChanges(before + 1)) << c.lead;
    ASSERT_NE(changeAt<AuthStoreChanges::LoggedIn>(before), nullptr) << c.lead;
    // The signer had the offset when the new token was announced (a later reply's "Date"
    // header may correct it again).
    const auto arrivals = test::ActionRecorder::shared().arrivals();
    ASSERT_EQ(arrivals.size(), 1u) << c.lead;
    EXPECT_EQ(arrivals[0].utcTimeOffset, c.offset) << c.lead;
    EXPECT_EQ(settingDouble(SettingTable::timeOffset.key, 99), static_cast<double>(c.offset)) << c.lead;
    EXPECT_TRUE(logged("offset: " + std::to_string(c.offset) + ".0")) << c.lead;
  }
}

TEST_F(AuthStoreTest, AnUnusableExchangeReplyIsAFailedSignInThatStoresNothing) {
  auto store = makeStore();
  struct Case {
    const char* what;
    std::optional<nlohmann::json> reply;
    std::optional<Fault> fault;
    bool transportError;
  } cases[] = {
      {"no access token", nlohmann::json{{"timestamp", 1.0}}, std::nullopt, false},
      {"no secret", nlohmann::json{{"access_token", {{"token", "k"}}}, {"timestamp", 1.0}}, std::nullopt, false},
      {"no token", nlohmann::json{{"access_token", {{"secret", "s"}}}, {"timestamp", 1.0}}, std::nullopt, false},
      {"empty token", nlohmann::json{{"access_token", {{"token", ""}, {"secret", "s"}}}, {"timestamp", 1.0}},
       std::nullopt, false},
      {"token not text", nlohmann::json{{"access_token", {{"token", 7}, {"secret", "s"}}}, {"timestamp", 1.0}},
       std::nullopt, false},
      {"colon in secret", nlohmann::json{{"access_token", {{"token", "k"}, {"secret", "a:b"}}}, {"timestamp", 1.0}},
       std::nullopt, false},
      {"no timestamp", nlohmann::json{{"access_token", {{"token", "k"}, {"secret", "s"}}}}, std::nullopt, false},
      {"timestamp as text", nlohmann::json{{"access_token", {{"token", "k"}, {"secret", "s"}}}, {"timestamp", "1"}},
       std::nullopt, false},
      {"offset beyond 32 bits",
       nlohmann::json{{"access_token", {{"token", "k"}, {"secret", "s"}}}, {"timestamp", 1e13}}, std::nullopt, false},
      {"offset far below 32 bits",
       nlohmann::json{{"access_token", {{"token", "k"}, {"secret", "s"}}}, {"timestamp", -1e13}}, std::nullopt, false},
      {"not an object", nlohmann::json::array({1, 2}), std::nullopt, false},
      {"malformed JSON", std::nullopt, Fault::malformedBody(), false},
      {"server error", std::nullopt, Fault::withStatus(500), false},
      {"connection dropped", std::nullopt, Fault::dropConnection(), true},
  };
  for (const auto& c : cases) {
    site_->setExchangeReplyOverride(c.reply);
    service_.clearFaults();
    if (c.fault) service_.setFault("/for-mac/oauth/", *c.fault);
    const auto before = changes_.size();
    store->dispatch(Actions::LogIn{site_->issueSignInToken()});
    ASSERT_TRUE(waitForChanges(before + 1)) << c.what;
    const auto* failed = changeAt<AuthStoreChanges::LogInFailed>(before);
    ASSERT_NE(failed, nullptr) << c.what;
    EXPECT_EQ(failed->error.has_value(), c.transportError) << c.what;
  }
  site_->setExchangeReplyOverride(std::nullopt);
  service_.clearFaults();
  EXPECT_EQ(TokenStore().getToken(), std::nullopt);
  EXPECT_EQ(store->apiClient(), nullptr);
  EXPECT_TRUE(test::ActionRecorder::shared().actionsOf<Actions::ChangeAccessToken>().empty());
  EXPECT_TRUE(settingBool(SettingTable::firstLogin.key, true));
  EXPECT_TRUE(logged("DEBUG [DEBUG] AuthStore.logInWithAppToken(_:)[") && logged("Error loading access token: nil"));
  EXPECT_TRUE(logged("Error loading access token: Error Domain=NSURLErrorDomain Code=-1005"));
  EXPECT_TRUE(service_.requests("/user").empty());
  // A good sign-in last, through the same web client: its exchange answers after anything the
  // failed ones could still send, and its change comes after theirs on the main queue. Up to it,
  // each failed sign-in told its subscribers once.
  store->dispatch(Actions::LogIn{site_->issueSignInToken()});
  ASSERT_TRUE(vx::RunLoop::runUntil(
      [&] { return !changes_.empty() && changeAt<AuthStoreChanges::LoggedIn>(changes_.size() - 1) != nullptr; }, 15s));
  EXPECT_EQ(changes_.size(), std::size(cases) + 1) << "one change per sign-in";
  for (std::size_t i = 0; i + 1 < changes_.size(); ++i) {
    EXPECT_NE(changeAt<AuthStoreChanges::LogInFailed>(i), nullptr) << i;
  }
}

TEST_F(AuthStoreTest, AFailedUserLoadIsAFailedSignInButTheTokenStays) {
  auto store = makeStore();
  service_.setFault("/user", Fault::withStatus(500));
  store->dispatch(Actions::LogIn{site_->issueSignInToken()});
  ASSERT_TRUE(waitForChanges(1));
  ASSERT_NE(changeAt<AuthStoreChanges::LogInFailed>(0), nullptr);
  EXPECT_EQ(service_.requests("/user").size(), 1u);
  const auto stored = TokenStore().getToken();
  ASSERT_TRUE(stored.has_value());
  ASSERT_NE(store->apiClient(), nullptr);
  EXPECT_EQ(store->apiClient()->accessToken(), *stored);
  EXPECT_EQ(test::ActionRecorder::shared().actionsOf<Actions::ChangeAccessToken>().size(), 1u);
  EXPECT_TRUE(logged("Error loading user: "));
  EXPECT_EQ(client_->user(), nullptr);

  // Once the service answers again, a refresh brings the user.
  service_.clearFaults();
  store->dispatch(Actions::RefreshUser{});
  ASSERT_TRUE(waitForChanges(2));
  const auto* refreshed = changeAt<AuthStoreChanges::RefreshedUser>(1);
  ASSERT_NE(refreshed, nullptr);
  EXPECT_EQ(refreshed->user.username, "demo");
  EXPECT_TRUE(logged("DEBUG [DEBUG] AuthStore.refreshUser()[") && logged("Refreshed user: demo"));
}

TEST_F(AuthStoreTest, AStoredTokenMakesTheClientAtCreationAndRefreshLoadsTheUser) {
  storeDemoToken();
  setSettingDouble(SettingTable::timeOffset.key, -7);
  auto store = makeStore();
  ASSERT_NE(store->apiClient(), nullptr);
  EXPECT_EQ(store->apiClient()->accessToken().key, vx::devservice::kDemoTokenKey);
  EXPECT_EQ(TDOAuth::utcTimeOffset(), -7) << "the last sign-in's offset is given back";
  EXPECT_TRUE(service_.requestLog().empty()) << "creation sends nothing";
  store->dispatch(Actions::RefreshUser{});
  ASSERT_TRUE(waitForChanges(1));
  ASSERT_NE(changeAt<AuthStoreChanges::RefreshedUser>(0), nullptr);
  EXPECT_EQ(client_->user()->userId, "4242");
}

// The stored token's user record failing for any reason but a refused token keeps the session:
// the subscribers hear what failed (the service not reached, its error, its refusal of the
// clock), the token and the client stay, and the next refresh that is answered brings the user.
TEST_F(AuthStoreTest, AFailedRefreshKeepsTheSessionAndSaysWhatFailed) {
  storeDemoToken();
  auto store = makeStore();
  const auto api = store->apiClient();
  ASSERT_NE(api, nullptr);
  struct Case {
    const char* what;
    std::optional<Fault> fault;
    APIClient::UserFailure failure;
    const char* description;
  };
  const Case cases[] = {
      {"connection dropped", Fault::dropConnection(), APIClient::UserFailure::unreachable,
       "Vexelworks could not be reached: "},
      {"server error", Fault::withStatus(500), APIClient::UserFailure::serviceError,
       "The service answered with an error (HTTP 500)"},
      {"unreadable reply", Fault::malformedBody(), APIClient::UserFailure::serviceError,
       "The service answered with an error (HTTP 200)"},
      // A clock no offset of 32 bits reaches: refused again once signed again.
      {"clock", Fault::skewedDate(std::chrono::hours(24 * 365 * 100)), APIClient::UserFailure::clockRefused,
       "The service did not accept this computer's clock"},
  };
  for (const auto& c : cases) {
    service_.clearFaults();
    if (c.fault) service_.setFault("/user", *c.fault);
    const auto before = changes_.size();
    store->refreshUser();
    ASSERT_TRUE(waitForChanges(before + 1)) << c.what;
    const auto* unavailable = changeAt<AuthStoreChanges::UserUnavailable>(before);
    ASSERT_NE(unavailable, nullptr) << c.what << ": change " << changes_[before].change.index();
    EXPECT_EQ(unavailable->error.domain, APIClient::kUserErrorDomain) << c.what;
    EXPECT_EQ(unavailable->error.code, static_cast<std::int64_t>(c.failure)) << c.what;
    EXPECT_EQ(unavailable->error.description.rfind(c.description, 0), 0u)
        << c.what << ": " << unavailable->error.description;
    EXPECT_TRUE(TokenStore().getToken().has_value()) << c.what;
    EXPECT_EQ(store->apiClient(), api) << c.what;
  }
  // The service stopped: nothing answers at all.
  service_.clearFaults();
  const auto before = changes_.size();
  service_.stop();
  store->refreshUser();
  ASSERT_TRUE(waitForChanges(before + 1));
  const auto* down = changeAt<AuthStoreChanges::UserUnavailable>(before);
  ASSERT_NE(down, nullptr);
  EXPECT_EQ(down->error.code, static_cast<std::int64_t>(APIClient::UserFailure::unreachable));
  EXPECT_FALSE(api->tokenRefused());
  EXPECT_TRUE(test::ActionRecorder::shared().actionsOf<Actions::SessionEnded>().empty());
  TDOAuth::setUtcTimeOffset(0);
}

TEST_F(AuthStoreTest, RefreshWithoutATokenDoesNothing) {
  auto store = makeStore();
  store->dispatch(Actions::RefreshUser{});
  store->dispatch(Actions::ChangeAccessToken{{"k", "s"}});
  store->dispatch(Actions::LoadCompletions{"cup"});
  // Nothing was started: no client to send with, and no transfer on the store's web session, so
  // no answer can come later.
  EXPECT_EQ(store->apiClient(), nullptr);
  EXPECT_EQ(store->webClient()->session()->tasksInFlight(), 0u);
  EXPECT_TRUE(service_.requestLog().empty());
  // A sign-out tells its subscribers on a later turn of the main queue, after whatever those
  // actions could have posted there: up to it, nothing else came.
  store->dispatch(Actions::LogOut{});
  ASSERT_TRUE(waitForChanges(1));
  ASSERT_EQ(changes_.size(), 1u);
  EXPECT_NE(changeAt<AuthStoreChanges::LoggedOut>(0), nullptr);
  EXPECT_TRUE(service_.requestLog().empty());
}

TEST_F(AuthStoreTest, LogOutDeletesTheTokenClearsTheReportedUserAndAlwaysNotifies) {
  auto store = makeStore();
  store->dispatch(Actions::LogOut{});
  ASSERT_TRUE(waitForChanges(1));
  EXPECT_NE(changeAt<AuthStoreChanges::LoggedOut>(0), nullptr) << "also with nothing to delete";

  store->dispatch(Actions::LogIn{site_->issueSignInToken()});
  ASSERT_TRUE(waitForChanges(2));
  ASSERT_NE(changeAt<AuthStoreChanges::LoggedIn>(1), nullptr);
  ASSERT_NE(client_->user(), nullptr);
  const auto client = store->apiClient();
  store->dispatch(Actions::LogOut{});
  ASSERT_TRUE(waitForChanges(3));
  EXPECT_NE(changeAt<AuthStoreChanges::LoggedOut>(2), nullptr);
  EXPECT_EQ(TokenStore().getToken(), std::nullopt);
  EXPECT_EQ(client_->user(), nullptr);
  EXPECT_EQ(store->apiClient(), client) << "sign-out leaves the client in place";
  EXPECT_TRUE(eventMessages().empty());
}

// The service forgets the token it issued (as a restart of it does): the next page of icons is
// refused with 401, and the store ends the session (token deleted, user cleared, subscribers told)
// instead of the refusal reading as a passing error. A refusal of a token that is no longer the
// stored one (the user signed in anew since) changes nothing.
TEST_F(AuthStoreTest, ARefusedStoredTokenEndsTheSessionAndAStaleOneChangesNothing) {
  auto store = makeStore();
  store->dispatch(Actions::LogIn{site_->issueSignInToken()});
  ASSERT_TRUE(waitForChanges(1));
  ASSERT_NE(changeAt<AuthStoreChanges::LoggedIn>(0), nullptr);
  const auto token = TokenStore().getToken();
  ASSERT_TRUE(token.has_value());

  store->dispatch(Actions::SessionEnded{{"another-key", "another-secret"}});
  vx::devservice::revokeAccessTokens();
  auto list = IconList::make(SearchTypes::StarterPack{}, nullptr, store->apiClient());
  ASSERT_NE(list, nullptr);
  list->loadPage(1);
  ASSERT_TRUE(waitForChanges(2));
  EXPECT_NE(changeAt<AuthStoreChanges::SessionEnded>(1), nullptr) << "the stale token's refusal was taken";
  EXPECT_TRUE(list->lastPageFailed());
  EXPECT_EQ(list->lastPageStatus(), 401);
  EXPECT_EQ(TokenStore().getToken(), std::nullopt);
  EXPECT_EQ(client_->user(), nullptr);

  // Nothing stored now: a late refusal of the same token changes nothing either.
  store->dispatch(Actions::SessionEnded{*token});
  store->dispatch(Actions::LogOut{});
  ASSERT_TRUE(waitForChanges(3));
  ASSERT_EQ(changes_.size(), 3u);
  EXPECT_NE(changeAt<AuthStoreChanges::LoggedOut>(2), nullptr);
}

// Every request signed with the stored token ends the session when the service refuses it,
// whoever sends it: the user record, completions and usage records, from three clients of the
// same token (as the sign-in store, the icon store and a list hold), several of one client at
// once. Held at the service and let go together, the refusals end the session once: one
// sessionEnded per client, one change for the subscribers, no failed sign-in beside it.
TEST_F(AuthStoreTest, RefusalsOfTheStoredTokenArrivingTogetherEndTheSessionOnce) {
  auto store = makeStore();
  store->dispatch(Actions::LogIn{site_->issueSignInToken()});
  ASSERT_TRUE(waitForChanges(1));
  ASSERT_NE(changeAt<AuthStoreChanges::LoggedIn>(0), nullptr);
  const auto token = TokenStore().getToken();
  ASSERT_TRUE(token.has_value());
  auto list = IconList::make(SearchTypes::StarterPack{}, nullptr, store->apiClient());
  list->loadPage(1);
  ASSERT_TRUE(vx::RunLoop::runUntil([&] { return !list->loading(); }, 15s));
  ASSERT_FALSE(list->icons().empty());
  const auto icon = list->icons().front();

  vx::devservice::revokeAccessTokens();
  service_.clearRequestLog();
  service_.setFault("/user|/search/autocomplete|/icon/.*/download/mac", Fault::held());
  const auto completionsClient = APIClient::make(base_, *token);
  const auto usageClient = APIClient::make(base_, *token);
  store->dispatch(Actions::RefreshUser{});
  vx::OperationQueue queue("completions");
  queue.setMaxConcurrentOperationCount(4);
  std::vector<std::shared_ptr<AutocompleteOperation>> completions;
  for (const char* query : {"c", "ca", "cat", "cats"}) {
    completions.push_back(std::make_shared<AutocompleteOperation>(completionsClient, query));
    queue.addOperation(completions.back());
  }
  // Six requests of one client at once (as many as a session opens to one host), four of another.
  for (const auto type : {PasteboardType::svg, PasteboardType::png, PasteboardType::pdf, PasteboardType::auto_}) {
    usageClient->recordIconUsage(*icon, type, Color::rgb(0, 0, 0));
  }
  for (const auto type : {PasteboardType::svg, PasteboardType::png}) {
    completionsClient->recordIconUsage(*icon, type, Color::rgb(0, 0, 0));
  }
  // All eleven are at the service before any is answered.
  ASSERT_TRUE(service_.waitForRequests(11, 15s));
  service_.releaseHeldRequests();
  for (const auto& client : {store->apiClient(), completionsClient, usageClient}) {
    ASSERT_TRUE(waitUntilDelivered(client->session()));
    EXPECT_TRUE(client->tokenRefused());
  }
  // One more turn of the main queue: the store's change, posted by the last refusal's turn,
  // has been heard by then.
  bool turned = false;
  vx::DispatchQueue::main()->async([&] { turned = true; });
  ASSERT_TRUE(vx::RunLoop::runUntil([&] { return turned; }, 15s));

  const auto ended = test::ActionRecorder::shared().actionsOf<Actions::SessionEnded>();
  EXPECT_EQ(ended.size(), 3u) << "one per client";
  for (const auto& action : ended) EXPECT_EQ(action.token, *token);
  ASSERT_EQ(changes_.size(), 2u) << "the session ended once, and nothing else was heard";
  EXPECT_NE(changeAt<AuthStoreChanges::SessionEnded>(1), nullptr);
  EXPECT_EQ(TokenStore().getToken(), std::nullopt);
  EXPECT_EQ(client_->user(), nullptr);
  for (const auto& operation : completions) {
    EXPECT_TRUE(operation->isFinished());
    EXPECT_TRUE(operation->completions().empty());
  }
}

// The service's clock two hours ahead of this computer's, then two hours behind, and no sign-in
// to set the clock: a start with the stored token loads the user record, and pages, completions
// and usage records come, each the first time the caller asks, with the clock reset to the
// device's before each (a request refused for its clock is signed again once). No session ends.
// Then a token the service does not take ends it once, after the clock's retry.
TEST_F(AuthStoreTest, AClockHoursOffIsCorrectedByAnyReplyAndOnlyARefusedTokenEndsTheSession) {
  storeDemoToken();
  for (const auto skew : {std::chrono::seconds(2h), std::chrono::seconds(-2h)}) {
    SCOPED_TRACE(skew.count());
    changes_.clear();
    service_.setFault(".*", Fault::skewedDate(skew));
    auto store = makeStore();
    const auto api = store->apiClient();
    ASSERT_NE(api, nullptr);
    const auto sent = [this](const char* path) { return service_.requests(path).size(); };
    const auto fresh = [this] {
      TDOAuth::setUtcTimeOffset(0);
      service_.clearRequestLog();
    };

    fresh();
    store->refreshUser();
    ASSERT_TRUE(waitForChanges(1));
    const auto* refreshed = changeAt<AuthStoreChanges::RefreshedUser>(0);
    ASSERT_NE(refreshed, nullptr) << "change " << changes_[0].change.index();
    EXPECT_EQ(refreshed->user.username, "demo");
    EXPECT_EQ(sent("/user"), 2u) << "one refusal of the clock, one retry";
    EXPECT_NEAR(TDOAuth::utcTimeOffset(), skew.count(), 5);

    fresh();
    auto list = IconList::make(SearchTypes::StarterPack{}, nullptr, api);
    list->loadPage(1);
    ASSERT_TRUE(vx::RunLoop::runUntil([&] { return !list->loading(); }, 15s));
    EXPECT_FALSE(list->icons().empty());
    EXPECT_EQ(sent("/macos/icons"), 2u);
    EXPECT_NEAR(TDOAuth::utcTimeOffset(), skew.count(), 5);

    fresh();
    vx::OperationQueue queue("completions");
    auto completions = std::make_shared<AutocompleteOperation>(api, "ca");
    queue.addOperation(completions);
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_FALSE(completions->completions().empty());
    EXPECT_EQ(sent("/search/autocomplete"), 2u);

    fresh();
    std::atomic<int> status{0};
    api->dataTask(api->signer("POST", "/icon/30001/download/mac", TDOAuthParameters{{"type", "svg"}}),
                  [&status](std::vector<std::uint8_t>, vx::HTTPURLResponse response, std::optional<vx::Error>) {
                    status = response.statusCode;
                  })
        ->resume();
    // The answer the caller gets is the retry's: the session may be idle for a moment between
    // the refusal and the retry, so the wait is for the answer itself.
    ASSERT_TRUE(vx::RunLoop::runUntil([&] { return status.load() != 0; }, 15s));
    EXPECT_EQ(status.load(), 200);
    EXPECT_EQ(sent("/icon/30001/download/mac"), 2u);

    EXPECT_FALSE(api->tokenRefused());
    EXPECT_TRUE(test::ActionRecorder::shared().actionsOf<Actions::SessionEnded>().empty());
    EXPECT_TRUE(TokenStore().getToken().has_value());
    EXPECT_EQ(changes_.size(), 1u) << "nothing but the user record was heard";
  }

  // A token the service never issued, refused while the clock is still off: the clock's refusal
  // is signed again, and the retry's refusal, which the clock does not explain, ends the session
  // once.
  changes_.clear();
  service_.setFault(".*", Fault::skewedDate(2h));
  TDOAuth::setUtcTimeOffset(0);
  TokenStore().saveToken({"unknown-key", "unknown-secret"});
  service_.clearRequestLog();
  auto store = makeStore();
  store->refreshUser();
  ASSERT_TRUE(waitForChanges(1));
  ASSERT_TRUE(waitUntilDelivered(store->apiClient()->session()));
  bool turned = false;
  vx::DispatchQueue::main()->async([&] { turned = true; });
  ASSERT_TRUE(vx::RunLoop::runUntil([&] { return turned; }, 15s));
  EXPECT_EQ(service_.requests("/user").size(), 2u);
  ASSERT_EQ(changes_.size(), 1u);
  EXPECT_NE(changeAt<AuthStoreChanges::SessionEnded>(0), nullptr);
  EXPECT_EQ(test::ActionRecorder::shared().actionsOf<Actions::SessionEnded>().size(), 1u);
  EXPECT_FALSE(TokenStore().getToken().has_value());
}

TEST_F(AuthStoreTest, SubscribersHearEachChangeInOrderOnALaterTurnOfTheMainQueue) {
  auto store = AuthStore::make({base_, base_});
  store->notify(AuthStoreChanges::LoggedOut{});  // nobody listens: dropped
  std::vector<std::string> heard;
  store->addHandler([&](const AuthStoreChange& c) { heard.push_back("first " + std::to_string(c.index())); });
  store->addHandler([&](const AuthStoreChange& c) {
    EXPECT_TRUE(vx::DispatchQueue::isMainThread());
    heard.push_back("second " + std::to_string(c.index()));
  });
  EXPECT_EQ(store->handlerCount(), 2u);
  store->notify(AuthStoreChanges::LogInFailed{});
  store->notify(AuthStoreChanges::LoggedOut{});
  EXPECT_TRUE(heard.empty()) << "delivery is never synchronous";
  ASSERT_TRUE(vx::RunLoop::runUntil([&] { return heard.size() >= 4; }));
  // One more change, heard after anything the earlier ones (and the dropped one) could bring.
  store->notify(AuthStoreChanges::RefreshedUser{});
  ASSERT_TRUE(vx::RunLoop::runUntil([&] { return !heard.empty() && heard.back() == "second 1"; }));
  EXPECT_EQ(heard, (std::vector<std::string>{"first 2", "second 2", "first 3", "second 3", "first 1", "second 1"}));
}

TEST_F(AuthStoreTest, TheMinimumBuildArrivesOnTheMainQueueAndFailuresNeverCallBack) {
  auto store = AuthStore::make({base_, base_});
  auto web = store->webClient();
  std::vector<std::int64_t> builds;
  auto fetch = [&] {
    web->fetchMinimumBuild([&](std::int64_t build, std::optional<vx::Error> error) {
      EXPECT_TRUE(vx::DispatchQueue::isMainThread());
      EXPECT_FALSE(error.has_value());
      builds.push_back(build);
    });
  };
  site_->setVersionReply({{"minimum_build", 120}});
  fetch();
  ASSERT_TRUE(vx::RunLoop::runUntil([&] { return builds.size() == 1; }));
  EXPECT_EQ(builds[0], 120);
  const auto request = service_.requests("/for-mac/version/").at(0);
  EXPECT_EQ(request.method, "GET");

  struct Case {
    const char* what;
    nlohmann::json reply;
    std::optional<Fault> fault;
  } failures[] = {
      {"text", {{"minimum_build", "121"}}, std::nullopt},
      {"fraction", {{"minimum_build", 121.5}}, std::nullopt},
      {"missing", nlohmann::json::object(), std::nullopt},
      {"beyond 64 bits", {{"minimum_build", 18446744073709551615ull}}, std::nullopt},
      {"server error", {{"minimum_build", 121}}, Fault::withStatus(500)},
      {"malformed", {{"minimum_build", 121}}, Fault::malformedBody()},
      {"dropped", {{"minimum_build", 121}}, Fault::dropConnection()},
  };
  for (const auto& c : failures) {
    site_->setVersionReply(c.reply);
    service_.clearFaults();
    service_.clearRequestLog();
    if (c.fault) service_.setFault("/for-mac/version/", *c.fault);
    fetch();
    // Once the failed request is done, a good one follows on the same session: its answer
    // comes after anything the failed one could have sent, and it must be the only one.
    ASSERT_TRUE(vx::RunLoop::runUntil([&] {
      return !service_.requests("/for-mac/version/").empty() && web->session()->tasksInFlight() == 0;
    })) << c.what;
    service_.clearFaults();
    site_->setVersionReply({{"minimum_build", 7}});
    fetch();
    ASSERT_TRUE(vx::RunLoop::runUntil([&] { return builds.size() >= 2; })) << c.what;
    // And one more, whose answer comes after anything the good one could still bring.
    site_->setVersionReply({{"minimum_build", 8}});
    fetch();
    ASSERT_TRUE(vx::RunLoop::runUntil([&] { return builds.back() == 8; })) << c.what;
    EXPECT_EQ(builds, (std::vector<std::int64_t>{120, 7, 8})) << c.what;
    builds.resize(1);
  }
}

}  // namespace
}  // namespace Vexelworks
