/*
 * Tests the reachability rules and the Linux watcher built on them. The pure functions come first:
 * flags to a network status, route state to flags, the IPv4 and IPv6 route tables to a default
 * interface, and sysfs text to a link state, which is also compared with the kernel's own flags
 * for this machine's interfaces. The watcher tests run LinuxReachability in polling mode over fake
 * /proc and /sys files and collect the status each posted notification carries. They check that it
 * posts once on start and once per change, posts nothing after stop, and copes with an observer
 * that stops it or drops its last reference from inside a notification. The fake watcher and the
 * factory hook come last.
 */
#include "platform/net/Reachability.h"
#include "support/FakeReachability.h"
#include "support/FakeNetworkFiles.h"
#include "support/Eventually.h"
#include "platform/net/ReachabilityLinux.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vx {
namespace {

using namespace std::chrono_literals;

TEST(NetworkStatusForFlags, FollowsTheFlagRule) {
  struct Case {
    ReachabilityFlags flags;
    NetworkStatus expected;
  };
  // Read from the rows: a status needs the reachable bit. Connection-required blocks it unless
  // on-demand or on-traffic connection may open it, and intervention-required blocks that again.
  // The WWAN bit gives cellular only together with the reachable bit.
  const Case cases[] = {
      {0, NetworkStatus::notReachable},
      {kReachabilityConnectionRequired, NetworkStatus::notReachable},
      {kReachabilityReachable, NetworkStatus::reachableViaWiFi},
      {kReachabilityReachable | kReachabilityIsDirect, NetworkStatus::reachableViaWiFi},
      {kReachabilityReachable | kReachabilityConnectionRequired, NetworkStatus::notReachable},
      {kReachabilityReachable | kReachabilityConnectionRequired | kReachabilityConnectionOnDemand,
       NetworkStatus::reachableViaWiFi},
      {kReachabilityReachable | kReachabilityConnectionRequired | kReachabilityConnectionOnTraffic,
       NetworkStatus::reachableViaWiFi},
      {kReachabilityReachable | kReachabilityConnectionRequired | kReachabilityConnectionOnTraffic |
           kReachabilityInterventionRequired,
       NetworkStatus::notReachable},
      {kReachabilityReachable | kReachabilityIsWWAN, NetworkStatus::reachableViaWWAN},
      {kReachabilityIsWWAN, NetworkStatus::notReachable},
  };
  for (const auto& c : cases) {
    // The hex flags printed with a failure identify the row that failed.
    EXPECT_EQ(networkStatusForFlags(c.flags), c.expected) << std::hex << c.flags;
  }
  // The raw bit values other code relies on.
  EXPECT_EQ(kReachabilityReachable, 2u);
  EXPECT_EQ(kReachabilityConnectionRequired, 4u);
  EXPECT_EQ(kReachabilityConnectionOnTraffic, 8u);
  EXPECT_EQ(kReachabilityInterventionRequired, 0x10u);
  EXPECT_EQ(kReachabilityConnectionOnDemand, 0x20u);
}

TEST(FlagsForRouteState, NeedsAnUpDefaultRoute) {
  // Read from the rows: the first field alone gives no flags, and the second must also be set for
  // a route to count. The third makes the result cellular, and the fourth, marked loopback only,
  // cancels it.
  EXPECT_EQ(flagsForRouteState({}), 0u);
  EXPECT_EQ(flagsForRouteState({true, false, false, false}), 0u);
  EXPECT_EQ(flagsForRouteState({true, true, false, true}), 0u) << "loopback only";
  EXPECT_EQ(networkStatusForFlags(flagsForRouteState({true, true, false, false})), NetworkStatus::reachableViaWiFi);
  EXPECT_EQ(networkStatusForFlags(flagsForRouteState({true, true, true, false})), NetworkStatus::reachableViaWWAN);
}

// The header line of /proc/net/route, which the parser must skip before the data rows.
constexpr const char* kRouteHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(RouteTables, FindsTheDefaultRoute) {
  // One subnet route on eth0 (its destination and mask are not zero, so it is no default), then
  // two default routes with all-zero destination and mask. The eth0 default route has metric 100
  // and the wlan0 one has 600.
  const std::string table = std::string(kRouteHeader) +
                            "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                            "wlan0\t00000000\t0100A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                            "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  EXPECT_EQ(ipv4DefaultRouteInterface(table), "eth0") << "lowest metric wins";
  // With only the subnet route there is no default route, so no interface is returned.
  EXPECT_FALSE(ipv4DefaultRouteInterface(std::string(kRouteHeader) +
                                         "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"));
  EXPECT_FALSE(ipv4DefaultRouteInterface(""));
  // Text without the expected columns gives no interface rather than an error.
  EXPECT_FALSE(ipv4DefaultRouteInterface("garbage\nmore garbage 1 2\n"));
  // A route that is not up does not count.
  EXPECT_FALSE(ipv4DefaultRouteInterface(std::string(kRouteHeader) +
                                         "eth0\t00000000\t0100A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"));

  // Rows in /proc/net/ipv6_route form are destination, prefix length, source, prefix length, next
  // hop, then metric, reference count, use count, flags and device. The lo row has all-zero
  // addresses, and the wwan0 row has a next hop.
  const std::string zeros(32, '0');
  const std::string v6 = zeros + " 00 " + zeros + " 00 " + zeros + " ffffffff 00000001 00000000 00200200       lo\n" +
                         zeros + " 00 " + zeros +
                         " 00 fe800000000000000000000000000001 00000400 00000001 00000000 00450003 wwan0\n";
  EXPECT_EQ(ipv6DefaultRouteInterface(v6), "wwan0");
  // A lo row on its own never yields a default interface.
  EXPECT_FALSE(ipv6DefaultRouteInterface(zeros + " 00 " + zeros + " 00 " + zeros +
                                         " ffffffff 00000001 00000000 00200200       lo\n"));
}

TEST(InterfaceLinkState, ReadsTheStateSysfsReports) {
  // The raw contents of the flags, operstate and carrier files of one interface, and the link
  // state expected from them.
  struct Case {
    const char* flags;
    const char* operstate;
    const char* carrier;
    bool up;
    bool loopback;
  };
  // Values as sysfs holds them ("carrier" cannot be read while the interface is down: empty).
  const Case cases[] = {
      {"0x1003\n", "up\n", "1\n", true, false},        // wired, link up
      {"0x1003\n", "down\n", "0\n", false, false},     // up, cable out
      {"0x1003\n", "dormant\n", "1\n", false, false},  // Wi-Fi not yet associated
      {"0x1003\n", "lowerlayerdown\n", "0\n", false, false},
      {"0x1002\n", "down\n", "", false, false},    // administratively down
      {"0x82\n", "down\n", "", false, false},      // ifb, never brought up
      {"0x9\n", "unknown\n", "1\n", true, true},   // loopback
      {"0x10d1\n", "unknown\n", "", true, false},  // tunnel without link detection
      {"0x1003\n", "", "1\n", true, false},        // no operstate: carrier decides
      {"0x1003\n", "", "0\n", false, false},
      {"", "up\n", "1\n", false, false},  // flags unreadable
      {"0xzz\n", "up\n", "1\n", false, false},
      {"0x1043\n", "down\n", "0\n", false, false},  // a RUNNING bit alone decides nothing
  };
  for (const auto& c : cases) {
    // Traced from the rows: with the up bit (0x1) set, operstate decides: "up" or "unknown" means
    // up, and down, dormant and lowerlayerdown mean not up. An empty operstate hands the decision
    // to carrier. Without the up bit, or with flags that are empty or not hex, the result is down
    // whatever the other files say. The 0x8 bit marks loopback.
    const auto link = interfaceLinkState(c.flags, c.operstate, c.carrier);
    EXPECT_EQ(link.up, c.up) << c.flags << " " << c.operstate << " " << c.carrier;
    EXPECT_EQ(link.loopback, c.loopback) << c.flags;
  }
}

// This machine's interfaces: the sysfs reading agrees with the flags the kernel reports through
// SIOCGIFFLAGS, where IFF_RUNNING does show.
TEST(InterfaceLinkState, AgreesWithTheKernelsFlagsOnThisMachine) {
  // The datagram socket is only a handle for the SIOCGIFFLAGS ioctl; nothing is sent through it.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
    const std::string name = entry.path().filename().string();
    // The copy into ifr_name takes the name plus its NUL, so only names shorter than IFNAMSIZ fit.
    if (name.size() >= IFNAMSIZ) continue;
    ifreq request{};
    std::memcpy(request.ifr_name, name.c_str(), name.size() + 1);
    // An interface that vanished after listing, or that refuses the ioctl, is skipped rather than
    // failed.
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) continue;
    // Reads the first line of one sysfs file. A file that cannot be read gives an empty string,
    // the same empty input the unit rows use.
    const auto read = [&](const char* file) {
      std::ifstream in(entry.path() / file);
      std::string text;
      std::getline(in, text);
      return text;
    };
    const auto link = interfaceLinkState(read("flags"), read("operstate"), read("carrier"));
    // The kernel counts an interface as up only with both IFF_UP and IFF_RUNNING. RUNNING is the
    // bit sysfs flags never show, which the sysfs reading has to make up for.
    const bool running = (request.ifr_flags & IFF_UP) != 0 && (request.ifr_flags & IFF_RUNNING) != 0;
    EXPECT_EQ(link.up, running) << name << " flags " << std::hex << request.ifr_flags;
    EXPECT_EQ(link.loopback, (request.ifr_flags & IFF_LOOPBACK) != 0) << name;
    ++checked;
  }
  ::close(fd);
  // Without this check the loop would pass with nothing checked when no interface could be
  // queried.
  EXPECT_GT(checked, 0) << "no interface could be read";
}

