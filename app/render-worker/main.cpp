// vexelworks-render-worker: parses and draws icon artwork for the application, one job at a time,
// inside the limits and the sandbox the application's render pool starts it with. It reads jobs
// from the socket it was handed (descriptor 3) until the socket closes. README.md says what it can
// and cannot do.
//
// Options (set by the pool): --address-space=<bytes> (RLIMIT_AS), --cpu-seconds=<s> per job
// (RLIMIT_CPU, raised before each job by what it may spend), --no-sandbox and --test-jobs (tests
// only: the probes of RenderProtocol.h are refused without the latter).
#include "app/render-worker/ProbeCalls.h"
#include "app/render-worker/Sandbox.h"
#include "app/service/images/RenderProtocol.h"
#include "app/service/images/SVGDocument.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace Vexelworks;
using namespace Vexelworks::render;

// How long a worker stays awake for the next job after answering one: the next job of a run
// usually comes within a few hundred microseconds, and a worker woken from sleep starts 0.1 - 1 ms
// later on a virtual machine whose idle processors halt.
constexpr std::chrono::microseconds kSpinAfterJob{2000};

struct Options {
  std::uint64_t addressSpace = 0;
  double cpuSeconds = 0;
  bool sandbox = true;
  bool testJobs = false;
};

struct Result {
  Reply reply;
  std::string reason;
  Bytes inlined;  // the result itself, when short (a longer one is in the memory handed with the job)
  Bytes pending;  // a longer result with no memory handed for it yet: the reply asks for memory
};

// The memory the application handed with the current job for its result (RenderProtocol.h), or
// none: written through a mapping made for the result alone and unmapped before the reply, so the
// application can seal it against writing. The worker makes no shared memory of its own.
class HandedMemory {
 public:
  // Takes `fd` (-1: none) of the request's `bytes`. Only a memfd sealed against shrinking and
  // growing, of at least those bytes, is used: writing past a shrunk end would end the worker.
  void take(int fd, std::uint64_t bytes) {
    release();
    struct stat info {};
    const int seals = fd >= 0 ? fcntl(fd, F_GET_SEALS) : -1;
    constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW;
    if (seals >= 0 && (seals & kSeals) == kSeals && (seals & F_SEAL_WRITE) == 0 && fstat(fd, &info) == 0 &&
        static_cast<std::uint64_t>(info.st_size) >= bytes) {
      fd_ = fd;
      bytes_ = bytes;
    } else if (fd >= 0) {
      close(fd);
    }
  }
  void release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    bytes_ = 0;
  }
  // Writes `length` (> 0) bytes with `write(destination)` into the memory; false when there is
  // none of that length, it cannot be mapped, or `write` fails.
  template <typename Write>
  bool fill(std::uint64_t length, Write&& write) {
    if (fd_ < 0 || length == 0 || length > bytes_) return false;
    void* map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (map == MAP_FAILED) return false;
    const bool written = write(static_cast<std::uint8_t*>(map));
    munmap(map, length);
    return written;
  }

 private:
  int fd_ = -1;
  std::uint64_t bytes_ = 0;
};

HandedMemory& handed() {
  static HandedMemory memory;
  return memory;
}

// The bitmap arena the application handed at start, mapped for writing; empty when none came.
std::span<std::uint8_t>& arena() {
  static std::span<std::uint8_t> mapped;
  return mapped;
}

// Maps the shared memory at `fd`, if the application handed some there, and closes the descriptor
// (the mapping stays). Only a memfd sealed against shrinking, of at least `least` bytes, is used:
// writing past a shrunk end would end the worker.
std::span<std::uint8_t> mapShared(int fd, std::size_t least) {
  struct stat info {};
  std::span<std::uint8_t> mapped;
  const int seals = fcntl(fd, F_GET_SEALS);
  if (seals >= 0 && (seals & F_SEAL_SHRINK) != 0 && fstat(fd, &info) == 0 && info.st_size > 0 &&
      static_cast<std::uint64_t>(info.st_size) >= least) {
    const auto length = static_cast<std::size_t>(info.st_size);
    void* map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) mapped = std::span(static_cast<std::uint8_t*>(map), length);
  }
  close(fd);
  return mapped;
}

Result refusal(std::int32_t code, std::string reason) {
  Result result;
  result.reply.status = code;
  result.reason = std::move(reason);
  return result;
}

