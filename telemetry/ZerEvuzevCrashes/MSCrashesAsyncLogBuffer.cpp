#include "telemetry/ZerEvuzevCrashes/MSCrashesAsyncLogBuffer.h"

#include "platform/foundation/FileSystem.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Allocated once before any crash and read as it stands at crash time.
MSCrashesBufferSlot* const g_slots = new MSCrashesBufferSlot[kMSCrashesLogBufferSlots];
std::recursive_mutex& g_slotsMutex = *new std::recursive_mutex;
volatile std::sig_atomic_t g_saved = 0;

// Writes all the bytes (vx::writeAll calls only write). Crash-time safe.
int ms_write_buffer_slot(const std::string& data, const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return fd;
  vx::writeAll(fd, data);
  return close(fd);
}

}  // namespace

MSCrashesBufferSlot* msCrashesLogBuffer() { return g_slots; }

std::recursive_mutex& msCrashesLogBufferMutex() { return g_slotsMutex; }

bool msCrashesLogBufferWasSaved() { return g_saved != 0; }

void ms_save_log_buffer() {
  g_saved = 1;
  for (int i = 0; i < kMSCrashesLogBufferSlots; ++i) {
    const MSCrashesBufferSlot& slot = g_slots[i];
    if (slot.logPath.empty()) continue;
    ms_write_buffer_slot(slot.logData, slot.logPath);
    // A slot without a token must not leave an earlier crash's token for its next log.
    if (!slot.encryptedToken.empty()) {
      ms_write_buffer_slot(slot.encryptedToken, slot.tokenPath);
    } else {
      unlink(slot.tokenPath.c_str());
    }
  }
}

void ms_crash_signal_callback(siginfo_t*, ucontext_t*, void*) { ms_save_log_buffer(); }
