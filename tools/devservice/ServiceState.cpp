#include "tools/devservice/ServiceState.h"

#include "tools/devservice/HTTPText.h"
#include "tools/devservice/PathPatterns.h"
#include "tools/devservice/StreamedReply.h"

#include "platform/foundation/Clock.h"
#include "platform/security/Gzip.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

namespace vx::devservice {
namespace {

// A request body from this size on (as sent or decoded) has the memory it used given back to the
// system after its reply: the allocator would otherwise keep each worker's share of it.
constexpr std::size_t kLargeBodyBytes = 1u << 20;

}  // namespace

DevService::State::State(Options serviceOptions)
    : options(std::move(serviceOptions)),
      bodies(options.maxBodyBytesInFlight),
      log(options.maxLoggedRequests, options.maxLoggedBodyBytes, options.maxLoggedBytes) {}

void DevService::State::addRoute(std::string method, std::string pattern, Handler handler, BodyWork work) {
  std::lock_guard lock(routesMutex);
  routes.erase(std::remove_if(routes.begin(), routes.end(),
                              [&](const Route& r) { return r.method == method && r.pattern == pattern; }),
               routes.end());
  std::regex regex = compilePattern(pattern);
  routes.push_back({std::move(method), std::move(pattern), std::move(regex), std::move(handler), work, ++routesAdded});
}

DevService::State::FoundRoute DevService::State::findRoute(const std::string& method, const std::string& path) {
  FoundRoute found;
  std::lock_guard lock(routesMutex);
  for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
    std::smatch match;
    if (!std::regex_match(path, match, it->regex)) continue;
    found.pathKnown = true;
    const bool methodMatches = it->method == "*" || it->method == method || (method == "HEAD" && it->method == "GET");
    if (!methodMatches) continue;
    for (const auto& part : match) found.matches.push_back(part.str());
    found.handler = it->handler;
    found.work = it->work;
    found.route = it->id;
    break;
  }
  return found;
}

void DevService::State::answer(const FoundRoute& found, const Request& request, Response& response) {
  if (!found.handler) {
    response.setJSON(found.pathKnown ? R"({"error":"method not allowed"})" : R"({"error":"not found"})",
                     found.pathKnown ? 405 : 404);
    return;
  }
  try {
    found.handler(request, response);
  } catch (const std::exception& e) {
    response = Response();
    response.setJSON(nlohmann::json{{"error", e.what()}}.dump(), 500);
  }
}

void DevService::State::logLine(const Request& request, const std::string& outcome) {
  if (!options.logRequests) return;
  const std::string target = request.query.empty() ? request.path : request.path + "?" + request.query;
  std::fprintf(stdout, "%s %s %s %s (%zu bytes in)\n", httpDate(request.receivedAt).c_str(), request.method.c_str(),
               target.c_str(), outcome.c_str(), request.rawBodySize);
  std::fflush(stdout);
}

// Every request comes here, before the server library would read its body: the body is read and
// decoded within the cap, then served. A refused body is answered at once and ends the connection
// (what is left of it would otherwise be taken for the next request).
void DevService::State::receive(const httplib::Request& in, httplib::Response& out) {
  CappedConnection* connection = Transport::currentConnection();
  if (connection != nullptr) connection->markRouted();
  std::string raw;
  ReceivedBody body;
  // What the route will do with the body (parse it, keep a copy) is reserved with the body, so
  // what the budget admits is what the requests really hold, however the body is labelled.
  auto hold = std::make_unique<BodyHold>(bodies, workEstimateOf(findRoute(in.method, in.path).work));
  const bool coded = hasContentCoding(in.get_header_value("Content-Encoding"));
  std::optional<Refusal> refusal;
  if (connection == nullptr) {
    refusal = Refusal{500, "no connection"};
  } else {
    refusal = readRequestBody(*connection, in, kMaxRequestBodyBytes, options.maxRequestHeaderBytes, coded, *hold, raw);
  }
  // What a large body used (the body, its decoded layers, a route's work on it) is given back to
  // the system once its reply has been sent, not kept by the allocator for later requests.
  if (connection != nullptr && raw.size() >= kLargeBodyBytes) connection->giveBackMemoryAfterReply();
  if (!refusal) {
    refusal = decodeBody(std::move(raw), in.get_header_value("Content-Encoding"), kMaxRequestBodyBytes, *hold, body);
  }
  // The work on the text as it finally is (reserved already unless the codings were odd).
  if (!refusal && !hold->reserveWorkFor(body.text.size())) refusal = budgetRefusal(*hold);
  if (connection != nullptr && body.text.size() >= kLargeBodyBytes) connection->giveBackMemoryAfterReply();
  if (refusal) {
    if (connection != nullptr) connection->closeAfterReply();
    out.status = refusal->status;
    out.set_header("Connection", "close");
    if (refusal->status == 503) out.set_header("Retry-After", "1");
    out.set_content(nlohmann::json{{"error", refusal->error}}.dump(), "application/json");
    return;
  }
  Transport::Handling handling;
  serve(in, std::move(body), std::move(hold), out);
}

