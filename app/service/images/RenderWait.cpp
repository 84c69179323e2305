#include "app/service/images/RenderWait.h"

#include "app/service/images/RenderSharedMemory.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace Vexelworks::render {

WaitEnd waitForReply(const ReplyWait& wait, std::uint64_t& rung) {
  Mailbox* const box = wait.box;
  bool toldLong = !wait.longRunning;
  const auto replied = [&] { return box != nullptr && box->replies.load(std::memory_order_acquire) == wait.number; };
  // The pool's flag taken back after a sleep; a doorbell the worker rang for it is read.
  bool doorbellLost = false;
  const auto awake = [&] {
    if (box == nullptr || box->poolAsleep.exchange(0) != 0) return;
    std::uint8_t bell = 0;
    int none = -1;
    const ssize_t got = receiveRecord(wait.socket, &bell, 1, none);
    closeFD(none);
    // Anything else is not the worker's to send; a worker that ended after answering sends none.
    doorbellLost = got != 0 && (got != 1 || bell != kDoorbell);
    if (got == 1 && bell == kDoorbell) ++rung;
  };
  const auto besideWorker = [&] { return box != nullptr && sharingProcessor(box->poolCPU, box->workerCPU); };
  spinUntil(wait.socket, wait.spin, replied, besideWorker);
  for (;;) {
    if (replied()) return WaitEnd::mailbox;
    const auto now = std::chrono::steady_clock::now();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wait.deadline - now);
    if (left.count() <= 0) return WaitEnd::deadline;
    if (!toldLong) {
      if (now >= wait.longAt) {
        toldLong = true;
        wait.longRunning();
      } else {
        left = std::min(left, std::chrono::ceil<std::chrono::milliseconds>(wait.longAt - now));
      }
    }
    if (box != nullptr) {
      box->poolAsleep.store(1);
      if (replied()) {
        awake();
        if (doorbellLost) return WaitEnd::doorbellLost;
        return replied() ? WaitEnd::mailbox : WaitEnd::socket;
      }
    }
    pollfd watch{wait.socket, POLLIN, 0};
    const int ready = poll(&watch, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    const int pollError = errno;
    awake();
    if (doorbellLost) return WaitEnd::doorbellLost;
    if (ready < 0 && pollError != EINTR) return WaitEnd::failed;
    // A record other than the doorbell (read above): the reply on the socket, or the worker gone.
    if (ready > 0) {
      if (box == nullptr) return WaitEnd::socket;
      pollfd more{wait.socket, POLLIN, 0};
      if (poll(&more, 1, 0) > 0) return replied() ? WaitEnd::mailbox : WaitEnd::socket;
    }
  }
}

}  // namespace Vexelworks::render
