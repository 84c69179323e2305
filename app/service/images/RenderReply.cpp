// The reply to one job: awaited through the one wait (RenderWait.h) until the job's deadline, then
// read and checked, and how long the next jobs of its kind and size are waited for awake.
//
// Trusts: nothing the worker says. Checks: the record's magic and lengths; a bitmap's shape
// against the job's width and height and the place it was given; a result's memfd for its seals
// and its size before it is mapped.
#include "app/service/images/RenderPool.h"

#include "app/service/images/RenderSharedMemory.h"
#include "app/service/images/RenderWait.h"
#include "app/service/images/RenderWorkerProcess.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <bit>
#include <cstring>

namespace Vexelworks {

using render::closeFD;
using render::JobKind;
using render::processCPUSeconds;

vx::Result<RenderOutput> RenderPool::await(Worker& worker, Job& job, std::chrono::steady_clock::time_point started,
                                           double cpuBefore, const std::function<void()>& longRunning) {
  using namespace render;
  auto refuse = [&](const std::string& what) -> vx::Error {
    auto error = poolError(kSVGDocumentWorkerRefused, "The artwork was refused: its render worker " + what + ".");
    remember(job.hash, error);
    return error;
  };

  // The reply, within the deadline. A job handed through the mailbox is answered there, or, with
  // a memfd, on the socket.
  const auto mailbox = worker.mailbox;
  render::Mailbox* const box = job.mailed ? mailbox.get() : nullptr;
  const auto replied = [&] { return box != nullptr && box->replies.load(std::memory_order_acquire) == job.mailNumber; };
  render::ReplyWait wait;
  wait.socket = worker.socket;
  wait.box = box;
  wait.number = job.mailNumber;
  wait.spin = replySpin(job);
  wait.deadline = started + options_.limits.deadline;
  wait.longAt = started + options_.limits.handBackAfter;
  wait.longRunning = longRunning;
  std::uint64_t rung = 0;
  const auto waited = render::waitForReply(wait, rung);
  if (rung > 0) {
    std::lock_guard lock(mutex_);
    rung_ += rung;
  }
  if (waited == render::WaitEnd::deadline) {
    const double spent = processCPUSeconds(worker.pid, worker.clockKnown, worker.clock) - cpuBefore;
    end(worker, true);
    const auto limit = std::to_string(options_.limits.deadline.count()) + " ms";
    const double allowed = std::chrono::duration<double>(options_.limits.deadline).count();
    if (spent < allowed * options_.limits.starvedBelow) {
      // Not the artwork's doing: the machine gave the worker too little of the CPU.
      job.starved = true;
      return poolError(kSVGDocumentWorkerRefused, "The artwork could not be drawn: its render worker got " +
                                                      std::to_string(static_cast<int>(spent * 1000)) +
                                                      " ms of the processor in " + limit + " on a busy machine.");
    }
    job.starved = false;
    return refuse("did not finish within " + limit + " and was killed");
  }
  if (waited == render::WaitEnd::failed) return refuse(end(worker, true));
  if (waited == render::WaitEnd::doorbellLost) {
    return refuse("sent something other than its doorbell and was killed (" + end(worker, true) + ")");
  }
  // One per thread that waits for replies, kept: allocating and freeing 66 KiB per job can make
  // the heap shrink and grow (and fault its pages in) every time. Left uninitialised: only what
  // the record fills is read.
  constexpr std::size_t kRecordBytes = sizeof(Reply) + kMaxReasonBytes + kInlineBytes;
  thread_local const std::unique_ptr<char[]> buffer(new char[kRecordBytes]);
  char* const record = buffer.get();
  int resultFD = -1;
  ssize_t got = 0;
  if (replied() && box->replyOnSocket.load(std::memory_order_relaxed) == 0) {
    // Read once into this process's memory, then trusted no more than a record.
    Reply header;
    std::memcpy(&header, box->reply, sizeof header);
    const bool bytes = job.kind == JobKind::png || job.kind == JobKind::pdf || job.kind == JobKind::eps;
    const std::uint64_t length =
        sizeof header + std::uint64_t{std::min(header.reasonLength, kMaxReasonBytes)} + (bytes ? header.length : 0);
    if (length > kRecordBytes) return refuse("sent an unreadable reply and was killed (" + end(worker, true) + ")");
    std::memcpy(record, box->reply, length);
    got = static_cast<ssize_t>(length);
  } else {
    got = receiveRecord(worker.socket, record, kRecordBytes, resultFD);
  }
  // The worker ended (crashed, killed by a limit, or by someone else) before it answered.
  if (got <= 0) return refuse(end(worker, false));
  Reply reply;
  if (static_cast<std::size_t>(got) < sizeof reply) {
    closeFD(resultFD);
    return refuse("sent an unreadable reply and was killed (" + end(worker, true) + ")");
  }
  std::memcpy(&reply, record, sizeof reply);
  const std::size_t reasonLength = std::min<std::size_t>(reply.reasonLength, got - sizeof reply);
  std::string reason(record + sizeof reply, reasonLength);
  if (reply.magic != kReplyMagic) {
    closeFD(resultFD);
    return refuse("sent an unreadable reply and was killed (" + end(worker, true) + ")");
  }
  noteDuration(job, std::chrono::microseconds(reply.micros));
  if (reply.status != 0) {
    closeFD(resultFD);
    return poolError(reply.status, reason.empty() ? "The artwork was refused." : reason);
  }
  if (reply.reused != 0) {
    std::lock_guard lock(mutex_);
    ++reused_;
  }
  RenderOutput output;
  if (reply.inArena != 0) {
    // Drawn where this job's place is: it is the bitmap's now, given back when the bitmap is let go.
    closeFD(resultFD);
    const auto place = std::move(job.place);
    const bool shaped = job.kind == JobKind::bitmap && place != nullptr && reply.width == job.width &&
                        reply.height == job.height && reply.stride >= reply.width * 4 &&
                        static_cast<std::uint64_t>(reply.stride) * reply.height <= place->length &&
                        reply.length == static_cast<std::uint64_t>(reply.stride) * reply.height;
    if (!shaped) return refuse("sent a bitmap of the wrong shape and was killed (" + end(worker, true) + ")");
    {
      std::lock_guard lock(mutex_);
      ++inArena_;
    }
    const std::uint8_t* pixels = place->arena->base() + place->offset;
    output.bitmap =
        SharedBitmap{reply.width, reply.height, reply.stride, std::shared_ptr<const std::uint8_t>(place, pixels)};
    return output;
  }
  if (resultFD < 0 && job.kind != JobKind::bitmap && !isProbe(job.kind) && job.kind != JobKind::check) {
    // A short result came in the record, after the reason.
    const std::size_t at = sizeof reply + reasonLength;
    if (reply.length > kInlineBytes || at + reply.length != static_cast<std::size_t>(got)) {
      return refuse("sent an unreadable reply and was killed (" + end(worker, true) + ")");
    }
    output.bytes.assign(record + at, record + at + reply.length);
    return output;
  }
  if (isProbe(job.kind) || job.kind == JobKind::check) {
    closeFD(resultFD);
    output.outcome = reason;
    output.size = SVGSize{reply.pointWidth, reply.pointHeight};
    return output;
  }
  // The result's memory: sealed by the worker, at least as long as it says, so mapping it can
  // neither fault later nor see it change.
  struct stat info {};
  const int seals = resultFD >= 0 ? fcntl(resultFD, F_GET_SEALS) : 0;
  const bool sealed = (seals & (F_SEAL_SHRINK | F_SEAL_WRITE)) == (F_SEAL_SHRINK | F_SEAL_WRITE);
  if (resultFD < 0 || !sealed || fstat(resultFD, &info) != 0 ||
      static_cast<std::uint64_t>(info.st_size) < reply.length) {
    closeFD(resultFD);
    return refuse("sent unsealed or short shared memory and was killed (" + end(worker, true) + ")");
  }
  void* map = nullptr;
  if (reply.length > 0) {
    map = mmap(nullptr, reply.length, PROT_READ, MAP_SHARED, resultFD, 0);
    if (map == MAP_FAILED) {
      closeFD(resultFD);
      return poolError(kSVGDocumentDrawingFailed, "Cannot map the drawing.");
    }
  }
  closeFD(resultFD);
  const auto* data = static_cast<const std::uint8_t*>(map);
  if (job.kind == JobKind::bitmap) {
    const bool shaped = reply.width == job.width && reply.height == job.height && reply.stride >= reply.width * 4 &&
                        reply.length >= static_cast<std::uint64_t>(reply.stride) * reply.height && map != nullptr;
    const std::size_t length = reply.length;
    std::shared_ptr<const std::uint8_t> pixels(data, [length](const std::uint8_t* p) {
      if (p != nullptr) munmap(const_cast<std::uint8_t*>(p), length);
    });
    if (!shaped) return refuse("sent a bitmap of the wrong shape and was killed (" + end(worker, true) + ")");
    output.bitmap = SharedBitmap{reply.width, reply.height, reply.stride, std::move(pixels)};
    return output;
  }
  if (data != nullptr) {
    output.bytes.assign(data, data + reply.length);
    munmap(map, reply.length);
  }
  return output;
}

std::size_t RenderPool::durationSlot(const Job& job) {
  const auto kind = std::min<std::size_t>(static_cast<std::size_t>(job.kind), kKindSlots - 1);
  // Size classes by powers of two of the longer edge in 16-pixel steps: 24, 84, 150, 300, 600
  // and 1200 pixels each have their own.
  const auto edge = static_cast<unsigned>(std::max({job.width, job.height, 0})) / 16;
  const auto size = std::min<std::size_t>(static_cast<std::size_t>(std::bit_width(edge)), kSizeSlots - 1);
  return kind * kSizeSlots + size;
}

std::chrono::nanoseconds RenderPool::replySpin(const Job& job) const {
  // Jobs that took a worker longer than kLongestMicros are waited for asleep (a wake-up costs a
  // few percent of them); shorter ones awake for up to three times what they took, because the
  // icons of one kind and size differ that much, and a reply that outlasts the spin pays a wake-up
  // of 0.1 - 1 ms on a virtual machine. The times are the workers' own, without the round trip:
  // timed from here, they took in the wake-ups of the jobs that were not waited for awake, and a
  // few of those could stop the spinning for good (every later job paid a wake-up, and counted it).
  constexpr std::int64_t kLongestMicros = 2000;
  constexpr std::int64_t kLongestSpinMicros = 3000;
  constexpr std::int64_t kUnknownMicros = 500;
  if (isProbe(job.kind)) return {};
  const std::int64_t recent = recentMicros_[durationSlot(job)].load(std::memory_order_relaxed);
  if (recent > kLongestMicros) return {};
  const std::int64_t micros = recent == 0 ? kUnknownMicros : std::min(kLongestSpinMicros, recent * 3 + 200);
  return std::chrono::microseconds(micros);
}

void RenderPool::noteDuration(const Job& job, std::chrono::nanoseconds took) {
  if (isProbe(job.kind)) return;
  auto& slot = recentMicros_[durationSlot(job)];
  const std::int64_t micros =
      std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(took).count());
  const std::int64_t before = slot.load(std::memory_order_relaxed);
  // A running mean that follows the last few jobs, so one slow job does not stop the spinning.
  slot.store(before == 0 ? micros : (before * 3 + micros) / 4, std::memory_order_relaxed);
}

}  // namespace Vexelworks
