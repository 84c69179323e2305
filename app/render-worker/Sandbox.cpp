#include "app/render-worker/Sandbox.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <pwd.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Vexelworks::render {

namespace {

SandboxReport& applied() {
  static SandboxReport report;
  return report;
}

// --- Landlock ------------------------------------------------------------------------------------

// The kernel's rights and scopes by the Landlock version that brought them; the system's headers
// may predate some of them.
constexpr std::uint64_t kReadFile = 1ULL << 2;
constexpr std::uint64_t kReadDir = 1ULL << 3;
constexpr std::uint64_t kRightsVersion1 = (1ULL << 13) - 1;  // execute, read, write, make, remove
constexpr std::uint64_t kRefer = 1ULL << 13;                 // version 2
constexpr std::uint64_t kTruncate = 1ULL << 14;              // version 3
constexpr std::uint64_t kIoctlDevice = 1ULL << 15;           // version 5
constexpr std::uint64_t kBindTCP = 1ULL << 0;                // version 4
constexpr std::uint64_t kConnectTCP = 1ULL << 1;
constexpr std::uint64_t kScopeAbstractSockets = 1ULL << 0;  // version 6
constexpr std::uint64_t kScopeSignals = 1ULL << 1;

struct RulesetAttributes {
  std::uint64_t handledFS = 0;
  std::uint64_t handledNet = 0;
  std::uint64_t scoped = 0;
};

// A folder or file as the kernel knows it: its disk and inode, and the mount it was reached
// through (a disk mounted twice shows its inodes in both).
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t mount = 0;
  bool sameInode(const Identity& other) const { return device == other.device && inode == other.inode; }
};

std::optional<Identity> identityOf(const std::string& path) {
  struct statx info {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_MNT_ID, &info) != 0) return std::nullopt;
  Identity identity;
  identity.device = makedev(info.stx_dev_major, info.stx_dev_minor);
  identity.inode = info.stx_ino;
  identity.mount = (info.stx_mask & STATX_MNT_ID) != 0 ? info.stx_mnt_id : 0;
  return identity;
}

// `path` (resolved) and each folder above it, up to `/`, nearest first; empty when one cannot be
// looked at.
std::vector<Identity> chainOf(const std::string& path) {
  std::vector<Identity> chain;
  for (std::string at = path;;) {
    const auto identity = identityOf(at);
    if (!identity) return {};
    chain.push_back(*identity);
    if (at == "/") return chain;
    const auto slash = at.rfind('/');
    at = slash == 0 ? "/" : at.substr(0, slash);
  }
}

bool holds(const std::vector<Identity>& chain, const Identity& identity) {
  for (const auto& link : chain) {
    if (link.sameInode(identity)) return true;
  }
  return false;
}

// The highest folder of `chain` reached through the mount its first entry was: the root of that
// mount.
Identity mountRoot(const std::vector<Identity>& chain) {
  Identity root = chain.front();
  for (const auto& link : chain) {
    if (link.mount != chain.front().mount || link.device != chain.front().device) break;
    root = link;
  }
  return root;
}

// A home, as the kernel knows it: the folder and those above it, and its font folders (those of
// them that exist). `own`: the user's; another user's home only keeps its folder and those above
// it from being granted.
struct Home {
  std::vector<Identity> chain;  // the home first
  std::vector<Identity> fonts;
  bool own = true;
};

std::optional<Home> homeAt(const char* home, bool own) {
  if (home == nullptr || home[0] != '/') return std::nullopt;
  char resolved[PATH_MAX];
  if (realpath(home, resolved) == nullptr || std::string(resolved) == "/") return std::nullopt;
  Home entry;
  entry.own = own;
  entry.chain = chainOf(resolved);
  if (entry.chain.empty()) return std::nullopt;
  for (const char* folder : {"/.local/share/fonts", "/.fonts", "/.cache/fontconfig", "/.config/fontconfig"}) {
    if (const auto fonts = identityOf(resolved + std::string(folder))) entry.fonts.push_back(*fonts);
  }
  return entry;
}

