#include "app/render-worker/Sandbox.h"

#include <linux/landlock.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sched.h>

namespace Vexelworks::render {

namespace {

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

// Write-type rights on the file system: none is granted anywhere, so the process can write to no
// path. Reading stays open (fonts, fontconfig's configuration and caches, shared libraries).
std::uint64_t landlockWriteRights(int abi) {
  std::uint64_t rights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                         LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR |
                         LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                         LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
#ifdef LANDLOCK_ACCESS_FS_REFER
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
#endif
#ifdef LANDLOCK_ACCESS_FS_TRUNCATE
  if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
#endif
  return rights;
}

int applyLandlock() {
  const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return 0;
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = landlockWriteRights(static_cast<int>(abi));
  std::size_t size = offsetof(landlock_ruleset_attr, handled_access_fs) + sizeof(attr.handled_access_fs);
#ifdef LANDLOCK_ACCESS_NET_CONNECT_TCP
  // No TCP binding or connecting, with no port granted.
  if (abi >= 4) {
    attr.handled_access_net = LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
    size = offsetof(landlock_ruleset_attr, handled_access_net) + sizeof(attr.handled_access_net);
  }
#endif
  const long ruleset = syscall(SYS_landlock_create_ruleset, &attr, size, 0);
  if (ruleset < 0) return 0;
  const long restricted = syscall(SYS_landlock_restrict_self, ruleset, 0);
  close(static_cast<int>(ruleset));
  return restricted == 0 ? static_cast<int>(abi) : 0;
}

bool add(scmp_filter_ctx context, std::uint32_t action, int syscall, unsigned count = 0,
         const scmp_arg_cmp* comparison = nullptr) {
  // A system call this architecture lacks (open on some) has nothing to refuse.
  if (syscall < 0) return true;
  return seccomp_rule_add_array(context, action, syscall, count, comparison) == 0;
}

bool applySeccomp(std::string& why) {
  // Everything a drawing needs stays allowed (threads, memory, reading files, the handed socket,
  // memfds); what would reach past the worker is refused with an error the libraries handle.
  scmp_filter_ctx context = seccomp_init(SCMP_ACT_ALLOW);
  if (context == nullptr) {
    why = "seccomp_init failed";
    return false;
  }
  bool ok = true;
  const auto refuse = SCMP_ACT_ERRNO(EPERM);
  // No network and no other socket than the one the worker was handed.
  for (const int call : {SCMP_SYS(socket), SCMP_SYS(socketpair), SCMP_SYS(connect), SCMP_SYS(bind), SCMP_SYS(listen),
                         SCMP_SYS(accept), SCMP_SYS(accept4)}) {
    ok = ok && add(context, refuse, call);
  }
  // No other program and no other process (threads only).
  for (const int call : {SCMP_SYS(execve), SCMP_SYS(execveat), SCMP_SYS(fork), SCMP_SYS(vfork)}) {
    ok = ok && add(context, refuse, call);
  }
  const scmp_arg_cmp notThread = argument(0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0);
  ok = ok && add(context, refuse, SCMP_SYS(clone), 1, &notThread);
  // clone3 passes its flags in memory the filter cannot read; the C library falls back to clone.
  ok = ok && add(context, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3));
  // Files open for reading only: any flag that writes, creates or truncates is refused.
  const auto denyOpen = SCMP_ACT_ERRNO(EACCES);
  for (const unsigned flag :
       {unsigned(O_WRONLY), unsigned(O_RDWR), unsigned(O_CREAT), unsigned(O_TRUNC), unsigned(O_APPEND)}) {
    const scmp_arg_cmp openFlag = argument(1, SCMP_CMP_MASKED_EQ, flag, flag);
    const scmp_arg_cmp openatFlag = argument(2, SCMP_CMP_MASKED_EQ, flag, flag);
    ok = ok && add(context, denyOpen, SCMP_SYS(open), 1, &openFlag);
    ok = ok && add(context, denyOpen, SCMP_SYS(openat), 1, &openatFlag);
  }
  // openat2 keeps its flags in memory too.
  ok = ok && add(context, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(openat2));
  for (const int call :
       {SCMP_SYS(creat),   SCMP_SYS(truncate), SCMP_SYS(mkdir),    SCMP_SYS(mkdirat),   SCMP_SYS(rmdir),
        SCMP_SYS(unlink),  SCMP_SYS(unlinkat), SCMP_SYS(rename),   SCMP_SYS(renameat),  SCMP_SYS(renameat2),
        SCMP_SYS(link),    SCMP_SYS(linkat),   SCMP_SYS(symlink),  SCMP_SYS(symlinkat), SCMP_SYS(mknod),
        SCMP_SYS(mknodat), SCMP_SYS(chmod),    SCMP_SYS(fchmodat), SCMP_SYS(chown),     SCMP_SYS(lchown),
        SCMP_SYS(fchownat)}) {
    ok = ok && add(context, refuse, call);
  }
  // Signals only to itself (abort, the C library's own), nothing to the application or others.
  const pid_t self = getpid();
  const scmp_arg_cmp notSelf = argument(0, SCMP_CMP_NE, static_cast<scmp_datum_t>(self));
  ok = ok && add(context, refuse, SCMP_SYS(kill), 1, &notSelf);
  ok = ok && add(context, refuse, SCMP_SYS(tgkill), 1, &notSelf);
  // Nothing that reaches into other processes, the kernel's extras or new namespaces.
  for (const int call :
       {SCMP_SYS(ptrace), SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev), SCMP_SYS(io_uring_setup),
        SCMP_SYS(bpf), SCMP_SYS(perf_event_open), SCMP_SYS(userfaultfd), SCMP_SYS(unshare), SCMP_SYS(setns),
        SCMP_SYS(mount), SCMP_SYS(keyctl), SCMP_SYS(add_key), SCMP_SYS(request_key), SCMP_SYS(personality)}) {
    ok = ok && add(context, refuse, call);
  }
  if (!ok) {
    why = "a seccomp rule could not be added";
    seccomp_release(context);
    return false;
  }
  const int loaded = seccomp_load(context);
  seccomp_release(context);
  if (loaded != 0) {
    why = std::string("seccomp_load failed: ") + std::strerror(-loaded);
    return false;
  }
  return true;
}

}  // namespace

bool applySandbox(SandboxReport& report, std::string& why) {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    why = std::string("no_new_privs: ") + std::strerror(errno);
    return false;
  }
  report.landlockABI = applyLandlock();
  report.seccomp = applySeccomp(why);
  return report.seccomp;
}

}  // namespace Vexelworks::render