// A wired and a cellular link that are up (IFF_RUNNING never shows in sysfs), no default route.
class FakeSystem : public vx::test::FakeNetworkFiles {
 public:
  // Both links are up from the start. The fifth argument tags wwan0 with DEVTYPE=wwan in uevent
  // form. The tests below expect status 2 when the default route uses wwan0 and status 1 when it
  // uses eth0.
  FakeSystem() : FakeNetworkFiles("vx-reach") {
    addInterface("eth0", "0x1003", "up", "1");
    addInterface("wwan0", "0x1091", "unknown", "1", "DEVTYPE=wwan\nINTERFACE=wwan0\n");
  }
  void setDefaultRoute(std::optional<std::string> iface) {
    // Writes one default-route row with metric 100 for the given interface. No interface means an
    // empty table, which leaves no default route.
    setRoutes(iface ? *iface + "\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n" : "");
  }
};

// Collects posted notifications.
struct Observed {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> statuses;
  // Waits up to 30 s until at least count statuses have arrived and returns false on timeout. It
  // only counts, so callers compare the values afterwards.
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return statuses.size() >= count; });
  }
};

// A second watcher over the same files with its own centre, polling as often, running while a
// test shows that another one posts nothing more. It has to see two changes, the second made only
// once it has seen the first: its polls of the two lie at least one poll interval apart, so a
// watcher still running has read the files in between and posted one of them (each differs from
// what the files held before). A later positive event, not a pause.
struct Witness {
  explicit Witness(const FakeSystem& system) {
    Reachability::Options options;
    options.center = &center;
    // Polls the same fake files with the same options as the watcher under test, but posts to its
    // own center only.
    reachability = LinuxReachability::make(options, system.options(false));
    token = center.addObserver(kReachabilityChangedNotification, nullptr, nullptr, [this](const Notification& n) {
      std::lock_guard lock(observed.mutex);
      observed.statuses.push_back(n.userInfo["status"].get<int>());
      observed.changed.notify_all();
    });
    // Requires both a successful start and the status posted at start, so the counts in sawChanges
    // begin from that first post.
    started = reachability->startNotifier() && observed.waitFor(1);
  }
  ~Witness() {
    // Stops polling before the observer is unregistered.
    reachability->stopNotifier();
    center.removeObserver(token);
  }
  // True once it has posted `count` changes after the one it posted at start.
  bool sawChanges(std::size_t count) { return observed.waitFor(count + 1); }
  // Makes the first change, waits until it is seen, then the second, and waits for that too.
  bool sawTwoChanges(const std::function<void()>& first, const std::function<void()>& second) {
    first();
    // Without this wait, both changes could fall between two polls and show up as a single change.
    if (!sawChanges(1)) return false;
    second();
    return sawChanges(2);
  }
  std::vector<int> statuses() {
    // Copies under the lock because the watcher's thread may still be appending.
    std::lock_guard lock(observed.mutex);
    return observed.statuses;
  }

