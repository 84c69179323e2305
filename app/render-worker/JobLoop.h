// The worker's job loop: jobs read from its socket or its mailbox (RenderProtocol.h), each
// drawn (Jobs.h) and answered, until the socket closes.
#pragma once

#include "app/render-worker/Jobs.h"
#include "app/service/images/RenderProtocol.h"

#include <sys/types.h>

#include <cstdint>

namespace Vexelworks::render {

struct WorkerOptions {
  std::uint64_t addressSpace = 0;  // --address-space=<bytes>: RLIMIT_AS
  double cpuSeconds = 0;           // --cpu-seconds=<s>: the CPU time each job may spend
  pid_t parent = 0;                // --parent=<pid>: the process that started it (0: its parent at start)
  bool sandbox = true;             // --no-sandbox: tests only
  bool testJobs = false;           // --test-jobs: the tests' worker only (Probes.h)
  bool serve = false;              // --serve: the fork server (ForkServer.h)
};

// Sends `result` as a reply record on the socket. False when the socket has closed.
bool sendReply(const Result& result);

// Runs jobs until the socket closes (0) or the application sends something unreadable
// (kExitProtocol). `box` is the mailbox, or null when none was handed.
int runJobs(const WorkerOptions& options, Mailbox* box);

}  // namespace Vexelworks::render
