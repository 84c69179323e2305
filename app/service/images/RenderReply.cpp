// The reply to one job: awaited through the one wait (RenderWait.h) until the job's deadline, then
// read and checked, and how long the next jobs of its kind and size are waited for awake.
//
// Trusts: nothing the worker says. Checks: the record's magic and lengths; a bitmap's shape
// against the job's width and height and the place or the memory it was given; a result in the
// memory handed with the job against that memory's size, read only once the memory is sealed
// against writing (which the kernel refuses while the worker still maps it writable); a reply
// carries no descriptor.
#include "app/service/images/RenderPool.h"

#include "app/service/images/RenderResultCheck.h"
#include "app/service/images/RenderSharedMemory.h"
#include "app/service/images/RenderWait.h"
#include "app/service/images/RenderWorkerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace Vexelworks {

using render::closeFD;
using render::JobKind;
using render::processCPUSeconds;
using render::ResultMemory;

namespace {

// A reason from a worker, as text a log may hold: bytes outside printable ASCII become '?'.
std::string printable(const char* text, std::size_t length) {
  std::string out(text, length);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
  }
  return out;
}

}  // namespace

std::uint64_t RenderPool::resultCap(JobKind kind, int width, int height) {
  switch (kind) {
    case JobKind::png: {
      if (width < 1 || height < 1) return 0;
      // Its pixels stored: four bytes each and a filter byte per row, zlib's and the chunks'
      // framing under 1 % of that, and room for the headers.
      const std::uint64_t raw =
          static_cast<std::uint64_t>(height) * (std::uint64_t{4} * static_cast<std::uint64_t>(width) + 1);
      return raw + raw / 64 + (std::uint64_t{64} << 10);
    }
    case JobKind::pdf:
      return kMaxPDFBytes;
    case JobKind::eps:
      return kMaxEPSBytes;
    default:
      return 0;
  }
}

