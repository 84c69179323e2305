#include "app/render-worker/ForkServer.h"

#include "app/render-worker/Sandbox.h"
#include "app/service/images/RenderProtocol.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace Vexelworks::render {

namespace {

// A fork whose child is the server's parent's child (as a worker exec'd by the application is).
// The C library's fork cannot ask for that; a single-threaded caller loses nothing by the raw call
// (the C library's own thread id of the child's one thread is only ever compared, never signalled:
// raise() asks the kernel for the caller's id).
pid_t forkSibling() { return static_cast<pid_t>(syscall(SYS_clone, CLONE_PARENT | SIGCHLD, 0L, 0L, 0L, 0L)); }

void say(std::int32_t kind, std::int32_t value) {
  const std::int32_t record[2] = {kind, value};
  while (send(kWorkerSocketFD, record, sizeof record, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// One record of a flag byte and its descriptors (a request on the control socket, a hand-over on
// a worker's channel): the worker's socket, then the arena and the mailbox as flagged.
enum class Received { request, closed, unreadable };
struct ForkRequest {
  std::uint8_t flags = 0;
  int fds[kMaxHandOverDescriptors] = {-1, -1, -1};
  int count = 0;
  int arena() const { return (flags & kForkWithArena) != 0 ? fds[1] : -1; }
  int mailbox() const { return (flags & kForkWithMailbox) != 0 ? fds[(flags & kForkWithArena) != 0 ? 2 : 1] : -1; }
  void close() {
    for (int i = 0; i < count; ++i) ::close(fds[i]);
    count = 0;
  }
};

Received receive(int socket, ForkRequest& request) {
  // One byte is a request; a longer record comes cut to two and is refused.
  std::uint8_t bytes[2] = {};
  const ssize_t got = receiveRecord(socket, bytes, sizeof bytes, request.fds, kMaxHandOverDescriptors, request.count);
  if (got == 0) return Received::closed;
  request.flags = bytes[0];
  const std::uint8_t flags = request.flags;
  const int wanted = 1 + ((flags & kForkWithArena) != 0 ? 1 : 0) + ((flags & kForkWithMailbox) != 0 ? 1 : 0);
  if (got != 1 || request.count != wanted || (flags & ~(kForkWithArena | kForkWithMailbox)) != 0) {
    request.close();
    return Received::unreadable;
  }
  return Received::request;
}

bool hand(int channel, const ForkRequest& request) {
  std::uint8_t flags = request.flags;
  const iovec part{&flags, 1};
  return sendRecord(channel, &part, 1, std::span<const int>(request.fds, static_cast<std::size_t>(request.count)));
}

// A worker forked ahead of its request, and the server's end of its channel.
struct Ahead {
  pid_t pid = 0;
  int channel = -1;
};

// In the child: its set-up, then its descriptors, then its jobs.
[[noreturn]] void becomeWorker(const ForkedWorker& worker, int channel) {
  // The control socket is the server's: its place is held on /dev/null, as 4 and 5 are, so
  // nothing the set-up opens lands at 3 - 5.
  if (dup2(kWorkerArenaFD, kWorkerSocketFD) < 0) _exit(kExitSandboxFailed);
  if (const int failed = worker.setUp(); failed != 0) _exit(failed);
  // Its descriptors take the lowest free places: its socket 3, then its arena and its mailbox.
  for (const int place : {kWorkerSocketFD, kWorkerArenaFD, kWorkerMailboxFD}) ::close(place);
  ForkRequest request;
  const Received received = receive(channel, request);
  // The server ended before handing it over: nothing to do.
  if (received == Received::closed) _exit(0);
  if (received == Received::unreadable || request.fds[0] != kWorkerSocketFD) _exit(kExitProtocol);
  ::close(channel);
  _exit(worker.run(request.arena(), request.mailbox()));
}

Ahead forkAhead(const ForkedWorker& worker) {
  // Nothing the server does starts a thread; one now is no state to fork from.
  if (threadCount() != 1) {
    errno = EAGAIN;
    return {};
  }
  int pair[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return {};
  const pid_t child = forkSibling();
  if (child == 0) {
    ::close(pair[0]);
    becomeWorker(worker, pair[1]);
  }
  ::close(pair[1]);
  if (child < 0) {
    ::close(pair[0]);
    return {};
  }
  return {child, pair[0]};
}

}  // namespace

int serveForks(const ForkedWorker& worker) {
  // The warm-up's library threads end within milliseconds; one still running would be copied
  // into no child but could hold a lock each child copies held.
  if (awaitThreads(1) != 1) return kExitSandboxFailed;
  Ahead ahead;
  const auto forkNext = [&] {
    ahead = forkAhead(worker);
    if (ahead.pid > 0) say(kForkReady, ahead.pid);
  };
  const auto lose = [&] {
    say(kForkGone, ahead.pid);
    ::close(ahead.channel);
    ahead = {};
  };
  forkNext();
  for (;;) {
    pollfd watch[2] = {{kWorkerSocketFD, POLLIN, 0}, {ahead.channel, POLLIN, 0}};
    if (poll(watch, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return kExitProtocol;
    }
    // A worker forked ahead never writes to its channel: it speaks only of its end (a set-up
    // that failed, or a kill from outside).
    if (ahead.pid > 0 && watch[1].revents != 0) lose();
    if (watch[0].revents == 0) continue;
    ForkRequest request;
    const Received received = receive(kWorkerSocketFD, request);
    if (received == Received::closed) return 0;
    if (received == Received::unreadable) return kExitProtocol;
    if (threadCount() != 1) {
      request.close();
      say(kForkHanded, -EAGAIN);
      return kExitSandboxFailed;
    }
    std::int32_t handed = -ECHILD;
    for (int attempt = 0; attempt < 2 && handed < 0; ++attempt) {
      if (ahead.pid <= 0) forkNext();
      if (ahead.pid <= 0) {
        handed = -errno;
        break;
      }
      if (hand(ahead.channel, request)) {
        handed = ahead.pid;
        ::close(ahead.channel);
        ahead = {};
      } else {
        lose();  // ended before it could be handed over
      }
    }
    request.close();
    say(kForkHanded, handed);
    if (handed > 0) forkNext();
  }
}

}  // namespace Vexelworks::render
