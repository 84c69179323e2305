// APIClient: the one gateway to the icon service API. It holds the API base URL and the user's
// access token, signs every request with OAuth 1.0 (HMAC-SHA1, the built-in consumer key pair),
// runs requests on its own URL session and keeps the signer's clock in step with the server's
// "Date" header. Every component that talks to the API makes its own client from the current
// token; a client's token never changes. Every signed request goes out through send(), which is
// where the clock is corrected, a request refused for its clock is signed and sent again, and a
// refused token ends the session, whoever sent the request.
#pragma once

#include "app/service/AsyncOperation.h"
#include "app/service/Color.h"
#include "app/service/ExportSettings.h"
#include "app/service/Icon.h"
#include "app/service/TDOAuth.h"
#include "app/service/VexelUser.h"
#include "platform/foundation/URL.h"
#include "platform/net/URLSession.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Vexelworks {

class APIClient : public std::enable_shared_from_this<APIClient> {
 public:
  // The service's consumer key pair, built into the application.
  static constexpr std::string_view kConsumerKey = "3f9c1e7a5b2d4c6e8f0a1b3c5d7e9f21";
  static constexpr std::string_view kConsumerSecret = "a7d2e94c1b6f3058e2c7d19a4b8f6e03";

  using Handler =
      std::function<void(std::vector<std::uint8_t> data, vx::HTTPURLResponse response, std::optional<vx::Error> error)>;
  using UserCompletion = std::function<void(std::optional<VexelUser> user, std::optional<vx::Error> error)>;
  using Completion = std::function<void(std::vector<std::uint8_t> data, std::optional<vx::HTTPURLResponse> response,
                                        std::optional<vx::Error> error)>;
  // Makes the signed request anew at each call (the timestamp and nonce of the moment), so a
  // request the service refused for its clock can be signed again.
  using RequestSigner = std::function<vx::URLRequest()>;

  // Why the user record did not come (loadUser's error: domain kUserErrorDomain, this code).
  enum class UserFailure : std::int64_t {
    unreachable = 1,   // no answer (no network, the service down); the session's error follows
    serviceError = 2,  // an answer without a user record (an error status, an unreadable body)
    clockRefused = 3,  // refused for the clock even once signed again with the corrected clock
    tokenRefused = 4,  // the token was refused: the session has ended
  };
  static constexpr const char* kUserErrorDomain = "Vexelworks.UserRecord";

  static std::shared_ptr<APIClient> make(vx::URL url, AccessToken accessToken);

  const vx::URL& url() const { return url_; }
  const AccessToken& accessToken() const { return accessToken_; }

  // A signed request for `path` on the API host (form-encoded parameters: GET ones in the query,
  // others in the body), with the "User-Agent", "Authorization" and "Accept-Encoding" headers.
  vx::URLRequest signedRequest(std::string_view method, std::string_view path,
                               const std::optional<TDOAuthParameters>& parameters) const;
  // signedRequest for these, made anew at each call.
  RequestSigner signer(std::string method, std::string path, std::optional<TDOAuthParameters> parameters) const;
  // The one way a signed request goes out: a data task (not resumed) on the client's session.
  // Every reply whose "Date" lies beyond kClockWindow of the signer's clock corrects it
  // (correctClock), whatever its status. A 401 whose "Date" lies beyond kClockWindow of the
  // request's timestamp refused the clock, not the token: the request is signed again with the
  // corrected clock and sent once more, on a task of its own, and its answer is what
  // `completion` gets. Any other 401 (the retry's too) means the service refused the client's
  // token: the first such refusal of this client dispatches sessionEnded with its token on the
  // main queue, before `completion` runs; the sign-in store ends the session if that is still
  // the stored token. Cancelling the returned task after a refusal does not reach the retry.
  std::shared_ptr<vx::URLSessionDataTask> send(RequestSigner sign, Completion completion);
  // True once the service refused this client's token (see send()).
  bool tokenRefused() const { return tokenRefused_->load(); }
  // How far a signature's timestamp may lie from the service's clock.
  static constexpr std::chrono::seconds kClockWindow{300};

  // Sets the signer's class-wide clock offset from the response's "Date" header. A header that
  // is missing or does not parse, or an offset beyond 32 bits, changes nothing.
  static void syncClock(const vx::HTTPURLResponse& response);
  // syncClock when the response's "Date" lies beyond kClockWindow of the signer's clock (the
  // device's clock plus the offset), whether the device's clock is off or the offset is stale.
  // Whether it did.
  static bool correctClock(const vx::HTTPURLResponse& response);
  // A data task (not resumed, through send()) whose completion calls `handler`; when no HTTP
  // response came it logs a WARN line and does not call it.
  std::shared_ptr<vx::URLSessionDataTask> dataTask(RequestSigner sign, Handler handler);
  // GET "/user": the signed-in user, or none and an error of kUserErrorDomain whose code (a
  // UserFailure) says why, with the session's error, if any, in its description.
  void loadUser(UserCompletion completion);
  // POST "/icon/<id>/download/mac" with "color" and "type"; the reply is only printed.
  void recordIconUsage(const Icon& icon, PasteboardType type, const Color& color);

  // Made on first use; one per client. Signed requests go through send(), not straight here.
  std::shared_ptr<vx::URLSession> session();

 private:
  APIClient(vx::URL url, AccessToken accessToken) : url_(std::move(url)), accessToken_(std::move(accessToken)) {}
  static vx::URLRequest sign(const vx::URL& url, const AccessToken& token, std::string_view method,
                             std::string_view path, const std::optional<TDOAuthParameters>& parameters);
  // send(), and for a retry after a clock refusal (`retry`), send() again.
  std::shared_ptr<vx::URLSessionDataTask> attempt(RequestSigner sign, Completion completion, bool retry);

  vx::URL url_;
  AccessToken accessToken_;
  std::mutex mutex_;
  std::shared_ptr<vx::URLSession> session_;
  // Shared with the completions of requests in flight.
  std::shared_ptr<std::atomic<bool>> tokenRefused_ = std::make_shared<std::atomic<bool>>(false);
};

// Search completions for the text typed so far. Its owner reads completions() once it has
// finished; a failed or unreadable reply leaves the list empty.
class AutocompleteOperation : public AsyncOperation {
 public:
  AutocompleteOperation(std::shared_ptr<APIClient> api, std::string query)
      : api_(std::move(api)), query_(std::move(query)) {}

  void start() override;
  // Also cancels the request in flight, so a queue that runs one at a time moves on at once.
  void cancel() override;

  const std::string& query() const { return query_; }
  std::vector<std::string> completions() const;

 private:
  std::shared_ptr<APIClient> api_;
  std::string query_;
  mutable std::mutex mutex_;
  std::shared_ptr<vx::URLSessionDataTask> task_;
  std::vector<std::string> completions_;
};

}  // namespace Vexelworks
