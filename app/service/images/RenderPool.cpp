// The pool's front: jobs come in (`run` from a caller's own thread with a worker free, `submit`
// and busy workers through the queue), are handed to a worker through its mailbox or its socket,
// and an artwork that made a worker pass a limit is refused from then on.
//
// Trusts: nothing from a worker; what comes back is read by `await` (RenderReply.cpp). Checks: a
// handed job goes only to a worker found running; a send that finds the worker gone ends it.
#include "app/service/images/RenderPool.h"

#include "app/service/images/RenderOwnWorkers.h"
#include "app/service/images/RenderSharedMemory.h"
#include "app/service/images/RenderWait.h"
#include "app/service/images/RenderWorkerProcess.h"

#include "platform/security/Crypto.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string_view>

namespace Vexelworks {

namespace {

using render::JobKind;
using render::processCPUSeconds;
using render::ResultMemory;

#ifdef VX_RENDER_WORKER_BUILD_PATH
// Programs of this build (tests, benchmarks, tools) use the worker built with them.
constexpr const char* kBuildWorker = VX_RENDER_WORKER_BUILD_PATH;
constexpr const char* kBuildProbesWorker = VX_RENDER_WORKER_PROBES_BUILD_PATH;
#else
constexpr const char* kBuildWorker = nullptr;
constexpr const char* kBuildProbesWorker = nullptr;
#endif

// The program `name` beside the running program, else `built` (when given), else beside it anyway.
std::string workerProgram(const char* name, const char* built) {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const auto beside = self.parent_path() / name;
    if (std::filesystem::exists(beside, error)) return beside.string();
  }
  if (built != nullptr) return built;
  return (self.parent_path() / name).string();
}

// Artwork is remembered by a SHA-256 digest of its bytes: no artwork made to collide with another
// can get that one refused.
RenderPool::ArtworkDigest contentHash(std::span<const std::uint8_t> bytes) {
  const auto digest = vx::sha256(vx::ByteView(bytes.data(), bytes.size()));
  RenderPool::ArtworkDigest key;
  std::copy_n(digest.begin(), std::min(digest.size(), key.bytes.size()), key.bytes.begin());
  return key;
}

}  // namespace

vx::Error RenderPool::poolError(std::int64_t code, std::string description) {
  return vx::Error(kSVGDocumentErrorDomain, code, std::move(description));
}

Bitmap SharedBitmap::copy() const {
  Bitmap bitmap;
  bitmap.width = width;
  bitmap.height = height;
  bitmap.stride = stride;
  if (pixels) bitmap.pixels.assign(pixels.get(), pixels.get() + static_cast<std::size_t>(stride) * height);
  return bitmap;
}

const std::shared_ptr<RenderPool>& RenderPool::shared() {
  // Never destroyed: artwork may be asked for while the process exits; the workers end when
  // their sockets close with it.
  static auto* pool = new std::shared_ptr<RenderPool>(std::make_shared<RenderPool>());
  return *pool;
}

RenderPool::RenderPool(Options options) : RenderPool(std::move(options), render::workerEnvironment()) {}

RenderPool::RenderPool(Options options, std::vector<std::string> workerEnvironment, Role role,
                       std::shared_ptr<render::WorkerStarter> starter)
    : options_(std::move(options)),
      workerEnvironment_(std::move(workerEnvironment)),
      role_(role),
      starter_(starter ? std::move(starter)
                       : std::make_shared<render::WorkerStarter>(options_.forkServer && options_.workerPath.empty(),
                                                                 options_.limits.ownWorkerIdle)) {
  own_ = std::make_unique<render::OwnWorkers>(options_, workerEnvironment_, starter_);
}

RenderPool::~RenderPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  spareWake_.notify_all();
  for (auto& lane : lanes_) lane.join();
  if (spareLane_.joinable()) spareLane_.join();
  if (reaper_.joinable()) {
    const std::uint64_t one = 1;
    (void)!write(reaperWake_, &one, sizeof one);
    reaper_.join();
  }
  render::closeFD(reaperWake_);
  // The workers of an artwork's own, now that no lane hands them a job.
  own_.reset();
  for (auto& worker : workers_) end(worker, true);
  // Last: a worker's parent-death signal follows the starter's thread.
  starter_.reset();
}