RenderPool::Verdicts RenderPool::verdicts(Worker& worker, Job& job, std::chrono::steady_clock::time_point started,
                                          double cpuBefore) {
  using namespace render;
  // A failed attempt says why (Job::fault, RenderBlame.h); whether the artwork is remembered as
  // refused is the retry's to judge (`retried`).
  auto refuse = [&job](const std::string& what, Fault fault) -> vx::Error {
    job.fault = fault;
    return poolError(kSVGDocumentWorkerRefused, "The artwork was refused: its render worker " + what + ".");
  };
  Verdicts verdict;
  verdict.refuse = refuse;
  const auto deadline = options_.limits.deadline;
  verdict.look = std::make_shared<JobLook>(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(deadline) * options_.limits.asleepAfter));
  // What the worker did of its own doing while it held this job (it sent what no worker drawing
  // sends, slept holding it): the worker is ended at once. On a worker that had been handed other
  // artwork before, it may be theirs: this job is drawn again, the one before suspected.
  const auto itsOwn = [this, &worker, &job, refuse](const std::string& what) -> vx::Error {
    auto error =
        refuse(what + " and was killed (" + end(worker, true) + ")", job.alone ? Fault::itsOwn : Fault::unproven);
    if (!job.alone && !job.suspectedArtwork) job.suspectedArtwork = artworkBefore(worker, job.number);
    return error;
  };
  verdict.misbehaved = itsOwn;
  verdict.spentMost = [this, &worker, cpuBefore, deadline] {
    const double allowance = std::min(options_.limits.cpuSeconds, std::chrono::duration<double>(deadline).count());
    return processCPUSeconds(worker.pid, worker.clockKnown, worker.clock) - cpuBefore >=
           allowance * kRefusalAfterMostOfAllowance;
  };
  verdict.asleep = [this, &worker, &job, refuse]() -> vx::Error {
    auto error = refuse("slept holding its job, free to run, and was killed (" + end(worker, true) + ")",
                        job.alone ? Fault::itsOwnSeenAtOnce : Fault::unproven);
    if (!job.alone && !job.suspectedArtwork) job.suspectedArtwork = artworkBefore(worker, job.number);
    job.ownNotAlone = !job.alone;
    return error;
  };
  // A fault of the worker's own on a worker handed other artwork before may be theirs (a worker
  // taken over to crash or spin in whatever job comes next): this job is drawn again on a worker of
  // its own, the artwork before it suspected.
  const auto provenOnlyAlone = [this, &worker, &job](Fault fault) {
    if (job.alone || (fault != Fault::itsOwn && fault != Fault::itsOwnSeenAtOnce)) return fault;
    if (!job.suspectedArtwork) job.suspectedArtwork = artworkBefore(worker, job.number);
    job.ownNotAlone = true;
    return Fault::unproven;
  };
  verdict.pastLimit = [refuse, provenOnlyAlone](const std::string& what) -> vx::Error {
    return refuse(what, provenOnlyAlone(Fault::itsOwn));
  };
  // The worker ended of itself, or was killed from outside: the kernel's word says which.
  verdict.ended = [&worker, refuse, provenOnlyAlone](const std::string& how) -> vx::Error {
    return refuse(how, provenOnlyAlone(faultOfEnd(worker.ended)));
  };
  // The deadline passed: the worker is killed. Having used most of it on the processor, or slept
  // free to run, the artwork held it; having waited for a processor, the machine starved it.
  verdict.missed = [this, &worker, &job, refuse, provenOnlyAlone, cpuBefore, deadline, started,
                    look = verdict.look]() -> vx::Error {
    const double spent = processCPUSeconds(worker.pid, worker.clockKnown, worker.clock) - cpuBefore;
    // Judged over the wall time it had, the deadline and the waits for a processor it moved by.
    const std::chrono::duration<double> had = std::chrono::steady_clock::now() - started;
    const bool starved = look->starved(worker.pid, spent, had, options_.limits.starvedBelow);
    end(worker, true);
    const auto limit = std::to_string(deadline.count()) + " ms";
    if (starved) {
      // Not the artwork's doing: the machine gave the worker too little of the CPU.
      job.fault = Fault::starved;
      return poolError(kSVGDocumentWorkerRefused,
                       "The artwork could not be drawn: its render worker got " +
                           std::to_string(static_cast<int>(spent * 1000)) + " ms of the processor in " +
                           std::to_string(static_cast<int>(had.count() * 1000)) + " ms on a busy machine.");
    }
    return refuse("did not finish within " + limit + " and was killed", provenOnlyAlone(Fault::itsOwn));
  };
  return verdict;
}

vx::Result<RenderOutput> RenderPool::await(Worker& worker, Job& job, std::chrono::steady_clock::time_point started,
                                           double cpuBefore, const std::function<void()>& longRunning) {
  job.fault = render::Fault::none;
  job.suspectedArtwork.reset();
  job.ownNotAlone = false;
  auto deadline = started + options_.limits.deadline;
  const Verdicts verdict = verdicts(worker, job, started, cpuBefore);
  // One per thread that waits for replies, kept: allocating and freeing 66 KiB per job can make
  // the heap shrink and grow (and fault its pages in) every time. Left uninitialised: only what
  // the record fills is read.
  thread_local const std::unique_ptr<char[]> buffer(new char[kRecordBytes]);
  char* const record = buffer.get();
  ssize_t got = 0;
  if (auto failed = awaitRecord(worker, job, started, deadline, cpuBefore, longRunning, verdict, record, got)) {
    return std::move(*failed);
  }
  auto result = readReply(worker, job, record, got, deadline, verdict);
  // Bytes that leave the application are what was asked for, whatever the worker says of them.
  if (result.ok() && carriesBytes(job.kind)) {
    if (auto wrong = render::wrongResult(job.kind, job.width, job.height, result->bytes, job.text)) {
      result = verdict.misbehaved(*wrong);
    }
  }
  // Drawn alone on its worker: a strike against its artwork that proved nothing is forgotten.
  if (result.ok() && job.alone) strikes_.cleared(job.hash);
  // Answered: its CPU time from now on is used while it has no job (until the next is handed).
  if (worker.pid > 0) {
    const double cpu = processCPUSeconds(worker.pid, worker.clockKnown, worker.clock);
    {
      std::lock_guard lock(mutex_);
      worker.answered = true;
      worker.cpuAtAnswer = cpu;
      worker.answeredAt = std::chrono::steady_clock::now();
    }
    if (result.ok() && spentFarMore(worker, job, cpu - cpuBefore)) {
      // Its answer stands; the worker goes, and the artwork handed before the job is suspected.
      end(worker, true);
      if (const auto before = artworkBefore(worker, job.number)) {
        strikes_.strike(*before,
                        poolError(kSVGDocumentWorkerRefused,
                                  "The artwork was refused: its render worker used the processor beside its jobs."),
                        false);
      }
    }
  }
  return result;
}