  // Members are destroyed in reverse order, so the watcher goes before the observed statuses and
  // the center it posts into.
  NotificationCenter center;
  Observed observed;
  std::shared_ptr<LinuxReachability> reachability;
  NotificationCenter::Token token{};
  bool started = false;
};

// The threads this process runs now.
int threadCount() {
  // The "Threads:" line of /proc/self/status gives this process's thread count; the function
  // returns -1 when no such line is found.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // substr(8) skips the eight characters of "Threads:", and stoi skips the whitespace after
    // them.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(LinuxReachability, PollingNoticesRouteChanges) {
  FakeSystem system;
  NotificationCenter center;
  Observed observed;
  Reachability::Options options;
  options.center = &center;
  auto reachability = LinuxReachability::make(options, system.options(false));
  auto token =
      center.addObserver(kReachabilityChangedNotification, reachability.get(), nullptr, [&](const Notification& n) {
        std::lock_guard lock(observed.mutex);
        observed.statuses.push_back(n.userInfo["status"].get<int>());
        observed.changed.notify_all();
      });
  // Before start, and with no default route in the files, the status is notReachable.
  EXPECT_EQ(reachability->currentStatus(), NetworkStatus::notReachable);
  ASSERT_TRUE(reachability->startNotifier());
  EXPECT_FALSE(reachability->usesNetlink());
  ASSERT_TRUE(observed.waitFor(1));  // posted at once on start

  // Each of these writes changes the status and so adds one post: 1 for the eth0 route, 2 for the
  // wwan0 route, then 0 once wwan0 loses its link.
  system.setDefaultRoute("eth0");
  ASSERT_TRUE(observed.waitFor(2));
  system.setDefaultRoute("wwan0");
  ASSERT_TRUE(observed.waitFor(3));
  system.write("sys/class/net/wwan0/operstate", "down\n");  // link lost
  system.write("sys/class/net/wwan0/carrier", "0\n");
  ASSERT_TRUE(observed.waitFor(4));
  // The witness starts while the watcher under test still runs. Its start post reports the current
  // state, 0, as its first status.
  Witness witness(system);
  ASSERT_TRUE(witness.started);
  // From here on the stopped watcher must post nothing. The two changes the witness sees prove
  // that polls happened which a running watcher would have acted on.
  reachability->stopNotifier();
  ASSERT_TRUE(witness.sawTwoChanges([&] { system.setDefaultRoute("eth0"); },
                                    [&] {
                                      // wwan0 comes back while it is not the default route, then
                                      // becomes it: one change of flags, to cellular.
                                      system.write("sys/class/net/wwan0/operstate", "unknown\n");
                                      system.write("sys/class/net/wwan0/carrier", "1\n");
                                      system.setDefaultRoute("wwan0");
                                    }));
  // 0 at start, 1 for the eth0 route, and 2 once wwan0 is back up and holds the default route.
  EXPECT_EQ(witness.statuses(), (std::vector<int>{0, 1, 2}));
  center.removeObserver(token);

  std::lock_guard lock(observed.mutex);
  // Exactly the four posts made before stop, with none of the witness's later 1 and 2.
  EXPECT_EQ(observed.statuses, (std::vector<int>{0, 1, 2, 0})) << "nothing after stop";
}