std::string RenderPool::defaultWorkerPath() { return workerProgram("vexelworks-render-worker", kBuildWorker); }

std::string RenderPool::probesWorkerPath() {
  // Built only with the tests.
  return workerProgram("vexelworks-render-worker-probes", kBuildProbesWorker);
}

void RenderPool::start() {
  std::lock_guard lock(mutex_);
  ensureLanes();
}

void RenderPool::submit(JobKind kind, std::shared_ptr<const Bytes> svg, int width, int height, Completion completion) {
  submitTo(kind, std::move(svg), width, height, std::move(completion),
           render::leavesApplication(kind) && role_ == Role::shared);
}

void RenderPool::submitShared(JobKind kind, std::shared_ptr<const Bytes> svg, int width, int height,
                              Completion completion) {
  submitTo(kind, std::move(svg), width, height, std::move(completion), false);
}

void RenderPool::submitTo(JobKind kind, std::shared_ptr<const Bytes> svg, int width, int height, Completion completion,
                          bool own) {
  Job job{kind,
          svg,
          std::span<const std::uint8_t>(*svg),
          width,
          height,
          contentHash(*svg),
          std::make_shared<Ticket>(Ticket{std::move(completion)})};
  job.own = own;
  {
    std::lock_guard lock(mutex_);
    ensureLanes();
    queue_.push_back(std::move(job));
  }
  // Every lane: the one woken first may find its worker lent to a caller of run().
  wake_.notify_all();
}

vx::Result<RenderOutput> RenderPool::run(JobKind kind, std::span<const std::uint8_t> svg, int width, int height) {
  if (!render::leavesApplication(kind) || role_ != Role::shared) return runShared(kind, svg, width, height);
  Job job{kind, nullptr, svg, width, height, contentHash(svg), {}};
  {
    std::lock_guard lock(mutex_);
    ensureLanes();
    if (stopping_) return poolError(kSVGDocumentNoWorker, "The render workers have stopped.");
    if (auto refused = strikes_.refusal(job.hash)) return *refused;
  }
  return runOwn(job);
}

vx::Result<Bytes> RenderPool::pdfToKeep(std::span<const std::uint8_t> svg) {
  auto output = runKnown(JobKind::pdf, svg, 0, 0, contentHash(svg), true);
  if (!output.ok()) return output.error();
  return std::move(output->bytes);
}

vx::Result<RenderOutput> RenderPool::runShared(JobKind kind, std::span<const std::uint8_t> svg, int width, int height) {
  return runKnown(kind, svg, width, height, contentHash(svg));
}

vx::Result<RenderOutput> RenderPool::runKnown(JobKind kind, std::span<const std::uint8_t> svg, int width, int height,
                                              const ArtworkDigest& hash, bool kept) {
  Job job{kind, nullptr, svg, width, height, hash, {}};
  job.kept = kept;
  Worker* free = nullptr;
  {
    std::lock_guard lock(mutex_);
    ensureLanes();
    if (stopping_) return poolError(kSVGDocumentNoWorker, "The render workers have stopped.");
    if (auto refused = strikes_.refusal(job.hash)) return std::move(*refused);
    // A free worker that drew this artwork lately may still hold it parsed; else the first free.
    for (auto& worker : workers_) {
      if (worker.busy) continue;
      if (free == nullptr || worker.drewLately(job.hash)) free = &worker;
      if (worker.drewLately(job.hash)) break;
    }
    if (free != nullptr) {
      free->busy = true;
      ++byCallers_;
    }
  }
  if (free != nullptr) {
    // A worker is free: this thread hands the job over and waits for the reply itself, which
    // spares two hand-offs between threads; deadline, limits and refusals are those of a lane.
    // Short text goes through the worker's mailbox.
    job.viaMailbox = true;
    auto result = performWithRetry(*free, job);
    if (needsConfirming(job, result)) {
      bool lied = false;
      result = confirmed(job, lied);
      // Refusing what it can draw: whatever took it over, it draws nothing more.
      if (lied) end(*free, true);
    }
    bool queued = false;
    {
      std::lock_guard lock(mutex_);
      if (result.ok()) free->drew(job.hash);
      free->busy = false;
      queued = !queue_.empty();
    }
    // Its lane waits for it only when there are queued jobs.
    if (queued) wake_.notify_all();
    noteIdle(*free);
    return result;
  }
  std::promise<vx::Result<RenderOutput>> promise;
  auto future = promise.get_future();
  job.ticket = std::make_shared<Ticket>(
      Ticket{[&promise](vx::Result<RenderOutput> result) { promise.set_value(std::move(result)); }});
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
  }
  wake_.notify_all();
  return future.get();
}

