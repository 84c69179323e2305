/*
 * Builds OAuth 1.0 signed HTTP requests. URLRequestForPath checks its inputs and makes a TDOAuth
 * with the protocol parameters and the signing secret. It then records the method, scheme and
 * normalised host-and-path, and stores the encoded request parameters through setParameters.
 * Finally it builds the URL, a form body or a JSON body, and calls requestWithHeaderValues. That
 * call signs everything recorded so far into the Authorization header, so every field must be set
 * before it runs. The clock offset and the nonce source are process-wide and shared by all
 * signers.
 */
#include "app/service/TDOAuth.h"

#include "app/service/Logger.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/UUID.h"
#include "platform/security/Crypto.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

namespace Vexelworks {

namespace {

// Seconds added to the wall clock when make stamps a signer. It starts at 0 and is atomic because
// any thread may read or set it.
std::atomic<std::int32_t> gUtcTimeOffset{0};

// The test nonce hook. The mutex guards only the pointer, and the shared_ptr lets makeNonce keep
// the function alive after releasing the lock, even if it is replaced meanwhile.
struct NonceSource {
  std::mutex mutex;
  std::shared_ptr<const std::function<std::string()>> source;
};

NonceSource& nonceSource() {
  static NonceSource instance;
  return instance;
}

// Copies the hook under the lock but calls it after the lock is released, so a slow source never
// holds up setNonceSourceForTesting. With no hook, each nonce is a fresh UUID string.
std::string makeNonce() {
  std::shared_ptr<const std::function<std::string()>> source;
  {
    std::lock_guard lock(nonceSource().mutex);
    source = nonceSource().source;
  }
  if (source) return (*source)();
  return vx::UUID::make().uuidString();
}

// Lowers only the ASCII letters A–Z; every other byte, including UTF-8 sequences, is kept as it
// is, whatever the locale.
std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A parameter value in its text form; std::nullopt for kinds a form cannot carry.
std::optional<std::string> parameterText(const nlohmann::ordered_json& value) {
  // Booleans, null, arrays and objects fall through to std::nullopt, which makes setParameters
  // refuse the whole parameter set.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer() || value.is_number_unsigned() || value.is_number_float()) {
    // dump() writes integers in decimal and doubles in their shortest exact form.
    return value.dump();
  }
  return std::nullopt;
}

// The token characters HTTP allows in a header field name: letters, digits and the fifteen symbols
// below. Space, colon and separators are refused.
bool isTokenCharacter(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// An empty name is refused, as is any name with a byte outside the token set.
bool isSafeHeaderName(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return isTokenCharacter(static_cast<unsigned char>(c)); });
}

// Refuses control bytes other than tab, and DEL, so CR and LF cannot end the header line early.
// Bytes of 0x80 and above pass.
bool isSafeHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// The base string's authority: lower case, without the scheme's default port (RFC 5849
// 3.4.1.2), which is also what the HTTP layer leaves out of the "Host" header it sends.
std::string baseStringHost(std::string_view host, std::string_view scheme) {
  std::string out = lowerASCII(host);
  const std::string lowerScheme = lowerASCII(scheme);
  // For example, "Example.COM:443" with scheme "HTTPS" gives "example.com", while "a.org:8080"
  // with "http" keeps its port. The length test keeps a host that is exactly ":80" from becoming
  // empty.
  const std::string_view defaultPort = lowerScheme == "http" ? ":80" : lowerScheme == "https" ? ":443" : "";
  if (!defaultPort.empty() && out.size() > defaultPort.size() &&
      std::string_view(out).substr(out.size() - defaultPort.size()) == defaultPort) {
    out.resize(out.size() - defaultPort.size());
  }
  return out;
}

}  // namespace

// The signature's encoding keeps the unreserved characters only; a path keeps what a query may
// hold as it is (the URL's own character classes).
std::string TDOAuth::percentEncode(std::string_view text) {
  // For example, "a b/c" becomes "a%20b%2Fc".
  return vx::URL::percentEncode(text, vx::PercentEncoding::Unreserved);
}

std::string TDOAuth::escapePath(std::string_view path) {
  return vx::URL::percentEncode(path, vx::PercentEncoding::Query);
}

