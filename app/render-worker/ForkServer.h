// The worker's fork server: one process per application (per starter), started with --serve, that
// loads the drawing libraries, reads the fonts and draws its warm-up once, then forks workers. It
// reads no artwork, holds one thread (so a fork copies no lock another thread held) and forks each
// worker as a sibling (CLONE_PARENT): the application's own child, which it reaps and reads as it
// reads any worker.
//
// A worker is forked ahead of its request: it sets itself up (parent-death signal, session, CPU
// timer, ceiling, Landlock, drawing threads, seccomp filter: everything but its descriptors) and
// waits on a channel of its own for them, so a start costs the application a hand-over, not a
// worker's set-up. The next one is forked once a worker has been handed over; one whose set-up
// failed is not replaced until the next request (whose worker is then forked and handed over at
// once), so a machine where no worker can set up does not make the server fork in a loop.
//
// Control socket (descriptor 3), records of int32s. The application sends a request: a byte saying
// which of the arena and the mailbox follow (kForkWithArena, kForkWithMailbox of RenderProtocol.h),
// with the worker's socket and those descriptors in that order. The server sends records of two
// int32s: {kForkHanded, the worker's pid or a negative errno} answers a request; {kForkReady, pid}
// says a worker was forked ahead (the application's child: it reaps it if the server ends before
// handing it over); {kForkGone, pid} says one forked ahead ended before it was handed over (to be
// reaped). The server ends when the control socket closes (0), on a record it cannot read
// (kExitProtocol), or when a thread besides its own is still running after its warm-up
// (kExitSandboxFailed): it never forks then.
#pragma once

#include <functional>

namespace Vexelworks::render {

// What a worker forked ahead does: its set-up, then, once its descriptors come on `channel`
// (placed at 3 - 5 as an exec'd worker finds them), its jobs. Its exit status.
struct ForkedWorker {
  std::function<int()> setUp;        // before its descriptors: 0, or the status it ends with
  std::function<int(int, int)> run;  // once they are in place: its arena's and its mailbox's
                                     // descriptors (-1: none came)
};

// Serves fork requests on descriptor 3 until it closes. Descriptors 4 and 5 must be held (on
// /dev/null) from before the warm-up, so that nothing the libraries open lands at 3 - 5.
int serveForks(const ForkedWorker& worker);

}  // namespace Vexelworks::render