// The user's home folders: $HOME and the password database's. A home of `/` (a user with no home
// of their own) is left out: `/` is never granted anyway (below). With neither, the user's files
// may be anywhere a home may be: every home the password database lists is taken as one the
// worker may not reach from above.
std::vector<Home> homes() {
  std::vector<Home> found;
  if (auto home = homeAt(std::getenv("HOME"), true)) found.push_back(std::move(*home));
  passwd entry{};
  passwd* result = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr) {
    if (auto home = homeAt(entry.pw_dir, true)) found.push_back(std::move(*home));
  }
  if (!found.empty() || std::getenv("HOME") != nullptr || result != nullptr) return found;
  setpwent();
  while (getpwent_r(&entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr) {
    if (auto home = homeAt(entry.pw_dir, false)) found.push_back(std::move(*home));
  }
  endpwent();
  return found;
}

// What a home forbids, decided by disk and inode, never by the text of a path: a folder at or
// above the home (however it is reached: a second mount of the home's disk shows the same
// inodes); for the user's own, anything beneath it but its font folders, and anything reached
// through a second mount of the home's disk whose root does not hold the home (which may lie
// inside it). `/` is never granted: it is above every home, known or not.
bool allowedForHome(const std::string& path) {
  static const std::vector<Home> known = homes();
  const auto chain = chainOf(path);
  if (chain.size() <= 1) return false;  // `/` itself, or a path that cannot be looked at
  for (const auto& home : known) {
    const Identity& folder = home.chain.front();
    if (holds(home.chain, chain.front())) return false;  // at or above the home
    if (!home.own) continue;
    if (holds(chain, folder)) {
      // Beneath the home: only its font folders.
      bool fonts = false;
      for (const auto& font : home.fonts) fonts = fonts || holds(chain, font);
      if (!fonts) return false;
      continue;
    }
    if (chain.front().device == folder.device && chain.front().mount != folder.mount &&
        !holds(home.chain, mountRoot(chain))) {
      return false;
    }
  }
  return true;
}

void addPath(std::set<std::string>& paths, const char* path) {
  if (path == nullptr || path[0] != '/') return;
  char resolved[PATH_MAX];
  if (realpath(path, resolved) == nullptr) return;
  if (allowedForHome(resolved)) paths.insert(resolved);
}

void addFontconfigList(std::set<std::string>& paths, FcStrList* list) {
  if (list == nullptr) return;
  while (FcChar8* path = FcStrListNext(list)) addPath(paths, reinterpret_cast<const char*>(path));
  FcStrListDone(list);
}

// What drawing reads once the worker has warmed up: the files it maps (libraries, loaders, its own
// program), fontconfig's configuration, font folders and caches, the time zone (PDF dates) and
// the two devices the C library may open.
std::set<std::string> readablePaths() {
  std::set<std::string> paths;
  if (FILE* maps = std::fopen("/proc/self/maps", "re")) {
    char line[4096];
    while (std::fgets(line, sizeof line, maps) != nullptr) {
      char* path = std::strchr(line, '/');
      if (path == nullptr) continue;
      path[std::strcspn(path, "\n")] = '\0';
      if (std::strstr(path, " (deleted)") != nullptr) continue;
      addPath(paths, path);
    }
    std::fclose(maps);
  }
  if (FcConfig* config = FcConfigGetCurrent()) {
    addFontconfigList(paths, FcConfigGetConfigFiles(config));
    addFontconfigList(paths, FcConfigGetConfigDirs(config));
    addFontconfigList(paths, FcConfigGetFontDirs(config));
    addFontconfigList(paths, FcConfigGetCacheDirs(config));
  }
  for (const char* path : {"/etc/fonts", "/etc/localtime", "/dev/null", "/dev/urandom", VX_PIXBUF_LOADERS_CACHE}) {
    addPath(paths, path);
  }
  return paths;
}