// An unknown signature method gives nullptr before anything is allocated. The timestamp is the
// wall clock plus the shared offset, so 1000 s with an offset of -5 gives "995". The order of
// oauthParams_ is the order of the Authorization header. Without a token secret the key still ends
// in "&", as in "secret&".
std::unique_ptr<TDOAuth> TDOAuth::make(std::string_view consumerKey, std::string_view consumerSecret,
                                       std::optional<std::string> accessToken, std::optional<std::string> tokenSecret,
                                       int signatureMethod) {
  const char* methodName = nullptr;
  switch (signatureMethod) {
    case TDOAuthSignatureMethodHmacSha1:
      methodName = "HMAC-SHA1";
      break;
    case TDOAuthSignatureMethodHmacSha256:
      methodName = "HMAC-SHA256";
      break;
    default:
      return nullptr;
  }
  std::unique_ptr<TDOAuth> oauth(new TDOAuth());
  oauth->signatureMethod_ = signatureMethod;

  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(vx::wallNow().time_since_epoch()).count();
  const std::int64_t timestamp = static_cast<std::int64_t>(seconds) + gUtcTimeOffset.load();

  oauth->oauthParams_ = {
      {"oauth_consumer_key", std::string(consumerKey)}, {"oauth_nonce", makeNonce()},
      {"oauth_timestamp", std::to_string(timestamp)},   {"oauth_version", "1.0"},
      {"oauth_signature_method", methodName},
  };
  if (accessToken) oauth->oauthParams_.emplace_back("oauth_token", *accessToken);

  oauth->signatureSecret_ = std::string(consumerSecret) + "&" + tokenSecret.value_or("");
  return oauth;
}

