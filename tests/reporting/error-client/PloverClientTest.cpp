#include "reporting/error-client/PloverClient.h"

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "tools/devservice/DevService.h"

#include "reporting/error-client/FullDisk.h"
#include "support/DeliveredOnceEach.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vx::devservice::DevService;
using vx::devservice::Fault;

const char* kStorePath = "/api/42/store/";

class PloverClientTest : public testing::Test {
 protected:
  void SetUp() override {
    vx::DispatchQueue::adoptMainThread();
    ASSERT_TRUE(service_.start().ok());
    dsn_ = "http://pub:sec@127.0.0.1:" + std::to_string(service_.port()) + "/42";
    auto& center = vx::NotificationCenter::defaultCenter();
    successToken_ =
        center.addObserver(kPloverEventSentSuccessfully, nullptr, nullptr, [this](const vx::Notification& note) {
          std::lock_guard lock(mutex_);
          sentIds_.push_back(note.userInfo.value("event_id", ""));
        });
    allSentToken_ = center.addObserver(kPloverAllStoredEventsSent, nullptr, nullptr,
                                       [this](const vx::Notification&) { ++allSent_; });
  }

  void TearDown() override {
    auto& center = vx::NotificationCenter::defaultCenter();
    center.removeObserver(successToken_);
    center.removeObserver(allSentToken_);
    if (client_) {
      client_->clearContext();
      client_->fileManager()->deleteAllFolders();
    }
  }

  std::shared_ptr<PloverClient> makeClient(nlohmann::json options = nlohmann::json::object()) {
    options["dsn"] = dsn_;
    vx::Error error;
    client_ = PloverClient::make(options, &error);
    EXPECT_NE(client_, nullptr) << error;
    return client_;
  }

  // Sends an event and waits for its completion; the completion's error.
  std::optional<vx::Error> sendAndWait(PloverClient& client, std::shared_ptr<PloverEvent> event) {
    std::atomic<bool> done{false};
    std::optional<vx::Error> result;
    client.sendEvent(event, [&](std::optional<vx::Error> error) {
      result = error;
      done = true;
    });
    EXPECT_TRUE(vx::RunLoop::runUntil([&] { return done.load(); }, 10s));
    return result;
  }

  std::vector<std::string> sentIds() {
    std::lock_guard lock(mutex_);
    return sentIds_;
  }

  DevService service_;
  std::string dsn_;
  std::shared_ptr<PloverClient> client_;
  std::mutex mutex_;
  std::vector<std::string> sentIds_;
  std::atomic<int> allSent_{0};
  vx::NotificationCenter::Token successToken_ = 0;
  vx::NotificationCenter::Token allSentToken_ = 0;
};

TEST_F(PloverClientTest, DeliveredEventLeavesTheDiskAndIsAnnounced) {
  auto client = makeClient();
  auto event = std::make_shared<PloverEvent>(PloverSeverity::error);
  event->message = "failed to load icons";
  EXPECT_FALSE(sendAndWait(*client, event).has_value());
  EXPECT_TRUE(client->fileManager()->getAllStoredEvents().empty());
  EXPECT_EQ(sentIds(), std::vector<std::string>{event->eventId});
  EXPECT_EQ(client->lastEvent(), event);

  const auto requests = service_.requests(kStorePath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].bodyWasGzip);
  const auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body["message"], "failed to load icons");
  EXPECT_EQ(requests[0].header("X-Plover-Auth").value_or("").rfind("Plover plover_version=7,", 0), 0u);
}

TEST_F(PloverClientTest, NonSuccessAnswersKeepTheFileAndAreNoSuccess) {
  struct Case {
    Fault fault;
    const char* name;
  } cases[] = {{Fault::rateLimited(30), "429"}, {Fault::withStatus(500), "500"}, {Fault::withStatus(503), "503"}};
  auto client = makeClient();
  std::size_t stored = 0;
  for (const auto& c : cases) {
    service_.setFault(kStorePath, c.fault);
    auto error = sendAndWait(*client, std::make_shared<PloverEvent>(PloverSeverity::error));
    ASSERT_TRUE(error.has_value()) << c.name;
    EXPECT_EQ(error->code, kPloverErrorRequestError) << c.name;
    EXPECT_EQ(client->fileManager()->getAllStoredEvents().size(), ++stored) << c.name;
  }
  EXPECT_TRUE(sentIds().empty());
  EXPECT_EQ(client->lastEvent(), nullptr);
}

std::map<std::string, std::vector<std::uint8_t>> storedFiles(PloverClient& client) {
  std::map<std::string, std::vector<std::uint8_t>> files;
  for (auto& entry : client.fileManager()->getAllStoredEvents()) files[entry.path] = std::move(entry.data);
  return files;
}

