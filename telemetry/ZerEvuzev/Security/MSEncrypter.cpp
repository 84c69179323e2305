/*
 * Encrypts and decrypts bytes and strings with AES-256 in CBC mode under one of two keys, which
 * are kept base64-encoded in the keychain and cached per encrypter. To encrypt, getCurrentKeyTag
 * picks the current tag; it rotates that tag in the user defaults when the stored expiry has
 * passed or the metadata is missing or damaged. The output is then prefixed with that tag's
 * metadata, a ':' and a fresh random IV. To decrypt, the tag is read back from that prefix; input
 * with no recognised prefix is decrypted whole under the original tag with an all-zero IV. A
 * process-wide lock serializes tag rotation and key creation.
 */
#include "telemetry/ZerEvuzev/Security/MSEncrypter.h"

#include "platform/foundation/Clock.h"
#include "platform/foundation/UTF8.h"
#include "platform/security/Crypto.h"
#include "platform/security/Keychain.h"
#include "telemetry/ZerEvuzev/Security/MSKeychainUtil.h"
#include "telemetry/ZerEvuzev/Util/MSLogger.h"
#include "telemetry/ZerEvuzev/Util/MSUtility.h"

#include <algorithm>
#include <chrono>

namespace {

// readStoredKey requires a decoded stored key to have exactly this length, and
// generateAndSaveKeyWithTag asks for this many random bytes.
constexpr std::size_t kKeyLength = vx::kAes256KeyLength;
// One AES block: decryptData takes exactly this many bytes after the separator as the IV, and
// encryptData writes exactly this many.
constexpr std::size_t kIVLength = vx::kAesBlockLength;
// decryptData splits at the first byte equal to this separator, so only what comes before it can
// be metadata.
constexpr char kMetadataSeparator = ':';

// One lock for the whole process: the current-tag check with its rotation, and the creation of a
// missing key, must not interleave between encrypters.
std::mutex& encrypterLock() {
  static std::mutex mutex;
  return mutex;
}

// Guards randomSourceSlot, because setRandomSourceForTesting may swap the source while other
// threads are encrypting.
std::mutex& randomSourceMutex() {
  static std::mutex mutex;
  return mutex;
}

// Empty until a source is set, so randomBytes falls back to vx::randomBytes.
MSEncrypter::RandomSource& randomSourceSlot() {
  static MSEncrypter::RandomSource source;
  return source;
}

// `count` random bytes, or the source's error. A source that answers a wrong length fails too.
vx::Result<vx::Bytes> randomBytes(std::size_t count) {
  // The source is copied under the lock and then called with the lock released, so a slow source
  // never blocks a concurrent swap.
  MSEncrypter::RandomSource source;
  {
    std::lock_guard lock(randomSourceMutex());
    source = randomSourceSlot();
  }
  auto bytes = source ? source(count) : vx::randomBytes(count);
  // A source that answers fewer or more bytes than asked is reported as an error rather than
  // yielding a short key or IV.
  if (bytes && bytes->size() != count) {
    return vx::Error(vx::kCryptoErrorDomain, vx::kCryptoErrorRandomUnavailable, "short random read");
  }
  return bytes;
}

}  // namespace

MSEncrypter::MSEncrypter(std::shared_ptr<MSUserDefaults> defaults) : defaults_(std::move(defaults)) {}

// Process-wide: every encrypter draws from this slot, not only the one it is called on.
void MSEncrypter::setRandomSourceForTesting(RandomSource source) {
  std::lock_guard lock(randomSourceMutex());
  randomSourceSlot() = std::move(source);
}

std::optional<std::string> MSEncrypter::encryptString(const std::string& plainText) {
  auto encrypted = encryptData(vx::Bytes(plainText.begin(), plainText.end()));
  if (!encrypted) return std::nullopt;
  // Base64 lets the binary layout travel as text; decryptString decodes it first.
  return vx::base64Encode(*encrypted);
}