vx::Result<RenderOutput> RenderPool::performWithRetry(Worker& worker, Job& job) {
  return retried(worker, job, perform(worker, job));
}

vx::Result<RenderOutput> RenderPool::retried(Worker& worker, Job& job, vx::Result<RenderOutput> first) {
  using render::Fault;
  const Fault firstFault = std::exchange(job.fault, Fault::none);
  if (firstFault == Fault::none || first.ok() || !options_.limits.retryOnFreshWorker) return first;
  if (firstFault == Fault::itsOwn) {
    // Answered now rather than after a second deadline, so an artwork's page and export both end
    // within the time an export may take. Its next job (on a worker of its own: a struck artwork's
    // job goes to no other) decides whether it is remembered.
    strikes_.strike(job.hash, first.error(), job.alone);
    return first;
  }
  // Seen at once: decided at once, on a worker of its own.
  if (firstFault == Fault::itsOwnSeenAtOnce && strikes_.strike(job.hash, first.error(), job.alone)) return first;
  // A record of an earlier job, or a sleep holding this one: the earlier artwork is suspected (a
  // job of its own decides), this one drawn again on a worker of its own.
  if (firstFault == Fault::unproven && job.suspectedArtwork) {
    strikes_.strike(*job.suspectedArtwork, first.error(), false);
  }
  // A sleep, crash or spin may be this artwork's as well: again alone, it is remembered in this
  // showing.
  if (firstFault == Fault::unproven && job.ownNotAlone) strikes_.strike(job.hash, first.error(), false);
  // A kill or stop from outside, a starved worker, says nothing of the artwork: the job goes to a
  // fresh worker once.
  auto second = perform(worker, job);
  const Fault secondFault = std::exchange(job.fault, Fault::none);
  if (!second.ok() && (secondFault == Fault::itsOwn || secondFault == Fault::itsOwnSeenAtOnce)) {
    strikes_.strike(job.hash, second.error(), job.alone);
  } else if (!second.ok() && secondFault == Fault::unproven && job.suspectedArtwork) {
    strikes_.strike(*job.suspectedArtwork, second.error(), false);
  }
  return second;
}

std::optional<vx::Error> RenderPool::refusal(std::span<const std::uint8_t> svg) const {
  return refusalOf(contentHash(svg));
}

std::optional<vx::Error> RenderPool::refusalOf(const ArtworkDigest& hash) const { return strikes_.refusal(hash); }

vx::Result<RenderOutput> RenderPool::perform(Worker& worker, Job& job) {
  if (auto error = hand(worker, job, true)) return *error;
  return await(worker, job, std::chrono::steady_clock::now(),
               processCPUSeconds(worker.pid, worker.clockKnown, worker.clock));
}

