// The file store: used where no Secret Service answers (headless machines, containers) or
// where VX_KEYCHAIN_BACKEND=file asks for it. The secrets are only as safe as the user's account:
// the file is readable by its owner alone, but not encrypted.
#include "platform/security/Keychain.h"
#include "platform/security/KeychainInternal.h"
#include "platform/foundation/FileSystem.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vx {
namespace {

using keychain_internal::makeError;

// Written into "version" and required back by load(); any other value makes the file count as
// damaged.
constexpr int kFormatVersion = 1;

struct Item {
  std::string service;
  std::string account;
  Bytes data;
};

// Puts the strerror text in the description, and the path and errno in the user info.
Error ioError(const std::string& what, const std::filesystem::path& path, int error) {
  return makeError(kKeychainErrorIO, what + " " + path.string() + ": " + std::strerror(error),
                   {{"path", path.string()}, {"errno", error}});
}

Error decodeError(const std::filesystem::path& path, const std::string& reason) {
  return makeError(kKeychainErrorDecode, "keychain file " + path.string() + " is damaged: " + reason,
                   {{"path", path.string()}});
}

// A query without an account matches every account of the service. read() then returns the first
// such item in file order, while update and remove act on all of them.
bool matches(const Item& item, const KeychainQuery& query) {
  return item.service == query.service && (!query.account || item.account == *query.account);
}

// Closes on destruction. release() hands the descriptor out so that it can be closed explicitly
// and the result checked.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

class FileKeychainBackend final : public KeychainBackend {
 public:
  explicit FileKeychainBackend(std::filesystem::path file) : file_(std::move(file)) {}

  std::string name() const override { return "file"; }

  Result<Bytes> read(const KeychainQuery& query) override {
    // Reads take only the in-process mutex, not the file lock. They depend on save() replacing the
    // file by rename, so a reader sees either the whole old file or the whole new one.
    std::lock_guard lock(mutex_);
    auto items = load();
    if (!items.ok()) return items.error();
    for (const Item& item : items.value()) {
      if (matches(item, query)) return item.data;
    }
    return notFound(query);
  }

  Result<void> add(const std::string& service, const std::string& account, ByteView data) override {
    return modify([&](std::vector<Item>& items) -> Result<void> {
      for (const Item& item : items) {
        // Compares the exact account; a duplicate returns an error, and modify() then skips the
        // save.
        if (item.service == service && item.account == account) {
          return makeError(kKeychainErrorDuplicateItem, "keychain item already exists",
                           {{"service", service}, {"account", account}});
        }
      }
      // Appended, so the file keeps items in the order they were added.
      items.push_back(Item{service, account, Bytes(data.begin(), data.end())});
      return Result<void>::success();
    });
  }

  Result<void> update(const KeychainQuery& query, ByteView data) override {
    return modify([&](std::vector<Item>& items) -> Result<void> {
      bool found = false;
      for (Item& item : items) {
        if (matches(item, query)) {
          // Every match is rewritten: a query without an account sets all items of the service to
          // the same data.
          item.data.assign(data.begin(), data.end());
          found = true;
        }
      }
      if (!found) return notFound(query);
      return Result<void>::success();
    });
  }

  Result<void> remove(const KeychainQuery& query) override {
    return modify([&](std::vector<Item>& items) -> Result<void> {
      const auto removed = std::erase_if(items, [&](const Item& item) { return matches(item, query); });
      // Nothing matched, so modify() returns before save and the file is left as it was.
      if (removed == 0) return notFound(query);
      return Result<void>::success();
    });
  }

 private:
  static Error notFound(const KeychainQuery& query) {
    nlohmann::json info = {{"service", query.service}};
    // The account goes into the user info only when the query named one.
    if (query.account) info["account"] = *query.account;
    return makeError(kKeychainErrorItemNotFound, "keychain item not found", std::move(info));
  }

  // Read-modify-write under the in-process mutex and an advisory lock shared with other
  // processes, so two writers never lose each other's items.
  template <class Change>
  Result<void> modify(Change change) {
    // The steps run in this order: mutex, folder, file lock, load, change, save. Loading under the
    // lock keeps another process's write from landing between this load and this save.
    std::lock_guard lock(mutex_);
    if (auto folder = ensureFolder(); !folder.ok()) return folder.error();
    const std::filesystem::path lockPath = file_.string() + ".lock";
    // The lock lives in a separate file because save() replaces the data file by rename, and a
    // lock held on the old file would not guard the new one. O_NOFOLLOW refuses a symlink at this
    // path.
    FileDescriptor lockFile(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lockFile.get() < 0) return ioError("cannot open lock file", lockPath, errno);
    // Blocks until any other holder lets go and retries if a signal interrupts. The lock is
    // released when lockFile closes on return.
    while (::flock(lockFile.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return ioError("cannot lock", lockPath, errno);
    }
    auto items = load();
    if (!items.ok()) return items.error();  // a damaged file is left as it is, never overwritten
    // A failed change returns before save(), so the file is never written.
    if (auto changed = change(items.value()); !changed.ok()) return changed;
    return save(items.value());
  }

  Result<void> ensureFolder() const {
    const std::filesystem::path folder = file_.parent_path();
    std::error_code error;
    // Fast path: the folder already exists, so no mkdir is tried.
    if (std::filesystem::is_directory(folder, error)) return Result<void>::success();
    // Each missing level is created private (as the XDG rules ask); folders that exist keep
    // their mode, since others share them.
    std::filesystem::path partial;
    // Tries mkdir on each prefix. For /home/u/.local/share/app, the levels that exist fail with
    // EEXIST and are skipped, and only the missing ones are created with mode 0700.
    for (const auto& part : folder) {
      partial /= part;
      if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
        return ioError("cannot create folder", partial, errno);
      }
    }
    return Result<void>::success();
  }