// An event that can be neither stored nor delivered is lost: each one is logged at error level
// and its completion says storage failed (not merely the HTTP failure), and the events stored
// before the disk filled up are all still there to be sent later.
TEST_F(PloverClientTest, AnEventThatCannotBeStoredNorDeliveredIsAStorageFailureAndCostsNoStoredEvent) {
  struct Case {
    Fault fault;
    const char* name;
    bool retried;  // the transport may try a dropped request again on a fresh connection
  } cases[] = {{Fault::withStatus(503), "503", false}, {Fault::dropConnection(), "dropped connection", true}};
  constexpr int kEvents = 50;
  auto client = makeClient();
  for (int i = 0; i < 3; ++i) {
    PloverEvent earlier(PloverSeverity::error);
    earlier.message = "stored before the disk filled up " + std::to_string(i);
    ASSERT_TRUE(client->storeEvent(earlier).has_value());
  }
  const auto before = storedFiles(*client);
  ASSERT_EQ(before.size(), 3u);
  std::mutex logMutex;
  std::vector<std::string> log;
  PloverLog::setSinkForTesting([&](const std::string& line) {
    std::lock_guard lock(logMutex);
    log.push_back(line);
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.clearRequestLog();
    service_.setFault(kStorePath, c.fault);
    {
      std::lock_guard lock(logMutex);
      log.clear();
    }
    std::mutex mutex;
    std::vector<std::optional<vx::Error>> results;
    {
      FullDisk full;
      PloverEvent unsent(PloverSeverity::error);
      EXPECT_FALSE(client->storeEvent(unsent).has_value()) << "no path for a record that was not written";
      for (int i = 0; i < kEvents; ++i) {
        client->sendEvent(std::make_shared<PloverEvent>(PloverSeverity::error), [&](std::optional<vx::Error> error) {
          std::lock_guard lock(mutex);
          results.push_back(std::move(error));
        });
      }
      ASSERT_TRUE(vx::RunLoop::runUntil(
          [&] {
            std::lock_guard lock(mutex);
            return results.size() == static_cast<std::size_t>(kEvents);
          },
          60s));
    }
    int storageFailures = 0;
    for (const auto& error : results) {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->domain, kPloverErrorDomain);
      if (error->code == kPloverErrorStorageError) ++storageFailures;
    }
    EXPECT_EQ(storageFailures, kEvents) << "every lost event is reported as lost";
    if (c.retried) {
      EXPECT_GE(service_.requests(kStorePath).size(), static_cast<std::size_t>(kEvents));
    } else {
      EXPECT_EQ(service_.requests(kStorePath).size(), static_cast<std::size_t>(kEvents));
    }
    // The log's lock is let go before the file manager's is taken below: the client logs while it
    // holds the file manager's.
    std::ptrdiff_t logged = 0;
    {
      std::lock_guard lock(logMutex);
      logged = std::count_if(log.begin(), log.end(), [](const std::string& line) {
        return line.find("Error::") != std::string::npos && line.find("Couldn't write file") != std::string::npos;
      });
    }
    EXPECT_EQ(logged, kEvents + 1) << "each event sent, and the one only stored";
    EXPECT_EQ(storedFiles(*client), before) << "the events stored earlier are untouched";
  }
  PloverLog::setSinkForTesting(nullptr);
  std::size_t leftovers = 0;
  for (const auto& entry : fs::directory_iterator(client->fileManager()->eventsPath())) {
    if (entry.path().filename().string().find(".tmp-") != std::string::npos) ++leftovers;
  }
  EXPECT_EQ(leftovers, 0u) << "no half-written temporary is left behind";

  // Once there is room again, the stored events go out with the next delivered one.
  service_.clearFaults();
  EXPECT_FALSE(sendAndWait(*client, std::make_shared<PloverEvent>(PloverSeverity::error)).has_value());
  ASSERT_TRUE(vx::RunLoop::runUntil([&] { return client->fileManager()->getAllStoredEvents().empty(); }, 10s));
}

TEST_F(PloverClientTest, OfflineKeepsTheFileAndReportsTheTransportError) {
  dsn_ = "http://pub:sec@127.0.0.1:1/42";  // nothing listens on port 1
  auto client = makeClient();
  auto error = sendAndWait(*client, std::make_shared<PloverEvent>(PloverSeverity::error));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain, vx::kURLErrorDomain);
  EXPECT_EQ(error->code, vx::kURLErrorCannotConnectToHost);
  EXPECT_EQ(client->fileManager()->getAllStoredEvents().size(), 1u);
  EXPECT_TRUE(sentIds().empty());
}

