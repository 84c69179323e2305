// RenderPool: the application's render workers. Icon artwork is parsed and drawn only in worker
// processes (app/render-worker, installed beside the application), never in the application:
// whatever an artwork does to librsvg (minutes of work, gigabytes, an abort inside the library)
// happens to a worker, which is killed and replaced, and the artwork is refused.
//
// Jobs travel over a socket pair per worker, or through the worker's mailbox (shared memory) when
// a caller of `run` hands one over itself; long SVG text and results in sealed memfds
// (RenderProtocol.h); bitmaps are drawn into each worker's arena, memory the pool shares with it,
// or into a memfd of their own: copied out of the arena when the reply is read (the worker can
// write its arena for as long as it runs), a memfd's sealed against writing and mapped. Each job
// has a wall-clock deadline; each worker an address-space ceiling and a CPU-time allowance per
// job, and the sandbox of its README. A worker that passes a limit, crashes, misbehaves, stops
// answering, is stopped or is killed is replaced. A job its worker failed by the artwork's doing is
// answered with the refusal (or, seen at once, tried again at once on a worker of its own); an
// artwork (by the SHA-256 digest of its bytes) that did so twice, the second time alone on its
// worker (handed nothing else since it started), is remembered as refused for the rest of the
// process and never sent again. A job whose worker was killed or stopped from outside or starved is
// tried once more on a fresh worker (RenderBlame.h reads every end). Free workers are watched: one
// that sends anything or uses the processor with no job is ended and counted against the artwork
// it parsed last; one stopped (by someone else: it cannot stop itself) is ended.
//
// Threads: every member may be called from any thread. `run` blocks its caller until the job is
// done or refused: with a worker free, the caller hands the job over and waits for the reply
// itself (no pool thread between them; the same deadline and limits), else it queues the job
// for the pool's threads. `submit` calls its completion on one of the pool's own threads.
// Workers start on `start()` or the first job, not before.
//
// PNG, PDF and EPS bytes leave the application: each is drawn by a worker of its artwork's own
// (handed no other artwork since it started; RenderOwnWorkers.h) and checked to be what was asked
// (RenderResultCheck.h) before anyone gets it; a shared worker's refusal of an artwork is confirmed
// by a worker of its own before anyone hears it.
//
// The pool's files, each saying what it trusts and what it checks: RenderPool.cpp (jobs in: run,
// submit, handing a job to a worker, refusals), RenderOwnWorkers.cpp (workers of an artwork's own,
// refusals confirmed), RenderResultCheck.cpp (results checked), RenderLanes.cpp (the pool's threads and the jobs
// handed ahead), RenderReply.cpp (a reply awaited and checked), RenderWait.h (the one wait, bounded
// by the job's deadline, and the watcher of free workers), RenderBlame.h (what a worker's end, stop,
// sleep or wait for a processor says of an artwork, and the strikes), RenderWorkerProcess.h (a
// worker as a process: its start, limits and end),
// RenderSharedMemory.h (memfds, the mailbox and the bitmap arena).
#pragma once

#include "app/service/images/RenderBlame.h"
#include "app/service/images/RenderProtocol.h"
#include "app/service/images/RenderWait.h"
#include "app/service/images/RenderWorkerProcess.h"
#include "app/service/images/SVGDocument.h"

#include "platform/foundation/Error.h"

#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Vexelworks {

namespace render {
class BitmapArena;
struct ArenaPlace;
class ResultMemory;
class OwnWorkers;
}  // namespace render

// Pixels from a worker, which cannot change: copied out of its arena, or the memory handed with the
// job, sealed against writing by the pool and mapped read-only (unmapped when the last holder lets
// go).
struct SharedBitmap {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::shared_ptr<const std::uint8_t> pixels;  // stride * height bytes

  // A copy as a Bitmap.
  Bitmap copy() const;
};

// What a job gives back: a bitmap for JobKind::bitmap, bytes for png, pdf and eps, the size for
// check, the outcome ("ok" or the errno name) for the probes.
struct RenderOutput {
  SharedBitmap bitmap;
  Bytes bytes;
  SVGSize size;
  std::string outcome;
};

// Refusals by the pool itself, in SVGDocument's error domain.
enum RenderPoolErrorCode : std::int64_t {
  kSVGDocumentWorkerRefused = 7,  // the worker passed a limit, crashed, misbehaved or stopped answering
  kSVGDocumentNoWorker = 8,       // no worker could be started
};

