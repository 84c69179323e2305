// The messages between the application and its render workers (app/render-worker): one request,
// one reply, each a single record on a SOCK_SEQPACKET socket pair. SVG text and PNG, PDF or EPS
// bytes up to kInlineBytes travel in the record itself (a memfd costs more than copying them);
// longer text in a sealed memfd passed with the request. Bitmaps are drawn into shared memory and
// never copied through the socket: into the worker's bitmap arena, a memfd the application makes
// for each worker and hands it at start (the application picks the place for each bitmap and
// frees it when the last holder of the bitmap lets go), or, when the arena has no room, into memory
// handed with the request. A worker makes no shared memory of its own: the application hands it a
// memfd, sealed against growing and shrinking, for a bitmap without room in the arena (with the
// request, of the bitmap's size) and for PNG, PDF or EPS bytes longer than a record (of their
// length, once the worker's reply asks for it: Reply::awaitsMemory; most results fit a record and
// need none). The worker writes the result there, unmaps it and replies with the length alone;
// the application then seals the memfd against writing (refused while the worker still maps it
// writable) and reads it. A reply carries no descriptor.
#pragma once

#include <malloc.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace Vexelworks::render {

inline constexpr std::uint32_t kRequestMagic = 0x56585251;  // "VXRQ"
inline constexpr std::uint32_t kReplyMagic = 0x56585250;    // "VXRP"
// The worker reads its socket from this descriptor, and finds its bitmap arena and its mailbox
// (below) at the next two.
inline constexpr int kWorkerSocketFD = 3;
inline constexpr int kWorkerArenaFD = 4;
inline constexpr int kWorkerMailboxFD = 5;
// A fork server's request (app/render-worker/ForkServer.h): a byte of these flags, saying which of
// the arena and the mailbox travel with the worker's socket.
inline constexpr std::uint8_t kForkWithArena = 1;
inline constexpr std::uint8_t kForkWithMailbox = 2;
// What a fork server's records (two int32s: this, then a pid) say: a worker handed over for a
// request (or a negative errno), one forked ahead, one forked ahead that ended unhanded.
inline constexpr std::int32_t kForkHanded = 1;
inline constexpr std::int32_t kForkReady = 2;
inline constexpr std::int32_t kForkGone = 3;
// Bitmaps are placed in the arena on boundaries of this many bytes (cairo wants 4; a cache line
// keeps two bitmaps from sharing one).
inline constexpr std::uint64_t kArenaAlignment = 64;
// The longest reason a reply carries.
inline constexpr std::uint32_t kMaxReasonBytes = 1024;
// The most bytes of text or result carried in a record rather than a memfd.
inline constexpr std::uint32_t kInlineBytes = 64 * 1024;

enum class JobKind : std::uint32_t {
  check = 1,   // parse only: the reply says whether the artwork is readable and its size
  bitmap = 2,  // ARGB32 premultiplied pixels, width x height
  png = 3,     // the bitmap encoded as PNG
  pdf = 4,     // one vector page
  eps = 5,     // the same page as Encapsulated PostScript
  // Probes of the worker's own limits and sandbox, refused unless the worker was started for
  // tests (--test-jobs). The SVG memfd carries their argument (a path, for the file probes).
  probeWriteFile = 100,  // opens the path for writing
  probeReadFile = 101,   // opens the path for reading
  probeSocket = 102,     // makes an IPv4 socket and a Unix socket
  probeExec = 103,       // executes the path
  probeAbort = 104,      // abort()
  probeSpin = 105,       // spins on the CPU forever
  probeAllocate = 106,   // allocates and touches memory until it runs out
  probeSleep = 107,      // waits forever without using the CPU, as a worker starved of it would
  probeCall = 108,       // attempts the system call its argument names (app/render-worker/ProbeCalls.h)
};

inline bool isProbe(JobKind kind) { return static_cast<std::uint32_t>(kind) >= 100; }

struct Request {
  std::uint32_t magic = kRequestMagic;
  JobKind kind = JobKind::check;
  std::int32_t width = 0;    // bitmap and PNG: pixels
  std::int32_t height = 0;   // bitmap and PNG: pixels
  std::uint64_t length = 0;  // bytes of SVG text: after this header when no memfd comes with it
  // Bitmap: where in the arena to draw, and the bytes there (0: in a memfd of its own).
  std::uint64_t arenaOffset = 0;
  std::uint64_t arenaBytes = 0;
  // The job's number, which its reply echoes: a reply for another job ends the worker.
  std::uint64_t job = 0;
  // The bytes of the result memory handed with this request, its last descriptor (0: none; never
  // in the mailbox, which carries no descriptor).
  std::uint64_t resultBytes = 0;
};

