// The client against the real store endpoint of the local service. Text that is not UTF-8: an
// event whose own fields cannot be written is refused with error 104 and no request; the shared
// context, the user and breadcrumbs are repaired (U+FFFD) so they never hold other events back.
#include "reporting/error-client/PloverClient.h"

#include "platform/foundation/NotificationCenter.h"
#include "tools/devservice/DevService.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <thread>

namespace {

using namespace std::chrono_literals;
using vx::devservice::DevService;
using vx::devservice::Fault;

const char* kStorePath = "/api/42/store/";
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct BadText {
  const char* name;
  std::string bytes;
  std::string repaired;
};

const BadText kBadTexts[] = {
    {"invalid", "caf\xE9.svg", "caf" + R + ".svg"},
    {"overlong",
     "a\xC0\xAF"
     "b",
     "a" + R + R + "b"},
    {"truncated", "end\xE2\x82", "end" + R},
};

class PloverClientWireTest : public testing::Test {
 protected:
  void SetUp() override {
    vx::DispatchQueue::adoptMainThread();
    ASSERT_TRUE(service_.start().ok());
    vx::Error error;
    client_ = PloverClient::make({{"dsn", dsn()}}, &error);
    ASSERT_NE(client_, nullptr) << error;
    PloverLog::setSinkForTesting([this](const std::string& line) {
      std::lock_guard lock(mutex_);
      log_.push_back(line);
    });
  }

  void TearDown() override {
    PloverLog::setSinkForTesting(nullptr);
    if (client_) {
      client_->breadcrumbs()->clear();
      client_->clearContext();
      client_->fileManager()->deleteAllFolders();
    }
  }

  std::string dsn() const { return "http://pub:sec@127.0.0.1:" + std::to_string(service_.port()) + "/42"; }

  std::optional<vx::Error> sendAndWait(std::shared_ptr<PloverEvent> event) {
    std::atomic<bool> done{false};
    std::optional<vx::Error> result;
    client_->sendEvent(event, [&](std::optional<vx::Error> error) {
      result = error;
      done = true;
    });
    EXPECT_TRUE(vx::RunLoop::runUntil([&] { return done.load(); }, 10s));
    return result;
  }

