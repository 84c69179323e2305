#include "app/render-worker/Sandbox.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <pwd.h>
#include <linux/landlock.h>
#include <linux/openat2.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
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

// What a worker may read is a short list of places, each opened exactly where it is and granted
// by the descriptor opened: a link, a mount or a rename between the look and the grant changes
// nothing, because the rule is made from the very folder the descriptor holds.

// The folders the system keeps its fonts, fontconfig's configuration and its caches in.
constexpr const char* kSystemFolders[] = {
    "/usr/share/fonts",      "/usr/local/share/fonts",    "/usr/share/X11/fonts", "/etc/fonts",
    "/usr/share/fontconfig",  // the configuration /etc/fonts/conf.d links to
    "/var/cache/fontconfig", "/usr/lib/fontconfig/cache",
};

// The home's font folders and fontconfig's own folders in it (its configuration and cache), and
// the environment that may move each: a folder so moved counts only where it lies in the home.
struct HomeFolder {
  const char* path;      // beneath the home
  const char* variable;  // the XDG variable that moves it, or nullptr
  const char* leaf;      // its name in that variable's folder
};
constexpr HomeFolder kHomeFolders[] = {
    {".fonts", nullptr, nullptr},
    {".local/share/fonts", "XDG_DATA_HOME", "fonts"},
    {".cache/fontconfig", "XDG_CACHE_HOME", "fontconfig"},
    {".config/fontconfig", "XDG_CONFIG_HOME", "fontconfig"},
};

// A descriptor, closed with the object.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The mount a descriptor lies on (statx's mount id, or name_to_handle_at's on a kernel whose
// statx has none); none when neither tells.
std::optional<std::uint64_t> mountOf(int fd) {
  struct statx info {};
  if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &info) == 0 &&
      (info.stx_mask & STATX_MNT_ID) != 0) {
    return info.stx_mnt_id;
  }
  struct {
    file_handle handle;
    unsigned char bytes[MAX_HANDLE_SZ];
  } handle{};
  handle.handle.handle_bytes = MAX_HANDLE_SZ;
  int mount = -1;
  if (name_to_handle_at(fd, "", &handle.handle, &mount, AT_EMPTY_PATH) == 0) {
    return static_cast<std::uint64_t>(mount);
  }
  return std::nullopt;
}