std::optional<vx::Error> RenderPool::awaitRecord(Worker& worker, Job& job,
                                                 std::chrono::steady_clock::time_point started,
                                                 std::chrono::steady_clock::time_point& deadline, double cpuBefore,
                                                 const std::function<void()>& longRunning, const Verdicts& verdict,
                                                 char* record, ssize_t& got) {
  using namespace render;
  // The reply, within the deadline. A job handed through the mailbox is answered there, or, with
  // a memfd, on the socket.
  const auto mailbox = worker.mailbox;
  Mailbox* const box = job.mailed ? mailbox.get() : nullptr;
  const auto replied = [&] { return box != nullptr && box->replies.load(std::memory_order_acquire) == job.mailNumber; };
  ReplyWait wait;
  wait.socket = worker.socket;
  wait.box = box;
  wait.processors = mailbox.get();
  wait.number = job.mailNumber;
  wait.spin = replySpin(job);
  wait.deadline = deadline;
  wait.longAt = started + options_.limits.handBackAfter;
  wait.longRunning = longRunning;
  wait.watch = watchDuringJob(worker, cpuBefore, verdict.look);
  std::uint64_t rung = 0;
  auto waited = waitForReply(wait, rung);
  // Its waits for a processor are the machine's time, not the artwork's: the deadline moves on by
  // them, within busyDeadlines.
  const auto latest = started + options_.limits.deadline * std::max(1, options_.limits.busyDeadlines);
  while (waited == WaitEnd::deadline && deadline < latest) {
    const auto moved = std::min(latest, started + options_.limits.deadline +
                                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(verdict.look->queueWait(worker.pid))));
    if (moved <= std::chrono::steady_clock::now()) break;
    deadline = moved;
    wait.deadline = deadline;
    wait.spin = {};
    wait.longRunning = nullptr;  // said once, at the first wait
    waited = waitForReply(wait, rung);
  }
  if (rung > 0) {
    std::lock_guard lock(mutex_);
    rung_ += rung;
  }
  if (box != nullptr && waited == WaitEnd::socket && !replied()) {
    if (auto failed = mailboxSaysSocket(worker, job, deadline, verdict)) return failed;
  }
  if (replied()) worker.mailReplies = job.mailNumber;
  switch (waited) {
    case WaitEnd::deadline:
      return verdict.missed();
    case WaitEnd::failed:
      return verdict.refuse(end(worker, true), Fault::notItsOwn);
    case WaitEnd::doorbellLost:
      return verdict.misbehaved("sent something other than its doorbell");
    case WaitEnd::stopped:
      // It cannot stop itself (the starter's filter): someone else did.
      return verdict.refuse("was stopped and was killed (" + end(worker, true) + ")", Fault::notItsOwn);
    case WaitEnd::asleep:
      return verdict.asleep();
    case WaitEnd::pastCPU:
      return verdict.pastLimit("passed its CPU time of " + std::to_string(options_.limits.cpuSeconds) +
                               " s, as the application measures it, and was killed (" + end(worker, true) + ")");
    default:
      break;
  }
  int resultFD = -1;
  if (replied() && box->replyOnSocket.load(std::memory_order_relaxed) == 0) {
    // Read once into this process's memory, then trusted no more than a record.
    Reply header;
    std::memcpy(&header, box->reply, sizeof header);
    // Bytes in the mailbox after the reason, unless the reply asks for memory for them.
    const bool inMailbox = carriesBytes(job.kind) && header.awaitsMemory == 0;
    if (inMailbox && header.length > kInlineBytes) return verdict.misbehaved("sent an unreadable reply");
    const std::uint64_t length =
        sizeof header + std::uint64_t{std::min(header.reasonLength, kMaxReasonBytes)} + (inMailbox ? header.length : 0);
    std::memcpy(record, box->reply, length);
    got = static_cast<ssize_t>(length);
  } else {
    // On the socket: there now, or (said to be there by the mailbox) by the deadline.
    bool timedOut = false;
    got = receiveWithin(worker.socket, record, kRecordBytes, resultFD, deadline, timedOut);
    if (timedOut) return verdict.missed();
    if (got < 0 && errno == EPROTO) return verdict.misbehaved("sent more descriptors than a reply carries");
  }
  // The worker ended (crashed, killed by a limit, or by someone else) before it answered: given
  // until the deadline to be seen ended, it is killed if it still runs.
  // (A worker that ends with a doorbell unread in its socket leaves ECONNRESET rather than an end.)
  if (got <= 0)
    return verdict.ended(end(worker, false, std::max(deadline, std::chrono::steady_clock::now() + kEndGrace)));
  if (resultFD >= 0) {
    closeFD(resultFD);
    return verdict.misbehaved("sent a descriptor with its reply");
  }
  return std::nullopt;
}