Result refusal(const vx::Error& error) { return refusal(static_cast<std::int32_t>(error.code), error.description); }

Result bytesResult(Bytes bytes) {
  Result result;
  result.reply.length = bytes.size();
  if (bytes.size() <= kInlineBytes) {
    result.inlined = std::move(bytes);
    return result;
  }
  // Kept until the application hands memory of its length (awaitMemory).
  result.reply.awaitsMemory = 1;
  result.pending = std::move(bytes);
  return result;
}

// This process's resident size, read from /proc/self/statm through a descriptor opened before the
// sandbox (each read from its start is current). None when it cannot be read.
class ResidentSize {
 public:
  static void open() { fd() = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC); }
  static std::optional<std::uint64_t> bytes() {
    char text[128];
    const ssize_t got = fd() >= 0 ? pread(fd(), text, sizeof text - 1, 0) : -1;
    if (got <= 0) return std::nullopt;
    text[got] = '\0';
    // "size resident shared ...", in pages.
    char* end = nullptr;
    std::strtoull(text, &end, 10);
    const auto pages = std::strtoull(end, nullptr, 10);
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  }

 private:
  static int& fd() {
    static int opened = -1;
    return opened;
  }
};

// Whether parsing and drawing `text` may hold far more than the text: images (or documents) in
// data: URLs are decoded and kept by the parsed document, and compressed text opens to more. An
// icon without either holds about its text's size.
bool mayHoldMoreThanText(std::span<const std::uint8_t> text) {
  if (text.size() >= 2 && text[0] == 0x1f && text[1] == 0x8b) return true;
  const auto* const begin = text.data();
  const auto* const end = begin + text.size();
  const auto lower = [](std::uint8_t c) { return static_cast<char>(c | 0x20); };
  for (const auto* at = begin + std::min<std::size_t>(4, text.size()); at < end; ++at) {
    at = static_cast<const std::uint8_t*>(std::memchr(at, ':', static_cast<std::size_t>(end - at)));
    if (at == nullptr) return false;
    if (lower(at[-4]) == 'd' && lower(at[-3]) == 'a' && lower(at[-2]) == 't' && lower(at[-1]) == 'a') return true;
  }
  return false;
}

// The documents this worker parsed last, by their exact text: the jobs of one artwork come in
// runs (its cell, then its detail and every size of an export), and each after the first is
// drawn from the same parsed document, as the application drew them from one in process. Kept
// small, in count, in text and in what they hold, so a worker's memory stays that of a few icons.
// What a document holds is its text's size, or, for one that may hold decoded images, what the
// worker's resident size grew by while it was parsed and drawn (the most any of its jobs added).
class DocumentCache {
 public:
  static constexpr std::size_t kDocuments = 8;
  static constexpr std::size_t kTextBytes = 256 * 1024;  // all kept texts together
  static constexpr std::size_t kLongestText = 64 * 1024;
  // All kept documents together, decoded images included. The one drawn last stays kept beyond
  // it, for the next jobs of its artwork (an export's sizes), until another is parsed, or the
  // worker rests larger than kRestingBytes.
  static constexpr std::uint64_t kHeldBytes = std::uint64_t{16} << 20;
  // A resting worker larger than this returns its freed heap to the system (drawing keeps up to
  // 16 MiB of it for the next job); still larger, it lets its documents go too. A worker resting
  // below it, after ordinary icons at every export size, keeps both. Under the 60 MB a worker may
  // keep between jobs.
  static constexpr std::uint64_t kRestingBytes = std::uint64_t{56} << 20;
  // A document holding more than this, let go, leaves enough freed heap to be worth returning.
  static constexpr std::uint64_t kHeavyBytes = std::uint64_t{1} << 20;