// Fills params_ with the encoded pairs used for signing and returns the same pairs joined as
// "k=v&k=v". For example, {"q":"a b","n":2} gives "q=a%20b&n=2". An unsupported value returns
// std::nullopt before params_ is touched. An empty object gives "" and clears params_.
std::optional<std::string> TDOAuth::setParameters(const TDOAuthParameters& parameters) {
  if (!parameters.is_object()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> encoded;
  std::string text;
  for (const auto& [key, value] : parameters.items()) {
    auto valueText = parameterText(value);
    if (!valueText) return std::nullopt;
    encoded.emplace_back(percentEncode(key), percentEncode(*valueText));
    text += encoded.back().first;
    text += '=';
    text += encoded.back().second;
    text += '&';
  }
  if (!text.empty()) text.pop_back();
  params_ = std::move(encoded);
  return text;
}

// Pairs are sorted by encoded key, then by value. The method is used as given, not upper-cased.
// For example, GET on "example.com/v1" with a=1 and b=2 gives
// "GET&http%3A%2F%2Fexample.com%2Fv1&a%3D1%26b%3D2".
std::string TDOAuth::signatureBaseString(std::string_view method, std::string_view scheme, std::string_view hostAndPath,
                                         std::vector<std::pair<std::string, std::string>> pairs) {
  std::sort(pairs.begin(), pairs.end());
  std::string joined;
  for (const auto& [key, value] : pairs) {
    if (!joined.empty()) joined += '&';
    joined += key;
    joined += '=';
    joined += value;
  }
  std::string base(method);
  base += '&';
  base += lowerASCII(scheme);
  // The "://" is written already encoded because the scheme is appended outside percentEncode.
  base += "%3A%2F%2F";
  base += percentEncode(hostAndPath);
  base += '&';
  base += percentEncode(joined);
  return base;
}

std::string TDOAuth::signatureBase() const {
  // Protocol parameters win over request parameters of the same (encoded) name. Protocol
  // values are encoded like every other value: for the service's keys, nonces and timestamps
  // this changes nothing, and a token with reserved characters is still signed correctly.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [key, value] : oauthParams_) pairs.emplace_back(key, percentEncode(value));
  for (const auto& param : params_) {
    // The request keys are already encoded, while the protocol keys are compared raw. Those keys
    // contain only unreserved characters, so both forms match.
    const bool shadowed =
        std::any_of(oauthParams_.begin(), oauthParams_.end(), [&](const auto& p) { return p.first == param.first; });
    if (!shadowed) pairs.emplace_back(param.first, param.second);
  }
  return signatureBaseString(method_, scheme_, hostAndPathWithoutQuery_, std::move(pairs));
}

// Only TDOAuthSignatureMethodHmacSha256 selects SHA-256; the sole other method make accepts,
// SHA-1, takes the other branch. The signature is recomputed on every call from the current
// fields.
std::string TDOAuth::signature() const {
  const std::string base = signatureBase();
  const vx::Bytes digest = signatureMethod_ == TDOAuthSignatureMethodHmacSha256 ? vx::hmacSha256(signatureSecret_, base)
                                                                                : vx::hmacSha1(signatureSecret_, base);
  return vx::base64Encode(digest);
}

// Produces `OAuth oauth_consumer_key="…", …, oauth_signature="…"`, with the signature always last.
// The base64 signature is percent-encoded, so "+", "/" and "=" become escapes.
std::string TDOAuth::authorizationHeader() const {
  std::string header = "OAuth ";
  for (const auto& [key, value] : oauthParams_) {
    header += key;
    header += "=\"";
    // Encoded so that a quote or a line break in a token cannot break out of the header.
    header += percentEncode(value);
    header += "\", ";
  }
  header += "oauth_signature=\"";
  header += percentEncode(signature());
  header += '"';
  return header;
}

// Caller headers are applied after User-Agent and Authorization. A value that is not a string is
// skipped quietly, but an unsafe name or value refuses the whole request. A headerValues that is
// not an object is ignored.
std::optional<vx::URLRequest> TDOAuth::requestWithHeaderValues(
    const std::optional<TDOAuthHeaderValues>& headerValues) const {
  vx::URLRequest request(url_);
  request.timeoutInterval = std::chrono::seconds(30);
  request.headers.set("User-Agent", OMGUserAgent());
  request.headers.set("Authorization", authorizationHeader());
  // The HTTP layer asks for gzip itself so that it can also decode the reply.
  request.acceptGzip = true;
  if (headerValues && headerValues->is_object()) {
    for (const auto& [name, value] : headerValues->items()) {
      if (!value.is_string()) continue;
      const auto text = value.get<std::string>();
      if (!isSafeHeaderName(name) || !isSafeHeaderValue(text)) return std::nullopt;
      request.headers.set(name, text);
    }
  }
  request.httpMethod = method_;
  return request;
}

// GET, DELETE and HEAD carry their parameters in the query. Every other method sends a form body
// or a JSON body. Each failure, from bad input to an unparsable URL, gives std::nullopt.
std::optional<vx::URLRequest> TDOAuth::URLRequestForPath(
    std::string_view path, const std::optional<TDOAuthParameters>& parameters, std::string_view host,
    std::string_view consumerKey, std::string_view consumerSecret, std::optional<std::string> accessToken,
    std::optional<std::string> tokenSecret, std::string_view scheme, std::string_view requestMethod, int dataEncoding,
    const std::optional<TDOAuthHeaderValues>& headerValues, int signatureMethod) {
  // An empty path, host, scheme or method is refused.
  if (path.empty() || host.empty() || scheme.empty() || requestMethod.empty()) return std::nullopt;
  if (parameters && !parameters->is_object()) return std::nullopt;

  auto oauth = make(consumerKey, consumerSecret, std::move(accessToken), std::move(tokenSecret), signatureMethod);
  if (!oauth) return std::nullopt;

  // The path is escaped once and used in both the URL and the base string, so the signed path is
  // the one that is sent.
  const std::string escapedPath = escapePath(path);
  oauth->method_ = std::string(requestMethod);
  oauth->scheme_ = std::string(scheme);
  // The base string uses the normalised host; the URL below keeps the host exactly as the caller
  // gave it.
  oauth->hostAndPathWithoutQuery_ = baseStringHost(host, scheme) + escapedPath;
  const std::string base = std::string(scheme) + "://" + std::string(host);

  std::optional<vx::URLRequest> request;
  if (requestMethod == "GET" || requestMethod == "DELETE" || requestMethod == "HEAD") {
    auto query = oauth->setParameters(parameters.value_or(TDOAuthParameters::object()));
    if (!query) return std::nullopt;
    // A query is appended whenever parameters are given. An empty object therefore leaves a bare
    // "?".
    oauth->url_ = parameters ? base + escapedPath + "?" + *query : base + escapedPath;
    if (!vx::URL::parse(oauth->url_)) return std::nullopt;
    return oauth->requestWithHeaderValues(headerValues);
  }

  oauth->url_ = base + escapedPath;
  if (!vx::URL::parse(oauth->url_)) return std::nullopt;

  // The form pairs are signed through params_ and also sent as the body. An empty form sends no
  // body and sets no Content-Type.
  if (!parameters || dataEncoding == TDOAuthContentTypeUrlEncodedForm) {
    auto form = oauth->setParameters(parameters.value_or(TDOAuthParameters::object()));
    if (!form) return std::nullopt;
    request = oauth->requestWithHeaderValues(headerValues);
    if (request && !form->empty()) {
      request->setBody(*form);
      request->headers.set("Content-Type", "application/x-www-form-urlencoded");
      request->headers.set("Content-Length", std::to_string(request->body.size()));
    }
    return request;
  }

  if (dataEncoding == TDOAuthContentTypeJsonObject) {
    std::string json;
    try {
      // dump throws on a string that is not valid UTF-8, which ends here as a logged error.
      json = parameters->dump();
    } catch (const nlohmann::json::exception& error) {
      VX_LOG("ERROR", std::string("Got an error encoding JSON: ") + error.what());
      return std::nullopt;
    }
    // The JSON body is not signed: only the protocol parameters enter the base string.
    (void)oauth->setParameters(TDOAuthParameters::object());
    request = oauth->requestWithHeaderValues(headerValues);
    if (request && !json.empty()) {
      request->setBody(json);
      request->headers.set("Content-Type", "application/json");
      request->headers.set("Content-Length", std::to_string(request->body.size()));
    }
    return request;
  }
  // Any other dataEncoding with parameters present gives no request.
  return std::nullopt;
}

// Defaults the scheme to "http".
std::optional<vx::URLRequest> TDOAuth::URLRequestForPathGET(std::string_view path,
                                                            const std::optional<TDOAuthParameters>& parameters,
                                                            std::string_view host, std::string_view consumerKey,
                                                            std::string_view consumerSecret,
                                                            std::optional<std::string> accessToken,
                                                            std::optional<std::string> tokenSecret) {
  return URLRequestForPathGET(path, parameters, "http", host, consumerKey, consumerSecret, std::move(accessToken),
                              std::move(tokenSecret));
}

std::optional<vx::URLRequest> TDOAuth::URLRequestForPathGET(
    std::string_view path, const std::optional<TDOAuthParameters>& parameters, std::string_view scheme,
    std::string_view host, std::string_view consumerKey, std::string_view consumerSecret,
    std::optional<std::string> accessToken, std::optional<std::string> tokenSecret) {
  // Always signs with HMAC-SHA1 and adds no extra headers.
  return URLRequestForPath(path, parameters, host, consumerKey, consumerSecret, std::move(accessToken),
                           std::move(tokenSecret), scheme, "GET", TDOAuthContentTypeUrlEncodedForm, std::nullopt,
                           TDOAuthSignatureMethodHmacSha1);
}

std::optional<vx::URLRequest> TDOAuth::URLRequestForPathPOST(std::string_view path,
                                                             const std::optional<TDOAuthParameters>& parameters,
                                                             std::string_view host, std::string_view consumerKey,
                                                             std::string_view consumerSecret,
                                                             std::optional<std::string> accessToken,
                                                             std::optional<std::string> tokenSecret) {
  // Always uses https, form encoding and HMAC-SHA1.
  return URLRequestForPath(path, parameters, host, consumerKey, consumerSecret, std::move(accessToken),
                           std::move(tokenSecret), "https", "POST", TDOAuthContentTypeUrlEncodedForm, std::nullopt,
                           TDOAuthSignatureMethodHmacSha1);
}

std::int32_t TDOAuth::utcTimeOffset() { return gUtcTimeOffset.load(); }

// make reads the offset once, so a change affects only signers made afterwards.
void TDOAuth::setUtcTimeOffset(std::int32_t offset) { gUtcTimeOffset.store(offset); }

// An empty function stores nullptr, which restores UUID nonces.
void TDOAuth::setNonceSourceForTesting(std::function<std::string()> source) {
  auto next = source ? std::make_shared<const std::function<std::string()>>(std::move(source)) : nullptr;
  std::lock_guard lock(nonceSource().mutex);
  nonceSource().source = std::move(next);
}

std::string OMGUserAgent() {
  // Built once per process. The display name falls back to the bundle identifier, giving text such
  // as "Name/42".
  static const std::string agent = [] {
    auto& bundle = vx::Bundle::main();
    std::string name = bundle.displayName();
    if (name.empty()) name = bundle.bundleIdentifier();
    return name + "/" + bundle.buildNumber();
  }();
  return agent;
}

}  // namespace Vexelworks