class RenderPool {
 public:
  struct Limits {
    // A job's wall-clock time: icons draw in milliseconds; 1.4 s leaves room on a busy machine,
    // and the two jobs of an artwork (its stored page, then an export) end within the three
    // seconds an export may take, with room left for starting a worker in place of one that
    // passed a limit.
    std::chrono::milliseconds deadline{1400};
    // A worker's address space: librsvg, cairo, fontconfig and a 1200-pixel export fit many times
    // over; an artwork that needs more is not an icon.
    std::uint64_t addressSpace = std::uint64_t{1} << 30;
    // CPU time one job may use (all its threads, so filters drawn in parallel may use more than
    // the deadline's wall time): the worker's own timer, and the pool reading its CPU clock while
    // it waits, whatever the worker did to its timer.
    double cpuSeconds = 3;
    // The share of the deadline a worker must have spent on the CPU for a missed deadline to be
    // the artwork's doing whatever else it did: a worker that got less and spent the rest mostly
    // waiting for a processor (the kernel's scheduler statistics say) was starved by a busy
    // machine, so its job is tried once more and, missed again, fails without being remembered. A
    // worker that got less and slept the rest, free to run, missed it by its own doing.
    double starvedBelow = 0.25;
    // A deadline counts the worker's own time: while it waits for a processor (its run-queue time,
    // as the kernel counts it) the deadline moves on by as much, up to this many deadlines of wall
    // time. So a heavy artwork that draws in time alone is drawn beside a busy program sharing its
    // processor; one that misses even so ran under starvedBelow of that wall time (starved) or
    // spent the deadline's own time (its doing).
    int busyDeadlines = 4;
    // A worker holding a job that has neither run nor waited to run for this share of the deadline
    // is asleep by its own doing (drawing never sleeps that long): the job fails then, not at the
    // deadline, and is tried again at once on a worker of its own.
    double asleepAfter = 0.25;
    // A job whose worker was killed from outside, stopped or starved is tried once more on a fresh
    // worker; an artwork is remembered as refused only when two of its jobs (or a job and its
    // retry) passed a limit, crashed their worker or misbehaved. Not tried again at once when it
    // is the artwork's doing: a second deadline would push its export past the three seconds an
    // export may take. Off (nothing retried, nothing remembered) for a pool whose deadline is a
    // short trial.
    bool retryOnFreshWorker = true;
    // Workers kept: two draw a grid page in parallel while one is busy with a hostile artwork.
    int workers = 2;
    // Each worker's bitmap arena: its half of a few first pages at the usual zoom (a 60-pixel cell
    // takes 14 KiB, a page of 72 about 0.5 MiB per worker), drawn without a memfd of their own
    // (making, mapping, faulting in and sealing one takes a third of drawing a small icon).
    // Bitmaps that find no room get their own. The pages the worker draws into count in its
    // resident memory as well as the application's, so the arena is kept small.
    std::uint64_t arenaBytes = std::uint64_t{2} << 20;
    // How long a job handed to a worker behind the one it draws waits before it is offered to the
    // other workers too: far longer than an icon takes, far shorter than the deadline an artwork
    // that holds its worker runs into. Whichever worker draws it first answers it.
    std::chrono::milliseconds handBackAfter{50};
    // While every worker is held by a job that has run for handBackAfter (artwork that may hold
    // its worker until the deadline), a spare worker draws the queued jobs, newest first, each for
    // at most `spareTrial`: one that takes longer goes back to the queue for the workers, with
    // its whole deadline and nothing remembered. So a cell asked for after many hostile ones is
    // drawn at once rather than after all of them, the newest being what the user looks at.
    bool spareWorker = true;
    std::chrono::milliseconds spareTrial{250};
    // What leaves the application (PNG, PDF and EPS bytes) is drawn by a worker of its artwork's
    // own (RenderOwnWorkers.h), kept for that artwork's next exports: this many are kept, the
    // least recently used ended beyond (each rests at 20 - 45 MB).
    int ownWorkers = 2;
    // A worker of an artwork's own unused this long is ended: an export's sizes and forms, a drag's
    // types, come within seconds; at rest the application keeps no worker (nor its watcher's
    // look each second) for exports.
    std::chrono::milliseconds ownWorkerIdle{10'000};
    // A shared worker unused this long is ended, and started again with the next job: at rest the
    // application keeps no render process, and nothing of the pool wakes.
    std::chrono::milliseconds workerIdle{10'000};
    // Workers of artworks' own alive at once, however many exports are asked for together (each
    // rests at 20 - 45 MB and starts threads of its own): an export of another artwork waits for
    // one of them to be let go. 0: the machine's processors, at least ownWorkers.
    int ownWorkersAtOnce = 0;
    // The longest page the application keeps for an icon (`pdfToKeep`): the sample icons' pages
    // are 1 - 1.3 KB, one with gradients, a pattern, a picture and translucency 7 KB; this is
    // about 400 times the largest sample's, and 1/16 of the image store's 8 MiB page cache, so no
    // one artwork's kept page can push more than a sixteenth of the others out. A worker that
    // answers a kept page with more is misbehaving: it is ended and the page is not kept.
    std::uint64_t keptPageBytes = std::uint64_t{512} << 10;
  };

  struct Options {
    Limits limits;
    // The worker program; empty: beside the running program, else the one of this build (with
    // testJobs, the worker built for tests).
    std::string workerPath;
    // Tests only: workers accept the probe jobs; workers run without the sandbox.
    bool testJobs = false;
    bool sandbox = true;
    // Workers forked from a warmed fork server (WorkerStarter) rather than loaded afresh; only
    // the programs of this build serve (a workerPath of the tests' own is always exec'd).
    bool forkServer = true;
  };

  // The longest PDF and EPS results taken from a worker (a longer one ends it). Each is read into
  // the caller's bytes, so it grows the application by its length: kept under the 50 MB a result
  // may add, hundreds of times an icon's page (a PDF holds the longest text an artwork may have,
  // SVGDocument::kMaxTextBytes; PostScript carries images in ASCII85, five bytes for four, so an EPS
  // a quarter more). PNG results are capped by their pixels (resultCap).
  static constexpr std::uint64_t kMaxPDFBytes = std::uint64_t{32} << 20;
  static constexpr std::uint64_t kMaxEPSBytes = std::uint64_t{40} << 20;
  // The longest result of `kind` a job of `width` x `height` may have; 0: none carries bytes.
  static std::uint64_t resultCap(render::JobKind kind, int width, int height);

  // An artwork's key: the SHA-256 digest of its bytes.
  using ArtworkDigest = render::ArtworkDigest;

  // The pool every image store uses, with the default limits.
  static const std::shared_ptr<RenderPool>& shared();
  explicit RenderPool(Options options);
  RenderPool() : RenderPool(Options{}) {}
  ~RenderPool();
  RenderPool(const RenderPool&) = delete;
  RenderPool& operator=(const RenderPool&) = delete;

  // Where the worker program is found when no path is set; for a pool with testJobs, the worker
  // built for tests (the probe jobs and the take-over markers).
  static std::string defaultWorkerPath();
  static std::string probesWorkerPath();

  // Starts the workers now (the application does so after its first paint).
  void start();

  using Completion = std::function<void(vx::Result<RenderOutput>)>;
  // The job's result, or why there is none (SVGDocument's errors, or the pool's own above).
  // PNG, PDF and EPS bytes leave the application: a worker of their artwork's own draws them.
  vx::Result<RenderOutput> run(render::JobKind kind, std::span<const std::uint8_t> svg, int width = 0, int height = 0);
  void submit(render::JobKind kind, std::shared_ptr<const Bytes> svg, int width, int height, Completion completion);
  // `submit` to the shared workers whatever the kind (runShared's form).
  void submitShared(render::JobKind kind, std::shared_ptr<const Bytes> svg, int width, int height,
                    Completion completion);

  // Convenience forms.
  vx::Result<SharedBitmap> bitmap(std::span<const std::uint8_t> svg, int width, int height);
  vx::Result<Bytes> png(std::span<const std::uint8_t> svg, int width, int height);
  vx::Result<Bytes> pdf(std::span<const std::uint8_t> svg);
  vx::Result<Bytes> eps(std::span<const std::uint8_t> svg);
  vx::Result<SVGSize> check(std::span<const std::uint8_t> svg);
  // A PDF the application keeps to itself (whether the artwork draws at all), drawn by the shared
  // workers like a grid cell, so loading an icon starts no worker: never handed out (an export's
  // PDF is made by `pdf`).
  vx::Result<Bytes> pdfToKeep(std::span<const std::uint8_t> svg);
  // `run` on the shared workers whatever the kind: what the application keeps to itself, and the
  // tests of the shared workers' handling of results.
  vx::Result<RenderOutput> runShared(render::JobKind kind, std::span<const std::uint8_t> svg, int width = 0,
                                     int height = 0);

  // The refusal remembered for this artwork, if any.
  std::optional<vx::Error> refusal(std::span<const std::uint8_t> svg) const;

  // For tests and benchmarks: the workers' process ids (0 for one not running), workers started
  // so far, and jobs handed to a worker.
  std::vector<pid_t> workerPids() const;
  std::uint64_t workersStarted() const;
  std::uint64_t jobsSent() const;
  // Jobs of `run` handed to a worker by the calling thread itself (and of them, those that went
  // through the worker's mailbox), jobs a worker drew from a document it had already parsed, and
  // bitmaps drawn into a worker's arena.
  std::uint64_t jobsRunByCallers() const;
  std::uint64_t jobsThroughMailbox() const;
  // Replies through a mailbox that a waiting thread slept for and was rung awake by.
  std::uint64_t repliesRung() const;
  std::uint64_t documentsReused() const;
  std::uint64_t bitmapsInArena() const;
  // Workers started and waiting for a job.
  std::size_t workersFree() const;
  // The largest resident memory any worker of this pool reached, in KiB: the live ones' high-water
  // marks and those of the workers already ended.
  std::uint64_t workerPeakKB() const;
  const Options& options() const { return options_; }
  // Workers of an artwork's own (its exports') now running, started so far, how many artworks have
  // one kept, and refusals of a shared worker that a worker of the artwork's own did not confirm.
  // workerPids() lists the shared workers first, then these, and workerPeakKB(), restLooks() and
  // workersEndedAtRest() take them in; the other counts above are the shared workers' alone.
  std::vector<pid_t> ownWorkerPids() const;
  std::uint64_t ownWorkersStarted() const;
  std::uint64_t ownDocumentsReused() const;
  std::size_t ownWorkersKept() const;
  // The most workers of artworks' own that were alive at once (Limits::ownWorkersAtOnce).
  std::size_t ownWorkersPeak() const;
  // The fork server its workers are forked from (0: none running now) and the servers started.
  pid_t forkServerPid() const { return starter_->serverPid(); }
  std::uint64_t forkServersStarted() const { return starter_->serversStarted(); }
  std::uint64_t refusalsOverturned() const;

 private:
  // What a pool is for: the application's shared workers; the spare's trials (whose refusals the
  // shared workers decide); one artwork's own worker (every job drawn there, none confirmed).
  enum class Role { shared, spare, own };
  friend class render::OwnWorkers;
  // A pool whose workers get `workerEnvironment` (the spare's and the own workers': its pool's,
  // read where that was made), started by `starter` (theirs: its pool's; none: one of its own).
  RenderPool(Options options, std::vector<std::string> workerEnvironment, Role role = Role::shared,
             std::shared_ptr<render::WorkerStarter> starter = nullptr);
  using BitmapArena = render::BitmapArena;
  using ArenaPlace = render::ArenaPlace;
  static vx::Error poolError(std::int64_t code, std::string description);
  // What the copies of one queued job share: a job handed to a worker behind a slow one may be
  // offered to the queue again, and whichever copy is drawn first answers it. Guarded by mutex_.
  struct Ticket {
    Completion completion;
    bool answered = false;
    int copies = 1;  // copies queued, handed or being drawn
  };
  struct Job {
    render::JobKind kind;
    std::shared_ptr<const Bytes> svg;
    std::span<const std::uint8_t> text;  // the bytes to send (svg's, or the caller's for run())
    int width = 0;
    int height = 0;
    ArtworkDigest hash{};
    std::shared_ptr<Ticket> ticket;  // none for a job a caller of run() hands over itself
    // Why the last attempt failed, for the retry (none: it did not, or the artwork's own refusal).
    render::Fault fault = render::Fault::none;
    // Whether every job handed to its worker up to this one was of its artwork (set when handed):
    // only then does a failure prove anything of the artwork.
    bool alone = false;
    // Fault::unproven: the artwork of the earlier job suspected (when the pool knew it).
    std::optional<ArtworkDigest> suspectedArtwork{};
    bool tried = false;  // the spare worker gave it its trial
    // Its worker slept holding it, crashed, ended itself or spun past the deadline, on a worker
    // handed other artwork before: this artwork and the one before are both suspected (drawn
    // alone, the innocent one is forgiven).
    bool ownNotAlone = false;
    // Its bytes leave the application: a worker of the artwork's own draws it, not a lane's.
    bool own = false;
    // A page the application keeps (pdfToKeep): no longer than Limits::keptPageBytes.
    bool kept = false;
    // A job of `run` goes through the worker's mailbox when its text is short (`mailed`: it did,
    // as the worker's request number `mailNumber`).
    bool viaMailbox = false;
    bool mailed = false;
    std::uint32_t mailNumber = 0;
    // The number its last request carried, which the reply must echo.
    std::uint64_t number = 0;
    // A bitmap's place in the arena of the worker it was handed to last: given back when the job
    // (and the bitmap drawn there) is let go, never while that worker may still draw into it.
    std::shared_ptr<ArenaPlace> place{};
    // The memory handed with its last request for a result that may not fit in a record (a bitmap
    // without a place in the arena; PNG, PDF and EPS bytes): made afresh for each worker it is
    // handed to, let go once its reply is read.
    std::shared_ptr<render::ResultMemory> memory{};
  };
  struct Worker {
    pid_t pid = 0;
    // Which process this is, never reused (a pid may be): the watcher follows workers by it.
    std::uint64_t serial = 0;
    int socket = -1;          // the pool's end, which never blocks
    int handle = -1;          // its pidfd, readable when it ends; -1 when the kernel has none
    render::WorkerEnd ended;  // how the last worker here ended
    clockid_t clock{};        // its CPU-time clock, when known
    bool clockKnown = false;
    std::shared_ptr<BitmapArena> arena;  // handed to this worker at its start; none if it could not be made
    // The mailbox shared with it (RenderProtocol.h), likewise; used by whoever holds the worker.
    std::shared_ptr<render::Mailbox> mailbox;
    // Taken by its lane or by a caller of run() for one job; guarded by mutex_.
    bool busy = false;
    // The artworks it drew last (by hash; guarded by mutex_): as many as a worker keeps parsed.
    std::array<ArtworkDigest, 8> recent{};
    std::size_t nextRecent = 0;
    // What it was handed since it started (guarded by mutex_): the first job's artwork, the number
    // of the first job of another artwork (0: none), the last job's artwork, and the artworks of
    // its recent jobs by number (a record of an earlier job names one).
    std::uint64_t jobsHanded = 0;
    ArtworkDigest firstArtwork{};
    std::uint64_t firstOther = 0;
    ArtworkDigest lastArtwork{};
    // Whether the last job's artwork was struck when it was handed (drawn without fault, it may be
    // forgiven before its worker rests).
    bool lastSuspected = false;
    std::deque<std::pair<std::uint64_t, ArtworkDigest>> recentJobs;
    // The replies its mailbox has counted for the pool's jobs: one more while it is free is a record
    // of no job.
    std::uint32_t mailReplies = 0;
    // Whether it has answered a job (its sandbox is in place), and its CPU time at its last answer
    // (guarded by mutex_): what it uses after that while it has no job is measured against it.
    bool answered = false;
    double cpuAtAnswer = 0;
    std::chrono::steady_clock::time_point answeredAt{};
    // Whether a job of `hash` handed now would be alone on this worker.
    bool aloneFor(const ArtworkDigest& hash) const {
      return jobsHanded == 0 || (firstOther == 0 && firstArtwork == hash);
    }
    // When its lane handed it the job it draws (unset: no lane job; a caller's job is not timed).
    std::chrono::steady_clock::time_point drawingSince{};
    bool drewLately(const ArtworkDigest& hash) const {
      return std::find(recent.begin(), recent.end(), hash) != recent.end();
    }
    void drew(const ArtworkDigest& hash) {
      if (drewLately(hash)) return;
      recent[nextRecent] = hash;
      nextRecent = (nextRecent + 1) % recent.size();
    }
  };

  // How long the thread waiting for a job's reply stays awake for it before sleeping: up to three
  // times as long as jobs of its kind and size took their workers lately, and not at all for jobs
  // that take long (a wake-up then costs little beside the job, and a spin that ends before the
  // reply is wasted). noteDuration: a worker's time for a job, as its reply says.
  std::chrono::nanoseconds replySpin(const Job& job) const;
  void noteDuration(const Job& job, std::chrono::nanoseconds took);
  static std::size_t durationSlot(const Job& job);

  // Jobs a lane hands its worker ahead of the one it draws, at most: on a busy machine a lane
  // woken by an answer may wait a few milliseconds for a processor, and the worker goes on from
  // job to job meanwhile. A lane holds no more of them than it leaves queued for the others, so
  // the lanes end a run of jobs together.
  static constexpr std::size_t kHandedAhead = 16;

  void lane(std::size_t index);
  // The spare worker's lane: its own pool of one worker, whose deadline is the trial.
  void spareLane();
  void ensureLanes();
  vx::Result<RenderOutput> perform(Worker& worker, Job& job);
  // (RenderOwnWorkers.cpp) The job drawn by a worker of its artwork's own; the refusal that worker
  // remembered for the artwork is remembered here too. needsConfirming: a document's refusal from
  // a worker handed other artworks, not confirmed before. confirmed: the job drawn by a worker of
  // its own instead (`lied`: that one drew it, so the shared worker refused what it could draw).
  vx::Result<RenderOutput> runOwn(Job& job);
  // runShared with the artwork's digest already known (a pool of an artwork's own is handed it), and
  // the refusal remembered for an artwork by its digest.
  // `kept`: a page the application keeps (at most Limits::keptPageBytes).
  vx::Result<RenderOutput> runKnown(render::JobKind kind, std::span<const std::uint8_t> svg, int width, int height,
                                    const ArtworkDigest& hash, bool kept = false);
  std::optional<vx::Error> refusalOf(const ArtworkDigest& hash) const;
  void submitTo(render::JobKind kind, std::shared_ptr<const Bytes> svg, int width, int height, Completion completion,
                bool own);
  bool needsConfirming(const Job& job, const vx::Result<RenderOutput>& result) const;
  vx::Result<RenderOutput> confirmed(Job& job, bool& lied);
  // The two halves of perform. hand: the job's request to the worker; with `respawn`, a worker
  // not running or not taking it is replaced once (for a worker with no job in hand), without, the
  // request goes only if there is room for it now; a bitmap job takes its place in the worker's
  // arena (Job::place) when there is room there. await: the reply to the job the worker started
  // at `started`, having used `cpuBefore` seconds of the processor by then.
  std::optional<vx::Error> hand(Worker& worker, Job& job, bool respawn);
  // hand's steps. readyFor: the held worker made ready for a job of `hash` (`suspect`: struck):
  // one that sent a record unasked is ended and blamed, one not alone for a struck artwork ended,
  // and one not running started. placeResult: the place or memory for the job's result (false:
  // none could be made). mail: the job through the mailbox (false: the worker has gone).
  // noteHanded: what the worker was handed, for blame. artworkBefore: the artwork of the job
  // handed to `worker` before job `number`, when known.
  std::optional<vx::Error> readyFor(Worker& worker, const ArtworkDigest& hash, bool suspect);
  bool placeResult(Worker& worker, Job& job, render::Request& request);
  bool mail(Worker& worker, Job& job, const render::Request& request);
  void noteHanded(Worker& worker, Job& job);
  std::optional<ArtworkDigest> artworkBefore(const Worker& worker, std::uint64_t number) const;
  static constexpr std::size_t kRecentJobs = 64;
  // `longRunning`, when given, is called once when the job has run for Limits::handBackAfter.
  vx::Result<RenderOutput> await(Worker& worker, Job& job, std::chrono::steady_clock::time_point started,
                                 double cpuBefore, const std::function<void()>& longRunning = {});
  // How `await` answers a job its worker failed, setting Job::fault (RenderBlame.h): `refuse` with
  // the words and the fault given; `misbehaved`, the worker sent what no worker drawing sends
  // (ended; on a worker handed other artwork before, Fault::unproven); `ended`, the worker ended of
  // itself or from outside (the kernel's word); `missed`, the deadline passed (the artwork's doing,
  // or a busy machine's: the scheduler's statistics say); `asleep`, the worker slept holding the job.
  // A fault of the worker's own is the artwork's only on a worker alone for it: on one handed other
  // artwork before, each of these is Fault::unproven (that artwork may have taken the worker over).
  struct Verdicts {
    std::function<vx::Error(const std::string&, render::Fault)> refuse;
    std::function<vx::Error(const std::string&)> misbehaved;
    std::function<vx::Error(const std::string&)> ended;
    std::function<vx::Error()> missed;
    std::function<vx::Error()> asleep;
    // A limit passed (its CPU time), in the words given.
    std::function<vx::Error(const std::string&)> pastLimit;
    // What the wait saw of the worker while it slept (asleep, or starved at the deadline).
    std::shared_ptr<render::JobLook> look;
    // Whether the job has used most of its allowance (render::kRefusalAfterMostOfAllowance).
    std::function<bool()> spentMost;
  };
  Verdicts verdicts(Worker& worker, Job& job, std::chrono::steady_clock::time_point started, double cpuBefore);
  // await's steps: the reply's record waited for (in the mailbox or on the socket) into `record`
  // (`got` bytes), or why there is none; what the wait looks at while it sleeps (a stopped worker,
  // CPU time past the job's allowance); the record read and checked; a bitmap's.
  static constexpr std::size_t kRecordBytes = sizeof(render::Reply) + render::kMaxReasonBytes + render::kInlineBytes;
  // `deadline` moves on by the worker's waits for a processor (Limits::busyDeadlines).
  std::optional<vx::Error> awaitRecord(Worker& worker, Job& job, std::chrono::steady_clock::time_point started,
                                       std::chrono::steady_clock::time_point& deadline, double cpuBefore,
                                       const std::function<void()>& longRunning, const Verdicts& verdict, char* record,
                                       ssize_t& got);
  std::function<std::optional<render::WaitEnd>()> watchDuringJob(const Worker& worker, double cpuBefore,
                                                                 std::shared_ptr<render::JobLook> look) const;
  // A mailbox job's wait found a record on the socket before the mailbox counted the reply: waits
  // for the mailbox's word; none when the record is the reply.
  std::optional<vx::Error> mailboxSaysSocket(Worker& worker, Job& job, std::chrono::steady_clock::time_point deadline,
                                             const Verdicts& verdict);
  vx::Result<RenderOutput> readReply(Worker& worker, Job& job, const char* record, ssize_t got,
                                     std::chrono::steady_clock::time_point deadline, const Verdicts& verdict);
  // A bitmap's reply read: copied out of the arena, or out of the memory handed with the job when
  // small, else that memory sealed and mapped.
  vx::Result<RenderOutput> readBitmap(Job& job, const render::Reply& reply, const Verdicts& verdict);
  vx::Result<RenderOutput> resultInMemory(Worker& worker, Job& job, std::uint64_t length, char* record,
                                          std::size_t recordBytes, std::chrono::steady_clock::time_point deadline,
                                          const std::function<vx::Error()>& missed,
                                          const std::function<vx::Error(const std::string&)>& misbehaved,
                                          const std::function<vx::Error(const std::string&)>& ended);
  // Answers a queued job unless one of its copies was answered already.
  void finish(Job& job, vx::Result<RenderOutput> result);
  // perform, then `retried`.
  vx::Result<RenderOutput> performWithRetry(Worker& worker, Job& job);
  // After an attempt that failed by a fault (Job::fault, RenderBlame.h): one not the worker's own
  // (a kill or stop from outside, a starved worker) has the job tried once more on a fresh worker;
  // one of its own counts against the artwork (strikes_) and, seen at once (an end no drawing
  // makes, a sleep), has the job tried again at once on a worker of its own, so the artwork is
  // judged in one showing; one unproven strikes the artwork handed before and has the job drawn
  // again on a worker of its own.
  vx::Result<RenderOutput> retried(Worker& worker, Job& job, vx::Result<RenderOutput> first);
  // The watcher (RenderWait.cpp): reaps each worker that ends while no one holds it, at once, and
  // ends a free worker that sends anything, is stopped or uses the processor, counting it against
  // the artwork it last parsed (a stop, which no worker can make itself, against none). Workers are
  // followed by their serial, never by pid alone.
  void watch();
  // A held worker with no job in flight that misbehaved (`what`): ended, and the artwork it last
  // parsed struck (proven when it parsed nothing else since it started); `blame` false: ended only.
  // Not told to kill, the worker has ended (or closed its socket) by itself: its end is judged.
  void blameIdle(Worker& worker, const std::string& what, bool kill = true, bool blame = true);
  // The CPU time a held worker used since its last answer, while it had no job; ended and blamed
  // (false) when it was busy behind the pool's back (render::busyWithNoJob).
  bool idleWithinShare(Worker& worker);
  // The watcher's steps: a free worker looked at (stopped, or using the processor since its last
  // answer); a free worker taken (none when someone holds it, or it is another process than
  // `serial` now) and let go again; one that ended while free reaped (false when it is held); one
  // that misbehaved while free blamed. (`jobs`: only if it has been handed that many jobs, none
  // since it was looked at.)
  Worker* claimFree(std::size_t index, std::uint64_t serial, std::optional<std::uint64_t> jobs = std::nullopt);
  void lookAtFree(std::size_t index, std::uint64_t serial, std::uint64_t jobs, pid_t pid, double idleCPU,
                  std::chrono::steady_clock::duration sinceAnswer);
  void letGo(Worker& worker);
  bool endedFree(std::size_t index, std::uint64_t serial);
  void blameFree(std::size_t index, std::uint64_t serial, const std::string& what,
                 std::optional<std::uint64_t> jobs = std::nullopt, bool blame = true);
  // Whether the free worker, held by this thread, sent a record while it had no job.
  static bool sentUnasked(const Worker& worker);
  bool spawn(Worker& worker, std::string& why);
  // Kills the worker (when it still runs), reaps it and says how it ended. Not told to kill, it is
  // given until `graceUntil` (by default kEndGrace from now) to end of itself.
  std::string end(Worker& worker, bool kill, std::chrono::steady_clock::time_point graceUntil = {});
  // How long a worker whose socket closed is given to be seen ended before it is killed.
  static constexpr std::chrono::milliseconds kEndGrace{20};

  // ---- Results in shared memory, workers' resident size, the lanes' and the spare's turns
  // (RenderReply.cpp, RenderRest.cpp, RenderLanes.cpp) ----
 public:
  // A worker resident above this once it rests between jobs is ended (and replaced when next
  // needed): the drawing of an icon, the documents it keeps and the heap it keeps for the next
  // job fit well under it.
  static constexpr std::uint64_t kMaxRestingBytes = std::uint64_t{60} << 20;
  // For tests and benchmarks: looks at a resting worker's size, workers ended for their resident
  // size at rest, and jobs the spare worker gave a trial.
  std::uint64_t restLooks() const;
  // For tests: the passes the watcher of free workers has made over them.
  std::uint64_t watchPasses() const;
  std::uint64_t workersEndedAtRest() const;
  std::uint64_t spareTrials() const;
  // For tests: shared workers ended unused for Limits::workerIdle.
  std::uint64_t workersEndedIdle() const;

 private:
  // A worker let go after its jobs (by its lane, or a caller of run()): its lane is told to look
  // at its size once it has rested (restAt_), and to end it once unused for long (idleEndAt_).
  void noteIdle(Worker& worker);
  // The lane's look at its idle worker's resident size: ended when above kMaxRestingBytes.
  void endIfLargeAtRest(Worker& worker);
  // The lane's end of its worker unused for Limits::workerIdle; the next job starts another.
  void endUnused(Worker& worker);
  // The jobs a lane handed its worker behind the one it draws, in the order the worker takes
  // them, and when the last reply came (the worker began the next then) with its CPU time then.
  struct Handed {
    std::deque<Job> jobs;
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    double cpu = 0;
  };
  enum class Taken { job, none, stopped };
  // A lane's next queued job, handed to its worker (waiting for one, and looking at its idle
  // worker's size when due); none when the job was answered without a worker; stopped: the pool
  // stops, and the jobs left are refused.
  Taken takeQueued(std::size_t index, Job& job);
  // The next queued jobs handed to the worker behind the one it draws.
  void handAhead(Worker& worker, std::deque<Job>& handed);
  // A lane's job awaited, retried or struck as its fault says, and answered.
  void drawLaneJob(std::size_t index, Job& job, Handed& handed, std::chrono::steady_clock::time_point started,
                   double cpuBefore);
  void requeueHanded(std::deque<Job>& handed);
  void offerHanded(std::deque<Job>& handed);
  void takeBackOffered(const std::deque<Job>& handed);
  // The queued job the spare worker tries next, when every worker is held by a job that has run
  // long (a worker's own start not counted: `began` holds when each was first seen drawing); none:
  // queue_.end().
  std::deque<Job>::iterator spareCandidate(std::unordered_map<pid_t, std::chrono::steady_clock::time_point>& began,
                                           bool& allLong);
  // One trial of `job` on the spare worker; a job cut short goes back to the queue, marked tried.
  void spareTrial(Job job, const Options& trialOptions);
  std::vector<std::chrono::steady_clock::time_point> restAt_;  // by worker; unset: no look due
  // By worker: when its lane ends it unused (Limits::workerIdle after it was last let go); unset:
  // none due.
  std::vector<std::chrono::steady_clock::time_point> idleEndAt_;
  std::uint64_t restLooks_ = 0;
  std::uint64_t endedAtRest_ = 0;
  std::uint64_t endedIdle_ = 0;
  std::uint64_t spareTrials_ = 0;
  // ---- end ----

  const Options options_;
  // What of the environment its workers get, read when the pool is made (RenderWorkerProcess.h).
  const std::vector<std::string> workerEnvironment_;
  const Role role_ = Role::shared;
  // The workers of an artwork's own (RenderOwnWorkers.h); made with the pool, starting nothing.
  std::unique_ptr<render::OwnWorkers> own_;
  std::uint64_t refusalsOverturned_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::vector<std::thread> lanes_;
  std::thread spareLane_;
  // Wakes the spare lane: a lane's job has run long, or the pool stops. Apart from the lanes' own,
  // so the jobs of an ordinary page never wake it.
  std::condition_variable spareWake_;
  // Made when first needed, ended when nothing is queued; used by the spare lane only.
  std::unique_ptr<RenderPool> spare_;
  std::vector<Worker> workers_;
  // Artworks struck and refused (RenderBlame.h).
  render::Strikes strikes_;
  std::uint64_t serials_ = 0;  // workers started, for each its serial
  std::uint64_t watchPasses_ = 0;
  bool stopping_ = false;
  std::uint64_t started_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t byCallers_ = 0;
  std::uint64_t reused_ = 0;
  std::uint64_t inArena_ = 0;
  std::uint64_t mailed_ = 0;
  std::uint64_t rung_ = 0;
  std::uint64_t endedPeakKB_ = 0;
  std::atomic<std::uint64_t> nextJob_{0};  // the last job number handed out
  // Starts every worker, from a thread that lives as long as the pool; shared with the pools it
  // makes (its spare, its artworks' own), so they fork from one server.
  std::shared_ptr<render::WorkerStarter> starter_;
  std::thread reaper_;
  int reaperWake_ = -1;  // wakes the watcher (reaper_, RenderPool::watch): workers started, the pool stopping
  // Recent reply times in microseconds by job kind and size class (0: none seen yet); read and
  // written without the lock, as a hint.
  static constexpr std::size_t kKindSlots = 8;
  static constexpr std::size_t kSizeSlots = 8;
  std::array<std::atomic<std::int64_t>, kKindSlots * kSizeSlots> recentMicros_{};
  // Likewise the processor time jobs took their workers, as this process measures it.
  std::array<std::atomic<std::int64_t>, kKindSlots * kSizeSlots> recentCPUMicros_{};
  // A job answered that used far more of the processor (`cpu` seconds) than jobs of its kind and
  // size take (render::kFarMoreProcessorSeconds): true when it was not alone on its worker, whose
  // earlier artwork may spin after answering into the next job (the worker is then ended, the
  // artwork before suspected).
  bool spentFarMore(const Worker& worker, const Job& job, double cpu);
};

}  // namespace Vexelworks