  std::shared_ptr<const SVGDocument> find(std::span<const std::uint8_t> text) {
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
      if (entry->text.size() != text.size() || !std::equal(text.begin(), text.end(), entry->text.begin())) continue;
      // Most recently used first.
      if (entry != entries_.begin()) entries_.splice(entries_.begin(), entries_, entry);
      return entries_.front().document;
    }
    return nullptr;
  }

  // Keeps `document`, parsed from `text`, holding `held` bytes, as the most recently used.
  void keep(std::span<const std::uint8_t> text, std::shared_ptr<const SVGDocument> document, std::uint64_t held) {
    if (text.size() > kLongestText) return;
    entries_.push_front(Entry{Bytes(text.begin(), text.end()), std::move(document), held});
    textBytes_ += text.size();
    heldBytes_ += held;
    trim(1);
  }

  // The most recently used document was found to hold `held` bytes (a later job decoded what
  // the first did not draw).
  void holds(std::uint64_t held) {
    if (entries_.empty() || held <= entries_.front().held) return;
    heldBytes_ += held - entries_.front().held;
    entries_.front().held = held;
    trim(1);
  }

  // Between runs of jobs: no document beyond what the kept ones may hold (but the last drawn), and
  // a worker no larger than kRestingBytes when it can be.
  void rest() {
    trim(1);
    const auto resident = ResidentSize::bytes();
    if (!resident) {
      // Its size unknown: only what the kept documents may hold stays, and freed heap is returned
      // when documents holding much were let go.
      trim(0);
      if (letGoHeavy_) malloc_trim(0);
      letGoHeavy_ = false;
      return;
    }
    letGoHeavy_ = false;
    if (*resident <= kRestingBytes) return;
    malloc_trim(0);
    const auto after = ResidentSize::bytes();
    if (entries_.empty() || (after && *after <= kRestingBytes)) return;
    entries_.clear();
    textBytes_ = 0;
    heldBytes_ = 0;
    malloc_trim(0);
  }

 private:
  struct Entry {
    Bytes text;
    std::shared_ptr<const SVGDocument> document;
    std::uint64_t held = 0;
  };
  // Lets the least recently used documents go until the rest fit, keeping the `spared` most
  // recent ones whatever they hold.
  void trim(std::size_t spared) {
    while (entries_.size() > spared &&
           (entries_.size() > kDocuments || textBytes_ > kTextBytes || heldBytes_ > kHeldBytes)) {
      textBytes_ -= entries_.back().text.size();
      heldBytes_ -= entries_.back().held;
      if (entries_.back().held > kHeavyBytes) letGoHeavy_ = true;
      entries_.pop_back();
    }
  }
  std::list<Entry> entries_;
  std::size_t textBytes_ = 0;
  std::uint64_t heldBytes_ = 0;
  bool letGoHeavy_ = false;
};

DocumentCache& documents() {
  static DocumentCache cache;
  return cache;
}

Result drawDocument(JobKind kind, const Request& request, const SVGDocument& doc);

Result draw(JobKind kind, const Request& request, std::span<const std::uint8_t> svg) {
  // What a document that may hold decoded images adds to the worker, measured around its jobs.
  const bool measured = mayHoldMoreThanText(svg);
  const auto before = measured ? ResidentSize::bytes() : std::nullopt;
  const auto grown = [&]() -> std::uint64_t {
    const auto after = before ? ResidentSize::bytes() : std::nullopt;
    // Unknown: as much as all kept documents may hold, so it is kept only while it is drawn.
    if (!after) return measured ? DocumentCache::kHeldBytes + 1 : svg.size();
    return std::max<std::uint64_t>(svg.size(), *after > *before ? *after - *before : 0);
  };
  if (auto cached = documents().find(svg)) {
    Result result = drawDocument(kind, request, *cached);
    result.reply.reused = 1;
    if (measured) documents().holds(grown());
    return result;
  }
  auto document = SVGDocument::load(svg);
  if (!document.ok()) return refusal(document.error());
  Result result = drawDocument(kind, request, **document);
  documents().keep(svg, std::move(*document), grown());
  return result;
}

