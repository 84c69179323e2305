// The render pool's spare worker, with real workers: while every worker is held by a job that
// runs long, a cell asked for after many hostile ones is drawn before them, and the hostile ones
// the spare gave up on are still judged by the workers with their whole deadline.
#include "app/service/images/RenderPool.h"
#include "app/service/images/SVGDocument.h"

#include "app/service/images/ImageTestSupport.h"
#include "app/service/images/RenderPoolTestSupport.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Vexelworks {
namespace {

using namespace Vexelworks::testing;
using render::JobKind;

// The answers in the order they came: which job, and what it got.
struct Answers {
  std::mutex mutex;
  std::condition_variable came;
  std::vector<std::pair<int, vx::Result<RenderOutput>>> results;
  std::size_t asked = 0;

  RenderPool::Completion completion(int job) {
    std::lock_guard lock(mutex);
    ++asked;
    return [this, job](vx::Result<RenderOutput> result) {
      std::lock_guard lock(mutex);
      results.emplace_back(job, std::move(result));
      came.notify_all();
    };
  }
  bool waitFor(std::size_t count, std::chrono::minutes patience) {
    std::unique_lock lock(mutex);
    return came.wait_for(lock, patience, [&] { return results.size() >= count; });
  }
};

// The marker artwork with its blue square in another shade: a document of its own.
Bytes markerIn(int shade) {
  std::string svg(kMarkerSVG);
  char colour[8];
  std::snprintf(colour, sizeof colour, "#%06X", shade & 0xffffff);
  return bytesOf(svg.replace(svg.find("#0000FF"), 7, colour));
}

// The child processes of this process that have not ended (zombies left out).
std::set<pid_t> runningChildren() {
  auto children = childrenOfThisProcess();
  std::erase_if(children, [](pid_t pid) {
    const char state = processState(pid);
    return state == 0 || state == 'Z';
  });
  return children;
}

TEST(RenderPoolSpareTest, ACellQueuedBehind20HostileOnesIsDrawnBeforeThemAndTheyKeepTheirWholeDeadline) {
  constexpr int kHostile = 20;
  constexpr int kOrdinary = kHostile;  // the ordinary cell's number
  // Made before the pool: its threads answer them until it is gone.
  Answers answers;
  RenderPool::Options options;
  options.testJobs = true;
  // The application's two workers; a shorter deadline than its own keeps the test short, and is
  // still more than twice the spare's trial.
  options.limits.deadline = std::chrono::milliseconds(600);
  ASSERT_EQ(options.limits.workers, 2);
  ASSERT_TRUE(options.limits.spareWorker);
  ASSERT_LT(options.limits.spareTrial * 2, options.limits.deadline);
  RenderPool pool(options);
  pool.start();
  ASSERT_TRUE(vx::test::eventually([&] { return pool.workersFree() >= 2; }));
  ASSERT_EQ(pool.workersFree(), 2u);

  // 20 cells whose artwork spins until its worker is killed, each its own, then an ordinary one.
  for (int i = 0; i < kHostile; ++i) {
    pool.submit(JobKind::probeSpin, std::make_shared<const Bytes>(bytesOf("hostile cell " + std::to_string(i))), 0, 0,
                answers.completion(i));
  }
  pool.submit(JobKind::bitmap, std::make_shared<const Bytes>(bytesOf(kMarkerSVG)), 16, 16,
              answers.completion(kOrdinary));
  ASSERT_TRUE(answers.waitFor(kHostile + 1, std::chrono::minutes(2)));

  std::lock_guard lock(answers.mutex);
  std::size_t ordinaryAt = answers.results.size();
  for (std::size_t i = 0; i < answers.results.size(); ++i) {
    const auto& [job, result] = answers.results[i];
    if (job == kOrdinary) {
      ordinaryAt = i;
      ASSERT_TRUE(result.ok()) << result.error();
      const auto expected = SVGDocument::make(bytesOf(kMarkerSVG))->render(16, 16);
      ASSERT_TRUE(expected.has_value());
      EXPECT_EQ(result->bitmap.copy().pixels, expected->pixels);
      continue;
    }
    // A hostile cell: refused by a worker after its whole deadline, never by the spare's trial.
    ASSERT_FALSE(result.ok()) << "hostile cell " << job;
    EXPECT_EQ(result.error().description.find(std::to_string(options.limits.spareTrial.count()) + " ms"),
              std::string::npos)
        << result.error();
  }
  ASSERT_LT(ordinaryAt, answers.results.size());
  // Answered before the hostile cells: at most the two the workers had started on could end
  // first, on a machine busy enough to hold the spare back that long.
  EXPECT_LE(ordinaryAt, 2u) << "the ordinary cell waited behind " << ordinaryAt << " hostile ones";
}

// Ends the pool's jobs that sleep when the test ends, whatever happens, so the pool never waits
// them out: their workers are ended by a crash's signal (an artwork's doing, answered at once, not
// tried again) until every job asked for is answered.
struct WorkerEnder {
  RenderPool& pool;
  Answers& answers;
  ~WorkerEnder() {
    vx::test::eventually([&] {
      for (const pid_t pid : pool.workerPids()) {
        if (pid > 0) kill(pid, SIGSEGV);
      }
      std::lock_guard lock(answers.mutex);
      return answers.results.size() >= answers.asked;
    });
  }
};

// Submits jobs that sleep until their worker is killed until both workers are taken (a lane may
// hand the next one to its worker behind the first, leaving the other lane free).
void takeBothWorkers(RenderPool& pool, Answers& answers) {
  ASSERT_TRUE(vx::test::eventually([&] { return pool.workersFree() >= 2; }));
  ASSERT_EQ(pool.workersFree(), 2u);
  for (int i = 0; pool.workersFree() > 0 && i < 4; ++i) {
    const auto sent = pool.jobsSent();
    pool.submit(JobKind::probeSleep, std::make_shared<const Bytes>(bytesOf("asleep " + std::to_string(i))), 0, 0,
                answers.completion(10 + i));
    ASSERT_TRUE(vx::test::eventually([&] { return pool.jobsSent() != sent; }));
  }
  ASSERT_EQ(pool.workersFree(), 0u);
}

// The children of this process that are not among `workers`.
std::set<pid_t> childrenBut(const std::vector<pid_t>& workers) {
  auto children = runningChildren();
  for (const pid_t worker : workers) children.erase(worker);
  return children;
}

// Waits until no child of this process but `workers` runs; whether it came to that.
bool onlyWorkersRun(const std::vector<pid_t>& workers) {
  return vx::test::eventually([&] { return childrenBut(workers).empty(); });
}

// The tests' workers, each job of theirs allowed `deadline`.
RenderPool::Options probesWithDeadline(std::chrono::seconds deadline) {
  RenderPool::Options options;
  options.testJobs = true;
  options.limits.deadline = deadline;
  return options;
}

TEST(RenderPoolSpareTest, TheSpareWorkerEndsWhenItsTrialEndsThoughAJobItCannotTakeIsStillQueued) {
  Answers answers;
  // The workers' jobs hold them until the test ends (WorkerEnder): a deadline no test waits out.
  const auto options = probesWithDeadline(std::chrono::hours(1));
  RenderPool pool(options);
  const WorkerEnder ender{pool, answers};
  pool.start();
  // An artwork that crashed two workers of its own is refused: queued, it waits for a worker to
  // answer it with its refusal, and the spare gives it no trial.
  const auto refused = bytesOf("aborts");
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(pool.run(JobKind::probeAbort, refused).ok());
  ASSERT_TRUE(pool.refusal(refused).has_value());
  ASSERT_NO_FATAL_FAILURE(takeBothWorkers(pool, answers));
  const auto workers = pool.workerPids();
  pool.submit(JobKind::probeAbort, std::make_shared<const Bytes>(refused), 0, 0, answers.completion(1));
  pool.submit(JobKind::bitmap, std::make_shared<const Bytes>(bytesOf(kMarkerSVG)), 16, 16, answers.completion(2));
  // The spare draws the cell; what is left queued it cannot take: it ends, though the refused job
  // is still queued behind the held workers.
  ASSERT_TRUE(answers.waitFor(1, std::chrono::minutes(1)));
  EXPECT_TRUE(onlyWorkersRun(workers)) << childrenBut(workers).size() << " other children still run";
  // (A sleeping job a lane handed behind another is offered to the queue, and tried, as well.)
  EXPECT_GE(pool.spareTrials(), 1u);
  // Ended while the workers still slept, with the refused job still queued for them (below).
  std::lock_guard lock(answers.mutex);
  ASSERT_EQ(answers.results.size(), 1u);
  EXPECT_EQ(answers.results.front().first, 2);
  EXPECT_TRUE(answers.results.front().second.ok()) << answers.results.front().second.error();
  EXPECT_EQ(pool.workerPids(), workers);
}

TEST(RenderPoolSpareTest, AWorkersOwnStartDoesNotCallTheSpareWorker) {
  // Workers that take 150 ms to start (three times handBackAfter) before they load the worker
  // program, which takes its own time to start.
  TemporaryFolder folder("slow-start");
  const auto script = folder.path() / "slow-start-worker";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\n/bin/sleep 0.15\nexec '" << RenderPool::defaultWorkerPath() << "' \"$@\"\n";
  }
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  Answers answers;
  RenderPool::Options options;
  options.workerPath = script.string();
  ASSERT_TRUE(options.limits.spareWorker);
  ASSERT_LT(options.limits.handBackAfter, std::chrono::milliseconds(150));
  RenderPool pool(options);
  // A first page asked for at once: its cells are handed to workers still starting.
  constexpr int kCells = 16;
  for (int i = 0; i < kCells; ++i) {
    pool.submit(JobKind::bitmap, std::make_shared<const Bytes>(markerIn(i)), 60, 60, answers.completion(i));
  }
  ASSERT_TRUE(answers.waitFor(kCells, std::chrono::minutes(2)));
  {
    std::lock_guard lock(answers.mutex);
    for (const auto& [cell, result] : answers.results) EXPECT_TRUE(result.ok()) << cell << ": " << result.error();
  }
  EXPECT_EQ(pool.spareTrials(), 0u) << "the spare worker was called while the workers started";
  EXPECT_EQ(pool.workersStarted(), 2u);
}

