#include "app/service/images/RenderWait.h"

#include "app/service/images/RenderSharedMemory.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace Vexelworks::render {

namespace {

// Milliseconds left until `deadline`, rounded up so a wait never ends just before it; 0 once
// passed.
int millisecondsUntil(WaitClock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - WaitClock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
}

}  // namespace

bool waitFor(int socket, short events, WaitClock::time_point deadline) {
  for (;;) {
    pollfd watch{socket, events, 0};
    const int timeout = millisecondsUntil(deadline);
    const int ready = poll(&watch, 1, timeout);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
    if (timeout == 0 || WaitClock::now() >= deadline) return false;
  }
}

bool sendWithin(int socket, const iovec* parts, std::size_t count, std::span<const int> fds,
                WaitClock::time_point deadline, bool& timedOut) {
  timedOut = false;
  for (;;) {
    if (sendRecord(socket, parts, count, fds, MSG_DONTWAIT)) return true;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (!waitFor(socket, POLLOUT, deadline)) {
      timedOut = WaitClock::now() >= deadline;
      return false;
    }
  }
}

ssize_t receiveWithin(int socket, void* buffer, std::size_t size, int& fd, WaitClock::time_point deadline,
                      bool& timedOut) {
  timedOut = false;
  for (;;) {
    const ssize_t got = receiveRecord(socket, buffer, size, fd, MSG_DONTWAIT);
    if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return got;
    if (!waitFor(socket, POLLIN, deadline)) {
      timedOut = WaitClock::now() >= deadline;
      errno = EAGAIN;
      return -1;
    }
  }
}

WaitEnd waitForReply(const ReplyWait& wait, std::uint64_t& rung) {
  Mailbox* const box = wait.box;
  bool toldLong = !wait.longRunning;
  const auto replied = [&] { return box != nullptr && box->replies.load(std::memory_order_acquire) == wait.number; };
  // The pool's flag taken back after a sleep; a doorbell the worker rang for it (having taken the
  // flag) is read, and waited for until the deadline: a worker that takes the flag and rings
  // nothing holds no one past it.
  enum class Bell { none, read, lost, late };
  const auto awake = [&] {
    if (box == nullptr || box->poolAsleep.exchange(0) != 0) return Bell::none;
    std::uint8_t bell = 0;
    int none = -1;
    bool timedOut = false;
    const ssize_t got = receiveWithin(wait.socket, &bell, 1, none, wait.deadline, timedOut);
    closeFD(none);
    if (timedOut) return Bell::late;
    if (got == 1 && bell == kDoorbell) {
      ++rung;
      return Bell::read;
    }
    // Anything else is not the worker's to send; a worker that ended after answering sends none.
    return got == 0 ? Bell::none : Bell::lost;
  };
  const auto afterAwake = [](Bell bell) -> std::optional<WaitEnd> {
    if (bell == Bell::lost) return WaitEnd::doorbellLost;
    if (bell == Bell::late) return WaitEnd::deadline;
    return std::nullopt;
  };
  Mailbox* const cpus = box != nullptr ? box : wait.processors;
  const auto besideWorker = [&] { return cpus != nullptr && sharingProcessor(cpus->poolCPU, cpus->workerCPU); };
  spinUntil(wait.socket, wait.spin, replied, besideWorker);
  for (;;) {
    if (replied()) return WaitEnd::mailbox;
    const auto now = WaitClock::now();
    if (now >= wait.deadline) return WaitEnd::deadline;
    auto until = wait.deadline;
    if (!toldLong) {
      if (now >= wait.longAt) {
        toldLong = true;
        wait.longRunning();
      } else {
        until = std::min(until, wait.longAt);
      }
    }
    if (box != nullptr) {
      box->poolAsleep.store(1);
      if (replied()) {
        if (const auto ended = afterAwake(awake())) return *ended;
        return WaitEnd::mailbox;
      }
    }
    pollfd watch{wait.socket, POLLIN, 0};
    const int ready = poll(&watch, 1, millisecondsUntil(until));
    const int pollError = errno;
    if (const auto ended = afterAwake(awake())) return *ended;
    if (ready < 0 && pollError != EINTR) return WaitEnd::failed;
    // A record other than the doorbell (read above): the reply on the socket, or the worker gone.
    if (ready > 0) {
      if (box == nullptr) return WaitEnd::socket;
      pollfd more{wait.socket, POLLIN, 0};
      if (poll(&more, 1, 0) > 0) return WaitEnd::socket;
    }
  }
}

}  // namespace Vexelworks::render
