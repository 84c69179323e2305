/*
 * Puts crash handling in place and sends stored reports for the error client. install publishes
 * this installation's handler data through an atomic global and registers crashCallback. At a
 * crash, that callback reads only atomic pointers to byte strings that the field setters built
 * beforehand, with values already encoded as JSON. Sending validates the required properties, then
 * hands the recorder the pre-filters followed by the sink. The sink converts each report to an
 * event on a global queue and tallies the answers in a shared round that completes once.
 */
#include "reporting/error-client/PloverCrashInstallation.h"

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/UTF8.h"
#include "reporting/crash-recorder/PloverCrash.h"
#include "reporting/crash-recorder/Recording/PloverCrashJSONCodecObjC.h"
#include "reporting/crash-recorder/Recording/PloverCrashLogger.h"
#include "reporting/error-client/PloverCrashReportConverter.h"

#include <cstring>

namespace {

// The installed installation's record; read by the crash callback.
std::atomic<PloverCrashInstHandlerData*> g_crashHandlerData{nullptr};

// Crash-time safe: reads only the record, the field records and their bytes.
void crashCallback(const PloverCrashReportWriter* writer) {
  const PloverCrashInstHandlerData* data = g_crashHandlerData.load();
  // A null record means no installation is installed, or the installed one has been destroyed; the
  // crash then gets no fields and no user callback.
  if (data == nullptr) return;
  std::int32_t count = data->reportFieldsCount.load();
  // The count is clamped to the table size, so a read at crash time never indexes past the 500
  // slots, whatever value it finds.
  if (count > kPloverCrashMaxReportFields) count = kPloverCrashMaxReportFields;
  for (std::int32_t i = 0; i < count; ++i) {
    const PloverCrashInstReportFieldRecord* field = data->reportFields[i].load();
    // A slot can still be empty, and a field lacking either its key or its value is skipped, so a
    // field with a key but no value writes nothing.
    if (field == nullptr) continue;
    const char* key = field->key.load();
    const char* value = field->value.load();
    // The value bytes are the JSON text that setValue encoded, not the raw value.
    if (key != nullptr && value != nullptr) writer->addJSONElement(writer, key, value, true);
  }
  if (PloverCrashReportWriteCallback user = data->userCrashCallback.load()) user(writer);
}

// Guards g_installation, which, once made, is kept for the rest of the process.
std::mutex g_startMutex;
std::shared_ptr<PloverInstallation> g_installation;

}  // namespace

PloverCrashCString::PloverCrashCString(std::string_view text) : PloverCrashCString(text.data(), text.size()) {}

PloverCrashCString::PloverCrashCString(const void* data, std::size_t length)
    : length_(length), bytes_(new char[length + 1]) {
  // The buffer always gets length + 1 bytes and a terminator, so an empty input still yields a
  // valid empty C string; it is never reallocated, so bytes() stays fixed for the object's life.
  if (length > 0) std::memcpy(bytes_.get(), data, length);
  bytes_[length] = '\0';
}

void PloverCrashInstReportField::setKey(std::optional<std::string> key) {
  // Each set makes a new backing and points the record at it, leaving earlier backings alive; a
  // null key clears the record's pointer, which makes the crash callback skip the field.
  key_ = std::move(key);
  if (!key_) {
    record_.key = nullptr;
    return;
  }
  keyBackings_.push_back(std::make_unique<PloverCrashCString>(*key_));
  record_.key = keyBackings_.back()->bytes();
}

void PloverCrashInstReportField::setValue(std::optional<PloverReport> value) {
  if (!value) {
    value_.reset();
    record_.value = nullptr;
    return;
  }
  vx::utf8::sanitizeJson(*value);  // the report must stay readable JSON
  vx::Error error;
  auto encoded = PloverCrashJSONCodec::encode(*value, 3, &error);
  // A failed encoding returns before value_ or the record change, so the crash callback keeps
  // writing the last good value; the logged description is cut to 200 characters.
  if (!encoded) {
    std::string message = "Could not set value " + plover_describe(*value).substr(0, 200) + " for property " +
                          key_.value_or("(null)") + ": " + error.description;
    PLOVERCRASHLOG_ERROR("%s", message.c_str());
    return;
  }
  value_ = std::move(value);
  valueBackings_.push_back(std::make_unique<PloverCrashCString>(encoded->data(), encoded->size()));
  // The record is switched only after the new backing is stored, so a crashing reader sees either
  // the old or the new complete text.
  record_.value = valueBackings_.back()->bytes();
}

PloverCrashInstallation::PloverCrashInstallation(std::vector<std::string> requiredProperties)
    : data_(std::make_unique<PloverCrashInstHandlerData>()),
      requiredProperties_(std::move(requiredProperties)),
      prependedFilters_(PloverCrashReportFilterPipeline::filterWithFilters()) {}