std::optional<vx::Error> RenderPool::hand(Worker& worker, Job& job, bool respawn) {
  using namespace render;
  // Short text goes in the record; longer text in a sealed memfd, closed here once sent.
  const bool inlined = job.text.size() <= kInlineBytes;
  struct Text {
    int fd;
    ~Text() { closeFD(fd); }
  } text{inlined ? -1 : textFile(job.text)};
  if (!inlined && text.fd < 0) return poolError(kSVGDocumentNoWorker, "Cannot hand the artwork to a worker.");
  const bool suspect = strikes_.suspected(job.hash);
  Request request;
  request.kind = job.kind;
  request.width = job.width;
  request.height = job.height;
  request.length = job.text.size();
  job.number = nextJob_.fetch_add(1, std::memory_order_relaxed) + 1;
  request.job = job.number;
  // A worker that does not read its socket holds this job no longer than its deadline.
  const auto deadline = std::chrono::steady_clock::now() + options_.limits.deadline;
  bool timedOut = false;
  const iovec parts[] = {{&request, sizeof request},
                         {const_cast<std::uint8_t*>(job.text.data()), inlined ? job.text.size() : 0}};
  // The descriptors that go with a request on the socket, in order: its text, its result's memory.
  const auto descriptors = [&] { return std::array<int, 2>{text.fd, job.memory ? job.memory->fd() : -1}; };
  const auto failed = [&](vx::Error error) {
    job.place.reset();
    job.memory.reset();
    return error;
  };
  const auto noMemory = [&] {
    return failed(poolError(kSVGDocumentNoWorker, "Cannot hand a worker memory for the result."));
  };
  bool sentOK = false;
  if (!respawn && worker.pid > 0) {
    // Behind a job the worker is drawing: never wait for room (its deadline is being watched). A
    // struck artwork waits for a worker of its own, and no artwork waits behind a struck one's job.
    bool alone = true;
    ArtworkDigest last{};
    bool lastSuspected = false;
    {
      std::lock_guard lock(mutex_);
      alone = worker.aloneFor(job.hash);
      last = worker.lastArtwork;
      lastSuspected = worker.jobsHanded > 0 && worker.lastSuspected;
    }
    if ((suspect && !alone) || (!(last == job.hash) && (lastSuspected || strikes_.suspected(last)))) {
      return failed(poolError(kSVGDocumentNoWorker, "The artwork waits for a worker of its own."));
    }
    if (!placeResult(worker, job, request)) return noMemory();
    job.mailed = false;
    sentOK = sendRecord(worker.socket, parts, 2, descriptors(), MSG_DONTWAIT);
  }
  // A worker found dead between jobs is not the artwork's doing: one fresh worker is tried.
  std::string lastEnd;  // how the last worker that could not take the job ended
  for (int attempt = 0; respawn && attempt < 2 && !sentOK; ++attempt) {
    if (auto error = readyFor(worker, job.hash, suspect)) return failed(std::move(*error));
    if (!placeResult(worker, job, request)) return noMemory();
    // A descriptor cannot travel in the mailbox: a job handed memory goes on the socket.
    if (job.viaMailbox && inlined && worker.mailbox && !job.memory) {
      sentOK = mail(worker, job, request);
      if (!sentOK) lastEnd = end(worker, true);
    } else if (sendWithin(worker.socket, parts, 2, descriptors(), deadline, timedOut)) {
      job.mailed = false;
      sentOK = true;
    } else {
      const std::string ended = lastEnd = end(worker, true);
      if (timedOut) {
        return failed(
            poolError(kSVGDocumentNoWorker, "No render worker took the job: its worker did not read it within " +
                                                std::to_string(options_.limits.deadline.count()) +
                                                " ms and was killed (" + ended + ")."));
      }
    }
  }
  if (!sentOK) {
    // A worker that ends in its set-up (a fork is quicker to end than a program to load) says why.
    return failed(poolError(kSVGDocumentNoWorker,
                            "No render worker takes jobs." +
                                (lastEnd.empty() ? std::string() : " Its worker ended first (" + lastEnd + ").")));
  }
  noteHanded(worker, job);
  return std::nullopt;
}

