#include "reporting/error-client/PloverFileManager.h"

#include "platform/foundation/FileSystem.h"
#include "platform/foundation/StandardPaths.h"
#include "platform/foundation/UTF8.h"
#include "platform/foundation/UUID.h"
#include "reporting/error-client/PloverError.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace {

// The case-insensitive order of the listing, without a lower-case copy of either name: a large
// folder's sort makes many comparisons.
bool caseInsensitiveLess(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

constexpr const char* kTemporaryMarker = ".tmp-";

bool isTemporaryName(const std::string& name) { return name.find(kTemporaryMarker) != std::string::npos; }

// Writes `bytes` to a temporary beside `path`, then renames it over `path`: a reader, or the next
// launch after a crash, never sees half a record. The shared helper holds the temporary under an
// flock until the rename, so the sweep at start (removeStaleTemporaries) tells a live writer's
// file from a killed writer's. The folders are swept at start rather than per new record name. No
// disk flush: it would cost milliseconds per event on the caller's thread.
vx::Result<void> writeRecordAtomically(const std::string& path, std::string_view bytes) {
  return vx::writeFileAtomically(path, bytes, 0600, vx::WriteDurability::unsynced, "vx.FileSystem",
                                 vx::LeftoverSweep::byCaller);
}

}  // namespace

bool PloverFileManager::createDirectoryAtPath(const std::string& path, vx::Error* error) {
  std::error_code code;
  fs::create_directories(path, code);
  if (code) {
    if (error != nullptr) {
      *error = vx::Error("NSCocoaErrorDomain", code.value(), "Couldn't create folder " + path + ": " + code.message(),
                         nlohmann::json{{"NSFilePath", path}});
    }
    return false;
  }
  return true;
}

std::shared_ptr<PloverFileManager> PloverFileManager::make(const PloverDsn& dsn, vx::Error* error) {
  auto caches = vx::StandardPaths::cachesDirectory();
  if (!caches.ok()) {
    if (error != nullptr) *error = caches.error();
    return nullptr;
  }
  std::shared_ptr<PloverFileManager> manager(new PloverFileManager());
  manager->ploverPath_ = (caches.value() / kServiceFolderLabel / dsn.getHash()).string();
  manager->breadcrumbsPath_ = (fs::path(manager->ploverPath_) / "breadcrumbs").string();
  manager->eventsPath_ = (fs::path(manager->ploverPath_) / "events").string();
  for (const auto* path : {&manager->ploverPath_, &manager->breadcrumbsPath_, &manager->eventsPath_}) {
    if (!createDirectoryAtPath(*path, error)) return nullptr;
  }
  for (const auto* path : {&manager->eventsPath_, &manager->breadcrumbsPath_}) removeStaleTemporaries(*path);
  return manager;
}

std::size_t PloverFileManager::removeStaleTemporaries(const std::string& folder) {
  const std::size_t removed = vx::removeStaleTemporaries(folder);
  if (removed > 0) {
    PloverLog::logWithMessage("Removed " + std::to_string(removed) + " unfinished write(s) from <" +
                                  fs::path(folder).filename().string() + ">",
                              kPloverLogLevelDebug);
  }
  return removed;
}

void PloverFileManager::deleteAllFolders() {
  std::lock_guard lock(lock_);
  storedEventCount_.reset();
  std::error_code ignored;
  fs::remove_all(breadcrumbsPath_, ignored);
  fs::remove_all(eventsPath_, ignored);
  fs::remove_all(ploverPath_, ignored);
}

std::string PloverFileManager::uniqueAcendingJsonName() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const double seconds = std::chrono::duration<double>(now).count();
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%f", seconds);
  const std::size_t counter = currentFileCounter_++;
  return std::string(stamp) + "-" + std::to_string(counter) + "-" + vx::UUID::make().uuidString() + ".json";
}

std::vector<PloverStoredEntry> PloverFileManager::getAllStoredEvents() { return allFilesContentInFolder(eventsPath_); }

