// A FUSE file system that shows a folder's files at another place, served by a thread of the
// test's own on the kernel's FUSE device: what a pass-through file system of the user's (a
// second way to the home's files, with inodes and a disk of its own) looks like to a worker.
// Reading only: look-ups, attributes, links, opening and reading files; folders do not list.
// Mounted in the calling process's mount namespace (a forked child's own), by root.
#pragma once

#include <fcntl.h>
#include <linux/fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace Vexelworks::test {

class PassThroughFileSystem {
 public:
  // Shows `source` (opened now: later mounts over its path do not change what is served) at
  // `target`. mounted() says whether it is.
  PassThroughFileSystem(const std::string& source, const std::string& target) : target_(target) {
    // O_PATH gives a handle that is usable only as the base of *at calls. Every later look-up is
    // relative to it, so mounting something over the source path later does not change what is
    // served.
    source_ = open(source.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    device_ = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    // On this path error_ stays 0, so why() reports the errno left by the failed open.
    if (source_ < 0 || device_ < 0) return;
    // fd names the opened device. rootmode is the octal file type of a directory. allow_other lets
    // processes of other users use the mount.
    const std::string options = "fd=" + std::to_string(device_) +
                                ",rootmode=40000,user_id=" + std::to_string(getuid()) +
                                ",group_id=" + std::to_string(getgid()) + ",allow_other";
    if (mount("vx-pass-through", target.c_str(), "fuse.vx-pass-through", MS_NOSUID | MS_NODEV | MS_RDONLY,
              options.c_str()) != 0) {
      error_ = errno;
      return;
    }
    mounted_ = true;
    nodes_[FUSE_ROOT_ID] = ".";
    // The thread starts only after a successful mount. From then on, nodes_ and next_ are used
    // only by that thread.
    server_ = std::thread([this] { serve(); });
  }
  ~PassThroughFileSystem() {
    // MNT_DETACH unmounts even while the mount is busy. When the connection ends, the server's
    // read fails and it returns.
    if (mounted_) umount2(target_.c_str(), MNT_DETACH);
    // The server ends when the connection does (its read fails); the process may end first.
    if (server_.joinable()) server_.detach();
    if (source_ >= 0) close(source_);
  }
  PassThroughFileSystem(const PassThroughFileSystem&) = delete;
  PassThroughFileSystem& operator=(const PassThroughFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  // The error saved from mount comes first; errno is meaningful only right after a failed
  // constructor.
  std::string why() const { return std::strerror(error_ != 0 ? error_ : errno); }

 private:
  void serve() {
    // The kernel requires read buffers of at least FUSE_MIN_READ_BUFFER bytes; the extra 64 KiB is
    // headroom.
    std::vector<char> buffer(FUSE_MIN_READ_BUFFER + 65536);
    for (;;) {
      const ssize_t got = read(device_, buffer.data(), buffer.size());
      // These errors are treated as passing and the read is retried.
      if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) continue;
      // Covers both the remaining read errors and reads too short to hold a header.
      if (got < static_cast<ssize_t>(sizeof(fuse_in_header))) return;  // the connection ended
      fuse_in_header header{};
      std::memcpy(&header, buffer.data(), sizeof header);
      answer(header, buffer.data() + sizeof header);
    }
  }

  // error is a positive errno, and the kernel expects it negated. On an error the body is dropped,
  // so len covers only the header.
  void reply(const fuse_in_header& header, int error, const void* data = nullptr, std::size_t size = 0) {
    fuse_out_header out{};
    out.unique = header.unique;
    out.error = -error;
    out.len = static_cast<std::uint32_t>(sizeof out + (error == 0 ? size : 0));
    std::vector<char> message(out.len);
    std::memcpy(message.data(), &out, sizeof out);
    if (error == 0 && size > 0) std::memcpy(message.data() + sizeof out, data, size);
    (void)!write(device_, message.data(), message.size());
  }

  // Only whole seconds are copied, so the nanosecond fields stay zero. blksize is fixed at 4096.
  static fuse_attr attributesOf(const struct stat& info) {
    fuse_attr attr{};
    attr.ino = info.st_ino;
    attr.size = static_cast<std::uint64_t>(info.st_size);
    attr.blocks = static_cast<std::uint64_t>(info.st_blocks);
    attr.atime = static_cast<std::uint64_t>(info.st_atim.tv_sec);
    attr.mtime = static_cast<std::uint64_t>(info.st_mtim.tv_sec);
    attr.ctime = static_cast<std::uint64_t>(info.st_ctim.tv_sec);
    attr.mode = info.st_mode;
    attr.nlink = static_cast<std::uint32_t>(info.st_nlink);
    attr.uid = info.st_uid;
    attr.gid = info.st_gid;
    attr.blksize = 4096;
    return attr;
  }

  // The path of a node, relative to the source; empty when unknown.
  std::string pathOf(std::uint64_t node) const {
    const auto found = nodes_.find(node);
    return found == nodes_.end() ? std::string() : found->second;
  }

  void answer(const fuse_in_header& header, const char* payload) {
    // Computed once per request; it is empty for an id that was never handed out.
    const std::string path = pathOf(header.nodeid);
    switch (header.opcode) {
      case FUSE_INIT: {
        fuse_init_in in{};
        // At most what the kernel sent is copied, so a shorter init request leaves the remaining
        // fields zero.
        std::memcpy(&in, payload, std::min<std::size_t>(sizeof in, header.len - sizeof header));
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        // The lower of the two minor versions is agreed on.
        out.minor = std::min<std::uint32_t>(in.minor, FUSE_KERNEL_MINOR_VERSION);
        out.max_readahead = in.max_readahead;
        out.max_write = 4096;
        out.time_gran = 1;
        out.max_background = 16;
        out.congestion_threshold = 12;
        reply(header, 0, &out, sizeof out);
        return;
      }
      case FUSE_LOOKUP: {
        // For parent "." and name "a" the path is "a"; for "a" and "b" it is "a/b". The payload is
        // the NUL-terminated name sent by the kernel.
        const std::string child = (path == "." ? std::string() : path + "/") + payload;
        struct stat info {};
        // AT_SYMLINK_NOFOLLOW reports a link as a link; its target is served separately through
        // READLINK.
        if (path.empty() || fstatat(source_, child.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
          reply(header, path.empty() ? ENOENT : errno);
          return;
        }
        std::uint64_t node = 0;
        // A full scan reuses an existing id for the same path, so repeated look-ups of one path
        // give one node id.
        for (const auto& [id, known] : nodes_) node = known == child ? id : node;
        if (node == 0) {
          // New ids start after the root and only increase. Entries are never removed, because
          // FORGET is ignored.
          node = next_++;
          nodes_[node] = child;
        }
        fuse_entry_out out{};
        out.nodeid = node;
        out.attr = attributesOf(info);
        reply(header, 0, &out, sizeof out);
        return;
      }
      case FUSE_GETATTR: {
        struct stat info {};
        if (path.empty() || fstatat(source_, path.c_str(), &info, AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH) != 0) {
          reply(header, path.empty() ? ENOENT : errno);
          return;
        }
        fuse_attr_out out{};
        out.attr = attributesOf(info);
        reply(header, 0, &out, sizeof out);
        return;
      }
      case FUSE_READLINK: {
        char target[4096];
        // readlinkat does not add a NUL; exactly length bytes are sent back, and targets are cut
        // at 4096 bytes.
        const ssize_t length = readlinkat(source_, path.c_str(), target, sizeof target);
        reply(header, length < 0 ? errno : 0, target, length < 0 ? 0 : static_cast<std::size_t>(length));
        return;
      }
      case FUSE_OPEN: {
        // O_NOFOLLOW makes opening a link fail instead of opening its target.
        const int fd = openat(source_, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
          reply(header, errno);
          return;
        }
        fuse_open_out out{};
        // The descriptor itself is the file handle: READ and RELEASE use in.fh directly.
        out.fh = static_cast<std::uint64_t>(fd);
        reply(header, 0, &out, sizeof out);
        return;
      }
      case FUSE_READ: {
        fuse_read_in in{};
        std::memcpy(&in, payload, sizeof in);
        std::vector<char> data(in.size);
        const ssize_t got = pread(static_cast<int>(in.fh), data.data(), data.size(), static_cast<off_t>(in.offset));
        // A short pread near the end of the file sends only the bytes it got.
        reply(header, got < 0 ? errno : 0, data.data(), got < 0 ? 0 : static_cast<std::size_t>(got));
        return;
      }
      case FUSE_RELEASE: {
        fuse_release_in in{};
        std::memcpy(&in, payload, sizeof in);
        // Closes the descriptor that was opened in FUSE_OPEN.
        close(static_cast<int>(in.fh));
        reply(header, 0);
        return;
      }
      case FUSE_STATFS: {
        // Only the block sizes and the name length are set; all the counts stay zero.
        fuse_statfs_out out{};
        out.st.bsize = 4096;
        out.st.frsize = 4096;
        out.st.namelen = 255;
        reply(header, 0, &out, sizeof out);
        return;
      }
      case FUSE_FLUSH:
      case FUSE_ACCESS:
        // Both are answered with success without any check.
        reply(header, 0);
        return;
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT:
        return;  // no answer is awaited
      case FUSE_OPENDIR:
        // Directories cannot be opened, which is why they do not list.
        reply(header, EACCES);
        return;
      default:
        // Any other operation is reported as unsupported.
        reply(header, ENOSYS);
    }
  }

  std::string target_;
  int source_ = -1;
  int device_ = -1;
  int error_ = 0;
  bool mounted_ = false;
  // Maps node ids to paths relative to the source. It only ever grows.
  std::map<std::uint64_t, std::string> nodes_;
  std::uint64_t next_ = FUSE_ROOT_ID + 1;
  std::thread server_;
};

}  // namespace Vexelworks::test