// The Landlock version applied, 0 when the kernel has none, -1 when it has one that could not be
// applied.
int applyLandlock(int& rules) {
  const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return 0;
  RulesetAttributes attributes;
  attributes.handledFS =
      kRightsVersion1 | (abi >= 2 ? kRefer : 0) | (abi >= 3 ? kTruncate : 0) | (abi >= 5 ? kIoctlDevice : 0);
  std::size_t size = sizeof attributes.handledFS;
  if (abi >= 4) {
    // No TCP binding or connecting, with no port granted.
    attributes.handledNet = kBindTCP | kConnectTCP;
    size = offsetof(RulesetAttributes, handledNet) + sizeof attributes.handledNet;
  }
  if (abi >= 6) {
    // No signal to a process outside this worker, no abstract socket outside it.
    attributes.scoped = kScopeAbstractSockets | kScopeSignals;
    size = sizeof attributes;
  }
  const long ruleset = syscall(SYS_landlock_create_ruleset, &attributes, size, 0);
  if (ruleset < 0) return -1;
  // Reading only, and only there; writing, making, removing and executing nowhere.
  for (const auto& path : readablePaths()) {
    const int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info {};
    landlock_path_beneath_attr rule{};
    rule.parent_fd = fd;
    if (fstat(fd, &info) == 0) rule.allowed_access = S_ISDIR(info.st_mode) ? (kReadFile | kReadDir) : kReadFile;
    if (rule.allowed_access != 0 &&
        syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0) {
      ++rules;
    }
    close(fd);
  }
  const long restricted = syscall(SYS_landlock_restrict_self, ruleset, 0);
  close(static_cast<int>(ruleset));
  return restricted == 0 ? static_cast<int>(abi) : -1;
}

// --- seccomp -------------------------------------------------------------------------------------

// One comparison of a system call's argument, every field set (the library's macros leave the
// second datum out, which strict builds refuse).
scmp_arg_cmp argument(unsigned int index, scmp_compare op, scmp_datum_t a, scmp_datum_t b = 0) {
  scmp_arg_cmp comparison{};
  comparison.arg = index;
  comparison.op = op;
  comparison.datum_a = a;
  comparison.datum_b = b;
  return comparison;
}

class Filter {
 public:
  // Every call not allowed below is refused with EPERM, an error the libraries report and go on
  // from (an unforeseen call in a rare path of librsvg fails that artwork, it does not end the
  // worker).
  Filter() : context_(seccomp_init(SCMP_ACT_ERRNO(EPERM))) {}
  ~Filter() {
    if (context_ != nullptr) seccomp_release(context_);
  }
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  void allow(int call, std::initializer_list<scmp_arg_cmp> when = {}) { add(SCMP_ACT_ALLOW, call, when); }
  void refuse(int error, int call, std::initializer_list<scmp_arg_cmp> when = {}) {
    add(SCMP_ACT_ERRNO(static_cast<std::uint32_t>(error)), call, when);
  }

  bool load(std::string& why) {
    if (context_ == nullptr || !ok_) {
      why = context_ == nullptr ? "seccomp_init failed" : "a seccomp rule could not be added";
      return false;
    }
    // Onto every thread of the process, or not at all.
    if (seccomp_attr_set(context_, SCMP_FLTATR_CTL_TSYNC, 1) != 0) {
      why = "seccomp cannot synchronise its filter onto every thread";
      return false;
    }
    const int loaded = seccomp_load(context_);
    if (loaded != 0) {
      why = std::string("seccomp_load failed: ") + std::strerror(loaded < 0 ? -loaded : loaded);
      return false;
    }
    return true;
  }

 private:
  void add(std::uint32_t action, int call, std::initializer_list<scmp_arg_cmp> when) {
    // A system call this architecture lacks has nothing to allow or refuse.
    if (context_ == nullptr || call < 0) return;
    ok_ = ok_ && seccomp_rule_add_array(context_, action, call, static_cast<unsigned>(when.size()), when.begin()) == 0;
  }
  scmp_filter_ctx context_;
  bool ok_ = true;
};