// Kinds whose result is bytes (in the reply when short, else in the memory handed with the job).
constexpr bool carriesBytes(JobKind kind) {
  return kind == JobKind::png || kind == JobKind::pdf || kind == JobKind::eps;
}

struct Reply {
  std::uint32_t magic = kReplyMagic;
  std::int32_t status = 0;  // 0: done; otherwise the SVGDocumentErrorCode of the refusal
  std::int32_t width = 0;   // bitmap: pixels; check: the document's size in points, rounded up
  std::int32_t height = 0;
  std::int32_t stride = 0;   // bitmap: bytes per row
  std::uint64_t length = 0;  // bytes of result (none when status != 0): after the reason when
                             // at most kInlineBytes, else in the memory handed with the request
  double pointWidth = 0;     // check: the document's size in points
  double pointHeight = 0;
  std::uint32_t reasonLength = 0;  // bytes of reason following this header in the same record
  std::uint32_t reused = 0;        // 1: drawn from a document the worker had already parsed
  std::uint32_t inArena = 0;       // bitmap: 1 when drawn where the request said, in the arena
  std::uint32_t micros = 0;        // the job's time in the worker, from its request read to its reply
  std::uint64_t job = 0;           // the request's job number
  // PNG, PDF or EPS bytes longer than a record, with no memory handed for them: the reply says
  // their length and asks for memory of exactly that length. The application hands it on the
  // socket (a Request header naming the job, resultBytes the length, the memfd its one
  // descriptor, no text); the worker writes the bytes there and replies again, on the socket.
  std::uint32_t awaitsMemory = 0;
};

// Exit statuses of a worker that ends itself.
inline constexpr int kExitOutOfMemory = 86;    // an allocation failed past the memory ceiling
inline constexpr int kExitSandboxFailed = 87;  // the sandbox could not be set up
inline constexpr int kExitProtocol = 88;       // the application sent something unreadable

// Keeps what each job frees in the heap for the next instead of handing it back to the kernel and
// faulting it in again: every job allocates and frees the same few hundred KiB (zlib's state for
// each compressed stream, cairo's surfaces). The values are those glibc's own adaptive thresholds
// reach after one 1200-pixel export, fixed from the first job. Called once, at a drawing
// program's start (a worker's, or a benchmark's that draws in process beside the workers).
inline void useDrawingHeapThresholds() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
}

// The most descriptors a record may carry: a request its text's memfd and the memory for its
// result; a reply none (a peer that sends more is refused).
inline constexpr int kMaxRecordDescriptors = 2;
// The most a fork server's hand-over carries: a worker's socket, arena and mailbox.
inline constexpr int kMaxHandOverDescriptors = 3;

// Sends one record made of `count` parts (gathered by the kernel, not copied first), with `fds`
// (those not -1, at most kMaxHandOverDescriptors, in order) passed alongside it. True when all of it
// went. `flags` adds to MSG_NOSIGNAL (MSG_DONTWAIT: fail rather than wait for room).
inline bool sendRecord(int socket, const iovec* parts, std::size_t count, std::span<const int> fds, int flags = 0) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < count; ++i) size += parts[i].iov_len;
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = count;
  int passed[kMaxHandOverDescriptors];
  std::size_t passing = 0;
  for (const int fd : fds) {
    if (fd < 0) continue;
    if (passing == kMaxHandOverDescriptors) return false;
    passed[passing++] = fd;
  }
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxHandOverDescriptors)] = {};
  if (passing > 0) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * passing);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * passing);
    std::memcpy(CMSG_DATA(header), passed, sizeof(int) * passing);
  }
  return sendmsg(socket, &message, MSG_NOSIGNAL | flags) == static_cast<ssize_t>(size);
}

inline bool sendRecord(int socket, const iovec* parts, std::size_t count, int fd, int flags = 0) {
  return sendRecord(socket, parts, count, std::span<const int>(&fd, 1), flags);
}

