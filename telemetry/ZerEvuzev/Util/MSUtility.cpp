/*
 * Implements the MSUtility helpers: clock and ISO 8601 wrappers, the SDK name and version read
 * from a fixed record placed in its own section, environment probes, file operations confined to
 * the SDK folder, property validation and string helpers. Every path-component operation first
 * maps the component through resolve to a path under zerEvuzevDirectoryURL, refusing absolute
 * paths and ".." elements. The create, delete, read and list operations then take one process-wide
 * file mutex, so they never interleave with each other. Property limits and text cutting count
 * characters by UTF-8 lead bytes through utf8Length and utf8Prefix.
 */
#include "telemetry/ZerEvuzev/Util/MSUtility.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/DateFormat.h"
#include "platform/foundation/JSONLimits.h"
#include "platform/foundation/StandardPaths.h"
#include "platform/foundation/UTF8.h"
#include "platform/security/Crypto.h"
#include "telemetry/ZerEvuzev/Util/MSJson.h"
#include "telemetry/ZerEvuzev/Util/MSLogger.h"

#include <regex.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

// The SDK's name and version as a fixed record in its own data section, so that tools can read
// them from the binary without running it: one version byte, then three NUL-padded 32-byte
// texts (name, version, build).
struct MSSdkVersionRecord {
  // Format number of the record itself, 1 in the constant below.
  std::uint8_t recordVersion;
  // NUL-padded; fixedText stops at the first NUL or after 32 bytes, so a name filling all 32 bytes
  // still reads back safely.
  char name[32];
  char version[32];
  char build[32];
};
// 1 + 3 × 32 = 97: fails to compile if padding ever appears between or after the fields, since
// readers of the raw section expect this exact layout.
static_assert(sizeof(MSSdkVersionRecord) == 97);

// "used" keeps the record emitted even if the compiler sees no reads of it; the section attribute
// puts it where tools look for it.
__attribute__((section("__ms_ios"), used))
const MSSdkVersionRecord kMSSdkVersionRecord = {1, "zerevuzev.macos", "2.1.0", "1"};

namespace {

// Serializes the create, delete, read and list operations below, so one thread never reads or
// lists a file another thread is halfway through writing or removing.
std::mutex& fileMutex() {
  static std::mutex& mutex = *new std::mutex;  // never destroyed, as the SDK folder's path below
  return mutex;
}

// Copies at most size bytes and stops at the first NUL: for "2.1.0" padded to 32 bytes, strnlen
// gives 5 and the result is "2.1.0".
std::string fixedText(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

// A component that stays inside the SDK folder: relative and without "..".
std::optional<fs::path> resolve(std::string_view component) {
  // An empty component would resolve to the SDK folder itself, so it is refused; this is why
  // contentsOfDirectory gives std::nullopt for it.
  if (component.empty()) return std::nullopt;
  const fs::path relative(component);
  // Both tests apply: a path that has a root name is refused even when it is not absolute.
  if (relative.is_absolute() || relative.has_root_name()) return std::nullopt;
  // Checks each element, so "a/../../x" is refused at its first ".."; a name such as "..x" is an
  // ordinary element and passes.
  for (const auto& element : relative) {
    if (element == "..") return std::nullopt;
  }
  // zerEvuzevDirectoryURL makes the folder on its first call, so any resolved path has an existing
  // parent folder unless that creation failed.
  return MSUtility::zerEvuzevDirectoryURL() / relative;
}

// Scanning resumes after the inserted text, so a replacement that contains `what` is not replaced
// again; an empty `what` returns at once, since find would match at every position forever.
void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  std::size_t at = 0;
  while ((at = text.find(what, at)) != std::string::npos) {
    text.replace(at, what.size(), with);
    at += with.size();
  }
}

// Keeps empty parts: "a;;b" gives "a", "", "b"; an empty text gives one empty part, and a trailing
// separator adds a final empty part.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

}  // namespace

// Converts the time since the epoch to fractional milliseconds, so the clock's sub-millisecond
// precision survives in the fraction.
double MSUtility::nowInMilliseconds() {
  const auto since = vx::wallNow().time_since_epoch();
  return std::chrono::duration<double, std::milli>(since).count();
}

std::string MSUtility::dateToISO8601(vx::Date date) { return vx::DateFormat::iso8601(date, true); }

std::optional<vx::Date> MSUtility::dateFromISO8601(std::string_view text) { return vx::DateFormat::parseIso8601(text); }