std::optional<vx::Error> RenderPool::readyFor(Worker& worker, const ArtworkDigest& hash, bool suspect) {
  if (worker.pid > 0 && sentUnasked(worker)) blameIdle(worker, "sent a record while it had no job");
  if (worker.pid > 0) (void)idleWithinShare(worker);
  if (worker.pid > 0) {
    bool alone = true;
    bool handedAny = false;
    bool lastSuspected = false;
    ArtworkDigest last{};
    {
      std::lock_guard lock(mutex_);
      alone = worker.aloneFor(hash);
      handedAny = worker.jobsHanded > 0;
      last = worker.lastArtwork;
      lastSuspected = worker.lastSuspected;
    }
    // A struck artwork is drawn only by a worker that has been handed nothing else; and a worker
    // that drew one takes no other artwork's job (it may hold its main thread after answering, or
    // spin into the next job): it is looked at long enough to tell whether it uses the processor
    // with no job (blamed on that artwork if it does), and ended.
    const bool afterStruck = handedAny && !(last == hash) && (lastSuspected || strikes_.suspected(last));
    if (afterStruck && idleWithinShare(worker) && render::spinsWithNoJob(worker.pid, render::kBusySince)) {
      blameIdle(worker, "used the processor while it had no job");
    }
    if (worker.pid > 0 && ((suspect && !alone) || afterStruck)) end(worker, true);
  }
  if (worker.pid > 0) return std::nullopt;
  std::string why;
  if (!spawn(worker, why)) return poolError(kSVGDocumentNoWorker, "No render worker: " + why);
  return std::nullopt;
}

bool RenderPool::placeResult(Worker& worker, Job& job, render::Request& request) {
  using render::ResultMemory;
  // A bitmap's place in this worker's arena, when it has room. A place the job held in another
  // worker's arena is let go here: that worker has ended, or another copy of the job holds it.
  job.place.reset();
  const bool drawable = job.kind == JobKind::bitmap && job.width >= 1 && job.height >= 1 &&
                        job.width <= SVGDocument::kMaxBitmapEdge && job.height <= SVGDocument::kMaxBitmapEdge;
  if (drawable && worker.arena) {
    job.place = worker.arena->take(static_cast<std::uint64_t>(SVGDocument::bitmapStride(job.width)) * job.height);
  }
  request.arenaOffset = job.place ? job.place->offset : 0;
  request.arenaBytes = job.place ? job.place->length : 0;
  // Memory for a bitmap without a place, exactly its size, made afresh for this worker (PNG, PDF
  // and EPS bytes longer than a record are handed theirs when the reply asks). False when it
  // cannot be made.
  job.memory.reset();
  request.resultBytes = 0;
  if (!drawable || job.place) return true;
  const std::uint64_t bytes = static_cast<std::uint64_t>(SVGDocument::bitmapStride(job.width)) * job.height;
  job.memory = ResultMemory::make(bytes);
  request.resultBytes = job.memory ? bytes : 0;
  return job.memory != nullptr;
}

bool RenderPool::mail(Worker& worker, Job& job, const render::Request& request) {
  // A worker that ended between jobs is found here, as a failed send finds it on the socket.
  pollfd gone{worker.socket, POLLIN, 0};
  if (poll(&gone, 1, 0) > 0 && (gone.revents & (POLLHUP | POLLERR)) != 0) return false;
  render::Mailbox& box = *worker.mailbox;
  std::memcpy(box.request, &request, sizeof request);
  if (!job.text.empty()) std::memcpy(box.request + sizeof request, job.text.data(), job.text.size());
  job.mailNumber = box.requests.fetch_add(1) + 1;
  job.mailed = true;
  if (box.workerAsleep.load() != 0) render::ringDoorbell(worker.socket);
  return true;
}

void RenderPool::noteHanded(Worker& worker, Job& job) {
  std::lock_guard lock(mutex_);
  job.alone = worker.aloneFor(job.hash);
  if (worker.jobsHanded == 0) {
    worker.firstArtwork = job.hash;
  } else if (worker.firstOther == 0 && !(job.hash == worker.firstArtwork)) {
    worker.firstOther = job.number;
  }
  worker.lastArtwork = job.hash;
  worker.lastSuspected = strikes_.suspected(job.hash);
  ++worker.jobsHanded;
  worker.recentJobs.emplace_back(job.number, job.hash);
  if (worker.recentJobs.size() > kRecentJobs) worker.recentJobs.pop_front();
  ++sent_;
  if (job.mailed) ++mailed_;
}