std::optional<vx::Bytes> MSEncrypter::encryptData(const vx::Bytes& plainData) {
  // Fetching the tag may rotate it and write new metadata to the defaults, so this happens before
  // the key for that tag is looked up.
  const std::string keyTag = getCurrentKeyTag(*defaults_);
  const auto key = getKeyWithKeyTag(keyTag);
  if (!key) return std::nullopt;
  const auto iv = generateInitializationVector();
  if (!iv) return std::nullopt;
  auto cipher = performCryptoOperation(Operation::Encrypt, plainData, iv, *key);
  if (!cipher) return std::nullopt;
  // Layout: metadata bytes, ':', IV, cipher text. The keyed branch of decryptData parses exactly
  // this order.
  vx::Bytes result = getMetadataStringWithKeyTag(keyTag);
  result.push_back(static_cast<std::uint8_t>(kMetadataSeparator));
  result.insert(result.end(), iv->begin(), iv->end());
  result.insert(result.end(), cipher->begin(), cipher->end());
  return result;
}

std::optional<std::string> MSEncrypter::decryptString(const std::string& cipherText) {
  auto data = vx::base64Decode(cipherText);
  if (!data) {
    MSLogWarning(kMSLogTag, "Conversion of encrypted string to NSData failed.");
    return std::nullopt;
  }
  auto plain = decryptData(*data);
  if (!plain) return std::nullopt;
  // Decrypted bytes can be any binary data; only valid UTF-8 is returned as a string.
  if (!vx::utf8::isValid(*plain)) {
    MSLogWarning(kMSLogTag, "Converting decrypted NSData to NSString failed.");
    return std::nullopt;
  }
  return std::string(plain->begin(), plain->end());
}

std::optional<vx::Bytes> MSEncrypter::decryptData(const vx::Bytes& cipherData) {
  // Only the first ':' counts. Any ':' inside the IV or cipher text lies after it, so it is
  // harmless once the metadata has matched.
  const auto separator = std::find(cipherData.begin(), cipherData.end(), static_cast<std::uint8_t>(kMetadataSeparator));
  // The metadata must name one of our tags exactly as encryptData writes it. Older cipher text
  // has no metadata, and its random bytes may well hold a ":" after a few ASCII bytes; reading
  // those as metadata would make such data undecryptable.
  std::optional<std::string> keyTag;
  if (separator != cipherData.end()) {
    const std::size_t metadataLength = static_cast<std::size_t>(separator - cipherData.begin());
    if (vx::utf8::isValid(std::span(cipherData.data(), metadataLength))) {
      const vx::Bytes metadata(cipherData.begin(), separator);
      // The whole prefix must equal a known tag's metadata; a partial match leaves keyTag empty
      // and falls through to the legacy path.
      for (const char* tag : {kMSEncryptionKeyTag, kMSEncryptionKeyTagAlternate}) {
        if (metadata == getMetadataStringWithKeyTag(tag)) keyTag = tag;
      }
    }
  }
  if (keyTag) {
    // Bytes after the separator. For example, with 100 input bytes and the separator at index 20,
    // 79 bytes remain for IV and cipher text.
    const std::size_t rest = static_cast<std::size_t>(cipherData.end() - separator) - 1;
    // Too short to hold an IV: fail instead of reading past the end.
    if (rest < kIVLength) {
      MSLogError(kMSLogTag, "Error performing encryption or decryption.");
      return std::nullopt;
    }
    const auto key = getKeyWithKeyTag(*keyTag);
    if (!key) return std::nullopt;
    const vx::Bytes iv(separator + 1, separator + 1 + kIVLength);
    const vx::Bytes cipher(separator + 1 + kIVLength, cipherData.end());
    return performCryptoOperation(Operation::Decrypt, cipher, iv, *key);
  }
  // Legacy input without recognised metadata is decrypted whole under the original tag, with the
  // zero IV that performCryptoOperation substitutes.
  const auto key = getKeyWithKeyTag(kMSEncryptionKeyTag);
  if (!key) return std::nullopt;
  return performCryptoOperation(Operation::Decrypt, cipherData, std::nullopt, *key);
}

