/*
 * Keeps the access token in the keychain as one "key:secret" text, under an account name and a
 * service name that depends on whether the bundle is the release one. KeychainPasswordItem maps
 * the keychain's read, update, add and remove calls and their statuses onto KeychainError kinds.
 * TokenStore builds a fresh item for each call, logs under the sign-in store's name and reports
 * failures to the error client, turning each failure into an absent token or a silent return.
 * decodeToken splits the stored text back into exactly two parts.
 */
#include "app/service/auth/TokenStore.h"

#include "app/service/auth/ErrorReporting.h"
#include "app/service/Logger.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/UTF8.h"

#include <vector>

namespace Vexelworks {

namespace {

// The token store's lines carry the sign-in store's file name: one place in the log for
// everything about signing in.
void authLog(std::string_view level, const std::string& message, std::string_view function, int line) {
  log(message, level, function, "AuthStore", line);
}

}  // namespace

std::string keychainServiceName() {
  // The bundle identifier is compared on every call; any identifier other than the release one, an
  // empty one included, selects the beta service name.
  return vx::Bundle::main().bundleIdentifier() == kReleaseBundleIdentifier ? kReleaseKeychainServiceName
                                                                           : kBetaKeychainServiceName;
}

// --- KeychainPasswordItem ---

KeychainPasswordItem::KeychainPasswordItem(std::string service, std::optional<std::string> account,
                                           std::optional<std::string> accessGroup)
    : service_(std::move(service)), account_(std::move(account)), accessGroup_(std::move(accessGroup)) {}

const vx::Keychain& KeychainPasswordItem::keychain() const { return vx::Keychain::shared(); }

vx::KeychainQuery KeychainPasswordItem::baseQuery() const {
  vx::KeychainQuery query;
  query.service = service_;
  query.account = account_;
  return query;
}

KeychainPasswordItem::ReadResult KeychainPasswordItem::readValue() const {
  // The access group is stored but never put into a query. Every operation therefore refuses an
  // item that has one, returning the parameter error rather than ignoring the group.
  if (accessGroup_) return KeychainError::unhandledError(vx::kKeychainErrorParam);
  auto data = keychain().read(baseQuery());
  if (!data.ok()) {
    const auto status = vx::keychainStatus(data.error());
    if (status == vx::kKeychainErrorItemNotFound) return KeychainError::noPassword();
    return KeychainError::unhandledError(status);
  }
  // Data that is not valid UTF-8 is rejected before it is copied into a std::string, so callers
  // only ever receive text.
  if (!vx::utf8::isValid(*data)) return KeychainError::unexpectedPasswordData();
  return std::string(data->begin(), data->end());
}

std::optional<KeychainPasswordItem::KeychainError> KeychainPasswordItem::storeValue(std::string_view value) const {
  if (accessGroup_) return KeychainError::unhandledError(vx::kKeychainErrorParam);
  const vx::ByteView data(value);
  // Reads first to choose between update and add. An existing value is updated in place; a missing
  // one is added, with an empty account when none was given. Any other read error is returned
  // unchanged.
  const auto existing = readValue();
  if (std::holds_alternative<std::string>(existing)) {
    auto updated = keychain().update(baseQuery(), data);
    if (!updated.ok()) return KeychainError::unhandledError(vx::keychainStatus(updated.error()));
    return std::nullopt;
  }
  const auto& error = std::get<KeychainError>(existing);
  if (error.kind != KeychainError::Kind::noPassword) return error;
  auto added = keychain().add(service_, account_.value_or(""), data);
  if (!added.ok()) return KeychainError::unhandledError(vx::keychainStatus(added.error()));
  return std::nullopt;
}

std::optional<KeychainPasswordItem::KeychainError> KeychainPasswordItem::deleteItem() const {
  if (accessGroup_) return KeychainError::unhandledError(vx::kKeychainErrorParam);
  auto removed = keychain().remove(baseQuery());
  if (removed.ok()) return std::nullopt;
  const auto status = vx::keychainStatus(removed.error());
  // Deleting an item that is not there counts as success, so signing out twice reports nothing.
  if (status == vx::kKeychainErrorItemNotFound) return std::nullopt;
  return KeychainError::unhandledError(status);
}

// --- TokenStore ---

TokenStore::TokenStore(std::string account) : account_(std::move(account)) {}

// A new item is built on every call, so the service name follows the bundle identifier at that
// moment.
KeychainPasswordItem TokenStore::item() const { return KeychainPasswordItem(keychainServiceName(), account_); }

void TokenStore::saveToken(const AccessToken& token) const {
  authLog("DEBUG", "Saving access token", "saveToken(_:)", __LINE__);
  if (token.key.find(':') != std::string::npos || token.secret.find(':') != std::string::npos) {
    // "key:secret" with another ":" would never read back: keep the token that is there.
    const std::string message = "Error saving password: the token holds \":\"";
    authLog("ERROR", message, "saveToken(_:)", __LINE__);
    reportErrorEvent(message);
    return;
  }
  const auto error = item().storeValue(token.key + ":" + token.secret);
  if (!error) return;
  // The status number is included only for unhandled errors; the other kinds get the plain
  // message.
  const std::string message = error->kind == KeychainPasswordItem::KeychainError::Kind::unhandledError
                                  ? "Error saving password: Status " + std::to_string(error->status)
                                  : std::string("Error saving password");
  authLog("ERROR", message, "saveToken(_:)", __LINE__);
  reportErrorEvent(message);
}

void TokenStore::deleteToken() const {
  authLog("DEBUG", "Deleting token", "deleteToken()", __LINE__);
  const auto error = item().deleteItem();
  if (!error) return;
  // deleteItem returns only unhandled errors or nothing, so the status here always comes from the
  // keychain.
  const std::string message = "Error deleting password: Status " + std::to_string(error->status);
  authLog("ERROR", message, "deleteToken()", __LINE__);
  reportErrorEvent(message);
}

std::optional<AccessToken> TokenStore::getToken() const {
  authLog("INFO", "Loading access token", "getToken()", __LINE__);
  addInfoBreadcrumb("Loading access token");
  const auto value = item().readValue();
  if (const auto* text = std::get_if<std::string>(&value)) return decodeToken(*text);

  using Kind = KeychainPasswordItem::KeychainError::Kind;
  const auto& error = std::get<KeychainPasswordItem::KeychainError>(value);
  switch (error.kind) {
    // A missing item is logged at INFO and left as a breadcrumb; unlike the other kinds, it is not
    // sent as an error event.
    case Kind::noPassword: {
      const std::string message = "Error reading password: No password found";
      authLog("INFO", message, "getToken()", __LINE__);
      addInfoBreadcrumb(message);
      return std::nullopt;
    }
    case Kind::unexpectedPasswordData: {
      const std::string message = "Error reading password: Unexpected password data";
      authLog("ERROR", message, "getToken()", __LINE__);
      reportErrorEvent(message);
      return std::nullopt;
    }
    case Kind::unexpectedItemData: {
      const std::string message = "Error reading password: Unexpected item data";
      authLog("ERROR", message, "getToken()", __LINE__);
      reportErrorEvent(message);
      return std::nullopt;
    }
    case Kind::unhandledError: {
      const std::string message = "Error reading password: unhandled error " + std::to_string(error.status);
      authLog("ERROR", message, "getToken()", __LINE__);
      reportErrorEvent(message);
      return std::nullopt;
    }
  }
  // Reached only if error.kind holds a value outside the four listed enumerators.
  const std::string message = "Error reading password: unknown error";
  authLog("ERROR", message, "getToken()", __LINE__);
  reportErrorEvent(message);
  return std::nullopt;
}

std::optional<AccessToken> decodeToken(std::string_view text) {
  // Splits on every colon and keeps empty pieces. "a:b" gives two pieces and a token. "a:b:c"
  // gives three pieces and "ab" gives one, and both are refused. "" gives one empty piece and is
  // refused.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto colon = text.find(':', start);
    pieces.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (pieces.size() == 2) return AccessToken{std::string(pieces[0]), std::string(pieces[1])};
  authLog("ERROR", "Error decoding token", "decodeToken(_:)", __LINE__);
  reportErrorEvent("Error decoding token");
  // The shape only: the text is the token and its secret.
  authLog("DEBUG",
          "Token text has " + std::to_string(pieces.size()) + " parts and " + std::to_string(text.size()) + " bytes",
          "decodeToken(_:)", __LINE__);
  return std::nullopt;
}

}  // namespace Vexelworks
