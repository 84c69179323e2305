// A child program started with the writing end of a pipe, on which it reports numbers (each a
// long in this machine's byte order) as it goes; the test reads them, kills it at a moment of its
// choosing and reads what it reported before it died. Both sides are here: the child includes it
// too.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace vx::test {

struct ReportingChild {
  pid_t pid = -1;
  int readFd = -1;
};

// Starts `program` with `arguments`, where the argument "{fd}" stands for the pipe's writing end.
// pid -1 when it could not be started.
inline ReportingChild spawnReportingChild(const char* program, std::vector<std::string> arguments) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  for (auto& argument : arguments) {
    if (argument == "{fd}") argument = std::to_string(fds[1]);
  }
  std::vector<char*> argv{const_cast<char*>(program)};
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program, nullptr, nullptr, argv.data(), environ);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return {};
  }
  return {pid, fds[0]};
}

// The next reported number; false at the end of the pipe (the child ended) or on an error.
inline bool readReportedNumber(int fd, long& n) {
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&n);
  while (got < sizeof n) {
    const ssize_t r = ::read(fd, bytes + got, sizeof n - got);
    if (r == 0) return false;
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// In the child: reports `n` on the pipe's writing end; false when the test is gone.
inline bool reportNumber(int fd, long n) { return ::write(fd, &n, sizeof n) == static_cast<ssize_t>(sizeof n); }

}  // namespace vx::test
