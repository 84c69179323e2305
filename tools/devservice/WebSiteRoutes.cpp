// The web site, as far as the application uses it:
//   GET  /for-mac/authorize/   the sign-in page: after "authorising" it links back into the
//                              application with <scheme>://login/<one-time token>
//                              (?user=N picks the catalogue user, ?scheme= the URL scheme,
//                              ?beta=true is accepted as the beta builds send it)
//   POST /for-mac/oauth/       form body token, client_id, build_number: the one-time token for
//                              {"access_token": {"token", "secret"}, "timestamp"}
//   GET  /for-mac/version/     {"minimum_build": N}
#include "tools/devservice/IconAPI.h"
#include "tools/devservice/WebSite.h"

#include "platform/foundation/Clock.h"
#include "platform/foundation/URL.h"
#include "platform/security/Crypto.h"

namespace vx::devservice {

namespace {

// A function-local static, so the mutex is built on first use, whichever route set or test reaches
// the registry first.
std::mutex& registryMutex() {
  static std::mutex mutex;
  return mutex;
}

// One web site per service object, made when the service installs its routes.
std::map<const DevService*, std::shared_ptr<WebSite>>& registry() {
  // Keyed by the service's address, so an entry lives on after its service is gone until a route
  // install at that address replaces it.
  static std::map<const DevService*, std::shared_ptr<WebSite>> sites;
  return sites;
}

// Escapes the four characters that could end or break the double-quoted href attribute the link is
// placed in, e.g. a"b becomes a&quot;b.
std::string htmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Only a letter first, then letters, digits, '+', '-' or '.': "x-app" passes, while "1app", "a b"
// and the empty string are refused.
bool isScheme(const std::string& text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<WebSite> WebSite::of(const DevService& service) {
  std::lock_guard lock(registryMutex());
  // operator[] inserts a null pointer for an unseen service, which the next line fills, so two
  // calls for one service share one site.
  auto& site = registry()[&service];
  if (!site) site = std::make_shared<WebSite>();
  return site;
}

std::string WebSite::issueSignInToken(std::size_t userIndex) {
  // The token is 12 bytes written as hex; it is made before the lock is taken, so only the
  // insertion is serialised.
  const std::string token = toHex(randomBytes(12).valueOr(Bytes(12, 5)));
  std::lock_guard lock(mutex_);
  signInTokens_.put(token, userIndex);
  return token;
}

std::optional<std::size_t> WebSite::redeemSignInToken(const std::string& token) {
  std::lock_guard lock(mutex_);
  // take removes the entry, so a second redeem of the same token, or one pushed out by the limit,
  // yields none.
  return signInTokens_.take(token);
}

void WebSite::setMaxSignInTokens(std::size_t limit) {
  std::lock_guard lock(mutex_);
  signInTokens_.setLimit(limit);
}

std::size_t WebSite::keptSignInTokens() const {
  std::lock_guard lock(mutex_);
  return signInTokens_.size();
}

void WebSite::setClockLead(std::chrono::duration<double> lead) {
  std::lock_guard lock(mutex_);
  clockLead_ = lead;
}

std::chrono::duration<double> WebSite::clockLead() const {
  std::lock_guard lock(mutex_);
  return clockLead_;
}

void WebSite::setExchangeReplyOverride(std::optional<nlohmann::json> reply) {
  std::lock_guard lock(mutex_);
  exchangeReply_ = std::move(reply);
}

std::optional<nlohmann::json> WebSite::exchangeReplyOverride() const {
  std::lock_guard lock(mutex_);
  return exchangeReply_;
}

void WebSite::setVersionReply(nlohmann::json reply) {
  std::lock_guard lock(mutex_);
  versionReply_ = std::move(reply);
}

nlohmann::json WebSite::versionReply() const {
  std::lock_guard lock(mutex_);
  return versionReply_;
}

DEVSERVICE_ROUTE_SET(webSite) {
  // A service object made at an address a destroyed one had gets a fresh site.
  std::shared_ptr<WebSite> site = std::make_shared<WebSite>();
  {
    std::lock_guard lock(registryMutex());
    registry()[&service] = site;
  }

  // Each route captures the shared pointer, so the site outlives a later registry replacement for
  // as long as the routes exist.
  service.addRoute("GET", "/for-mac/authorize/", [site](const Request& r, Response& out) {
    std::size_t user = 0;
    if (auto text = r.queryValue("user")) {
      try {
        // stoul throws on text with no leading digits or too large a value; either becomes a 400
        // instead of escaping the handler.
        user = static_cast<std::size_t>(std::stoul(*text));
      } catch (...) {
        out.status = 400;
        out.body = "user must be a number\n";
        return;
      }
    }
    const std::string scheme = r.queryValue("scheme").value_or(kSignInURLScheme);
    if (!isScheme(scheme)) {
      out.status = 400;
      out.body = "scheme is not a URL scheme\n";
      return;
    }
    const std::string link = scheme + "://login/" + site->issueSignInToken(user);
    // Only the exact value "true" counts, and it changes nothing but the heading.
    const bool beta = r.queryValue("beta").value_or("") == "true";
    out.contentType = "text/html; charset=utf-8";
    out.body =
        "<!DOCTYPE html>\n<html><head><title>Connect Vexelworks</title></head><body>\n"
        "<h1>Connect Vexelworks" +
        std::string(beta ? " (beta)" : "") +
        "</h1>\n"
        "<p>You have authorised the application.</p>\n"
        "<p><a id=\"open-app\" href=\"" +
        htmlEscape(link) +
        "\">Open Vexelworks</a></p>\n"
        "</body></html>\n";
  });

  service.addRoute("POST", "/for-mac/oauth/", BodyWork::form, [site](const Request& r, Response& out) {
    auto items = URL::parseFormURLEncoded(r.body);
    if (!items) {
      out.setJSON(R"({"error":"malformed form body"})", 400);
      return;
    }
    std::map<std::string, std::vector<std::string>> fields;
    // A field given without a value counts as an empty string, so "token" alone still counts once.
    for (const auto& item : *items) fields[item.name].push_back(item.value.value_or(""));
    for (const char* name : {"token", "client_id", "build_number"}) {
      // Indexing creates an empty list for a missing field, so both absent (size 0) and repeated
      // fields, e.g. token=a&token=b (size 2), get a 400.
      if (fields[name].size() != 1) {
        out.setJSON(nlohmann::json{{"error", std::string("expected one ") + name}}.dump(), 400);
        return;
      }
    }
    // Redeemed before the override is consulted, so an overridden reply still uses up the token
    // and is sent even for unknown tokens.
    const auto user = site->redeemSignInToken(fields["token"][0]);
    if (auto reply = site->exchangeReplyOverride()) {
      out.setJSON(reply->dump());
      return;
    }
    if (!user) {
      out.setJSON(R"({"error":"unknown or used sign-in token"})", 401);
      return;
    }
    const auto pair = issueToken(*user);
    // Seconds since the epoch as a fraction plus the lead: a wall clock at 1000.5 s with a 30 s
    // lead gives 1030.5.
    const double now =
        std::chrono::duration<double>(vx::wallNow().time_since_epoch()).count() + site->clockLead().count();
    out.setJSON(
        nlohmann::json{{"access_token", {{"token", pair.key}, {"secret", pair.secret}}}, {"timestamp", now}}.dump());
  });

  // The reply is copied under the site's lock on each request, so a setVersionReply call shows
  // from the next request on.
  service.addRoute("GET", "/for-mac/version/",
                   [site](const Request&, Response& out) { out.setJSON(site->versionReply().dump()); });
}

}  // namespace vx::devservice
