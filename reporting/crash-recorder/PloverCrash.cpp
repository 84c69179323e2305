/*
 * Wraps the crash recorder's C interface in one object. Each setter stores its value in a member
 * and forwards it to the matching plovercrash_ call, and the getters read the recorder's state or
 * its stored reports. sharedInstance builds the object with a base path under the caches folder
 * named after the main bundle; construction applies defaults, and install then starts the monitors
 * there. Stored reports are listed by integer ID, read as JSON text, decoded and given a diagnosis
 * before being handed out. Sending passes reports to the sink, whose completion then deletes the
 * sent IDs according to the delete behavior.
 */
#include "reporting/crash-recorder/PloverCrash.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/StandardPaths.h"
#include "reporting/crash-recorder/Recording/Monitors/PloverCrashMonitorContext.h"
#include "reporting/crash-recorder/Recording/Monitors/PloverCrashMonitor_AppState.h"
#include "reporting/crash-recorder/Recording/Monitors/PloverCrashMonitor_System.h"
#include "reporting/crash-recorder/Recording/PloverCrashC.h"
#include "reporting/crash-recorder/Recording/PloverCrashDoctor.h"
#include "reporting/crash-recorder/Recording/PloverCrashJSONCodecObjC.h"
#include "reporting/crash-recorder/Recording/PloverCrashLogger.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

void logError(const std::string& message) {
  // Every message goes out at ERROR level with this file's name, line and function, whatever the
  // caller.
  i_plovercrashlog_logObjC("ERROR", __FILE__, __LINE__, __func__, message.c_str());
}

std::string bundleNameOfMainBundle() {
  const vx::Value name = vx::Bundle::main().objectForInfoDictionaryKey("CFBundleName");
  const std::string* text = name.stringValue();
  // Falls back to "Unknown" when the key is missing, is not a string or is empty.
  return text != nullptr && !text->empty() ? *text : "Unknown";
}

std::optional<std::filesystem::path> defaultBasePath(const std::string& bundleName) {
  const std::filesystem::path caches = vx::StandardPaths::cachesPath();
  // Without a caches folder there is no base path, and the constructor then disables reporting.
  if (caches.empty()) {
    logError("Could not locate cache directory path.");
    return std::nullopt;
  }
  return caches / "PloverCrash" / bundleName;
}

std::string errorText(const vx::Error& error) { return error.description; }

}  // namespace

PloverCrash& PloverCrash::sharedInstance() {
  // Created on the first call and never deleted, so it outlives every caller and its destructor
  // never runs at exit.
  static PloverCrash* instance = new PloverCrash(defaultBasePath(bundleNameOfMainBundle()));
  return *instance;
}

PloverCrash::PloverCrash(std::optional<std::filesystem::path> basePath)
    : bundleName_(bundleNameOfMainBundle()), basePath_(std::move(basePath)) {
  // With no base path the defaults below are skipped, and install later returns false.
  if (!basePath_) {
    logError("Failed to initialize crash handler. Crash reporting disabled.");
    return;
  }
  // setMonitoring comes last, so the mask it sets replaces the one setCatchZombies computed from
  // monitoring_ just before; catchZombies_ is still recorded as false.
  setDeleteBehaviorAfterSendAll(PloverCrashDeleteBehaviorAlways);
  setIntrospectMemory(true);
  setCatchZombies(false);
  setMaxReportCount(5);
  setMonitoring(PloverCrashMonitorTypeProductionSafe);
}

vx::ValueMap PloverCrash::systemInfo() const {
  // The system monitor is enabled only at install; until then the block stays zeroed.
  PloverCrash_MonitorContext context{};
  // Before install the system API leaves the zeroed block as it is, and systemInfoFromContext then
  // drops every null text.
  plovercrashcm_system_getAPI()->addContextualInfoToEvent(&context);
  return systemInfoFromContext(context);
}