TEST(LinuxReachability, ObserverMayReleaseTheWatcherFromANotification) {
  FakeSystem system;
  NotificationCenter center;
  Reachability::Options options;
  options.center = &center;
  std::shared_ptr<LinuxReachability> reachability = LinuxReachability::make(options, system.options(false));
  // Tells whether the watcher has been freed without keeping it alive.
  std::weak_ptr<LinuxReachability> weak = reachability;
  std::mutex mutex;
  // The reference the observer gives up on its second call. The mutex guards it and the call count
  // against the thread that posts.
  std::shared_ptr<LinuxReachability> held = reachability;
  int notifications = 0;
  auto token = center.addObserver(kReachabilityChangedNotification, nullptr, nullptr, [&](const Notification&) {
    std::shared_ptr<LinuxReachability> dropped;
    {
      std::lock_guard lock(mutex);
      // The first call is the post made at start, and the second is the one for the route change.
      if (++notifications == 2) dropped = std::move(held);
    }
    dropped.reset();  // the last reference, on the watcher thread
  });
  // Taken before start, so that the end of the watcher's thread shows as a return to this number.
  const int threadsBefore = threadCount();
  ASSERT_TRUE(reachability->startNotifier());
  // From here on, only held keeps the watcher alive.
  reachability.reset();
  system.setDefaultRoute("eth0");
  EXPECT_TRUE(vx::test::eventually([&weak] { return weak.expired(); }));
  // The watcher thread ends without touching the object (the sanitizer build sees any touch).
  EXPECT_TRUE(vx::test::eventually([threadsBefore] { return threadCount() <= threadsBefore; }));
  // After the wait, the count must be back at exactly the starting number, not merely below it.
  EXPECT_EQ(threadCount(), threadsBefore) << "the watcher thread did not end";
  center.removeObserver(token);
  std::lock_guard lock(mutex);
  // Exactly two calls: once freed, the watcher posts nothing more.
  EXPECT_EQ(notifications, 2);
}

