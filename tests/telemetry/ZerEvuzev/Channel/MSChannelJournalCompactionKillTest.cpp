// A journal compaction killed with SIGKILL at any point loses no acknowledged log and sends none
// twice. Forked children enqueue numbered logs with the local service answering 503 (so batches
// stay out and the journal is compacted, here every few kilobytes), each killing itself at a
// random step of a random compaction: the new file made, after some of the entries copied, all
// written, renamed over the journal. Each child recovers what the ones before it left. Then the
// test's own start recovers everything with the service answering 200 and sends it: every log
// whose enqueue returned arrives exactly once, the one being enqueued at the kill at most once.
#include "ChannelTestSupport.h"

#include "telemetry/ZerEvuzev/Storage/MSLogDBStorageTestSupport.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <random>

namespace {

namespace fs = std::filesystem;
using vx::devservice::Fault;

constexpr const char* kGroup = "compaction";
constexpr long kPerChild = 3000;  // more than any kill point below needs
constexpr int kChildren = 8;

fs::path journalPath(const std::string& database) {
  const auto path = MSDatabasePath(database);
  return path.parent_path() / (path.filename().string() + "." + kGroup + ".journal");
}

std::shared_ptr<MSChannelUnitDefault> addUnit(const std::shared_ptr<MSChannelGroupDefault>& group) {
  MSUserDefaults::shared()->removeObjectForKey(std::string("MSChannelStartTimer:") + kGroup);
  return std::dynamic_pointer_cast<MSChannelUnitDefault>(
      group->addChannelUnitWithConfiguration(std::make_shared<MSChannelUnitConfiguration>(kGroup, 1, 3, 50, 3)));
}

struct KillPoint {
  int compaction;    // the n-th compaction of the child
  std::string step;  // where in it
  int copied = 1;    // for "copied": after this many entries
};

// The child: enqueues logs from `first` on, noting in `accepted` how many enqueues returned,
// until it kills itself at `point`. Exits 3 when it never reached it.
[[noreturn]] void enqueueInChild(const std::string& database, long first, const KillPoint& point,
                                 std::atomic<long>* accepted) {
  MSChannelJournal::setCompactionAllowanceForTesting(4096);
  std::atomic<int> compaction{0};
  std::atomic<int> copied{0};
  MSChannelJournal::setCompactionObserverForTesting([&](std::string_view step) {
    if (step == "opened") {
      ++compaction;
      copied = 0;
    }
    // The first compaction from the n-th on that reaches the step (one with fewer unsettled
    // entries than `copied` never does).
    if (compaction < point.compaction) return;
    if (step == "copied" && ++copied != point.copied) return;
    if (step == point.step) ::kill(::getpid(), SIGKILL);
  });
  vx::devservice::DevService service;
  if (!service.start().ok()) std::_Exit(2);
  service.setFault("/logs", Fault::withStatus(503));
  auto storage = std::make_shared<MSLogDBStorage>(database);
  auto ingestion = MSHttpIngestion::make<MSZerEvuzevIngestion>(service.baseURL(), vx::UUID::make().uuidString());
  auto group = MSChannelGroupDefault::make(ingestion, storage);
  group->setAppSecret(kChannelTestAppSecret);
  auto unit = addUnit(group);
  for (long n = first; n < first + kPerChild; ++n) {
    unit->enqueueItem(numberedLog(n), 1);
    accepted->store(n - first + 1);
    // Now and then the queue catches up, so compactions also run with little unsettled.
    if (n % 97 == 0) group->logsDispatchQueue()->sync([] {});
  }
  group->logsDispatchQueue()->sync([] {});
  std::_Exit(3);
}

TEST(MSChannelJournalCompactionKillTest, AKillAtAnyPointOfACompactionLosesNothingAndSendsNothingTwice) {
  const std::string database = MSTestDatabaseName();
  MSUtility::deleteItemForPathComponent(database);
  fs::create_directories(journalPath(database).parent_path());
  for (const auto& entry : fs::directory_iterator(journalPath(database).parent_path())) {
    if (entry.path().filename().string().rfind(journalPath(database).filename().string(), 0) == 0) {
      fs::remove(entry.path());
    }
  }
  auto* accepted = static_cast<std::atomic<long>*>(
      ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(accepted, MAP_FAILED);

  const unsigned seed = std::random_device()();
  std::mt19937 random(seed);
  const std::vector<std::string> steps = {"opened", "copied", "written", "renamed"};
  std::set<long> expected;  // enqueues that returned
  std::set<long> maybe;     // an enqueue under way at a kill
  for (int child = 0; child < kChildren; ++child) {
    // Every step at least twice, the rest at random.
    const KillPoint point{std::uniform_int_distribution<int>(1, 12)(random), steps[child % steps.size()],
                          std::uniform_int_distribution<int>(1, 4)(random)};
    const long first = child * kPerChild;
    accepted->store(0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) enqueueInChild(database, first, point, accepted);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "status " << status << " at compaction " << point.compaction << " step " << point.step << " (seed " << seed
        << ")";
    const long returned = accepted->load();
    for (long n = first; n < first + returned; ++n) expected.insert(n);
    maybe.insert(first + returned);
  }
  ::munmap(accepted, sizeof(std::atomic<long>));

  // The next start, with the service taking logs again.
  vx::devservice::DevService service;
  ASSERT_TRUE(service.start().ok());
  auto storage = std::make_shared<MSLogDBStorage>(database);
  auto ingestion = MSHttpIngestion::make<MSZerEvuzevIngestion>(service.baseURL(), vx::UUID::make().uuidString());
  auto group = MSChannelGroupDefault::make(ingestion, storage);
  group->setAppSecret(kChannelTestAppSecret);
  auto unit = addUnit(group);
  const auto allSent = [&] {
    std::size_t stored = 1;
    std::size_t pending = 1;
    group->logsDispatchQueue()->sync([&] {
      stored = storage->countLogs();
      pending = unit->pendingBatchIds().size();
    });
    return stored == 0 && pending == 0;
  };
  EXPECT_TRUE(eventually(allSent, std::chrono::seconds(120))) << "seed " << seed;

  std::map<long, int> received;
  for (const auto& sid : receivedSids(service)) ++received[std::stol(sid.substr(2))];
  std::size_t lost = 0;
  std::size_t twice = 0;
  std::size_t unknown = 0;
  for (const long n : expected) {
    const auto found = received.find(n);
    if (found == received.end()) ++lost;
  }
  for (const auto& [n, count] : received) {
    if (count > 1) ++twice;
    if (expected.count(n) == 0 && maybe.count(n) == 0) ++unknown;
  }
  std::printf("%zu log(s) enqueued before %d kills in compactions, %zu received: %zu lost, %zu twice\n",
              expected.size(), kChildren, received.size(), lost, twice);
  EXPECT_GT(expected.size(), 0u);
  EXPECT_EQ(lost, 0u) << "seed " << seed;
  EXPECT_EQ(twice, 0u) << "seed " << seed;
  EXPECT_EQ(unknown, 0u) << "seed " << seed;
  EXPECT_FALSE(fs::exists(journalPath(database).string() + ".compact")) << "a compaction's leftover stays";
  unit->setEnabled(false, false);
  group->logsDispatchQueue()->sync([] {});
}

}  // namespace
