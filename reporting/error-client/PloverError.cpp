/*
 * Builds the client's errors in its own domain, reads the HTTP status back out of a request error,
 * and writes the client's log lines. A log call checks the client's level, bounds the message, and
 * then hands the line to a test sink if one is set, or to syslog if not. The sink is a
 * function-local static guarded by its own mutex.
 */
#include "reporting/error-client/PloverError.h"

#include "reporting/error-client/PloverSdkInfo.h"

#include "platform/foundation/LogText.h"

#include <nlohmann/json.hpp>
#include <syslog.h>

#include <mutex>

vx::Error NSErrorFromPloverError(std::int64_t code, const std::string& description) {
  return vx::Error(kPloverErrorDomain, code, description, nlohmann::json{{"NSLocalizedDescription", description}});
}

std::optional<int> PloverHTTPStatusOfError(const vx::Error& error) {
  // Only a request error of this domain carries a status, and an entry that is not an integer also
  // yields none.
  if (error.domain != kPloverErrorDomain || error.code != kPloverErrorRequestError) return std::nullopt;
  const nlohmann::json& status = error.userInfo[kPloverErrorHTTPStatusKey];
  if (!status.is_number_integer()) return std::nullopt;
  return status.get<int>();
}

bool fillError(vx::Error* slot, const std::string& domain, std::int64_t code, const std::string& description) {
  if (slot != nullptr) {
    *slot = vx::Error(domain, code, description, nlohmann::json{{"NSLocalizedDescription", description}});
  }
  return false;
}

bool clearError(vx::Error* slot) {
  if (slot != nullptr) *slot = vx::Error();
  return false;
}

namespace {

std::mutex& sinkMutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void(const std::string&)>& sink() {
  static std::function<void(const std::string&)> function;
  return function;
}

}  // namespace

void PloverLog::logWithMessage(const std::string& message, int level) {
  int current = PloverSdkInfo::logLevel();
  // An unset level of 0 or below falls back to Error, so errors are logged by default. For
  // example, with a current level of 2, a Debug message (3) returns here because 2 < 3.
  if (current <= 0) current = kPloverLogLevelError;
  if (level == kPloverLogLevelNone || current < level) return;
  // Messages quote outside input (a reply, a stored event): a line stays bounded.
  const std::string line = "Plover - " + logLevelToString(level) + ":: " + vx::boundedLogMessage(message);
  std::function<void(const std::string&)> destination;
  {
    // The sink is copied under the lock and then called outside it. This way a sink that itself
    // logs, or a concurrent setSinkForTesting, never waits on a mutex it already holds.
    std::lock_guard lock(sinkMutex());
    destination = sink();
  }
  if (destination) {
    destination(line);
  } else {
    // The line is data, never a format.
    syslog(LOG_NOTICE, "%s", line.c_str());
  }
}

std::string PloverLog::logLevelToString(int level) {
  switch (level) {
    case kPloverLogLevelVerbose:
      return "Verbose";
    case kPloverLogLevelDebug:
      return "Debug";
    default:
      return "Error";
  }
}

void PloverLog::setSinkForTesting(std::function<void(const std::string&)> function) {
  std::lock_guard lock(sinkMutex());
  sink() = std::move(function);
}