// The walk where the kernel lacks openat2: each component opened with O_PATH | O_NOFOLLOW from
// the one before, and refused when it is a link (a magic link of /proc included), when a
// folder's place holds something else, and, `beneath`, when it is ".." or lies on another mount
// than `from`.
Descriptor walkExactly(int from, const std::string& path, bool beneath, bool folder) {
  if (path.empty() || (path.front() == '/') == beneath) return Descriptor();
  Descriptor at(beneath ? fcntl(from, F_DUPFD_CLOEXEC, 0) : open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat start {};
  if (!at || fstat(at.get(), &start) != 0) return Descriptor();
  const auto startMount = beneath ? mountOf(at.get()) : std::nullopt;
  std::vector<std::string> components;
  for (std::size_t begin = 0; begin <= path.size();) {
    const auto end = std::min(path.find('/', begin), path.size());
    const auto component = path.substr(begin, end - begin);
    if (component == "..") return Descriptor();
    if (!component.empty() && component != ".") components.push_back(component);
    begin = end + 1;
  }
  for (std::size_t i = 0; i < components.size(); ++i) {
    at = Descriptor(openat(at.get(), components[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!at || fstat(at.get(), &info) != 0 || S_ISLNK(info.st_mode)) return Descriptor();
    if ((i + 1 < components.size() || folder) && !S_ISDIR(info.st_mode)) return Descriptor();
    if (beneath && (info.st_dev != start.st_dev || mountOf(at.get()) != startMount)) return Descriptor();
  }
  return at;
}

// `path` opened with O_PATH exactly where it is: no component of it a link of any kind
// (openat2 with RESOLVE_NO_SYMLINKS and RESOLVE_NO_MAGICLINKS, or the walk above where the kernel
// lacks openat2). `beneath`: `path` is relative to the folder `from`, and stays beneath it and on
// its mount (RESOLVE_BENEATH, RESOLVE_NO_XDEV); otherwise it is absolute. `folder`: only a
// folder. No descriptor when it is not so.
Descriptor openExactly(int from, const std::string& path, bool beneath, bool folder) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC | (folder ? O_DIRECTORY : 0);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | (beneath ? RESOLVE_BENEATH | RESOLVE_NO_XDEV : 0);
  if (path.empty() || (path.front() == '/') == beneath) return Descriptor();
  for (int attempt = 0; attempt < 4; ++attempt) {
    const long fd = syscall(SYS_openat2, beneath ? from : AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) return Descriptor(static_cast<int>(fd));
    // ENOSYS: a kernel without openat2; EPERM: a container's seccomp profile older than it (path
    // resolution itself never answers EPERM). EAGAIN: a rename or mount raced the lookup; asked
    // again.
    if (errno == ENOSYS || errno == EPERM) return walkExactly(from, path, beneath, folder);
    if (errno != EAGAIN) return Descriptor();
  }
  return Descriptor();
}

// The user's home, opened: $HOME, or the password database's where HOME is unset or empty. None
// when neither is known or absolute, or when it is `/` (a user with no home of their own: no
// folder of it is granted then). `named`: the paths it is known by (as given, and resolved).
Descriptor openHome(std::vector<std::string>& named) {
  std::string home;
  if (const char* variable = std::getenv("HOME"); variable != nullptr && variable[0] != '\0') {
    home = variable;
  } else {
    passwd entry{};
    passwd* result = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr) {
      home = result->pw_dir;
    }
  }
  char resolved[PATH_MAX];
  if (home.empty() || home.front() != '/' || realpath(home.c_str(), resolved) == nullptr ||
      std::string_view(resolved) == "/") {
    return Descriptor();
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  named = {home, resolved};
  return openExactly(AT_FDCWD, resolved, false, true);
}

// Where `path` lies beneath one of `folders` (by its text), as a path relative to it; empty when
// it does not. A ".." in it is refused where it is opened.
std::string relativeTo(const std::string& path, const std::vector<std::string>& folders) {
  for (const auto& folder : folders) {
    if (path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/') {
      return path.substr(folder.size() + 1);
    }
  }
  return {};
}

class Ruleset {
 public:
  explicit Ruleset(int fd) : fd_(fd) {}
  int rules() const { return rules_; }

  // Reading `opened`: a folder and everything beneath it, or the one file.
  void grant(const Descriptor& opened) {
    struct stat info {};
    if (!opened || fstat(opened.get(), &info) != 0) return;
    landlock_path_beneath_attr rule{};
    rule.parent_fd = opened.get();
    rule.allowed_access = S_ISDIR(info.st_mode) ? (kReadFile | kReadDir) : kReadFile;
    if (syscall(SYS_landlock_add_rule, fd_, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0) ++rules_;
  }
  // A file the system names by a link (/etc/localtime) or at a fixed place: the file it resolves
  // to, opened there without links, and never a folder.
  void grantFile(const char* path) {
    char resolved[PATH_MAX];
    if (path == nullptr || realpath(path, resolved) == nullptr) return;
    Descriptor file = openExactly(AT_FDCWD, resolved, false, false);
    struct stat info {};
    if (file && fstat(file.get(), &info) == 0 && !S_ISDIR(info.st_mode)) grant(file);
  }

 private:
  int fd_;
  int rules_ = 0;
};

// The code the worker runs: its program, its libraries and the image loader it mapped, each file
// mapped executable. Nothing else it maps (a font, a cache) is granted for being mapped.
void grantMappedCode(Ruleset& ruleset) {
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return;
  std::set<std::string> files;
  char line[4096];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    char permissions[8] = {};
    char* path = std::strchr(line, '/');
    if (std::sscanf(line, "%*s %7s", permissions) != 1 || permissions[2] != 'x' || path == nullptr) continue;
    path[std::strcspn(path, "\n")] = '\0';
    if (std::strstr(path, " (deleted)") == nullptr) files.insert(path);
  }
  std::fclose(maps);
  for (const auto& file : files) {
    Descriptor opened = openExactly(AT_FDCWD, file, false, false);
    struct stat info {};
    if (opened && fstat(opened.get(), &info) == 0 && S_ISREG(info.st_mode)) ruleset.grant(opened);
  }
}

// The folders a sandboxed worker reads: the system's (fonts, fontconfig's configuration and
// caches) and the home's font folders where each is a real folder on the home's own mount. Each
// is handed to `found` opened, with the paths it is known by (the home's, as given and resolved).
void forEachReadableFolder(const std::function<void(Descriptor, const std::vector<std::string>&)>& found) {
  std::vector<std::string> named;
  const Descriptor home = openHome(named);
  for (const std::string folder : kSystemFolders) {
    // A home kept inside one of them keeps it from being granted.
    bool holdsHome = false;
    for (const auto& name : named) holdsHome = holdsHome || name == folder || !relativeTo(name, {folder}).empty();
    if (holdsHome) continue;
    if (Descriptor opened = openExactly(AT_FDCWD, folder, false, true)) found(std::move(opened), {folder});
  }
  if (!home) return;
  std::set<std::string> folders;
  for (const auto& folder : kHomeFolders) {
    folders.insert(folder.path);
    const char* moved = folder.variable != nullptr ? std::getenv(folder.variable) : nullptr;
    if (moved == nullptr || moved[0] != '/') continue;
    if (const auto beneath = relativeTo(moved, named); !beneath.empty()) folders.insert(beneath + "/" + folder.leaf);
  }
  for (const auto& folder : folders) {
    Descriptor opened = openExactly(home.get(), folder, true, true);
    if (!opened) continue;
    std::vector<std::string> paths;
    for (const auto& name : named) paths.push_back(name + "/" + folder);
    found(std::move(opened), paths);
  }
}

// What drawing reads once the worker has warmed up: the folders above, the file FONTCONFIG_FILE
// names, its code, the time zone (PDF dates), gdk-pixbuf's list of loaders and the two devices
// the C library may open. Nothing a font configuration names besides: fonts kept elsewhere are
// not read once the worker is sandboxed.
void grantReadable(Ruleset& ruleset) {
  forEachReadableFolder([&](Descriptor folder, const std::vector<std::string>&) { ruleset.grant(folder); });
  // The configuration file the environment names, where it is a file at that very path.
  if (const char* file = std::getenv("FONTCONFIG_FILE"); file != nullptr && file[0] == '/') {
    const Descriptor opened = openExactly(AT_FDCWD, file, false, false);
    struct stat info {};
    if (opened && fstat(opened.get(), &info) == 0 && S_ISREG(info.st_mode)) ruleset.grant(opened);
  }
  grantMappedCode(ruleset);
  for (const char* file : {"/etc/localtime", "/dev/null", "/dev/urandom", VX_PIXBUF_LOADERS_CACHE}) {
    ruleset.grantFile(file);
  }
}

// `text` as XML character data.
std::string escapedForXML(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// The ruleset a worker binds itself to: made by a fork server once for all its workers, or by a
// worker at its confinement.
struct PreparedRuleset {
  int fd = -1;    // -1: none made (yet)
  long abi = 0;   // 0: the kernel has no Landlock; -1: one that could not be made
  int rules = 0;  // the rules granted
};

PreparedRuleset& prepared() {
  static PreparedRuleset ruleset;
  return ruleset;
}

// Reading only, and only there; writing, making, removing and executing nowhere.
PreparedRuleset makeRuleset() {
  PreparedRuleset made;
  made.abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (made.abi < 1) {
    made.abi = 0;
    return made;
  }
  RulesetAttributes attributes;
  attributes.handledFS = kRightsVersion1 | (made.abi >= 2 ? kRefer : 0) | (made.abi >= 3 ? kTruncate : 0) |
                         (made.abi >= 5 ? kIoctlDevice : 0);
  std::size_t size = sizeof attributes.handledFS;
  if (made.abi >= 4) {
    // No TCP binding or connecting, with no port granted.
    attributes.handledNet = kBindTCP | kConnectTCP;
    size = offsetof(RulesetAttributes, handledNet) + sizeof attributes.handledNet;
  }
  if (made.abi >= 6) {
    // No signal to a process outside this worker, no abstract socket outside it.
    attributes.scoped = kScopeAbstractSockets | kScopeSignals;
    size = sizeof attributes;
  }
  const long ruleset = syscall(SYS_landlock_create_ruleset, &attributes, size, 0);
  if (ruleset < 0) {
    made.abi = -1;
    return made;
  }
  Ruleset rules(static_cast<int>(ruleset));
  grantReadable(rules);
  made.fd = static_cast<int>(ruleset);
  made.rules = rules.rules();
  return made;
}

// The Landlock version applied, 0 when the kernel has none, -1 when it has one that could not be
// applied.
int applyLandlock(int& rulesGranted) {
  if (prepared().fd < 0 && prepared().abi == 0) prepared() = makeRuleset();
  const PreparedRuleset ruleset = prepared();
  if (ruleset.abi <= 0) return static_cast<int>(ruleset.abi);
  rulesGranted = ruleset.rules;
  const long restricted = syscall(SYS_landlock_restrict_self, ruleset.fd, 0);
  close(ruleset.fd);
  prepared().fd = -1;
  return restricted == 0 ? static_cast<int>(ruleset.abi) : -1;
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

}  // namespace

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
  // The seccomp library asks the kernel what it supports once per process: asked now, so a fork
  // server's workers find the answers made.
  (void)seccomp_api_get();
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

void keepToReadableFonts() {
  // The font configuration as fontconfig loads it, with every font outside the readable folders
  // rejected (accepted names win over rejected ones).
  std::string selection = "<?xml version=\"1.0\"?><fontconfig><selectfont><acceptfont>";
  forEachReadableFolder([&](Descriptor, const std::vector<std::string>& paths) {
    for (const auto& path : paths) selection += "<glob>" + escapedForXML(path) + "/*</glob>";
  });
  selection += "</acceptfont><rejectfont><glob>*</glob></rejectfont></selectfont></fontconfig>";
  FcConfig* config = FcConfigCreate();
  if (config == nullptr) return;
  // Kept for the process's life once current (fontconfig versions differ on whether making it
  // current takes a reference of its own).
  if (!FcConfigParseAndLoad(config, nullptr, FcTrue) ||
      !FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(selection.c_str()), FcTrue) ||
      !FcConfigBuildFonts(config) || !FcConfigSetCurrent(config)) {
    FcConfigDestroy(config);
  }
}

void prepareConfinement() { prepared() = makeRuleset(); }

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
