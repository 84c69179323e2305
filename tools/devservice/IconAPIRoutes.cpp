// The icon service API, served from the sample catalogue: icon pages (starter set, recent uploads,
// search, collection, creator, related icons), search completions, the user record and the usage
// record. Every request must carry a valid OAuth 1.0 HMAC-SHA1 signature made with the consumer
// key pair and a token this service issued; a bad one gets 401.
#include "tools/devservice/DevService.h"
#include "tools/devservice/IconAPI.h"
#include "tools/devservice/OldestFirstTable.h"
#include "tools/devservice/WebSite.h"

#include "platform/foundation/URL.h"
#include "platform/security/Crypto.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

namespace vx::devservice {

namespace {

// A function-local static that guards issuedTokens() and every knownToken lookup.
std::mutex& tokenMutex() {
  static std::mutex mutex;
  return mutex;
}

// Issued tokens: key -> (secret, user index), the oldest going first. Under tokenMutex().
OldestFirstTable<std::pair<std::string, std::size_t>>& issuedTokens() {
  // The table is created with kMaxAccessTokens on first use; setMaxAccessTokens changes the bound
  // afterwards.
  static OldestFirstTable<std::pair<std::string, std::size_t>> table(kMaxAccessTokens);
  return table;
}

// The secret and user of a token the service knows (the demo token always). Under tokenMutex().
std::optional<std::pair<std::string, std::size_t>> knownToken(const std::string& key) {
  // The demo token is answered before the table and is never stored there, so clear() and eviction
  // cannot remove it; it belongs to user 0.
  if (key == kDemoTokenKey) return std::make_pair(std::string(kDemoTokenSecret), std::size_t{0});
  return issuedTokens().find(key);
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Unreserved encoding, as OAuth base strings require, applied both to each parameter and to the
// whole base string.
std::string encode(std::string_view text) { return URL::percentEncode(text, PercentEncoding::Unreserved); }

// "OAuth a="1", b="2"" -> {a: 1, b: 2} (values decoded).
std::map<std::string, std::string> parseAuthorization(const std::string& header) {
  std::map<std::string, std::string> result;
  // The scheme word is matched case-sensitively, and parsing starts just after it.
  if (header.rfind("OAuth ", 0) != 0) return result;
  std::size_t i = 6;
  while (i < header.size()) {
    while (i < header.size() && (header[i] == ' ' || header[i] == ',')) ++i;
    const auto eq = header.find('=', i);
    // A fragment without '=' ends the parsing, keeping the pairs found so far.
    if (eq == std::string::npos) break;
    const std::string key = header.substr(i, eq - i);
    std::size_t start = eq + 1;
    std::string value;
    if (start < header.size() && header[start] == '"') {
      // A quoted value runs to the next quote, with no escapes; an unterminated quote stops
      // parsing.
      const auto end = header.find('"', start + 1);
      if (end == std::string::npos) break;
      value = header.substr(start + 1, end - start - 1);
      i = end + 1;
    } else {
      auto end = header.find(',', start);
      if (end == std::string::npos) end = header.size();
      value = header.substr(start, end - start);
      i = end;
    }
    // Values are percent-decoded, and a value that does not decode is kept as written; a later
    // duplicate key overwrites: `OAuth oauth_nonce="a%20b", realm=x` gives {oauth_nonce: "a b",
    // realm: "x"}.
    result[key] = URL::percentDecode(value).value_or(value);
  }
  return result;
}

// The host part of the base string as the OAuth rules want it: lower case, and without the
// scheme's default port, whatever the client put in its "Host" header.
std::string normalisedHost(std::string host, std::string_view scheme) {
  host = lower(std::move(host));
  const std::string defaultPort = scheme == "https" ? ":443" : ":80";
  // "Example.com:80" becomes "example.com" and "host:8080" is kept; a bare ":80" is not longer
  // than the port and stays. signatureOf always passes "http", so ":443" is never stripped.
  if (host.size() > defaultPort.size() &&
      host.compare(host.size() - defaultPort.size(), defaultPort.size(), defaultPort) == 0) {
    host.resize(host.size() - defaultPort.size());
  }
  return host;
}

// Nonces seen within the timestamp window, per consumer key and token, as a real service keeps
// them to refuse replays. Entries older than the window are dropped as new ones arrive, and past
// a number of entries the oldest go too, so the table's size does not follow the request rate.
// Each key is kept once (the order refers to the table's entries), and keys are short: nonces
// longer than kMaxOAuthNonceLength are refused before they get here.
class NonceLedger {
 public:
  // False when the nonce was already used within the window (and is still in the table). A
  // refused replay changes nothing; an accepted nonce makes room first if the table is full.
  bool record(const std::string& key, std::chrono::system_clock::time_point now) {
    std::lock_guard lock(mutex_);
    while (!order_.empty() && now - order_.front().second > kOAuthTimestampWindow) dropOldest();
    auto it = seen_.find(key);
    // A use within the window is a replay: false, with nothing changed.
    if (it != seen_.end() && now - it->second <= kOAuthTimestampWindow) return false;
    if (it == seen_.end()) {
      while (!order_.empty() && seen_.size() >= limit_) dropOldest();
      it = seen_.emplace(key, now).first;
    } else {
      it->second = now;  // seen before the window: a fresh use
    }
    // Every accepted use appends an order entry holding an iterator into seen_; std::map iterators
    // stay valid while other elements are inserted or erased.
    order_.emplace_back(it, now);
    return true;
  }

  void setLimit(std::size_t limit) {
    std::lock_guard lock(mutex_);
    // The bound is at least 1, and shrinking it evicts the oldest at once.
    limit_ = std::max<std::size_t>(limit, 1);
    while (!order_.empty() && seen_.size() > limit_) dropOldest();
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }

 private:
  using Table = std::map<std::string, std::chrono::system_clock::time_point>;

  // The oldest use goes; its entry goes with it unless the nonce was used again since (a later
  // use, further back in the order, then owns the entry).
  void dropOldest() {
    const auto [entry, when] = order_.front();
    order_.pop_front();
    // The entry goes only when its stored time is this use's time; a later use has overwritten
    // entry->second, so the entry survives for that use.
    if (entry->second == when) seen_.erase(entry);
  }

  std::size_t limit_ = kMaxOAuthNonces;
  std::mutex mutex_;
  Table seen_;
  // Uses in arrival order, each naming its seen_ entry and the time of that use.
  std::deque<std::pair<Table::iterator, std::chrono::system_clock::time_point>> order_;
};

NonceLedger& nonceLedger() {
  static NonceLedger ledger;
  return ledger;
}

}  // namespace

// The bound lives in the shared ledger, so it applies to every later signature check in the
// process.
void setMaxOAuthNonces(std::size_t limit) { nonceLedger().setLimit(limit); }
std::size_t keptOAuthNonces() { return nonceLedger().size(); }

namespace {

// The base64 HMAC-SHA1 signature of a request, from its parameters (encoded, any order).
std::string signatureOf(const std::string& method, const std::string& hostHeader, const std::string& path,
                        std::vector<std::pair<std::string, std::string>> pairs, const std::string& tokenSecret) {
  // Pairs are sorted by encoded name, then by value, since the base string needs them in that
  // order.
  std::sort(pairs.begin(), pairs.end());
  std::string parameterText;
  for (const auto& [name, value] : pairs) {
    if (!parameterText.empty()) parameterText += "&";
    parameterText += name + "=" + value;
  }
  const std::string host = normalisedHost(hostHeader, "http");
  const std::string base = method + "&" + encode("http://" + host + path) + "&" + encode(parameterText);
  // The HMAC key joins both encoded secrets with '&'.
  const std::string key = encode(kConsumerSecret) + "&" + encode(tokenSecret);
  return base64Encode(hmacSha1(std::string_view(key), std::string_view(base)));
}

}  // namespace

std::string signedAuthorization(const std::string& method, const std::string& host, const std::string& path,
                                const std::vector<std::pair<std::string, std::string>>& query,
                                const AccessTokenPair& token, const std::string& nonce,
                                std::chrono::system_clock::time_point when) {
  // A std::map, so the header lists the parameters sorted by name.
  const std::map<std::string, std::string> oauth = {
      {"oauth_consumer_key", std::string(kConsumerKey)},
      {"oauth_nonce", nonce},
      {"oauth_signature_method", "HMAC-SHA1"},
      {"oauth_timestamp",
       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count())},
      {"oauth_token", token.key},
      {"oauth_version", "1.0"}};
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [name, value] : query) pairs.emplace_back(encode(name), encode(value));
  for (const auto& [name, value] : oauth) pairs.emplace_back(encode(name), encode(value));
  std::string header = "OAuth ";
  for (const auto& [name, value] : oauth) header += name + "=\"" + encode(value) + "\", ";
  // The base64 signature can hold '+', '/' and '=', so it is encoded in the header;
  // parseAuthorization decodes it before comparing.
  return header + "oauth_signature=\"" + encode(signatureOf(method, host, path, std::move(pairs), token.secret)) + "\"";
}

