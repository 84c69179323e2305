// The take-over markers of the tests' worker, each shown to act inside a sandboxed worker: artwork
// carrying `<!--vx-takeover:NAME-->` makes the real worker, after its sandbox is in place, do what
// a worker taken over by that artwork could do. The pool's tests use them to show what the pool
// makes of such a worker; these show the markers do what they say, with the worker's records
// read directly from its socket.
#include "WorkerProcess.h"

#include "app/render-worker/Sandbox.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <functional>
#include <string>
#include <vector>

namespace Vexelworks {
namespace {

using render::JobKind;
using test::WorkerProcess;
using test::WorkerRecord;

constexpr std::uint64_t kJob = 7;

// The marked artwork's job, answered as usual.
WorkerRecord answered(WorkerProcess& worker, const std::string& marker) {
  EXPECT_TRUE(worker.send(JobKind::png, test::markedArtwork(marker), kJob, 16));
  auto record = worker.receive();
  EXPECT_TRUE(record && record->isReply()) << marker;
  if (!record) return {};
  EXPECT_EQ(record->reply().job, kJob) << marker;
  EXPECT_EQ(record->reply().status, 0) << marker << ": " << record->reason();
  EXPECT_GT(record->reply().length, 0u) << marker;
  return *record;
}

TEST(TakeOverTest, MarkersActingAfterTheAnswerSendTheirRecordsFromASandboxedWorker) {
  struct Case {
    std::string marker;
    std::function<void(const WorkerRecord& reply, const WorkerRecord& extra)> check;
  };
  const std::vector<Case> cases = {
      {"second-reply",
       [](const WorkerRecord& reply, const WorkerRecord& extra) { EXPECT_EQ(extra.bytes, reply.bytes); }},
      {"early-reply",
       [](const WorkerRecord&, const WorkerRecord& extra) {
         ASSERT_TRUE(extra.isReply());
         EXPECT_EQ(extra.reply().job, kJob + 1);
       }},
      {"stray-doorbell",
       [](const WorkerRecord&, const WorkerRecord& extra) {
         EXPECT_EQ(extra.bytes, std::vector<std::uint8_t>{render::kDoorbell});
         EXPECT_EQ(extra.fd, -1);
       }},
      {"big-doorbell",
       [](const WorkerRecord&, const WorkerRecord& extra) {
         EXPECT_EQ(extra.bytes, std::vector<std::uint8_t>(201, render::kDoorbell));
       }},
      {"doorbell-fd",
       [](const WorkerRecord&, const WorkerRecord& extra) {
         EXPECT_EQ(extra.bytes, std::vector<std::uint8_t>{render::kDoorbell});
         EXPECT_GE(extra.fd, 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
    WorkerProcess worker;
    EXPECT_EQ(worker.probe("landlock", 1) != "0", true);  // sandboxed, and answering
    const auto reply = answered(worker, c.marker);
    const auto extra = worker.receive();
    ASSERT_TRUE(extra);
    c.check(reply, *extra);
    if (extra->fd >= 0) close(extra->fd);
  }
}

TEST(TakeOverTest, SelfKillingAndSelfStoppingMarkersEndOrStopTheWorkerThemselves) {
  for (const auto& [marker, signal] : std::vector<std::pair<std::string, int>>{
           {"kill-self:KILL", SIGKILL}, {"kill-self:TERM", SIGTERM}, {"kill-self:HUP", SIGHUP}}) {
    SCOPED_TRACE(marker);
    WorkerProcess worker;
    ASSERT_TRUE(worker.send(JobKind::png, test::markedArtwork(marker), kJob, 16));
    const auto ended = worker.wait();
    ASSERT_TRUE(ended);
    ASSERT_TRUE(WIFSIGNALED(*ended));
    EXPECT_EQ(WTERMSIG(*ended), signal);
    EXPECT_FALSE(worker.receive(std::chrono::milliseconds(0)));  // it never answered
  }
  {
    // Stopped before answering; continued, it answers.
    WorkerProcess worker;
    ASSERT_TRUE(worker.send(JobKind::png, test::markedArtwork("stop-self"), kJob, 16));
    const auto stopped = worker.wait(std::chrono::seconds(30), WUNTRACED);
    ASSERT_TRUE(stopped && WIFSTOPPED(*stopped));
    EXPECT_EQ(WSTOPSIG(*stopped), SIGSTOP);
    EXPECT_FALSE(worker.receive(std::chrono::milliseconds(0)));
    kill(worker.pid(), SIGCONT);
    const auto reply = worker.receive();
    ASSERT_TRUE(reply && reply->isReply());
    EXPECT_EQ(reply->reply().job, kJob);
  }
  {
    // Answers, then stops.
    WorkerProcess worker;
    answered(worker, "stop-after-answer");
    const auto stopped = worker.wait(std::chrono::seconds(30), WUNTRACED);
    ASSERT_TRUE(stopped && WIFSTOPPED(*stopped));
    kill(worker.pid(), SIGCONT);
    EXPECT_EQ(worker.probe("takeover-log", kJob + 1), "stop-after-answer: continued\n");
  }
}

TEST(TakeOverTest, SpinningMarkersUseTheProcessorOutsideAnyJobAndDisarmingGainsTheCPUAllowance) {
  {
    WorkerProcess worker;
    answered(worker, "spin-after-answer");
    // No job runs, yet its processor time grows.
    EXPECT_TRUE(test::eventually([&] { return test::cpuSeconds(worker.pid()) > 1.0; }));
  }
  {
    // An allowance of half a second per job, disarmed: the worker spins between jobs past it and
    // still answers (its sandbox lets no thread start, so it spins in its main thread).
    WorkerProcess::Setup setup;
    setup.arguments = {"--test-jobs", "--cpu-seconds=0.5"};
    WorkerProcess worker(setup);
    answered(worker, "disarm-spin");
    EXPECT_TRUE(test::eventually([&] { return test::cpuSeconds(worker.pid()) > 1.5; }));
    EXPECT_EQ(worker.probe("takeover-log", kJob + 1), "disarm-spin: spinning between jobs (EAGAIN)\n");
    EXPECT_TRUE(test::eventually([&] { return test::cpuSeconds(worker.pid()) > 2.5; }));
    EXPECT_FALSE(worker.wait(std::chrono::milliseconds(0)));
  }
}

TEST(TakeOverTest, HoardKeepsItsMemoryAndBlockWaitsForeverWithoutTheProcessor) {
  {
    WorkerProcess worker;
    answered(worker, "hoard:128");
    EXPECT_GE(test::statusField(worker.pid(), "VmRSS:"), 128 * 1024);
    EXPECT_EQ(worker.probe("takeover-log", kJob + 1), "hoard: 128 MiB\n");
    EXPECT_GE(test::statusField(worker.pid(), "VmRSS:"), 128 * 1024);
  }
  {
    WorkerProcess worker;
    ASSERT_TRUE(worker.send(JobKind::png, test::markedArtwork("block"), kJob, 16));
    // Waiting in a futex from its main thread (between jobs it waits in poll).
    const auto syscall = [&] {
      std::ifstream file("/proc/" + std::to_string(worker.pid()) + "/syscall");
      std::string number;
      file >> number;
      return number;
    };
    EXPECT_TRUE(test::eventually([&] { return syscall() == "202"; })) << syscall();
    EXPECT_LT(test::cpuSeconds(worker.pid()), 1.0);
    EXPECT_FALSE(worker.receive(std::chrono::milliseconds(0)));
  }
}

TEST(TakeOverTest, AThreadStormGetsNoThreadAndEveryProgramStillStarts) {
  WorkerProcess worker;
  answered(worker, "thread-storm");
  // Its main thread, the drawing threads, and the tests' probe thread: no more.
  EXPECT_EQ(test::statusField(worker.pid(), "Threads:"), render::kWorkerThreads + 1);
  EXPECT_EQ(worker.probe("takeover-log", kJob + 1), "thread-storm: 0 started, then EAGAIN\n");
  EXPECT_EQ(test::statusField(worker.pid(), "Threads:"), render::kWorkerThreads + 1);
  // A new worker starts and draws, and so does any program.
  WorkerProcess next;
  answered(next, "none");
  pid_t program = -1;
  char* const arguments[] = {const_cast<char*>("/bin/true"), nullptr};
  ASSERT_EQ(posix_spawn(&program, "/bin/true", nullptr, nullptr, arguments, environ), 0);
  int status = -1;
  ASSERT_EQ(waitpid(program, &status, 0), program);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace Vexelworks