Result drawDocument(JobKind kind, const Request& request, const SVGDocument& doc) {
  switch (kind) {
    case JobKind::check: {
      Result result;
      result.reply.pointWidth = doc.size().width;
      result.reply.pointHeight = doc.size().height;
      return result;
    }
    case JobKind::bitmap: {
      if (request.width < 1 || request.height < 1 || request.width > SVGDocument::kMaxBitmapEdge ||
          request.height > SVGDocument::kMaxBitmapEdge) {
        return refusal(kSVGDocumentBadBitmapSize, "A bitmap of " + std::to_string(request.width) + "x" +
                                                      std::to_string(request.height) + " pixels cannot be drawn.");
      }
      const int stride = SVGDocument::bitmapStride(request.width);
      const std::uint64_t length = static_cast<std::uint64_t>(stride) * request.height;
      Result result;
      result.reply.width = request.width;
      result.reply.height = request.height;
      result.reply.stride = stride;
      result.reply.length = length;
      // The place the application gave, when it lies inside the arena and holds the bitmap.
      const auto& shared = arena();
      if (request.arenaBytes >= length && request.arenaOffset % kArenaAlignment == 0 &&
          request.arenaOffset <= shared.size() && shared.size() - request.arenaOffset >= request.arenaBytes) {
        std::uint8_t* pixels = shared.data() + request.arenaOffset;
        // The place held an earlier bitmap; cairo draws onto what is there.
        std::memset(pixels, 0, length);
        if (auto error = doc.renderInto(pixels, request.width, request.height)) return refusal(*error);
        result.reply.inArena = 1;
        return result;
      }
      // Else into the memory handed for it.
      std::optional<vx::Error> failed;
      const bool drawn = handed().fill(length, [&](std::uint8_t* pixels) {
        failed = doc.renderInto(pixels, request.width, request.height);
        return !failed;
      });
      if (failed) return refusal(*failed);
      if (!drawn) return refusal(kSVGDocumentDrawingFailed, "No memory was handed for the bitmap.");
      return result;
    }
    case JobKind::png: {
      auto png = doc.pngDataOrError(request.width, request.height);
      return png.ok() ? bytesResult(std::move(*png)) : refusal(png.error());
    }
    case JobKind::pdf: {
      auto pdf = doc.pdfDataOrError();
      return pdf.ok() ? bytesResult(std::move(*pdf)) : refusal(pdf.error());
    }
    case JobKind::eps: {
      auto eps = doc.epsDataOrError();
      return eps.ok() ? bytesResult(std::move(*eps)) : refusal(eps.error());
    }
    default:
      return refusal(kSVGDocumentUnreadable, "Unknown job.");
  }
}

// The probes report what the system call did: "ok", or the error's name.
Result probe(JobKind kind, std::span<const std::uint8_t> argument) {
  const std::string path(argument.begin(), argument.end());
  Result result;
  auto outcome = [&](bool ok) { result.reason = ok ? "ok" : std::string(strerrorname_np(errno)); };
  switch (kind) {
    case JobKind::probeWriteFile: {
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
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
      execv(path.c_str(), arguments);
      outcome(false);
      break;
    }
    case JobKind::probeAbort:
      std::abort();
    case JobKind::probeSpin: {
      volatile std::uint64_t counter = 0;
      for (;;) counter = counter + 1;
    }
    case JobKind::probeSleep:
      // Waiting in a call the sandbox allows (pause is not among them).
      for (;;) poll(nullptr, 0, -1);
    case JobKind::probeAllocate: {
      std::vector<char*> blocks;
      for (;;) {
        auto* block = new char[std::size_t{16} << 20];
        std::memset(block, 1, std::size_t{16} << 20);
        blocks.push_back(block);
      }
    }
    case JobKind::probeCall:
      result.reason = probeCall(path);
      break;
    default:
      return refusal(kSVGDocumentUnreadable, "Unknown job.");
  }
  return result;
}

// The timer of the worker's CPU time (all its threads), made at start: it sends SIGXCPU, which
// ends the worker, as a CPU limit would. A limit would have to be raised before each job, and the
// sandbox lets no limit be raised.
timer_t& cpuTimer() {
  static timer_t timer{};
  return timer;
}

bool makeCPUTimer() {
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGXCPU;
  return timer_create(CLOCK_PROCESS_CPUTIME_ID, &event, &cpuTimer()) == 0;
}

// What this job may spend: `seconds` of CPU time from now.
void allowCPU(double seconds) {
  if (seconds <= 0) return;
  itimerspec allowance{};
  allowance.it_value.tv_sec = static_cast<time_t>(seconds);
  allowance.it_value.tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
  timer_settime(cpuTimer(), 0, &allowance, nullptr);
}

bool sendReply(const Result& result) {
  Reply reply = result.reply;
  std::string reason = result.reason.substr(0, kMaxReasonBytes);
  reply.reasonLength = static_cast<std::uint32_t>(reason.size());
  const iovec parts[] = {{&reply, sizeof reply},
                         {reason.data(), reason.size()},
                         {const_cast<std::uint8_t*>(result.inlined.data()), result.inlined.size()}};
  return sendRecord(kWorkerSocketFD, parts, 3, -1);
}