std::optional<std::string> checkOAuthSignature(const Request& request, std::chrono::system_clock::duration clockLead) {
  auto oauth = parseAuthorization(request.header("Authorization").value_or(""));
  // A header without the "OAuth " scheme parses to an empty map.
  if (oauth.empty()) return "missing OAuth authorization";
  // operator[] adds an empty value for a missing name, so an absent oauth_nonce or oauth_token
  // still enters the signed parameters below as "name=".
  if (oauth["oauth_signature_method"] != "HMAC-SHA1") return "unsupported signature method";
  if (oauth["oauth_consumer_key"] != kConsumerKey) return "unknown consumer key";
  // Nonces are kept to refuse replays: a long one is refused before anything is computed or kept.
  if (oauth["oauth_nonce"].size() > kMaxOAuthNonceLength) return "nonce too long";
  std::string tokenSecret;
  {
    // The lock covers only the lookup: the secret is copied out and the hashing runs unlocked.
    std::lock_guard lock(tokenMutex());
    const auto token = knownToken(oauth["oauth_token"]);
    if (!token) return "unknown token";
    tokenSecret = token->first;
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [name, value] : request.queryItems) pairs.emplace_back(encode(name), encode(value));
  const auto contentType = lower(request.header("Content-Type").value_or(""));
  // Form body items are signed only when the Content-Type starts with the form type, compared in
  // lower case; a malformed form body is refused.
  if (contentType.rfind("application/x-www-form-urlencoded", 0) == 0) {
    auto items = URL::parseFormURLEncoded(request.body);
    if (!items) return "malformed form body";
    for (const auto& item : *items) pairs.emplace_back(encode(item.name), encode(item.value.value_or("")));
  }
  for (const auto& [name, value] : oauth) {
    // The signature itself and the realm are not signed.
    if (name == "oauth_signature" || name == "realm") continue;
    pairs.emplace_back(encode(name), encode(value));
  }
  const auto expected = signatureOf(request.method, request.header("Host").value_or("127.0.0.1"), request.path,
                                    std::move(pairs), tokenSecret);
  if (expected != oauth["oauth_signature"]) return "signature does not match";

  // A genuine signature is still refused when it is stale or replayed, judged by the service's
  // own clock (which a skew_date fault moves).
  std::int64_t timestamp = 0;
  const auto& stamp = oauth["oauth_timestamp"];
  const auto parsed = std::from_chars(stamp.data(), stamp.data() + stamp.size(), timestamp);
  // The timestamp must be an integer spanning the whole text.
  if (stamp.empty() || parsed.ec != std::errc() || parsed.ptr != stamp.data() + stamp.size()) {
    return "malformed timestamp";
  }
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>((request.serviceTime + clockLead).time_since_epoch()).count();
  const auto window = std::chrono::duration_cast<std::chrono::seconds>(kOAuthTimestampWindow).count();
  // The window works both ways: with a 300-second window and now 1000, timestamps 700 to 1300
  // pass, and `clockLead` moves `now`.
  if (timestamp < now - window || timestamp > now + window) return "timestamp out of range";
  if (oauth["oauth_nonce"].empty()) return "missing nonce";
  // The key joins consumer key, token and nonce, so the same nonce under another token is a
  // separate entry.
  const std::string nonceKey = oauth["oauth_consumer_key"] + "&" + oauth["oauth_token"] + "&" + oauth["oauth_nonce"];
  // Only requests with a valid signature and timestamp reach the ledger, so unsigned or stale
  // traffic adds no entries; the use is recorded at serviceTime without the lead.
  if (!nonceLedger().record(nonceKey, request.serviceTime)) return "nonce already used";
  return std::nullopt;
}