inline bool sendRecord(int socket, const void* data, std::size_t size, int fd) {
  const iovec part{const_cast<void*>(data), size};
  return sendRecord(socket, &part, 1, fd);
}

// Receives one record into `buffer` and the descriptors that came with it (in `fds`, in order,
// closed on exec; `received` says how many), at most `most` of them. Its length, 0 when the peer
// has gone, -1 on an error (EAGAIN: nothing waits on a socket that does not block). A record that
// came with more descriptors than `most`, or with descriptors that did not fit, is refused (-1,
// EPROTO) and every descriptor that came is closed: a peer cannot fill this process's descriptor
// table.
inline ssize_t receiveRecord(int socket, void* buffer, std::size_t size, int* fds, int most, int& received,
                             int flags = 0) {
  iovec io{buffer, size};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  // Room for a few more than may come, so that one more is seen (and closed) rather than dropped
  // unseen; whatever does not fit is closed by the kernel, which says so (MSG_CTRUNC).
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)] = {};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got = 0;
  do {
    got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC | flags);
  } while (got < 0 && errno == EINTR);
  received = 0;
  if (got < 0) return got;
  int count = 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t came = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < came; ++i) {
      int one = -1;
      std::memcpy(&one, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
      if (count < most) {
        fds[count] = one;
      } else if (one >= 0) {
        close(one);
      }
      ++count;
    }
  }
  if (count > most || (message.msg_flags & MSG_CTRUNC) != 0) {
    for (int i = 0; i < std::min(count, most); ++i) {
      if (fds[i] >= 0) close(fds[i]);
      fds[i] = -1;
    }
    errno = EPROTO;
    return -1;
  }
  received = count;
  return got;
}

// The same for a record that may carry one descriptor at most (`fd`, -1 when none came).
inline ssize_t receiveRecord(int socket, void* buffer, std::size_t size, int& fd, int flags = 0) {
  int received = 0;
  fd = -1;
  return receiveRecord(socket, buffer, size, &fd, 1, received, flags);
}

// The mailbox a worker shares with the pool (a memfd handed at start, kWorkerMailboxFD): a job a
// caller of RenderPool::run hands over itself, with its text, and the reply with its result when
// short, travel through it without a system call while both ends are awake (a socket record each
// way costs two calls per end, about 10 us of a 200 us job here). One job at a time: the caller
// writes the request and counts it in `requests`; the worker answers and counts it in `replies`.
// An end that goes to sleep says so first (`workerAsleep`, `poolAsleep`, then a second look) and
// sleeps in poll on the socket, where the other end rings it with a one-byte record
// (kDoorbell). The worker ignores a doorbell that finds it awake; the pool takes its flag back
// with an exchange, so it knows whether a doorbell was rung for it and reads it. A job handed
// memory for its result goes through the socket (no descriptor travels in shared memory); a reply
// the mailbox cannot hold goes through the socket, and the mailbox says so (`replyOnSocket`).
// Everything here is written by both processes: each end reads the other's words once, into its
// own memory, before trusting them.
struct Mailbox {
  alignas(64) std::atomic<std::uint32_t> requests{0};
  alignas(64) std::atomic<std::uint32_t> replies{0};
  std::atomic<std::uint32_t> replyOnSocket{0};
  alignas(64) std::atomic<std::uint32_t> workerAsleep{0};
  alignas(64) std::atomic<std::uint32_t> poolAsleep{0};
  // The processors the two ends ran on when they last looked (-1: not yet), so that neither spins
  // on the processor the other needs.
  alignas(64) std::atomic<std::int32_t> workerCPU{-1};
  alignas(64) std::atomic<std::int32_t> poolCPU{-1};
  alignas(64) std::uint8_t request[sizeof(Request) + kInlineBytes];
  alignas(64) std::uint8_t reply[sizeof(Reply) + kMaxReasonBytes + kInlineBytes];
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
inline constexpr std::uint8_t kDoorbell = 0xDB;

// Rings the peer sleeping on `socket`. Fails only when the peer is gone, which its next look at the
// socket finds.
inline void ringDoorbell(int socket) {
  const iovec part{const_cast<std::uint8_t*>(&kDoorbell), 1};
  (void)sendRecord(socket, &part, 1, -1, MSG_DONTWAIT);
}

}  // namespace Vexelworks::render