std::vector<PloverStoredEntry> PloverFileManager::getAllStoredBreadcrumbs() {
  return allFilesContentInFolder(breadcrumbsPath_);
}

std::vector<PloverStoredEntry> PloverFileManager::allFilesContentInFolder(const std::string& path) {
  std::lock_guard lock(lock_);
  std::vector<PloverStoredEntry> entries;
  for (const auto& name : allFilesInFolder(path)) {
    const std::string full = (fs::path(path) / name).string();
    if (auto data = contentsOfFile(full)) entries.push_back({full, std::move(*data)});
  }
  return entries;
}

// Not under the lock: every record appears whole (renamed into place) and a removal meanwhile
// only makes the read fail.
std::optional<std::vector<std::uint8_t>> PloverFileManager::contentsOfFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

void PloverFileManager::deleteAllStoredEvents() {
  for (const auto& name : allFilesInFolder(eventsPath_)) {
    removeFileAtPath((fs::path(eventsPath_) / name).string());
  }
}

void PloverFileManager::deleteAllStoredBreadcrumbs() {
  for (const auto& name : allFilesInFolder(breadcrumbsPath_)) {
    removeFileAtPath((fs::path(breadcrumbsPath_) / name).string());
  }
}

std::vector<std::string> PloverFileManager::allFilesInFolder(const std::string& path) {
  // Under the lock, so the events count taken from the listing agrees with this process's own
  // writes and removals.
  std::lock_guard lock(lock_);
  if (path == eventsPath_) ++eventFolderListings_;
  std::vector<std::string> names;
  std::error_code code;
  for (fs::directory_iterator it(path, code), end; !code && it != end; it.increment(code)) {
    const auto name = it->path().filename().string();
    // Temporaries of a write in progress ("<name>.tmp-XXXXXX") are not records.
    if (isTemporaryName(name)) continue;
    names.push_back(name);
  }
  if (code) {
    PloverLog::logWithMessage("Couldn't load files in folder " + path + ": " + code.message(), kPloverLogLevelError);
    return {};
  }
  std::sort(names.begin(), names.end(), caseInsensitiveLess);
  if (path == eventsPath_) storedEventCount_ = names.size();
  return names;
}

bool PloverFileManager::removeFileAtPath(const std::string& path) {
  std::lock_guard lock(lock_);
  std::error_code code;
  if (!fs::remove(path, code)) {
    if (!code) code = std::make_error_code(std::errc::no_such_file_or_directory);
    PloverLog::logWithMessage("Couldn't delete file " + path + ": " + code.message(), kPloverLogLevelError);
    return false;
  }
  if (storedEventCount_ && *storedEventCount_ > 0 && fs::path(path).parent_path() == fs::path(eventsPath_)) {
    --*storedEventCount_;
  }
  return true;
}

void PloverFileManager::trimEventsAfterStore(std::size_t maxCount) {
  if (storedEventCount_) ++*storedEventCount_;
  // The folder is listed only when the count says the store may have passed the limit (or is not
  // known yet): what is removed is then chosen from the folder as it is on disk.
  if (!storedEventCount_ || *storedEventCount_ > maxCount) handleFileManagerLimit(eventsPath_, maxCount);
}

std::optional<std::string> PloverFileManager::storeEvent(PloverEvent& event) { return storeEvent(event, maxEvents_); }

std::optional<std::string> PloverFileManager::storeEvent(PloverEvent& event, std::size_t maxCount) {
  std::lock_guard lock(lock_);
  const std::string path = newEventPath();
  if (!writeDictionary(event.serialize(), path)) return std::nullopt;
  trimEventsAfterStore(maxCount);
  return path;
}

std::string PloverFileManager::newEventPath() { return (fs::path(eventsPath_) / uniqueAcendingJsonName()).string(); }

bool PloverFileManager::storeEventAtPath(PloverEvent& event, const std::string& path, vx::Error* error) {
  std::lock_guard lock(lock_);
  if (!writeDictionary(event.serialize(), path, error)) return false;
  trimEventsAfterStore(maxEvents_);
  return true;
}

