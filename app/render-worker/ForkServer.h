// The worker's fork server: one process per application (per starter), started with --serve, that
// loads the drawing libraries, reads the fonts and draws its warm-up once, then waits on its
// control socket (descriptor 3) and forks a worker for each request. It reads no artwork, holds one
// thread (so a fork copies no lock another thread held) and starts each worker as a sibling
// (CLONE_PARENT): the application's own child, which it reaps and reads as it reads any worker.
//
// A request is one record: a byte saying which of the arena and the mailbox follow
// (kForkWithArena, kForkWithMailbox of RenderProtocol.h), with the worker's socket and those descriptors in that order.
// The reply is the worker's pid, or a negative errno, as an int32. The server ends when the control socket closes (0),
// on a record it cannot read (kExitProtocol), or when a thread besides its own is still running after its warm-up
// (kExitSandboxFailed): it never forks then.
#pragma once

#include <functional>

namespace Vexelworks::render {

// Serves fork requests on descriptor 3 until it closes. In each child, the socket, the arena and
// the mailbox are placed at the worker's descriptors (3, 4, 5; the two not handed are closed),
// and the child ends with `becomeWorker()`'s status. Descriptors 4 and 5 must be held (on
// /dev/null) from before the warm-up, so that nothing the libraries open lands there.
int serveForks(const std::function<int()>& becomeWorker);

}  // namespace Vexelworks::render