PloverCrashInstallation::~PloverCrashInstallation() {
  // Holds the recorder's mutex, as install does, so that clearing and installing never interleave.
  // The global and the recorder's callback are cleared only when they point at this installation's
  // data, so destroying an installation that was never installed leaves another's hook in place.
  std::lock_guard lock(PloverCrash::sharedInstance().mutex());
  PloverCrashInstHandlerData* mine = data_.get();
  if (g_crashHandlerData.compare_exchange_strong(mine, nullptr)) {
    PloverCrash::sharedInstance().setOnCrash(nullptr);
  }
}

PloverCrashInstReportField* PloverCrashInstallation::reportFieldForProperty(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto found = fields_.find(name);
  if (found != fields_.end()) return found->second.get();
  if (nextFieldIndex_ >= kPloverCrashMaxReportFields) {
    PloverLog::logWithMessage("No room for report field " + name + ": the installation holds " +
                                  std::to_string(kPloverCrashMaxReportFields) + " fields",
                              kPloverLogLevelError);
    return nullptr;
  }
  // The field lives behind a unique_ptr because the table keeps the address of its record, so the
  // record must not move while the installation lives.
  auto field = std::make_unique<PloverCrashInstReportField>(nextFieldIndex_);
  // The slot is filled before the count grows, so a crash that reads the count finds every slot
  // below it already set.
  data_->reportFields[nextFieldIndex_] = field->field();
  ++nextFieldIndex_;
  data_->reportFieldsCount = nextFieldIndex_;
  return fields_.emplace(name, std::move(field)).first->second.get();
}

// Both setters create the field on first use and do nothing beyond the logged error once the table
// is full.
void PloverCrashInstallation::reportFieldForProperty(const std::string& name, std::optional<std::string> key) {
  if (auto* field = reportFieldForProperty(name)) field->setKey(std::move(key));
}

void PloverCrashInstallation::reportFieldForPropertySetValue(const std::string& name,
                                                             std::optional<PloverReport> value) {
  if (auto* field = reportFieldForProperty(name)) field->setValue(std::move(value));
}

vx::Result<std::optional<PloverReport>> PloverCrashInstallation::valueForProperty(const std::string&) const {
  // The base class has no properties, so every required name it is asked about fails as not found;
  // PloverInstallation requires none.
  return vx::Error(className(), 0, "property not found");
}

std::optional<vx::Error> PloverCrashInstallation::validateProperties() const {
  // Collects every problem before failing: with required names url (no such property) and key
  // (null), the message ends "url (property not found), key (is nil)".
  std::string problems;
  for (const auto& name : requiredProperties_) {
    auto value = valueForProperty(name);
    const char* problem = nullptr;
    if (!value) {
      problem = "property not found";
    } else if (!value.value()) {
      problem = "is nil";
    }
    if (problem == nullptr) continue;
    if (!problems.empty()) problems += ", ";
    problems += name + " (" + problem + ")";
  }
  if (problems.empty()) return std::nullopt;
  return vx::Error(className(), 0, "Installation properties failed validation: " + problems);
}

std::string PloverCrashInstallation::makeKeyPath(const std::string& keyPath) {
  // Relative paths are placed under user/, so name becomes user/name; empty paths and those
  // starting with a slash, such as /report/id, come back unchanged.
  if (keyPath.empty() || keyPath[0] == '/') return keyPath;
  return "user/" + keyPath;
}

std::vector<std::string> PloverCrashInstallation::makeKeyPaths(const std::vector<std::string>& keyPaths) {
  std::vector<std::string> out;
  for (const auto& path : keyPaths) out.push_back(makeKeyPath(path));
  return out;
}

PloverCrashReportWriteCallback PloverCrashInstallation::onCrash() const {
  // The mutex orders access from this side only; the crash callback reads userCrashCallback
  // through the atomic without locking.
  std::lock_guard lock(mutex_);
  return data_->userCrashCallback.load();
}

void PloverCrashInstallation::setOnCrash(PloverCrashReportWriteCallback callback) {
  std::lock_guard lock(mutex_);
  data_->userCrashCallback = callback;
}

void PloverCrashInstallation::install() {
  PloverCrash& facade = PloverCrash::sharedInstance();
  std::lock_guard lock(facade.mutex());
  // The data is published before the callback is registered, so a crash right after registration
  // already finds the fields.
  g_crashHandlerData = data_.get();
  facade.setOnCrash(&crashCallback);
  facade.install();
}

// The pipeline inserts each pre-filter at the front, so the most recently added one runs first.
void PloverCrashInstallation::addPreFilter(PloverFilterPtr filter) { prependedFilters_->addFilter(std::move(filter)); }

