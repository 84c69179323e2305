// A write through writeFileAtomically stopped part way, on purpose, in a second process: the
// state a kill -9 in the middle of a write leaves, reached without guessing when to send it.
//
// The child lowers its file size limit; the write of a larger file then gets SIGXFSZ, whose
// handler says so with a byte on the `said` pipe and waits (the temporary stays locked meanwhile)
// for a byte on the `go` pipe. Then it lifts the limit and returns: that write fails (EFBIG), the
// helper removes its temporary, and the writer's next write succeeds.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace vx::test {

// Larger than the limit below, so each write of it stops part way.
constexpr std::size_t kStuckWriteSize = 1u << 20;

inline int& stuckSaid() {
  static int fd = -1;
  return fd;
}
inline int& stuckGo() {
  static int fd = -1;
  return fd;
}
inline rlim_t& stuckHardLimit() {
  static rlim_t limit = RLIM_INFINITY;
  return limit;
}

inline void onFileTooLarge(int) {
  const char byte = 1;
  (void)!::write(stuckSaid(), &byte, 1);
  char ignored = 0;
  while (::read(stuckGo(), &ignored, 1) < 0 && errno == EINTR) {
  }
  const struct rlimit lifted { stuckHardLimit(), stuckHardLimit() };
  ::setrlimit(RLIMIT_FSIZE, &lifted);
}

// Child side: from now on a write past 64 KiB stops as described above.
inline void stopWritesPartWay(int said, int go) {
  stuckSaid() = said;
  stuckGo() = go;
  struct sigaction action {};
  action.sa_handler = onFileTooLarge;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGXFSZ, &action, nullptr);
  struct rlimit limit {};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  stuckHardLimit() = limit.rlim_max;
  limit.rlim_cur = 64u << 10;
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

// Parent side of one such writer. Ended with kill -9 (and waited for) when the test leaves it.
struct StuckWriter {
  pid_t pid = -1;
  int said = -1;  // read end: a byte once the write is stuck
  int go = -1;    // write end: a byte lets the write go on

  StuckWriter() = default;
  StuckWriter(const StuckWriter&) = delete;
  StuckWriter& operator=(const StuckWriter&) = delete;
  ~StuckWriter() {
    kill9();
    if (said >= 0) ::close(said);
    if (go >= 0) ::close(go);
  }

  // Waits until the write is stuck; false when the child ended first.
  bool waitUntilStuck() const {
    char byte = 0;
    ssize_t n = 0;
    do {
      n = ::read(said, &byte, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1;
  }
  // kill -9, then waits for the child: what it had on disk stays as it was.
  void kill9() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
  }
  // Lets the write go on and waits for the child; its exit status.
  int release() {
    const char byte = 1;
    if (::write(go, &byte, 1) != 1) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return status;
  }
};

// Makes the two pipes; in the child, `said` and `go` are the ends it uses.
inline bool makeStuckPipes(StuckWriter& writer, int& childSaid, int& childGo) {
  int said[2];
  int go[2];
  if (::pipe2(said, O_CLOEXEC) != 0) return false;
  if (::pipe2(go, O_CLOEXEC) != 0) {
    ::close(said[0]);
    ::close(said[1]);
    return false;
  }
  writer.said = said[0];
  writer.go = go[1];
  childSaid = said[1];
  childGo = go[0];
  return true;
}

// True when another open file description holds an flock on `path` (the writer is alive and
// still writing).
inline bool lockIsHeld(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

// The files of `folder` whose names start with `prefix`, sorted.
inline std::vector<std::filesystem::path> filesStartingWith(const std::filesystem::path& folder,
                                                            const std::string& prefix) {
  std::vector<std::filesystem::path> found;
  std::error_code code;
  for (std::filesystem::directory_iterator it(folder, code), end; !code && it != end; it.increment(code)) {
    if (it->path().filename().string().rfind(prefix, 0) == 0) found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace vx::test
