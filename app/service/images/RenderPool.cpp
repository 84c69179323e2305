#include "app/service/images/RenderPool.h"

#include "platform/foundation/FileSystem.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string_view>

extern char** environ;

namespace Vexelworks {

namespace {

using render::JobKind;

vx::Error poolError(std::int64_t code, std::string description) {
  return vx::Error(kSVGDocumentErrorDomain, code, std::move(description));
}

std::uint64_t contentHash(std::span<const std::uint8_t> bytes) {
  return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void closeFD(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// The text in a sealed memfd the worker maps: it cannot change or shrink under the worker.
int textFile(std::span<const std::uint8_t> text) {
  const int fd = memfd_create("vexelworks-svg", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  if (!vx::writeAll(fd, {reinterpret_cast<const char*>(text.data()), text.size()})) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return fd;
}

// The CPU time a worker has used so far, all its threads; 0 when it cannot be read.
double processCPUSeconds(pid_t pid, bool known, clockid_t clock) {
  timespec used{};
  if (pid <= 0 || !known || clock_gettime(clock, &used) != 0) return 0;
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

std::string signalName(int signal) {
  const char* name = sigabbrev_np(signal);
  return name != nullptr ? std::string("SIG") + name : std::to_string(signal);
}

// A memfd of `bytes` named `name`, sealed at its size (the worker can neither shrink it under a
// mapping here nor grow it) and mapped here with `protection`; in `fd` the memfd to hand the
// worker (the caller closes it). MAP_FAILED, and no memfd, when the memory cannot be made.
void* sharedMemory(const char* name, std::size_t bytes, int protection, int& fd) {
  fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return MAP_FAILED;
  void* map = MAP_FAILED;
  if (ftruncate(fd, static_cast<off_t>(bytes)) == 0 &&
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0) {
    map = mmap(nullptr, bytes, protection, MAP_SHARED, fd, 0);
  }
  if (map == MAP_FAILED) closeFD(fd);
  return map;
}

// A mailbox in shared memory, and in `fd` the memfd to hand the worker; none when the memory
// cannot be made.
std::shared_ptr<render::Mailbox> makeMailbox(int& fd) {
  constexpr std::size_t kBytes = sizeof(render::Mailbox);
  void* map = sharedMemory("vexelworks-render-mailbox", kBytes, PROT_READ | PROT_WRITE, fd);
  if (map == MAP_FAILED) return nullptr;
  return std::shared_ptr<render::Mailbox>(new (map) render::Mailbox, [](render::Mailbox* box) {
    box->~Mailbox();
    munmap(box, kBytes);
  });
}

}  // namespace

// A worker's bitmap arena: a memfd sealed at its size, mapped read-only here, and the runs of it
// that no bitmap holds. It outlives its worker while bitmaps drawn in it are held.
class RenderPool::BitmapArena : public std::enable_shared_from_this<BitmapArena> {
 public:
  // The arena, and in `fd` the memfd to hand the worker (the caller closes it); none when the
  // memory cannot be made.
  static std::shared_ptr<BitmapArena> make(std::uint64_t bytes, int& fd) {
    void* map = sharedMemory("vexelworks-render-bitmaps", bytes, PROT_READ, fd);
    if (map == MAP_FAILED) return nullptr;
    return std::shared_ptr<BitmapArena>(new BitmapArena(static_cast<const std::uint8_t*>(map), bytes));
  }
  ~BitmapArena() { munmap(const_cast<std::uint8_t*>(base_), size_); }
  BitmapArena(const BitmapArena&) = delete;
  BitmapArena& operator=(const BitmapArena&) = delete;

  const std::uint8_t* base() const { return base_; }

  // A place of at least `bytes`, the lowest free one (so the arena's low end, already faulted in,
  // is used again first); none when no free run is long enough.
  std::shared_ptr<ArenaPlace> take(std::uint64_t bytes) {
    const std::uint64_t length =
        (bytes + render::kArenaAlignment - 1) / render::kArenaAlignment * render::kArenaAlignment;
    if (length == 0 || length < bytes) return nullptr;
    std::lock_guard lock(mutex_);
    for (auto run = free_.begin(); run != free_.end(); ++run) {
      if (run->second < length) continue;
      const auto [offset, runLength] = *run;
      free_.erase(run);
      if (runLength > length) free_.emplace(offset + length, runLength - length);
      return std::make_shared<ArenaPlace>(shared_from_this(), offset, length);
    }
    return nullptr;
  }

  // A place let go, joined with the free runs either side of it.
  void give(std::uint64_t offset, std::uint64_t length) {
    std::lock_guard lock(mutex_);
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

 private:
  BitmapArena(const std::uint8_t* base, std::uint64_t size) : base_(base), size_(size) { free_.emplace(0, size); }

  const std::uint8_t* const base_;
  const std::uint64_t size_;
  std::mutex mutex_;
  std::map<std::uint64_t, std::uint64_t> free_;  // offset to length; no two runs touch
};

struct RenderPool::ArenaPlace {
  ArenaPlace(std::shared_ptr<BitmapArena> arena, std::uint64_t offset, std::uint64_t length)
      : arena(std::move(arena)), offset(offset), length(length) {}
  ~ArenaPlace() { arena->give(offset, length); }
  ArenaPlace(const ArenaPlace&) = delete;
  ArenaPlace& operator=(const ArenaPlace&) = delete;

  const std::shared_ptr<BitmapArena> arena;
  const std::uint64_t offset;
  const std::uint64_t length;
};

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

RenderPool::RenderPool(Options options) : options_(std::move(options)) {}

RenderPool::~RenderPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& lane : lanes_) lane.join();
  for (auto& worker : workers_) end(worker, true);
}

std::string RenderPool::defaultWorkerPath() {
  static constexpr const char* kName = "vexelworks-render-worker";
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const auto beside = self.parent_path() / kName;
    if (std::filesystem::exists(beside, error)) return beside.string();
  }
#ifdef VX_RENDER_WORKER_BUILD_PATH
  // Programs of this build (tests, benchmarks, tools) use the worker built with them.
  return VX_RENDER_WORKER_BUILD_PATH;
#else
  return (self.parent_path() / kName).string();
#endif
}

void RenderPool::start() {
  std::lock_guard lock(mutex_);
  ensureLanes();
}

void RenderPool::ensureLanes() {
  if (!lanes_.empty() || stopping_) return;
  const int count = std::max(1, options_.limits.workers);
  workers_.resize(static_cast<std::size_t>(count));
  // Each lane holds its worker while starting it.
  for (auto& worker : workers_) worker.busy = true;
  for (int i = 0; i < count; ++i) lanes_.emplace_back([this, i] { lane(static_cast<std::size_t>(i)); });
}

void RenderPool::submit(JobKind kind, std::shared_ptr<const Bytes> svg, int width, int height, Completion completion) {
  Job job{kind,
          svg,
          std::span<const std::uint8_t>(*svg),
          width,
          height,
          contentHash(*svg),
          std::make_shared<Ticket>(Ticket{std::move(completion)})};
  {
    std::lock_guard lock(mutex_);
    ensureLanes();
    queue_.push_back(std::move(job));
  }
  // Every lane: the one woken first may find its worker lent to a caller of run().
  wake_.notify_all();
}

vx::Result<RenderOutput> RenderPool::run(JobKind kind, std::span<const std::uint8_t> svg, int width, int height) {
  Job job{kind, nullptr, svg, width, height, contentHash(svg), {}};
  Worker* free = nullptr;
  {
    std::lock_guard lock(mutex_);
    ensureLanes();
    if (stopping_) return poolError(kSVGDocumentNoWorker, "The render workers have stopped.");
    if (const auto found = refused_.find(job.hash); found != refused_.end()) return found->second;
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
    bool queued = false;
    {
      std::lock_guard lock(mutex_);
      if (result.ok()) free->drew(job.hash);
      free->busy = false;
      queued = !queue_.empty();
    }
    // Its lane waits for it only when there are queued jobs.
    if (queued) wake_.notify_all();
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

void RenderPool::lane(std::size_t index) {
  // Each lane's worker starts with it, so the first job finds it ready.
  std::string why;
  Worker& worker = workers_[index];
  spawn(worker, why);
  {
    std::lock_guard lock(mutex_);
    worker.busy = false;
  }
  wake_.notify_all();
  // Queued jobs handed to the worker while it draws the one before, in the order it takes them,
  // and when the last reply came (the worker started the next one then).
  std::deque<Job> handed;
  auto handedStart = std::chrono::steady_clock::now();
  double handedCPU = 0;
  // A worker that ended took the jobs handed to it along: they go back to the front of the queue,
  // in their order, except those answered already or with a copy elsewhere.
  const auto requeueHanded = [&] {
    if (handed.empty()) return;
    {
      std::lock_guard lock(mutex_);
      for (; !handed.empty(); handed.pop_back()) {
        auto& left = handed.back();
        if (left.ticket->answered) continue;
        if (left.ticket->copies > 1) {
          --left.ticket->copies;
          continue;
        }
        queue_.push_front(std::move(left));
      }
    }
    wake_.notify_all();
  };
  // The job being drawn runs long: the jobs handed behind it are offered to the queue too, so a
  // free worker may draw them now rather than after it.
  const auto offerHanded = [&] {
    std::vector<Job> copies;
    for (auto& waiting : handed) {
      // A caller's bytes last only until its job is answered, which another copy may do: from now
      // on both copies hold their own (this one may still be sent again, to a fresh worker).
      if (!waiting.svg) {
        waiting.svg = std::make_shared<const Bytes>(waiting.text.begin(), waiting.text.end());
        waiting.text = std::span<const std::uint8_t>(*waiting.svg);
      }
      copies.push_back(waiting);
      copies.back().place.reset();  // the original keeps it while its worker may draw there
    }
    bool offered = false;
    {
      std::lock_guard lock(mutex_);
      for (auto copy = copies.rbegin(); copy != copies.rend(); ++copy) {
        if (copy->ticket->answered || copy->ticket->copies > 1 || stopping_) continue;
        ++copy->ticket->copies;
        queue_.push_front(std::move(*copy));
        offered = true;
      }
    }
    if (offered) wake_.notify_all();
  };
  // The job before them answered: the copies of handed jobs no other worker took are taken back.
  const auto takeBackOffered = [&] {
    std::lock_guard lock(mutex_);
    for (const auto& waiting : handed) {
      if (waiting.ticket->copies < 2) continue;
      const auto copy = std::find_if(queue_.begin(), queue_.end(),
                                     [&](const Job& queued) { return queued.ticket == waiting.ticket; });
      if (copy == queue_.end()) continue;
      queue_.erase(copy);
      --waiting.ticket->copies;
    }
  };
  for (;;) {
    Job job;
    auto started = handedStart;
    double cpuBefore = handedCPU;
    if (!handed.empty()) {
      job = std::move(handed.front());
      handed.pop_front();
    } else {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || (!queue_.empty() && !worker.busy); });
      if (stopping_) {
        // Jobs still queued are refused rather than left waiting.
        while (!queue_.empty()) {
          auto left = std::move(queue_.front());
          queue_.pop_front();
          lock.unlock();
          finish(left, poolError(kSVGDocumentNoWorker, "The render workers have stopped."));
          lock.lock();
        }
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
      // A copy of a job another worker answered meanwhile.
      if (job.ticket->answered) continue;
      if (const auto found = refused_.find(job.hash); found != refused_.end()) {
        auto refused = found->second;
        lock.unlock();
        finish(job, std::move(refused));
        continue;
      }
      worker.busy = true;
      lock.unlock();
      if (auto error = hand(worker, job, true)) {
        {
          std::lock_guard relock(mutex_);
          worker.busy = false;
        }
        finish(job, std::move(*error));
        continue;
      }
      started = std::chrono::steady_clock::now();
      cpuBefore = processCPUSeconds(worker.pid, worker.clockKnown, worker.clock);
    }
    // The next queued jobs go to the worker now, behind this one: it starts each as soon as it has
    // answered the one before, without waiting for this thread to read the answer and come back.
    while (handed.size() < kHandedAhead) {
      std::optional<Job> next;
      {
        std::lock_guard lock(mutex_);
        while (!stopping_ && !queue_.empty() && !next) {
          if (!handed.empty() && handed.size() >= queue_.size()) break;  // the others' share
          if (queue_.front().ticket->answered) {
            queue_.pop_front();
          } else if (refused_.contains(queue_.front().hash)) {
            break;
          } else {
            next = std::move(queue_.front());
            queue_.pop_front();
          }
        }
      }
      if (!next) break;
      if (hand(worker, *next, false)) {
        {
          std::lock_guard lock(mutex_);
          queue_.push_front(std::move(*next));
        }
        wake_.notify_all();
        break;
      }
      handed.push_back(std::move(*next));
    }
    auto result =
        handed.empty() ? await(worker, job, started, cpuBefore) : await(worker, job, started, cpuBefore, offerHanded);
    handedStart = std::chrono::steady_clock::now();
    handedCPU = processCPUSeconds(worker.pid, worker.clockKnown, worker.clock);
    if (worker.pid <= 0) {
      requeueHanded();
    } else {
      takeBackOffered();
    }
    if (job.starved) {
      // Starved of the processor, not held up by the artwork: once more, on a fresh worker (unless
      // another copy of it was answered meanwhile).
      job.starved = false;
      bool answered = false;
      {
        std::lock_guard lock(mutex_);
        answered = job.ticket->answered;
      }
      if (!answered) result = perform(worker, job);
    }
    {
      std::lock_guard lock(mutex_);
      if (result.ok()) worker.drew(job.hash);
      // It stays taken while it holds jobs handed to it.
      worker.busy = !handed.empty();
    }
    finish(job, std::move(result));
  }
}

void RenderPool::finish(Job& job, vx::Result<RenderOutput> result) {
  Completion completion;
  {
    std::lock_guard lock(mutex_);
    if (job.ticket->answered) return;
    job.ticket->answered = true;
    completion = std::move(job.ticket->completion);
  }
  completion(std::move(result));
}

vx::Result<RenderOutput> RenderPool::performWithRetry(Worker& worker, Job& job) {
  auto result = perform(worker, job);
  if (!job.starved) return result;
  job.starved = false;
  return perform(worker, job);
}

std::optional<vx::Error> RenderPool::refusal(std::span<const std::uint8_t> svg) const {
  const auto hash = contentHash(svg);
  std::lock_guard lock(mutex_);
  const auto found = refused_.find(hash);
  if (found == refused_.end()) return std::nullopt;
  return found->second;
}

void RenderPool::remember(std::uint64_t hash, const vx::Error& error) {
  std::lock_guard lock(mutex_);
  refused_.emplace(hash, error);
}

bool RenderPool::spawn(Worker& worker, std::string& why) {
  int pair[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    why = std::string("socketpair: ") + std::strerror(errno);
    return false;
  }
  // The worker's bitmap arena; without one, every bitmap comes in a memfd of its own.
  int arenaFD = -1;
  auto arena = options_.limits.arenaBytes > 0 ? BitmapArena::make(options_.limits.arenaBytes, arenaFD) : nullptr;
  // No descriptor may already be a target (dup2 onto itself would keep close-on-exec set, and
  // placing one could overwrite another): all are moved above the targets first.
  const auto aboveTargets = [](int& fd) {
    if (fd < 0 || fd > render::kWorkerMailboxFD) return;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, render::kWorkerMailboxFD + 1);
    close(fd);
    fd = moved;
  };
  int mailboxFD = -1;
  auto mailbox = makeMailbox(mailboxFD);
  int child = pair[1];
  aboveTargets(child);
  aboveTargets(arenaFD);
  aboveTargets(mailboxFD);
  if (arenaFD < 0) arena = nullptr;
  if (mailboxFD < 0) mailbox = nullptr;
  const std::string path = options_.workerPath.empty() ? defaultWorkerPath() : options_.workerPath;
  std::vector<std::string> arguments{path, "--address-space=" + std::to_string(options_.limits.addressSpace),
                                     "--cpu-seconds=" + std::to_string(options_.limits.cpuSeconds)};
  if (!options_.sandbox) arguments.emplace_back("--no-sandbox");
  if (options_.testJobs) arguments.emplace_back("--test-jobs");
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, child, render::kWorkerSocketFD);
  if (arenaFD >= 0) posix_spawn_file_actions_adddup2(&actions, arenaFD, render::kWorkerArenaFD);
  if (mailboxFD >= 0) posix_spawn_file_actions_adddup2(&actions, mailboxFD, render::kWorkerMailboxFD);
  pid_t pid = 0;
  const int spawned = child < 0 ? EMFILE : posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  closeFD(child);
  closeFD(arenaFD);
  closeFD(mailboxFD);
  if (spawned != 0) {
    close(pair[0]);
    why = "cannot start " + path + ": " + std::strerror(spawned);
    return false;
  }
  worker.socket = pair[0];
  // Read at each job's start; found once (finding it is a system call of its own).
  worker.clockKnown = clock_getcpuclockid(pid, &worker.clock) == 0;
  std::lock_guard lock(mutex_);
  worker.pid = pid;
  worker.recent = {};  // a new worker has parsed nothing
  worker.arena = std::move(arena);
  worker.mailbox = std::move(mailbox);
  ++started_;
  return true;
}

std::string RenderPool::end(Worker& worker, bool kill) {
  closeFD(worker.socket);
  if (worker.pid <= 0) return "not running";
  if (kill) ::kill(worker.pid, SIGKILL);
  int status = 0;
  pid_t reaped = 0;
  rusage usage{};
  do {
    reaped = wait4(worker.pid, &status, 0, &usage);
  } while (reaped < 0 && errno == EINTR);
  {
    std::lock_guard lock(mutex_);
    worker.pid = 0;
    worker.arena.reset();  // its memory goes once the bitmaps drawn there are let go
    worker.mailbox.reset();
    if (reaped > 0) endedPeakKB_ = std::max<std::uint64_t>(endedPeakKB_, static_cast<std::uint64_t>(usage.ru_maxrss));
  }
  if (reaped <= 0) return "ended";
  if (WIFEXITED(status)) {
    switch (WEXITSTATUS(status)) {
      case render::kExitOutOfMemory:
        return "ran out of memory under its ceiling of " + std::to_string(options_.limits.addressSpace >> 20) + " MiB";
      case render::kExitSandboxFailed:
        return "could not set up its sandbox";
      default:
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    }
  }
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    if (signal == SIGXCPU) {
      return "passed its CPU time of " + std::to_string(options_.limits.cpuSeconds) + " s (" + signalName(signal) + ")";
    }
    return "ended by " + signalName(signal);
  }
  return "ended";
}

vx::Result<RenderOutput> RenderPool::perform(Worker& worker, Job& job) {
  if (auto error = hand(worker, job, true)) return *error;
  return await(worker, job, std::chrono::steady_clock::now(),
               processCPUSeconds(worker.pid, worker.clockKnown, worker.clock));
}

std::optional<vx::Error> RenderPool::hand(Worker& worker, Job& job, bool respawn) {
  using namespace render;
  // Short text goes in the record; longer text in a sealed memfd.
  const bool inlined = job.text.size() <= kInlineBytes;
  const int text = inlined ? -1 : textFile(job.text);
  if (!inlined && text < 0) return poolError(kSVGDocumentNoWorker, "Cannot hand the artwork to a worker.");
  Request request;
  request.kind = job.kind;
  request.width = job.width;
  request.height = job.height;
  request.length = job.text.size();
  const iovec parts[] = {{&request, sizeof request},
                         {const_cast<std::uint8_t*>(job.text.data()), inlined ? job.text.size() : 0}};
  // A bitmap's place in this worker's arena, when it has room. A place the job held in another
  // worker's arena is let go here: that worker has ended, or another copy of the job holds it.
  const auto placeBitmap = [&] {
    job.place.reset();
    const bool drawable = job.kind == JobKind::bitmap && job.width >= 1 && job.height >= 1 &&
                          job.width <= SVGDocument::kMaxBitmapEdge && job.height <= SVGDocument::kMaxBitmapEdge;
    if (drawable && worker.arena) {
      job.place = worker.arena->take(static_cast<std::uint64_t>(SVGDocument::bitmapStride(job.width)) * job.height);
    }
    request.arenaOffset = job.place ? job.place->offset : 0;
    request.arenaBytes = job.place ? job.place->length : 0;
  };
  bool sentOK = false;
  if (!respawn && worker.pid > 0) {
    // Behind a job the worker is drawing: never wait for room (its deadline is being watched).
    placeBitmap();
    job.mailed = false;
    sentOK = sendRecord(worker.socket, parts, 2, text, MSG_DONTWAIT);
  }
  // A worker found dead between jobs is not the artwork's doing: one fresh worker is tried.
  for (int attempt = 0; respawn && attempt < 2 && !sentOK; ++attempt) {
    if (worker.pid <= 0) {
      std::string why;
      if (!spawn(worker, why)) {
        if (text >= 0) close(text);
        job.place.reset();
        return poolError(kSVGDocumentNoWorker, "No render worker: " + why);
      }
    }
    placeBitmap();
    if (job.viaMailbox && inlined && worker.mailbox) {
      // A worker that ended between jobs is found here, as a failed send finds it on the socket.
      pollfd gone{worker.socket, POLLIN, 0};
      if (poll(&gone, 1, 0) > 0 && (gone.revents & (POLLHUP | POLLERR)) != 0) {
        end(worker, true);
        continue;
      }
      Mailbox& box = *worker.mailbox;
      std::memcpy(box.request, &request, sizeof request);
      if (!job.text.empty()) std::memcpy(box.request + sizeof request, job.text.data(), job.text.size());
      job.mailNumber = box.requests.fetch_add(1) + 1;
      job.mailed = true;
      if (box.workerAsleep.load() != 0) ringDoorbell(worker.socket);
      sentOK = true;
    } else if (sendRecord(worker.socket, parts, 2, text)) {
      job.mailed = false;
      sentOK = true;
    } else {
      end(worker, true);
    }
  }
  if (text >= 0) close(text);
  if (!sentOK) {
    job.place.reset();
    return poolError(kSVGDocumentNoWorker, "No render worker takes jobs.");
  }
  std::lock_guard lock(mutex_);
  ++sent_;
  if (job.mailed) ++mailed_;
  return std::nullopt;
}

vx::Result<RenderOutput> RenderPool::await(Worker& worker, Job& job, std::chrono::steady_clock::time_point started,
                                           double cpuBefore, const std::function<void()>& longRunning) {
  using namespace render;
  auto refuse = [&](const std::string& what) -> vx::Error {
    auto error = poolError(kSVGDocumentWorkerRefused, "The artwork was refused: its render worker " + what + ".");
    remember(job.hash, error);
    return error;
  };

  // The reply, within the deadline.
  const auto deadline = started + options_.limits.deadline;
  const auto longAt = started + options_.limits.handBackAfter;
  bool toldLong = !longRunning;
  // A job handed through the mailbox is answered there, or, with a memfd, on the socket.
  const auto mailbox = worker.mailbox;
  render::Mailbox* const box = job.mailed ? mailbox.get() : nullptr;
  const auto replied = [&] { return box != nullptr && box->replies.load(std::memory_order_acquire) == job.mailNumber; };
  // The pool's flag taken back after a sleep; a doorbell the worker rang for it is read.
  bool doorbellLost = false;
  const auto awake = [&] {
    if (box == nullptr || box->poolAsleep.exchange(0) != 0) return;
    std::uint8_t bell = 0;
    int none = -1;
    const ssize_t rung = receiveRecord(worker.socket, &bell, 1, none);
    closeFD(none);
    // Anything else is not the worker's to send; a worker that ended after answering sends none.
    doorbellLost = rung != 0 && (rung != 1 || bell != kDoorbell);
    if (rung == 1 && bell == kDoorbell) {
      std::lock_guard lock(mutex_);
      ++rung_;
    }
  };
  const auto besideWorker = [&] {
    return mailbox != nullptr && sharingProcessor(mailbox->poolCPU, mailbox->workerCPU);
  };
  render::spinUntil(worker.socket, replySpin(job), replied, besideWorker);
  for (;;) {
    if (replied()) break;
    const auto now = std::chrono::steady_clock::now();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (left.count() <= 0) {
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
    if (!toldLong) {
      if (now >= longAt) {
        toldLong = true;
        longRunning();
      } else {
        left = std::min(left, std::chrono::ceil<std::chrono::milliseconds>(longAt - now));
      }
    }
    if (box != nullptr) {
      box->poolAsleep.store(1);
      if (replied()) {
        awake();
        break;
      }
    }
    pollfd watch{worker.socket, POLLIN, 0};
    const int ready = poll(&watch, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    const int pollError = errno;
    awake();
    if (doorbellLost) break;
    if (ready < 0 && pollError != EINTR) return refuse(end(worker, true));
    // A record other than the doorbell (read above): the reply on the socket, or the worker gone.
    if (ready > 0) {
      if (box == nullptr) break;
      pollfd more{worker.socket, POLLIN, 0};
      if (poll(&more, 1, 0) > 0) break;
    }
  }
  if (doorbellLost) return refuse("sent something other than its doorbell and was killed (" + end(worker, true) + ")");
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
  std::lock_guard lock(mutex_);
  std::vector<pid_t> pids;
  for (const auto& worker : workers_) pids.push_back(worker.pid);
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