std::optional<vx::Error> RenderPool::mailboxSaysSocket(Worker& worker, Job& job,
                                                       std::chrono::steady_clock::time_point deadline,
                                                       const Verdicts& verdict) {
  // A job of the mailbox answered on the socket is said so in the mailbox once the record is
  // sent: a record there before that word is no reply of this job's. (A worker that has gone says
  // nothing more: its end is read afterwards.)
  render::Mailbox& box = *worker.mailbox;
  const auto replied = [&] { return box.replies.load(std::memory_order_acquire) == job.mailNumber; };
  const auto gone = [&] {
    pollfd peer{worker.socket, POLLIN, 0};
    return poll(&peer, 1, 0) > 0 && (peer.revents & (POLLHUP | POLLERR)) != 0;
  };
  while (!replied() && !gone() && std::chrono::steady_clock::now() < deadline) {
    pollfd none{-1, 0, 0};
    poll(&none, 1, 1);
  }
  if (!replied() && !gone()) return verdict.missed();
  if (replied() && box.replyOnSocket.load(std::memory_order_relaxed) == 0) {
    worker.mailReplies = job.mailNumber;
    return verdict.misbehaved("sent a record that is no reply to its job");
  }
  return std::nullopt;
}

std::function<std::optional<render::WaitEnd>()> RenderPool::watchDuringJob(
    const Worker& worker, double cpuBefore, std::shared_ptr<render::JobLook> look) const {
  // Stopped (nothing but someone outside can stop it: it may not stop itself), past its CPU time as
  // this process reads it, whatever the worker did to its own timer, or asleep holding the job.
  return [&worker, cpuBefore, allowed = options_.limits.cpuSeconds,
          look = std::move(look)]() -> std::optional<render::WaitEnd> {
    if (render::processStopped(worker.pid)) return render::WaitEnd::stopped;
    if (render::processCPUSeconds(worker.pid, worker.clockKnown, worker.clock) - cpuBefore > allowed) {
      return render::WaitEnd::pastCPU;
    }
    if (look->asleep(worker.pid)) return render::WaitEnd::asleep;
    return std::nullopt;
  };
}

