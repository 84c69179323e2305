// The messages between the application and its render workers (app/render-worker): one request,
// one reply, each a single record on a SOCK_SEQPACKET socket pair. SVG text and PNG, PDF or EPS
// bytes up to kInlineBytes travel in the record itself (a memfd costs more than copying them);
// longer ones, and every bitmap, in a sealed memfd passed with the record, so pixels are never
// copied through the socket.
#pragma once

#include <cstdint>

namespace Vexelworks::render {

inline constexpr std::uint32_t kRequestMagic = 0x56585251;  // "VXRQ"
inline constexpr std::uint32_t kReplyMagic = 0x56585250;    // "VXRP"
// The worker reads its socket from this descriptor.
inline constexpr int kWorkerSocketFD = 3;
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
};

inline bool isProbe(JobKind kind) { return static_cast<std::uint32_t>(kind) >= 100; }

struct Request {
  std::uint32_t magic = kRequestMagic;
  JobKind kind = JobKind::check;
  std::int32_t width = 0;    // bitmap and PNG: pixels
  std::int32_t height = 0;   // bitmap and PNG: pixels
  std::uint64_t length = 0;  // bytes of SVG text: after this header when no memfd comes with it
};

struct Reply {
  std::uint32_t magic = kReplyMagic;
  std::int32_t status = 0;  // 0: done; otherwise the SVGDocumentErrorCode of the refusal
  std::int32_t width = 0;   // bitmap: pixels; check: the document's size in points, rounded up
  std::int32_t height = 0;
  std::int32_t stride = 0;   // bitmap: bytes per row
  std::uint64_t length = 0;  // bytes of result (none when status != 0): after the reason when
                             // no memfd comes with the reply
  double pointWidth = 0;     // check: the document's size in points
  double pointHeight = 0;
  std::uint32_t reasonLength = 0;  // bytes of reason following this header in the same record
};

// Exit statuses of a worker that ends itself.
inline constexpr int kExitOutOfMemory = 86;    // an allocation failed past the memory ceiling
inline constexpr int kExitSandboxFailed = 87;  // the sandbox could not be set up
inline constexpr int kExitProtocol = 88;       // the application sent something unreadable

}  // namespace Vexelworks::render
