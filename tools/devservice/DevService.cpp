// The facade: a DevService made of its state (ServiceState.h), started and stopped with its
// transport, and the calls tests make on it.
#include "tools/devservice/DevService.h"

#include "tools/devservice/HTTPText.h"
#include "tools/devservice/PathPatterns.h"
#include "tools/devservice/ServiceState.h"

#ifndef VX_DEVSERVICE_DATA_DIR
// The build may define this path beforehand; defaultDataDirectory returns it, and completed()
// falls back to it when Options leave dataDirectory empty.
#define VX_DEVSERVICE_DATA_DIR "tools/devservice/data"
#endif

namespace vx::devservice {

// Names are compared with namesEqual, so the lookup ignores case; when a header repeats, only its
// first value is returned.
std::optional<std::string> headerValue(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (namesEqual(key, name)) return value;
  }
  return std::nullopt;
}

// Unlike header lookup, query names match exactly, case included; a repeated item yields its first
// decoded value.
std::optional<std::string> Request::queryValue(std::string_view name) const {
  for (const auto& [key, value] : queryItems) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// The first header whose name matches ignoring case gets the new value in place, keeping its
// position and its stored spelling; later duplicates are left as they are. With no match, the pair
// is appended.
void Response::setHeader(std::string name, std::string value) {
  for (auto& [key, existing] : headers) {
    if (namesEqual(key, name)) {
      existing = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::filesystem::path defaultDataDirectory() { return VX_DEVSERVICE_DATA_DIR; }

namespace {

// Zero counts become 1, so the transport always has at least one worker and each address may hold
// at least one connection.
DevService::Options completed(DevService::Options options) {
  if (options.dataDirectory.empty()) options.dataDirectory = defaultDataDirectory();
  if (options.threads == 0) options.threads = 1;
  if (options.maxConnectionsPerAddress == 0) options.maxConnectionsPerAddress = 1;
  return options;
}

}  // namespace

DevService::DevService() : DevService(Options{}) {}

// State is built before any route is added, since addRoute writes into it. Core routes go in
// first, so a registered set with the same method and pattern replaces a core route.
DevService::DevService(Options options) : state_(std::make_unique<State>(completed(std::move(options)))) {
  installCoreRoutes(*this);
  for (auto& [name, install] : routeSetsToInstall()) install(*this);
}

DevService::~DevService() { stop(); }

// A second start while serving binds nothing new and returns the current port.
Result<int> DevService::start() {
  if (state_->transport) return state_->port.load();
  // stop() stops the waits, so they are reset before a new transport serves requests again.
  state_->waits.reset();
  TransportOptions transport;
  transport.host = state_->options.host;
  transport.port = state_->options.port;
  transport.threads = state_->options.threads;
  transport.maxConnectionsPerAddress = state_->options.maxConnectionsPerAddress;
  transport.requestDeadline = state_->options.requestDeadline;
  transport.writeTimeout = state_->options.writeTimeout;
  transport.maxRequestHeaderBytes = state_->options.maxRequestHeaderBytes;
  // The handler holds a raw State pointer; it stays valid because the destructor runs stop(),
  // ending the transport before state_ is destroyed.
  State* state = state_.get();
  // Every request, whatever its method, is taken before the library would read its body.
  auto started = std::make_unique<Transport>(
      transport, [state](const httplib::Request& in, httplib::Response& out) { state->receive(in, out); });
  auto port = started->start();
  // On failure no transport is stored, so a later start() tries again.
  if (!port) return port.error();
  state_->port = *port;
  state_->transport = std::move(started);
  state_->running = true;
  return *port;
}

// Returns at once when never started or already stopped, which makes repeated calls and the
// destructor's call harmless.
void DevService::stop() {
  if (!state_->transport) return;
  // Delayed and held requests go on at once, so their workers can end.
  state_->waits.stop();
  state_->transport->stop();
  // running is cleared before the transport is released, because openConnections checks isRunning
  // before reaching the transport.
  state_->running = false;
  state_->transport.reset();
}

bool DevService::isRunning() const { return state_->running.load(); }
int DevService::port() const { return state_->port.load(); }
std::string DevService::baseURL() const { return "http://" + state_->options.host + ":" + std::to_string(port()); }
std::string DevService::url(std::string_view path) const { return baseURL() + std::string(path); }
const std::filesystem::path& DevService::dataDirectory() const { return state_->options.dataDirectory; }
const DevService::Options& DevService::options() const { return state_->options; }
// 0 while stopped, since no transport exists then.
std::size_t DevService::openConnections() const { return isRunning() ? state_->transport->openConnections() : 0; }

DevService::BodyBudgetFigures DevService::bodyBudget() const {
  return {state_->bodies.held(), state_->bodies.peak(), state_->bodies.limit(), state_->bodies.refused()};
}

void DevService::addRoute(std::string method, std::string pattern, Handler handler) {
  addRoute(std::move(method), std::move(pattern), BodyWork::none, std::move(handler));
}

void DevService::addRoute(std::string method, std::string pattern, BodyWork work, Handler handler) {
  state_->addRoute(std::move(method), std::move(pattern), std::move(handler), work);
}

std::vector<Request> DevService::requestLog() const { return state_->log.copies(); }

// The pattern is compiled on every call, and an invalid one stops the program.
std::vector<Request> DevService::requests(std::string_view pathPattern) const {
  return state_->log.copiesMatching(compilePattern(std::string(pathPattern)));
}

std::vector<std::shared_ptr<const Request>> DevService::loggedRequests() const { return state_->log.entries(); }

void DevService::clearRequestLog() { state_->log.clear(); }

bool DevService::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  return state_->log.waitFor(count, timeout);
}

void DevService::setFault(std::string pathPattern, Fault fault, std::string method) {
  state_->faults.set(std::move(pathPattern), fault, std::move(method));
}

void DevService::clearFaults() { state_->faults.clear(); }

void DevService::releaseHeldRequests() { state_->waits.release(); }

}  // namespace vx::devservice