vx::Result<RenderOutput> RenderPool::readReply(Worker& worker, Job& job, const char* record, ssize_t got,
                                               std::chrono::steady_clock::time_point deadline,
                                               const Verdicts& verdict) {
  using namespace render;
  // The result's memory is this reply's alone: let go once it is read (a bitmap's mapping stays).
  struct Memory {
    std::shared_ptr<ResultMemory>& memory;
    ~Memory() { memory.reset(); }
  } const memory{job.memory};
  Reply reply;
  if (static_cast<std::size_t>(got) < sizeof reply) return verdict.misbehaved("sent an unreadable reply");
  std::memcpy(&reply, record, sizeof reply);
  if (reply.magic != kReplyMagic || reply.reasonLength > kMaxReasonBytes ||
      reply.reasonLength > static_cast<std::size_t>(got) - sizeof reply) {
    return verdict.misbehaved("sent an unreadable reply");
  }
  if (reply.job != job.number) {
    // A record of one of its earlier jobs (a second reply, or one sent before its request): whose
    // doing it was, that job's artwork's, is suspected; this job is drawn again.
    if (reply.job < job.number) job.suspectedArtwork = artworkBefore(worker, reply.job + 1);
    return verdict.misbehaved("answered another job");
  }
  const std::size_t reasonLength = reply.reasonLength;
  const char* const reason = record + sizeof reply;
  const std::size_t at = sizeof reply + reasonLength;  // where a result in the record starts
  noteDuration(job, std::chrono::microseconds(reply.micros));
  if (reply.status != 0) {
    if (reply.status < kSVGDocumentUnreadable || reply.status > kSVGDocumentTooComplex) {
      return verdict.misbehaved("sent an unreadable refusal");
    }
    // Refused after spending most of its allowance: counted like a job past it.
    if (verdict.spentMost()) return verdict.misbehaved("spent most of its CPU time, then refused the artwork,");
    const std::string why = printable(reason, reasonLength);
    return poolError(reply.status, why.empty() ? "The artwork was refused." : why);
  }
  if (reply.reused != 0) {
    std::lock_guard lock(mutex_);
    ++reused_;
  }
  RenderOutput output;
  if (isProbe(job.kind) || job.kind == JobKind::check) {
    const bool sized = std::isfinite(reply.pointWidth) && std::isfinite(reply.pointHeight) && reply.pointWidth >= 0 &&
                       reply.pointHeight >= 0;
    if (job.kind == JobKind::check && !sized) return verdict.misbehaved("sent a size that is no size");
    output.outcome = printable(reason, reasonLength);
    output.size = SVGSize{reply.pointWidth, reply.pointHeight};
    return output;
  }
  if (carriesBytes(job.kind)) {
    if (reply.length > resultCap(job.kind, job.width, job.height))
      return verdict.misbehaved("sent a result past its cap");
    // A page the application keeps, far beyond any icon's: refused before a byte of it is read.
    if (job.kept && reply.length > options_.limits.keptPageBytes) {
      return verdict.misbehaved("sent a page to keep of " + std::to_string(reply.length) +
                                " bytes, far beyond an icon's");
    }
    if (reply.length <= kInlineBytes) {
      // A short result came in the record, after the reason.
      if (reply.awaitsMemory != 0 || at + reply.length != static_cast<std::size_t>(got)) {
        return verdict.misbehaved("sent an unreadable reply");
      }
      output.bytes.assign(record + at, record + at + reply.length);
      return output;
    }
    // A longer one asks for memory of its length, with nothing after the reason.
    if (reply.awaitsMemory != 1 || at != static_cast<std::size_t>(got))
      return verdict.misbehaved("sent an unreadable reply");
    return resultInMemory(worker, job, reply.length, const_cast<char*>(record), kRecordBytes, deadline, verdict.missed,
                          verdict.misbehaved, verdict.ended);
  }
  if (job.kind != JobKind::bitmap) return verdict.misbehaved("sent an answer to no job");
  return readBitmap(job, reply, verdict);
}

