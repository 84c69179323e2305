// Workers forked from the fork server (app/render-worker/ForkServer.h) rather than exec'd: each is
// this process's own child and sandboxed exactly as an exec'd worker is; a server holding a
// second thread forks nothing (its workers are exec'd instead); a server killed is started again;
// one unused is ended, with the worker it forked ahead; workers that cannot set up end in their
// set-up and every one is reaped; and a pool's shared workers and its artworks' own all come from
// one server.
#include "WorkerProcess.h"

#include "app/service/images/RenderPool.h"
#include "app/service/images/RenderWorkerProcess.h"
#include "app/service/images/SVGDocument.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace Vexelworks {
namespace {

using test::WorkerProcess;
using vx::test::eventually;

// A process's command line, its arguments joined by spaces.
std::string commandLine(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  for (char& c : text) c = c == '\0' ? ' ' : c;
  return text;
}

bool forkedFromAServer(pid_t pid) { return commandLine(pid).find("--serve") != std::string::npos; }

// This process's children that are workers or servers (the kernel cuts their name at 15 bytes),
// running or ended and not yet reaped.
std::vector<pid_t> workerChildren() {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (text.substr(open + 1, close - open - 1) != "vexelworks-rend") continue;
    if (std::strtol(text.c_str() + close + 4, nullptr, 10) == getpid()) found.push_back(std::stoi(name));
  }
  return found;
}

// Its state, as the kernel says (the third field of /proc/<pid>/stat: 'Z' ended, not reaped).
char stateOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

// Its parent's pid, as the kernel says (the fourth field of /proc/<pid>/stat).
pid_t parentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  return static_cast<pid_t>(std::strtol(text.c_str() + close + 4, nullptr, 10));
}

WorkerProcess::Setup setup(render::WorkerStarter* starter, std::vector<std::string> extra = {}) {
  WorkerProcess::Setup setup;
  setup.arguments = {"--test-jobs", "--parent=" + std::to_string(getpid())};
  setup.arguments.insert(setup.arguments.end(), extra.begin(), extra.end());
  setup.environment = render::workerEnvironment();
  setup.starter = starter;
  return setup;
}

TEST(WorkerForkServerTest, AServedWorkerIsThisProcessesChildAndSandboxedAsAnExecdOne) {
  render::WorkerStarter starter(true);
  WorkerProcess execd(setup(nullptr));
  WorkerProcess first(setup(&starter));
  WorkerProcess second(setup(&starter));
  ASSERT_GT(execd.pid(), 0);
  ASSERT_GT(first.pid(), 0);
  ASSERT_GT(second.pid(), 0);
  EXPECT_EQ(starter.serversStarted(), 1u) << "each worker started its own server";
  const pid_t server = starter.serverPid();
  ASSERT_GT(server, 0);
  EXPECT_EQ(test::statusField(server, "Threads:"), 1) << "the server forks with one thread";
  std::uint64_t job = 1;
  for (const WorkerProcess* served : {&first, &second}) {
    EXPECT_TRUE(forkedFromAServer(served->pid())) << commandLine(served->pid());
    EXPECT_EQ(parentOf(served->pid()), getpid()) << "reaped and read here, as an exec'd worker is";
  }
  EXPECT_FALSE(forkedFromAServer(execd.pid()));
  // What it took from the application and what its sandbox allows: the exec'd worker's answers.
  for (const std::string call :
       {"cwd", "core-limit", "files-limit", "stdin", "session", "tty", "environment", "landlock", "threads-at-sandbox",
        "clone-flags 0x11", "kill-application", "read-application-memory", "pidfd-open-application"}) {
    const std::string expected = execd.probe(call, job++);
    EXPECT_EQ(first.probe(call, job++), expected) << call;
    EXPECT_EQ(second.probe(call, job++), expected) << call;
  }
  // The server holds neither worker's socket: each ends when its own closes.
  first.closeSocket();
  const auto ended = first.wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << *ended;
  EXPECT_EQ(second.probe("session", job++), "own");
}

TEST(WorkerForkServerTest, AServerHoldingASecondThreadForksNothingAndTheWorkerIsExecdInstead) {
  render::WorkerStarter starter(true);
  WorkerProcess worker(setup(&starter, {"--test-server-thread"}));
  ASSERT_GT(worker.pid(), 0);
  EXPECT_FALSE(forkedFromAServer(worker.pid())) << commandLine(worker.pid());
  EXPECT_EQ(starter.serversStarted(), 2u) << "a failed server is started again once, then the worker exec'd";
  EXPECT_EQ(starter.serverPid(), 0);
  EXPECT_NE(worker.probe("landlock", 1), "no reply");
}

