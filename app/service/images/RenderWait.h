// The one wait for a worker: every wait of the pool on a worker (its reply, in the mailbox or on the
// socket; its doorbell; room on its socket for a request) ends at the job's deadline, whatever the
// worker writes or leaves unsent. The pool's end of each socket does not block, so no call waits
// but a poll bounded by the deadline.
//
// Trusts: nothing the worker writes into the mailbox but as a hint to look (the reply is read and
// checked afterwards, RenderReply.cpp). Checks: a doorbell is exactly one record of one byte,
// kDoorbell, with no descriptor (a longer record, or one carrying a descriptor, is misbehaviour);
// the wait ends at the deadline whatever the mailbox says. The pool's watcher (RenderPool::watch,
// here too) looks at the workers no one holds.
#pragma once

#include "app/service/images/RenderProtocol.h"

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace Vexelworks::render {

using WaitClock = std::chrono::steady_clock;

// Waits for `events` on `socket` (or its peer gone, or an error) until `deadline`. True when they
// came; false at the deadline or when poll fails.
bool waitFor(int socket, short events, WaitClock::time_point deadline);

// Sends one record (sendRecord) with the descriptors `fds` on a socket that does not block, waiting
// for room until `deadline`. False when it did not go (`timedOut`: the deadline came first).
bool sendWithin(int socket, const iovec* parts, std::size_t count, std::span<const int> fds,
                WaitClock::time_point deadline, bool& timedOut);

// Receives one record (receiveRecord) from a socket that does not block, waiting for one until
// `deadline`. -1 with `timedOut` when the deadline came first.
ssize_t receiveWithin(int socket, void* buffer, std::size_t size, int& fd, WaitClock::time_point deadline,
                      bool& timedOut);

// How the wait for a reply ended.
enum class WaitEnd {
  mailbox,       // the mailbox counts the job's reply
  socket,        // a record is on the socket, or the worker has gone
  deadline,      // the deadline passed first
  doorbellLost,  // the worker sent something other than its doorbell
  failed,        // poll failed
  stopped,       // ReplyWait::watch found the worker stopped
  pastCPU,       // ReplyWait::watch found the job past its CPU time
  asleep,        // ReplyWait::watch found the worker asleep holding the job
};

// How often a wait that sleeps looks at what ReplyWait::watch watches.
inline constexpr std::chrono::milliseconds kWatchEvery{50};

struct ReplyWait {
  int socket = -1;
  Mailbox* box = nullptr;  // the mailbox the job went through; none: the reply comes on the socket
  // The worker's mailbox, for the processors the two ends last ran on (a job on the socket too):
  // the wait does not spin on the processor the worker draws on.
  Mailbox* processors = nullptr;
  std::uint32_t number = 0;         // the job's request number in the mailbox
  std::chrono::nanoseconds spin{};  // how long to stay awake first
  WaitClock::time_point deadline;
  // Called once when the wait reaches `longAt` (when given).
  WaitClock::time_point longAt;
  std::function<void()> longRunning;
  // Called at least every kWatchEvery while the wait sleeps (when given): the wait ends with what
  // it says.
  std::function<std::optional<WaitEnd>()> watch;
};

// Waits for a reply: awake for `spin` (spinUntil), then asleep in poll on the socket, having said
// so in the mailbox, until the reply, the worker's end or the deadline. `rung` counts the doorbells
// read for this wait.
WaitEnd waitForReply(const ReplyWait& wait, std::uint64_t& rung);

}  // namespace Vexelworks::render