// Stored metadata reads "tag/ISO8601-expiry", as written by rotateToNewKeyTag; the result is the
// tag to encrypt with now.
std::string MSEncrypter::getCurrentKeyTag(MSUserDefaults& defaults) {
  std::lock_guard lock(encrypterLock());
  const auto stored = defaults.objectForKey(kMSEncryptionKeyMetadataKey);
  const std::string* metadata = stored ? stored->stringValue() : nullptr;
  if (metadata == nullptr) {
    rotateToNewKeyTag(kMSEncryptionKeyTagAlternate, defaults);
    return kMSEncryptionKeyTagAlternate;
  }
  const std::size_t slash = metadata->find('/');
  // When there is no '/', substr takes the whole string and expiry stays empty, which sends the
  // value to the damaged branch.
  const std::string tag = metadata->substr(0, slash);
  const auto expiry =
      slash == std::string::npos ? std::nullopt : MSUtility::dateFromISO8601(metadata->substr(slash + 1));
  const bool knownTag = tag == kMSEncryptionKeyTag || tag == kMSEncryptionKeyTagAlternate;
  if (!knownTag || !expiry) {
    // Damaged metadata: start over as on a fresh installation. Both keys stay in the keychain,
    // so nothing written before becomes unreadable.
    MSLogWarning(kMSLogTag, "Unexpected encryption key metadata; rotating to a new key tag.");
    rotateToNewKeyTag(kMSEncryptionKeyTagAlternate, defaults);
    return kMSEncryptionKeyTagAlternate;
  }
  // Expired: switch to the other tag with a fresh lifetime. The old key stays in the keychain, so
  // data it encrypted still decrypts through its metadata.
  if (vx::wallNow() > *expiry) {
    const std::string next = tag == kMSEncryptionKeyTag ? kMSEncryptionKeyTagAlternate : kMSEncryptionKeyTag;
    rotateToNewKeyTag(next, defaults);
    return next;
  }
  return tag;
}

void MSEncrypter::rotateToNewKeyTag(const std::string& keyTag, MSUserDefaults& defaults) {
  const vx::Date expiry = vx::wallNow() + std::chrono::seconds(kMSEncryptionKeyLifetimeSeconds);
  defaults.setObject(vx::Value(keyTag + "/" + MSUtility::dateToISO8601(expiry)), kMSEncryptionKeyMetadataKey);
}

std::optional<vx::Bytes> MSEncrypter::cachedKey(const std::string& keyTag) const {
  std::lock_guard lock(keysMutex_);
  // Only two slots exist: any tag other than kMSEncryptionKeyTag uses the alternate one.
  return keyTag == kMSEncryptionKeyTag ? originalKeyData_ : alternateKeyData_;
}

void MSEncrypter::cacheKey(const std::string& keyTag, const vx::Bytes& key) {
  std::lock_guard lock(keysMutex_);
  (keyTag == kMSEncryptionKeyTag ? originalKeyData_ : alternateKeyData_) = key;
}

std::optional<vx::Bytes> MSEncrypter::originalKeyData() const { return cachedKey(kMSEncryptionKeyTag); }
std::optional<vx::Bytes> MSEncrypter::alternateKeyData() const { return cachedKey(kMSEncryptionKeyTagAlternate); }