TEST(WorkerForkServerTest, AServerKilledIsStartedAgainAndOneUnusedIsEnded) {
  render::WorkerStarter starter(true, std::chrono::milliseconds(300));
  WorkerProcess before(setup(&starter));
  ASSERT_GT(before.pid(), 0);
  const pid_t killed = starter.serverPid();
  ASSERT_GT(killed, 0);
  ASSERT_EQ(kill(killed, SIGKILL), 0);
  WorkerProcess after(setup(&starter));
  ASSERT_GT(after.pid(), 0);
  EXPECT_TRUE(forkedFromAServer(after.pid()));
  EXPECT_EQ(starter.serversStarted(), 2u);
  EXPECT_NE(starter.serverPid(), killed);
  EXPECT_EQ(after.probe("session", 1), "own");
  // Its workers live on; the server goes once unused, and nothing is left of it: neither it nor
  // the worker it had forked ahead is running or waits to be reaped.
  const pid_t server = starter.serverPid();
  EXPECT_TRUE(eventually([&] { return starter.serverPid() == 0; }, std::chrono::seconds(30)));
  EXPECT_NE(kill(server, 0), 0) << "the ended server was reaped";
  EXPECT_EQ(after.probe("session", 2), "own");
  auto children = workerChildren();
  std::sort(children.begin(), children.end());
  std::vector<pid_t> workers{before.pid(), after.pid()};
  std::sort(workers.begin(), workers.end());
  EXPECT_EQ(children, workers);
}

TEST(WorkerForkServerTest, WorkersThatCannotSetUpEndInTheirSetUpAndAllAreReaped) {
  const auto ended87 = [](WorkerProcess& worker) {
    EXPECT_EQ(worker.probe("session", 1), "no reply");
    const auto ended = worker.wait();
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == render::kExitSandboxFailed) << *ended;
  };
  {
    render::WorkerStarter starter(true);
    // Every worker ends in its set-up (a thread its sandbox could not cover).
    WorkerProcess first(setup(&starter, {"--test-stray-thread"}));
    ASSERT_GT(first.pid(), 0);
    EXPECT_TRUE(forkedFromAServer(first.pid()));
    ended87(first);
    // The one forked ahead after it ends unhanded, and waits to be reaped ...
    pid_t lost = 0;
    ASSERT_TRUE(eventually([&] {
      for (const pid_t child : workerChildren()) {
        if (stateOf(child) == 'Z') {
          lost = child;
        }
      }
      return lost > 0;
    }));
    // ... until the next start, whose worker is forked at once and ends in its set-up too.
    WorkerProcess second(setup(&starter, {"--test-stray-thread"}));
    ASSERT_GT(second.pid(), 0);
    EXPECT_NE(second.pid(), lost);
    EXPECT_NE(kill(lost, 0), 0) << "the worker forked ahead and lost was not reaped";
    ended87(second);
    EXPECT_EQ(starter.serversStarted(), 1u) << "a worker's set-up is not the server's fault";
  }
  EXPECT_TRUE(workerChildren().empty()) << "a worker forked ahead was left unreaped";
}

TEST(WorkerForkServerTest, APoolsSharedWorkersAndItsArtworksOwnComeFromOneServer) {
  RenderPool::Options options;
  options.testJobs = true;
  RenderPool pool(options);
  const std::string a =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"><rect width="9" height="9"/></svg>)";
  const std::string b =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"><circle r="7" cx="8" cy="8"/></svg>)";
  for (const std::string* svg : {&a, &b}) {
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(svg->data()), svg->size());
    const auto cell = pool.run(render::JobKind::bitmap, bytes, 60, 60);
    ASSERT_TRUE(cell.ok()) << cell.error().description;
    const auto exported = pool.run(render::JobKind::png, bytes, 256, 256);
    ASSERT_TRUE(exported.ok()) << exported.error().description;
    const auto document = SVGDocument::make(bytes);
    ASSERT_TRUE(document);
    EXPECT_TRUE(exported.value().bytes == document->pngData(256, 256));
  }
  std::vector<pid_t> workers = pool.workerPids();
  const auto own = pool.ownWorkerPids();
  ASSERT_EQ(own.size(), 2u);
  for (const pid_t worker : workers) {
    if (worker <= 0) continue;
    EXPECT_TRUE(forkedFromAServer(worker)) << commandLine(worker);
  }
  EXPECT_EQ(pool.forkServersStarted(), 1u);
  const pid_t server = pool.forkServerPid();
  ASSERT_GT(server, 0);
  EXPECT_EQ(test::statusField(server, "Threads:"), 1);
}

}  // namespace
}  // namespace Vexelworks
