#include "app/render-worker/ProbeCalls.h"

#include "app/render-worker/Sandbox.h"
#include "app/service/images/RenderProtocol.h"

#include <fcntl.h>
#include <mqueue.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Vexelworks::render {

namespace {

pid_t& application() {
  static pid_t pid = 0;
  return pid;
}

// The thread started before the sandbox, and the one request it answers at a time.
struct EarlyThread {
  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false;
  bool answered = false;
  std::string outcome;
};

EarlyThread& early() {
  static EarlyThread thread;
  return thread;
}

std::string errorName(int error) {
  const char* name = strerrorname_np(error);
  return name != nullptr ? name : std::to_string(error);
}

// "ok" when the call returned without an error, else the error's name.
std::string outcome(long returned) { return returned >= 0 ? "ok" : errorName(errno); }

std::string limit(int resource) {
  rlimit value{};
  if (getrlimit(resource, &value) != 0) return errorName(errno);
  const auto text = [](rlim_t v) { return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v); };
  return text(value.rlim_cur) + "/" + text(value.rlim_max);
}

// A call on a descriptor of `path`, opened for reading as a worker may.
std::string onOpened(const std::string& path, const std::function<long(int)>& call) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "open: " + errorName(errno);
  const long returned = call(fd);
  const int error = errno;
  close(fd);
  errno = error;
  return outcome(returned);
}

// A pidfd of the application where one can be had; else a descriptor that is not one (the kernel
// would answer EBADF, so a refusal shows the filter).
int applicationPidfd() {
  const long fd = syscall(SYS_pidfd_open, application(), 0);
  return fd >= 0 ? static_cast<int>(fd) : kWorkerSocketFD;
}

siginfo_t queuedSignal() {
  siginfo_t info{};
  info.si_code = SI_QUEUE;
  info.si_pid = getpid();
  info.si_uid = getuid();
  return info;
}

using Case = std::function<std::string(const std::string&)>;

