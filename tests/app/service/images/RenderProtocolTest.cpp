// The wait for a record without sleeping (spinUntil, with only the socket to look at), on a real socket pair whose
// other end is held by a second process: it sees a record sent while it spins, sees the peer go, gives up when nothing
// comes, and gives way at once when another program wants its processor; having given way twice within a short while,
// it does not spin for a while; a turn that ran the peer itself, which answered, is not giving way.
#include "app/service/images/RenderProtocol.h"
#include "app/service/images/RenderSpin.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>
#include <vector>

namespace Vexelworks::render {
namespace {

// The wait with nothing but the socket to look at and no peer's processor to avoid.
bool spinUntilReadable(int socket, std::chrono::nanoseconds spin) {
  return spinUntil(
      socket, spin, [] { return false; }, [] { return false; });
}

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

// Keeps this thread (and the children it forks) on the first processor it may use; `before` gets
// the set it had. False when the set could not be read or changed.
bool pinToOneProcessor(cpu_set_t& before) {
  if (sched_getaffinity(0, sizeof before, &before) != 0) return false;
  int cpu = 0;
  while (!CPU_ISSET(cpu, &before)) ++cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return sched_setaffinity(0, sizeof one, &one) == 0;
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
  // from it. Were it to go on, it would spin out its hour, which no run of the tests waits for
  // (the child ends with this thread).
  Pair pair;
  ASSERT_GE(pair.here, 0);
  cpu_set_t before;
  ASSERT_TRUE(pinToOneProcessor(before));
  const pid_t busy = fork();
  if (busy == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    volatile unsigned long spins = 0;
    for (;;) spins = spins + 1;
  }
  ASSERT_GT(busy, 0);
  const bool readable = spinUntilReadable(pair.here, std::chrono::hours(1));
  // Once a second spin has given way shortly after the first, the next waits do not spin (nor
  // yield) for a while:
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
  EXPECT_FALSE(readable) << "the spin kept its turns while another program waited";
  EXPECT_EQ(readableAfter, 0);
  EXPECT_LT(usageAfter.ru_nivcsw - usageBefore.ru_nivcsw, 50) << "the waits after it spun and gave way again";
}

TEST(RenderProtocolTest, ThePeerAnsweringOnTheSameProcessorIsNotGivingWay) {
  // This thread and its peer share one processor, as a caller and its worker may: each request
  // makes the peer compute for a while before it answers, so the yield in a spin runs the peer's
  // whole job. That is the processor handed to the peer, not taken by another program, and the
  // spin sees the answer; counted as giving way, two such turns close together stopped the spinning on
  // both ends, leaving every job after them to two wake-ups. Other programs on the processor may
  // still make a spin give way, with no answer waiting yet. A thread of its own, so no earlier
  // wait of this process left the spin resting.
  Pair pair;
  ASSERT_GE(pair.here, 0);
  constexpr int kJobs = 50;
  int seen = 0;
  int answered = 0;
  int gaveWayToThePeer = 0;  // spins that ended saying nothing came, with the answer waiting
  std::thread([&] {
    cpu_set_t before;
    if (!pinToOneProcessor(before)) return;
    const pid_t pid = fork();
    if (pid == 0) {
      close(pair.here);
      // Woken by a request, the peer waits for its turn rather than take the processor at once,
      // so the spin is running when the job starts.
      const sched_param batch{};
      sched_setscheduler(0, SCHED_BATCH, &batch);
      char request = 0;
      while (read(pair.there, &request, 1) == 1) {
        // Eight times the turn that counts as giving way, computed, not slept.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(400);
        while (std::chrono::steady_clock::now() < until) {
        }
        if (!sendRecord(pair.there, "done", 4, -1)) _exit(2);
      }
      _exit(0);
    }
    if (pid < 0) return;
    for (int i = 0; i < kJobs; ++i) {
      if (write(pair.here, "j", 1) != 1) break;
      const bool readable = spinUntilReadable(pair.here, std::chrono::seconds(10));
      pollfd waiting{pair.here, POLLIN, 0};
      if (!readable && poll(&waiting, 1, 0) > 0) ++gaveWayToThePeer;
      if (readable) ++seen;
      char reply[8];
      int fd = -1;
      if (receiveRecord(pair.here, reply, sizeof reply, fd) == 4) ++answered;
    }
    shutdown(pair.here, SHUT_WR);
    waitpid(pid, nullptr, 0);
  }).join();
  EXPECT_EQ(answered, kJobs);
  EXPECT_EQ(gaveWayToThePeer, 0) << seen << " of " << kJobs << " spins saw their answer";
}

// The descriptors open in this process.
std::size_t openDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A record of four bytes sent on `socket` with `count` descriptors (of /dev/null) beside it.
bool sendWithDescriptors(int socket, int count) {
  if (count == 0) return sendRecord(socket, "data", 4, -1);
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  char data[4] = {'d', 'a', 't', 'a'};
  iovec part{data, sizeof data};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
  const bool sent = sendmsg(socket, &message, 0) == 4;
  for (const int fd : fds) close(fd);
  return sent;
}

TEST(RenderProtocolTest, ARecordKeepsItsOneDescriptorAndOneWithMoreIsRefusedWithAllOfThemClosed) {
  Pair pair;
  ASSERT_GE(pair.here, 0);
  const auto before = openDescriptors();
  for (const int count : {0, 1, 2, 8, 200}) {
    SCOPED_TRACE(count);
    ASSERT_TRUE(sendWithDescriptors(pair.there, count));
    char buffer[16];
    int fd = -1;
    const ssize_t got = receiveRecord(pair.here, buffer, sizeof buffer, fd);
    if (count <= 1) {
      EXPECT_EQ(got, 4);
      EXPECT_EQ(fd >= 0, count == 1);
      if (fd >= 0) close(fd);
    } else {
      EXPECT_EQ(got, -1);
      EXPECT_EQ(errno, EPROTO);
      EXPECT_EQ(fd, -1);
    }
    EXPECT_EQ(openDescriptors(), before);
  }
}

}  // namespace
}  // namespace Vexelworks::render