TEST_F(PloverClientTest, DisabledStoresWithoutSendingAndLaterSuccessSendsTheRest) {
  auto client = makeClient({{"enabled", false}});
  std::atomic<int> completions{0};
  std::vector<std::string> storedIds;
  for (int i = 0; i < 2; ++i) {
    auto event = std::make_shared<PloverEvent>(PloverSeverity::warning);
    storedIds.push_back(event->eventId);
    client->sendEvent(event, [&](std::optional<vx::Error>) { ++completions; });
  }
  // A disabled send writes its file and is done: nothing of it is left to happen later, which the
  // end of the test checks once everything has been answered.
  EXPECT_EQ(completions.load(), 0);
  EXPECT_TRUE(service_.requestLog().empty());
  EXPECT_EQ(client->fileManager()->getAllStoredEvents().size(), 2u);

  client->setEnabled(true);
  auto live = std::make_shared<PloverEvent>(PloverSeverity::error);
  EXPECT_FALSE(sendAndWait(*client, live).has_value());
  ASSERT_TRUE(vx::RunLoop::runUntil(
      [&] { return allSent_.load() >= 1 && client->fileManager()->getAllStoredEvents().empty(); }, 10s));
  auto ids = sentIds();
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> expected = storedIds;
  expected.push_back(live->eventId);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);
  const auto requests = service_.requests(kStorePath);
  ASSERT_EQ(requests.size(), 3u) << "nothing is sent twice";
  EXPECT_EQ(nlohmann::json::parse(requests[0].body)["event_id"], live->eventId)
      << "nothing was sent while the client was disabled";
  EXPECT_EQ(completions.load(), 0) << "the events stored while disabled went out without their completions";
}

TEST_F(PloverClientTest, StoredEventsGoOutAtStartAndARateLimitedResendKeepsItsFile) {
  {
    auto client = makeClient({{"enabled", false}});
    client->sendEvent(std::make_shared<PloverEvent>(PloverSeverity::error));
    client->sendEvent(std::make_shared<PloverEvent>(PloverSeverity::error));
  }
  service_.setFault(kStorePath, Fault::rateLimited(5));
  auto client = makeClient();
  ASSERT_TRUE(vx::RunLoop::runUntil([&] { return allSent_.load() >= 1; }, 10s));
  EXPECT_EQ(service_.requests(kStorePath).size(), 2u);
  EXPECT_EQ(client->fileManager()->getAllStoredEvents().size(), 2u);

  service_.clearFaults();
  client->sendAllStoredEvents();
  ASSERT_TRUE(vx::RunLoop::runUntil([&] { return allSent_.load() >= 2; }, 10s));
  EXPECT_TRUE(client->fileManager()->getAllStoredEvents().empty());
  EXPECT_EQ(sentIds().size(), 2u);
}

TEST_F(PloverClientTest, ContextPersistsAcrossClients) {
  auto first = makeClient({{"environment", "staging"}, {"release", "r1"}});
  first->setTags(PloverTags{{"a", "1"}});
  first->setExtra(vx::ValueMap{{"k", 2}});
  auto user = std::make_shared<PloverUser>("u-7");
  user->email = "someone@example.com";
  first->setUser(user);

  auto second = makeClient();
  const auto context = vx::Value(second->lastContext()).toJson();
  EXPECT_EQ(context["tags"], (nlohmann::json{{"a", "1"}}));
  EXPECT_EQ(context["extra"], (nlohmann::json{{"k", 2}}));
  EXPECT_EQ(context["user"], (nlohmann::json{{"id", "u-7"}, {"email", "someone@example.com"}}));
  EXPECT_EQ(context["releaseName"], "r1");
  EXPECT_EQ(context["environment"], "staging");

  second->setUser(nullptr);
  auto third = makeClient();
  EXPECT_FALSE(third->lastContext().contains("user"));
  // The second start had no release or environment: their keys went with it.
  EXPECT_FALSE(third->lastContext().contains("releaseName"));
  EXPECT_FALSE(third->lastContext().contains("environment"));
  EXPECT_TRUE(third->lastContext().contains("tags"));
}