// One request with its text: in the record, or in the memfd that came with it (`fd`), and the
// memory for its result when one came (taken by handed()).
enum class Received { request, doorbell, closed };
Received receive(Request& request, std::vector<std::uint8_t>& record, int& fd) {
  int fds[kMaxRecordDescriptors] = {-1, -1};
  int count = 0;
  const ssize_t got = receiveRecord(kWorkerSocketFD, record.data(), record.size(), fds, kMaxRecordDescriptors, count);
  fd = -1;
  const auto closeAll = [&] {
    for (int i = 0; i < count; ++i) close(fds[i]);
    return Received::closed;
  };
  // The pool rang for a job in the mailbox, which this worker may have taken already.
  if (got == 1 && count == 0 && record[0] == kDoorbell) return Received::doorbell;
  // The socket closed, or the application sent nonsense.
  if (got < static_cast<ssize_t>(sizeof request)) return closeAll();
  std::memcpy(&request, record.data(), sizeof request);
  if (request.magic != kRequestMagic) return closeAll();
  // Its text's memfd first, when the text is not in the record; then its result's memory.
  const bool memory = request.resultBytes > 0;
  const bool textInRecord = static_cast<std::uint64_t>(got) == sizeof request + request.length;
  if (count != (textInRecord ? 0 : 1) + (memory ? 1 : 0)) return closeAll();
  if (memory) handed().take(fds[count - 1], request.resultBytes);
  if (!textInRecord) fd = fds[0];
  return Received::request;
}

// A result that asked for memory (Result::pending): the application's record handing it, for this
// job, is awaited on the socket (doorbells passed over), the result written there and the reply
// sent on the socket. False when the socket has closed or carried something else.
bool answerWithMemory(Result& result, std::uint64_t job, std::vector<std::uint8_t>& record) {
  for (;;) {
    int fd = -1;
    const ssize_t got = receiveRecord(kWorkerSocketFD, record.data(), record.size(), fd);
    if (got == 1 && fd < 0 && record[0] == kDoorbell) continue;
    Request memory;
    if (got != static_cast<ssize_t>(sizeof memory) || fd < 0) {
      if (fd >= 0) close(fd);
      return false;
    }
    std::memcpy(&memory, record.data(), sizeof memory);
    if (memory.magic != kRequestMagic || memory.job != job || memory.resultBytes != result.pending.size()) {
      close(fd);
      return false;
    }
    handed().take(fd, memory.resultBytes);
    break;
  }
  const bool written = handed().fill(result.pending.size(), [&](std::uint8_t* out) {
    std::memcpy(out, result.pending.data(), result.pending.size());
    return true;
  });
  handed().release();
  Result answer;
  if (written) {
    answer.reply = result.reply;
    answer.reply.awaitsMemory = 0;
  } else {
    answer = refusal(kSVGDocumentDrawingFailed, "The worker cannot write the memory handed for its result.");
    answer.reply.job = job;
  }
  result.pending = Bytes();
  return sendReply(answer);
}

// The reply to the mailbox's job `number`: in the mailbox, or (longer than it holds) through the
// socket, and the mailbox says which. False when the socket has closed.
bool answerInMailbox(Mailbox& box, const Result& result, std::uint32_t number) {
  if (result.inlined.size() > kInlineBytes) {
    if (!sendReply(result)) return false;
    box.replyOnSocket.store(1, std::memory_order_relaxed);
    box.replies.store(number);
    return true;
  }
  Reply reply = result.reply;
  const auto reasonLength = std::min<std::size_t>(result.reason.size(), kMaxReasonBytes);
  reply.reasonLength = static_cast<std::uint32_t>(reasonLength);
  std::memcpy(box.reply, &reply, sizeof reply);
  std::memcpy(box.reply + sizeof reply, result.reason.data(), reasonLength);
  if (!result.inlined.empty()) {
    std::memcpy(box.reply + sizeof reply + reasonLength, result.inlined.data(), result.inlined.size());
  }
  box.replyOnSocket.store(0, std::memory_order_relaxed);
  box.replies.store(number);
  // The pool went to sleep for it: ring, once, for the flag taken here.
  if (box.poolAsleep.exchange(0) == 1) ringDoorbell(kWorkerSocketFD);
  return true;
}

