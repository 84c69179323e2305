// The end of the process's background work, on its way out.
#pragma once

#include "platform/foundation/Clock.h"

namespace vx {

// The name of every thread of the dispatch queues' shared pool.
inline constexpr const char* kQueueWorkerThreadName = "vx-queue";
// The name of the real scheduler's timer thread.
inline constexpr const char* kTimerThreadName = "vx-timers";

// Ends the process's background work before it exits, so that no block still runs while the
// libraries' exit handlers and static destructors free what it uses. Call it on the way out
// (the application's quit, the test programs' main), after the last work that must happen:
// timers stop firing; blocks already queued and those they post still run, up to `patience`;
// then the pool's threads are joined. From then on a block posted to a queue is kept but never
// run. The main queue is not served meanwhile. No sync() is left waiting: one whose block has not
// started when the end comes returns without it (the main queue's, when the end begins), and a
// later one runs its block on the calling thread, unless a block of its queue that must run alone
// still runs (then it returns without running it) or it is the main queue's off the main thread.
// False when a block was still running once the patience was over (it is then left to finish
// alone, the last of its serial queue, and a line on standard error says so). Calling it again
// does nothing more.
bool endBackgroundWork(Duration patience = std::chrono::seconds(10));

// The first step of endBackgroundWork: the real scheduler's thread ends (joined, after a
// callback it is running); callbacks not run by then never run. Nothing when it never started.
void endRealTimers();

}  // namespace vx