bool PloverCrash::install() {
  if (!basePath_) return false;
  const std::string base = basePath_->string();
  // monitoring_ holds the mask the recorder reports as enabled, which can differ from the one
  // requested.
  monitoring_ = plovercrash_install(bundleName_.c_str(), base.c_str());
  // Handlers that are already set are kept; only missing ones are taken from the exception
  // monitor.
  if (uncaughtExceptionHandler_ == nullptr) {
    uncaughtExceptionHandler_ = plovercrashcm_nsexception_uncaughtExceptionHandler();
  }
  if (currentSnapshotUserReportedExceptionHandler_ == nullptr) {
    currentSnapshotUserReportedExceptionHandler_ = plovercrashcm_nsexception_snapshotExceptionHandler();
  }
  // Succeeds when at least one monitor is enabled.
  return monitoring_ != PloverCrashMonitorTypeNone;
}

void PloverCrash::setUserInfo(std::optional<nlohmann::ordered_json> userInfo) {
  // The recursive mutex serialises user-info updates, so userInfo_ and the recorder's JSON change
  // together.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::optional<std::string> json;
  if (userInfo) {
    vx::Error error;
    auto encoded = PloverCrashJSONCodec::encode(*userInfo, PloverCrashJSONEncodeOptionSorted, &error);
    if (!encoded) {
      logError("Could not serialize user info: " + errorText(error));
      // On an encoding failure both the stored userInfo_ and the recorder's JSON keep their
      // previous values.
      return;
    }
    json = std::string(encoded->begin(), encoded->end());
  }
  userInfo_ = std::move(userInfo);
  // A nullopt clears the recorder's user info by passing null.
  plovercrash_setUserInfoJSON(json ? json->c_str() : nullptr);
}

void PloverCrash::setMonitoring(PloverCrashMonitorType monitoring) {
  // Stores the mask the recorder accepted, not the one that was asked for.
  monitoring_ = plovercrash_setMonitoring(monitoring);
}

void PloverCrash::setDeadlockWatchdogInterval(double seconds) {
  deadlockWatchdogInterval_ = seconds;
  plovercrash_setDeadlockWatchdogInterval(seconds);
}

void PloverCrash::setOnCrash(PloverCrashReportWriteCallback onCrash) {
  onCrash_ = onCrash;
  plovercrash_setCrashNotifyCallback(onCrash);
}

void PloverCrash::setIntrospectMemory(bool introspectMemory) {
  introspectMemory_ = introspectMemory;
  plovercrash_setIntrospectMemory(introspectMemory);
}

void PloverCrash::setCatchZombies(bool catchZombies) {
  catchZombies_ = catchZombies;
  // Sets or clears only the zombie bit of the current mask, so every other monitor is left as it
  // is.
  const std::uint32_t mask = catchZombies ? (monitoring_ | PloverCrashMonitorTypeZombie)
                                          : (monitoring_ & ~std::uint32_t{PloverCrashMonitorTypeZombie});
  setMonitoring(static_cast<PloverCrashMonitorType>(mask));
}

void PloverCrash::setDoNotIntrospectClasses(std::vector<std::string> classes) {
  doNotIntrospectClasses_ = std::move(classes);
  std::vector<const char*> names;
  // The pointers lead into the stored member's strings, not into the argument, which has been
  // moved from.
  for (const std::string& name : doNotIntrospectClasses_) names.push_back(name.c_str());
  // An empty list is passed as null with a count of 0.
  plovercrash_setDoNotIntrospectClasses(names.empty() ? nullptr : names.data(), static_cast<int>(names.size()));
}

void PloverCrash::setMaxReportCount(int maxReportCount) {
  maxReportCount_ = maxReportCount;
  plovercrash_setMaxReportCount(maxReportCount);
}

void PloverCrash::setAddConsoleLogToReport(bool value) {
  addConsoleLogToReport_ = value;
  plovercrash_setAddConsoleLogToReport(value);
}

void PloverCrash::setPrintPreviousLog(bool value) {
  printPreviousLog_ = value;
  plovercrash_setPrintPreviousLog(value);
}

