/*
 * Builds the HTTP store request for an event and runs such requests through a bounded operation
 * queue. An event is serialised and checked as a JSON object, the DSN gives the store URL and the
 * auth header, and the body is gzip-compressed; if either check or compression fails, no request
 * is made and the error slot is filled. PloverRequestOperation wraps one data task as an
 * asynchronous operation that finishes once the task's completion handler has run.
 * PloverQueueableRequestManager adds these operations to a queue that runs at most
 * kMaxConcurrentRequests of them at once.
 */
#include "reporting/error-client/PloverRequest.h"

#include "platform/security/Gzip.h"
#include "reporting/error-client/PloverError.h"
#include "reporting/error-client/PloverSdkInfo.h"

#include <nlohmann/json.hpp>

#include <chrono>

std::optional<vx::Bytes> plover_gzippedWithCompressionLevel(vx::ByteView data, int level, vx::Error* error) {
  // Empty input gives an empty body without calling the compressor, and it counts as success.
  if (data.size() == 0) return vx::Bytes{};
  vx::GzipOptions options;
  options.level = level;
  options.memoryLevel = 9;
  auto compressed = vx::gzipCompress(data, options);
  if (!compressed.ok()) {
    // The message text is fixed whatever the compressor reported; callers tell this case apart by
    // kPloverErrorCompressionError.
    fillError(error, kPloverErrorDomain, kPloverErrorCompressionError, "deflateInit2 error");
    return std::nullopt;
  }
  return std::move(compressed).value();
}