AccessTokenPair issueToken(std::size_t userIndex) {
  AccessTokenPair pair;
  // 16 bytes as hex give a 32-character key, and likewise the secret.
  pair.key = toHex(randomBytes(16).valueOr(Bytes(16, 7)));
  pair.secret = toHex(randomBytes(16).valueOr(Bytes(16, 9)));
  std::lock_guard lock(tokenMutex());
  // Randomness is drawn outside the lock; the new token may push the oldest issued token out of
  // the table.
  issuedTokens().put(pair.key, {pair.secret, userIndex});
  return pair;
}

void setMaxAccessTokens(std::size_t limit) {
  std::lock_guard lock(tokenMutex());
  issuedTokens().setLimit(limit);
}

std::size_t keptAccessTokens() {
  std::lock_guard lock(tokenMutex());
  return issuedTokens().size();
}

void revokeAccessTokens() {
  std::lock_guard lock(tokenMutex());
  issuedTokens().clear();
}

namespace {

// Loaded once when the routes are added and shared by every handler through a shared_ptr; no
// handler here changes it.
struct Catalog {
  nlohmann::json data;
  std::map<std::string, nlohmann::json> creators;
  std::map<std::string, nlohmann::json> collections;
  std::size_t pageSize = 24;

  static std::shared_ptr<Catalog> load(const std::filesystem::path& directory) {
    auto catalog = std::make_shared<Catalog>();
    std::ifstream in(directory / "catalog.json");
    // Parsing without exceptions yields a discarded value for a missing or malformed file.
    catalog->data = nlohmann::json::parse(in, nullptr, false);
    if (catalog->data.is_discarded() || !catalog->data.is_object()) {
      // The fallback gives an empty icon list, the default page size and no creators or
      // collections, so every page answers empty.
      catalog->data = nlohmann::json{{"icons", nlohmann::json::array()}};
      return catalog;
    }
    catalog->pageSize = catalog->data.value("page_size", 24);
    for (const auto& creator : catalog->data.value("creators", nlohmann::json::array())) {
      // Entries are keyed by id; a missing id keys as "" and a duplicate id keeps the later entry.
      catalog->creators[creator.value("id", "")] = creator;
    }
    for (const auto& collection : catalog->data.value("collections", nlohmann::json::array())) {
      catalog->collections[collection.value("id", "")] = collection;
    }
    return catalog;
  }

