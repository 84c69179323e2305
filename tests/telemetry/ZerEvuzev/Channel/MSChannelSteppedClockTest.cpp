// A wall clock stepped back while the store is at its size limit: logs tracked while the clock was
// an hour or 30 days ahead, then as many tracked once it was set right, all stored by a paused
// unit into a 64 KiB store. Once the unit resumes, the local service receives exactly the newest
// logs the store had room for, each once: the clock's error pushes none of them out.
#include "ChannelTestSupport.h"

#include <cstdio>

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kLimit = 64 * 1024;
constexpr long kEach = 300;  // logs tracked with the clock ahead, then as many after it was set right

struct SteppedClock {
  const char* name;
  std::chrono::hours ahead;
};

class MSChannelSteppedClockTest : public ChannelFixture, public testing::WithParamInterface<SteppedClock> {};

TEST_P(MSChannelSteppedClockTest, TheNewestTrackedAreDeliveredEachOnce) {
  onQueue([&] { storage->setMaxStorageSize(kLimit, nullptr); });
  auto unit = addUnit(3, 50, 3, "clock");
  auto holder = std::make_shared<int>(0);
  unit->pauseWithIdentifyingObject(holder);  // stored, not sent, as while the network is away

  // Tracked by a clock ahead (the logs take its time), then by the same clock stepped back.
  vx::Scheduler::setCurrent(std::make_shared<vx::VirtualScheduler>(vx::WallClock::now() + GetParam().ahead));
  enqueue(unit, 0, kEach);
  auto setRight = std::make_shared<vx::VirtualScheduler>(vx::WallClock::now());
  vx::Scheduler::setCurrent(setRight);
  enqueue(unit, kEach, kEach);
  const std::size_t room = storedCount();
  ASSERT_GT(room, 20u);
  ASSERT_LT(room, static_cast<std::size_t>(kEach)) << "the store is at its limit";

  unit->resumeWithIdentifyingObject(holder);
  // Full batches go at once; the last one when its flush interval has passed on the clock.
  ASSERT_TRUE(eventually([&] {
    setRight->advance(3s);
    return storedCount() == 0 && receivedSids(service).size() >= room;
  }));
  std::map<std::string, int> received;
  for (const auto& sid : receivedSids(service)) ++received[sid];
  std::size_t newest = 0;
  std::size_t twice = 0;
  for (long n = 2 * kEach - static_cast<long>(room); n < 2 * kEach; ++n) {
    const auto found = received.find("n-" + std::to_string(n));
    if (found == received.end()) continue;
    ++newest;
    if (found->second != 1) ++twice;
  }
  std::printf(
      "clock %lld h ahead, then stepped back: %zu of the newest %zu tracked logs delivered, %zu twice, "
      "%zu logs delivered in all (of %ld tracked)\n",
      static_cast<long long>(GetParam().ahead.count()), newest, room, twice, received.size(), 2 * kEach);
  EXPECT_EQ(newest, room) << "0 lost among the newest that fit";
  EXPECT_EQ(twice, 0u);
  EXPECT_EQ(received.size(), room) << "nothing older than them";
  vx::Scheduler::setCurrent(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, MSChannelSteppedClockTest,
                         ::testing::Values(SteppedClock{"AnHourAhead", 1h}, SteppedClock{"ThirtyDaysAhead", 24h * 30}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
