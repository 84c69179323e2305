// The breadcrumb tracker with a real client, class-name sanitising, and the swizzle registry's
// modes and inherited-method lookups.
#include "reporting/error-client/PloverBreadcrumbTracker.h"

#include "platform/foundation/DispatchQueue.h"
#include "reporting/error-client/PloverClient.h"

#include <gtest/gtest.h>

namespace {

TEST(PloverBreadcrumbTrackerTest, StartAndShellEventsAddBreadcrumbsToTheSharedClient) {
  vx::DispatchQueue::adoptMainThread();
  auto client = PloverClient::makeWithDsn("http://pub:sec@127.0.0.1:9/42");
  ASSERT_NE(client, nullptr);
  PloverClient::setSharedClient(client);
  client->breadcrumbs()->clear();
  PloverBreadcrumbTracker tracker;
  tracker.start();
  tracker.applicationEvent("applicationDidBecomeActive");
  tracker.viewDidAppear("Vexelworks.SearchViewController");
  EXPECT_EQ(client->breadcrumbs()->count(), 3u);
  client->breadcrumbs()->clear();
  PloverClient::setSharedClient(nullptr);
  tracker.start();  // no shared client: nothing to add to, nothing fails
}

TEST(PloverBreadcrumbTrackerTest, SanitizeViewControllerNameTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Vexelworks.SearchViewController", "SearchViewController"},
      {"<App.Outer.Inner: 0x1234>", "App.Outer.Inner"},
      {"PlainName", "PlainName"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PloverBreadcrumbTracker::sanitizeViewControllerName(c.in), c.out) << c.in;
}

TEST(PloverSwizzleTest, ModesAndInheritedLookups) {
  std::string calls;
  auto base = std::make_shared<PloverSwizzleClass>();
  base->name = "Base";
  base->methods["viewDidAppear"] = [&] { calls += "base;"; };
  auto derived = std::make_shared<PloverSwizzleClass>();
  derived->name = "Derived";
  derived->superclass = base;
  static const int key = 0;

  auto wrap = [&](const char* tag) {
    return [&calls, tag](const PloverSwizzleInfo& info) -> PloverImp {
      return [&calls, tag, info] {
        calls += tag;
        if (auto original = info.getOriginalImplementation()) original();
      };
    };
  };
  // Derived only inherits the method: the original resolves to Base's at call time.
  ASSERT_TRUE(PloverSwizzle::swizzleInstanceMethod("viewDidAppear", derived, wrap("d;"),
                                                   PloverSwizzleMode::oncePerClass, &key));
  base->methods["viewDidAppear"] = [&] { calls += "base2;"; };
  PloverSwizzle::lookup(derived, "viewDidAppear")();
  EXPECT_EQ(calls, "d;base2;");

  EXPECT_FALSE(PloverSwizzle::swizzleInstanceMethod("viewDidAppear", derived, wrap("x;"),
                                                    PloverSwizzleMode::oncePerClass, &key));
  ASSERT_TRUE(
      PloverSwizzle::swizzleInstanceMethod("viewDidAppear", base, wrap("b;"), PloverSwizzleMode::oncePerClass, &key));
  auto grandchild = std::make_shared<PloverSwizzleClass>();
  grandchild->superclass = derived;
  EXPECT_FALSE(PloverSwizzle::swizzleInstanceMethod("viewDidAppear", grandchild, wrap("g;"),
                                                    PloverSwizzleMode::oncePerClassAndSuperclasses, &key));
  EXPECT_TRUE(
      PloverSwizzle::swizzleInstanceMethod("viewDidAppear", grandchild, wrap("g;"), PloverSwizzleMode::always, &key));
  calls.clear();
  PloverSwizzle::lookup(grandchild, "viewDidAppear")();
  EXPECT_EQ(calls, "g;d;b;base2;");
}

}  // namespace
