/*
 * Makes the memfds the pool shares with its workers and seals each at its size. textFile writes
 * SVG text and then seals it fully. ResultMemory is sealed against resizing when made and against
 * writing after the reply, then read with pread rather than mapped. sharedMemory maps a
 * size-sealed memfd, on which makeMailbox builds a Mailbox and BitmapArena builds its read-only
 * arena. The arena hands out aligned runs from its map of free runs under its mutex, and give
 * joins a returned run with its neighbours.
 */
#include "app/service/images/RenderSharedMemory.h"

#include "platform/foundation/FileSystem.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>

#include <new>

namespace Vexelworks::render {

int textFile(std::span<const std::uint8_t> text) {
  const int fd = memfd_create("vexelworks-svg", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  if (!vx::writeAll(fd, {reinterpret_cast<const char*>(text.data()), text.size()})) {
    close(fd);
    return -1;
  }
  // The seals go on only after the text is written, since F_SEAL_GROW or F_SEAL_WRITE in place
  // would refuse the write itself.
  fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return fd;
}

std::unique_ptr<ResultMemory> ResultMemory::make(std::uint64_t bytes) {
  int fd = memfd_create("vexelworks-render-result", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  // The bound keeps the cast to off_t from turning a huge size negative.
  if (bytes > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      ftruncate(fd, static_cast<off_t>(bytes)) != 0 || fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) {
    closeFD(fd);
    return nullptr;
  }
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<ResultMemory>(new ResultMemory(fd, bytes));
}

bool ResultMemory::seal() {
  // The kernel refuses F_SEAL_WRITE while a writable shared mapping of the file remains.
  if (fcntl(fd_, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SEAL) != 0) return false;
  constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
  struct stat info {};
  const int seals = fcntl(fd_, F_GET_SEALS);
  // The seals and size are read back after the fcntl: all four seals must be present and the file
  // still exactly bytes_ long.
  return seals >= 0 && (seals & kSeals) == kSeals && fstat(fd_, &info) == 0 &&
         static_cast<std::uint64_t>(info.st_size) == bytes_;
}

bool ResultMemory::read(std::uint8_t* into, std::uint64_t length) const {
  if (length > bytes_) return false;
  std::uint64_t done = 0;
  while (done < length) {
    // pread at `done` leaves the descriptor's offset alone. A short read carries on from where it
    // stopped, and zero, a file ending early, gives false.
    const ssize_t got = pread(fd_, into + done, static_cast<std::size_t>(length - done), static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::uint64_t>(got);
  }
  return true;
}

void* sharedMemory(const char* name, std::size_t bytes, int protection, int& fd) {
  fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return MAP_FAILED;
  void* map = MAP_FAILED;
  if (ftruncate(fd, static_cast<off_t>(bytes)) == 0 &&
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0) {
    map = mmap(nullptr, bytes, protection, MAP_SHARED, fd, 0);
  }
  // closeFD also sets fd to -1, so on failure the caller holds no memfd.
  if (map == MAP_FAILED) closeFD(fd);
  return map;
}

std::shared_ptr<Mailbox> makeMailbox(int& fd) {
  constexpr std::size_t kBytes = sizeof(Mailbox);
  void* map = sharedMemory("vexelworks-render-mailbox", kBytes, PROT_READ | PROT_WRITE, fd);
  if (map == MAP_FAILED) return nullptr;
  // The Mailbox is built in place in the mapping, so the deleter runs its destructor and unmaps
  // instead of calling delete.
  return std::shared_ptr<Mailbox>(new (map) Mailbox, [](Mailbox* box) {
    box->~Mailbox();
    munmap(box, kBytes);
  });
}

std::shared_ptr<BitmapArena> BitmapArena::make(std::uint64_t bytes, int& fd) {
  void* map = sharedMemory("vexelworks-render-bitmaps", bytes, PROT_READ, fd);
  if (map == MAP_FAILED) return nullptr;
  return std::shared_ptr<BitmapArena>(new BitmapArena(static_cast<const std::uint8_t*>(map), bytes));
}

BitmapArena::~BitmapArena() { munmap(const_cast<std::uint8_t*>(base_), size_); }

std::shared_ptr<ArenaPlace> BitmapArena::take(std::uint64_t bytes) {
  // This rounds up to a multiple of kArenaAlignment. A request of 0 stays 0, and one so large that
  // rounding wraps comes out below `bytes`; both are refused.
  const std::uint64_t length = (bytes + kArenaAlignment - 1) / kArenaAlignment * kArenaAlignment;
  if (length == 0 || length < bytes) return nullptr;
  std::lock_guard lock(mutex_);
  // The first fit in offset order is the lowest free run that is long enough.
  for (auto run = free_.begin(); run != free_.end(); ++run) {
    if (run->second < length) continue;
    const auto [offset, runLength] = *run;
    free_.erase(run);
    if (runLength > length) free_.emplace(offset + length, runLength - length);
    return std::make_shared<ArenaPlace>(shared_from_this(), offset, length);
  }
  return nullptr;
}

void BitmapArena::give(std::uint64_t offset, std::uint64_t length) {
  std::lock_guard lock(mutex_);
  // For example, with free runs {0:64, 192:64}, giving offset 64 with length 128 first absorbs the
  // run at 192 (length 192), then extends the run at 0, leaving {0:256}.
  auto next = free_.lower_bound(offset);
  if (next != free_.end() && offset + length == next->first) {
    length += next->second;
    next = free_.erase(next);
  }
  if (next != free_.begin()) {
    const auto before = std::prev(next);
    if (before->first + before->second == offset) {
      before->second += length;
      return;
    }
  }
  free_.emplace(offset, length);
}

}  // namespace Vexelworks::render
