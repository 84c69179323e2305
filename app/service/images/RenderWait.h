// The one wait for a worker's reply: awake for a short spin (RenderProtocol.h's spinUntil), then
// asleep in poll on the worker's socket, and never past the job's deadline.
//
// Trusts: nothing the worker writes into the mailbox but as a hint to look (the reply is read and
// checked afterwards, RenderReply.cpp). Checks: a doorbell is exactly one byte of kDoorbell; the
// wait ends at the deadline whatever the mailbox says.
#pragma once

#include "app/service/images/RenderProtocol.h"

#include <chrono>
#include <cstdint>
#include <functional>

namespace Vexelworks::render {

// How the wait ended.
enum class WaitEnd {
  mailbox,       // the mailbox counts the job's reply
  socket,        // a record is on the socket, or the worker has gone
  deadline,      // the deadline passed first
  doorbellLost,  // the worker sent something other than its doorbell
  failed,        // poll failed
};

struct ReplyWait {
  int socket = -1;
  Mailbox* box = nullptr;           // the mailbox the job went through; none: the reply comes on the socket
  std::uint32_t number = 0;         // the job's request number in the mailbox
  std::chrono::nanoseconds spin{};  // how long to stay awake first
  std::chrono::steady_clock::time_point deadline;
  // Called once when the wait reaches `longAt` (when given).
  std::chrono::steady_clock::time_point longAt;
  std::function<void()> longRunning;
};

// Waits as above; `rung` counts the doorbells read for this wait.
WaitEnd waitForReply(const ReplyWait& wait, std::uint64_t& rung);

}  // namespace Vexelworks::render