std::string MSUtility::sdkName() { return fixedText(kMSSdkVersionRecord.name, sizeof kMSSdkVersionRecord.name); }

std::string MSUtility::sdkVersion() {
  return fixedText(kMSSdkVersionRecord.version, sizeof kMSSdkVersionRecord.version);
}

MSAppEnvironment MSUtility::currentAppEnvironment() { return MSAppEnvironment::Other; }

// A filesystem error (for example no permission) is caught through error_code and reads as false
// instead of throwing.
bool MSUtility::hasEmbeddedMobileProvision() {
  std::error_code error;
  return fs::exists(vx::Bundle::main().bundlePath() / "embedded.mobileprovision", error);
}

bool MSUtility::isAppStoreReceiptSandbox() { return false; }

// Computed and created once per process; if creating the folder fails, the error is only logged
// and the same path is still returned on every call.
fs::path MSUtility::zerEvuzevDirectoryURL() {
  // Never destroyed: the channel's queue may still store or read files while the process exits,
  // after function-local statics are gone.
  static const fs::path& directory = *new fs::path([] {
    // The application-support folder is made by StandardPaths (private mode for new folders).
    auto support = vx::StandardPaths::applicationSupportDirectory();
    // Falls back to applicationSupportPath when applicationSupportDirectory gives no value, so a
    // path is always produced.
    fs::path path = (support ? support.value() : vx::StandardPaths::applicationSupportPath()) / kSdkFolderName;
    // Its result is ignored here; createFileAtPathComponent makes missing parent folders again
    // itself.
    createDirectoryAtURL(path);
    return path;
  }());
  return directory;
}

std::optional<fs::path> MSUtility::createFileAtPathComponent(std::string_view component,
                                                             const std::optional<vx::Bytes>& data, bool atomically,
                                                             bool forceOverwrite) {
  // A refused component returns std::nullopt before any lock is taken or error line written.
  const auto path = resolve(component);
  if (!path) return std::nullopt;
  std::lock_guard lock(fileMutex());
  std::error_code error;
  // An existing file without forceOverwrite is returned untouched and the data is not written; an
  // error from exists counts as missing, so the file is then written.
  if (!forceOverwrite && fs::exists(*path, error)) return path;
  // Errors are ignored here; a parent that could not be made shows up as the stream failing to
  // open, which is logged below.
  fs::create_directories(path->parent_path(), error);
  // Missing data writes an empty file rather than failing.
  const vx::Bytes empty;
  const vx::Bytes& bytes = data ? *data : empty;
  // An atomic write goes to a sibling named with the process id, e.g. "logs/a.json.tmp-1234", and
  // is renamed over the target, so readers see the old or the new content, never a partial file;
  // the file mutex separates threads, the pid separates processes.
  const fs::path target = atomically ? fs::path(path->string() + ".tmp-" + std::to_string(getpid())) : *path;
  bool written = false;
  {
    // Opened in its own block so the stream is closed before the rename below.
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (out) {
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      out.flush();
      // Tested after flush, so an error raised while flushing also counts as a failed write.
      written = static_cast<bool>(out);
    }
  }
  if (written && atomically) {
    fs::rename(target, *path, error);
    written = !error;
  }
  if (!written) {
    // Removes the leftover temporary file; an error from this removal is not reported.
    if (atomically) fs::remove(target, error);
    MSLogError(kMSLogTag, "Couldn't create new file at path %s", path->c_str());
    return std::nullopt;
  }
  return path;
}

bool MSUtility::deleteItemForPathComponent(std::string_view component) {
  const auto path = resolve(component);
  if (!path) return false;
  return deleteFileAtURL(*path);
}

// Removes a file or a whole tree. A missing path makes remove_all return 0 without an error, which
// is reported as a failure with the reason "No such file or directory".
bool MSUtility::deleteFileAtURL(const fs::path& url) {
  if (url.empty()) return false;
  std::lock_guard lock(fileMutex());
  std::error_code error;
  const auto removed = fs::remove_all(url, error);
  if (error || removed == 0) {
    const std::string reason = error ? error.message() : "No such file or directory";
    MSLogDebug(kMSLogTag, "Couldn't remove item at %s: %s", url.c_str(), reason.c_str());
    return false;
  }
  return true;
}

