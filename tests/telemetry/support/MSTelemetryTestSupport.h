// Helpers shared by the telemetry tests: a platform-info provider with chosen facts, a complete
// device, the keys of a JSON object, logs with target tokens, a fresh user-defaults suite per
// test, and a log handler that records lines.
#pragma once

#include "platform/foundation/Clock.h"
#include "platform/foundation/UserDefaults.h"
#include "telemetry/ZerEvuzev/Context/MSPlatformInfo.h"
#include "telemetry/ZerEvuzev/Context/MSUserDefaults.h"
#include "telemetry/ZerEvuzev/Model/MSAbstractLog.h"
#include "telemetry/ZerEvuzev/Util/MSJson.h"
#include "telemetry/ZerEvuzev/Util/MSLogger.h"
#include "telemetry/support/MSTestDevice.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// A machine whose facts the test chooses.
class MSFakePlatformInfo : public MSPlatformInfoProvider {
 public:
  std::optional<std::string> model = "Standard PC (Q35 + ICH9, 2009)";
  std::optional<std::string> vendor = "QEMU";
  std::optional<std::string> name = "Debian GNU/Linux";
  std::optional<std::string> version = "12";
  std::optional<std::string> build = "6.1.0-18-amd64";
  std::vector<std::string> languages;
  std::string localeName = "en_US.UTF-8";
  long offsetSeconds = -5 * 3600;
  std::optional<std::string> shortVersion = "1.2.3";
  std::optional<std::string> buildNumber = "123";
  std::optional<std::string> identifier = "com.example.app";

  std::optional<std::string> deviceModel() const override { return model; }
  std::optional<std::string> oemName() const override { return vendor; }
  std::optional<std::string> osName() const override { return name; }
  std::optional<std::string> osVersion() const override { return version; }
  std::optional<std::string> osBuild() const override { return build; }
  std::vector<std::string> preferredLanguages() const override { return languages; }
  std::string currentLocale() const override { return localeName; }
  long timeZoneOffsetSeconds() const override { return offsetSeconds; }
  std::optional<std::string> appVersion() const override { return shortVersion; }
  std::optional<std::string> appBuild() const override { return buildNumber; }
  std::optional<std::string> appNamespace() const override { return identifier; }
};

// The keys of a JSON object in their order.
inline std::vector<std::string> MSJsonKeys(const MSJson& json) {
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Two target tokens of different tenants (the tenant is the part before the first '-'), and a
// valid log of now that carries the given tokens.
inline constexpr const char* kMSTestTokenA = "aaaa1111bbbb2222-0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
inline constexpr const char* kMSTestTokenB = "cccc3333dddd4444-1f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

inline MSLogPtr MSTestTokenLog(const std::string& type, std::set<std::string> tokens) {
  auto log = std::make_shared<MSLogWithProperties>();
  log->type = type;
  log->timestamp = vx::wallNow();
  log->device = MSTestDevice();
  log->setTransmissionTargetTokens(std::move(tokens));
  return log;
}

// A user-defaults suite named after the running test, emptied first.
inline std::shared_ptr<MSUserDefaults> MSTestDefaults(const std::string& suffix = "") {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name() + suffix;
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  std::shared_ptr<vx::UserDefaults> defaults = vx::UserDefaults::make(name);
  return std::make_shared<MSUserDefaults>(std::move(defaults));
}

// Records every line at or above a level while alive, then puts the default handler back.
class MSLogRecorder {
 public:
  struct Line {
    MSLogLevel level;
    std::string tag;
    std::string message;
  };

  explicit MSLogRecorder(MSLogLevel level = MSLogLevel::Verbose) {
    MSLogger::resetForTesting();
    MSLogger::setCurrentLogLevel(level);
    // The handler may still be running on another thread when the recorder goes, so what it
    // writes to outlives the recorder.
    MSLogger::setLogHandler([state = state_](const MSLogMessageProvider& message, MSLogLevel lineLevel,
                                             const std::string& tag, const char*, const char*, unsigned) {
      if (static_cast<unsigned>(lineLevel) < static_cast<unsigned>(MSLogger::currentLogLevel())) return;
      std::lock_guard lock(state->mutex);
      state->lines.push_back({lineLevel, tag, message()});
    });
  }
  ~MSLogRecorder() { MSLogger::resetForTesting(); }

  std::vector<Line> lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
  }
  // Lines whose message contains the text.
  std::size_t count(const std::string& text) const {
    std::lock_guard lock(state_->mutex);
    std::size_t n = 0;
    for (const auto& line : state_->lines) n += line.message.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<Line> lines;
  };
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};