std::optional<RenderPool::ArtworkDigest> RenderPool::artworkBefore(const Worker& worker, std::uint64_t number) const {
  std::lock_guard lock(mutex_);
  std::optional<ArtworkDigest> before;
  for (const auto& [handed, artwork] : worker.recentJobs) {
    if (handed < number) before = artwork;
  }
  return before;
}

bool RenderPool::sentUnasked(const Worker& worker) {
  // Its mailbox counts a reply the pool did not ask for, or its socket holds a record (with no job
  // in flight, every doorbell and reply has been read).
  if (worker.mailbox && worker.mailbox->replies.load(std::memory_order_acquire) != worker.mailReplies) return true;
  char peek = 0;
  return recv(worker.socket, &peek, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

vx::Result<SharedBitmap> RenderPool::bitmap(std::span<const std::uint8_t> svg, int width, int height) {
  auto output = run(JobKind::bitmap, svg, width, height);
  if (!output.ok()) return output.error();
  return std::move(output->bitmap);
}

vx::Result<Bytes> RenderPool::png(std::span<const std::uint8_t> svg, int width, int height) {
  auto output = run(JobKind::png, svg, width, height);
  if (!output.ok()) return output.error();
  return std::move(output->bytes);
}

vx::Result<Bytes> RenderPool::pdf(std::span<const std::uint8_t> svg) {
  auto output = run(JobKind::pdf, svg);
  if (!output.ok()) return output.error();
  return std::move(output->bytes);
}

vx::Result<Bytes> RenderPool::eps(std::span<const std::uint8_t> svg) {
  auto output = run(JobKind::eps, svg);
  if (!output.ok()) return output.error();
  return std::move(output->bytes);
}

vx::Result<SVGSize> RenderPool::check(std::span<const std::uint8_t> svg) {
  auto output = run(JobKind::check, svg);
  if (!output.ok()) return output.error();
  return output->size;
}

std::vector<pid_t> RenderPool::workerPids() const {
  const auto own = own_->pids();
  std::lock_guard lock(mutex_);
  std::vector<pid_t> pids;
  for (const auto& worker : workers_) pids.push_back(worker.pid);
  pids.insert(pids.end(), own.begin(), own.end());
  return pids;
}

std::uint64_t RenderPool::workersStarted() const {
  std::lock_guard lock(mutex_);
  return started_;
}

std::uint64_t RenderPool::workerPeakKB() const {
  std::uint64_t peak = 0;
  for (const pid_t pid : workerPids()) {
    if (pid <= 0) continue;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0)
        peak = std::max<std::uint64_t>(peak, std::strtoull(line.c_str() + 6, nullptr, 10));
    }
  }
  peak = std::max(peak, own_->sum(&RenderPool::workerPeakKB));
  std::lock_guard lock(mutex_);
  return std::max(peak, endedPeakKB_);
}

std::uint64_t RenderPool::jobsSent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::uint64_t RenderPool::jobsRunByCallers() const {
  std::lock_guard lock(mutex_);
  return byCallers_;
}

std::size_t RenderPool::workersFree() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(workers_.begin(), workers_.end(), [](const Worker& worker) { return !worker.busy; }));
}

std::uint64_t RenderPool::documentsReused() const {
  std::lock_guard lock(mutex_);
  return reused_;
}

std::uint64_t RenderPool::jobsThroughMailbox() const {
  std::lock_guard lock(mutex_);
  return mailed_;
}

std::uint64_t RenderPool::repliesRung() const {
  std::lock_guard lock(mutex_);
  return rung_;
}

std::uint64_t RenderPool::bitmapsInArena() const {
  std::lock_guard lock(mutex_);
  return inArena_;
}

}  // namespace Vexelworks
