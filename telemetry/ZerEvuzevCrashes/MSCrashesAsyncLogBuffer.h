// The crash-time log buffer: 60 slots holding, archived, the logs still on their way into the
// channel's store (with each log's encrypted target token and the paths of the slot's two files).
// The crash service fills and frees the slots outside crash time under the buffer's lock; at a
// crash the engine's post-crash callback writes every slot to its files as it stands, without
// taking the lock, and the next start replays them. Kept apart from the service because the save
// runs at crash time: no allocation, no locks, no logging, raw system calls only.
#pragma once

#include <csignal>
#include <mutex>
#include <string>

#include <ucontext.h>

constexpr int kMSCrashesLogBufferSlots = 60;

// One slot. Written only outside crash time, under msCrashesLogBufferMutex().
struct MSCrashesBufferSlot {
  std::string logPath;
  std::string logData;
  std::string tokenPath;
  std::string encryptedToken;
  std::string internalId;
  double timestamp = 0;
};

// Not for crash time. The kMSCrashesLogBufferSlots slots; never destroyed, since the channel's
// queue may still empty a slot while the process exits.
MSCrashesBufferSlot* msCrashesLogBuffer();
// Not for crash time. Guards the slots outside crash time; never destroyed either.
std::recursive_mutex& msCrashesLogBufferMutex();
// Whether a crash-time save has written the slots' files in this process (so freeing a slot must
// also remove its files). Crash-time safe.
bool msCrashesLogBufferWasSaved();

// Crash-time safe: writes every slot that has a path to its file, and its token file (a slot
// without a token removes its token file, so an earlier crash's token is not read with its next
// log).
void ms_save_log_buffer();
// Crash-time safe: the engine's post-crash callback, which saves the buffer.
void ms_crash_signal_callback(siginfo_t* info, ucontext_t* uap, void* context);
