// Waiting for a child process that may never end (a deadlock in it is what the test looks for):
// the wait is for the child's end, seen through a pidfd, with a bound only so that a stuck child
// fails the test rather than hanging it.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace vx::test {

// Waits up to `bound` for child `pid` to end, then reaps it, killing it first when it is still
// running. `status` gets its wait status. True when it ended of itself within the bound (or the
// kernel has no pidfds, when the wait has no bound).
inline bool reapWithin(pid_t pid, std::chrono::milliseconds bound, int& status) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool ended = true;
  if (pidfd >= 0) {
    pollfd entry{pidfd, POLLIN, 0};
    int ready;
    do {
      ready = poll(&entry, 1, static_cast<int>(bound.count()));
    } while (ready < 0 && errno == EINTR);
    ended = ready > 0;
    close(pidfd);
  }
  if (!ended) kill(pid, SIGKILL);
  status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return ended;
}

}  // namespace vx::test