namespace {

// Path components as the platform counts them: "/" first, then each non-empty segment.
std::vector<std::string> pathComponents(const std::string& path) {
  // Empty segments from doubled or trailing slashes are dropped. For example, "/plover/42/" gives
  // ["/", "plover", "42"] and "a//b" gives ["a", "b"].
  std::vector<std::string> parts;
  if (!path.empty() && path.front() == '/') parts.emplace_back("/");
  std::size_t start = 0;
  while (start < path.size()) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

// The last path component is the project id, and any components between the leading "/" and the
// project id become a prefix before "/api". For example, the path "/plover/42" gives parts ["/",
// "plover", "42"]; the loop takes only i = 1, so the prefix is "/plover" and the URL ends
// "/plover/api/42/store/". The path "/42" has two parts, so there is no prefix and the URL ends
// "/api/42/store/".
std::string PloverNSURLRequest::getStoreUrlFromDsn(const PloverDsn& dsn) {
  const auto& url = dsn.url();
  const auto parts = pathComponents(url.path());
  const std::string projectId = parts.empty() ? std::string() : parts.back();
  std::string prefix;
  if (parts.size() >= 3) {
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
      prefix += (i > 1 ? "/" : "") + parts[i];
    }
    prefix = "/" + prefix;
  }
  // The scheme falls back to https when the DSN names none, and the port is written only when the
  // DSN gives one.
  std::string text = url.scheme().value_or("https") + "://" + url.host().value_or("");
  if (url.port()) text += ":" + std::to_string(*url.port());
  text += prefix + "/api/" + projectId + "/store/";
  return text;
}

std::string PloverNSURLRequest::authHeader(const PloverDsn& dsn) {
  // The timestamp is whole seconds since the Unix epoch, taken when each request is built.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string header = "Plover plover_version=7,plover_client=plover-cocoa/" + PloverSdkInfo::versionString() +
                       ",plover_timestamp=" + std::to_string(seconds) + ",plover_key=" + dsn.url().user().value_or("");
  // The secret field is added only when the DSN URL carries a password; the key field is always
  // present, empty if there is no user.
  if (dsn.url().password()) header += ",plover_secret=" + *dsn.url().password();
  return header;
}

std::optional<PloverNSURLRequest> PloverNSURLRequest::initStoreRequestWithDsn(const PloverDsn& dsn, PloverEvent& event,
                                                                              vx::Error* error) {
  const vx::Value serialized(event.serialize());
  if (!PloverIsValidJSONObject(serialized)) {
    fillError(error, kPloverErrorDomain, kPloverErrorJsonConversionError, "Event cannot be converted to JSON");
    return std::nullopt;
  }
  // At verbose level the JSON is pretty-printed with four-space indents and logged whole;
  // otherwise dump(-1) produces compact output. The bytes sent therefore differ only in whitespace
  // between log levels.
  const bool verbose = PloverSdkInfo::logLevel() == kPloverLogLevelVerbose;
  const std::string json = serialized.toOrderedJson().dump(verbose ? 4 : -1);
  if (verbose) {
    PloverLog::logWithMessage("Sending JSON -------------------------------", kPloverLogLevelVerbose);
    PloverLog::logWithMessage(json, kPloverLogLevelVerbose);
    PloverLog::logWithMessage("--------------------------------------------", kPloverLogLevelVerbose);
  }
  return initStoreRequestWithDsn(dsn, std::vector<std::uint8_t>(json.begin(), json.end()), error);
}

std::optional<PloverNSURLRequest> PloverNSURLRequest::initStoreRequestWithDsn(const PloverDsn& dsn,
                                                                              const std::vector<std::uint8_t>& data,
                                                                              vx::Error* error) {
  PloverNSURLRequest request;
  request.url = getStoreUrlFromDsn(dsn);
  request.timeoutInterval = std::chrono::seconds(15);
  request.httpMethod = "POST";
  request.headers.set("X-Plover-Auth", authHeader(dsn));
  request.headers.set("Content-Type", "application/json");
  request.headers.set("User-Agent", "plover-cocoa");
  request.headers.set("Content-Encoding", "gzip");
  // Level -1 asks the compressor for its default compression level.
  auto body = plover_gzippedWithCompressionLevel(data, -1, error);
  // A body that could not be compressed must not go out empty as if it were the event.
  if (!body) return std::nullopt;
  request.body = std::move(*body);
  return request;
}

// --- operations ---

void PloverAsynchronousOperation::start() {
  // A cancelled operation finishes without ever running main, so its task is never resumed.
  if (isCancelled()) {
    finish();
    return;
  }
  setExecuting(true);
  main();
}

void PloverAsynchronousOperation::cancel() {
  // Cancelling finishes the operation at once, without waiting for any work main started.
  vx::Operation::cancel();
  finish();
}

void PloverAsynchronousOperation::completeOperation() { finish(); }

std::shared_ptr<PloverRequestOperation> PloverRequestOperation::make(const std::shared_ptr<vx::URLSession>& session,
                                                                     vx::URLRequest request,
                                                                     PloverRequestFinished handler) {
  std::shared_ptr<PloverRequestOperation> operation(new PloverRequestOperation(std::move(request)));
  // The task holds the operation weakly: the operation owns the task, not the other way round.
  std::weak_ptr<PloverRequestOperation> weak = operation;
  operation->task_ = session->dataTask(operation->request_, [weak, handler = std::move(handler)](
                                                                std::vector<std::uint8_t> data,
                                                                std::optional<vx::HTTPURLResponse> response,
                                                                std::optional<vx::Error> error) {
    // Logs the status of every completed request at debug level; the response body is logged only
    // at verbose level.
    PloverLog::logWithMessage("Request status: " + std::to_string(vx::statusCodeOf(response)), kPloverLogLevelDebug);
    if (PloverSdkInfo::logLevel() == kPloverLogLevelVerbose) {
      PloverLog::logWithMessage("Request response: " + std::string(data.begin(), data.end()), kPloverLogLevelVerbose);
    }
    if (error) {
      PloverLog::logWithMessage("Request failed: " + error->toString(), kPloverLogLevelError);
      // On a transport error the response is dropped, so the handler never receives a response
      // together with an error.
      response.reset();
    }
    if (handler) handler(std::move(response), std::move(error));
    // The operation finishes only after the caller's handler has returned. If the operation is
    // already gone, there is nothing to finish.
    if (auto self = weak.lock()) self->completeOperation();
  });
  return operation;
}

// Resuming the task only starts it; the operation stays executing until the task's completion
// handler calls completeOperation.
void PloverRequestOperation::main() { task_->resume(); }

void PloverRequestOperation::cancel() {
  // The task is cancelled before the operation finishes, so the network work stops along with the
  // operation.
  task_->cancel();
  PloverAsynchronousOperation::cancel();
}

// --- queue ---

PloverQueueableRequestManager::PloverQueueableRequestManager(std::shared_ptr<vx::URLSession> session)
    : session_(std::move(session)),
      queue_(std::make_shared<vx::OperationQueue>("io.plover.QueueableRequestManager.OperationQueue")) {
  queue_->setMaxConcurrentOperationCount(kMaxConcurrentRequests);
}

// Ready while the queue holds fewer than two operations.
bool PloverQueueableRequestManager::isReady() { return queue_->operationCount() < 2; }

void PloverQueueableRequestManager::addRequest(const vx::URLRequest& request, PloverRequestFinished handler) {
  // The queue owns the operation, which holds this handler. A strong capture would let the queue
  // keep itself alive through its own operations.
  std::weak_ptr<vx::OperationQueue> weakQueue = queue_;
  auto operation = PloverRequestOperation::make(
      session_, request,
      [weakQueue, handler = std::move(handler)](std::optional<vx::HTTPURLResponse> response,
                                                std::optional<vx::Error> error) {
        const auto queue = weakQueue.lock();
        // The count still includes the operation whose handler is running, hence the minus one;
        // the guard keeps an empty or vanished queue from wrapping to a huge value.
        const std::size_t count = queue ? queue->operationCount() : 0;
        PloverLog::logWithMessage("Queued requests: " + std::to_string(count > 0 ? count - 1 : 0),
                                  kPloverLogLevelDebug);
        if (handler) handler(std::move(response), std::move(error));
      });
  queue_->addOperation(operation);
}

// Each queued request operation cancels its data task and finishes, as
// PloverRequestOperation::cancel does.
void PloverQueueableRequestManager::cancelAllOperations() { queue_->cancelAllOperations(); }