// What drawing calls once warmed up, found by tracing workers over the sample icons, the hostile
// benchmark's documents and the tests' jobs. Everything else is refused (EPERM): other processes
// (signals, limits, tracing, pidfds), attribute and mode changes, new shared memory (the pool
// hands the worker all it needs: its arena, its mailbox, each result's memory), executable memory, sockets, programs,
// processes, ioctl, namespaces, the kernel's extras.
bool applySeccomp(std::string& why) {
  Filter filter;
  // Files: reading, its descriptors and its folders (Landlock, where present, says which).
  for (const int call :
       {SCMP_SYS(read),   SCMP_SYS(readv),      SCMP_SYS(pread64),    SCMP_SYS(write),      SCMP_SYS(writev),
        SCMP_SYS(close),  SCMP_SYS(lseek),      SCMP_SYS(fstat),      SCMP_SYS(newfstatat), SCMP_SYS(statx),
        SCMP_SYS(access), SCMP_SYS(faccessat),  SCMP_SYS(faccessat2), SCMP_SYS(readlink),   SCMP_SYS(readlinkat),
        SCMP_SYS(getcwd), SCMP_SYS(getdents64), SCMP_SYS(fstatfs),    SCMP_SYS(statfs),     SCMP_SYS(fadvise64)}) {
    filter.allow(call);
  }
  // Opened for reading only: a writing, creating or truncating flag is refused as a file the
  // worker may not write.
  constexpr scmp_datum_t kWriting = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;
  filter.allow(SCMP_SYS(openat), {argument(2, SCMP_CMP_MASKED_EQ, kWriting, 0)});
  filter.allow(SCMP_SYS(open), {argument(1, SCMP_CMP_MASKED_EQ, kWriting, 0)});
  for (const scmp_datum_t flag : {scmp_datum_t{O_WRONLY}, scmp_datum_t{O_RDWR}, scmp_datum_t{O_CREAT},
                                  scmp_datum_t{O_TRUNC}, scmp_datum_t{O_APPEND}}) {
    filter.refuse(EACCES, SCMP_SYS(openat), {argument(2, SCMP_CMP_MASKED_EQ, flag, flag)});
    filter.refuse(EACCES, SCMP_SYS(open), {argument(1, SCMP_CMP_MASKED_EQ, flag, flag)});
  }
  // openat2 keeps its flags in memory the filter cannot read: "not here", and the caller uses openat.
  filter.refuse(ENOSYS, SCMP_SYS(openat2));
  // Descriptors: flags, a look at seals and duplicates; never a seal added (the pool seals what it
  // handed), an owner to signal (F_SETOWN), a lease or a lock.
  for (const scmp_datum_t command : {scmp_datum_t{F_GETFD}, scmp_datum_t{F_SETFD}, scmp_datum_t{F_GETFL},
                                     scmp_datum_t{F_DUPFD_CLOEXEC}, scmp_datum_t{F_GET_SEALS}}) {
    filter.allow(SCMP_SYS(fcntl), {argument(1, SCMP_CMP_EQ, command)});
  }
  // Memory, never executable: the code drawing needs was mapped during the warm-up.
  for (const int call : {SCMP_SYS(brk), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(madvise)}) filter.allow(call);
  filter.allow(SCMP_SYS(mmap), {argument(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)});
  filter.allow(SCMP_SYS(mprotect), {argument(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)});
  // No thread after the drawing threads, started before the filter: a thread with exactly the C
  // library's flags is answered EAGAIN (a process out of threads), any other clone (a process, a
  // thread in namespaces of its own) EPERM; clone3 keeps its flags in memory: "not here", and the
  // C library uses clone.
  filter.refuse(EAGAIN, SCMP_SYS(clone), {argument(0, SCMP_CMP_EQ, kThreadCloneFlags)});
  filter.refuse(ENOSYS, SCMP_SYS(clone3));
  for (const int call :
       {SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(rseq), SCMP_SYS(sched_yield), SCMP_SYS(sched_getaffinity),
        SCMP_SYS(getcpu), SCMP_SYS(exit), SCMP_SYS(exit_group), SCMP_SYS(restart_syscall)}) {
    filter.allow(call);
  }
  filter.allow(SCMP_SYS(prctl), {argument(0, SCMP_CMP_EQ, PR_SET_NAME)});
  filter.allow(SCMP_SYS(prctl), {argument(0, SCMP_CMP_EQ, PR_GET_NAME)});
  // Signals: its own handlers and masks, and signals to itself only (abort).
  for (const int call :
       {SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack)}) {
    filter.allow(call);
  }
  const auto self = static_cast<scmp_datum_t>(getpid());
  filter.allow(SCMP_SYS(kill), {argument(0, SCMP_CMP_EQ, self)});
  filter.allow(SCMP_SYS(tgkill), {argument(0, SCMP_CMP_EQ, self)});
  // Limits and usage: its own, read only (prlimit64 on itself without a new limit).
  filter.allow(SCMP_SYS(prlimit64), {argument(0, SCMP_CMP_EQ, 0), argument(2, SCMP_CMP_EQ, 0)});
  filter.allow(SCMP_SYS(getrlimit));
  filter.allow(SCMP_SYS(getrusage));
  // Its per-job CPU allowance (a CPU-time timer made at start).
  filter.allow(SCMP_SYS(timer_settime));
  filter.allow(SCMP_SYS(timer_gettime));
  // Its own session (the tests' probes ask).
  filter.allow(SCMP_SYS(getsid), {argument(0, SCMP_CMP_EQ, 0)});
  // Who and when it is, and waiting.
  for (const int call :
       {SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(getuid), SCMP_SYS(geteuid), SCMP_SYS(getgid), SCMP_SYS(getegid),
        SCMP_SYS(uname), SCMP_SYS(getrandom), SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday),
        SCMP_SYS(time), SCMP_SYS(clock_nanosleep), SCMP_SYS(nanosleep), SCMP_SYS(poll), SCMP_SYS(ppoll)}) {
    filter.allow(call);
  }
  // The socket it was handed: records and the descriptors that travel with them.
  filter.allow(SCMP_SYS(recvmsg));
  filter.allow(SCMP_SYS(sendmsg));
  return filter.load(why);
}

