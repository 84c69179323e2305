// A disk that is really full, for a forked (single-threaded) child: a mount namespace of its own,
// in which it can mount a small tmpfs, a file that fills that disk up to a given room or to its
// last byte, the processor time the child spent on it, and the test's side, which runs the child's
// checks and reports what failed in it.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace vx::test {

inline bool writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

// A mount namespace of this (single-threaded) process whose mounts reach no other process; false
// when the machine gives it none (not even inside a user namespace of its own).
inline bool enterPrivateMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    if (!writeText("/proc/self/setgroups", "deny") ||
        !writeText("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !writeText("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
      return false;
    }
  }
  return ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

inline std::uintmax_t freeBytes(const std::filesystem::path& folder) {
  struct statvfs status {};
  if (::statvfs(folder.c_str(), &status) != 0) return 0;
  return static_cast<std::uintmax_t>(status.f_bavail) * status.f_frsize;
}

// Fills the disk of `file`'s folder with that one file until `room` bytes are left; false when it
// cannot.
inline bool fillUpTo(const std::filesystem::path& file, std::uintmax_t room) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'f');
  bool ok = true;
  while (ok && freeBytes(file.parent_path()) > room) {
    ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
  }
  ::close(fd);
  return ok;
}

// Fills the disk of `file`'s folder with that one file to its last byte: not even a deletion's
// rollback journal fits. False when it cannot.
inline bool fillCompletely(const std::filesystem::path& file) {
  if (!fillUpTo(file, 64 * 1024)) return false;
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string block(512, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
  return freeBytes(file.parent_path()) == 0;
}

// Processor time this process used so far (user and system, every thread), in seconds.
inline double processorSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Whether a bound on processor time says anything in this build: a sanitizer build on a busy machine
// takes several times what an optimised one does, so there the time is printed and not held to.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kProcessorBoundsHold = false;
#else
inline constexpr bool kProcessorBoundsHold = true;
#endif

// Runs `checks` in a forked child and fails the test with what it returns unless that is empty;
// skips the test when it returns "namespace" (the child could have no mount namespace of its own).
// Call it last in the test: a skip or a failed assertion ends only this function.
inline void expectChildChecksPass(const std::function<std::string()>& checks) {
  constexpr int kNoNamespace = 77;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    const std::string failure = checks();
    if (failure == "namespace") ::_exit(kNoNamespace);
    if (::write(fds[1], failure.data(), failure.size()) < 0) ::_exit(2);
    ::_exit(failure.empty() ? 0 : 1);
  }
  ::close(fds[1]);
  std::string failure;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) failure.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  if (WEXITSTATUS(status) == kNoNamespace) {
    GTEST_SKIP() << "this machine gives no process a mount namespace of its own, so no small disk can be mounted";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << failure;
  EXPECT_EQ(failure, "");
}

}  // namespace vx::test
