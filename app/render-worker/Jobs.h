// The jobs a worker draws (check, bitmap, PNG, PDF, EPS), the memory it draws them into, the
// documents it keeps parsed between them, and its CPU allowance per job.
#pragma once

#include "app/service/images/RenderProtocol.h"
#include "app/service/images/SVGDocument.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace Vexelworks::render {

struct Result {
  Reply reply;
  std::string reason;
  Bytes inlined;  // the result itself, when short (a longer one is in the memory handed with the job)
  Bytes pending;  // a longer result with no memory handed for it yet: the reply asks for memory
};

Result refusal(std::int32_t code, std::string reason);
Result refusal(const vx::Error& error);

// The memory the application handed with the current job for its result (RenderProtocol.h), or
// none: written through a mapping made for the result alone and unmapped before the reply, so the
// application can seal it against writing. The worker makes no shared memory of its own.
class HandedMemory {
 public:
  // Takes `fd` (-1: none) of the request's `bytes`. Only a memfd sealed against shrinking and
  // growing, of at least those bytes, is used: writing past a shrunk end would end the worker.
  void take(int fd, std::uint64_t bytes);
  void release();
  // Writes `length` (> 0) bytes with `write(destination)` into the memory; false when there is
  // none of that length, it cannot be mapped, or `write` fails.
  template <typename Write>
  bool fill(std::uint64_t length, Write&& write) {
    std::uint8_t* map = mapped(length);
    if (map == nullptr) return false;
    const bool written = write(map);
    unmap(map, length);
    return written;
  }

 private:
  std::uint8_t* mapped(std::uint64_t length) const;
  static void unmap(std::uint8_t* map, std::uint64_t length);
  int fd_ = -1;
  std::uint64_t bytes_ = 0;
};

HandedMemory& handed();

// The bitmap arena the application handed at start, mapped for writing; empty when none came.
std::span<std::uint8_t>& arena();

// Maps the shared memory at `fd`, if the application handed some there, and closes the descriptor
// (the mapping stays). Only a memfd sealed against shrinking, of at least `least` bytes, is used:
// writing past a shrunk end would end the worker.
std::span<std::uint8_t> mapShared(int fd, std::size_t least);

// This process's resident size, read from /proc/self/statm through a descriptor opened before the
// sandbox (each read from its start is current). None when it cannot be read.
class ResidentSize {
 public:
  static void open();
  static std::optional<std::uint64_t> bytes();
};

// Whether parsing and drawing `text` may hold far more than the text: images (or documents) in
// data: URLs, however the URL is spelled (character references, letters of any case, tabs and
// line breaks inside it, percent escapes), are decoded and kept by the parsed document, and
// compressed text opens to more. An icon without either holds about its text's size.
bool mayHoldMoreThanText(std::span<const std::uint8_t> text);

// The job's result for the artwork `svg`, drawn from the kept document of the same text when
// there is one.
Result draw(JobKind kind, const Request& request, std::span<const std::uint8_t> svg);

// Between runs of jobs (before the worker sleeps): what the kept documents and the heap hold
// beyond their bounds is given back.
void restDocuments();

// The worker's CPU allowance per job: a timer of its CPU time (all its threads), made at start,
// which sends SIGXCPU (ending the worker) once the job has spent what it may. A CPU limit would
// have to be raised before each job, and the sandbox lets no limit be raised.
bool makeCPUTimer();
// What this job may spend: `seconds` of CPU time from now (0: no allowance).
void allowCPU(double seconds);
// Disarms the timer (the tests' take-over markers: what a taken-over worker can do).
void disarmCPU();

}  // namespace Vexelworks::render
