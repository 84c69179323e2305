/*
 * Implements the HTTP helpers the senders share: it sorts statuses and URL-loading errors into
 * retry decisions, draws a randomised back-off, turns a failed request into readable text from its
 * errno and transfer message, and masks secrets and response bodies before logging. Only
 * retryDelaySteps keeps state, a single seeded generator behind a static mutex; every other
 * function depends only on its arguments.
 */
#include "telemetry/ZerEvuzev/Ingestion/MSHttpUtil.h"

#include "platform/foundation/JSONLimits.h"
#include "platform/net/URLSession.h"
#include "telemetry/ZerEvuzev/Util/MSLogger.h"
#include "telemetry/ZerEvuzev/Util/MSUtility.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <mutex>
#include <random>
#include <sstream>
#include <vector>

bool MSHttpUtil::isRecoverableError(int statusCode) {
  return statusCode > 499 || statusCode == 408 || statusCode == 429 || statusCode == 0;
}

bool MSHttpUtil::isSuccessStatusCode(int statusCode) { return statusCode >= 200 && statusCode < 300; }

bool MSHttpUtil::isNoInternetConnectionError(const std::optional<vx::Error>& error) {
  return error && error->domain == vx::kURLErrorDomain &&
         (error->code == vx::kURLErrorNotConnectedToInternet || error->code == vx::kURLErrorNetworkConnectionLost);
}

bool MSHttpUtil::isSSLConnectionError(const std::optional<vx::Error>& error) {
  return error && error->domain == vx::kURLErrorDomain && error->code >= -2000 && error->code <= -1200;
}

std::uint64_t MSHttpUtil::retryDelaySteps(const std::vector<double>& intervalsInSeconds, std::size_t retryCount,
                                          double stepsPerSecond) {
  if (retryCount >= intervalsInSeconds.size()) return 0;
  // With intervals {10, 300, 1200}, retryCount 1 and one step per second, half is 150 and the
  // result lies in 150..299; retryCount 3 gives 0.
  const auto half = static_cast<std::uint64_t>(intervalsInSeconds[retryCount] * stepsPerSecond / 2);
  // A half of 0 returns before the draw, so the range below never becomes 0..(0 - 1).
  if (half == 0) return 0;
  // Both statics are built once, and the mutex serialises use of the one generator across calling
  // threads.
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  std::lock_guard lock(mutex);
  return half + std::uniform_int_distribution<std::uint64_t>(0, half - 1)(generator);
}

std::string MSHttpUtil::describeFailure(int statusCode, const std::optional<vx::Error>& error) {
  if (!error) return "status code: " + std::to_string(statusCode);
  // The socket's errno says most (refused, unreachable); the transfer's message names the host.
  std::string text = error->description;
  // A missing key yields the default, so errno 0 or an empty message means that part is left out
  // of the text.
  const int osErrno = error->userInfo.value("errno", 0);
  const std::string detail = error->userInfo.value("curlMessage", std::string());
  if (osErrno != 0 && !detail.empty()) {
    text += " (" + std::string(std::strerror(osErrno)) + "; " + detail + ")";
  } else if (osErrno != 0 || !detail.empty()) {
    text += " (" + (osErrno != 0 ? std::string(std::strerror(osErrno)) : detail) + ")";
  }
  return text;
}

std::string MSHttpUtil::hideSecret(const std::string& secret) {
  constexpr std::size_t kVisible = 8;
  // "abcd" gives "****"; a 12-character secret gives four stars and its last 8 characters.
  if (secret.size() <= kVisible) return std::string(secret.size(), '*');
  return std::string(secret.size() - kVisible, '*') + secret.substr(secret.size() - kVisible);
}

std::string MSHttpUtil::hideAuthToken(const std::string& token) {
  std::istringstream in(token);
  std::vector<std::string> parts;
  // Splitting on whitespace ignores extra spaces, so "Bearer  abc" gives "Bearer ***" and an empty
  // token gives "***".
  for (std::string part; in >> part;) parts.push_back(part);
  if (parts.size() <= 1) return "***";
  return parts.front() + " ***";
}

std::string MSHttpPayloadForLog(const std::vector<std::uint8_t>& data, const std::optional<std::string>& contentType) {
  if (data.empty()) return {};
  const std::string type = contentType.value_or("");
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  std::optional<std::string> payload;
  // rfind at position 0 is a prefix test, so "application/json; charset=utf-8" also matches.
  if (type.rfind("application/json", 0) == 0) {
    // Too deep to pretty-print, and its compact text would slip past the token mask below.
    if (!vx::jsonNestingWithin(text)) {
      MSLogWarning(kMSLogTag, "Response body nests deeper than %zu levels; not printed", vx::kMaxJSONNesting);
      return kMSHttpPayloadTooDeep;
    }
    payload = MSUtility::prettyPrintJson(text);
  } else if (type.empty() || type.rfind("text/", 0) == 0 || type.rfind("application/", 0) == 0) {
    payload = std::string(text);
  } else {
    return "<binary>";
  }
  if (!payload) return "<binary>";
  // The pattern expects the spacing of the pretty-printed form, `"token" : "..."`.
  return MSUtility::obfuscateString(payload, "\"token\" : \"[^\"]+\"", "\"token\" : \"***\"").value_or(*payload);
}