void PloverCrashInstallation::sendAllReportsWithCompletion(Completion completion) {
  // A validation failure or a missing sink reaches the completion as not completed, with the
  // error, and nothing is sent.
  if (auto error = validateProperties()) {
    if (completion) completion({}, false, std::move(error));
    return;
  }
  PloverFilterPtr last = sink();
  if (!last) {
    if (completion) {
      completion({}, false, vx::Error(className(), 0, "Sink was nil (subclasses must implement method \"sink\")"));
    }
    return;
  }
  PloverCrash& facade = PloverCrash::sharedInstance();
  facade.setSink(
      PloverCrashReportFilterPipeline::filterWithFilters({PloverFilterPtr(prependedFilters_), std::move(last)}));
  facade.sendAllReportsWithCompletion(std::move(completion));
}

std::shared_ptr<PloverInstallation> PloverInstallation::make() {
  // Uses new because the constructor is protected, and std::make_shared cannot reach it.
  return std::shared_ptr<PloverInstallation>(new PloverInstallation());
}

PloverFilterPtr PloverInstallation::sink() { return std::make_shared<PloverCrashReportSink>(); }

void PloverInstallation::sendAllReportsWithCompletion(Completion completion) {
  PloverCrashInstallation::sendAllReportsWithCompletion(
      [completion](std::vector<PloverReport> filtered, bool completed, std::optional<vx::Error> error) {
        // Errors are logged even when the caller's completion is skipped; the logged count is that
        // of the reports the pipeline passed back.
        if (error) PloverLog::logWithMessage(error->description, kPloverLogLevelError);
        PloverLog::logWithMessage("Sent " + std::to_string(filtered.size()) + " crash report(s)", kPloverLogLevelDebug);
        if (completed && completion) completion(std::move(filtered), completed, std::move(error));
      });
}

namespace {

// Collects the outcome of every send; answers once the last one is in.
struct SinkRound {
  std::mutex mutex;
  std::vector<PloverReport> accepted;
  std::size_t pending = 1;  // the sending loop itself holds one until it is done
  std::size_t failed = 0;
  std::optional<vx::Error> lastError;
  PloverCrashReportFilter::Completion completion;

  // The last decrement to arrive, whether the loop's own hold or a send's answer, builds the
  // result. With three sends, pending reaches 4, and whichever of the four decrements brings it to
  // 0 answers; the completion runs outside the lock.
  void finishOne() {
    std::vector<PloverReport> out;
    std::optional<vx::Error> error;
    bool completed;
    {
      std::lock_guard lock(mutex);
      if (--pending != 0) return;
      out = std::move(accepted);
      // Reports refused for good count as neither accepted nor failed: with two accepted, one
      // refused with 404 and one failed with 503, the round lists two and is not completed,
      // carrying the 503 error.
      completed = failed == 0;
      if (!completed) {
        error = vx::Error("PloverCrashReportSink", 0,
                          std::to_string(failed) + " crash report(s) were not accepted by the store" +
                              (lastError ? ": " + lastError->description : std::string()));
      }
    }
    if (completion) completion(std::move(out), completed, std::move(error));
  }
};

}  // namespace