TEST(RenderPoolSpareTest, TheSpareWorkerEndsOnceNothingIsQueued) {
  Answers answers;
  RenderPool pool(probesWithDeadline(std::chrono::seconds(2)));
  const WorkerEnder ender{pool, answers};
  pool.start();
  ASSERT_NO_FATAL_FAILURE(takeBothWorkers(pool, answers));
  const auto workers = pool.workerPids();
  pool.submit(JobKind::bitmap, std::make_shared<const Bytes>(bytesOf(kMarkerSVG)), 16, 16, answers.completion(2));
  // No worker is free: the spare draws the cell while both workers sleep (a lane may have handed
  // it to its worker as well, behind the sleeping job).
  ASSERT_TRUE(answers.waitFor(1, std::chrono::minutes(1)));
  {
    std::lock_guard lock(answers.mutex);
    ASSERT_EQ(answers.results.front().first, 2);
    ASSERT_TRUE(answers.results.front().second.ok()) << answers.results.front().second.error();
  }
  EXPECT_EQ(pool.workerPids(), workers);
  // Nothing is queued: the spare worker ends, and no child of this process but the pool's own
  // workers still runs.
  EXPECT_TRUE(onlyWorkersRun(workers)) << childrenBut(workers).size() << " other children still run";
}

}  // namespace
}  // namespace Vexelworks
