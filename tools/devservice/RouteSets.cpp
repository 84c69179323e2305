// The route sets other source files of this folder register (DEVSERVICE_ROUTE_SET), installed in
// every DevService when it is made.
#include "tools/devservice/DevService.h"
#include "tools/devservice/ServiceState.h"

#include <mutex>

namespace vx::devservice {
namespace {

struct RouteSetRegistry {
  std::mutex mutex;
  std::vector<std::pair<std::string, RouteSetInstaller>> sets;
  static RouteSetRegistry& instance() {
    static auto* registry = new RouteSetRegistry();  // outlives static destructors
    return *registry;
  }
};

}  // namespace

bool registerRouteSet(std::string name, RouteSetInstaller installer) {
  auto& registry = RouteSetRegistry::instance();
  std::lock_guard lock(registry.mutex);
  registry.sets.emplace_back(std::move(name), std::move(installer));
  return true;
}

std::vector<std::string> registeredRouteSets() {
  auto& registry = RouteSetRegistry::instance();
  std::lock_guard lock(registry.mutex);
  std::vector<std::string> names;
  for (const auto& set : registry.sets) names.push_back(set.first);
  return names;
}

std::vector<std::pair<std::string, RouteSetInstaller>> routeSetsToInstall() {
  auto& registry = RouteSetRegistry::instance();
  std::lock_guard lock(registry.mutex);
  return registry.sets;
}

}  // namespace vx::devservice
