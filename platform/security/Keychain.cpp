/*
 * Gives callers one keychain interface that checks the service and account and then passes each
 * call to a replaceable backend. The process-wide keychain holds a forwarding backend that looks
 * up the current real backend under a mutex in state that is never destroyed. On first use that
 * backend is chosen from VX_KEYCHAIN_BACKEND. If the choice fails, an UnavailableBackend returns
 * the choice's error from every call. setSharedBackend can replace the backend at any time, and
 * the next call uses the new one. The automatic choice probes the Secret Service and falls back to
 * the file store at the default path.
 */
#include "platform/security/Keychain.h"

#include "platform/foundation/BundleConstants.h"
#include "platform/foundation/StandardPaths.h"
#include "platform/foundation/UTF8.h"
#include "platform/security/KeychainInternal.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace vx {
namespace keychain_internal {

// Every keychain error uses its status as the error code, which keychainStatus reads back.
Error makeError(std::int32_t status, std::string description, nlohmann::json userInfo) {
  return Error(kKeychainErrorDomain, status, std::move(description), std::move(userInfo));
}

}  // namespace keychain_internal

namespace {

using keychain_internal::makeError;

// Service and account travel as D-Bus strings and JSON keys: both need valid UTF-8 without NUL.
std::optional<Error> checkQuery(const std::string& service, const std::optional<std::string>& account) {
  // Checked here, before any backend runs, so each backend gets the same validation and the same
  // errors.
  if (service.empty()) return makeError(kKeychainErrorParam, "keychain service is empty");
  if (service.find('\0') != std::string::npos || !vx::utf8::isValid(service)) {
    return makeError(kKeychainErrorParam, "keychain service is not valid UTF-8 (or holds NUL)");
  }
  // An absent account passes, since it means "no account constraint" rather than an empty name.
  if (account && (account->find('\0') != std::string::npos || !vx::utf8::isValid(*account))) {
    return makeError(kKeychainErrorParam, "keychain account is not valid UTF-8 (or holds NUL)");
  }
  return std::nullopt;
}

// Stands in for a backend that could not be chosen, so the reason reaches every caller.
class UnavailableBackend final : public KeychainBackend {
 public:
  explicit UnavailableBackend(Error error) : error_(std::move(error)) {}
  std::string name() const override { return "unavailable"; }
  // The same stored error comes back for every operation, so each caller sees why no backend could
  // be chosen.
  Result<Bytes> read(const KeychainQuery&) override { return error_; }
  Result<void> add(const std::string&, const std::string&, ByteView) override { return error_; }
  Result<void> update(const KeychainQuery&, ByteView) override { return error_; }
  Result<void> remove(const KeychainQuery&) override { return error_; }

 private:
  Error error_;
};

struct SharedState {
  std::mutex mutex;
  // Null until the first call through the shared keychain; if setSharedBackend runs first, the
  // environment is never read.
  std::shared_ptr<KeychainBackend> backend;  // chosen on first use
};

SharedState& sharedState() {
  // Never destroyed: keychain calls may still run from other threads while the process exits.
  static auto* state = new SharedState();
  return *state;
}

}  // namespace

// Reads back the status that makeError stored as the code, narrowed to 32 bits.
std::int32_t keychainStatus(const Error& error) { return static_cast<std::int32_t>(error.code); }

Keychain::Keychain(std::shared_ptr<KeychainBackend> backend) : backend_(std::move(backend)) {
  if (!backend_) fatalError("Keychain created without a backend");
}

Keychain& Keychain::shared() {
  // The shared keychain carries a forwarding backend so setSharedBackend can swap the real one.
  class SharedBackend final : public KeychainBackend {
   public:
    // Each call goes through current(), so a setSharedBackend takes effect at the next call, while
    // a call already running keeps the backend pointer it got.
    std::string name() const override { return current()->name(); }
    Result<Bytes> read(const KeychainQuery& q) override { return current()->read(q); }
    Result<void> add(const std::string& s, const std::string& a, ByteView d) override {
      return current()->add(s, a, d);
    }
    Result<void> update(const KeychainQuery& q, ByteView d) override { return current()->update(q, d); }
    Result<void> remove(const KeychainQuery& q) override { return current()->remove(q); }

   private:
    // The mutex covers only the lookup and the first choice. The backend call runs after the lock
    // is released, and the returned shared_ptr keeps a replaced backend alive until that call
    // ends. Concurrent first calls wait on a single probe.
    static std::shared_ptr<KeychainBackend> current() {
      SharedState& state = sharedState();
      std::lock_guard lock(state.mutex);
      if (!state.backend) {
        auto chosen = makeKeychainBackendFromEnvironment();
        // A failed choice is stored as well, so the environment is read once and its error repeats
        // until setSharedBackend replaces it.
        state.backend = chosen.ok() ? chosen.value() : std::make_shared<UnavailableBackend>(chosen.error());
      }
      return state.backend;
    }
  };
  // Heap-allocated and never deleted, like the shared state it forwards to.
  static auto* keychain = new Keychain(std::make_shared<SharedBackend>());
  return *keychain;
}