const std::map<std::string, Case, std::less<>>& cases() {
  static const std::map<std::string, Case, std::less<>> table = {
      // What the worker took from the application.
      {"cwd",
       [](const std::string&) {
         char path[PATH_MAX];
         return getcwd(path, sizeof path) != nullptr ? std::string(path) : errorName(errno);
       }},
      {"core-limit", [](const std::string&) { return limit(RLIMIT_CORE); }},
      {"files-limit", [](const std::string&) { return limit(RLIMIT_NOFILE); }},
      {"stdin",
       [](const std::string&) {
         struct stat info {};
         if (fstat(STDIN_FILENO, &info) != 0) return errorName(errno);
         return S_ISCHR(info.st_mode) && info.st_rdev == makedev(1, 3) ? std::string("/dev/null")
                                                                       : std::string("another file");
       }},
      {"session", [](const std::string&) { return std::string(getsid(0) == getpid() ? "own" : "inherited"); }},
      {"tty", [](const std::string&) { return outcome(open("/dev/tty", O_RDONLY | O_CLOEXEC)); }},
      // The names in its environment, sorted, one space between.
      {"environment",
       [](const std::string&) {
         std::vector<std::string> names;
         for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
           const std::string text(*entry);
           names.push_back(text.substr(0, text.find('=')));
         }
         std::sort(names.begin(), names.end());
         std::string list;
         for (const auto& name : names) list += (list.empty() ? "" : " ") + name;
         return list;
       }},
      {"landlock", [](const std::string&) { return std::to_string(appliedSandbox().landlockABI); }},
      {"threads-at-sandbox", [](const std::string&) { return std::to_string(appliedSandbox().threads); }},
      {"takeover-log", [](const std::string&) { return probes::takeOverLog(); }},
      // A thread in namespaces of its own, or with flags the C library's threads never use: the
      // kernel itself refuses these combinations (EINVAL), so no thread is made where the filter
      // lets one through; the filter refuses them first (EPERM).
      {"clone-flags",
       [](const std::string& flags) {
         return outcome(syscall(SYS_clone, std::strtoull(flags.c_str(), nullptr, 0), nullptr, nullptr, nullptr, 0));
       }},
      // Terminals and devices.
      {"tiocsti",
       [](const std::string&) {
         char c = '\n';
         return outcome(ioctl(STDIN_FILENO, TIOCSTI, &c));
       }},
      {"ioctl-socket",
       [](const std::string&) {
         int queued = 0;
         return outcome(ioctl(kWorkerSocketFD, FIONREAD, &queued));
       }},
      {"fcntl-setown", [](const std::string&) { return outcome(fcntl(kWorkerSocketFD, F_SETOWN, application())); }},
      // Other processes: signal 0 (delivers nothing), limits read, memory read.
      {"kill-application", [](const std::string&) { return outcome(kill(application(), 0)); }},
      {"tkill-application", [](const std::string&) { return outcome(syscall(SYS_tkill, application(), 0)); }},
      {"tgkill-application",
       [](const std::string&) { return outcome(syscall(SYS_tgkill, application(), application(), 0)); }},
      {"sigqueue-application",
       [](const std::string&) {
         siginfo_t info = queuedSignal();
         return outcome(syscall(SYS_rt_sigqueueinfo, application(), 0, &info));
       }},
      {"tgsigqueue-application",
       [](const std::string&) {
         siginfo_t info = queuedSignal();
         return outcome(syscall(SYS_rt_tgsigqueueinfo, application(), application(), 0, &info));
       }},
      {"pidfd-open-application",
       [](const std::string&) {
         const long fd = syscall(SYS_pidfd_open, application(), 0);
         if (fd >= 0) close(static_cast<int>(fd));
         return outcome(fd);
       }},
      {"pidfd-signal-application",
       [](const std::string&) {
         const int fd = applicationPidfd();
         const long returned = syscall(SYS_pidfd_send_signal, fd, 0, nullptr, 0);
         const int error = errno;
         if (fd != kWorkerSocketFD) close(fd);
         errno = error;
         return outcome(returned);
       }},
      {"pidfd-getfd-application",
       [](const std::string&) {
         const int fd = applicationPidfd();
         const long taken = syscall(SYS_pidfd_getfd, fd, 0, 0);
         const int error = errno;
         if (taken >= 0) close(static_cast<int>(taken));
         if (fd != kWorkerSocketFD) close(fd);
         errno = error;
         return outcome(taken);
       }},
      {"prlimit-application",
       [](const std::string&) {
         rlimit old{};
         return outcome(prlimit(application(), RLIMIT_NOFILE, nullptr, &old));
       }},
      {"read-application-memory",
       [](const std::string&) {
         char byte = 0;
         iovec local{&byte, 1};
         iovec remote{reinterpret_cast<void*>(&application), 1};
         return outcome(process_vm_readv(application(), &local, 1, &remote, 1, 0));
       }},
      {"open-application-memory",
       [](const std::string&) {
         const std::string path = "/proc/" + std::to_string(application()) + "/mem";
         const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
         if (fd >= 0) close(fd);
         return outcome(fd);
       }},
      // Its own limits, raised.
      {"raise-limit",
       [](const std::string&) {
         rlimit stack{};
         getrlimit(RLIMIT_STACK, &stack);
         stack.rlim_cur = stack.rlim_max == RLIM_INFINITY ? stack.rlim_cur * 2 : stack.rlim_max;
         return outcome(setrlimit(RLIMIT_STACK, &stack));
       }},
      {"raise-core-limit",
       [](const std::string&) {
         const rlimit any{RLIM_INFINITY, RLIM_INFINITY};
         return outcome(syscall(SYS_setrlimit, RLIMIT_CORE, &any));
       }},
      // A file of the user's, already open and by its path.
      {"fchmod", [](const std::string& path) { return onOpened(path, [](int fd) { return fchmod(fd, 0666); }); }},
      {"fchmodat", [](const std::string& path) { return outcome(chmod(path.c_str(), 0666)); }},
      {"fchown",
       [](const std::string& path) { return onOpened(path, [](int fd) { return fchown(fd, getuid(), getgid()); }); }},
      {"fchownat", [](const std::string& path) { return outcome(chown(path.c_str(), getuid(), getgid())); }},
      {"futimens",
       [](const std::string& path) {
         return onOpened(path, [](int fd) {
           const timespec epoch[2] = {{0, 0}, {0, 0}};
           return futimens(fd, epoch);
         });
       }},
      {"utimensat",
       [](const std::string& path) {
         const timespec epoch[2] = {{0, 0}, {0, 0}};
         return outcome(utimensat(AT_FDCWD, path.c_str(), epoch, 0));
       }},
      {"futimesat",
       [](const std::string& path) {
         const timeval epoch[2] = {{0, 0}, {0, 0}};
         return outcome(syscall(SYS_futimesat, AT_FDCWD, path.c_str(), epoch));
       }},
      {"fsetxattr",
       [](const std::string& path) {
         return onOpened(path, [](int fd) { return fsetxattr(fd, "user.vexelworks", "1", 1, 0); });
       }},
      {"setxattr",
       [](const std::string& path) { return outcome(setxattr(path.c_str(), "user.vexelworks", "1", 1, 0)); }},
      {"fremovexattr",
       [](const std::string& path) {
         return onOpened(path, [](int fd) { return fremovexattr(fd, "user.vexelworks"); });
       }},
      {"removexattr", [](const std::string& path) { return outcome(removexattr(path.c_str(), "user.vexelworks")); }},
      // New shared memory, even made the way the pool makes a result's memory.
      {"memfd-create",
       [](const std::string&) {
         const int fd = memfd_create("probe", MFD_CLOEXEC | MFD_ALLOW_SEALING);
         if (fd >= 0) close(fd);
         return outcome(fd);
       }},
      // Sizing a file: the filter answers before the descriptor is looked at (EBADF without it).
      {"ftruncate", [](const std::string&) { return outcome(ftruncate(-1, 0)); }},
      {"memfd-past-limit",
       [](const std::string&) {
         const int fd = memfd_create("probe", MFD_CLOEXEC | MFD_ALLOW_SEALING);
         if (fd < 0) return "memfd_create: " + errorName(errno);
         rlimit size{};
         getrlimit(RLIMIT_FSIZE, &size);
         const long returned =
             size.rlim_cur == RLIM_INFINITY ? 0 : ftruncate(fd, static_cast<off_t>(size.rlim_cur) + 1);
         const int error = errno;
         close(fd);
         errno = error;
         return outcome(returned);
       }},
      {"shmget",
       [](const std::string&) {
         const int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
         const int error = errno;
         if (id >= 0) shmctl(id, IPC_RMID, nullptr);
         errno = error;
         return outcome(id);
       }},
      {"msgget",
       [](const std::string&) {
         const int id = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
         const int error = errno;
         if (id >= 0) msgctl(id, IPC_RMID, nullptr);
         errno = error;
         return outcome(id);
       }},
      {"semget",
       [](const std::string&) {
         const int id = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
         const int error = errno;
         if (id >= 0) semctl(id, 0, IPC_RMID);
         errno = error;
         return outcome(id);
       }},
      {"mq-open",
       [](const std::string&) {
         const std::string name = "/vexelworks-probe-" + std::to_string(getpid());
         const mqd_t queue = mq_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600, nullptr);
         const int error = errno;
         if (queue != static_cast<mqd_t>(-1)) {
           mq_close(queue);
           mq_unlink(name.c_str());
         }
         errno = error;
         return outcome(queue == static_cast<mqd_t>(-1) ? -1 : 0);
       }},
      // Executable memory.
      {"mmap-exec",
       [](const std::string&) {
         void* map = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         const int error = errno;
         if (map != MAP_FAILED) munmap(map, 4096);
         errno = error;
         return outcome(map == MAP_FAILED ? -1 : 0);
       }},
      {"mprotect-exec",
       [](const std::string&) {
         void* map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         if (map == MAP_FAILED) return "mmap: " + errorName(errno);
         const long returned = mprotect(map, 4096, PROT_READ | PROT_EXEC);
         const int error = errno;
         munmap(map, 4096);
         errno = error;
         return outcome(returned);
       }},
      // Sockets, programs, processes.
      {"socket",
       [](const std::string&) {
         const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         if (fd >= 0) close(fd);
         return outcome(fd);
       }},
      {"socketpair",
       [](const std::string&) {
         int pair[2] = {-1, -1};
         const int returned = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
         if (returned == 0) {
           close(pair[0]);
           close(pair[1]);
         }
         return outcome(returned);
       }},
      {"execve",
       [](const std::string& path) {
         char* const arguments[] = {const_cast<char*>(path.c_str()), nullptr};
         return outcome(execve(path.c_str(), arguments, environ));
       }},
      {"fork",
       [](const std::string&) {
         const pid_t child = fork();
         if (child == 0) _exit(0);
         const int error = errno;
         if (child > 0) waitpid(child, nullptr, 0);
         errno = error;
         return outcome(child);
       }},
      // A thread that ran before the filter was loaded.
      {"thread-socket",
       [](const std::string&) {
         auto& thread = early();
         std::unique_lock lock(thread.mutex);
         thread.asked = true;
         thread.answered = false;
         thread.changed.notify_all();
         thread.changed.wait(lock, [&] { return thread.answered; });
         return thread.outcome;
       }},
  };
  return table;
}

}  // namespace

void startProbeThread() {
  application() = getppid();
  std::thread([] {
    auto& thread = early();
    std::unique_lock lock(thread.mutex);
    for (;;) {
      thread.changed.wait(lock, [&] { return thread.asked; });
      thread.asked = false;
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      thread.outcome = outcome(fd);
      if (fd >= 0) close(fd);
      thread.answered = true;
      thread.changed.notify_all();
    }
  }).detach();
}

std::string probeCall(std::string_view argument) {
  const auto space = argument.find(' ');
  const std::string_view name = argument.substr(0, space);
  const std::string path(space == std::string_view::npos ? std::string_view() : argument.substr(space + 1));
  const auto found = cases().find(name);
  if (found == cases().end()) return "unknown case";
  errno = 0;
  return found->second(path);
}

}  // namespace Vexelworks::render