  const nlohmann::json& icons() const { return data["icons"]; }

  nlohmann::json iconJSON(const nlohmann::json& icon, const DevService& service) const {
    nlohmann::json out = {{"id", icon.value("id", "")},
                          {"term", icon.value("term", "")},
                          {"term_slug", icon.value("term_slug", "")},
                          {"icon_url", service.url("/static/" + icon.value("file", ""))},
                          {"permalink", icon.value("permalink", "")},
                          {"uploader_id", icon.value("uploader_id", "")},
                          {"tags", icon.value("tags", nlohmann::json::array())}};
    // An uploader not among the creators gives an empty object rather than no member.
    if (auto it = creators.find(icon.value("uploader_id", "")); it != creators.end()) {
      out["uploader"] = {{"name", it->second.value("name", "")},
                         {"username", it->second.value("username", "")},
                         {"location", it->second.value("location", "")},
                         {"permalink", it->second.value("permalink", "")}};
    } else {
      out["uploader"] = nlohmann::json::object();
    }
    nlohmann::json collectionList = nlohmann::json::array();
    for (const auto& id : icon.value("collection_ids", nlohmann::json::array())) {
      // Collection ids not found in the catalogue are left out of the list.
      if (auto it = collections.find(id.get<std::string>()); it != collections.end()) {
        collectionList.push_back({{"id", it->second["id"]}, {"name", it->second["name"]}});
      }
    }
    out["collection"] = collectionList;
    return out;
  }