vx::Result<RenderOutput> RenderPool::readBitmap(Job& job, const render::Reply& reply, const Verdicts& verdict) {
  // A bitmap: exactly the shape the job asked for.
  const int stride = SVGDocument::bitmapStride(job.width);
  const std::uint64_t length = static_cast<std::uint64_t>(stride) * static_cast<std::uint64_t>(job.height);
  const bool shaped = job.width >= 1 && job.height >= 1 && reply.width == job.width && reply.height == job.height &&
                      reply.stride == stride && reply.length == length;
  const auto copied = [&](const std::uint8_t* from) {
    std::shared_ptr<std::uint8_t> pixels(new std::uint8_t[length], std::default_delete<std::uint8_t[]>());
    if (from != nullptr) {
      std::memcpy(pixels.get(), from, length);
    } else if (!job.memory->read(pixels.get(), length)) {
      pixels.reset();
    }
    return pixels;
  };
  RenderOutput output;
  if (reply.inArena != 0) {
    // Drawn where this job's place is. Copied out at once: the worker may write its arena for as
    // long as it runs, and the pixels held here must not change. The place is free again.
    const auto place = std::move(job.place);
    if (!shaped || place == nullptr || length > place->length) {
      return verdict.misbehaved("sent a bitmap of the wrong shape");
    }
    {
      std::lock_guard lock(mutex_);
      ++inArena_;
    }
    output.bitmap = SharedBitmap{reply.width, reply.height, reply.stride, copied(place->arena->base() + place->offset)};
    return output;
  }
  // In the memory handed with the job, of exactly its size.
  if (!shaped || !job.memory || job.memory->bytes() != length)
    return verdict.misbehaved("sent a bitmap of the wrong shape");
  if (length <= render::kCopiedOutBytes) {
    // Small: read out into this process's memory, which no worker can write, as from the arena.
    // Sealing it instead costs more than the copy (the seal drains every processor's list of pages
    // just faulted in: 0.2 - 1 ms here, where a 60-pixel cell's 14 KiB are read in microseconds).
    auto pixels = copied(nullptr);
    if (!pixels) return verdict.misbehaved("left memory that cannot be read");
    output.bitmap = SharedBitmap{reply.width, reply.height, reply.stride, std::move(pixels)};
    return output;
  }
  // Large: sealed here, then mapped, and no one can write it again; no copy in this process.
  if (!job.memory->seal()) return verdict.misbehaved("kept the memory of its result writable");
  void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED, job.memory->fd(), 0);
  if (map == MAP_FAILED) return poolError(kSVGDocumentDrawingFailed, "Cannot map the drawing.");
  std::shared_ptr<const std::uint8_t> pixels(static_cast<const std::uint8_t*>(map), [length](const std::uint8_t* p) {
    munmap(const_cast<std::uint8_t*>(p), length);
  });
  output.bitmap = SharedBitmap{reply.width, reply.height, reply.stride, std::move(pixels)};
  return output;
}