void PloverCrashReportSink::filterReports(std::vector<Report> reports, Completion onCompletion) {
  // The sends run on the global queue, with the reports moved into the task.
  vx::DispatchQueue::global()->async([reports = std::move(reports), onCompletion]() mutable {
    auto round = std::make_shared<SinkRound>();
    round->completion = std::move(onCompletion);
    for (auto& report : reports) {
      auto client = PloverClient::sharedClient();
      // Without a shared client, the report is only logged and counts as neither accepted nor
      // failed.
      if (!client) {
        PloverLog::logWithMessage(
            "Crash reports were found but no PloverClient.sharedClient is set. Cannot send crash "
            "reports to Plover. This is probably a misconfiguration, make sure you set "
            "PloverClient.sharedClient before calling startCrashHandlerWithError:.",
            kPloverLogLevelError);
        continue;
      }
      PloverCrashReportConverter converter(report);
      converter.setUserContext(client->lastContext());
      auto event = converter.convertReportToEvent();
      // Snapshot reports become the client's snapshot and are not sent; they count as neither
      // accepted nor failed.
      if (!event->exceptions.empty() && event->exceptions[0]->value == "PLOVER_SNAPSHOT") {
        PloverLog::logWithMessage("Snapshotting stacktrace", kPloverLogLevelDebug);
        client->setSnapshot({event->exceptions[0]->thread}, event->debugMeta);
        continue;
      }
      if (!client->enabled()) {
        // The report is the one record kept until a launch can send it: a stored copy of the
        // event as well would reach the store a second time then.
        PloverLog::logWithMessage("PloverClient is disabled, the crash report is kept to send later.",
                                  kPloverLogLevelDebug);
        std::lock_guard lock(round->mutex);
        // Counted as failed, so the round reports not completed.
        ++round->failed;
        continue;
      }
      {
        std::lock_guard lock(round->mutex);
        // Each send adds to pending before it starts, so its answer's finishOne has a count to
        // take back, even when it answers at once.
        ++round->pending;
      }
      // The report is the record kept until the store answers; each goes as soon as its own
      // answer says it is done with, whatever the others' answers.
      client->sendEventWithoutStoring(event, [round, report](std::optional<vx::Error> error) {
        const std::optional<int> status = error ? PloverHTTPStatusOfError(*error) : std::nullopt;
        // A 4xx other than 429 is a permanent refusal; 429, 5xx and errors without a status are
        // left for a later round, so 404 is kept aside while 503 is not.
        const bool refusedForGood = status && *status >= 400 && *status < 500 && *status != 429;
        if (!error) {
          // The stored report is deleted only after the store has accepted its event.
          PloverCrash::sharedInstance().deleteStoredReport(report);
        } else if (refusedForGood) {
          // Never sent again, never lost: the report leaves the reports for the kept-aside folder,
          // so this is said once.
          PloverCrash& recorder = PloverCrash::sharedInstance();
          const bool keptAside = recorder.keepStoredReportAside(report);
          PloverLog::logWithMessage(
              "The store refused a crash report for good" +
                  (keptAside ? ", it is kept aside in " + recorder.keptAsidePath().string() : std::string()) + ": " +
                  error->description,
              kPloverLogLevelError);
        }
        {
          std::lock_guard lock(round->mutex);
          if (!error) {
            round->accepted.push_back(report);
          } else if (!refusedForGood) {
            ++round->failed;
            round->lastError = error;
          }
        }
        round->finishOne();
      });
    }
    // Drops the loop's own hold; when no sends were made, this call completes the round, so an
    // empty batch answers with no reports and completed true.
    round->finishOne();
  });
}

bool PloverClientCrash::crashedLastLaunch() { return PloverCrash::sharedInstance().crashedLastLaunch(); }

// Only the first caller makes the installation; install and the first send run outside
// g_startMutex, and later callers return true at once.
bool PloverClientCrash::startCrashHandlerWithError(vx::Error*) {
  PloverLog::logWithMessage("PloverCrashHandler started", kPloverLogLevelDebug);
  std::shared_ptr<PloverInstallation> installation;
  {
    std::lock_guard lock(g_startMutex);
    if (g_installation) return true;
    g_installation = PloverInstallation::make();
    installation = g_installation;
  }
  // The sink deletes each report the store has answered for good; the rest stay for a later round.
  PloverCrash::sharedInstance().setDeleteBehaviorAfterSendAll(PloverCrashDeleteBehaviorOnSuccess);
  installation->install();
  installation->sendAllReports();
  return true;
}

std::shared_ptr<PloverInstallation> PloverClientCrash::installation() {
  std::lock_guard lock(g_startMutex);
  return g_installation;
}

void PloverClientCrash::crash() { __builtin_trap(); }

void PloverClientCrash::reportUserException(const std::string& name, const std::string& reason,
                                            const std::string& language, const std::string& lineOfCode,
                                            const nlohmann::ordered_json& stackTrace, bool logAllThreads,
                                            bool terminateProgram) {
  auto inst = installation();
  if (!inst) {
    PloverLog::logWithMessage("PloverCrash has not been initialized, call startCrashHandlerWithError",
                              kPloverLogLevelError);
    return;
  }
  // The recorded exception is sent straight away through the installation.
  PloverCrash::sharedInstance().reportUserException(name, reason, language, lineOfCode, stackTrace, logAllThreads,
                                                    terminateProgram);
  inst->sendAllReports();
}

void PloverClientCrash::snapshotStacktrace(std::function<void(std::optional<vx::Error>)> completion) {
  auto inst = installation();
  if (!inst) {
    PloverLog::logWithMessage("PloverCrash has not been initialized, call startCrashHandlerWithError",
                              kPloverLogLevelError);
    return;
  }
  // Records a user exception under the snapshot marker, which the sink recognizes and turns into
  // the client's snapshot instead of sending it.
  PloverCrash::sharedInstance().reportUserException("PLOVER_SNAPSHOT", "PLOVER_SNAPSHOT", "", "",
                                                    nlohmann::ordered_json::array(), false, false);
  // The base operation, so a failed send still reaches the caller, with its error.
  inst->PloverCrashInstallation::sendAllReportsWithCompletion(
      [completion](std::vector<PloverReport>, bool, std::optional<vx::Error> error) {
        if (error) PloverLog::logWithMessage(error->description, kPloverLogLevelError);
        if (completion) completion(std::move(error));
      });
}
