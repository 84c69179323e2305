/*
 * Runs the error-reporting client. A factory restores the previous run's persisted context, reads
 * the options and sets up the per-DSN file manager before any send. A live event is filled from
 * the shared context and the hooks, usually written to a claimed path in the events folder, then
 * queued; only a delivery removes its file. A delivery may start a resend pass, which lists the
 * folder once and feeds stored events through a small window. The pass shares the inFlight_ set
 * with live sends, so no file goes out twice at once. Context setters repair UTF-8 and persist to
 * the user defaults before updating their fields under mutex_.
 */
#include "reporting/error-client/PloverClient.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UTF8.h"
#include "platform/foundation/UserDefaults.h"

#include <syslog.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>

namespace {

std::mutex& sharedMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<PloverClient>& sharedSlot() {
  static std::shared_ptr<PloverClient> client;
  return client;
}

// contextKey("tags") gives "io.plover.tags" with the header's prefix; persist and
// restoreContextBeforeCrash both build their keys here.
std::string contextKey(const char* name) { return std::string(PloverClient::kContextKeyPrefix) + "." + name; }

// Only statuses 200 to 299 count; a missing response, as after a transport failure, never does.
bool isSuccess(const std::optional<vx::HTTPURLResponse>& response) {
  return response && response->statusCode >= 200 && response->statusCode < 300;
}

// For 503 the description reads "Request failed with HTTP status 503", and the status also goes
// into the user info.
vx::Error httpStatusError(int status) {
  const std::string description = "Request failed with HTTP status " + std::to_string(status);
  return vx::Error(kPloverErrorDomain, kPloverErrorRequestError, description,
                   nlohmann::json{{"NSLocalizedDescription", description}, {kPloverErrorHTTPStatusKey, status}});
}

vx::ValueMap tagsToMap(const PloverTags& tags) {
  vx::ValueMap map;
  for (const auto& [key, value] : tags) map.set(key, value);
  return map;
}

// With exceptions off, bad bytes yield a discarded value, so unreadable files and non-object JSON
// both give nullopt.
std::optional<vx::ValueMap> parseJsonObject(const std::vector<std::uint8_t>& data) {
  auto json = nlohmann::ordered_json::parse(data.begin(), data.end(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  auto value = vx::Value::fromJson(json);
  return *value.mapValue();
}

nlohmann::json toUserInfo(const vx::ValueMap& map) { return vx::Value(map).toJson(); }

}  // namespace

std::shared_ptr<PloverClient> PloverClient::sharedClient() {
  std::lock_guard lock(sharedMutex());
  return sharedSlot();
}

void PloverClient::setSharedClient(std::shared_ptr<PloverClient> client) {
  std::lock_guard lock(sharedMutex());
  sharedSlot() = std::move(client);
}

std::shared_ptr<PloverClient> PloverClient::make(const nlohmann::json& options, vx::Error* error) {
  auto session = vx::URLSession::make(vx::URLSessionConfiguration::ephemeralConfiguration());
  return make(options, std::make_shared<PloverQueueableRequestManager>(session), error);
}

std::shared_ptr<PloverClient> PloverClient::makeWithDsn(const std::string& dsn, vx::Error* error) {
  return make(nlohmann::json{{"dsn", dsn}}, error);
}

std::shared_ptr<PloverClient> PloverClient::make(const nlohmann::json& optionsDictionary,
                                                 std::shared_ptr<PloverRequestManager> requestManager,
                                                 vx::Error* error) {
  // The constructor is private, so make_shared cannot reach it; the client is built with new into
  // a shared_ptr, which weak_from_this needs later.
  std::shared_ptr<PloverClient> client(new PloverClient());
  // The previous run's persisted context is read first, because setEnvironment, setReleaseName and
  // setDist below persist the new options and would overwrite it.
  client->restoreContextBeforeCrash();
  client->setupQueueing();
  client->tags_ = PloverTags{};
  client->extra_ = vx::ValueMap{};

  vx::Error local;
  vx::Error* slot = error != nullptr ? error : &local;
  auto options = PloverOptions::make(optionsDictionary, slot);
  if (!options) {
    PloverLog::logWithMessage(slot->description, kPloverLogLevelError);
    return nullptr;
  }
  client->enabled_ = options->enabled.value_or(true);
  client->dsn_ = options->dsn;
  client->setEnvironment(options->environment);
  client->setReleaseName(options->releaseName);
  client->setDist(options->dist);
  client->requestManager_ = std::move(requestManager);

  if (logLevel() > kPloverLogLevelNone) {
    syslog(LOG_NOTICE, "Plover Started -- Version: %s", versionString().c_str());
  }
  // A store folder that cannot be made returns nullptr like invalid options do, after the new
  // context has already been persisted.
  client->fileManager_ = PloverFileManager::make(*client->dsn_, slot);
  if (!client->fileManager_) {
    PloverLog::logWithMessage(slot->description, kPloverLogLevelError);
    return nullptr;
  }
  client->breadcrumbs_ = std::make_shared<PloverBreadcrumbStore>(client->fileManager_);
  // Events left on disk by an earlier run are sent now only when the client is enabled and the
  // request manager is ready.
  if (client->enabled_ && client->requestManager_->isReady()) client->sendAllStoredEvents();
  return client;
}

void PloverClient::setupQueueing() {
  std::lock_guard lock(mutex_);
  // send ORs this answer with non-delivery, so it only decides whether a delivered event also
  // stays on disk. This default says true just for no response or a 429, and logs the rate limit.
  shouldQueueEvent_ = [](const PloverEvent&, const std::optional<vx::HTTPURLResponse>& response,
                         const std::optional<vx::Error>&) {
    if (!response) return true;
    if (response->statusCode == 429) {
      PloverLog::logWithMessage("Rate limit reached, event will be stored and sent later", kPloverLogLevelError);
      return true;
    }
    return false;
  };
}

void PloverClient::sendEvent(const std::shared_ptr<PloverEvent>& event, Completion completion) {
  sendEvent(event, true, std::move(completion));
}

// Context is merged first so the hook sees the full event. The hook is copied under mutex_ and
// called outside it, so a hook that calls a setter does not block on the same mutex.
void PloverClient::prepareEvent(PloverEvent& event, bool useClientProperties) {
  if (useClientProperties) setSharedPropertiesOnEvent(event);
  EventHook hook;
  {
    std::lock_guard lock(mutex_);
    hook = beforeSerializeEvent_;
  }
  if (hook) hook(event);
}

// The path is not claimed in inFlight_, so a later resend pass sends this file like any other
// stored event.
std::optional<std::string> PloverClient::storeEvent(PloverEvent& event) {
  prepareEvent(event, true);
  return fileManager_->storeEvent(event);
}

void PloverClient::sendEvent(const std::shared_ptr<PloverEvent>& event, bool useClientProperties,
                             Completion completion) {
  send(event, useClientProperties, true, std::move(completion));
}

void PloverClient::sendEventWithoutStoring(const std::shared_ptr<PloverEvent>& event, Completion completion) {
  send(event, true, false, std::move(completion));
}

void PloverClient::send(const std::shared_ptr<PloverEvent>& event, bool useClientProperties, bool storeCopy,
                        Completion completion) {
  if (!event) return;
  prepareEvent(*event, useClientProperties);
  ShouldSendHook shouldSend;
  {
    std::lock_guard lock(mutex_);
    shouldSend = shouldSendEvent_;
  }
  // setSampleRate installs this hook; a refused event is neither stored nor sent, and the
  // completion gets kPloverErrorEventNotSent.
  if (shouldSend && !shouldSend(*event)) {
    const std::string text = "PloverClient shouldSendEvent returned NO so we will not send the event";
    PloverLog::logWithMessage(text, kPloverLogLevelDebug);
    if (completion) completion(NSErrorFromPloverError(kPloverErrorEventNotSent, text));
    return;
  }
  vx::Error requestError;
  // The request is built before anything is written, so an event that cannot be encoded leaves no
  // file behind.
  auto request = PloverNSURLRequest::initStoreRequestWithDsn(*dsn_, *event, &requestError);
  if (!request) {
    PloverLog::logWithMessage(requestError.description, kPloverLogLevelError);
    if (completion) completion(requestError);
    return;
  }
  if (!storeCopy) {
    // With no stored copy, a disabled client keeps nothing: it returns without a completion.
    if (!enabled_) {
      PloverLog::logWithMessage("PloverClient is disabled, event is left to its caller.", kPloverLogLevelDebug);
      return;
    }
    sendRequest(std::move(*request), [weak = weak_from_this(), event, completion = std::move(completion)](
                                         std::optional<vx::HTTPURLResponse> response, std::optional<vx::Error> error) {
      auto self = weak.lock();
      // A 404 with no transport error becomes the HTTP status error for 404.
      if (!error && !isSuccess(response)) error = httpStatusError(vx::statusCodeOf(response));
      if (self && !error) self->didDeliver(event);
      if (completion) completion(error);
    });
    return;
  }
  // Claimed before the file exists: a resend pass listing the folder meanwhile leaves it to us.
  const std::string path = fileManager_->newEventPath();
  {
    std::lock_guard lock(mutex_);
    // From here, sendStoredEvent's insert fails for this path until the answer below erases it.
    inFlight_.insert(path);
  }
  vx::Error storeError;
  // A failed write does not stop the send; stored tells the answer whether there is a file to keep
  // or remove.
  const bool stored = fileManager_->storeEventAtPath(*event, path, &storeError);
  // While disabled, the claim is dropped at once and the file waits for a pass after re-enabling;
  // the completion runs only when the write failed.
  if (!enabled_) {
    {
      std::lock_guard lock(mutex_);
      inFlight_.erase(path);
    }
    if (!stored) {
      // Neither kept nor sent: the caller is the only one left who can know.
      if (completion) completion(storeError);
      return;
    }
    PloverLog::logWithMessage("PloverClient is disabled, event will be stored to send later.", kPloverLogLevelDebug);
    return;
  }
  std::weak_ptr<PloverClient> weak = weak_from_this();
  // The callback holds only a weak pointer; with the client gone, the error is passed on and the
  // file stays.
  sendRequest(std::move(*request), [weak, event, path, stored, storeError, completion = std::move(completion)](
                                       std::optional<vx::HTTPURLResponse> response, std::optional<vx::Error> error) {
    auto self = weak.lock();
    if (!self) {
      if (completion) completion(error);
      return;
    }
    ShouldQueueHook shouldQueue;
    {
      std::lock_guard lock(self->mutex_);
      shouldQueue = self->shouldQueueEvent_;
    }
    const bool delivered = !error && isSuccess(response);
    // Only a delivered event leaves the disk; anything else stays for the next pass.
    const bool keep = (shouldQueue && shouldQueue(*event, response, error)) || !delivered;
    // The file is removed before its claim is released, the order sendStoredEvent relies on. With
    // the default rule, a 200 removes the file and a 503 keeps it.
    if (!keep && stored) self->fileManager_->removeFileAtPath(path);
    {
      std::lock_guard lock(self->mutex_);
      self->inFlight_.erase(path);
    }
    if (!error && !delivered) error = httpStatusError(vx::statusCodeOf(response));
    if (error && !stored) {
      // Not delivered and no copy on disk: the event is gone, which is what the caller must hear.
      error = NSErrorFromPloverError(kPloverErrorStorageError,
                                     "Event was not delivered (" + error->description +
                                         ") and could not be stored to send later: " + storeError.description);
    }
    if (!error) self->didDeliver(event);
    if (completion) completion(error);
  });
}

// The hook may change the request in place before it is handed to the request manager.
void PloverClient::sendRequest(PloverNSURLRequest request, PloverRequestFinished completion) {
  RequestHook hook;
  {
    std::lock_guard lock(mutex_);
    hook = beforeSendRequest_;
  }
  if (hook) hook(request);
  requestManager_->addRequest(request, std::move(completion));
}

// One resend pass: the folder as listed once at its start, sent a few at a time. Each answer
// lets the next stored event be read and sent, so a pass over a large backlog neither reads every
// file up front on the caller's thread nor fills the request queue ahead of live events.
struct PloverClient::ResendPass {
  std::vector<std::string> paths;
  // Guards every field below, apart from the client's mutex_, so a pass can still end after the
  // client is gone.
  std::mutex mutex;
  std::size_t next = 0;
  std::size_t outstanding = 0;  // taken from the list and not yet answered (or skipped)
  bool feeding = false;
  bool feedAgain = false;
  // Set by whichever code sees the last answer, so the end of a pass is handled exactly once.
  bool finished = false;
};

void PloverClient::sendAllStoredEvents() {
  {
    std::lock_guard lock(mutex_);
    // Any number of requests made while a pass runs collapse into one more pass, started by
    // finishResendPass.
    if (resendPassRunning_) {
      resendRequested_ = true;
      return;
    }
    resendPassRunning_ = true;
  }
  auto pass = std::make_shared<ResendPass>();
  const auto& folder = fileManager_->eventsPath();
  for (const auto& name : fileManager_->allFilesInFolder(folder)) {
    pass->paths.push_back((std::filesystem::path(folder) / name).string());
  }
  feedResendPass(pass);
}

// Sends the pass's next events while fewer than kResendWindow of them wait for an answer; ends
// the pass when all are answered. One thread feeds at a time: an answer that comes while another
// thread feeds (or within this one's send) asks it to look again, so nothing recurses.
void PloverClient::feedResendPass(const std::shared_ptr<ResendPass>& pass) {
  std::unique_lock lock(pass->mutex);
  if (pass->feeding) {
    pass->feedAgain = true;
    return;
  }
  pass->feeding = true;
  for (;;) {
    // With 10 listed files and a window W below 10, files are tried until W await answers,
    // skipping refused ones.
    while (pass->outstanding < kResendWindow && pass->next < pass->paths.size()) {
      const std::string path = pass->paths[pass->next++];
      ++pass->outstanding;
      // The lock is released around the send, because a completion that runs on this thread
      // re-enters feedResendPass and would block on pass->mutex.
      lock.unlock();
      const bool sent = sendStoredEvent(pass, path);
      lock.lock();
      // A skipped path never waits for an answer, so it gives its slot back at once.
      if (!sent) --pass->outstanding;
    }
    if (!pass->feedAgain) break;
    pass->feedAgain = false;
  }
  pass->feeding = false;
  // An empty listing is done on the first call, so a pass with nothing to send still notifies and
  // clears the running flag.
  const bool done = pass->outstanding == 0 && pass->next == pass->paths.size() && !pass->finished;
  if (done) pass->finished = true;
  lock.unlock();
  if (!done) return;
  // The pass ends off the main queue, so a host without a main loop (a command-line tool) still
  // gets its next pass; only the notification waits for the main queue.
  vx::DispatchQueue::main()->async([] { vx::NotificationCenter::defaultCenter().post(kPloverAllStoredEventsSent); });
  finishResendPass();
}

// Sends one listed event unless it is on its way already or gone; false when nothing was sent.
bool PloverClient::sendStoredEvent(const std::shared_ptr<ResendPass>& pass, const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    if (!inFlight_.insert(path).second) return false;  // already on its way
  }
  // Drops the claim just taken and returns false, so each early exit below gives its window slot
  // back.
  auto release = [&] {
    std::lock_guard lock(mutex_);
    inFlight_.erase(path);
    return false;
  };
  // A send that finished after the listing has removed its file before giving up its claim:
  // a file that is gone now was delivered meanwhile.
  std::error_code missing;
  if (!std::filesystem::exists(path, missing)) return release();
  auto data = fileManager_->contentsOfFile(path);
  if (!data) return release();
  // A file that cannot be turned into a request is skipped and stays on disk.
  auto request = PloverNSURLRequest::initStoreRequestWithDsn(*dsn_, *data, nullptr);
  if (!request) return release();
  std::weak_ptr<PloverClient> weak = weak_from_this();
  sendRequest(std::move(*request), [weak, pass, path, data = std::move(*data)](
                                       std::optional<vx::HTTPURLResponse> response, std::optional<vx::Error> error) {
    auto self = weak.lock();
    if (!self) {
      // The client is gone: nothing more is sent, and the pass ends with its last answer.
      std::unique_lock lock(pass->mutex);
      pass->next = pass->paths.size();
      // finishResendPass needs the client, so this branch only posts the notification.
      const bool last = --pass->outstanding == 0 && !pass->feeding && !pass->finished;
      if (last) pass->finished = true;
      lock.unlock();
      if (last) {
        vx::DispatchQueue::main()->async(
            [] { vx::NotificationCenter::defaultCenter().post(kPloverAllStoredEventsSent); });
      }
      return;
    }
    const int status = vx::statusCodeOf(response);
    if (!error && isSuccess(response)) {
      // The notification carries the stored file's JSON object; a file that is not an object posts
      // nothing but is still removed below.
      if (auto object = parseJsonObject(data)) {
        vx::NotificationCenter::defaultCenter().post(kPloverEventSentSuccessfully, nullptr, toUserInfo(*object));
      }
    }
    // Delivered, or refused for good (a 4xx other than 429): the file goes. Rate limits,
    // server errors and lost connections keep it for the next pass.
    const bool permanent = response && status != 429 && status < 500;
    // For 200 or 400 the file is removed; for 429, 503 or no response it stays. A delivered stored
    // event skips didDeliver, so it neither becomes lastEvent nor asks for another pass.
    if (response && permanent) self->fileManager_->removeFileAtPath(path);
    {
      std::lock_guard lock(self->mutex_);
      self->inFlight_.erase(path);
    }
    {
      std::lock_guard lock(pass->mutex);
      --pass->outstanding;
    }
    self->feedResendPass(pass);
  });
  return true;
}

bool PloverClient::isSendingStoredEvents() const {
  std::lock_guard lock(mutex_);
  return resendPassRunning_;
}

// An event the service took: it is the last one sent, observers hear of it, and what waits on
// disk may follow now that the service answers.
void PloverClient::didDeliver(const std::shared_ptr<PloverEvent>& event) {
  {
    std::lock_guard lock(mutex_);
    lastEvent_ = event;
  }
  vx::NotificationCenter::defaultCenter().post(kPloverEventSentSuccessfully, nullptr, toUserInfo(event->serialize()));
  // While a pass runs this only sets resendRequested_, so a burst of deliveries yields one
  // follow-up pass.
  if (enabled_ && requestManager_->isReady()) sendAllStoredEvents();
}

void PloverClient::finishResendPass() {
  bool again = false;
  {
    std::lock_guard lock(mutex_);
    resendPassRunning_ = false;
    // A pass requested while this one ran starts now, unless the client was disabled meanwhile;
    // the request is cleared either way.
    again = resendRequested_;
    resendRequested_ = false;
  }
  if (again && enabled_) sendAllStoredEvents();
}

void PloverClient::setSharedPropertiesOnEvent(PloverEvent& event) {
  std::unique_lock lock(mutex_);
  // The event's own tags win per key: client {a:1, b:2} with event {b:3} gives {a:1, b:3}; extra
  // merges the same way.
  if (tags_) {
    if (event.tags) {
      PloverTags merged = *tags_;
      for (const auto& [key, value] : *event.tags) merged[key] = value;
      event.tags = std::move(merged);
    } else {
      event.tags = tags_;
    }
  }
  if (extra_) {
    if (event.extra) {
      vx::ValueMap merged = *extra_;
      for (const auto& [key, value] : *event.extra) merged.set(key, value);
      event.extra = std::move(merged);
    } else {
      event.extra = extra_;
    }
  }
  // A user is set only on an event that has none; there is no field-wise merge.
  if (user_ && !event.user) event.user = user_;
  const auto environment = environment_;
  const auto releaseName = releaseName_;
  const auto dist = dist_;
  // The lock is released before serializing breadcrumbs and reading the bundle, which use the
  // copies taken above.
  lock.unlock();
  if (!event.breadcrumbsSerialized) event.breadcrumbsSerialized = breadcrumbs_->serialize();
  if (!event.infoDict) event.infoDict = vx::Bundle::main().infoDictionary();
  if (environment && !event.environment) event.environment = environment;
  if (releaseName && !event.releaseName) event.releaseName = releaseName;
  if (dist && !event.dist) event.dist = dist;
}

void PloverClient::appendStacktraceToEvent(PloverEvent& event) {
  std::lock_guard lock(mutex_);
  if (!hasSnapshot_) return;
  event.threads = snapshotThreads_;
  event.debugMeta = debugMeta_;
}

void PloverClient::setSnapshot(std::vector<std::shared_ptr<PloverThread>> threads,
                               std::vector<std::shared_ptr<PloverDebugMeta>> debugMeta) {
  std::lock_guard lock(mutex_);
  snapshotThreads_ = std::move(threads);
  debugMeta_ = std::move(debugMeta);
  hasSnapshot_ = true;
}

// --- persisted context ---

namespace {

void persist(const char* name, const std::optional<vx::Value>& value) {
  auto& defaults = vx::UserDefaults::standard();
  const auto key = contextKey(name);
  const auto stored = defaults.objectForKey(key);
  // changed is true for a new or different value, and for removing a key that exists; removing an
  // absent key is no change.
  const bool changed = value ? stored != *value : stored.has_value();
  if (value) {
    defaults.setObject(*value, key);
  } else {
    defaults.removeObject(key);
  }
  // A crash report carries this context at the next start, so a change is on disk before a crash
  // could follow it (settings are otherwise written behind); the same value again writes nothing.
  if (changed) (void)defaults.synchronize();
}

std::optional<vx::Value> optionalString(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return vx::Value(*text);
}

// The shared context goes into every event: one value that is not UTF-8 would make every event
// unsendable, so it is repaired once here (U+FFFD for the bad bytes) instead of refused.
std::optional<std::string> repaired(std::optional<std::string> text) {
  if (text) vx::utf8::sanitize(*text);
  return text;
}

std::optional<PloverTags> repaired(std::optional<PloverTags> tags) {
  if (!tags) return tags;
  PloverTags out;
  // Keys are repaired as well as values; two keys that become equal after repair collapse into the
  // one written last.
  for (auto& [key, value] : *tags) out[vx::utf8::sanitized(key)] = vx::utf8::sanitized(value);
  return out;
}

std::optional<vx::ValueMap> repaired(std::optional<vx::ValueMap> map) {
  // The map is checked as a whole and rebuilt only when some part of it is not valid UTF-8.
  if (map && !vx::utf8::isValidValue(vx::Value(*map))) map = vx::utf8::sanitizedMap(*map);
  return map;
}

std::shared_ptr<PloverUser> repaired(std::shared_ptr<PloverUser> user) {
  // A valid user comes back as the same object; otherwise a copy is repaired, so the caller's
  // object is left unchanged.
  if (!user || vx::utf8::isValidValue(vx::Value(user->serialize()))) return user;
  auto copy = std::make_shared<PloverUser>(*user);
  copy->userId = repaired(std::move(copy->userId));
  copy->email = repaired(std::move(copy->email));
  copy->username = repaired(std::move(copy->username));
  copy->extra = repaired(std::move(copy->extra));
  return copy;
}

}  // namespace

void PloverClient::setTags(std::optional<PloverTags> tags) {
  tags = repaired(std::move(tags));
  // Persisted before mutex_ is taken, so a disk sync never happens under the client's lock.
  persist("tags", tags ? std::optional<vx::Value>(tagsToMap(*tags)) : std::nullopt);
  std::lock_guard lock(mutex_);
  tags_ = std::move(tags);
}

void PloverClient::setExtra(std::optional<vx::ValueMap> extra) {
  extra = repaired(std::move(extra));
  persist("extra", extra ? std::optional<vx::Value>(*extra) : std::nullopt);
  std::lock_guard lock(mutex_);
  extra_ = std::move(extra);
}

void PloverClient::setUser(std::shared_ptr<PloverUser> user) {
  user = repaired(std::move(user));
  persist("user", user ? std::optional<vx::Value>(user->serialize()) : std::nullopt);
  std::lock_guard lock(mutex_);
  user_ = std::move(user);
}

void PloverClient::setReleaseName(std::optional<std::string> value) {
  value = repaired(std::move(value));
  persist("releaseName", optionalString(value));
  std::lock_guard lock(mutex_);
  releaseName_ = std::move(value);
}

void PloverClient::setDist(std::optional<std::string> value) {
  value = repaired(std::move(value));
  persist("dist", optionalString(value));
  std::lock_guard lock(mutex_);
  dist_ = std::move(value);
}

void PloverClient::setEnvironment(std::optional<std::string> value) {
  value = repaired(std::move(value));
  persist("environment", optionalString(value));
  std::lock_guard lock(mutex_);
  environment_ = std::move(value);
}

void PloverClient::clearContext() {
  setReleaseName(std::nullopt);
  setDist(std::nullopt);
  setEnvironment(std::nullopt);
  setUser(nullptr);
  // Extra and tags become empty maps rather than none, so their keys stay persisted as empty
  // values and merges add nothing.
  setExtra(vx::ValueMap{});
  setTags(PloverTags{});
}

void PloverClient::restoreContextBeforeCrash() {
  auto& defaults = vx::UserDefaults::standard();
  vx::ValueMap context;
  for (const char* name : {"tags", "extra", "user", "releaseName", "dist", "environment"}) {
    if (auto value = defaults.objectForKey(contextKey(name))) context.set(name, *value);
  }
  std::lock_guard lock(mutex_);
  lastContext_ = std::move(context);
}

void PloverClient::setSampleRate(float rate) {
  // Written as a negated range test so that NaN is refused too.
  if (!(rate >= 0.0f && rate <= 1.0f)) {
    PloverLog::logWithMessage("sampleRate must be between 0.0 and 1.0", kPloverLogLevelError);
    return;
  }
  std::lock_guard lock(mutex_);
  sampleRate_ = rate;
  // Replaces any shouldSendEvent hook set earlier; a later setShouldSendEvent replaces this test
  // while sampleRate() still reports the rate.
  shouldSendEvent_ = [rate](const PloverEvent&) {
    auto bytes = vx::randomBytes(4);
    if (!bytes.ok()) return rate >= 1.0f;  // no random source: only a full rate sends
    std::uint32_t r = 0;
    std::memcpy(&r, bytes.value().data(), sizeof r);
    // r / 2^32 lies in [0, 1): rate 0.25 sends about one event in four, 1.0 sends all, and 0.0
    // sends only when r is 0.
    return static_cast<double>(rate) >= static_cast<double>(r) / 4294967296.0;
  };
}

void PloverClient::setMaxEvents(std::size_t value) { fileManager_->setMaxEvents(value); }
void PloverClient::setMaxBreadcrumbs(std::size_t value) { fileManager_->setMaxBreadcrumbs(value); }

std::optional<PloverTags> PloverClient::tags() const {
  std::lock_guard lock(mutex_);
  return tags_;
}
std::optional<vx::ValueMap> PloverClient::extra() const {
  std::lock_guard lock(mutex_);
  return extra_;
}
std::shared_ptr<PloverUser> PloverClient::user() const {
  std::lock_guard lock(mutex_);
  return user_;
}
std::optional<std::string> PloverClient::releaseName() const {
  std::lock_guard lock(mutex_);
  return releaseName_;
}
std::optional<std::string> PloverClient::dist() const {
  std::lock_guard lock(mutex_);
  return dist_;
}
std::optional<std::string> PloverClient::environment() const {
  std::lock_guard lock(mutex_);
  return environment_;
}
float PloverClient::sampleRate() const {
  std::lock_guard lock(mutex_);
  return sampleRate_;
}
vx::ValueMap PloverClient::lastContext() const {
  std::lock_guard lock(mutex_);
  return lastContext_;
}
std::shared_ptr<PloverEvent> PloverClient::lastEvent() const {
  std::lock_guard lock(mutex_);
  return lastEvent_;
}

void PloverClient::setBeforeSerializeEvent(EventHook hook) {
  std::lock_guard lock(mutex_);
  beforeSerializeEvent_ = std::move(hook);
}
void PloverClient::setBeforeSendRequest(RequestHook hook) {
  std::lock_guard lock(mutex_);
  beforeSendRequest_ = std::move(hook);
}
void PloverClient::setShouldSendEvent(ShouldSendHook hook) {
  std::lock_guard lock(mutex_);
  shouldSendEvent_ = std::move(hook);
}
void PloverClient::setShouldQueueEvent(ShouldQueueHook hook) {
  std::lock_guard lock(mutex_);
  shouldQueueEvent_ = std::move(hook);
}