void PloverCrash::sendAllReportsWithCompletion(Completion onCompletion) {
  // The IDs are captured here and deleted later, including those whose report failed to load and
  // so was never sent.
  const std::vector<std::int64_t> ids = reportIDs();
  std::vector<Report> reports;
  for (std::int64_t id : ids) {
    if (auto report = reportWithIntID(id)) reports.push_back(std::move(*report));
  }
  sendReports(std::move(reports), [this, ids, onCompletion](std::vector<Report> filteredReports, bool completed,
                                                            std::optional<vx::Error> error) {
    if (error) logError("Failed to send reports: " + errorText(*error));
    // Always deletes whatever the outcome; OnSuccess deletes only when the sink completed; any
    // other behavior keeps the reports.
    if ((deleteBehaviorAfterSendAll_ == PloverCrashDeleteBehaviorOnSuccess && completed) ||
        deleteBehaviorAfterSendAll_ == PloverCrashDeleteBehaviorAlways) {
      // A report the sink has already let go of is not deleted twice.
      const std::vector<std::int64_t> stillStored = reportIDs();
      for (std::int64_t id : ids) {
        if (std::find(stillStored.begin(), stillStored.end(), id) != stillStored.end()) deleteReportWithID(id);
      }
    }
    // The caller's completion receives the sink's filtered reports, after any deletion.
    if (onCompletion) onCompletion(std::move(filteredReports), completed, std::move(error));
  });
}

void PloverCrash::sendReports(std::vector<Report> reports, Completion onCompletion) {
  // Nothing to send counts as a completed send with no error.
  if (reports.empty()) {
    if (onCompletion) onCompletion(std::move(reports), true, std::nullopt);
    return;
  }
  // Without a sink the reports come back unsent, marked incomplete and with an error.
  if (sink_ == nullptr) {
    if (onCompletion) {
      onCompletion(std::move(reports), false, vx::Error("PloverCrash", 0, "No sink set. Crash reports not sent."));
    }
    return;
  }
  // The sink takes the reports and the completion, and calls it when it has finished.
  sink_->filterReports(std::move(reports), std::move(onCompletion));
}

void PloverCrash::deleteAllReports() { plovercrash_deleteAllReports(); }

void PloverCrash::deleteReportWithID(std::int64_t reportID) { plovercrash_deleteReportWithID(reportID); }

std::optional<std::int64_t> PloverCrash::storedIDOf(const Report& report) const {
  // A report is matched by the string at report.id; one without it cannot be found.
  if (!report.is_object() || !report.contains("report") || !report["report"].is_object()) return std::nullopt;
  const auto wanted = report["report"].find("id");
  if (wanted == report["report"].end() || !wanted->is_string()) return std::nullopt;
  // Reads and parses every stored report until one carries the same id, so the cost grows with the
  // number of stored reports.
  for (std::int64_t id : reportIDs()) {
    const std::optional<std::string> json = loadCrashReportJSONWithID(id);
    if (!json) continue;
    // Parsing without exceptions yields a discarded value for bad JSON, which is not an object and
    // is skipped.
    const auto stored = nlohmann::json::parse(*json, nullptr, false);
    if (!stored.is_object() || !stored.contains("report") || !stored["report"].is_object()) continue;
    const auto found = stored["report"].find("id");
    if (found != stored["report"].end() && found->is_string() &&
        found->get_ref<const std::string&>() == wanted->get_ref<const std::string&>()) {
      return id;
    }
  }
  return std::nullopt;
}

bool PloverCrash::deleteStoredReport(const Report& report) {
  const std::optional<std::int64_t> id = storedIDOf(report);
  // Returns false when no stored report carries the report's id, and nothing is deleted.
  if (!id) return false;
  deleteReportWithID(*id);
  return true;
}

std::filesystem::path PloverCrash::keptAsidePath() const { return plovercrash_keptAsidePath(); }

bool PloverCrash::keepStoredReportAside(const Report& report) {
  const std::optional<std::int64_t> id = storedIDOf(report);
  // False both when the report is not stored and when the recorder fails to move it aside.
  return id && plovercrash_keepReportAsideWithID(*id);
}

