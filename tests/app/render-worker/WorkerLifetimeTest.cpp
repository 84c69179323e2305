// How long a render worker lives: it ends with the process that started it, however it is
// blocked; the tests' worker ends when its socket closes; a worker that would start with a thread
// its sandbox cannot cover refuses to start. Real workers, started here on a socket pair.
#include "WorkerProcess.h"

#include "app/render-worker/Sandbox.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

namespace Vexelworks {
namespace {

using render::JobKind;
using test::WorkerProcess;

// The system call the process's main thread waits in ("202": futex), or "" once it is gone.
std::string waitingIn(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
  std::string number;
  file >> number;
  return number;
}

TEST(WorkerLifetimeTest, AWorkerEndsWithItsParentsSIGKILLWhileBlockedInAJob) {
  // The worker's parent is a child of this process; orphaned, the worker comes to this process,
  // which can then see how it ended.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  int pair[2] = {-1, -1};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  int pipe[2] = {-1, -1};
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  // Everything the child needs is made before it is forked: it only starts the worker, hands it
  // a job and waits.
  const std::string path = test::probesWorkerPath();
  const std::string artwork = test::markedArtwork("block");
  render::Request request;
  request.kind = JobKind::png;
  request.width = request.height = 16;
  request.length = artwork.size();
  request.job = 1;
  std::vector<std::uint8_t> record(sizeof request + artwork.size());
  std::memcpy(record.data(), &request, sizeof request);
  std::memcpy(record.data() + sizeof request, artwork.data(), artwork.size());
  char parentArgument[64];
  std::vector<std::string> arguments{path, "--test-jobs", ""};
  const pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    std::snprintf(parentArgument, sizeof parentArgument, "--parent=%d", static_cast<int>(getpid()));
    char* argv[] = {arguments[0].data(), arguments[1].data(), parentArgument, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], render::kWorkerSocketFD);
    pid_t worker = -1;
    if (posix_spawn(&worker, argv[0], &actions, nullptr, argv, environ) != 0) _exit(1);
    if (send(pair[0], record.data(), record.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(record.size())) _exit(2);
    if (write(pipe[1], &worker, sizeof worker) != sizeof worker) _exit(3);
    for (;;) pause();
  }
  close(pair[1]);
  close(pipe[1]);
  pid_t worker = -1;
  ASSERT_EQ(read(pipe[0], &worker, sizeof worker), static_cast<ssize_t>(sizeof worker));
  close(pipe[0]);
  // Blocked in the job, using no processor.
  EXPECT_TRUE(test::eventually([&] { return waitingIn(worker) == "202"; })) << waitingIn(worker);
  ASSERT_EQ(kill(parent, SIGKILL), 0);
  ASSERT_EQ(waitpid(parent, nullptr, 0), parent);
  // Blocked for ever, it can end only by its parent-death signal.
  int status = 0;
  const bool ended = test::eventually([&] { return waitpid(worker, &status, WNOHANG) == worker; });
  if (!ended) {
    kill(worker, SIGKILL);
    waitpid(worker, nullptr, 0);
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
  close(pair[0]);
  ASSERT_TRUE(ended) << "still running after its parent ended";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(WorkerLifetimeTest, AWorkerWhoseParentIsNotTheOneNamedEndsAtOnce) {
  WorkerProcess::Setup setup;
  setup.arguments = {"--test-jobs", "--parent=1"};  // its parent is this process, not process 1
  WorkerProcess worker(setup);
  const auto ended = worker.wait();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGKILL);
}

TEST(WorkerLifetimeTest, TheTestsWorkerEndsWhenItsSocketClosesWhateverItsProbeThreadDoes) {
  for (const bool sandbox : {true, false}) {
    SCOPED_TRACE(sandbox ? "sandboxed" : "without the sandbox");
    WorkerProcess::Setup setup;
    if (!sandbox) setup.arguments.push_back("--no-sandbox");
    WorkerProcess worker(setup);
    // The probe thread has answered once and waits for the next question.
    EXPECT_EQ(worker.probe("thread-socket", 1), sandbox ? "EPERM" : "ok");
    worker.closeSocket();
    const auto ended = worker.wait();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0);
  }
}

TEST(WorkerLifetimeTest, AWorkerWithAThreadItsSandboxCannotCoverRefusesToStart) {
  WorkerProcess::Setup setup;
  setup.arguments = {"--test-jobs", "--test-stray-thread"};
  WorkerProcess stray(setup);
  const auto ended = stray.wait();
  ASSERT_TRUE(ended);
  ASSERT_TRUE(WIFEXITED(*ended));
  EXPECT_EQ(WEXITSTATUS(*ended), render::kExitSandboxFailed);
  // Without the sandbox the same thread is no reason to refuse: the option itself works.
  setup.arguments.push_back("--no-sandbox");
  WorkerProcess open(setup);
  EXPECT_EQ(open.probe("session", 1), "own");
  // Its own threads, the probe thread and the stray one (once the warm-up's have ended).
  EXPECT_TRUE(test::eventually([&] { return test::statusField(open.pid(), "Threads:") == render::kWorkerThreads + 2; }))
      << test::statusField(open.pid(), "Threads:");
}

}  // namespace
}  // namespace Vexelworks
