// The breadcrumb tracker with a real client, class-name sanitising, and the swizzle registry's
// modes and inherited-method lookups.
#include "reporting/error-client/PloverBreadcrumbTracker.h"

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Value.h"
#include "reporting/error-client/PloverClient.h"
#include "reporting/error-client/PloverEvent.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <string>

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

  // Each breadcrumb as the store keeps it (and as events carry it), found by its category.
  const auto crumbs = vx::Value(client->breadcrumbs()->serialize()).toJson()["breadcrumbs"];
  ASSERT_EQ(crumbs.size(), 3u) << crumbs.dump();
  struct Expected {
    const char* category;
    const char* type;
    const char* message;
    nlohmann::json data;  // null: no "data" key
  } expected[] = {
      {"started", "debug", "Breadcrumb Tracking", nullptr},
      {"app.lifecycle", "navigation", "applicationDidBecomeActive", nullptr},
      {"ui.lifecycle", "navigation", "viewDidAppear", {{"controller", "SearchViewController"}}},
  };
  for (const auto& want : expected) {
    SCOPED_TRACE(want.category);
    const auto found = std::find_if(crumbs.begin(), crumbs.end(), [&](const nlohmann::json& crumb) {
      return crumb.value("category", "") == want.category;
    });
    ASSERT_NE(found, crumbs.end()) << crumbs.dump();
    const nlohmann::json& crumb = *found;
    EXPECT_EQ(crumb.value("level", ""), "info");
    EXPECT_EQ(crumb.value("type", ""), want.type);
    EXPECT_EQ(crumb.value("message", ""), want.message);
    if (want.data.is_null()) {
      EXPECT_FALSE(crumb.contains("data")) << crumb.dump();
    } else {
      EXPECT_EQ(crumb.value("data", nlohmann::json()), want.data);
    }
    EXPECT_TRUE(plover_fromIso8601String(crumb.value("timestamp", "")).has_value()) << crumb.dump();
    std::set<std::string> keys;
    for (const auto& item : crumb.items()) keys.insert(item.key());
    std::set<std::string> wantKeys{"level", "timestamp", "category", "type", "message"};
    if (!want.data.is_null()) wantKeys.insert("data");
    EXPECT_EQ(keys, wantKeys);
  }

  client->breadcrumbs()->clear();
  PloverClient::setSharedClient(nullptr);
  tracker.start();  // no shared client: nothing to add to, nothing fails
  tracker.applicationEvent("applicationWillTerminate");
  EXPECT_EQ(client->breadcrumbs()->count(), 0u);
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
