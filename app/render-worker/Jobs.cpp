#include "app/render-worker/Jobs.h"
#include "app/service/images/ResidentSize.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>

namespace Vexelworks::render {

namespace {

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

int& residentFD() {
  static int opened = -1;
  return opened;
}

// The timer of the worker's CPU time, made at start.
timer_t& cpuTimer() {
  static timer_t timer{};
  return timer;
}

Result bytesResult(Bytes bytes) {
  Result result;
  result.reply.length = bytes.size();
  if (bytes.size() <= kInlineBytes) {
    result.inlined = std::move(bytes);
    return result;
  }
  // Kept until the application hands memory of its length (the job loop asks for it).
  result.reply.awaitsMemory = 1;
  result.pending = std::move(bytes);
  return result;
}

int hexDigit(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<std::uint8_t>(c | 0x20);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The character the text spells at `at` (a character reference `&#58;` or `&#x3A;`, a percent
// escape `%3a`, or the byte itself), advancing `at` past it.
std::uint32_t spelled(std::span<const std::uint8_t> text, std::size_t& at) {
  const std::uint8_t c = text[at++];
  if (c == '%' && at + 1 < text.size() && hexDigit(text[at]) >= 0 && hexDigit(text[at + 1]) >= 0) {
    const auto value = static_cast<std::uint32_t>(hexDigit(text[at]) * 16 + hexDigit(text[at + 1]));
    at += 2;
    return value;
  }
  if (c != '&' || at >= text.size() || text[at] != '#') return c;
  std::size_t end = at + 1;
  const bool hex = end < text.size() && (text[end] | 0x20) == 'x';
  end += hex ? 1 : 0;
  std::uint32_t value = 0;
  std::size_t digits = 0;
  for (; end < text.size(); ++end, ++digits) {
    const int digit = hex ? hexDigit(text[end]) : (text[end] >= '0' && text[end] <= '9' ? text[end] - '0' : -1);
    if (digit < 0) break;
    value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit), 0x110000);
  }
  if (digits == 0 || end >= text.size() || text[end] != ';') return c;
  at = end + 1;
  return value;
}

// The character the text spells just before `end`, moving `end` to its start: a reference or an
// escape ending there, or the byte.
std::uint32_t spelledBefore(std::span<const std::uint8_t> text, std::size_t& end) {
  const auto endingAt = [&](std::size_t start, std::uint32_t& c) {
    std::size_t after = start;
    c = spelled(text, after);
    return after == end && after - start > 1;
  };
  std::uint32_t c = 0;
  if (end >= 3 && text[end - 3] == '%' && endingAt(end - 3, c)) {
    end -= 3;
    return c;
  }
  constexpr std::size_t kLongestReference = 16;  // "&#x" and digits, leading zeros included
  if (text[end - 1] == ';') {
    for (std::size_t start = end >= kLongestReference ? end - kLongestReference : 0; start + 3 < end; ++start) {
      if (text[start] == '&' && endingAt(start, c)) {
        end = start;
        return c;
      }
    }
  }
  return text[--end];
}

// Whether the four letters spelled before `end` are "data", in any case, tabs and line breaks
// (which a URL's parser drops) passed over.
bool dataBefore(std::span<const std::uint8_t> text, std::size_t end) {
  static constexpr char kData[] = "data";
  for (int letter = 3; letter >= 0;) {
    if (end == 0) return false;
    std::uint32_t c = spelledBefore(text, end);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c >= 'A' && c <= 'Z') c |= 0x20;
    if (c != static_cast<std::uint32_t>(kData[letter])) return false;
    --letter;
  }
  return true;
}

Result drawBitmap(const Request& request, const SVGDocument& doc) {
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

Result drawDocument(JobKind kind, const Request& request, const SVGDocument& doc) {
  switch (kind) {
    case JobKind::check: {
      Result result;
      result.reply.pointWidth = doc.size().width;
      result.reply.pointHeight = doc.size().height;
      return result;
    }
    case JobKind::bitmap:
      return drawBitmap(request, doc);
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

}  // namespace

Result refusal(std::int32_t code, std::string reason) {
  Result result;
  result.reply.status = code;
  result.reason = std::move(reason);
  return result;
}

Result refusal(const vx::Error& error) { return refusal(static_cast<std::int32_t>(error.code), error.description); }

void HandedMemory::take(int fd, std::uint64_t bytes) {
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

void HandedMemory::release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  bytes_ = 0;
}

std::uint8_t* HandedMemory::mapped(std::uint64_t length) const {
  if (fd_ < 0 || length == 0 || length > bytes_) return nullptr;
  void* map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  return map == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(map);
}

void HandedMemory::unmap(std::uint8_t* map, std::uint64_t length) { munmap(map, length); }

HandedMemory& handed() {
  static HandedMemory memory;
  return memory;
}

std::span<std::uint8_t>& arena() {
  static std::span<std::uint8_t> mapped;
  return mapped;
}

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

void ResidentSize::open() { residentFD() = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC); }

std::optional<std::uint64_t> ResidentSize::bytes() {
  char text[128];
  const ssize_t got = residentFD() >= 0 ? pread(residentFD(), text, sizeof text - 1, 0) : -1;
  if (got <= 0) return std::nullopt;
  text[got] = '\0';
  return residentBytesFromStatm(text);
}

bool mayHoldMoreThanText(std::span<const std::uint8_t> text) {
  if (text.size() >= 2 && text[0] == 0x1f && text[1] == 0x8b) return true;
  // Each place that spells a colon (the byte, a reference, an escape), looked behind for "data":
  // the three bytes that may start one are found by memchr, as fast as the text is read.
  for (const std::uint8_t start : {std::uint8_t{':'}, std::uint8_t{'&'}, std::uint8_t{'%'}}) {
    for (std::size_t at = 0; at < text.size(); ++at) {
      const auto* found = static_cast<const std::uint8_t*>(std::memchr(text.data() + at, start, text.size() - at));
      if (found == nullptr) break;
      at = static_cast<std::size_t>(found - text.data());
      std::size_t after = at;
      if (spelled(text, after) == ':' && dataBefore(text, at)) return true;
    }
  }
  return false;
}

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

void restDocuments() { documents().rest(); }

bool makeCPUTimer() {
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGXCPU;
  return timer_create(CLOCK_PROCESS_CPUTIME_ID, &event, &cpuTimer()) == 0;
}

void allowCPU(double seconds) {
  if (seconds <= 0) return;
  itimerspec allowance{};
  allowance.it_value.tv_sec = static_cast<time_t>(seconds);
  allowance.it_value.tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
  timer_settime(cpuTimer(), 0, &allowance, nullptr);
}

void disarmCPU() {
  const itimerspec none{};
  timer_settime(cpuTimer(), 0, &none, nullptr);
}

}  // namespace Vexelworks::render
