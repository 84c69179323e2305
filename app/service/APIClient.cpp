#include "app/service/APIClient.h"

#include "app/service/Action.h"
#include "app/service/JSONDecoding.h"
#include "app/service/Logger.h"
#include "app/service/RunOnMain.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/DateFormat.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>

namespace Vexelworks {

namespace {

// The "oauth_timestamp" the request was signed with, in seconds since the epoch.
std::optional<std::int64_t> signedTimestamp(const vx::URLRequest& request) {
  const auto header = request.headers.value("Authorization");
  if (!header) return std::nullopt;
  static constexpr std::string_view kName = "oauth_timestamp=\"";
  const auto at = header->find(kName);
  if (at == std::string::npos) return std::nullopt;
  const char* begin = header->data() + at + kName.size();
  const char* end = header->data() + header->size();
  std::int64_t seconds = 0;
  const auto parsed = std::from_chars(begin, end, seconds);
  if (parsed.ec != std::errc() || parsed.ptr == end || *parsed.ptr != '"') return std::nullopt;
  return seconds;
}

// Whether a 401 refused the token. A signature the service judged stale (its "Date" beyond the
// window from the request's timestamp) says nothing about the token: dataTask() takes the
// reply's clock, and the next request is signed on time.
bool refusesToken(std::optional<std::int64_t> signedAt, const vx::HTTPURLResponse& response) {
  const auto header = response.headers.value("Date");
  if (!header) return true;
  const auto serverTime = vx::DateFormat::parseHttpDate(*header);
  if (!serverTime || !signedAt) return true;
  const auto server = std::chrono::duration_cast<std::chrono::seconds>(serverTime->time_since_epoch()).count();
  const auto window = APIClient::kClockWindow.count();
  return server - *signedAt <= window && *signedAt - server <= window;
}

}  // namespace

std::shared_ptr<APIClient> APIClient::make(vx::URL url, AccessToken accessToken) {
  return std::shared_ptr<APIClient>(new APIClient(std::move(url), std::move(accessToken)));
}

std::shared_ptr<vx::URLSession> APIClient::session() {
  std::lock_guard lock(mutex_);
  if (!session_) {
    // Ephemeral: every page is loaded from the service, never from a local cache.
    session_ = vx::URLSession::make(vx::URLSessionConfiguration::ephemeralConfiguration());
  }
  return session_;
}

vx::URLRequest APIClient::signedRequest(std::string_view method, std::string_view path,
                                        const std::optional<TDOAuthParameters>& parameters) const {
  return sign(url_, accessToken_, method, path, parameters);
}

vx::URLRequest APIClient::sign(const vx::URL& url, const AccessToken& token, std::string_view method,
                               std::string_view path, const std::optional<TDOAuthParameters>& parameters) {
  std::string host = url.host().value_or("");
  if (url.port()) host += ":" + std::to_string(*url.port());
  auto request = TDOAuth::URLRequestForPath(
      path, parameters, host, kConsumerKey, kConsumerSecret, token.key, token.secret, url.scheme().value_or("https"),
      method, TDOAuthContentTypeUrlEncodedForm, std::nullopt, TDOAuthSignatureMethodHmacSha1);
  // The base URL is checked when it is configured and the parameters are text and numbers
  // only, so the builder cannot refuse: a refusal is a programming fault.
  if (!request) vx::fatalError("Failed to build a signed request for " + std::string(path));
  return std::move(*request);
}

void APIClient::syncClock(const vx::HTTPURLResponse& response) {
  const auto header = response.headers.value("Date");
  if (!header) return;
  const auto serverTime = vx::DateFormat::parseHttpDate(*header);
  if (!serverTime) return;
  const auto difference = std::chrono::duration_cast<std::chrono::seconds>(*serverTime - vx::wallNow()).count();
  // An offset that does not fit 32 bits is ignored rather than wrapped into a wrong one.
  if (difference > std::numeric_limits<std::int32_t>::max() || difference < std::numeric_limits<std::int32_t>::min()) {
    return;
  }
  TDOAuth::setUtcTimeOffset(static_cast<std::int32_t>(difference));
}

bool APIClient::correctClock(const vx::HTTPURLResponse& response) {
  const auto header = response.headers.value("Date");
  if (!header) return false;
  const auto serverTime = vx::DateFormat::parseHttpDate(*header);
  if (!serverTime) return false;
  const auto server = std::chrono::duration_cast<std::chrono::seconds>(serverTime->time_since_epoch()).count();
  const auto signing = std::chrono::duration_cast<std::chrono::seconds>(vx::wallNow().time_since_epoch()).count() +
                       TDOAuth::utcTimeOffset();
  const auto window = kClockWindow.count();
  if (server - signing <= window && signing - server <= window) return false;
  const auto before = TDOAuth::utcTimeOffset();
  syncClock(response);
  if (TDOAuth::utcTimeOffset() == before) return false;
  VX_LOG("INFO", "The service's clock is " + std::to_string(TDOAuth::utcTimeOffset()) +
                     " s from this computer's: requests are signed on its time");
  return true;
}

APIClient::RequestSigner APIClient::signer(std::string method, std::string path,
                                           std::optional<TDOAuthParameters> parameters) const {
  // What signing needs, not the client: the signer lives in completions the client's session
  // holds.
  return [url = url_, token = accessToken_, method = std::move(method), path = std::move(path),
          parameters = std::move(parameters)] { return sign(url, token, method, path, parameters); };
}

std::shared_ptr<vx::URLSessionDataTask> APIClient::send(RequestSigner sign, Completion completion) {
  return attempt(std::move(sign), std::move(completion), false);
}

std::shared_ptr<vx::URLSessionDataTask> APIClient::attempt(RequestSigner sign, Completion completion, bool retry) {
  // The completion holds what a refusal needs, and the client only weakly: the client owns the
  // session that holds the completion.
  auto refusedFlag = tokenRefused_;
  auto request = sign();
  const auto signedAt = signedTimestamp(request);
  return session()->dataTask(
      std::move(request),
      [weakSelf = weak_from_this(), refusedFlag, token = accessToken_, signedAt, retry, sign,
       completion = std::move(completion)](std::vector<std::uint8_t> data, std::optional<vx::HTTPURLResponse> response,
                                           std::optional<vx::Error> error) mutable {
        if (response) correctClock(*response);
        if (response && response->statusCode == 401) {
          if (!refusesToken(signedAt, *response)) {
            // The clock was refused, and the reply has corrected it: once more, signed on time.
            // A second refusal of the clock is passed on as it is; it says nothing of the token.
            if (!retry) {
              if (auto self = weakSelf.lock()) {
                VX_LOG("INFO", "The service refused the request's clock: signed again and sent once more");
                self->attempt(std::move(sign), std::move(completion), true)->resume();
                return;
              }
            }
          } else if (!refusedFlag->exchange(true)) {
            // Concurrent refusals of one client end its session once; the sign-in store, on the
            // main queue, takes one refusal per stored token, whichever client's comes first.
            VX_LOG("WARN", "The service refused the access token: the session has ended");
            runOnMain([token] { Vexelworks::dispatch(Actions::SessionEnded{token}); });
          }
        }
        if (completion) completion(std::move(data), std::move(response), std::move(error));
      });
}

std::shared_ptr<vx::URLSessionDataTask> APIClient::dataTask(RequestSigner sign, Handler handler) {
  return send(std::move(sign), [handler = std::move(handler)](std::vector<std::uint8_t> data,
                                                              std::optional<vx::HTTPURLResponse> response,
                                                              std::optional<vx::Error> error) {
    if (!response) {
      VX_LOG("WARN", "Session task failed " + (error ? error->toString() : std::string("(no error)")));
      return;
    }
    if (handler) handler(std::move(data), std::move(*response), std::move(error));
  });
}

void APIClient::loadUser(UserCompletion completion) {
  auto refusedFlag = tokenRefused_;
  auto task = send(
      signer("GET", "/user", std::nullopt),
      [refusedFlag, completion = std::move(completion)](
          std::vector<std::uint8_t> data, std::optional<vx::HTTPURLResponse> response, std::optional<vx::Error> error) {
        // The status is not looked at: a complete "user" object is the answer.
        if (!data.empty()) {
          if (auto json = decodeJSON(data); json && json->is_object()) {
            auto user = json->find("user");
            if (user != json->end() && user->is_object()) {
              if (auto record = VexelUser::make(*user)) {
                if (completion) completion(std::move(record), std::nullopt);
                return;
              }
            }
          }
        }
        UserFailure failure = UserFailure::serviceError;
        std::string description;
        if (!response) {
          failure = UserFailure::unreachable;
          description = "Vexelworks could not be reached";
          if (error && !error->description.empty()) description += ": " + error->description;
        } else if (response->statusCode == 401) {
          failure = refusedFlag->load() ? UserFailure::tokenRefused : UserFailure::clockRefused;
          description = failure == UserFailure::tokenRefused ? "The service no longer accepts this session"
                                                             : "The service did not accept this computer's clock";
        } else {
          description = "The service answered with an error (HTTP " + std::to_string(response->statusCode) + ")";
        }
        if (completion) {
          completion(std::nullopt, vx::Error(kUserErrorDomain, static_cast<std::int64_t>(failure), description));
        }
      });
  task->resume();
}

void APIClient::recordIconUsage(const Icon& icon, PasteboardType type, const Color& color) {
  const std::string colorText = color.isOpaque() ? color.hexString() : color.hexStringWithAlpha();
  std::string typeText(rawValue(type));
  for (auto& c : typeText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  TDOAuthParameters parameters = {{"color", colorText}, {"type", typeText}};
  const std::string iconId = icon.id;
  auto task = dataTask(
      signer("POST", "/icon/" + icon.id + "/download/mac", parameters),
      [iconId, typeText, colorText](std::vector<std::uint8_t>, vx::HTTPURLResponse response, std::optional<vx::Error>) {
        std::printf("[%d] Recorded usage for icon %s %s #%s\n", response.statusCode, iconId.c_str(), typeText.c_str(),
                    colorText.c_str());
        std::fflush(stdout);
      });
  task->resume();
}

// --- completions ---

void AutocompleteOperation::start() {
  if (isCancelled()) {
    finishCancelled();
    return;
  }
  setExecuting(true);
  auto self = std::static_pointer_cast<AutocompleteOperation>(shared_from_this());
  auto task =
      api_->send(api_->signer("GET", "/search/autocomplete", TDOAuthParameters{{"query", query_}}),
                 [self](std::vector<std::uint8_t> data, std::optional<vx::HTTPURLResponse>, std::optional<vx::Error>) {
                   if (!self->isCancelled() && !data.empty()) {
                     if (auto json = decodeJSON(data); json && json->is_object()) {
                       auto suggestions = json->find("suggestions");
                       if (suggestions != json->end() && suggestions->is_array()) {
                         std::vector<std::string> list;
                         bool allText = true;
                         for (const auto& item : *suggestions) {
                           if (!item.is_string()) {
                             allText = false;
                             break;
                           }
                           list.push_back(item.get<std::string>());
                         }
                         if (allText) {
                           std::lock_guard lock(self->mutex_);
                           self->completions_ = std::move(list);
                         }
                       }
                     }
                   }
                   self->setExecuting(false);
                   self->setFinished(true);
                 });
  {
    std::lock_guard lock(mutex_);
    task_ = task;
  }
  task->resume();
  // A cancel that arrived while the task was being made still reaches it.
  if (isCancelled()) task->cancel();
}

void AutocompleteOperation::cancel() {
  AsyncOperation::cancel();
  std::shared_ptr<vx::URLSessionDataTask> task;
  {
    std::lock_guard lock(mutex_);
    task = task_;
  }
  if (task) task->cancel();
}

std::vector<std::string> AutocompleteOperation::completions() const {
  std::lock_guard lock(mutex_);
  return completions_;
}

}  // namespace Vexelworks