  Result<std::vector<Item>> load() const {
    FileDescriptor fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
      // A missing file counts as an empty keychain, so the first add creates it.
      if (errno == ENOENT) return std::vector<Item>{};
      return ioError("cannot open", file_, errno);
    }
    std::string text;
    char buffer[16384];
    while (true) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return ioError("cannot read", file_, errno);
      }
      if (n == 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    // Parses without exceptions; invalid JSON comes back as a discarded value.
    const nlohmann::json root = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (root.is_discarded()) return decodeError(file_, "not JSON");
    if (!root.is_object()) return decodeError(file_, "not a JSON object");
    const auto version = root.find("version");
    // The version must be an integer equal to kFormatVersion; a float such as 1.0 fails
    // is_number_integer.
    if (version == root.end() || !version->is_number_integer() || *version != kFormatVersion) {
      return decodeError(file_, "unknown format version");
    }
    const auto list = root.find("items");
    if (list == root.end() || !list->is_array()) return decodeError(file_, "no item list");
    std::vector<Item> items;
    items.reserve(list->size());
    for (const nlohmann::json& entry : *list) {
      // One bad entry fails the whole load rather than being skipped, so modify() never rewrites a
      // file it could not read in full.
      if (!entry.is_object()) return decodeError(file_, "an item is not an object");
      const auto service = entry.find("service");
      const auto account = entry.find("account");
      const auto data = entry.find("data");
      if (service == entry.end() || !service->is_string() || account == entry.end() || !account->is_string() ||
          data == entry.end() || !data->is_string()) {
        return decodeError(file_, "an item lacks service, account or data");
      }
      // Secrets are stored as Base64 because JSON strings carry text, not arbitrary bytes.
      auto bytes = base64Decode(data->get_ref<const std::string&>());
      if (!bytes.ok()) return decodeError(file_, "an item's data is not Base64");
      items.push_back(Item{service->get<std::string>(), account->get<std::string>(), std::move(bytes).value()});
    }
    return items;
  }

  // Writes a complete new file beside the old one and renames it into place, so a crash or a
  // full disk leaves either the old file or the new one, never a mix.
  Result<void> save(const std::vector<Item>& items) const {
    nlohmann::json list = nlohmann::json::array();
    for (const Item& item : items) {
      list.push_back({{"service", item.service}, {"account", item.account}, {"data", base64Encode(item.data)}});
    }
    const nlohmann::json root = {{"version", kFormatVersion}, {"items", std::move(list)}};
    // Indent of one space. The replace handler writes invalid UTF-8 with replacement characters
    // instead of making dump throw.
    const std::string text = root.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

    const std::filesystem::path folder = file_.parent_path();
    // The temporary file goes in the same folder so that the rename stays within one filesystem.
    // mkostemp fills in the XXXXXX.
    std::string temporary = (folder / ("." + file_.filename().string() + ".XXXXXX")).string();
    // mkostemp writes the chosen name into the buffer, which is why it gets temporary.data().
    FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));  // mode 0600
    if (fd.get() < 0) return ioError("cannot create temporary file in", folder, errno);
    // Saves errno before unlink can change it, and removes the partial temporary file.
    auto fail = [&](const char* what) {
      const int error = errno;
      ::unlink(temporary.c_str());
      return ioError(what, temporary, error);
    };
    if (::fchmod(fd.get(), 0600) != 0) return fail("cannot set mode of");
    if (!writeAll(fd.get(), text)) return fail("cannot write");
    if (::fsync(fd.get()) != 0) return fail("cannot flush");
    // release() stops the destructor from closing the descriptor a second time. close is checked
    // because it can report a failed write.
    if (::close(fd.release()) != 0) return fail("cannot close");
    // rename replaces the old file in one step; readers see either the old file or the new one.
    if (::rename(temporary.c_str(), file_.c_str()) != 0) return fail("cannot rename into place");
    // Make the rename itself durable.
    FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The result is ignored because the new file is already in place.
    if (directory.get() >= 0) ::fsync(directory.get());
    return Result<void>::success();
  }

  const std::filesystem::path file_;
  std::mutex mutex_;
};

}  // namespace

// Each call makes an independent backend with its own mutex; two backends on one path are kept
// apart only by the lock file.
std::shared_ptr<KeychainBackend> makeFileKeychainBackend(std::filesystem::path file) {
  return std::make_shared<FileKeychainBackend>(std::move(file));
}

}  // namespace vx
