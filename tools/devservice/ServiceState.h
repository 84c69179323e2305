// What a DevService is made of, and how it serves one request: the routes, the faults, the
// request log, the budget of request bodies and the transport, and the way from a request's head
// to its answer (body read and decoded within its caps, fault met, logged, routed, answered).
#pragma once

#include "tools/devservice/DevService.h"
#include "tools/devservice/Faults.h"
#include "tools/devservice/RequestBody.h"
#include "tools/devservice/RequestLog.h"
#include "tools/devservice/Transport.h"

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

namespace vx::devservice {

struct DevService::State {
  explicit State(Options serviceOptions);

  struct Route {
    std::string method;
    std::string pattern;
    std::regex regex;
    Handler handler;
    BodyWork work = BodyWork::none;
    std::uint64_t id = 0;
  };
  // The route for a request, and the captures of its pattern.
  struct FoundRoute {
    Handler handler;
    BodyWork work = BodyWork::none;
    std::uint64_t route = 0;  // which route (0: none)
    bool pathKnown = false;
    std::vector<std::string> matches;
  };

  const Options options;
  BodyBudget bodies;
  RequestLog log;
  FaultTable faults;
  FaultWaits waits;
  std::unique_ptr<Transport> transport;  // while started
  std::atomic<int> port{0};
  std::atomic<bool> running{false};

  mutable std::mutex routesMutex;
  std::vector<Route> routes;
  std::uint64_t routesAdded = 0;

  void addRoute(std::string method, std::string pattern, Handler handler, BodyWork work);
  FoundRoute findRoute(const std::string& method, const std::string& path);
  static void answer(const FoundRoute& found, const Request& request, Response& response);
  void logLine(const Request& request, const std::string& outcome);

  // Every request comes here, before the server library would read its body.
  void receive(const httplib::Request& in, httplib::Response& out);
  void serve(const httplib::Request& in, ReceivedBody body, std::unique_ptr<BodyHold> hold, httplib::Response& out);
};

// The generic routes every service has (CoreRoutes.cpp), installed before the registered sets.
void installCoreRoutes(DevService& service);

// The registered route sets, in the order they were registered (RouteSets.cpp).
std::vector<std::pair<std::string, RouteSetInstaller>> routeSetsToInstall();

}  // namespace vx::devservice