  // Matching icons are copied in catalogue order.
  std::vector<nlohmann::json> select(const std::function<bool(const nlohmann::json&)>& keep) const {
    std::vector<nlohmann::json> selected;
    for (const auto& icon : icons()) {
      if (keep(icon)) selected.push_back(icon);
    }
    return selected;
  }
};

std::int64_t pageParameter(const Request& request) {
  const auto text = request.queryValue("page").value_or("1");
  try {
    // stoll reads a leading number, so "3abc" gives 3; values below 1 become 1, and a text that
    // does not parse or is out of range falls back to 1.
    return std::max<std::int64_t>(1, std::stoll(text));
  } catch (...) {
    return 1;
  }
}

// One page of `icons` under `member`, with "total" unless the list is unbounded.
void answerPage(const Catalog& catalog, const DevService& service, const Request& request, Response& response,
                const std::vector<nlohmann::json>& icons, const char* member, bool withTotal) {
  const auto page = static_cast<std::size_t>(pageParameter(request));
  nlohmann::json list = nlohmann::json::array();
  // With the default 24 per page, page 3 covers icons 48 to 71; a page past the end gives an empty
  // list.
  const std::size_t start = (page - 1) * catalog.pageSize;
  for (std::size_t i = start; i < icons.size() && i < start + catalog.pageSize; ++i) {
    list.push_back(catalog.iconJSON(icons[i], service));
  }
  nlohmann::json reply = {{member, list}};
  // "total" counts every selected icon, not just this page.
  if (withTotal) reply["total"] = icons.size();
  response.setJSON(reply.dump());
}

bool containsText(const nlohmann::json& icon, const std::string& needle) {
  // An empty needle matches nothing.
  if (needle.empty()) return false;
  // Term and slug match by substring, while a tag must equal the word, so "cof" finds the term
  // "coffee" but not the tag.
  if (lower(icon.value("term", "")).find(needle) != std::string::npos) return true;
  if (lower(icon.value("term_slug", "")).find(needle) != std::string::npos) return true;
  for (const auto& tag : icon.value("tags", nlohmann::json::array())) {
    if (lower(tag.get<std::string>()) == needle) return true;
  }
  return false;
}

// A search matches words, as a real search does: every word of the query (split at blanks)
// must be found in the icon, in any order ("cup coffee" finds "coffee cup").
bool matchesQuery(const nlohmann::json& icon, const std::string& query) {
  std::vector<std::string> words;
  std::string word;
  for (char c : query) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  // A blank query gives no words and matches no icon. The caller lowers the query, and
  // containsText lowers the icon's fields.
  if (words.empty()) return false;
  return std::all_of(words.begin(), words.end(), [&icon](const std::string& w) { return containsText(icon, w); });
}

// Wraps a handler with the signature check, which parses a form body (its routes are added with
// BodyWork::form, so that work is reserved whatever the body's label). The service's clock is the
// web site's: a lead set there (WebSite::setClockLead) moves the timestamps this check accepts too.
Handler requireSignature(const DevService* service, Handler handler) {
  return [service, handler = std::move(handler)](const Request& request, Response& response) {
    // Looked up per request: the web site's route set may install its site after this one.
    const auto lead =
        std::chrono::duration_cast<std::chrono::system_clock::duration>(WebSite::of(*service)->clockLead());
    if (auto problem = checkOAuthSignature(request, lead)) {
      // The reason from checkOAuthSignature is returned as the error, and the handler runs only
      // when the check passes.
      response.setJSON(nlohmann::json{{"error", *problem}}.dump(), 401);
      return;
    }
    handler(request, response);
  };
}

}  // namespace

