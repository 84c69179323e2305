// The generic routes every service has: health, echo, status, bytes, response headers, the data
// folder's files, and the admin calls (faults, the request log, releasing held requests).
#include "tools/devservice/DevService.h"
#include "tools/devservice/JSONStream.h"
#include "tools/devservice/PathPatterns.h"
#include "tools/devservice/ServiceState.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace vx::devservice {
namespace {

// A request as the read-back answers show it, without its body.
nlohmann::json requestJSONWithoutBody(const Request& request) {
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [name, value] : request.headers) headers.push_back({name, value});
  nlohmann::json query = nlohmann::json::array();
  for (const auto& [name, value] : request.queryItems) query.push_back({name, value});
  return {{"method", request.method},
          {"path", request.path},
          {"query", request.query},
          {"queryItems", query},
          {"headers", headers},
          {"bodyWasGzip", request.bodyWasGzip},
          {"rawBodySize", request.rawBodySize}};
}

// Adds the request as a JSON object, its fields in the order a dump sorts them ("body" first),
// the body escaped as it is sent and the rest made again when needed; `owner` keeps it alive.
void addRequest(JSONStream& stream, std::shared_ptr<const void> owner, const Request& request) {
  stream.addText(R"({"body":)");
  stream.addString(owner, request.body);
  stream.addMadeText([owner, &request] {
    const std::string rest = dumpForReading(requestJSONWithoutBody(request));
    return "," + rest.substr(1);
  });
}

std::string contentTypeFor(const std::filesystem::path& path) {
  const auto ext = path.extension().string();
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".json") return "application/json";
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".png") return "image/png";
  return "application/octet-stream";
}

}  // namespace

void installCoreRoutes(DevService& service) {
  service.addRoute("GET", "/health",
                   [](const Request&, Response& response) { response.setJSON(R"({"status":"ok"})"); });

  // Answers with what arrived, as JSON.
  // Streamed from the request itself (which lives until the reply is sent): a large body is never
  // held again as escaped text.
  service.addRoute("*", "/echo(/.*)?", [](const Request& request, Response& response) {
    auto stream = std::make_shared<JSONStream>();
    addRequest(*stream, nullptr, request);
    JSONStream::reply(response, std::move(stream));
    response.gzipIfAccepted = true;
  });

  // Any status, e.g. /status/503.
  service.addRoute("*", "/status/([0-9]{3})", [](const Request& request, Response& response) {
    const int status = std::stoi(request.pathMatches.at(1));
    // A final answer needs a code from 200 to 599 (1xx are interim, the rest are not codes).
    if (status < 200 || status > 599) {
      response.setJSON(R"({"error":"status out of range"})", 400);
      return;
    }
    response.setJSON(nlohmann::json{{"status", status}}.dump(), status);
  });

  // N bytes of text, gzipped when accepted; at most 64 MiB.
  // Streamed: many clients asking for large replies hold no copy of them.
  service.addRoute("GET", "/bytes/([0-9]{1,9})", [](const Request& request, Response& response) {
    response.streamedSize = std::min<std::size_t>(std::stoull(request.pathMatches.at(1)), 64u << 20);
    response.streamedBody = [](std::size_t offset, char* out, std::size_t length) {
      for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char>('a' + (offset + i) % 26);
    };
    response.gzipIfAccepted = true;
  });

  // Reply headers taken from the query: /response-headers?X-Name=value
  service.addRoute("GET", "/response-headers", [](const Request& request, Response& response) {
    for (const auto& [name, value] : request.queryItems) response.headers.emplace_back(name, value);
    response.setJSON("{}");
  });

  // Files of the data directory, e.g. /static/icons/anchor.svg.
  service.addRoute("GET", "/static/(.+)", [&service](const Request& request, Response& response) {
    // The path is already decoded; only a relative path that stays under the data folder, once
    // resolved (symbolic links too), is served.
    // A decoded NUL would end the name at the system call ("catalog.json%00.png" would open
    // catalog.json), so a path holding one is refused.
    const std::string& text = request.pathMatches.at(1);
    const std::filesystem::path relative(text);
    bool bad = text.find('\0') != std::string::npos || relative.is_absolute() || relative.has_root_name() ||
               relative.has_root_directory();
    for (const auto& part : relative) bad = bad || part == "..";
    std::error_code ec;
    const auto root = std::filesystem::weakly_canonical(service.dataDirectory(), ec);
    const auto path = ec ? std::filesystem::path() : std::filesystem::weakly_canonical(root / relative, ec);
    if (!bad && !ec) {
      const auto [rootEnd, pathAt] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
      bad = rootEnd != root.end();
    }
    if (bad || ec) {
      response.setJSON(R"({"error":"bad path"})", 400);
      return;
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr || std::filesystem::is_directory(path)) {
      if (file != nullptr) std::fclose(file);
      response.setJSON(R"({"error":"not found"})", 404);
      return;
    }
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) response.body.append(buffer, n);
    std::fclose(file);
    response.contentType = contentTypeFor(path);
    response.gzipIfAccepted = true;
  });

  // --- admin calls (never logged, never faulted) ---
  service.addRoute("POST", "/_admin/faults", BodyWork::json, [&service](const Request& request, Response& response) {
    std::map<std::string, std::string> parameters;
    for (const auto& [name, value] : request.queryItems) parameters[name] = value;
    if (!request.body.empty()) {
      auto json = parseBoundedJSON(request.body);
      if (json.is_object()) {
        for (const auto& [key, value] : json.items()) {
          parameters[key] = value.is_string() ? value.get<std::string>() : value.dump();
        }
      }
    }
    auto path = parameters.find("path");
    if (path == parameters.end() || path->second.empty()) {
      response.setJSON(R"({"error":"missing path"})", 400);
      return;
    }
    auto fault = Fault::fromParameters(parameters);
    if (!fault) {
      response.setJSON(nlohmann::json{{"error", fault.error().description}}.dump(), 400);
      return;
    }
    if (!isValidPattern(path->second)) {
      response.setJSON(R"({"error":"bad path pattern"})", 400);
      return;
    }
    service.setFault(path->second, *fault, parameters.count("method") ? parameters["method"] : "");
    response.setJSON(R"({"ok":true})");
  });
  service.addRoute("DELETE", "/_admin/faults", [&service](const Request&, Response& response) {
    service.clearFaults();
    response.setJSON(R"({"ok":true})");
  });
  // The log as it is now, streamed from the logged requests themselves.
  service.addRoute("GET", "/_admin/requests", [&service](const Request&, Response& response) {
    auto stream = std::make_shared<JSONStream>();
    stream->addText("[");
    bool first = true;
    for (auto& request : service.loggedRequests()) {
      if (!first) stream->addText(",");
      first = false;
      const Request& logged = *request;
      addRequest(*stream, std::move(request), logged);
    }
    stream->addText("]");
    JSONStream::reply(response, std::move(stream));
  });
  service.addRoute("POST", "/_admin/release", [&service](const Request&, Response& response) {
    service.releaseHeldRequests();
    response.setJSON(R"({"ok":true})");
  });
  service.addRoute("DELETE", "/_admin/requests", [&service](const Request&, Response& response) {
    service.clearRequestLog();
    response.setJSON(R"({"ok":true})");
  });
  service.addRoute("GET", "/_admin/bodies", [&service](const Request&, Response& response) {
    const auto figures = service.bodyBudget();
    response.setJSON(nlohmann::json{
        {"held", figures.held}, {"peak", figures.peak}, {"limit", figures.limit}, {"refused", figures.refused}}
                         .dump());
  });
}

}  // namespace vx::devservice
