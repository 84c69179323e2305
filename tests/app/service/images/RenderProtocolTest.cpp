// The wait for a record without sleeping (spinUntilReadable), on a real socket pair whose other
// end is held by a second process: it sees a record sent while it spins, sees the peer go, gives
// up when nothing comes, and gives way at once when another program wants its processor; having
// given way twice in a row, it does not spin for a while.
#include "app/service/images/RenderProtocol.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string_view>

namespace Vexelworks::render {
namespace {

struct Pair {
  int here = -1;
  int there = -1;
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0) {
      here = fds[0];
      there = fds[1];
    }
  }
  ~Pair() {
    if (here >= 0) close(here);
    if (there >= 0) close(there);
  }
};

// A child process that holds the other end: waits for one byte, then sends `reply` (or, when it
// is empty, closes its end by ending).
pid_t peer(int there, int here, std::string_view reply) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  close(here);
  char go = 0;
  if (read(there, &go, 1) != 1) _exit(1);
  if (!reply.empty() && !sendRecord(there, reply.data(), reply.size(), -1)) _exit(2);
  _exit(0);
}

int exitStatus(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(RenderProtocolTest, TheSpinSeesARecordSentByAnotherProcessWhileItWaits) {
  Pair pair;
  ASSERT_GE(pair.here, 0);
  const pid_t pid = peer(pair.there, pair.here, "answer");
  ASSERT_GT(pid, 0);
  ASSERT_EQ(write(pair.here, "g", 1), 1);
  // A spin on a busy machine may give way before the record comes (and its caller then sleeps
  // in poll); once the record is there, the spin sees it before anything else.
  while (!spinUntilReadable(pair.here, std::chrono::minutes(2))) {
  }
  char buffer[16] = {};
  int fd = -1;
  ASSERT_EQ(receiveRecord(pair.here, buffer, sizeof buffer, fd), 6);
  EXPECT_EQ(std::string_view(buffer, 6), "answer");
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(exitStatus(pid), 0);
}

TEST(RenderProtocolTest, TheSpinEndsWhenThePeerHasGoneSoTheCallerLooksAtOnce) {
  Pair pair;
  ASSERT_GE(pair.here, 0);
  const pid_t pid = peer(pair.there, pair.here, "");
  ASSERT_GT(pid, 0);
  close(pair.there);
  pair.there = -1;
  ASSERT_EQ(write(pair.here, "g", 1), 1);
  EXPECT_EQ(exitStatus(pid), 0);
  EXPECT_TRUE(spinUntilReadable(pair.here, std::chrono::minutes(2)));
  char buffer[16];
  int fd = -1;
  EXPECT_EQ(receiveRecord(pair.here, buffer, sizeof buffer, fd), 0);  // the end, not a record
}

TEST(RenderProtocolTest, TheSpinGivesUpWhenNothingComes) {
  Pair pair;
  ASSERT_GE(pair.here, 0);
  EXPECT_FALSE(spinUntilReadable(pair.here, std::chrono::milliseconds(2)));
  EXPECT_FALSE(spinUntilReadable(pair.here, std::chrono::nanoseconds(0)));
}

TEST(RenderProtocolTest, TheSpinGivesWayToAnotherProgramOnItsProcessor) {
  // This thread and a child that only computes share one processor: the first turn this thread
  // yields, the child runs its share of time, and the spin ends rather than keep taking turns
  // from it. Were it to go on, it would spin out its whole minute.
  Pair pair;
  ASSERT_GE(pair.here, 0);
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &before)) ++cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const pid_t busy = fork();
  if (busy == 0) {
    volatile unsigned long spins = 0;
    for (;;) spins = spins + 1;
  }
  ASSERT_GT(busy, 0);
  const auto start = std::chrono::steady_clock::now();
  const bool readable = spinUntilReadable(pair.here, std::chrono::minutes(1));
  const auto spent = std::chrono::steady_clock::now() - start;
  // Once a second spin in a row has given way, the next waits do not spin (nor yield) for a while:
  // each would give the child a time slice before it ends. A yield that lets the child run is an
  // involuntary switch of this thread; the timer may preempt it a few times besides.
  rusage usageBefore{};
  getrusage(RUSAGE_THREAD, &usageBefore);
  int readableAfter = 0;
  for (int i = 0; i < 100; ++i) readableAfter += spinUntilReadable(pair.here, std::chrono::minutes(1)) ? 1 : 0;
  rusage usageAfter{};
  getrusage(RUSAGE_THREAD, &usageAfter);
  kill(busy, SIGKILL);
  waitpid(busy, nullptr, 0);
  sched_setaffinity(0, sizeof before, &before);
  EXPECT_FALSE(readable);
  EXPECT_LT(spent, std::chrono::seconds(30)) << "the spin kept its turns while another program waited";
  EXPECT_EQ(readableAfter, 0);
  EXPECT_LT(usageAfter.ru_nivcsw - usageBefore.ru_nivcsw, 50) << "the waits after it spun and gave way again";
}

}  // namespace
}  // namespace Vexelworks::render