TEST_F(PloverClientTest, SharedPropertiesMergeWithTheEventWinning) {
  auto client = makeClient({{"environment", "prod"}});
  client->setTags(PloverTags{{"a", "1"}, {"b", "2"}});
  client->breadcrumbs()->addBreadcrumb(PloverBreadcrumb(PloverSeverity::info, "info"));
  PloverEvent event(PloverSeverity::error);
  event.tags = PloverTags{{"b", "3"}};
  client->setSharedPropertiesOnEvent(event);
  EXPECT_EQ(*event.tags, (PloverTags{{"a", "1"}, {"b", "3"}}));
  EXPECT_EQ(event.environment, "prod");
  ASSERT_TRUE(event.breadcrumbsSerialized.has_value());
  EXPECT_TRUE(event.breadcrumbsSerialized->contains("breadcrumbs"));
  ASSERT_TRUE(event.infoDict.has_value());
  client->breadcrumbs()->clear();
}

TEST_F(PloverClientTest, RefusedEventsAreNeitherStoredNorSent) {
  auto client = makeClient();
  client->setShouldSendEvent([](const PloverEvent&) { return false; });
  auto error = sendAndWait(*client, std::make_shared<PloverEvent>(PloverSeverity::error));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, kPloverErrorEventNotSent);
  EXPECT_EQ(error->description, "PloverClient shouldSendEvent returned NO so we will not send the event");
  EXPECT_TRUE(client->fileManager()->getAllStoredEvents().empty());

  client->setSampleRate(1.5f);
  client->setSampleRate(-0.1f);
  EXPECT_EQ(client->sampleRate(), 1.0f);
  EXPECT_TRUE(sendAndWait(*client, std::make_shared<PloverEvent>(PloverSeverity::error)).has_value())
      << "the refusing hook is still in place";
  client->setSampleRate(1.0f);
  EXPECT_FALSE(sendAndWait(*client, std::make_shared<PloverEvent>(PloverSeverity::error)).has_value());
}

TEST_F(PloverClientTest, InvalidDsnGivesNoClient) {
  vx::Error error;
  EXPECT_EQ(PloverClient::makeWithDsn("ftp://x@h/1", &error), nullptr);
  EXPECT_EQ(error.description, "Unrecognized URL scheme in DSN");
}

TEST(PloverRequestManagerTest, AtMostThreeRequestsRunAtOnce) {
  DevService service;
  // Each request is held at the service until the test lets them all go, so three running at once
  // meet there however slowly a loaded machine brings them in.
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  int peak = 0;
  bool released = false;
  service.addRoute("GET", "/probe",
                   [](const vx::devservice::Request&, vx::devservice::Response& r) { r.setJSON("{}"); });
  service.addRoute("POST", "/slow", [&](const vx::devservice::Request&, vx::devservice::Response& r) {
    std::unique_lock<std::mutex> lock(mutex);
    peak = std::max(peak, ++inside);
    changed.notify_all();
    changed.wait_for(lock, 60s, [&] { return released; });
    --inside;
    r.setJSON("{}");
  });
  ASSERT_TRUE(service.start().ok());
  PloverQueueableRequestManager manager(vx::URLSession::make());
  EXPECT_TRUE(manager.isReady());
  std::atomic<int> done{0};
  for (int i = 0; i < 6; ++i) {
    vx::URLRequest request(service.url("/slow"), "POST");
    manager.addRequest(request, [&](std::optional<vx::HTTPURLResponse> response, std::optional<vx::Error> error) {
      EXPECT_FALSE(error.has_value());
      EXPECT_EQ(vx::statusCodeOf(response), 200);
      ++done;
    });
  }
  EXPECT_FALSE(manager.isReady());
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 60s, [&] { return inside >= 3; }));
  }
  // A wrong fourth request was handed over before this probe, which takes the path a started
  // request takes (a global-queue hop, then the manager's own session): once the probe is
  // answered, that request has had a whole round trip on a loaded machine to arrive.
  std::atomic<bool> probed{false};
  auto probe = manager.session()->dataTask(
      vx::URLRequest(service.url("/probe")),
      [&](std::vector<std::uint8_t>, std::optional<vx::HTTPURLResponse> response, std::optional<vx::Error> error) {
        EXPECT_FALSE(error.has_value());
        EXPECT_EQ(vx::statusCodeOf(response), 200);
        probed = true;
      });
  vx::DispatchQueue::global()->async([probe] { probe->resume(); });
  const auto probeDeadline = std::chrono::steady_clock::now() + 60s;
  while (!probed.load() && std::chrono::steady_clock::now() < probeDeadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(probed.load());
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(peak, 3);
    released = true;
  }
  changed.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (done.load() < 6 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(done.load(), 6);
  manager.queue().waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(manager.isReady());
}

// --- a backlog ---

