/*
 * Builds the UniCollector POST requests for common-schema log containers and masks their secret
 * headers for logging. The constructor gives the base the API path, the fixed content-type and
 * client-version headers, the reachability watcher and the header masking function. createRequest
 * walks the container once. For each log it gathers the target tokens into a sorted set, looks up
 * cached tickets for common-schema ticket keys and appends the log's compact JSON as one line. The
 * static masking helpers work only on header values and share no state with request building.
 */
#include "telemetry/ZerEvuzev/Ingestion/MSUniCollectorIngestion.h"

#include "telemetry/ZerEvuzev/Ingestion/MSHttpUtil.h"
#include "telemetry/ZerEvuzev/Ingestion/MSTicketCache.h"
#include "telemetry/ZerEvuzev/Model/CommonSchema/MSCommonSchemaLog.h"
#include "telemetry/ZerEvuzev/Util/MSJson.h"
#include "telemetry/ZerEvuzev/Util/MSLogger.h"
#include "telemetry/ZerEvuzev/Util/MSUtility.h"

#include <cmath>
#include <map>
#include <set>

namespace {

std::string clientVersion() {
  // The format's %s receives the SDK version; this runs once per construction of an ingestion.
  return MSFormat(MSUniCollectorIngestion::kMSClientVersionFormat, MSUtility::sdkVersion().c_str());
}

}  // namespace

MSUniCollectorIngestion::MSUniCollectorIngestion(std::string baseUrl, MSReachabilityPtr reachability)
    : MSHttpIngestion(
          std::move(baseUrl), std::string(kMSUniCollectorApiPath) + "/" + kMSUniCollectorApiVersion,
          {{kMSHeaderContentTypeKey, kMSUniCollectorContentType}, {kMSHeaderClientVersionKey, clientVersion()}}, {},
          reachability ? std::move(reachability) : MS_Reachability::reachabilityForInternetConnection(),
          &MSUniCollectorIngestion::obfuscateHeaderValue, defaultRetryIntervals(), kMSMaxNumberOfConnections) {}

// Returns none, so nothing is sent, when the container is null, holds a null log, or any log
// cannot be serialized; one bad log drops the whole batch. The eTag and auth token parameters are
// ignored.
std::optional<vx::URLRequest> MSUniCollectorIngestion::createRequest(const std::shared_ptr<MSLogContainer>& data,
                                                                     const std::optional<std::string>&,
                                                                     const std::optional<std::string>&) {
  if (!data) return std::nullopt;
  vx::URLRequest request(sendURL(), "POST");
  for (const auto& [key, value] : httpHeaders()) request.headers.set(key, value);

  // A set keeps tokens distinct and sorted, so the header does not depend on log order: logs
  // carrying {b} and {a,b} give "a,b".
  std::set<std::string> tokens;
  std::map<std::string, std::string> tickets;
  std::string body;
  for (const auto& log : data->logs) {
    if (!log) return std::nullopt;
    for (const auto& token : log->transmissionTargetTokens()) tokens.insert(token);
    if (auto csLog = std::dynamic_pointer_cast<MSCommonSchemaLog>(log);
        csLog && csLog->ext && csLog->ext->protocolExt && csLog->ext->protocolExt->ticketKeys) {
      for (const auto& ticketKey : *csLog->ext->protocolExt->ticketKeys) {
        // Only keys the cache can resolve are added; when several logs share a key, the later
        // lookup overwrites the earlier one.
        if (auto ticket = MSTicketCache::sharedInstance().ticketFor(ticketKey)) tickets[ticketKey] = *ticket;
      }
    }
    // Serialized without pretty printing because the body is newline-delimited and each log must
    // stay on one line.
    const auto line = log->serializeLogWithPrettyPrinting(false);
    if (!line) {
      MSLogError(kMSLogTag, "A common-schema log could not be written as JSON; the batch is not sent.");
      return std::nullopt;
    }
    body += *line;
    body += '\n';
  }
  std::string apiKey;
  for (const auto& token : tokens) {
    if (!apiKey.empty()) apiKey += ',';
    apiKey += token;
  }
  // Set even when no log had a token, in which case the value is an empty string.
  request.headers.set(kMSHeaderApiKey, apiKey);
  // Current time in milliseconds, truncated toward zero and written as a decimal integer.
  request.headers.set(kMSHeaderUploadTimeKey,
                      std::to_string(static_cast<long long>(std::trunc(MSUtility::nowInMilliseconds()))));
  if (!tickets.empty()) {
    MSJson json = MSJson::object();
    for (const auto& [key, ticket] : tickets) json[key] = ticket;
    // Indent -1 gives compact JSON such as {"k1":"t1"}; invalid UTF-8 in a ticket is replaced
    // rather than raising an error.
    request.headers.set(kMSHeaderTicketsKey, json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

  setBodyAndLog(request, body);
  return request;
}

std::string MSUniCollectorIngestion::obfuscateHeaderValue(const std::string& value, const std::string& key) {
  // Headers other than these two are returned unchanged.
  if (vx::HTTPHeaderFields::namesEqual(key, kMSHeaderApiKey)) return obfuscateTargetTokens(value);
  if (vx::HTTPHeaderFields::namesEqual(key, kMSHeaderTicketsKey)) return obfuscateTickets(value);
  return value;
}

// Splits on every comma and masks each piece separately while keeping the commas, so "a,b" becomes
// hideSecret("a") + "," + hideSecret("b"). Input without a comma goes through hideSecret once,
// whole.
std::string MSUniCollectorIngestion::obfuscateTargetTokens(const std::string& tokens) {
  std::string result;
  std::size_t start = 0;
  while (true) {
    const auto comma = tokens.find(',', start);
    const auto token = tokens.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    result += MSHttpUtil::hideSecret(token);
    if (comma == std::string::npos) break;
    result += ',';
    start = comma + 1;
  }
  return result;
}

// After writing ":***" the scan skips to the next '"' and copies that quote and the rest normally.
// A ':' directly followed by '"', or at the very end, is copied unchanged. For a:xyz"b the result
// is a:***"b.
std::string MSUniCollectorIngestion::obfuscateTickets(const std::string& tickets) {
  std::string result;
  for (std::size_t i = 0; i < tickets.size();) {
    if (tickets[i] == ':' && i + 1 < tickets.size() && tickets[i + 1] != '"') {
      result += ":***";
      i += 1;
      while (i < tickets.size() && tickets[i] != '"') ++i;
    } else {
      result += tickets[i++];
    }
  }
  return result;
}
