// The icon API side of the local service: the consumer key pair it accepts, the demo token, and
// the signature check its routes use.
#pragma once

#include "tools/devservice/DevService.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx::devservice {

// The consumer key pair built into the application (a shared secret of client and service).
inline constexpr std::string_view kConsumerKey = "3f9c1e7a5b2d4c6e8f0a1b3c5d7e9f21";
inline constexpr std::string_view kConsumerSecret = "a7d2e94c1b6f3058e2c7d19a4b8f6e03";
// A token the service knows from the start, belonging to the catalogue's first user.
inline constexpr std::string_view kDemoTokenKey = "demo-token-key";
inline constexpr std::string_view kDemoTokenSecret = "demo-token-secret";

struct AccessTokenPair {
  std::string key;
  std::string secret;
};

// How far an OAuth timestamp may lie from the service's clock, either way; a nonce is refused
// when it was already used within this window.
inline constexpr std::chrono::seconds kOAuthTimestampWindow{300};

// Why the request's OAuth 1.0 signature is not acceptable, or std::nullopt when it is: the
// signature must match (the base string's host without a default port), the timestamp must lie
// within kOAuthTimestampWindow of Request::serviceTime, and the nonce must be new.
// `clockLead` moves the service's clock further (the web site's lead, WebSite::setClockLead).
std::optional<std::string> checkOAuthSignature(const Request& request,
                                               std::chrono::system_clock::duration clockLead = {});
// A fresh token pair for the catalogue user at `userIndex`, known to the signature check.
AccessTokenPair issueToken(std::size_t userIndex);

// The nonces kept to refuse replays are at most this many (the oldest go first), whatever the
// request rate; the setter changes the bound for the process (tests lower it).
inline constexpr std::size_t kMaxOAuthNonces = 100000;
void setMaxOAuthNonces(std::size_t limit);
std::size_t keptOAuthNonces();
// Longer nonces are refused (401, "nonce too long"), so the kept nonces are bounded in bytes too.
inline constexpr std::size_t kMaxOAuthNonceLength = 128;

// The access tokens issued by the token exchange are kept up to this many, the oldest going
// first (the demo token always stays); the setter changes the bound for the process.
inline constexpr std::size_t kMaxAccessTokens = 10000;
void setMaxAccessTokens(std::size_t limit);
std::size_t keptAccessTokens();
// Forgets every token the exchange issued (the demo token stays), as a restart of the service
// program does: a client signed in with one is refused (401) from then on.
void revokeAccessTokens();

// An "Authorization" header signed as the application signs its requests (HMAC-SHA1 over the
// method, "http://" + host + path and the query items), for tests and benchmarks that call the
// icon API over a plain socket.
std::string signedAuthorization(const std::string& method, const std::string& host, const std::string& path,
                                const std::vector<std::pair<std::string, std::string>>& query,
                                const AccessTokenPair& token, const std::string& nonce,
                                std::chrono::system_clock::time_point when);

}  // namespace vx::devservice