namespace {

enum class StoredKey { found, missing, failed };

// The key stored under the tag. Only "no such item" counts as missing: a keychain that is
// locked or unreachable must never lead to a new key that would replace the stored one and make
// everything encrypted under it unreadable.
StoredKey readStoredKey(const std::string& keyTag, std::optional<vx::Bytes>& key) {
  std::int32_t status = 0;
  const auto text = MSKeychainUtil::stringForKey(keyTag, &status);
  // Checked before the text, so a not-found status counts as missing whatever text came back.
  if (status == vx::kKeychainErrorItemNotFound) return StoredKey::missing;
  if (!text) {
    MSLogError(kMSLogTag, "Failed to read the encryption key from the keychain. Status: %d", status);
    return StoredKey::failed;
  }
  auto decoded = vx::base64Decode(*text);
  // A wrong-length or undecodable key counts as failed, not missing, so getKeyWithKeyTag never
  // replaces it with a new one.
  if (!decoded || decoded->size() != kKeyLength) {
    MSLogError(kMSLogTag, "The encryption key stored in the keychain is damaged.");
    return StoredKey::failed;
  }
  key = std::move(decoded.value());
  return StoredKey::found;
}

}  // namespace

// Lookup order: per-encrypter cache, then keychain, then creation under the process lock.
std::optional<vx::Bytes> MSEncrypter::getKeyWithKeyTag(const std::string& keyTag) {
  if (auto key = cachedKey(keyTag)) return key;
  std::optional<vx::Bytes> key;
  StoredKey stored = readStoredKey(keyTag, key);
  if (stored == StoredKey::missing) {
    std::lock_guard lock(encrypterLock());
    // Another thread or encrypter may have made it meanwhile.
    stored = readStoredKey(keyTag, key);
    if (stored == StoredKey::missing) key = generateAndSaveKeyWithTag(keyTag);
  }
  if (!key) return std::nullopt;
  // Only successes are cached, so after a failed read the next call asks the keychain again.
  cacheKey(keyTag, *key);
  return key;
}

std::optional<vx::Bytes> MSEncrypter::performCryptoOperation(Operation operation, const vx::Bytes& input,
                                                             const std::optional<vx::Bytes>& initializationVector,
                                                             const vx::Bytes& key) {
  // Stands in when no IV is given, which only the legacy path in decryptData does.
  const vx::Bytes zeroVector(kIVLength, 0);
  const vx::Bytes& iv = initializationVector ? *initializationVector : zeroVector;
  auto output =
      operation == Operation::Encrypt ? vx::aes256CbcEncrypt(key, iv, input) : vx::aes256CbcDecrypt(key, iv, input);
  if (!output) {
    MSLogError(kMSLogTag, "Error performing encryption or decryption.");
    return std::nullopt;
  }
  return std::move(output.value());
}

std::optional<vx::Bytes> MSEncrypter::generateAndSaveKeyWithTag(const std::string& keyTag) {
  auto key = randomBytes(kKeyLength);
  if (!key) {
    MSLogError(kMSLogTag, "Error generating encryption key. Error code: %d", static_cast<int>(key.error().code));
    return std::nullopt;
  }
  // The key is returned only after it is stored.
  if (!MSKeychainUtil::storeString(vx::base64Encode(*key), keyTag)) {
    // A key that is not kept would make everything encrypted with it unreadable later.
    MSLogError(kMSLogTag, "Failed to save the new encryption key in the keychain.");
    return std::nullopt;
  }
  return std::move(key.value());
}

std::optional<vx::Bytes> MSEncrypter::generateInitializationVector() {
  auto iv = randomBytes(kIVLength);
  if (!iv) {
    MSLogError(kMSLogTag, "Error generating initialization vector. Error code: %d", static_cast<int>(iv.error().code));
    return std::nullopt;
  }
  return std::move(iv.value());
}

// The tag plus a fixed cipher description. decryptData rebuilds this value for each known tag to
// recognise a prefix.
vx::Bytes MSEncrypter::getMetadataStringWithKeyTag(const std::string& keyTag) {
  const std::string metadata = keyTag + "/AES/CBC/PKCS7/32";
  return vx::Bytes(metadata.begin(), metadata.end());
}