Result run(const Options& options, const Request& request, const std::vector<std::uint8_t>& record, int fd) {
  std::span<const std::uint8_t> text(record.data() + sizeof request, fd >= 0 ? 0 : request.length);
  void* map = nullptr;
  if (fd >= 0 && request.length > 0) {
    map = mmap(nullptr, request.length, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return refusal(kSVGDocumentUnreadable, "The worker cannot read the SVG.");
    text = std::span(static_cast<const std::uint8_t*>(map), request.length);
  }
  allowCPU(options.cpuSeconds);
  Result result;
  if (isProbe(request.kind)) {
    result = options.testJobs ? probe(request.kind, text) : refusal(kSVGDocumentUnreadable, "Unknown job.");
  } else {
    result = draw(request.kind, request, text);
  }
  if (map != nullptr) munmap(map, request.length);
  return result;
}

// Fonts and fontconfig are read while nothing is sandboxed yet and before any artwork: its caches
// are built or opened once, as they would be by the first text drawn. Then what drawing loads on
// first use of an image.
void warmUp() {
  static constexpr std::string_view kText =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><text y="8" font-size="8">a</text></svg>)";
  if (auto document = SVGDocument::make(std::span(reinterpret_cast<const std::uint8_t*>(kText.data()), kText.size()))) {
    (void)document->render(8, 8);
  }
  prepareForSandbox();
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (argument.starts_with("--address-space=")) options.addressSpace = std::strtoull(argv[i] + 16, nullptr, 10);
    if (argument.starts_with("--cpu-seconds=")) options.cpuSeconds = std::strtod(argv[i] + 14, nullptr);
    if (argument == "--no-sandbox") options.sandbox = false;
    if (argument == "--test-jobs") options.testJobs = true;
  }
  return options;
}

}  // namespace

namespace {

// A temporary file in the worker's heap: bytes written, read back, sought in (what cairo does).
// Counted in the worker's address space like the rest of its memory, not in a file's.
struct HeapFile {
  std::vector<char> bytes;
  std::size_t at = 0;

  static ssize_t read(void* cookie, char* buffer, std::size_t size) {
    auto* file = static_cast<HeapFile*>(cookie);
    const std::size_t count = file->at < file->bytes.size() ? std::min(size, file->bytes.size() - file->at) : 0;
    std::memcpy(buffer, file->bytes.data() + file->at, count);
    file->at += count;
    return static_cast<ssize_t>(count);
  }
  static ssize_t write(void* cookie, const char* buffer, std::size_t size) {
    auto* file = static_cast<HeapFile*>(cookie);
    try {
      if (file->bytes.size() < file->at + size) file->bytes.resize(file->at + size);
    } catch (const std::bad_alloc&) {
      errno = ENOSPC;
      return -1;
    }
    std::memcpy(file->bytes.data() + file->at, buffer, size);
    file->at += size;
    return static_cast<ssize_t>(size);
  }
  static int seek(void* cookie, off64_t* offset, int whence) {
    auto* file = static_cast<HeapFile*>(cookie);
    const off64_t base = whence == SEEK_SET   ? 0
                         : whence == SEEK_CUR ? static_cast<off64_t>(file->at)
                                              : static_cast<off64_t>(file->bytes.size());
    if (*offset + base < 0) {
      errno = EINVAL;
      return -1;
    }
    file->at = static_cast<std::size_t>(*offset + base);
    *offset = static_cast<off64_t>(file->at);
    return 0;
  }
  static int close(void* cookie) {
    delete static_cast<HeapFile*>(cookie);
    return 0;
  }
};

}  // namespace

