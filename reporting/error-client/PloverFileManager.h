// The on-disk store: every event is written here before it is sent, and breadcrumbs live only
// here until an event carries them. One JSON file per record, in "events" and "breadcrumbs"
// folders under <caches>/<service label>/<DSN hash>; each folder is trimmed to a maximum count by
// removing the oldest files. Below its limit a store does not list the folder: the number of
// stored events is known from the last listing and this object's own writes and removals (files
// another process adds are counted at the next listing, which each resend pass makes).
#pragma once

#include "reporting/error-client/PloverDsn.h"
#include "reporting/error-client/PloverEvent.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// A stored record as handed back: its full path and its bytes.
struct PloverStoredEntry {
  std::string path;
  std::vector<std::uint8_t> data;
};

class PloverFileManager {
 public:
  // The folder under the caches folder that holds one folder per DSN.
  static constexpr const char* kServiceFolderLabel = "io.plover";

  // Builds the paths and creates the missing folders (base, breadcrumbs, events), then removes
  // the temporaries that killed writes left in the events and breadcrumbs folders. nullptr with
  // the file system's error in the slot when a folder cannot be created.
  static std::shared_ptr<PloverFileManager> make(const PloverDsn& dsn, vx::Error* error = nullptr);
  // Removes the folder's "<name>.tmp-XXXXXX" files whose writer is gone: every write holds an
  // flock on its temporary until the rename, so a file whose lock can be taken belongs to no
  // live writer (of any process). The number removed.
  static std::size_t removeStaleTemporaries(const std::string& folder);

  void deleteAllFolders();
  // "<seconds since 1970 with six decimals>-<counter>-<UUID>.json"; oldest sorts first.
  std::string uniqueAcendingJsonName();

  std::vector<PloverStoredEntry> getAllStoredEvents();
  std::vector<PloverStoredEntry> getAllStoredBreadcrumbs();
  std::vector<PloverStoredEntry> allFilesContentInFolder(const std::string& path);
  // The bytes of one stored file; none when it cannot be read (gone meanwhile).
  std::optional<std::vector<std::uint8_t>> contentsOfFile(const std::string& path);
  void deleteAllStoredEvents();
  void deleteAllStoredBreadcrumbs();
  // File names of the folder, oldest first; empty (logged) when the folder cannot be listed.
  std::vector<std::string> allFilesInFolder(const std::string& path);
  // How many times allFilesInFolder has listed the events folder (each listing reads all of it).
  std::size_t eventFolderListings() const { return eventFolderListings_.load(); }
  // False (logged) when the file cannot be removed.
  bool removeFileAtPath(const std::string& path);

  // Serialises and writes the event, then trims the events folder. Gives the file's path; none
  // when nothing could be written (logged at error level), and nothing is trimmed then.
  std::optional<std::string> storeEvent(PloverEvent& event);
  std::optional<std::string> storeEvent(PloverEvent& event, std::size_t maxCount);
  // A fresh path in the events folder; nothing is written yet. A sender claims the path before
  // the file exists, so a resend pass that lists the folder meanwhile leaves it alone.
  std::string newEventPath();
  // Writes the event at `path` (from newEventPath) and trims the events folder. False, logged at
  // error level with the reason in the slot, when nothing could be written; nothing is trimmed
  // then, so a failed write never costs an older stored event.
  bool storeEventAtPath(PloverEvent& event, const std::string& path, vx::Error* error = nullptr);
  // Writes the breadcrumb (repaired to UTF-8), then trims the breadcrumbs folder to the smaller
  // of maxCount and maxBreadcrumbs. The file's path; none when nothing could be written (logged
  // at error level), and nothing is trimmed then.
  std::optional<std::string> storeBreadcrumb(const PloverBreadcrumb& breadcrumb);
  std::optional<std::string> storeBreadcrumb(const PloverBreadcrumb& breadcrumb, std::size_t maxCount);
  // Writes the map as compact JSON atomically when it is a valid JSON object. The file's path;
  // none when nothing was written (logged at error level).
  std::optional<std::string> storeDictionary(const vx::ValueMap& dictionary, const std::string& folder);
  // Writes the map at `path` as storeDictionary does. False, logged at error level with the
  // reason in the slot, when nothing was written.
  bool writeDictionary(const vx::ValueMap& dictionary, const std::string& path, vx::Error* error = nullptr);
  void handleFileManagerLimit(const std::string& folder, std::size_t maxCount);

  static bool createDirectoryAtPath(const std::string& path, vx::Error* error);

  std::size_t maxEvents() const { return maxEvents_; }
  void setMaxEvents(std::size_t value) { maxEvents_ = value; }
  std::size_t maxBreadcrumbs() const { return maxBreadcrumbs_; }
  void setMaxBreadcrumbs(std::size_t value) { maxBreadcrumbs_ = value; }
  const std::string& ploverPath() const { return ploverPath_; }
  const std::string& breadcrumbsPath() const { return breadcrumbsPath_; }
  const std::string& eventsPath() const { return eventsPath_; }
  std::size_t currentFileCounter() const { return currentFileCounter_; }

 private:
  PloverFileManager() = default;
  // Counts the event just written and trims the folder when it may hold more than maxCount.
  void trimEventsAfterStore(std::size_t maxCount);

  std::recursive_mutex lock_;
  // Files in the events folder as far as this object knows; none until the first listing.
  std::optional<std::size_t> storedEventCount_;
  std::atomic<std::size_t> eventFolderListings_{0};
  std::atomic<std::size_t> maxEvents_{10};
  std::atomic<std::size_t> maxBreadcrumbs_{200};
  std::string ploverPath_;
  std::string breadcrumbsPath_;
  std::string eventsPath_;
  std::atomic<std::size_t> currentFileCounter_{0};
};

// The client's breadcrumb list, kept on disk by the file manager.
class PloverBreadcrumbStore {
 public:
  explicit PloverBreadcrumbStore(std::shared_ptr<PloverFileManager> fileManager)
      : fileManager_(std::move(fileManager)) {}

  void addBreadcrumb(const PloverBreadcrumb& breadcrumb);
  // Number of readable breadcrumb files.
  std::size_t count();
  void clear();
  // {"breadcrumbs": [...]} oldest first, skipping files that do not parse; empty when none.
  vx::ValueMap serialize();

  std::size_t maxBreadcrumbs() const { return maxBreadcrumbs_; }
  void setMaxBreadcrumbs(std::size_t value) { maxBreadcrumbs_ = value; }
  const std::shared_ptr<PloverFileManager>& fileManager() const { return fileManager_; }

 private:
  std::atomic<std::size_t> maxBreadcrumbs_{50};
  std::shared_ptr<PloverFileManager> fileManager_;
};