vx::Result<RenderOutput> RenderPool::resultInMemory(Worker& worker, Job& job, std::uint64_t length, char* record,
                                                    std::size_t recordBytes,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    const std::function<vx::Error()>& missed,
                                                    const std::function<vx::Error(const std::string&)>& misbehaved,
                                                    const std::function<vx::Error(const std::string&)>& ended) {
  using namespace render;
  // The memory, exactly the result's length, handed on the socket for this job.
  job.memory = ResultMemory::make(length);
  if (!job.memory) {
    // The worker waits for memory that will not come.
    end(worker, true);
    return poolError(kSVGDocumentNoWorker, "Cannot make memory for the worker's result.");
  }
  Request handing;
  handing.kind = job.kind;
  handing.job = job.number;
  handing.resultBytes = length;
  const iovec part{&handing, sizeof handing};
  const int fd = job.memory->fd();
  bool timedOut = false;
  const auto endedNow = [&] {
    return ended(end(worker, false, std::max(deadline, std::chrono::steady_clock::now() + kEndGrace)));
  };
  if (!sendWithin(worker.socket, &part, 1, std::span<const int>(&fd, 1), deadline, timedOut)) {
    return timedOut ? missed() : endedNow();
  }
  // Its reply on the socket: the copy of a result already made, waited for awake a little first.
  ReplyWait wait;
  wait.socket = worker.socket;
  wait.processors = worker.mailbox.get();
  wait.spin = std::chrono::milliseconds(1);
  wait.deadline = deadline;
  std::uint64_t rung = 0;
  const auto waited = waitForReply(wait, rung);
  if (waited == WaitEnd::deadline) return missed();
  if (waited == WaitEnd::failed) return endedNow();
  int extra = -1;
  const ssize_t got = receiveWithin(worker.socket, record, recordBytes, extra, deadline, timedOut);
  struct Descriptor {
    int& fd;
    ~Descriptor() { closeFD(fd); }
  } const descriptor{extra};
  if (timedOut) return missed();
  if (got < 0 && errno == EPROTO) return misbehaved("sent more descriptors than a reply carries");
  if (got <= 0) return endedNow();
  if (extra >= 0) return misbehaved("sent a descriptor with its reply");
  Reply reply;
  if (static_cast<std::size_t>(got) < sizeof reply) return misbehaved("sent an unreadable reply");
  std::memcpy(&reply, record, sizeof reply);
  if (reply.magic != kReplyMagic || reply.reasonLength > kMaxReasonBytes ||
      sizeof reply + reply.reasonLength != static_cast<std::size_t>(got)) {
    return misbehaved("sent an unreadable reply");
  }
  if (reply.job != job.number) return misbehaved("answered another job");
  if (reply.status != 0) {
    if (reply.status < kSVGDocumentUnreadable || reply.status > kSVGDocumentTooComplex) {
      return misbehaved("sent an unreadable refusal");
    }
    const std::string why = printable(record + sizeof reply, reply.reasonLength);
    return poolError(reply.status, why.empty() ? "The artwork was refused." : why);
  }
  if (reply.length != length || reply.awaitsMemory != 0) {
    return misbehaved("sent a result that does not fit the memory it was handed");
  }
  if (!job.memory->seal()) return misbehaved("kept the memory of its result writable");
  RenderOutput output;
  output.bytes.resize(static_cast<std::size_t>(length));
  if (!job.memory->read(output.bytes.data(), length)) return misbehaved("left memory that cannot be read");
  return output;
}

bool RenderPool::spentFarMore(const Worker& worker, const Job& job, double cpu) {
  if (isProbe(job.kind)) return false;
  {
    // A worker's first job also pays the end of its start.
    std::lock_guard lock(mutex_);
    if (worker.jobsHanded <= 1) return false;
  }
  auto& slot = recentCPUMicros_[durationSlot(job)];
  const std::int64_t micros = std::max<std::int64_t>(1, static_cast<std::int64_t>(cpu * 1e6));
  const std::int64_t usual = slot.load(std::memory_order_relaxed);
  const bool farMore = usual > 0 && cpu > render::kFarMoreProcessorSeconds &&
                       static_cast<double>(micros) > static_cast<double>(usual) * render::kFarMoreTimesUsual;
  // What jobs of its kind and size usually take at least: the least of the last, rising slowly
  // (an eighth a job) when they take more, so jobs that spend far more raise it little.
  if (usual == 0 || micros < usual) {
    slot.store(micros, std::memory_order_relaxed);
  } else {
    slot.store(std::min(micros, usual + usual / 8 + 1), std::memory_order_relaxed);
  }
  return farMore && !job.alone;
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