  std::size_t logCount(const std::string& text) {
    std::lock_guard lock(mutex_);
    return std::count_if(log_.begin(), log_.end(),
                         [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }

  DevService service_;
  std::shared_ptr<PloverClient> client_;
  std::mutex mutex_;
  std::vector<std::string> log_;
};

TEST_F(PloverClientWireTest, BadTextInAnEventsOwnFieldsIsError104WithNoRequestAndNothingStored) {
  using Setter = std::function<void(PloverEvent&, const std::string&)>;
  const std::pair<const char*, Setter> fields[] = {
      {"message", [](PloverEvent& e, const std::string& t) { e.message = t; }},
      {"logger", [](PloverEvent& e, const std::string& t) { e.logger = t; }},
      {"tag value",
       [](PloverEvent& e, const std::string& t) {
         e.tags = PloverTags{{"file", t}};
       }},
      {"tag key",
       [](PloverEvent& e, const std::string& t) {
         e.tags = PloverTags{{t, "v"}};
       }},
      {"extra",
       [](PloverEvent& e, const std::string& t) {
         e.extra = vx::ValueMap{{"k", t}};
       }},
      {"user", [](PloverEvent& e, const std::string& t) { e.user = std::make_shared<PloverUser>(t); }},
      {"fingerprint",
       [](PloverEvent& e, const std::string& t) {
         e.fingerprint = std::vector<std::string>{"a", t};
       }},
  };
  for (const auto& bad : kBadTexts) {
    for (const auto& [field, set] : fields) {
      SCOPED_TRACE(std::string(bad.name) + " in " + field);
      auto event = std::make_shared<PloverEvent>(PloverSeverity::error);
      set(*event, bad.bytes);
      const auto error = sendAndWait(event);
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->domain, kPloverErrorDomain);
      EXPECT_EQ(error->code, kPloverErrorJsonConversionError);
      EXPECT_EQ(error->description, "Event cannot be converted to JSON");
      EXPECT_TRUE(client_->fileManager()->getAllStoredEvents().empty());
    }
  }
  // Storing without sending refuses the same record the same way, with its log line.
  PloverEvent stored(PloverSeverity::error);
  stored.message = kBadTexts[0].bytes;
  client_->storeEvent(stored);
  EXPECT_TRUE(client_->fileManager()->getAllStoredEvents().empty());
  EXPECT_EQ(logCount("Invalid JSON, failed to write file"), 1u);

  // Nothing was held back: the next good event goes out at once.
  auto good = std::make_shared<PloverEvent>(PloverSeverity::error);
  good->message = "fine";
  EXPECT_FALSE(sendAndWait(good).has_value());
  const auto requests = service_.requests(kStorePath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(requests[0].body)["event_id"], good->eventId);
}

TEST_F(PloverClientWireTest, BadTextInTheSharedContextAndBreadcrumbsIsRepairedAndEveryEventGoesOut) {
  for (const auto& bad : kBadTexts) {
    SCOPED_TRACE(bad.name);
    service_.clearRequestLog();
    client_->breadcrumbs()->clear();
    client_->setTags(PloverTags{{"file", bad.bytes}, {bad.bytes, "key"}});
    client_->setExtra(vx::ValueMap{{"path", bad.bytes}});
    auto user = std::make_shared<PloverUser>("u-1");
    user->username = bad.bytes;
    client_->setUser(user);
    client_->setEnvironment(bad.bytes);
    PloverBreadcrumb crumb(PloverSeverity::info, "export");
    crumb.message = "wrote " + bad.bytes;
    crumb.data = vx::ValueMap{{"name", bad.bytes}};
    client_->breadcrumbs()->addBreadcrumb(crumb);
    EXPECT_EQ(client_->breadcrumbs()->count(), 1u);

    auto event = std::make_shared<PloverEvent>(PloverSeverity::error);
    event->message = "export failed";
    EXPECT_FALSE(sendAndWait(event).has_value());

    const auto requests = service_.requests(kStorePath);
    ASSERT_EQ(requests.size(), 1u);
    const auto body = nlohmann::json::parse(requests[0].body);
    EXPECT_EQ(body["message"], "export failed");
    EXPECT_EQ(body["tags"]["file"], bad.repaired);
    EXPECT_EQ(body["tags"][bad.repaired], "key");
    EXPECT_EQ(body["extra"]["path"], bad.repaired);
    EXPECT_EQ(body["user"]["username"], bad.repaired);
    EXPECT_EQ(body["environment"], bad.repaired);
    ASSERT_EQ(body["breadcrumbs"].size(), 1u);
    EXPECT_EQ(body["breadcrumbs"][0]["message"], "wrote " + bad.repaired);
    EXPECT_EQ(body["breadcrumbs"][0]["data"]["name"], bad.repaired);
    EXPECT_TRUE(client_->fileManager()->getAllStoredEvents().empty());
  }
}

// The event as the store endpoint receives it carries this machine's facts, not zeros.
TEST_F(PloverClientWireTest, DeliveredEventCarriesTheMachinesFactsOnTheWire) {
  auto event = std::make_shared<PloverEvent>(PloverSeverity::error);
  EXPECT_FALSE(sendAndWait(event).has_value());
  const auto requests = service_.requests(kStorePath);
  ASSERT_EQ(requests.size(), 1u);
  const auto device = nlohmann::json::parse(requests[0].body)["contexts"]["device"];
  for (const char* key : {"memory_size", "free_memory", "usable_memory", "storage_size"}) {
    ASSERT_TRUE(device.contains(key)) << key;
    EXPECT_GT(device[key].get<std::uint64_t>(), 0u) << key;
  }
  EXPECT_FALSE(device["arch"].get<std::string>().empty());
}

// Waits (real time) for a condition without serving the main queue, as a command-line host would.
bool waitWithoutMainLoop(const std::function<bool()>& done, std::chrono::seconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST_F(PloverClientWireTest, ResendPassesFinishWhenNoMainLoopRuns) {
  std::atomic<int> allSent{0};
  auto& center = vx::NotificationCenter::defaultCenter();
  const auto token =
      center.addObserver(kPloverAllStoredEventsSent, nullptr, nullptr, [&](const vx::Notification&) { ++allSent; });
  // The start of the client ran a first (empty) pass; nothing serves the main queue here.
  for (int pass = 1; pass <= 3; ++pass) {
    SCOPED_TRACE(pass);
    PloverEvent event(PloverSeverity::warning);
    event.message = "stored " + std::to_string(pass);
    client_->storeEvent(event);
    ASSERT_EQ(client_->fileManager()->getAllStoredEvents().size(), 1u);
    client_->sendAllStoredEvents();
    ASSERT_TRUE(service_.waitForRequests(static_cast<std::size_t>(pass)));
    EXPECT_TRUE(waitWithoutMainLoop([&] { return client_->fileManager()->getAllStoredEvents().empty(); }));
  }
  EXPECT_EQ(service_.requests(kStorePath).size(), 3u);
  // Only the notification waits for the main queue; it arrives once a loop serves it.
  EXPECT_TRUE(vx::RunLoop::runUntil([&] { return allSent.load() >= 4; }, 10s));
  center.removeObserver(token);
}

// A resend pass lists the folder while a live send is at the service; that send is answered and
// lets go of its event before the pass reaches the event in its list. The pass must not send it
// again. The order is forced: the pass's first request (the event that waited on disk) is held in
// the request hook until the live send has completed.
TEST_F(PloverClientWireTest, AnEventDeliveredWhileAPassListsTheFolderIsNotSentAgainByThatPass) {
  PloverEvent waiting(PloverSeverity::warning);
  waiting.message = "waited on disk";
  ASSERT_TRUE(client_->storeEvent(waiting).has_value());
  Fault hold = Fault::held();
  hold.times = 1;
  service_.setFault(kStorePath, hold);
  auto live = std::make_shared<PloverEvent>(PloverSeverity::error);
  live->message = "live";
  std::atomic<bool> liveDone{false};
  std::optional<vx::Error> liveError;
  client_->sendEvent(live, [&](std::optional<vx::Error> error) {
    liveError = error;
    liveDone = true;
  });
  ASSERT_TRUE(service_.waitForRequests(1));  // held there, its file listed by the pass below
  std::atomic<int> hooked{0};
  client_->setBeforeSendRequest([&](PloverNSURLRequest&) {
    if (hooked++ != 0) return;
    service_.releaseHeldRequests();
    EXPECT_TRUE(waitWithoutMainLoop([&] { return liveDone.load(); }));
  });
  client_->sendAllStoredEvents();
  // Every pass has finished (so every request it made was answered) and nothing waits on disk.
  ASSERT_TRUE(waitWithoutMainLoop([&] {
    return hooked.load() >= 1 && liveDone.load() && client_->fileManager()->getAllStoredEvents().empty() &&
           !client_->isSendingStoredEvents();
  }));
  client_->setBeforeSendRequest(nullptr);
  EXPECT_FALSE(liveError.has_value());
  std::map<std::string, int> received;
  for (const auto& request : service_.requests(kStorePath)) {
    ++received[nlohmann::json::parse(request.body)["event_id"].get<std::string>()];
  }
  EXPECT_EQ(received[live->eventId], 1) << "the live event is not sent again by the pass";
  EXPECT_EQ(received[waiting.eventId], 1);
  EXPECT_EQ(service_.requests(kStorePath).size(), 2u);
}

// Every accepted event reaches the store exactly once while sends race the resend passes their
// own completions start: counted per event id at the service, for 1, 2 and 4 sending threads.
TEST_F(PloverClientWireTest, EveryEventReachesTheStoreExactlyOnceWhateverTheSendingThreads) {
  constexpr int kEvents = 1000;
  for (const int threads : {1, 2, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " sending thread(s)");
    service_.clearRequestLog();
    // A fresh client per case, as at a launch: its first sends race its first resend passes.
    client_ = PloverClient::make({{"dsn", dsn()}});
    ASSERT_NE(client_, nullptr);
    client_->setMaxEvents(kEvents);  // none trimmed: every pass lists all that wait
    std::atomic<int> delivered{0};
    std::atomic<int> failed{0};
    std::vector<std::string> ids(kEvents);
    std::vector<std::thread> senders;
    std::atomic<int> sent{0};
    for (int t = 0; t < threads; ++t) {
      senders.emplace_back([&, t] {
        for (int i = t; i < kEvents; i += threads) {
          auto event = std::make_shared<PloverEvent>(PloverSeverity::error);
          event->message = "event " + std::to_string(i);
          ids[static_cast<std::size_t>(i)] = event->eventId;
          client_->sendEvent(event, [&](std::optional<vx::Error> error) { ++(error ? failed : delivered); });
          // Paced by the service: the next event is written while this one's answer comes back
          // and starts a resend pass.
          service_.waitForRequests(static_cast<std::size_t>(++sent));
        }
      });
    }
    for (auto& sender : senders) sender.join();
    // Done once every send is answered, nothing is left on disk and no pass is still sending.
    ASSERT_TRUE(waitWithoutMainLoop(
        [&] {
          return delivered + failed == kEvents && client_->fileManager()->getAllStoredEvents().empty() &&
                 !client_->isSendingStoredEvents();
        },
        120s));
    EXPECT_EQ(failed.load(), 0);
    std::map<std::string, int> received;
    for (const auto& request : service_.requests(kStorePath)) {
      ++received[nlohmann::json::parse(request.body)["event_id"].get<std::string>()];
    }
    int twice = 0;
    int lost = 0;
    for (const auto& id : ids) {
      const auto found = received.find(id);
      if (found == received.end()) {
        ++lost;
      } else if (found->second > 1) {
        twice += found->second - 1;
      }
    }
    EXPECT_EQ(received.size(), static_cast<std::size_t>(kEvents));
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(twice, 0) << service_.requests(kStorePath).size() << " store requests for " << kEvents << " events";
  }
}

}  // namespace
