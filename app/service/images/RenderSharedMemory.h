// Shared memory between the pool and its workers: the sealed memfds that carry long SVG text, the
// memory handed with a job for its result, each worker's mailbox (RenderProtocol.h) and its bitmap
// arena, with the places in the arena that the pool hands out for bitmaps.
//
// Trusts: nothing the worker writes into these mappings; the pool reads the mailbox's words once
// into its own memory and checks them (RenderReply.cpp), and never follows a pointer or an offset
// read from shared memory. Checks: every memfd made here is sealed at its size before it is mapped
// or handed over, so the worker can neither shrink it under a mapping here (a SIGBUS) nor grow it;
// a result's memory is sealed against writing here before it is read, which fails while the
// worker still maps it writable.
#pragma once

#include "app/service/images/RenderProtocol.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>

namespace Vexelworks::render {

inline void closeFD(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// The text in a sealed memfd the worker maps: it cannot change or shrink under the worker. -1 when
// it cannot be made.
int textFile(std::span<const std::uint8_t> text);

// The memory handed with one job for its result: a memfd of `bytes`, sealed against growing and
// shrinking, that the worker maps and writes. Sparse: what the worker does not write costs nothing.
class ResultMemory {
 public:
  // None when the memory cannot be made.
  static std::unique_ptr<ResultMemory> make(std::uint64_t bytes);
  ~ResultMemory() { closeFD(fd_); }
  ResultMemory(const ResultMemory&) = delete;
  ResultMemory& operator=(const ResultMemory&) = delete;

  int fd() const { return fd_; }
  std::uint64_t bytes() const { return bytes_; }
  // Reads the first `length` bytes (at most bytes()) into `into`: no mapping, so nothing the worker
  // does to the memory afterwards can fault here. False when they cannot all be read.
  bool read(std::uint8_t* into, std::uint64_t length) const;
  // Once the worker has replied: sealed against writing and against further seals, so what is read
  // or mapped from it cannot change. False when the worker still maps it writable (EBUSY), or the
  // seals or the size are not what they must be.
  bool seal();

 private:
  ResultMemory(int fd, std::uint64_t bytes) : fd_(fd), bytes_(bytes) {}
  int fd_;
  const std::uint64_t bytes_;
};

// A bitmap in the memory handed with its job no longer than this is read out of it into the
// application's own memory rather than sealed and mapped: a copy of up to 1 MiB (a 512-pixel
// bitmap) takes less than the write seal, which drains every processor's list of pages just faulted
// in (0.2 - 1 ms on this machine; a 60-pixel cell's 14 KiB are read in a few microseconds).
// Longer ones are sealed and mapped, so they take no second copy in the application's memory.
inline constexpr std::uint64_t kCopiedOutBytes = std::uint64_t{1} << 20;

// A memfd of `bytes` named `name`, sealed at its size (the worker can neither shrink it under a
// mapping here nor grow it) and mapped here with `protection`; in `fd` the memfd to hand the
// worker (the caller closes it). MAP_FAILED, and no memfd, when the memory cannot be made.
void* sharedMemory(const char* name, std::size_t bytes, int protection, int& fd);

// A mailbox in shared memory, and in `fd` the memfd to hand the worker; none when the memory
// cannot be made.
std::shared_ptr<Mailbox> makeMailbox(int& fd);

struct ArenaPlace;

// A worker's bitmap arena: a memfd sealed at its size, mapped read-only here, and the runs of it
// that no bitmap holds. It outlives its worker while bitmaps drawn in it are held.
class BitmapArena : public std::enable_shared_from_this<BitmapArena> {
 public:
  // The arena, and in `fd` the memfd to hand the worker (the caller closes it); none when the
  // memory cannot be made.
  static std::shared_ptr<BitmapArena> make(std::uint64_t bytes, int& fd);
  ~BitmapArena();
  BitmapArena(const BitmapArena&) = delete;
  BitmapArena& operator=(const BitmapArena&) = delete;

  const std::uint8_t* base() const { return base_; }
  std::uint64_t size() const { return size_; }

  // A place of at least `bytes`, the lowest free one (so the arena's low end, already faulted in,
  // is used again first); none when no free run is long enough.
  std::shared_ptr<ArenaPlace> take(std::uint64_t bytes);

  // A place let go, joined with the free runs either side of it.
  void give(std::uint64_t offset, std::uint64_t length);

 private:
  BitmapArena(const std::uint8_t* base, std::uint64_t size) : base_(base), size_(size) { free_.emplace(0, size); }

  const std::uint8_t* const base_;
  const std::uint64_t size_;
  std::mutex mutex_;
  std::map<std::uint64_t, std::uint64_t> free_;  // offset to length; no two runs touch
};

// A run of an arena held for one bitmap: given back when the last holder lets go.
struct ArenaPlace {
  ArenaPlace(std::shared_ptr<BitmapArena> arena, std::uint64_t offset, std::uint64_t length)
      : arena(std::move(arena)), offset(offset), length(length) {}
  ~ArenaPlace() { arena->give(offset, length); }
  ArenaPlace(const ArenaPlace&) = delete;
  ArenaPlace& operator=(const ArenaPlace&) = delete;

  const std::shared_ptr<BitmapArena> arena;
  const std::uint64_t offset;
  const std::uint64_t length;
};

}  // namespace Vexelworks::render
