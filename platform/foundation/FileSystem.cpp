#include "platform/foundation/FileSystem.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vx {
namespace {

Error systemError(const char* domain, const char* step, const std::filesystem::path& path, int error) {
  return Error(domain, error, std::string(step) + " failed for " + path.string() + ": " + std::strerror(error),
               {{"path", path.string()}, {"errno", error}});
}

constexpr std::string_view kTemporaryMarker = ".tmp-";
constexpr std::size_t kTemporaryTagLength = 6;

bool isLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// True when `name` is "<target name>.tmp-" and six letters or digits, the target name (not empty)
// then in `target`.
bool isTemporaryName(std::string_view name, std::string_view& target) {
  const std::size_t ending = kTemporaryMarker.size() + kTemporaryTagLength;
  if (name.size() <= ending) return false;
  const std::size_t marker = name.size() - ending;
  if (name.substr(marker, kTemporaryMarker.size()) != kTemporaryMarker) return false;
  for (const char c : name.substr(marker + kTemporaryMarker.size())) {
    if (!isLetterOrDigit(c)) return false;
  }
  target = name.substr(0, marker);
  return true;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes the temporary at `path` when it is a regular file of this user whose lock can be taken:
// its writer is gone (the lock ends with the process). Removed only while the name still means
// the file that was locked (a rename into place or another sweep may have come first).
bool removeIfStale(const std::string& path) {
  struct stat byPath {};
  if (::lstat(path.c_str(), &byPath) != 0 || !S_ISREG(byPath.st_mode) || byPath.st_uid != ::geteuid()) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat byFd {};
  const bool removed = ::fstat(fd, &byFd) == 0 && sameFile(byFd, byPath) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                       ::lstat(path.c_str(), &byPath) == 0 && sameFile(byFd, byPath) && ::unlink(path.c_str()) == 0;
  ::close(fd);
  return removed;
}

// The stale temporaries in `folder`, of the target named `target` or (empty) of any.
std::size_t sweepFolder(const std::filesystem::path& folder, std::string_view target) {
  std::vector<std::string> temporaries;
  std::error_code code;
  for (std::filesystem::directory_iterator it(folder, code), end; !code && it != end; it.increment(code)) {
    const auto name = it->path().filename().string();
    std::string_view named;
    if (isTemporaryName(name, named) && (target.empty() || named == target)) temporaries.push_back(it->path().string());
  }
  std::size_t removed = 0;
  for (const auto& path : temporaries) removed += removeIfStale(path) ? 1 : 0;
  return removed;
}

// True the first time this process writes `path` (as spelled). The set lives for the whole
// process, since settings are written through at exit, after static objects may be gone.
bool isFirstWrite(const std::filesystem::path& path) {
  static auto* mutex = new std::mutex;
  static auto* written = new std::unordered_set<std::string>;
  std::lock_guard lock(*mutex);
  return written->insert(path.string()).second;
}

// Creates `path` + ".tmp-" + six random letters or digits, owner-only, closed on exec so that a
// program another thread starts meanwhile does not hold it open. Opened with open() rather than
// mkstemp(), whose descriptor the race checker cannot see being made.
int createTemporaryBeside(const std::filesystem::path& path, std::string& temporary) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kLetters) - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = path.string() + std::string(kTemporaryMarker);
    for (std::size_t i = 0; i < kTemporaryTagLength; ++i) temporary += kLetters[pick(random)];
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;  // errno is EEXIST
}

}  // namespace

bool writeAll(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {  // a write that takes nothing would loop for ever
      errno = EIO;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

Result<void> writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode,
                                 WriteDurability durability, const char* domain, LeftoverSweep sweep) {
  if (sweep == LeftoverSweep::firstWrite && isFirstWrite(path)) removeStaleTemporariesOf(path);
  const bool synced = durability == WriteDurability::synced;
  for (int attempt = 0;; ++attempt) {
    std::string temporary;
    const int fd = createTemporaryBeside(path, temporary);
    if (fd < 0) return systemError(domain, "Creating a temporary file", path, errno);
    auto fail = [&](const char* step) -> Result<void> {
      const int error = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return systemError(domain, step, path, error);
    };
    // Held until the rename. A file system without flock writes unlocked: a sweep, which needs
    // the lock too, never removes anything there.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    // A sweep may have taken the file in the moment between its creation and the lock: it is
    // gone then, and the write starts again under a new name.
    struct stat byFd {};
    struct stat byPath {};
    if (::fstat(fd, &byFd) != 0) return fail("Reading the temporary file's status");
    if (::lstat(temporary.c_str(), &byPath) != 0 || !sameFile(byFd, byPath)) {
      ::close(fd);
      if (attempt < 8) continue;
      return systemError(domain, "Creating a temporary file", path, ENOENT);
    }
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("Setting the mode");
    if (!writeAll(fd, bytes)) return fail("Writing");
    if (synced && ::fsync(fd) != 0) return fail("Syncing");
    // Renamed before the descriptor (and so the lock) is let go. Once renamed the file is in
    // place, so it counts as written whatever the close says.
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail("Renaming");
    ::close(fd);
    if (!synced) return Result<void>::success();
    // Make the rename itself durable.
    const auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
      ::fsync(dirFd);
      ::close(dirFd);
    }
    return Result<void>::success();
  }
}

std::size_t removeStaleTemporariesOf(const std::filesystem::path& target) {
  const auto name = target.filename().string();
  if (name.empty()) return 0;
  return sweepFolder(target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path(), name);
}

std::size_t removeStaleTemporaries(const std::filesystem::path& folder) { return sweepFolder(folder, {}); }

unsigned fileCreationMask() {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 022;
  char buffer[4096];
  std::size_t length = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer + length, sizeof buffer - 1 - length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    length += static_cast<std::size_t>(n);
    if (length == sizeof buffer - 1) break;
  }
  ::close(fd);
  const std::string_view text(buffer, length);
  const auto at = text.find("\nUmask:");
  if (at == std::string_view::npos) return 022;
  unsigned mask = 0;
  std::size_t digits = 0;
  for (std::size_t i = at + 8; i < text.size() && text[i] != '\n'; ++i) {
    if (text[i] == ' ' || text[i] == '\t') continue;
    if (text[i] < '0' || text[i] > '7' || ++digits > 4) return 022;
    mask = mask * 8 + static_cast<unsigned>(text[i] - '0');
  }
  return digits == 0 ? 022 : mask & 0777;
}

}  // namespace vx