void Keychain::setSharedBackend(std::shared_ptr<KeychainBackend> backend) {
  // Rejected so that current() can never hand out a null backend after a replacement.
  if (!backend) fatalError("Keychain::setSharedBackend needs a backend");
  SharedState& state = sharedState();
  std::lock_guard lock(state.mutex);
  state.backend = std::move(backend);
}

std::string Keychain::backendName() const { return backend_->name(); }

Result<Bytes> Keychain::read(const KeychainQuery& query) const {
  if (auto error = checkQuery(query.service, query.account)) return *error;
  return backend_->read(query);
}

Result<void> Keychain::add(const std::string& service, const std::string& account, ByteView data) const {
  if (auto error = checkQuery(service, account)) return *error;
  return backend_->add(service, account, data);
}

Result<void> Keychain::update(const KeychainQuery& query, ByteView data) const {
  if (auto error = checkQuery(query.service, query.account)) return *error;
  return backend_->update(query, data);
}

Result<void> Keychain::remove(const KeychainQuery& query) const {
  if (auto error = checkQuery(query.service, query.account)) return *error;
  return backend_->remove(query);
}

std::filesystem::path defaultKeychainFilePath() {
  std::filesystem::path folder = StandardPaths::applicationSupportPath();
  // An empty path means no home folder could be found.
  if (folder.empty()) {
    // No home folder at all: a private folder of this user still beats failing every call.
    folder = std::filesystem::temp_directory_path() / ("vx-" + std::to_string(getuid())) / VX_BUNDLE_IDENTIFIER;
  }
  return folder / "keychain.json";
}

Result<std::shared_ptr<KeychainBackend>> makeSecretServiceKeychainBackend(std::chrono::milliseconds probeTimeout,
                                                                          std::chrono::milliseconds operationTimeout) {
  return keychain_internal::probeSecretService(probeTimeout, operationTimeout, false);
}

Result<std::shared_ptr<KeychainBackend>> makeKeychainBackend(KeychainBackendKind kind) {
  switch (kind) {
    case KeychainBackendKind::file:
      return makeFileKeychainBackend(defaultKeychainFilePath());
    case KeychainBackendKind::secretService:
      return makeSecretServiceKeychainBackend();
    case KeychainBackendKind::automatic:
      break;
  }
  // The automatic choice waits at most 2 s for the probe and gives operations 30 s. Any probe
  // failure falls back to the file store, and the probe's error is dropped.
  auto secretService =
      keychain_internal::probeSecretService(std::chrono::milliseconds(2000), std::chrono::milliseconds(30000), true);
  if (secretService.ok()) return secretService;
  return makeFileKeychainBackend(defaultKeychainFilePath());
}

Result<std::shared_ptr<KeychainBackend>> makeKeychainBackendFromEnvironment() {
  const char* value = std::getenv("VX_KEYCHAIN_BACKEND");
  const std::string choice = value != nullptr ? value : "";
  // An unset variable and an empty one both mean the automatic choice.
  if (choice.empty() || choice == "auto") return makeKeychainBackend(KeychainBackendKind::automatic);
  if (choice == "file") return makeKeychainBackend(KeychainBackendKind::file);
  if (choice == "secret-service") return makeKeychainBackend(KeychainBackendKind::secretService);
  // An unknown value is an error rather than a fallback; through the shared keychain it turns into
  // an UnavailableBackend.
  return makeError(kKeychainErrorParam,
                   "VX_KEYCHAIN_BACKEND is \"" + choice + "\"; expected \"file\", \"secret-service\" or \"auto\"");
}

}  // namespace vx