void PloverCrash::reportUserException(const std::string& name, const std::string& reason, const std::string& language,
                                      const std::string& lineOfCode, const nlohmann::ordered_json& stackTrace,
                                      bool logAllThreads, bool terminateProgram) {
  vx::Error error;
  std::string json;
  // When encoding fails the report is still made, only without a stack trace.
  if (auto encoded = PloverCrashJSONCodec::encode(stackTrace, PloverCrashJSONEncodeOptionNone, &error)) {
    json.assign(encoded->begin(), encoded->end());
  } else {
    logError("Error encoding stack trace to JSON: " + errorText(error));
  }
  // An empty encoding is passed as null rather than as an empty text.
  plovercrash_reportUserException(name.c_str(), reason.c_str(), language.c_str(), lineOfCode.c_str(),
                                  json.empty() ? nullptr : json.c_str(), logAllThreads, terminateProgram);
}

double PloverCrash::activeDurationSinceLastCrash() const {
  // These getters read the recorder's current state, which it keeps up to date across launches and
  // sessions.
  return plovercrashstate_currentState()->activeDurationSinceLastCrash;
}
double PloverCrash::backgroundDurationSinceLastCrash() const {
  return plovercrashstate_currentState()->backgroundDurationSinceLastCrash;
}
int PloverCrash::launchesSinceLastCrash() const { return plovercrashstate_currentState()->launchesSinceLastCrash; }
int PloverCrash::sessionsSinceLastCrash() const { return plovercrashstate_currentState()->sessionsSinceLastCrash; }
double PloverCrash::activeDurationSinceLaunch() const {
  return plovercrashstate_currentState()->activeDurationSinceLaunch;
}
double PloverCrash::backgroundDurationSinceLaunch() const {
  return plovercrashstate_currentState()->backgroundDurationSinceLaunch;
}
int PloverCrash::sessionsSinceLaunch() const { return plovercrashstate_currentState()->sessionsSinceLaunch; }
bool PloverCrash::crashedLastLaunch() const { return plovercrashstate_currentState()->crashedLastLaunch; }
int PloverCrash::reportCount() const { return plovercrash_getReportCount(); }

std::optional<std::string> PloverCrash::loadCrashReportJSONWithID(std::int64_t reportID) const {
  // The recorder hands over a heap text that this call must free.
  char* report = plovercrash_readReport(reportID);
  if (report == nullptr) return std::nullopt;
  std::string text(report);
  // Freed with std::free once copied, so the returned string owns its own copy.
  std::free(report);
  return text;
}

void PloverCrash::doctorReport(Report& report) const {
  const PloverCrashDoctor doctor = PloverCrashDoctor::doctor();
  auto diagnose = [&](Report& crash) {
    if (!crash.is_object()) return;
    // The diagnosis is computed from the whole report and written into the crash object being
    // visited.
    if (auto diagnosis = doctor.diagnoseCrash(report)) crash["diagnosis"] = *diagnosis;
  };
  // The top-level crash and the crash inside a recrash report are each diagnosed when present.
  if (report.is_object() && report.contains("crash")) diagnose(report["crash"]);
  if (report.is_object() && report.contains("recrash_report") && report["recrash_report"].is_object() &&
      report["recrash_report"].contains("crash")) {
    diagnose(report["recrash_report"]["crash"]);
  }
}

std::vector<std::int64_t> PloverCrash::reportIDs() const {
  // A count of zero or below yields an empty list without asking for IDs.
  const int count = plovercrash_getReportCount();
  std::vector<std::int64_t> ids(static_cast<std::size_t>(count > 0 ? count : 0));
  if (ids.empty()) return ids;
  // Shrunk to the number of IDs actually returned, which can be smaller when reports are deleted
  // between the two calls.
  ids.resize(static_cast<std::size_t>(plovercrash_getReportIDs(ids.data(), count)));
  return ids;
}