// cairo writes a PostScript page through a temporary file. The sandbox opens no file for writing
// and makes no shared memory, so the worker's temporary files are in its heap.
extern "C" FILE* tmpfile() {
  auto* file = new (std::nothrow) HeapFile;
  if (file == nullptr) return nullptr;
  FILE* stream = fopencookie(file, "w+", {HeapFile::read, HeapFile::write, HeapFile::seek, HeapFile::close});
  if (stream == nullptr) delete file;
  return stream;
}
extern "C" FILE* tmpfile64() { return tmpfile(); }

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  // Nothing of the application's: its own session, /dev/null for standard streams, "/" as its
  // folder, no core file, few descriptors; no file larger than its address space.
  if (std::string why; !detach(options.addressSpace, why)) return kExitSandboxFailed;
  // Nothing of the application but the socket, the bitmap arena and the mailbox (mapped).
  arena() = mapShared(kWorkerArenaFD, 1);
  // The mailbox; none when none came.
  Mailbox* box = nullptr;
  if (const auto shared = mapShared(kWorkerMailboxFD, sizeof(Mailbox)); !shared.empty()) {
    box = reinterpret_cast<Mailbox*>(shared.data());
  }
  close_range(kWorkerSocketFD + 1, ~0U, 0);
  ResidentSize::open();
  // One malloc arena: the address-space ceiling is spent on artwork, not on per-thread reserves.
  mallopt(M_ARENA_MAX, 1);
  useDrawingHeapThresholds();
  // Allocations past the ceiling end the worker with a status that says so.
  std::set_new_handler([] { _exit(kExitOutOfMemory); });
  warmUp();
  if (!makeCPUTimer()) return kExitSandboxFailed;
  // Tests only: a thread already running when the sandbox is applied.
  if (options.testJobs) startProbeThread();
  if (options.addressSpace > 0) {
    const rlimit limit{options.addressSpace, options.addressSpace};
    setrlimit(RLIMIT_AS, &limit);
  }
  if (options.sandbox) {
    SandboxReport report;
    std::string why;
    // Its own threads: the main one, and the tests' probe thread.
    if (!applySandbox(report, why, options.testJobs ? 2 : 1)) {
      const std::string line = "vexelworks-render-worker: " + why + "\n";
      (void)!write(STDERR_FILENO, line.data(), line.size());
      return kExitSandboxFailed;
    }
  }
  Request request;
  std::vector<std::uint8_t> record(sizeof(Request) + kInlineBytes);
  std::uint32_t taken = 0;  // jobs taken from the mailbox
  const auto mailed = [&] { return box != nullptr && box->requests.load(std::memory_order_acquire) != taken; };
  const auto besidePool = [&] { return box != nullptr && sharingProcessor(box->workerCPU, box->poolCPU); };
  const auto timed = [&](int fd) {
    // Where the job is drawn, for a pool thread that would spin for it there.
    if (box != nullptr) box->workerCPU.store(sched_getcpu(), std::memory_order_relaxed);
    const auto began = std::chrono::steady_clock::now();
    Result result = run(options, request, record, fd);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
    result.reply.micros = static_cast<std::uint32_t>(std::min<std::int64_t>(took.count(), UINT32_MAX));
    result.reply.job = request.job;  // the reply names its job
    return result;
  };
  for (;;) {
    // The next job of a run (an export's next size or icon, a grid page's next cell) usually
    // follows within a few hundred microseconds: waiting for it awake spares its wake-up. Then
    // asleep until the socket has a record or the pool rings.
    if (!spinUntil(kWorkerSocketFD, kSpinAfterJob, mailed, besidePool)) {
      // Resting: what the documents and the heap hold is given back before sleeping.
      documents().rest();
      if (box != nullptr) box->workerAsleep.store(1);
      if (!mailed()) {
        pollfd watch{kWorkerSocketFD, POLLIN, 0};
        while (poll(&watch, 1, -1) < 0 && errno == EINTR) {
        }
      }
      if (box != nullptr) box->workerAsleep.store(0);
    }
    if (mailed()) {
      ++taken;
      // The header read once and checked; the text that follows it, of the length checked.
      std::memcpy(&request, box->request, sizeof request);
      if (request.magic != kRequestMagic || request.length > kInlineBytes) return kExitProtocol;
      std::memcpy(record.data() + sizeof request, box->request + sizeof request, request.length);
      Result result = timed(-1);
      if (!answerInMailbox(*box, result, taken)) return 0;
      if (!result.pending.empty() && !answerWithMemory(result, request.job, record)) return kExitProtocol;
      continue;
    }
    int fd = -1;
    const Received got = receive(request, record, fd);
    if (got == Received::closed) return 0;
    if (got == Received::doorbell) continue;
    Result result = timed(fd);
    if (fd >= 0) close(fd);
    handed().release();
    if (!sendReply(result)) return 0;
    if (!result.pending.empty() && !answerWithMemory(result, request.job, record)) return kExitProtocol;
  }
  return 0;
}