std::optional<std::string> PloverFileManager::storeBreadcrumb(const PloverBreadcrumb& breadcrumb) {
  return storeBreadcrumb(breadcrumb, maxBreadcrumbs_);
}

std::optional<std::string> PloverFileManager::storeBreadcrumb(const PloverBreadcrumb& breadcrumb,
                                                              std::size_t maxCount) {
  std::lock_guard lock(lock_);
  // A breadcrumb often quotes outside text (a file name is bytes on Linux): repaired rather than
  // refused, so it neither goes missing nor stops the events that carry it.
  auto path = storeDictionary(vx::utf8::sanitizedMap(breadcrumb.serialize()), breadcrumbsPath_);
  // Trimmed only for a breadcrumb that took its place: a failed write costs no older one.
  if (path) handleFileManagerLimit(breadcrumbsPath_, std::min<std::size_t>(maxCount, maxBreadcrumbs_));
  return path;
}

std::optional<std::string> PloverFileManager::storeDictionary(const vx::ValueMap& dictionary,
                                                              const std::string& folder) {
  std::string path = (fs::path(folder) / uniqueAcendingJsonName()).string();
  if (!writeDictionary(dictionary, path)) return std::nullopt;
  return path;
}

bool PloverFileManager::writeDictionary(const vx::ValueMap& dictionary, const std::string& path, vx::Error* error) {
  std::lock_guard lock(lock_);
  PloverLog::logWithMessage("Writing to file: " + path, kPloverLogLevelDebug);
  const vx::Value value(dictionary);
  if (!PloverIsValidJSONObject(value)) {
    PloverLog::logWithMessage("Invalid JSON, failed to write file " + path, kPloverLogLevelError);
    return fillError(error, kPloverErrorDomain, kPloverErrorJsonConversionError, "Event cannot be converted to JSON");
  }
  auto written = writeRecordAtomically(path, value.toOrderedJson().dump());
  if (!written.ok()) {
    const std::string text = "Couldn't write file " + path + ": " + written.error().description;
    PloverLog::logWithMessage(text, kPloverLogLevelError);
    return fillError(error, kPloverErrorDomain, kPloverErrorStorageError, text);
  }
  return true;
}

void PloverFileManager::handleFileManagerLimit(const std::string& folder, std::size_t maxCount) {
  std::lock_guard lock(lock_);
  const auto names = allFilesInFolder(folder);
  if (names.size() <= maxCount) return;
  const std::size_t excess = names.size() - maxCount;
  for (std::size_t i = 0; i < excess; ++i) removeFileAtPath((fs::path(folder) / names[i]).string());
  PloverLog::logWithMessage(
      "Removed " + std::to_string(excess) + " file(s) from <" + fs::path(folder).filename().string() + ">",
      kPloverLogLevelDebug);
}

// --- breadcrumbs ---

void PloverBreadcrumbStore::addBreadcrumb(const PloverBreadcrumb& breadcrumb) {
  PloverLog::logWithMessage("Add breadcrumb: " + breadcrumb.description(), kPloverLogLevelDebug);
  fileManager_->storeBreadcrumb(breadcrumb, maxBreadcrumbs_);
}

std::size_t PloverBreadcrumbStore::count() { return fileManager_->getAllStoredBreadcrumbs().size(); }

void PloverBreadcrumbStore::clear() { fileManager_->deleteAllStoredBreadcrumbs(); }

vx::ValueMap PloverBreadcrumbStore::serialize() {
  vx::ValueArray crumbs;
  for (const auto& entry : fileManager_->getAllStoredBreadcrumbs()) {
    auto json = nlohmann::ordered_json::parse(entry.data.begin(), entry.data.end(), nullptr, false);
    if (json.is_discarded()) continue;
    crumbs.push_back(vx::Value::fromJson(json));
  }
  if (crumbs.empty()) return {};
  return vx::ValueMap{{"breadcrumbs", std::move(crumbs)}};
}
