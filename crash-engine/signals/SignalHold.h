// Holding off the signals that would end the process while a crash report is written. A second
// fatal signal during the write (kill -TERM, kill -QUIT, kill -ABRT from another process, a
// terminal's hang-up) would otherwise end the process with the report file just opened, and the
// next launch would find an empty report. Held, such a signal waits until the report is closed
// and then takes its course, as a second crashing thread does.
//
// Both functions run at crash time: raw system calls, sigaction and a futex; no allocation, no
// locks. The saved actions live in static storage.
#pragma once

// Crash time, on the thread that writes the report. Blocks in the calling thread every signal
// whose default action ends the process (all but SIGKILL and SIGSTOP, which cannot be held), so
// none sent to the process is delivered to the writing thread. Every such signal that another
// thread could still take is given a holding action: its handler waits (at most 10 s) until
// MShxcrash_async_signals_release, then sends the signal to its own thread again under the
// action it had before. Signals that are ignored keep their action, and so do those already
// handled by the engine's chain (MShxcrash_signal_handler), whose callbacks make a second
// thread wait themselves; they are blocked in the calling thread all the same. Real-time
// signals are held only while they have their default action. Once per process: a later call
// does nothing.
void MShxcrash_async_signals_hold();

// Crash time, once the report is closed. Puts the held signals' actions back and lets the
// waiting handlers go on. The calling thread's signal mask is left as it is (a signal handler's
// return restores it). Does nothing without a hold before.
void MShxcrash_async_signals_release();
