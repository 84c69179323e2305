#include "app/render-worker/ForkServer.h"

#include "app/render-worker/Sandbox.h"
#include "app/service/images/RenderProtocol.h"

#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Vexelworks::render {

namespace {

// A fork whose child is the server's parent's child (as a worker exec'd by the application is).
// The C library's fork cannot ask for that; a single-threaded caller loses nothing by the raw call
// (the C library's own thread id of the child's one thread is only ever compared, never signalled:
// raise() asks the kernel for the caller's id).
pid_t forkSibling() { return static_cast<pid_t>(syscall(SYS_clone, CLONE_PARENT | SIGCHLD, 0L, 0L, 0L, 0L)); }

void reply(std::int32_t value) {
  while (send(kWorkerSocketFD, &value, sizeof value, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// One request: its flags and its descriptors (socket, then arena and mailbox as flagged). False,
// with every descriptor that came closed, when the record is not one.
enum class Received { request, closed, unreadable };
Received receive(std::uint8_t& flags, int (&fds)[3], int& count) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
  iovec data{&flags, 1};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got = 0;
  do {
    got = recvmsg(kWorkerSocketFD, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return Received::closed;
  count = 0;
  int extra = 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t n = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < n; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      if (count < 3) {
        fds[count++] = fd;
      } else {
        close(fd);
        ++extra;
      }
    }
  }
  const int wanted = 1 + ((flags & kForkWithArena) != 0 ? 1 : 0) + ((flags & kForkWithMailbox) != 0 ? 1 : 0);
  if (got != 1 || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || extra != 0 || count != wanted ||
      (flags & ~(kForkWithArena | kForkWithMailbox)) != 0) {
    for (int i = 0; i < count; ++i) close(fds[i]);
    return Received::unreadable;
  }
  return Received::request;
}

// In the child: the worker's descriptors where a worker exec'd by the application finds them.
bool place(std::uint8_t flags, const int (&fds)[3]) {
  int next = 0;
  const int socket = fds[next++];
  const int arena = (flags & kForkWithArena) != 0 ? fds[next++] : -1;
  const int mailbox = (flags & kForkWithMailbox) != 0 ? fds[next++] : -1;
  // The control socket (at the worker's socket's place) goes with the first dup2.
  if (dup2(socket, kWorkerSocketFD) < 0) return false;
  if (arena >= 0 ? dup2(arena, kWorkerArenaFD) < 0 : close(kWorkerArenaFD) != 0) return false;
  if (mailbox >= 0 ? dup2(mailbox, kWorkerMailboxFD) < 0 : close(kWorkerMailboxFD) != 0) return false;
  for (int i = 0; i < next; ++i) close(fds[i]);
  return true;
}

}  // namespace

int serveForks(const std::function<int()>& becomeWorker) {
  // The warm-up's library threads end within milliseconds; one still running would be copied
  // into no child but could hold a lock each child copies held.
  if (awaitThreads(1) != 1) return kExitSandboxFailed;
  for (;;) {
    std::uint8_t flags = 0;
    int fds[3] = {-1, -1, -1};
    int count = 0;
    const Received received = receive(flags, fds, count);
    if (received == Received::closed) return 0;
    if (received == Received::unreadable) return kExitProtocol;
    if (threadCount() != 1) {
      // Nothing the server does starts a thread; one now is no state to fork from.
      reply(-EAGAIN);
      return kExitSandboxFailed;
    }
    const pid_t child = forkSibling();
    if (child == 0) {
      if (!place(flags, fds)) _exit(kExitSandboxFailed);
      _exit(becomeWorker());
    }
    const int error = errno;
    for (int i = 0; i < count; ++i) close(fds[i]);
    reply(child > 0 ? child : -error);
  }
}

}  // namespace Vexelworks::render