std::optional<PloverCrash::Report> PloverCrash::reportWithIntID(std::int64_t reportID) const {
  const std::optional<std::string> json = loadCrashReportJSONWithID(reportID);
  if (!json) return std::nullopt;
  vx::Error error;
  // Null entries are dropped and partly decoded objects kept, so a damaged report can still load.
  std::optional<Report> report = PloverCrashJSONCodec::decode(*json,
                                                              PloverCrashJSONDecodeOptionIgnoreNullInArray |
                                                                  PloverCrashJSONDecodeOptionIgnoreNullInObject |
                                                                  PloverCrashJSONDecodeOptionKeepPartialObject,
                                                              &error);
  // A non-empty error domain means the decoder reported trouble, even when it still produced a
  // report.
  if (!error.domain.empty()) {
    char id[32];
    // The ID is logged in hexadecimal: 255 shows as "ff".
    std::snprintf(id, sizeof id, "%llx", static_cast<unsigned long long>(reportID));
    logError(std::string("Encountered error loading crash report ") + id + ": " + errorText(error));
  }
  if (!report) {
    logError("Could not load crash report");
    return std::nullopt;
  }
  // Every loaded report is diagnosed before it is returned.
  doctorReport(*report);
  return report;
}

std::vector<PloverCrash::Report> PloverCrash::allReports() const {
  std::vector<Report> reports;
  for (std::int64_t id : reportIDs()) {
    // Reports that fail to load are skipped, so the list can be shorter than reportIDs.
    if (auto report = reportWithIntID(id)) reports.push_back(std::move(*report));
  }
  return reports;
}

// Being active and being in the foreground are reported to the recorder through separate calls.
void PloverCrash::applicationDidBecomeActive() { plovercrash_notifyAppActive(true); }
void PloverCrash::applicationWillResignActive() { plovercrash_notifyAppActive(false); }
void PloverCrash::applicationDidEnterBackground() { plovercrash_notifyAppInForeground(false); }
void PloverCrash::applicationWillEnterForeground() { plovercrash_notifyAppInForeground(true); }
void PloverCrash::applicationWillTerminate() { plovercrash_notifyAppTerminate(); }

vx::ValueMap PloverCrash::systemInfoFromContext(const PloverCrash_MonitorContext& context) {
  const auto& b = context.System;
  vx::ValueMap map;
  auto text = [&map](const char* key, const char* value) {
    // Null texts are left out of the map, while numbers and flags are always set, as zero or false
    // in a zeroed context.
    if (value != nullptr) map.set(key, std::string(value));
  };
  text("systemName", b.systemName);
  text("systemVersion", b.systemVersion);
  text("machine", b.machine);
  text("model", b.model);
  text("kernelVersion", b.kernelVersion);
  text("osVersion", b.osVersion);
  map.set("isJailbroken", b.isJailbroken);
  text("bootTime", b.bootTime);
  text("appStartTime", b.appStartTime);
  text("executablePath", b.executablePath);
  text("executableName", b.executableName);
  text("bundleID", b.bundleID);
  text("bundleName", b.bundleName);
  text("bundleVersion", b.bundleVersion);
  text("bundleShortVersion", b.bundleShortVersion);
  text("appID", b.appID);
  text("cpuArchitecture", b.cpuArchitecture);
  map.set("cpuType", b.cpuType);
  map.set("cpuSubType", b.cpuSubType);
  map.set("binaryCPUType", b.binaryCPUType);
  map.set("binaryCPUSubType", b.binaryCPUSubType);
  text("timezone", b.timezone);
  text("processName", b.processName);
  map.set("processID", b.processID);
  map.set("parentProcessID", b.parentProcessID);
  text("deviceAppHash", b.deviceAppHash);
  text("buildType", b.buildType);
  map.set("storageSize", b.storageSize);
  map.set("memorySize", b.memorySize);
  map.set("freeMemory", b.freeMemory);
  map.set("usableMemory", b.usableMemory);
  return map;
}
