// The tests' worker (vexelworks-render-worker-probes): the probe jobs of RenderProtocol.h and its
// test options (Probes.h). The take-over markers are in TakeOver.cpp, the named calls of the
// probeCall job in ProbeCalls.cpp.
#include "app/render-worker/Probes.h"

#include "app/render-worker/ProbeCalls.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace Vexelworks::render::probes {

namespace {

// Function-local flag set by option() from the command line and read later by beforeSandbox();
// serverThread() below is the same for beforeServing().
bool& strayThread() {
  static bool asked = false;
  return asked;
}

bool& serverThread() {
  static bool asked = false;
  return asked;
}

// A detached thread blocked forever in poll with no descriptors and no timeout, so it stays a
// second thread of the process.
void startStrayThread() {
  std::thread([] {
    for (;;) poll(nullptr, 0, -1);
  }).detach();
}

}  // namespace

bool built() { return true; }

bool option(std::string_view argument) {
  // The assignment yields true, so a recognised option also reports itself as taken.
  if (argument == "--test-stray-thread") return strayThread() = true;
  if (argument == "--test-server-thread") return serverThread() = true;
  return false;
}

void beforeSandbox() {
  if (strayThread()) startStrayThread();
}

void beforeServing() {
  if (serverThread()) startStrayThread();
}

void beforeFilter(bool testJobs) {
  if (testJobs) startProbeThread();
}

// The probes report what the system call did: "ok", or the error's name.
Result run(JobKind kind, std::span<const std::uint8_t> argument, bool testJobs) {
  // Without --test-jobs every probe is refused as an unknown job.
  if (!testJobs) return refusal(kSVGDocumentUnreadable, "Unknown job.");
  const std::string path(argument.begin(), argument.end());
  Result result;
  // Must run right after the call it reports, before anything else can change errno; a failure
  // gives its name, such as "EACCES".
  auto outcome = [&](bool ok) { result.reason = ok ? "ok" : std::string(strerrorname_np(errno)); };
  switch (kind) {
    case JobKind::probeWriteFile: {
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      // Fails if either the open or the one-byte write fails; errno comes from whichever failed.
      outcome(fd >= 0 && write(fd, "x", 1) == 1);
      if (fd >= 0) close(fd);
      break;
    }
    case JobKind::probeReadFile: {
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      char byte = 0;
      outcome(fd >= 0 && read(fd, &byte, 1) == 1);
      if (fd >= 0) close(fd);
      break;
    }
    case JobKind::probeSocket: {
      const int inet = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // Saved so that when both sockets fail, the reported error is the TCP socket's; the outcome
      // is "ok" if either socket was made.
      const int inetErrno = errno;
      const int local = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      errno = inetErrno;
      outcome(inet >= 0 || local >= 0);
      if (inet >= 0) close(inet);
      if (local >= 0) close(local);
      break;
    }
    case JobKind::probeExec: {
      char* const arguments[] = {const_cast<char*>(path.c_str()), nullptr};
      // execv returns only on failure, so the outcome is always its error.
      execv(path.c_str(), arguments);
      outcome(false);
      break;
    }
    // This case and the three after it never return.
    case JobKind::probeAbort:
      std::abort();
    case JobKind::probeSpin: {
      // volatile keeps the compiler from removing the endless loop.
      volatile std::uint64_t counter = 0;
      for (;;) counter = counter + 1;
    }
    case JobKind::probeSleep:
      // Waiting in a call the sandbox allows (pause is not among them).
      for (;;) poll(nullptr, 0, -1);
    case JobKind::probeAllocate: {
      std::vector<char*> blocks;
      for (;;) {
        // Each 16 MiB block is filled so its pages are really used.
        auto* block = new char[std::size_t{16} << 20];
        std::memset(block, 1, std::size_t{16} << 20);
        blocks.push_back(block);
      }
    }
    case JobKind::probeCall:
      // The whole argument text goes to probeCall, which returns the reported outcome.
      result.reason = probeCall(path);
      break;
    default:
      return refusal(kSVGDocumentUnreadable, "Unknown job.");
  }
  return result;
}

}  // namespace Vexelworks::render::probes
