/*
 * Builds the POST requests for ordinary log containers and keeps the application secret those
 * requests need. The constructor gives the base the path, the content-type and install-id headers
 * and the api-version query parameter. The secret is set later through setAppSecret and read under
 * its own mutex. Both isReadyToSend and createRequest depend on it, so no request is built until a
 * secret has been given.
 */
#include "telemetry/ZerEvuzev/Ingestion/MSZerEvuzevIngestion.h"

#include "telemetry/ZerEvuzev/Ingestion/MSHttpUtil.h"
#include "telemetry/ZerEvuzev/Util/MSLogger.h"

MSZerEvuzevIngestion::MSZerEvuzevIngestion(std::string baseURL, std::string installId, MSReachabilityPtr reachability)
    : MSHttpIngestion(
          std::move(baseURL), kMSApiPath,
          {{kMSHeaderContentTypeKey, kMSAppliationJsonContentType}, {kMSHeaderInstallIdKey, std::move(installId)}},
          {{kMSApiVersionKey, kMSApiVersion}},
          reachability ? std::move(reachability) : MS_Reachability::reachabilityForInternetConnection(),
          &MSZerEvuzevIngestion::obfuscateHeaderValue) {}

// Readiness depends only on whether a secret is present; an empty secret string still counts as
// ready.
bool MSZerEvuzevIngestion::isReadyToSend() { return appSecret().has_value(); }

std::optional<std::string> MSZerEvuzevIngestion::appSecret() {
  std::lock_guard lock(appSecretMutex_);
  return appSecret_;
}

void MSZerEvuzevIngestion::setAppSecret(std::optional<std::string> appSecret) {
  std::lock_guard lock(appSecretMutex_);
  appSecret_ = std::move(appSecret);
}

std::optional<vx::URLRequest> MSZerEvuzevIngestion::createRequest(const std::shared_ptr<MSLogContainer>& data,
                                                                  const std::optional<std::string>&,
                                                                  const std::optional<std::string>& authToken) {
  // The secret is copied once, so the check and the header use the same value even if setAppSecret
  // runs at the same time.
  const auto secret = appSecret();
  if (!secret) {
    MSLogError(kMSLogTag, "ZerEvuzev ingestion is used without app secret.");
    return std::nullopt;
  }
  if (!data) return std::nullopt;
  const auto body = data->serializeLog();
  if (!body) return std::nullopt;

  vx::URLRequest request(sendURL(), "POST");
  for (const auto& [key, value] : httpHeaders()) request.headers.set(key, value);
  request.headers.set(kMSHeaderAppSecretKey, *secret);
  // A missing or empty token adds no Authorization header; otherwise the header is "Bearer
  // <token>". The eTag parameter is not used.
  if (authToken && !authToken->empty()) request.headers.set(kMSAuthorizationHeaderKey, "Bearer " + *authToken);

  setBodyAndLog(request, *body);
  return request;
}

std::string MSZerEvuzevIngestion::obfuscateHeaderValue(const std::string& value, const std::string& key) {
  // Only the Authorization and App-Secret values are masked; every other header is returned as it
  // is.
  if (vx::HTTPHeaderFields::namesEqual(key, kMSAuthorizationHeaderKey)) return MSHttpUtil::hideAuthToken(value);
  if (vx::HTTPHeaderFields::namesEqual(key, kMSHeaderAppSecretKey)) return MSHttpUtil::hideSecret(value);
  return value;
}