// fontconfig's and pango's threads of the warm-up end within milliseconds of it; a thread still
// running when Landlock is applied would stay outside its ruleset.
int awaitThreads(int kept) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int count = threadCount();
  while (count > kept && std::chrono::steady_clock::now() < until) {
    const timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
    count = threadCount();
  }
  return count;
}

}  // namespace

bool detach(std::uint64_t largestFile, std::string& why) {
  const auto fail = [&](const char* what) {
    why = std::string(what) + ": " + std::strerror(errno);
    return false;
  };
  // A session of its own has no controlling terminal: nothing it does reaches the application's.
  if (setsid() < 0) return fail("setsid");
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return fail("/dev/null");
  for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (dup2(null, stream) < 0) return fail("dup2");
  }
  if (null > STDERR_FILENO) close(null);
  if (chdir("/") != 0) return fail("chdir");
  const rlimit none{0, 0};
  const rlimit descriptors{kWorkerDescriptors, kWorkerDescriptors};
  const rlimit fileSize{largestFile, largestFile};
  if (setrlimit(RLIMIT_CORE, &none) != 0) return fail("RLIMIT_CORE");
  if (setrlimit(RLIMIT_NOFILE, &descriptors) != 0) return fail("RLIMIT_NOFILE");
  if (largestFile > 0 && setrlimit(RLIMIT_FSIZE, &fileSize) != 0) return fail("RLIMIT_FSIZE");
  std::signal(SIGXFSZ, SIG_IGN);
  return true;
}

bool followParent(pid_t parent) {
  if (parent <= 0) parent = getppid();
  if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return false;
  return getppid() == parent;
}

int threadCount() {
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.' ? 1 : 0;
    closedir(tasks);
  }
  return count;
}

void prepareForSandbox() {
  // gdk-pixbuf reads its list of loaders and maps a loader at the first image of its kind; both
  // happen now for the kinds icons embed, and the loaders stay mapped (the handles are never
  // closed). An image of another kind finds its loader unmapped and cannot map it.
  for (const char* kind : {"gif"}) {
    (void)dlopen((std::string(VX_PIXBUF_LOADERS) + "/libpixbufloader-" + kind + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  using Formats = void* (*)();
  using FreeList = void (*)(void*);
  const auto formats = reinterpret_cast<Formats>(dlsym(RTLD_DEFAULT, "gdk_pixbuf_get_formats"));
  const auto freeList = reinterpret_cast<FreeList>(dlsym(RTLD_DEFAULT, "g_slist_free"));
  if (formats != nullptr) {
    void* list = formats();
    if (freeList != nullptr) freeList(list);
  }
}

bool confine(SandboxReport& report, std::string& why) {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    why = std::string("no_new_privs: ") + std::strerror(errno);
    return false;
  }
  report.threads = awaitThreads(1);
  if (report.threads != 1) {
    why = std::to_string(report.threads - 1) + " thread(s) besides its own would stay outside its sandbox";
    return false;
  }
  report.landlockABI = applyLandlock(report.readableRules);
  applied() = report;
  if (report.landlockABI < 0) {
    why = std::string("Landlock could not be applied: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool applyFilter(SandboxReport& report, std::string& why) {
  report.seccomp = applySeccomp(why);
  applied() = report;
  return report.seccomp;
}

const SandboxReport& appliedSandbox() { return applied(); }

}  // namespace Vexelworks::render