TEST(LinuxReachability, ObserverMayStopFromTheFirstNotification) {
  FakeSystem system;
  NotificationCenter center;
  Reachability::Options options;
  options.center = &center;
  auto reachability = LinuxReachability::make(options, system.options(false));
  int notifications = 0;
  // Calls stopNotifier from inside the watcher's own notification.
  auto token = center.addObserver(kReachabilityChangedNotification, nullptr, nullptr, [&](const Notification&) {
    ++notifications;
    reachability->stopNotifier();
  });
  // The witness starts first and posts to its own center, so none of its posts reach this
  // observer.
  Witness witness(system);
  ASSERT_TRUE(witness.started);
  ASSERT_TRUE(reachability->startNotifier());
  // The watcher would have posted for these route changes had it kept running; the witness sees
  // both, and the observer none.
  ASSERT_TRUE(witness.sawTwoChanges([&] { system.setDefaultRoute("eth0"); }, [&] { system.setDefaultRoute("wwan0"); }));
  EXPECT_EQ(witness.statuses(), (std::vector<int>{0, 1, 2}));
  // Only the start post reached the observer before it stopped the watcher.
  EXPECT_EQ(notifications, 1);
  center.removeObserver(token);
  // It can be started again.
  ASSERT_TRUE(reachability->startNotifier());
  reachability->stopNotifier();
}

TEST(LinuxReachability, SystemWatcherStartsAndStops) {
  NotificationCenter center;
  Observed observed;
  Reachability::Options options;
  options.center = &center;
  // A custom name, used so the observer below listens under it rather than under the default name.
  options.notificationName = "test.reachability";
  auto reachability = Reachability::forInternetConnection(options);
  auto token = center.addObserver("test.reachability", nullptr, nullptr, [&](const Notification& n) {
    std::lock_guard lock(observed.mutex);
    observed.statuses.push_back(n.userInfo["status"].get<int>());
    observed.changed.notify_all();
  });
  ASSERT_TRUE(reachability->startNotifier());
  ASSERT_TRUE(observed.waitFor(1));
  {
    std::lock_guard lock(observed.mutex);
    // The real routes on this machine are unknown, so the test only checks that the start post
    // matches currentStatus.
    EXPECT_EQ(observed.statuses[0], static_cast<int>(reachability->currentStatus()));
  }
  // Without a factory hook set, the internet-connection watcher is the Linux one, which is what
  // the cast checks.
  auto* system = dynamic_cast<LinuxReachability*>(reachability.get());
  ASSERT_NE(system, nullptr);
  // currentFlags must follow the same rule that flagsForRouteState applies to the route state read
  // from the files.
  EXPECT_EQ(reachability->currentFlags(), flagsForRouteState(system->readRouteState()));
  reachability->stopNotifier();
  // A second stop is accepted and does nothing.
  reachability->stopNotifier();
  center.removeObserver(token);
}

TEST(FakeReachability, PostsChangesWhileNotifying) {
  NotificationCenter center;
  Reachability::Options options;
  options.center = &center;
  // Starts with the reachable bit alone, which is status 1 by the flag rule.
  auto fake = FakeReachability::make(kReachabilityReachable, options);
  std::vector<int> statuses;
  center.addObserver(kReachabilityChangedNotification, fake.get(), nullptr,
                     [&](const Notification& n) { statuses.push_back(n.userInfo["status"].get<int>()); });
  fake->setStatus(NetworkStatus::notReachable);  // not notifying yet
  EXPECT_TRUE(statuses.empty());
  EXPECT_EQ(fake->currentStatus(), NetworkStatus::notReachable);
  // Starting posts the current status, 0, at once.
  fake->startNotifier();
  fake->setStatus(NetworkStatus::reachableViaWWAN);
  fake->setStatus(NetworkStatus::reachableViaWWAN);  // no change, no post
  // Reachable plus connection-required is notReachable by the flag rule, so this posts 0.
  fake->setFlags(kReachabilityReachable | kReachabilityConnectionRequired);
  fake->stopNotifier();
  // After stop, the status changes without a post.
  fake->setStatus(NetworkStatus::reachableViaWiFi);
  EXPECT_EQ(statuses, (std::vector<int>{0, 2, 0}));
  // After setStatus(reachableViaWiFi), the connection-required bit set earlier no longer shows.
  EXPECT_TRUE(fake->connectionRequired() == false);
}

TEST(FakeReachability, FactoryHookReplacesTheSystemWatcher) {
  auto fake = FakeReachability::make(0);
  // The hook ignores the options and returns the same fake on every call.
  Reachability::setInternetConnectionFactoryForTesting(
      [fake](Reachability::Options) -> std::shared_ptr<Reachability> { return fake; });
  EXPECT_EQ(Reachability::forInternetConnection().get(), fake.get());
  // Clearing the hook brings back the system watcher, which is a different object.
  Reachability::setInternetConnectionFactoryForTesting(nullptr);
  EXPECT_NE(Reachability::forInternetConnection().get(), fake.get());
}

}  // namespace
}  // namespace vx
