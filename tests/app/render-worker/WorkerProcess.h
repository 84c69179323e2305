// A render worker started by the test itself, as the pool starts one (its socket at descriptor 3;
// no bitmap arena, no mailbox), so that the test reads and writes its records directly: what a
// worker sends, in what order, and how it ends, with no pool in between.
#pragma once

#include "app/service/images/RenderPool.h"
#include "app/service/images/RenderProtocol.h"
#include "app/service/images/RenderWorkerProcess.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace Vexelworks::test {

// The tests' worker, built beside the one users get.
inline std::string probesWorkerPath() { return RenderPool::defaultWorkerPath() + "-probes"; }

// One record a worker sent, and the descriptor that came with it (-1: none).
struct WorkerRecord {
  std::vector<std::uint8_t> bytes;
  int fd = -1;

  bool isReply() const { return bytes.size() >= sizeof(render::Reply) && reply().magic == render::kReplyMagic; }
  render::Reply reply() const {
    render::Reply reply;
    std::memcpy(&reply, bytes.data(), std::min(bytes.size(), sizeof reply));
    return reply;
  }
  std::string reason() const {
    const auto reply = this->reply();
    const auto* at = reinterpret_cast<const char*>(bytes.data()) + sizeof reply;
    return std::string(at, std::min<std::size_t>(reply.reasonLength, bytes.size() - sizeof reply));
  }
};

// A process's field in /proc/<pid>/status ("Threads:", "VmRSS:"), or -1.
inline long statusField(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return -1;
}

// A process's CPU time (user and system, all its threads) in seconds, or -1.
inline double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  std::string field;
  for (std::size_t at = close + 2; at <= text.size(); ++at) {
    if (at == text.size() || text[at] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += text[at];
    }
  }
  // Fields from the state (3rd) on: utime is the 14th, stime the 15th.
  if (fields.size() < 13) return -1;
  return static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

using vx::test::eventually;

// Starts `path` with `arguments` on a socket pair (its end at descriptor 3), as the pool starts a
// worker (through `starter`, forked from its server, when one is given). `environment`: entries
// "NAME=value", or this process's environment when empty. The pid, or -1.
inline pid_t startWorker(const std::string& path, const std::vector<std::string>& arguments, int& socket,
                         const std::vector<std::string>& environment = {}, render::WorkerStarter* starter = nullptr) {
  std::vector<std::string> command{path};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<std::string> entries = environment;
  // Every entry of this process's (the emptiness is asked once: the first entry ends it).
  if (environment.empty()) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  }
  render::moveAboveWorkerDescriptors(socket);
  pid_t pid = -1;
  const int started = starter != nullptr ? starter->start(command, entries, socket, -1, -1, pid)
                                         : render::startWorkerProcess(command, entries, socket, -1, -1, pid);
  return started == 0 ? pid : -1;
}

class WorkerProcess {
 public:
  struct Setup {
    std::string path = probesWorkerPath();
    std::vector<std::string> arguments = {"--test-jobs"};
    std::vector<std::string> environment;  // empty: this process's
    // Started by this starter (forked from its server, when it has one) rather than exec'd here.
    render::WorkerStarter* starter = nullptr;
  };

  WorkerProcess() : WorkerProcess(Setup{}) {}
  explicit WorkerProcess(const Setup& setup) {
    int pair[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
    socket_ = pair[0];
    int child = pair[1];
    pid_ = startWorker(setup.path, setup.arguments, child, setup.environment, setup.starter);
    close(child);
  }
  ~WorkerProcess() {
    closeSocket();
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  pid_t pid() const { return pid_; }

  // A job of `kind` for `text` (in the record), numbered `job`; `resultFD` the memory handed with it.
  bool send(render::JobKind kind, std::string_view text, std::uint64_t job, int pixels = 0, int resultFD = -1,
            std::uint64_t resultBytes = 0) {
    render::Request request;
    request.kind = kind;
    request.width = pixels;
    request.height = pixels;
    request.length = text.size();
    request.job = job;
    request.resultBytes = resultBytes;
    const iovec parts[] = {{&request, sizeof request}, {const_cast<char*>(text.data()), text.size()}};
    return render::sendRecord(socket_, parts, 2, resultFD);
  }

  // Memory of `bytes` for job `job`'s result, handed as the pool hands it once asked.
  bool handMemory(std::uint64_t job, std::uint64_t bytes, int& memory) {
    memory = memfd_create("result", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (memory < 0 || ftruncate(memory, static_cast<off_t>(bytes)) != 0 ||
        fcntl(memory, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) {
      return false;
    }
    render::Request request;
    request.job = job;
    request.resultBytes = bytes;
    const iovec part{&request, sizeof request};
    return render::sendRecord(socket_, &part, 1, memory);
  }

  // The next record within `timeout`; none when nothing came (or the socket closed).
  std::optional<WorkerRecord> receive(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    pollfd watch{socket_, POLLIN, 0};
    if (poll(&watch, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    WorkerRecord record;
    record.bytes.resize(sizeof(render::Reply) + render::kMaxReasonBytes + render::kInlineBytes + 1024);
    const ssize_t got = render::receiveRecord(socket_, record.bytes.data(), record.bytes.size(), record.fd);
    if (got <= 0) return std::nullopt;
    record.bytes.resize(static_cast<std::size_t>(got));
    return record;
  }

  // The reason of the reply to a probe call (`name` and its argument).
  std::string probe(const std::string& call, std::uint64_t job) {
    if (!send(render::JobKind::probeCall, call, job)) return "not sent";
    const auto record = receive();
    return record && record->isReply() ? record->reason() : "no reply";
  }

  // How it ended (a wait status), once it has within `timeout`; `options` may add WUNTRACED.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30), int options = 0) {
    std::optional<int> ended;
    eventually(
        [&] {
          int status = 0;
          if (waitpid(pid_, &status, WNOHANG | options) != pid_) return false;
          ended = status;
          reaped_ = !WIFSTOPPED(status);
          return true;
        },
        timeout);
    return ended;
  }

  void closeSocket() {
    if (socket_ >= 0) close(socket_);
    socket_ = -1;
  }

 private:
  int socket_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Icon artwork carrying the take-over marker `marker` ("NAME" or "NAME:ARG").
inline std::string markedArtwork(const std::string& marker) {
  return R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"><!--vx-takeover:)" + marker +
         R"(--><rect width="16" height="16" fill="#336"/></svg>)";
}

// This process (single-threaded) becomes user 54321, whom the password database does not list,
// in a user namespace of its own mapped to the caller's user and group; false where the machine
// gives none (errno tells why).
inline bool becomeUserWithoutPasswordEntry() {
  const std::string uid = std::to_string(getuid());
  const std::string gid = std::to_string(getgid());
  // Each map is written whole in one call, as the kernel takes it.
  const auto write = [](const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
  };
  return unshare(CLONE_NEWUSER) == 0 && write("/proc/self/setgroups", "deny") &&
         write("/proc/self/uid_map", "54321 " + uid + " 1") && write("/proc/self/gid_map", "54321 " + gid + " 1");
}

}  // namespace Vexelworks::test
