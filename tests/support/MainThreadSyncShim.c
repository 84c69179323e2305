// Preloaded into a program under test (LD_PRELOAD): records every fsync, fdatasync,
// sync_file_range and msync its main thread makes, one line naming the call each, appended to the
// file named by VX_SYNC_CALL_LOG, then makes the call. On load it writes "loaded" there, so a test
// can tell a clean run from a shim that was never loaded. Other threads' calls are not recorded:
// only the main thread's waits are what this counts.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

static void appendLine(const char* text) {
  const char* path = getenv("VX_SYNC_CALL_LOG");
  if (path == NULL || *path == '\0') return;
  const int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[64];
  size_t length = strlen(text);
  if (length > sizeof line - 1) length = sizeof line - 1;
  memcpy(line, text, length);
  line[length] = '\n';
  (void)!syscall(SYS_write, fd, line, length + 1);
  syscall(SYS_close, fd);
}

static void record(const char* call) {
  if (syscall(SYS_gettid) == syscall(SYS_getpid)) appendLine(call);
}

__attribute__((constructor)) static void announce(void) { appendLine("loaded"); }

#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))

int fsync(int fd) {
  record("fsync");
  return REAL("fsync", int (*)(int))(fd);
}

int fdatasync(int fd) {
  record("fdatasync");
  return REAL("fdatasync", int (*)(int))(fd);
}

int sync_file_range(int fd, off64_t offset, off64_t count, unsigned int flags) {
  record("sync_file_range");
  return REAL("sync_file_range", int (*)(int, off64_t, off64_t, unsigned int))(fd, offset, count, flags);
}

int msync(void* address, size_t length, int flags) {
  record("msync");
  return REAL("msync", int (*)(void*, size_t, int))(address, length, flags);
}
