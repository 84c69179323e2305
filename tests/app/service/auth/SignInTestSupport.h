// Shared set-up of the sign-in and icon-list tests: the local service in-process with the API
// and web-site base URLs pointed at it, a private keychain file, a captured log, a real
// error-reporting client as the shared client (its events are also seen through its
// before-serialise hook), and a recorder of every action dispatched in the process.
#pragma once

#include "app/service/Action.h"
#include "app/service/Logger.h"
#include "app/service/ServiceConfig.h"
#include "app/service/Settings.h"
#include "app/service/TDOAuth.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/net/URLSession.h"
#include "platform/security/Keychain.h"
#include "reporting/error-client/PloverClient.h"
#include "tools/devservice/DevService.h"
#include "tools/devservice/IconAPI.h"
#include "tools/devservice/WebSite.h"

#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Vexelworks::test {

// Every action dispatched through the process-wide list. The list never lets go of a handler,
// so one recorder is registered once per test program and cleared by each test.
class ActionRecorder {
 public:
  static ActionRecorder& shared() {
    static ActionRecorder* recorder = [] {
      auto* r = new ActionRecorder();
      actionHandlers().append([r](const Action& action) { r->record(action); });
      return r;
    }();
    return *recorder;
  }

  // Forgets what was recorded.
  void clear() {
    std::lock_guard lock(mutex_);
    actions_.clear();
    arrivals_.clear();
  }
  // Also stops forwarding.
  void reset() {
    clear();
    setForward(nullptr);
  }
  std::vector<Action> actions() const {
    std::lock_guard lock(mutex_);
    return actions_;
  }
  template <class T>
  std::vector<T> actionsOf() const {
    std::vector<T> out;
    for (const auto& action : actions()) {
      if (const auto* a = std::get_if<T>(&action)) out.push_back(*a);
    }
    return out;
  }
  // Also hand every action to `forward` (the store under test), as the list would.
  void setForward(ActionHandler forward) {
    std::lock_guard lock(mutex_);
    forward_ = std::move(forward);
  }
  // Called when the action arrived: on the main thread or not, and the signer's offset then.
  struct Arrival {
    bool onMainThread = false;
    std::int32_t utcTimeOffset = 0;
  };
  std::vector<Arrival> arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

 private:
  void record(const Action& action) {
    ActionHandler forward;
    {
      std::lock_guard lock(mutex_);
      actions_.push_back(action);
      arrivals_.push_back({vx::DispatchQueue::isMainThread(), TDOAuth::utcTimeOffset()});
      forward = forward_;
    }
    if (forward) forward(action);
  }
  mutable std::mutex mutex_;
  std::vector<Action> actions_;
  std::vector<Arrival> arrivals_;
  ActionHandler forward_;
};

class SignInFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.start().ok());
    const auto base = vx::URL::parse(service_.baseURL());
    ASSERT_TRUE(base.has_value());
    base_ = *base;
    setAPIBaseURL(base_);
    setWebBaseURL(base_);
    TDOAuth::setUtcTimeOffset(0);
    // Settings persist for the whole test program; each test starts from the fallbacks.
    vx::UserDefaults::standard().removeObject(SettingTable::firstLogin.key);
    vx::UserDefaults::standard().removeObject(SettingTable::timeOffset.key);

    keychainFolder_ = std::make_unique<vx::test::TemporaryFolder>("vx-keychain");
    vx::Keychain::setSharedBackend(vx::makeFileKeychainBackend(keychainFolder_->file("keychain.json")));

    previousSink_ = setLogSink([this](std::string_view level, std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(std::string(level) + " " + std::string(line));
    });

    vx::Error error;
    client_ = PloverClient::makeWithDsn("http://pub:sec@127.0.0.1:" + std::to_string(service_.port()) + "/42", &error);
    ASSERT_NE(client_, nullptr) << error;
    client_->setBeforeSerializeEvent([this](PloverEvent& event) {
      std::lock_guard lock(mutex_);
      events_.push_back({static_cast<int>(event.level), event.message.value_or("")});
    });
    client_->breadcrumbs()->clear();
    client_->setUser(nullptr);
    PloverClient::setSharedClient(client_);
    ActionRecorder::shared().reset();
  }

  void TearDown() override {
    PloverClient::setSharedClient(nullptr);
    if (client_) {
      client_->setBeforeSerializeEvent(nullptr);
      client_->clearContext();
    }
    ActionRecorder::shared().reset();
    setLogSink(previousSink_);
    setAPIBaseURL(std::nullopt);
    setWebBaseURL(std::nullopt);
    TDOAuth::setUtcTimeOffset(0);
    // The main-queue blocks this test left run before the next test starts, and the ones they
    // post in turn until none is left (a chain that never ends would be a fault of its own; it
    // is cut after a hundred rounds).
    for (int round = 0; round < 100 && vx::DispatchQueue::drainMainQueue() > 0; ++round) {
    }
    keychainFolder_.reset();
  }

  // Serves the main queue until everything `session` had to deliver has been delivered and what
  // those completions posted to the main queue has run. Once no transfer is under way, one more
  // request on the same session finishes after all of theirs (one worker hands completions, in
  // the order their transfers finished, to one serial queue), so its own turn on the main queue
  // comes after theirs.
  bool waitUntilDelivered(const std::shared_ptr<vx::URLSession>& session) {
    if (!vx::RunLoop::runUntil([&] { return session->tasksInFlight() == 0; }, std::chrono::seconds(15))) return false;
    auto delivered = std::make_shared<bool>(false);
    session
        ->dataTask(
            service_.url("/for-mac/version/"),
            [delivered](std::vector<std::uint8_t>, std::optional<vx::HTTPURLResponse>, std::optional<vx::Error>) {
              vx::DispatchQueue::main()->async([delivered] { *delivered = true; });
            })
        ->resume();
    return vx::RunLoop::runUntil([&] { return *delivered; }, std::chrono::seconds(15));
  }

  struct SentEvent {
    int level;
    std::string message;
  };

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool logged(const std::string& text) const {
    const auto all = lines();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }
  bool loggedAnywhere(const std::string& needle) const { return logged(needle); }
  std::vector<SentEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> eventMessages() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.message);
    return out;
  }
  std::vector<std::string> breadcrumbMessages() const {
    std::vector<std::string> out;
    const auto serialized = client_->breadcrumbs()->serialize();
    const auto* list = serialized.find("breadcrumbs");
    if (list == nullptr || list->arrayValue() == nullptr) return out;
    for (const auto& crumb : *list->arrayValue()) {
      if (const auto* message = crumb["message"].stringValue()) out.push_back(*message);
    }
    return out;
  }

  vx::devservice::DevService service_;
  vx::URL base_ = *vx::URL::parse("http://127.0.0.1/");
  std::unique_ptr<vx::test::TemporaryFolder> keychainFolder_;
  std::shared_ptr<PloverClient> client_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<SentEvent> events_;
  LogSink previousSink_;
};

}  // namespace Vexelworks::test