std::optional<fs::path> MSUtility::createDirectoryForPathComponent(std::string_view component) {
  const auto path = resolve(component);
  if (!path) return std::nullopt;
  std::lock_guard lock(fileMutex());
  // Runs with the file mutex held; createDirectoryAtURL takes no lock itself, so this nesting
  // cannot deadlock.
  if (!createDirectoryAtURL(*path)) return std::nullopt;
  return path;
}

std::optional<vx::Bytes> MSUtility::loadDataForPathComponent(std::string_view component) {
  const auto path = resolve(component);
  if (!path) return std::nullopt;
  std::lock_guard lock(fileMutex());
  std::ifstream in(*path, std::ios::binary);
  // A missing or unopenable file gives std::nullopt, not empty bytes; an existing empty file gives
  // empty bytes.
  if (!in) return std::nullopt;
  // The extra parentheses around the first argument keep this line from parsing as a function
  // declaration.
  vx::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file sets eof, which is expected here, so only bad() counts as a read
  // failure.
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::optional<std::vector<fs::path>> MSUtility::contentsOfDirectory(std::string_view component) {
  const auto path = resolve(component);
  if (!path) return std::nullopt;
  std::lock_guard lock(fileMutex());
  std::error_code error;
  std::vector<fs::path> entries;
  fs::directory_iterator it(*path, error);
  // increment(error) ends the loop at the first error instead of throwing; entries gathered before
  // it are then dropped.
  for (; !error && it != fs::directory_iterator(); it.increment(error)) entries.push_back(it->path());
  if (error) {
    const std::string text(component);
    MSLogDebug(kMSLogTag, "Couldn't get files in the directory \"%s\": %s", text.c_str(), error.message().c_str());
    return std::nullopt;
  }
  // directory_iterator gives no particular order, so entries are sorted by path to give callers a
  // stable order.
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Takes no file mutex; a refused component and an error from exists both answer false.
bool MSUtility::fileExistsForPathComponent(std::string_view component) {
  const auto path = resolve(component);
  std::error_code error;
  return path && fs::exists(*path, error);
}

std::optional<fs::path> MSUtility::fullURLForPathComponent(std::string_view component) { return resolve(component); }

bool MSUtility::createDirectoryAtURL(const fs::path& url) {
  if (url.empty()) return false;
  std::error_code error;
  fs::create_directories(url, error);
  // is_directory confirms the outcome, which also catches a path that exists but is not a folder.
  if (error || !fs::is_directory(url)) {
    const std::string reason = error ? error.message() : "Not a directory";
    MSLogError(kMSLogTag, "Couldn't create directory at %s: %s", url.c_str(), reason.c_str());
    return false;
  }
  // Success is decided by disableBackupForDirectoryURL, which only re-checks that the folder
  // exists.
  return disableBackupForDirectoryURL(url);
}

bool MSUtility::disableBackupForDirectoryURL(const fs::path& url) {
  std::error_code error;
  if (url.empty() || !fs::is_directory(url, error)) {
    MSLogError(kMSLogTag, "Error excluding %s from iCloud backup %s", url.c_str(),
               error ? error.message().c_str() : "Not a directory");
    return false;
  }
  return true;
}

MSApplicationState MSUtility::applicationState() {
  // Any executable path containing ".appex/" counts, e.g. "/x/Share.appex/Contents/MacOS/Share"
  // gives Extension.
  if (vx::Bundle::main().executablePath().string().find(".appex/") != std::string::npos) {
    return MSApplicationState::Extension;
  }
  return MSApplicationState::Active;
}

namespace {

// Shared by validateProperties and propertiesPassValidationUnchanged, so the check and the
// correction use the same limits.
constexpr std::size_t kMaxProperties = 20;
constexpr std::size_t kMaxPropertyLength = 125;

}  // namespace

MSStringDictionary MSUtility::validateProperties(const vx::ValueMap& properties, const std::string& logName,
                                                 const std::string& type) {
  MSStringDictionary result;
  for (const auto& property : properties) {
    // Named references, not a structured binding: the log macros capture them in a lambda.
    const auto& key = property.first;
    const auto& value = property.second;
    // Once 20 entries are kept, the next property of any kind ends the loop with one warning, even
    // one that would have been skipped.
    if (result.size() >= kMaxProperties) {
      MSLogWarning(kMSLogTag, "%s '%s' : properties cannot contain more than %d items. Skipping other properties.",
                   type.c_str(), logName.c_str(), static_cast<int>(kMaxProperties));
      break;
    }
    const std::string* text = value.stringValue();
    // Non-string values are skipped silently and before the key test, so a non-string value under
    // an empty key gives no warning.
    if (text == nullptr) continue;
    if (key.empty()) {
      MSLogWarning(kMSLogTag, "%s '%s' : a property key cannot be null or empty. Property will be skipped.",
                   type.c_str(), logName.c_str());
      continue;
    }
    std::string validKey = key;
    if (MSUtility::utf8Length(key) > kMaxPropertyLength) {
      MSLogWarning(kMSLogTag,
                   "%s '%s' : property %s : property key length cannot be longer than %d characters. "
                   "Property key will be truncated.",
                   type.c_str(), logName.c_str(), key.c_str(), static_cast<int>(kMaxPropertyLength));
      // Cut to 125 characters by lead bytes, never inside a multibyte sequence.
      validKey = MSUtility::utf8Prefix(key, kMaxPropertyLength);
    }
    std::string validValue = *text;
    if (MSUtility::utf8Length(validValue) > kMaxPropertyLength) {
      MSLogWarning(kMSLogTag,
                   "%s '%s' : property '%s' : property value cannot be longer than %d characters. "
                   "Property value will be truncated.",
                   type.c_str(), logName.c_str(), validKey.c_str(), static_cast<int>(kMaxPropertyLength));
      validValue = MSUtility::utf8Prefix(validValue, kMaxPropertyLength);
    }
    // Two long keys that become equal after cutting collapse into one entry, the later one in map
    // order winning.
    result[validKey] = std::move(validValue);
  }
  return result;
}

// Mirrors validateProperties for an all-string dictionary: more than 20 entries, an empty key, or
// a key or value over 125 characters means validation would change it.
bool MSUtility::propertiesPassValidationUnchanged(const MSStringDictionary& properties) {
  if (properties.size() > kMaxProperties) return false;
  return std::all_of(properties.begin(), properties.end(), [](const auto& property) {
    return !property.first.empty() && MSUtility::utf8Length(property.first) <= kMaxPropertyLength &&
           MSUtility::utf8Length(property.second) <= kMaxPropertyLength;
  });
}

std::string MSUtility::sha256(std::string_view text) { return vx::sha256Hex(text); }

// Takes the first non-empty part without "target=", with every "appsecret=" removed, so a bare
// secret without the prefix counts too: "appsecret=abc;target=xyz" gives "abc", while "target=xyz"
// alone gives std::nullopt.
std::optional<std::string> MSUtility::appSecretFrom(std::string_view credentials) {
  for (std::string part : split(credentials, ';')) {
    if (part.find("target=") != std::string::npos) continue;
    replaceAll(part, "appsecret=", "");
    if (!part.empty()) return part;
  }
  return std::nullopt;
}

// The first part containing "target=", with that text removed: "appsecret=abc;target=xyz" gives
// "xyz"; a part that is only "target=" becomes empty and the search goes on.
std::optional<std::string> MSUtility::transmissionTargetTokenFrom(std::string_view credentials) {
  for (std::string part : split(credentials, ';')) {
    if (part.find("target=") == std::string::npos) continue;
    replaceAll(part, "target=", "");
    if (!part.empty()) return part;
  }
  return std::nullopt;
}

std::optional<std::string> MSUtility::targetKeyFromTargetToken(std::string_view token) {
  // Without a dash find returns npos and substr takes the whole token: "abc-def" gives "abc",
  // "abc" gives "abc", and "-def" gives an empty key, hence std::nullopt.
  const std::string_view key = token.substr(0, token.find('-'));
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

std::optional<std::string> MSUtility::iKeyFromTargetToken(std::string_view token) {
  const auto key = targetKeyFromTargetToken(token);
  if (!key) return std::nullopt;
  // "abc-def" gives "o:abc"; a token with an empty key gives std::nullopt.
  return "o:" + *key;
}

std::optional<std::string> MSUtility::prettyPrintJson(const std::optional<vx::Bytes>& data) {
  if (!data) return std::nullopt;
  // Views the bytes as text without copying; the text overload decides what comes back.
  return prettyPrintJson(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
}

std::optional<std::string> MSUtility::prettyPrintJson(std::string_view text) {
  // A reply nested deeper than any real one is printed as received: parsing and writing it
  // would recurse once per level.
  if (!vx::jsonNestingWithin(text)) {
    MSLogWarning(kMSLogTag, "JSON nests deeper than %zu levels; printed as received", vx::kMaxJSONNesting);
    // Unparsed text is still returned only when it is valid UTF-8; otherwise std::nullopt.
    if (!vx::utf8::isValid(text)) return std::nullopt;
    return std::string(text);
  }
  // Parsed without exceptions: a parse failure shows up through is_discarded below.
  const MSJson json = MSJson::parse(text, nullptr, false);
  if (json.is_discarded()) {
    if (!vx::utf8::isValid(text)) return std::nullopt;
    return std::string(text);
  }
  // The writer gives an empty result when it fails; the raw text is then the fallback, exactly as
  // for a parse failure.
  auto pretty = MSJsonWriter::write(json, true);
  if (pretty) return std::move(pretty.value());
  if (!vx::utf8::isValid(text)) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> MSUtility::obfuscateString(const std::optional<std::string>& text,
                                                      const std::string& pattern, const std::string& replacement) {
  if (!text) return std::nullopt;
  regex_t regex;
  // POSIX extended syntax, matched without regard to letter case.
  const int status = regcomp(&regex, pattern.c_str(), REG_EXTENDED | REG_ICASE);
  if (status != 0) {
    char reason[256];
    // regerror writes at most 256 bytes, cutting a longer message.
    regerror(status, &regex, reason, sizeof reason);
    MSLogError(kMSLogTag, "Couldn't create regular expression with pattern\"%s\": %s", pattern.c_str(), reason);
    return std::nullopt;
  }
  std::string result;
  const std::string& input = *text;
  std::size_t offset = 0;
  // Room for the whole match and nine groups, matching the single-digit $0..$9 references in the
  // replacement.
  regmatch_t groups[10];
  while (offset <= input.size()) {
    // After the first step each search starts mid-string, so REG_NOTBOL stops "^" from matching
    // again there.
    const int flags = offset > 0 ? REG_NOTBOL : 0;
    if (regexec(&regex, input.c_str() + offset, 10, groups, flags) != 0) break;
    const auto start = static_cast<std::size_t>(groups[0].rm_so);
    const auto end = static_cast<std::size_t>(groups[0].rm_eo);
    // Copies the unmatched text before the match; the match offsets are relative to offset, so
    // start is also the number of characters to copy.
    result.append(input, offset, start);
    for (std::size_t i = 0; i < replacement.size(); ++i) {
      const char c = replacement[i];
      // A backslash copies the next replacement character literally, so "\$" gives "$"; a lone
      // trailing backslash is copied as itself.
      if (c == '\\' && i + 1 < replacement.size()) {
        result += replacement[++i];
      } else if (c == '$' && i + 1 < replacement.size() && replacement[i + 1] >= '0' && replacement[i + 1] <= '9') {
        // $N appends group N's text; a group that took no part in the match (rm_so -1) adds
        // nothing. Pattern "(key=)[a-z]+" on "key=abc" with "$1***" gives "key=***".
        const int group = replacement[++i] - '0';
        if (groups[group].rm_so >= 0) {
          result.append(input, offset + static_cast<std::size_t>(groups[group].rm_so),
                        static_cast<std::size_t>(groups[group].rm_eo - groups[group].rm_so));
        }
      } else {
        result += c;
      }
    }
    // Pattern "x*" with replacement "-" on "ab": empty match at 0 gives "-a", offset 1; then "-b",
    // offset 2; then an empty match at the end gives "-", offset 3, which ends the loop with
    // "-a-b-".
    if (end == start) {
      // An empty match: keep the next character and move on, so the loop always advances.
      if (offset + end < input.size()) result += input[offset + end];
      offset += end + 1;
    } else {
      offset += end;
    }
  }
  // Appends the text after the last match, or the whole text when nothing matched.
  if (offset < input.size()) result.append(input, offset, std::string::npos);
  regfree(&regex);
  return result;
}

// Counts every byte that is not 10xxxxxx: "héllo" is 6 bytes, "é" being 0xC3 0xA9, and counts 5.
std::size_t MSUtility::utf8Length(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

// Cuts at the lead byte of character number characters + 1, so its continuation bytes stay with
// it: utf8Prefix("héllo", 2) gives "hé" (3 bytes). Text with no more characters than asked comes
// back whole.
std::string MSUtility::utf8Prefix(const std::string& text, std::size_t characters) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == characters) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}