// Stores `count` events as a client whose service was down would have left them; their ids.
std::vector<std::string> storeBacklog(PloverClient& writer, int count) {
  writer.setMaxEvents(10000);
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    auto event = std::make_shared<PloverEvent>(PloverSeverity::error);
    event->message = "stored " + std::to_string(i);
    writer.sendEvent(event);  // disabled: written, not sent
    ids.push_back(event->eventId);
  }
  return ids;
}

bool noRecordsIn(const std::string& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().find(".tmp-") == std::string::npos) return false;
  }
  return true;
}

// Runs the main queue until everything posted on it so far has run.
void drainMainQueue() {
  std::atomic<bool> reached{false};
  vx::DispatchQueue::main()->async([&] { reached = true; });
  ASSERT_TRUE(vx::RunLoop::runUntil([&] { return reached.load(); }, 60s));
}

// 2,000 events stored while the service was down go out when a client starts with the service
// back, while 100 more are captured: each of the 2,100 reaches the store exactly once, and the
// events folder is listed once per resend pass, never by a capture.
TEST_F(PloverClientTest, ABacklogGoesOutOnceEachAndCapturesMeanwhileNeverListTheFolder) {
  constexpr int kStored = 2000;
  constexpr int kCaptured = 100;
  auto ids = storeBacklog(*makeClient({{"enabled", false}}), kStored);
  service_.clearRequestLog();
  const int passesBefore = allSent_.load();

  auto client = makeClient();
  client->setMaxEvents(10000);
  std::atomic<int> delivered{0};
  std::atomic<int> failed{0};
  for (int i = 0; i < kCaptured; ++i) {
    auto event = std::make_shared<PloverEvent>(PloverSeverity::error);
    event->message = "captured " + std::to_string(i);
    ids.push_back(event->eventId);
    client->sendEvent(event, [&](std::optional<vx::Error> error) { ++(error ? failed : delivered); });
  }
  ASSERT_TRUE(vx::RunLoop::runUntil(
      [&] {
        return delivered + failed == kCaptured && !client->isSendingStoredEvents() &&
               noRecordsIn(client->fileManager()->eventsPath());
      },
      300s));
  drainMainQueue();  // every finished pass has announced itself
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(vx::test::deliveredOnceEach(service_, ids), "");
  EXPECT_EQ(service_.loggedRequests().size(), static_cast<std::size_t>(kStored + kCaptured));
  const int passes = allSent_.load() - passesBefore;
  EXPECT_GE(passes, 1);
  EXPECT_EQ(client->fileManager()->eventFolderListings(), static_cast<std::size_t>(passes))
      << "one listing per pass, none per capture";
}

// A resend pass sends a few stored events at a time: an event captured just after a start with a
// backlog of 500 reaches the service after a handful of them, not after all. The service holds
// the pass's first requests unanswered until the event is captured, so how far the pass got
// before the capture does not depend on how the machine schedules the two.
TEST_F(PloverClientTest, ALiveEventDoesNotQueueBehindAStoredBacklog) {
  constexpr int kStored = 500;
  auto ids = storeBacklog(*makeClient({{"enabled", false}}), kStored);
  service_.clearRequestLog();
  service_.setFault(".*", Fault::held(), "POST");

  auto client = makeClient();
  client->setMaxEvents(10000);
  ASSERT_TRUE(service_.waitForRequests(1, std::chrono::seconds(60))) << "the resend pass sent nothing";
  auto live = std::make_shared<PloverEvent>(PloverSeverity::error);
  live->message = "live";
  ids.push_back(live->eventId);
  std::atomic<bool> done{false};
  std::optional<vx::Error> liveError;
  // Queued for sending by the time sendEvent returns.
  client->sendEvent(live, [&](std::optional<vx::Error> error) {
    liveError = error;
    done = true;
  });
  service_.clearFaults();
  service_.releaseHeldRequests();
  ASSERT_TRUE(vx::RunLoop::runUntil(
      [&] {
        return done.load() && !client->isSendingStoredEvents() && noRecordsIn(client->fileManager()->eventsPath());
      },
      300s));
  EXPECT_FALSE(liveError.has_value());
  EXPECT_EQ(vx::test::deliveredOnceEach(service_, ids), "");
  // Where the live event stands among the requests the service received.
  const std::string liveId = live->eventId;
  const auto requests = service_.loggedRequests();
  std::size_t position = requests.size();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto body = nlohmann::json::parse(requests[i]->body, nullptr, false);
    const bool isLive = !body.is_discarded() && body.contains("event_id") && body["event_id"] == liveId;
    if (isLive) position = i;
  }
  EXPECT_LT(position, 50u) << "stored events the service received before the live one, of " << requests.size();
}

}  // namespace
