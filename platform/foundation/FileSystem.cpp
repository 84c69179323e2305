#include "platform/foundation/FileSystem.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

namespace vx {
namespace {

Error systemError(const char* domain, const char* step, const std::filesystem::path& path, int error) {
  return Error(domain, error, std::string(step) + " failed for " + path.string() + ": " + std::strerror(error),
               {{"path", path.string()}, {"errno", error}});
}

// Creates `path` + ".tmp-" + six random letters or digits, owner-only, closed on exec so that a
// program another thread starts meanwhile does not hold it open. Opened with open() rather than
// mkstemp(), whose descriptor the race checker cannot see being made.
int createTemporaryBeside(const std::filesystem::path& path, std::string& temporary) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kLetters) - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = path.string() + ".tmp-";
    for (int i = 0; i < 6; ++i) temporary += kLetters[pick(random)];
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
                                 WriteDurability durability, const char* domain) {
  const bool synced = durability == WriteDurability::synced;
  std::string temporary;
  const int fd = createTemporaryBeside(path, temporary);
  if (fd < 0) return systemError(domain, "Creating a temporary file", path, errno);
  auto fail = [&](const char* step) -> Result<void> {
    const int error = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    return systemError(domain, step, path, error);
  };
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("Setting the mode");
  if (!writeAll(fd, bytes)) return fail("Writing");
  if (synced && ::fsync(fd) != 0) return fail("Syncing");
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return systemError(domain, "Closing", path, error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return systemError(domain, "Renaming", path, error);
  }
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