DEVSERVICE_ROUTE_SET(iconAPI) {
  // Read once, when this route set is installed.
  auto catalog = Catalog::load(service.dataDirectory());
  DevService* svc = &service;

  service.addRoute(
      "GET", "/macos/icons", BodyWork::form, requireSignature(svc, [catalog, svc](const Request& r, Response& out) {
        // The starter set is every icon, in catalogue order.
        answerPage(*catalog, *svc, r, out, catalog->select([](const nlohmann::json&) { return true; }), "icons", true);
      }));

  service.addRoute("GET", "/icons/recent_uploads", BodyWork::form,
                   requireSignature(svc, [catalog, svc](const Request& r, Response& out) {
                     auto icons = catalog->select([](const nlohmann::json&) { return true; });
                     // Newest first by comparing uploaded_at as text; the stable sort keeps
                     // catalogue order for ties, and an icon without the field sorts last.
                     std::stable_sort(icons.begin(), icons.end(), [](const auto& a, const auto& b) {
                       return a.value("uploaded_at", "") > b.value("uploaded_at", "");
                     });
                     answerPage(*catalog, *svc, r, out, icons, "recent_uploads", false);
                   }));

  service.addRoute("GET", "/macos/search/icons", BodyWork::form,
                   requireSignature(svc, [catalog, svc](const Request& r, Response& out) {
                     const auto query = lower(r.queryValue("query").value_or(""));
                     answerPage(*catalog, *svc, r, out,
                                catalog->select([&](const nlohmann::json& icon) { return matchesQuery(icon, query); }),
                                "icons", true);
                   }));

  service.addRoute("GET", "/macos/collection/([^/]+)/icons", BodyWork::form,
                   requireSignature(svc, [catalog, svc](const Request& r, Response& out) {
                     // The first capture group of the route's pattern.
                     const auto id = r.pathMatches.at(1);
                     answerPage(*catalog, *svc, r, out, catalog->select([&](const nlohmann::json& icon) {
                       for (const auto& c : icon.value("collection_ids", nlohmann::json::array())) {
                         // A JSON value compared with the string, so only a string id can match.
                         if (c == id) return true;
                       }
                       return false;
                     }),
                                "icons", true);
                   }));

  service.addRoute("GET", "/macos/creator/([^/]+)/icons", BodyWork::form,
                   requireSignature(svc, [catalog, svc](const Request& r, Response& out) {
                     const auto id = r.pathMatches.at(1);
                     answerPage(*catalog, *svc, r, out, catalog->select([&](const nlohmann::json& icon) {
                       return icon.value("uploader_id", "") == id;
                     }),
                                "icons", true);
                   }));

  service.addRoute("GET", "/icon/([0-9]+)/more-like-this", BodyWork::form,
                   requireSignature(svc, [catalog, svc](const Request& r, Response& out) {
                     const auto id = r.pathMatches.at(1);
                     std::size_t limit = 7;
                     try {
                       // A missing or unparsable limit keeps 7.
                       limit = std::stoul(r.queryValue("limit").value_or("7"));
                     } catch (...) {
                     }
                     const nlohmann::json* subject = nullptr;
                     for (const auto& icon : catalog->icons()) {
                       // The loop does not stop at a match, so the last icon with this id is the
                       // subject.
                       if (icon.value("id", "") == id) subject = &icon;
                     }
                     if (subject == nullptr) {
                       out.setJSON(R"({"error":"no such icon"})", 404);
                       return;
                     }
                     std::set<std::string> tags;
                     for (const auto& tag : subject->value("tags", nlohmann::json::array()))
                       tags.insert(tag.get<std::string>());
                     const auto subjectCollections = subject->value("collection_ids", nlohmann::json::array());
                     nlohmann::json list = nlohmann::json::array();
                     for (const auto& icon : catalog->icons()) {
                       // Icons are scanned in catalogue order and the scan stops once `limit`
                       // related icons are found.
                       if (list.size() >= limit) break;
                       if (icon.value("id", "") == id) continue;
                       bool related = false;
                       for (const auto& c : icon.value("collection_ids", nlohmann::json::array())) {
                         // Related means sharing any collection or any tag with the subject.
                         for (const auto& s : subjectCollections) related = related || c == s;
                       }
                       for (const auto& tag : icon.value("tags", nlohmann::json::array())) {
                         related = related || tags.count(tag.get<std::string>()) > 0;
                       }
                       if (related) list.push_back(catalog->iconJSON(icon, *svc));
                     }
                     nlohmann::json reply = {{"icons", list}};
                     if (!subjectCollections.empty()) {
                       // Only the subject's first collection is named in the reply, and only when
                       // it exists in the catalogue.
                       if (auto it = catalog->collections.find(subjectCollections[0].get<std::string>());
                           it != catalog->collections.end()) {
                         reply["collection"] = {{"id", it->second["id"]}, {"name", it->second["name"]}};
                       }
                     }
                     out.setJSON(reply.dump());
                   }));

  service.addRoute("GET", "/search/autocomplete", BodyWork::form,
                   requireSignature(svc, [catalog](const Request& r, Response& out) {
                     const auto query = lower(r.queryValue("query").value_or(""));
                     std::set<std::string> terms;
                     for (const auto& icon : catalog->icons()) {
                       const auto term = icon.value("term", "");
                       // Case-insensitive prefix match on the term; the set removes duplicates and
                       // sorts by the original text.
                       if (!query.empty() && lower(term).rfind(query, 0) == 0) terms.insert(term);
                     }
                     nlohmann::json suggestions = nlohmann::json::array();
                     for (const auto& term : terms) {
                       // At most 10 suggestions, the first in that sorted order.
                       if (suggestions.size() >= 10) break;
                       suggestions.push_back(term);
                     }
                     out.setJSON(nlohmann::json{{"suggestions", suggestions}}.dump());
                   }));

  service.addRoute("GET", "/user", BodyWork::form, requireSignature(svc, [catalog](const Request& r, Response& out) {
                     std::size_t index = 0;
                     {
                       // The signature check has already passed, so the token is looked up again
                       // only for its user index; the demo token gives 0.
                       auto oauth = parseAuthorization(r.header("Authorization").value_or(""));
                       std::lock_guard lock(tokenMutex());
                       if (const auto token = knownToken(oauth["oauth_token"])) index = token->second;
                     }
                     const auto users = catalog->data.value("users", nlohmann::json::array());
                     // A user index beyond the catalogue's users gets 404.
                     if (index >= users.size()) {
                       out.setJSON(R"({"error":"no such user"})", 404);
                       return;
                     }
                     out.setJSON(nlohmann::json{{"user", users[index]}}.dump());
                   }));

  service.addRoute("POST", "/icon/([0-9]+)/download/mac", BodyWork::form,
                   requireSignature(svc, [](const Request& r, Response& out) {
                     // A body that does not parse gives no items; for a form-labelled body the
                     // signature check has already refused that case.
                     auto items = URL::parseFormURLEncoded(r.body).value_or(std::vector<URLQueryItem>{});
                     nlohmann::json recorded = {{"icon_id", r.pathMatches.at(1)}};
                     // Items are written after the path's id, so a form item named icon_id
                     // replaces it, and a repeated name keeps its last value.
                     for (const auto& item : items) recorded[item.name] = item.value.value_or("");
                     out.setJSON(nlohmann::json{{"recorded", recorded}}.dump());
                   }));
}

}  // namespace vx::devservice