// `hold` is the body's share of the budget: given back once the answer is made, or once it has
// been sent when it is made from the request while it is sent.
void DevService::State::serve(const httplib::Request& in, ReceivedBody body, std::unique_ptr<BodyHold> hold,
                              httplib::Response& out) {
  auto request = std::make_shared<Request>();
  request->method = in.method;
  request->receivedAt = std::chrono::system_clock::now();
  request->remoteAddress = in.remote_addr;
  request->remotePort = in.remote_port;
  const auto question = in.target.find('?');
  request->path = in.path;
  request->query = question == std::string::npos ? std::string() : in.target.substr(question + 1);
  request->queryItems = parseQuery(request->query);
  for (const auto& [name, value] : in.headers) {
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") {
      continue;  // added by the server library, not sent by the client
    }
    request->headers.emplace_back(name, value);
  }
  request->body = std::move(body.text);
  request->rawBodySize = body.rawSize;
  request->bodyWasGzip = body.wasGzip;
  request->bodyError = std::move(body.error);
  // The library would compress replies on its own; this service decides that per route.
  const_cast<httplib::Request&>(in).headers.erase("Accept-Encoding");

  const bool admin = request->path.rfind("/_admin/", 0) == 0;
  // The releases so far are read before the fault is taken: a release that follows a clearing of
  // the faults (as tests do) then either finds this request's hold counted or it found no fault.
  // Read after the take, a release in between would be missed, and the request held for ever.
  const std::uint64_t releasesBeforeTaken = waits.releasesSoFar();
  std::optional<Fault> fault;
  if (!admin) {
    fault = faults.take(*request);
  }
  request->serviceTime = vx::wallNow();
  if (fault && fault->kind == Fault::Kind::skewDate) request->serviceTime += fault->dateSkew;
  // The route is found before the request is logged, so the logged request (captures included)
  // never changes afterwards.
  FoundRoute found = findRoute(request->method, request->path);
  request->pathMatches = found.matches;
  std::shared_ptr<const Request> served = request;
  if (!admin) log.add(served);

  Response response;
  bool waited = false;
  if (fault) {
    switch (fault->kind) {
      case Fault::Kind::delay:
        waits.pause(fault->delay);
        waited = true;
        break;
      case Fault::Kind::hold:
        waits.holdUntilReleased(releasesBeforeTaken);
        waited = true;
        break;
      case Fault::Kind::status:
        response.setJSON(nlohmann::json{{"error", "injected fault"}, {"status", fault->status}}.dump(), fault->status);
        break;
      case Fault::Kind::rateLimit:
        response.setJSON(R"({"error":"rate limited"})", 429);
        response.setHeader("Retry-After", std::to_string(fault->retryAfterSeconds));
        break;
      case Fault::Kind::drop:
        Transport::dropCurrentConnection();
        logLine(*served, "dropped");
        out.status = 500;
        return;
      default:
        break;
    }
  }
  const bool answered = fault && (fault->kind == Fault::Kind::status || fault->kind == Fault::Kind::rateLimit);
  if (!answered) {
    // A route added while the request waited answers it, with its own captures.
    if (waited) {
      FoundRoute now = findRoute(served->method, served->path);
      if (now.route != found.route) {
        auto copy = std::make_shared<Request>(*served);
        copy->pathMatches = now.matches;
        served = copy;
      }
      found = std::move(now);
    }
    answer(found, *served, response);
  }
  if (fault && fault->kind == Fault::Kind::malformed) {
    response = Response();
    response.setJSON(R"({"icons":[{"id":"1","term":"broken)", 200);
  }

  if (response.status < 200 || response.status == 204 || response.status == 304) {
    response.body.clear();  // these statuses carry no body; one would corrupt the connection
  }
  auto date = vx::wallNow();
  if (fault && fault->kind == Fault::Kind::skewDate) date += fault->dateSkew;
  out.status = response.status;
  out.set_header("Date", httpDate(date));
  if (auto type = headerValue(response.headers, "Content-Type")) response.contentType = *type;
  for (const auto& [name, value] : response.headers) {
    if (namesEqual(name, "Content-Type") || namesEqual(name, "Content-Length")) continue;
    out.set_header(name, value);
  }

  if (response.streamedBody) {
    streamReply(served, std::move(hold), response, fault && fault->kind == Fault::Kind::truncate, out);
    logLine(*served,
            std::to_string(response.status) + (fault && fault->kind == Fault::Kind::truncate ? " truncated" : ""));
    return;
  }
  if (fault && fault->kind == Fault::Kind::truncate) {
    const std::size_t full = std::max<std::size_t>(response.body.size(), 2);
    auto body = std::make_shared<std::string>(response.body);
    body->resize(full, ' ');
    out.set_content_provider(full, response.contentType,
                             [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) sink.write(body->data(), body->size() / 2);
                               return false;  // ends the connection short of the announced length
                             });
    logLine(*served, std::to_string(response.status) + " truncated");
    return;
  }
  if (response.gzipIfAccepted && acceptsGzip(*served) && !response.body.empty()) {
    auto compressed = gzipCompress(ByteView(response.body));
    if (compressed) {
      response.body.assign(compressed->begin(), compressed->end());
      out.set_header("Content-Encoding", "gzip");
      out.set_header("Vary", "Accept-Encoding");
    }
  }
  if (response.body.empty() && (response.status < 200 || response.status == 204 || response.status == 304)) {
    logLine(*served, std::to_string(response.status));
    return;
  }
  out.set_content(response.body, response.contentType);
  logLine(*served, std::to_string(response.status));
}

}  // namespace vx::devservice
