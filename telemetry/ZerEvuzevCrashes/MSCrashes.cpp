/*
 * Runs the crash service: it moves the crash engine's pending report into the crashes folder,
 * turns each report file into an error log, asks the delegate and the confirmation handler whether
 * to send it, and deletes each file once its log is stored or refused. It also keeps recently
 * prepared logs of other services in fixed buffer slots that a crash saves to disk, and the next
 * start re-enqueues them. Unprocessed logs, reports and file paths are three parallel lists under
 * stateMutex_. processCrashReports fills them and handleUserConfirmation drains them.
 */
#include "telemetry/ZerEvuzevCrashes/MSCrashes.h"

#include "telemetry/ZerEvuzev/Context/MSDeviceTracker.h"
#include "telemetry/ZerEvuzev/Context/MSSessionContext.h"
#include "telemetry/ZerEvuzev/Context/MSUserDefaults.h"
#include "telemetry/ZerEvuzev/Context/MSUserIdContext.h"
#include "telemetry/ZerEvuzev/Core/MSZerEvuzev.h"
#include "telemetry/ZerEvuzev/Util/MSLogger.h"
#include "telemetry/ZerEvuzev/Util/MSUtility.h"
#include "telemetry/ZerEvuzevCrashes/MSCrashesAsyncLogBuffer.h"
#include "telemetry/ZerEvuzevCrashes/MSCrashesCXXExceptionHandler.h"
#include "telemetry/ZerEvuzevCrashes/MSCrashesUtil.h"
#include "telemetry/ZerEvuzevCrashes/MSErrorLogFormatter.h"
#include "telemetry/ZerEvuzevCrashes/MSWrapperCrashesHelper.h"
#include "telemetry/ZerEvuzevCrashes/MSWrapperExceptionManager.h"

#include "telemetry/ZerEvuzev/Model/MSArchiving.h"
#include "telemetry/ZerEvuzev/Security/MSEncrypter.h"
#include "platform/foundation/UUID.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <fstream>
#include <iterator>

namespace {

// Aliases the class tag so the file-local helpers and messages can use a short name.
constexpr const char* kLogTag = MSCrashes::kMSLogTag;

// A function-local static is built on first use, so the singleton's lock exists before any
// static-initialization-order question arises.
std::mutex& sharedMutex() {
  static std::mutex mutex;
  return mutex;
}
// Holds the singleton; resetSharedInstance empties it, while callers that already copied the
// pointer keep the old object alive.
std::shared_ptr<MSCrashes>& sharedSlot() {
  static std::shared_ptr<MSCrashes> instance;
  return instance;
}

// The leak checker's switches, present only in sanitizer builds.
extern "C" void __lsan_disable() __attribute__((weak));
// Weak declarations resolve to null when the sanitizer runtime is not linked, so callers must test
// them before calling.
extern "C" void __lsan_enable() __attribute__((weak));

// The engine is configured and enabled once per process; later service objects (after a reset)
// share the same reporter.
std::mutex g_reporterMutex;
// Set once under g_reporterMutex by the first configuration, then adopted by every later MSCrashes
// instance.
std::shared_ptr<MSHXCrashReporter> g_reporter;

// Gives std::nullopt when the file cannot be opened and an empty vector for an empty file; callers
// treat both as nothing to read.
std::optional<std::vector<std::uint8_t>> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A suffix test against each listed ending, so "x.plist" is excluded but "plist.x" is not.
bool hasExcludedEnding(const std::string& name) {
  for (const char* ending : {".DS_Store", ".analyzer", ".plist", ".data", ".meta", ".desc"}) {
    const std::string e(ending);
    if (name.size() >= e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0) return true;
  }
  return false;
}

// Seconds since 2001-01-01 00:00:00 UTC.
double secondsSinceReferenceDate() {
  const double unix = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Shifts the Unix-epoch seconds to the reference date named above, so report file names count
  // from that date.
  return unix - 978307200.0;
}

// ---- The log buffer's files (the buffer itself: MSCrashesAsyncLogBuffer.h) ----

constexpr const char* kBufferExtension = "mscrasheslogbuffer";
constexpr const char* kTokenExtension = "targettoken";

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// replaced again. For example, ".../3.mscrasheslogbuffer" becomes ".../3.targettoken", which pairs
// each slot's log file with its token file.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Allocated once and never deleted, so the encrypter outlives static destruction and stays usable
// during late replay or buffering.
MSEncrypter& tokenEncrypter() {
  static auto* encrypter = new MSEncrypter();
  return *encrypter;
}

}  // namespace

// Both folder paths are fixed here; the analyzer marker sits inside the crashes folder under
// kMSAnalyzerFilename.
MSCrashes::MSCrashes()
    : crashesPathComponent_(MSCrashesUtil::crashesDir()),
      analyzerInProgressFilePathComponent_(
          MSFormat("%s/%s", MSCrashesUtil::crashesDir().c_str(), kMSAnalyzerFilename)) {
  // The log store reads the service's logs back by class name.
  MSRegisterCrashesArchivableClasses();
  // The buffer folder and slot paths must be known before any channel callback stores a log into a
  // slot.
  logBufferPathComponent_ = MSCrashesUtil::logBufferDir();
  setupLogBuffer();
}

// Only the slots' paths: the crash-time save creates each slot's file (its folder exists once
// logBufferDir() has run), so the start touches none of the 60 files; a file a crash left keeps
// its content for the replay.
void MSCrashes::setupLogBuffer() {
  // The same lock as the buffering and removal callbacks, so no slot is filled while its paths are
  // reset.
  std::lock_guard lock(msCrashesLogBufferMutex());
  for (int i = 0; i < kMSCrashesLogBufferSlots; ++i) {
    const std::string name = MSFormat("%s/%d.%s", logBufferPathComponent_.c_str(), i, kBufferExtension);
    const auto url = MSUtility::fullURLForPathComponent(name);
    auto& slot = msCrashesLogBuffer()[i];
    slot = MSCrashesBufferSlot{};
    slot.logPath = url ? url->string() : std::string();
    // The token file differs from the log file only by extension, which is how replay and removal
    // find the pair.
    slot.tokenPath = replaceAll(slot.logPath, kBufferExtension, kTokenExtension);
  }
}

void MSCrashes::channelDidPrepareLog(MSChannelProtocol*, const MSLogPtr& log, const std::string& internalId,
                                     std::uint64_t) {
  // Only the service's own error and attachment logs are left out below; every other prepared log
  // is buffered while the service is enabled.
  if (!log || !isEnabled()) return;
  if (std::dynamic_pointer_cast<MSAppleErrorLog>(log) || std::dynamic_pointer_cast<MSErrorAttachmentLog>(log)) return;
  std::lock_guard lock(msCrashesLogBufferMutex());
  const auto data = MSArchivedData(*log);
  // A log that cannot be archived is not buffered, so no slot is spent on it.
  if (!data || data.value().empty()) return;
  std::string token;
  const auto tokens = log->transmissionTargetTokens();
  // Only the first target token is kept, encrypted; a log without tokens gets an empty token.
  if (!tokens.empty()) token = tokenEncrypter().encryptString(*tokens.begin()).value_or("");
  MSLogVerbose(kLogTag, "Storing a log to Crashes Buffer: (sid: %s, type: %s)", log->sid.value_or("(null)").c_str(),
               log->type.value_or("(null)").c_str());
  double oldest = std::numeric_limits<double>::max();
  int chosen = -1;
  int oldestIndex = 0;
  // The first empty slot wins at once; when every slot is full, the one with the smallest
  // timestamp is overwritten. Example: full slots stamped 5, 3 and 7 give oldestIndex 1.
  for (int i = 0; i < kMSCrashesLogBufferSlots; ++i) {
    if (msCrashesLogBuffer()[i].logData.empty()) {
      chosen = i;
      break;
    }
    if (msCrashesLogBuffer()[i].timestamp < oldest) {
      oldest = msCrashesLogBuffer()[i].timestamp;
      oldestIndex = i;
      MSLogVerbose(kLogTag, "Remembering index %d for oldest timestamp %f.", i, oldest);
    }
  }
  const bool wasFree = chosen >= 0;
  if (!wasFree) {
    MSLogVerbose(kLogTag, "Reached end of buffer. Next step is overwriting the oldest one.");
    chosen = oldestIndex;
  }
  auto& slot = msCrashesLogBuffer()[chosen];
  slot.logData.assign(reinterpret_cast<const char*>(data.value().data()), data.value().size());
  slot.encryptedToken = token;
  slot.internalId = internalId;
  // Unix-epoch seconds here, used only for comparing slot ages, unlike the report file names.
  slot.timestamp = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (wasFree) {
    MSLogVerbose(kLogTag, "Found an empty buffer position.");
  } else {
    MSLogVerbose(kLogTag, "Overwrote buffered log at index %d.", chosen);
  }
}

void MSCrashes::processLogBufferAfterCrash() {
  const auto group = channelGroup();
  if (!group) return;
  // The extra unit replays buffered logs under its own group. Its third argument takes the test
  // timer when one is set, else 1.
  bufferChannelUnit_ = group->addChannelUnitWithConfiguration(std::make_shared<MSChannelUnitConfiguration>(
      "CrashesBuffer", 2, MSZerEvuzev::timersForTesting().value_or(1), 50, 1));
  // At a start after a run that did not crash the folder is empty (the slot files are made only
  // by the crash-time save): one listing of it. Not on the logs queue: the process may end before
  // the queue runs, while the statics the replay uses are being torn down.
  replayLogBuffer();
}

void MSCrashes::replayLogBuffer() {
  // A missing or unreadable folder replays nothing.
  const auto entries = MSUtility::contentsOfDirectory(logBufferPathComponent_);
  if (!entries) return;
  for (const auto& entry : *entries) {
    // Token files share the folder and are skipped here; each is read through its log file's path.
    if (entry.extension() != std::string(".") + kBufferExtension) continue;
    const auto data = readFile(entry);
    if (data && !data->empty()) {
      auto log = MSUnarchiveObject<MSAbstractLog>(*data);
      // The token is added back before enqueueing, so the replayed log goes to the same target it
      // had before the crash.
      if (log) {
        const auto tokenURL = std::filesystem::path(replaceAll(entry.string(), kBufferExtension, kTokenExtension));
        if (const auto tokenData = readFile(tokenURL)) {
          const std::string cipher(tokenData->begin(), tokenData->end());
          if (auto token = tokenEncrypter().decryptString(cipher)) {
            log.value()->addTransmissionTargetToken(*token);
          } else {
            MSLogError(MSZerEvuzev::logTag(), "Failed to decrypt the target token.");
          }
          // The token file is removed whether or not it decrypted, so a bad token is not retried
          // at every start.
          MSUtility::deleteFileAtURL(tokenURL);
        }
        MSLogDebug(kLogTag, "Re-enqueueing buffered log, type: %s.", log.value()->type.value_or("(null)").c_str());
        // Without the buffer unit, for example when no channel group existed, the decoded log is
        // dropped.
        if (bufferChannelUnit_) bufferChannelUnit_->enqueueItem(log.value(), 1);
      }
    }
    // Every buffer file, read or not, is rewritten with no bytes. A later replay then finds it
    // empty and skips it, so no log is sent twice.
    MSUtility::createFileAtPathComponent(logBufferPathComponent_ + "/" + entry.filename().string(), vx::Bytes{}, false,
                                         true);
  }
}

// Clears the buffer files on disable so a later start has nothing to replay.
void MSCrashes::emptyLogBufferFiles() {
  const auto entries = MSUtility::contentsOfDirectory(logBufferPathComponent_);
  if (!entries) {
    MSLogError(kLogTag, "Couldn't get files in the directory \"%s\"", logBufferPathComponent_.c_str());
    return;
  }
  for (const auto& entry : *entries) {
    std::error_code ec;
    if (entry.extension() != std::string(".") + kBufferExtension) continue;
    // Files already empty, or whose size cannot be read, are left alone, which avoids a write for
    // each of them.
    if (std::filesystem::file_size(entry, ec) == 0 || ec) continue;
    MSUtility::createFileAtPathComponent(logBufferPathComponent_ + "/" + entry.filename().string(), std::nullopt, false,
                                         true);
  }
}

std::shared_ptr<MSCrashes> MSCrashes::sharedInstance() {
  std::lock_guard lock(sharedMutex());
  // Made lazily on first call under the lock, so concurrent first callers get the same object.
  if (!sharedSlot()) sharedSlot() = std::make_shared<MSCrashes>();
  return sharedSlot();
}

void MSCrashes::resetSharedInstance() {
  std::lock_guard lock(sharedMutex());
  sharedSlot().reset();
}

std::shared_ptr<MSChannelUnitConfiguration> MSCrashes::channelUnitConfiguration() const {
  // As with the buffer unit, the third argument takes the test timer when one is set, else 1.
  return std::make_shared<MSChannelUnitConfiguration>(kMSGroupId, 2, MSZerEvuzev::timersForTesting().value_or(1), 1, 3);
}

// ---- Life cycle ----

void MSCrashes::startWithChannelGroup(const std::shared_ptr<MSChannelGroupProtocol>& channelGroup,
                                      const std::optional<std::string>& appSecret,
                                      const std::optional<std::string>& transmissionTargetToken, bool fromApplication) {
  // The base start must run first so channelUnit() and the enabled state are in place before
  // registration and replay.
  MSServiceAbstract::startWithChannelGroup(channelGroup, appSecret, transmissionTargetToken, fromApplication);
  // As a delegate of the group, this service receives the prepare, journal and enqueue callbacks
  // that drive the log buffer and file deletion.
  if (channelGroup) channelGroup->addDelegate(std::dynamic_pointer_cast<MSChannelDelegate>(shared_from_this()));
  // Replay runs at every start, whether or not the service is enabled, so logs buffered before a
  // crash are not lost.
  processLogBufferAfterCrash();
  MSLogVerbose(kLogTag, "Started crash service.");
}

void MSCrashes::applyEnabledState(bool isEnabled) {
  MSServiceAbstract::applyEnabledState(isEnabled);
  if (isEnabled) {
    // A wrapper runtime may keep the uncaught-exception hook for itself.
    const auto setupDelegate = MSWrapperCrashesHelper::getCrashHandlerSetupDelegate();
    const bool enableUncaughtExceptionHandler =
        setupDelegate ? setupDelegate->shouldEnableUncaughtExceptionHandler() : true;
    if (setupDelegate) setupDelegate->willSetUpCrashHandlers();
    configureCrashReporterWithUncaughtExceptionHandlerEnabled(enableUncaughtExceptionHandler);
    if (setupDelegate) setupDelegate->didSetUpCrashHandlers();
    // Being switched on by setEnabled, which stores the value afterwards: a report pending from
    // while the service was off is not taken.
    if (!this->isEnabled() && hxCrashReporter_) hxCrashReporter_->purgePendingCrashReport();
    // didCrashInLastSession_ becomes true only when the engine holds a report. The report is moved
    // to a file before the folder is listed, so it is processed in the same pass.
    if (hxCrashReporter_ && hxCrashReporter_->hasPendingCrashReport()) {
      didCrashInLastSession_ = true;
      handleLatestCrashReport();
    }
    {
      std::lock_guard lock(stateMutex_);
      // Lists the folder after the pending report is written, so the new file is included.
      crashFiles_ = persistedCrashReports();
    }
    bool anyFiles;
    {
      std::lock_guard lock(stateMutex_);
      anyFiles = !crashFiles_.empty();
    }
    if (anyFiles) {
      startDelayedCrashProcessing();
    } else {
      // No processing will run: the semaphore is released so callers of unprocessedCrashReports do
      // not block, and processingDone_ marks the gate as passable.
      delayedProcessingSemaphore_.signal();
      processingDone_ = true;
      clearContextHistoryAndKeepCurrentSession();
    }
    if (MSZerEvuzev::isDebuggerAttached()) {
      MSLogInfo(kLogTag,
                "Crashes service has been enabled but the service cannot detect crashes due to running the "
                "application with a debugger attached.");
    } else {
      MSLogInfo(kLogTag, "Crashes service has been enabled.");
    }
  } else {
    MSLogDebug(kLogTag, "Cleaning up all crash files.");
    // Disabling removes every trace: wrapper exceptions, report files, buffer files, the analyzer
    // marker, the engine's pending report and the in-memory lists.
    MSWrapperExceptionManager::deleteAllWrapperExceptions();
    deleteAllFromCrashesDirectory();
    emptyLogBufferFiles();
    MSUtility::deleteItemForPathComponent(analyzerInProgressFilePathComponent_);
    if (hxCrashReporter_) hxCrashReporter_->purgePendingCrashReport();
    clearUnprocessedReports();
    clearContextHistoryAndKeepCurrentSession();
    MSLogInfo(kLogTag, "Crashes service has been disabled.");
  }
}

void MSCrashes::configureCrashReporterWithUncaughtExceptionHandlerEnabled(bool enabled) {
  std::lock_guard lock(g_reporterMutex);
  // The engine is set up once per process; a second instance, or a second enable, only adopts the
  // existing reporter.
  if (hxCrashReporter_ || g_reporter) {
    hxCrashReporter_ = g_reporter;
    MSLogDebug(kLogTag, "Already configured HXCrashReporter.");
    return;
  }
  if (enabled) {
    MSLogDebug(kLogTag, "EnableUncaughtExceptionHandler is set to YES");
  } else {
    MSLogDebug(kLogTag, "EnableUncaughtExceptionHandler is set to NO, we're running in a wrapper runtime.");
  }
  std::uint64_t type = MSHXCrashReporterSignalHandlerTypeBSD;
  if (enableMachExceptionHandler_) {
    MSLogVerbose(kLogTag, "Enabled Mach exception handler.");
    // Mach exception handling replaces BSD signals unless disableMachExceptionHandler was called
    // before enabling.
    type = MSHXCrashReporterSignalHandlerTypeMach;
  }
  auto config = std::make_shared<MSHXCrashReporterConfig>(type, MSHXCrashReporterSymbolicationStrategyNone, enabled);
  g_reporter = std::make_shared<MSHXCrashReporter>(config);
  hxCrashReporter_ = g_reporter;
  // Under a debugger the reporter object exists but is never enabled, so no handlers or callbacks
  // are installed.
  if (MSZerEvuzev::isDebuggerAttached()) {
    MSLogWarning(kLogTag, "Detecting crashes is NOT enabled due to running the app with a debugger attached.");
    return;
  }
  // Comparing the terminate handler before and after enabling shows whether the engine installed
  // its own handler.
  const std::terminate_handler before = std::get_terminate();
  HXCrashReporterCallbacks callbacks{0, nullptr, ms_crash_signal_callback};
  hxCrashReporter_->setCrashCallbacks(&callbacks);
  vx::Error error("", 0);
  // What enabling makes (handlers, the exception server and its previous registrations) lives
  // for the rest of the process on purpose: not a leak.
  if (__lsan_disable != nullptr) __lsan_disable();
  const bool enabledReporter = hxCrashReporter_->enableCrashReporterAndReturnError(&error);
  if (__lsan_enable != nullptr) __lsan_enable();
  if (!enabledReporter) {
    MSLogError(kLogTag, "Could not enable crash reporter: %s", error.description.c_str());
  }
  const std::terminate_handler after = std::get_terminate();
  // A changed, non-null handler means success. An unchanged handler is expected when a wrapper
  // keeps the uncaught-exception hook; anything else is an error.
  if (after != nullptr && after != before) {
    MSLogDebug(kLogTag, "Exception handler successfully initialized.");
  } else if (!enabled && after != nullptr) {
    MSLogDebug(kLogTag,
               "Exception handler successfully initialized but it has not been registered due to the wrapper SDK.");
  } else {
    MSLogError(kLogTag, "Exception handler could not be set. Make sure there is no other exception handler set up!");
  }
  MSCrashesUncaughtCXXExceptionHandlerManager::addCXXExceptionHandler(ms_cxx_exception_handler);
}

// ---- Taking in the pending report ----

void MSCrashes::handleLatestCrashReport() {
  // The marker exists only between its creation below and its deletion at the end. Finding it
  // means an earlier load never finished, so that report is purged instead of retried forever.
  if (MSUtility::fileExistsForPathComponent(analyzerInProgressFilePathComponent_)) {
    MSLogError(kLogTag, "Error on loading the crash report, it will be purged.");
  } else {
    if (!MSUtility::createFileAtPathComponent(analyzerInProgressFilePathComponent_, std::nullopt, false, true)) {
      MSLogError(kLogTag, "Couldn't create crash analyzer file.");
    }
    vx::Error error("", 0);
    const auto data = hxCrashReporter_->loadPendingCrashReportDataAndReturnError(&error);
    if (!data) {
      MSLogError(kLogTag, "Couldn't load crash report: %s", error.description.c_str());
    } else if (auto report = MSHXCrashReport::makeWithData(*data, &error); !report) {
      MSLogWarning(kLogTag, "Couldn't parse crash report: %s", error.description.c_str());
    } else {
      // Two crashes within one second must not share a name: the later would be lost.
      const std::string base = MSFormat("%.0f", secondsSinceReferenceDate());
      std::string name = base;
      // Example: if "700" already exists, the loop tries "700-1", then "700-2", and stops at the
      // first free name.
      for (int n = 1; MSUtility::fileExistsForPathComponent(crashesPathComponent_ + "/" + name); ++n) {
        name = base + "-" + std::to_string(n);
      }
      MSUtility::createFileAtPathComponent(crashesPathComponent_ + "/" + name, *data, true, false);
      auto summary = MSErrorLogFormatter::errorReportFromCrashReport(report);
      {
        std::lock_guard lock(stateMutex_);
        // Kept for lastSessionCrashReport, which callers can read before any processing runs.
        lastSessionCrashReport_ = summary;
      }
      MSWrapperExceptionManager::correlateLastSavedWrapperExceptionToReport({summary});
    }
  }
  MSUtility::deleteItemForPathComponent(analyzerInProgressFilePathComponent_);
  // Reached on every path, including load and parse failures, so the engine never offers the same
  // report twice.
  hxCrashReporter_->purgePendingCrashReport();
}

std::vector<std::filesystem::path> MSCrashes::persistedCrashReports() const {
  std::vector<std::filesystem::path> result;
  const auto entries = MSUtility::contentsOfDirectory(crashesPathComponent_);
  // A missing folder yields an empty list, so the caller releases the processing gate instead of
  // scheduling work.
  if (!entries) {
    MSLogError(kLogTag, "No persisted crashes found.");
    return result;
  }
  for (const auto& entry : *entries) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(entry, ec)) continue;
    const auto size = std::filesystem::file_size(entry, ec);
    // Folders, empty files and files of unreadable size are skipped, as are the engine's own files
    // recognised by their endings.
    if (ec || size == 0) continue;
    if (hasExcludedEnding(entry.filename().string())) continue;
    result.push_back(entry);
  }
  return result;
}

// ---- Processing ----

void MSCrashes::startDelayedCrashProcessing() {
  // Set before dispatch so that unprocessedCrashReports, called meanwhile, waits on the semaphore
  // instead of returning the lists too early.
  processingScheduled_ = true;
  auto self = std::static_pointer_cast<MSCrashes>(shared_from_this());
  // The captured pointer keeps this instance alive until the block runs, even if the singleton is
  // reset meanwhile; the delay is one second unless a test timer is set.
  vx::DispatchQueue::global()->asyncAfter(std::chrono::seconds(MSZerEvuzev::timersForTesting().value_or(1)), [self] {
    self->startCrashProcessing();
    self->finishProcessing();
  });
}

void MSCrashes::finishProcessing() {
  std::lock_guard lock(stateMutex_);
  // The semaphore is signalled at most once per flag set, and processingDone_ is raised either
  // way.
  if (shouldReleaseProcessingSemaphore_) {
    delayedProcessingSemaphore_.signal();
    shouldReleaseProcessingSemaphore_ = false;
  }
  processingDone_ = true;
}

void MSCrashes::startCrashProcessing() {
  // Only automatic processing is held back in the background; with manual processing the reports
  // are still collected.
  if (isAutomaticProcessingEnabled() && MSUtility::applicationState() == MSApplicationState::Background) {
    MSLogWarning(kLogTag, "Crashes will not be processed because the application is in the background.");
    return;
  }
  MSLogDebug(kLogTag, "Start delayed CrashManager processing");
  processCrashReports();
}

void MSCrashes::processCrashReports() {
  // Disabled by the time the delayed block runs: the files go and nothing is offered.
  if (!isEnabled()) {
    MSLogDebug(kLogTag, "Crashes service is disabled; discard all crash reports");
    deleteAllFromCrashesDirectory();
    MSWrapperExceptionManager::deleteAllWrapperExceptions();
    return;
  }
  std::vector<std::filesystem::path> files;
  {
    std::lock_guard lock(stateMutex_);
    // unprocessedCrashReports' gate and notifyWithUserConfirmation both depend on the lists being
    // rebuilt from scratch in each pass.
    unprocessedCreated_ = true;
    unprocessedLogs_.clear();
    unprocessedReports_.clear();
    unprocessedFilePaths_.clear();
    files = crashFiles_;
  }
  struct Decoded {
    std::filesystem::path url;
    std::shared_ptr<MSHXCrashReport> report;
    std::shared_ptr<MSErrorReport> summary;
  };
  std::vector<Decoded> decoded;
  for (const auto& url : files) {
    const auto data = readFile(url);
    // Unreadable or empty files are skipped but kept, unlike files that fail to parse.
    if (!data || data->empty()) continue;
    vx::Error error("", 0);
    auto report = MSHXCrashReport::makeWithData(*data, &error);
    if (!report) {
      MSLogWarning(kLogTag, "Crash report found but couldn't parse it, discard the crash report: %s",
                   error.description.c_str());
      // It would fail the same way at every launch.
      removeCrashFile(url);
      continue;
    }
    decoded.push_back({url, report, MSErrorLogFormatter::errorReportFromCrashReport(report)});
  }
  std::vector<std::shared_ptr<MSErrorReport>> summaries;
  for (const auto& item : decoded) summaries.push_back(item.summary);
  // All summaries go in one call, so the last saved wrapper exception can be matched against every
  // report found.
  MSWrapperExceptionManager::correlateLastSavedWrapperExceptionToReport(summaries);

  const auto theDelegate = delegate();
  const bool automatic = isAutomaticProcessingEnabled();
  for (const auto& item : decoded) {
    MSLogVerbose(kLogTag, "Crash reports found");
    auto log = MSErrorLogFormatter::errorLogFromCrashReport(*item.report);
    const std::string description = item.report->uuidString().value_or("");
    // The delegate's veto counts only in automatic mode; a vetoed report loses its file and its
    // wrapper exception.
    if (automatic && theDelegate && !theDelegate->crashesShouldProcessErrorReport(*this, item.summary)) {
      MSLogDebug(kLogTag, "shouldProcessErrorReport returned NO, discard the crash report: %s", description.c_str());
      if (item.summary->incidentIdentifier()) {
        MSWrapperExceptionManager::deleteWrapperExceptionWithUUIDString(*item.summary->incidentIdentifier());
      }
      removeCrashFile(item.url);
      continue;
    }
    if (automatic) {
      MSLogDebug(kLogTag,
                 "shouldProcessErrorReport is not implemented or returned YES, processing the crash report: %s",
                 description.c_str());
    } else {
      MSLogDebug(kLogTag, "Automatic crash processing is disabled, storing the crash report for later processing: %s",
                 description.c_str());
    }
    std::lock_guard lock(stateMutex_);
    // The same index in all three lists refers to one crash; handleUserConfirmation and the
    // filtered send rely on that alignment.
    unprocessedLogs_.push_back(log);
    unprocessedReports_.push_back(item.summary);
    unprocessedFilePaths_.push_back(item.url);
  }
  // In manual mode the lists wait for sendCrashReportsOrAwaitUserConfirmationForFilteredIds or a
  // later notification.
  if (automatic) sendCrashReportsOrAwaitUserConfirmation();
}

std::vector<std::shared_ptr<MSErrorReport>> MSCrashes::unprocessedCrashReports() {
  // A service that never switched on in this process has nothing to wait for.
  if (processingScheduled_.load() || processingDone_.load()) {
    delayedProcessingSemaphore_.wait();
    delayedProcessingSemaphore_.signal();
  }
  std::lock_guard lock(stateMutex_);
  return unprocessedReports_;
}

// ---- Confirmation and sending ----

bool MSCrashes::shouldAlwaysSend() const {
  const auto value = MSUserDefaults::shared()->objectForKey(kMSUserConfirmationKey);
  return value && value->boolValue().value_or(false);
}

bool MSCrashes::sendCrashReportsOrAwaitUserConfirmation() {
  // Every path returns this flag, whether the logs were sent, held back or absent.
  const bool alwaysSend = shouldAlwaysSend();
  {
    std::lock_guard lock(stateMutex_);
    // With nothing unprocessed nothing is sent, though a stored always-send still reports true.
    if (unprocessedReports_.empty()) return alwaysSend;
  }
  if (alwaysSend) {
    MSLogDebug(kLogTag, "The flag for user confirmation is set to MSUserConfirmationAlways, continue sending logs");
    handleUserConfirmation(MSUserConfirmationSend);
    return alwaysSend;
  }
  if (!isAutomaticProcessingEnabled()) {
    MSLogDebug(kLogTag,
               "Automatic crash processing is disabled and \"AlwaysSend\" is false. Awaiting user confirmation.");
    return alwaysSend;
  }
  bool hasHandler;
  {
    std::lock_guard lock(stateMutex_);
    hasHandler = static_cast<bool>(userConfirmationHandler_);
  }
  // A handler that returns true takes over: sending waits for notifyWithUserConfirmation. A
  // handler that returns false, or no handler at all, falls through to sending now.
  if (hasHandler && userPromptedForConfirmation()) return alwaysSend;
  MSLogDebug(kLogTag, "The user confirmation handler is not implemented or returned NO, continue sending logs");
  handleUserConfirmation(MSUserConfirmationSend);
  return alwaysSend;
}

bool MSCrashes::sendCrashReportsOrAwaitUserConfirmationForFilteredIds(const std::vector<std::string>& filteredIds) {
  std::vector<std::shared_ptr<MSErrorReport>> dropped;
  std::vector<std::filesystem::path> droppedFiles;
  {
    std::lock_guard lock(stateMutex_);
    std::vector<std::shared_ptr<MSAppleErrorLog>> keptLogs;
    std::vector<std::shared_ptr<MSErrorReport>> keptReports;
    std::vector<std::filesystem::path> keptFiles;
    const std::size_t count =
        std::min({unprocessedLogs_.size(), unprocessedReports_.size(), unprocessedFilePaths_.size()});
    for (std::size_t i = 0; i < count; ++i) {
      const auto& incident = unprocessedReports_[i]->incidentIdentifier();
      // A report is kept only when its incident id is listed. Reports without an id are always
      // dropped. Example: ids {"A"} with reports A and B keeps A and deletes B's file.
      const bool kept = incident && std::find(filteredIds.begin(), filteredIds.end(), *incident) != filteredIds.end();
      if (kept) {
        keptLogs.push_back(unprocessedLogs_[i]);
        keptReports.push_back(unprocessedReports_[i]);
        keptFiles.push_back(unprocessedFilePaths_[i]);
      } else {
        dropped.push_back(unprocessedReports_[i]);
        droppedFiles.push_back(unprocessedFilePaths_[i]);
      }
    }
    unprocessedLogs_ = std::move(keptLogs);
    unprocessedReports_ = std::move(keptReports);
    unprocessedFilePaths_ = std::move(keptFiles);
  }
  for (std::size_t i = 0; i < dropped.size(); ++i) {
    if (dropped[i]->incidentIdentifier()) {
      MSWrapperExceptionManager::deleteWrapperExceptionWithUUIDString(*dropped[i]->incidentIdentifier());
    }
    removeCrashFile(droppedFiles[i]);
  }
  // The kept reports then follow the usual always-send, handler and send order.
  return sendCrashReportsOrAwaitUserConfirmation();
}

bool MSCrashes::userPromptedForConfirmation() {
  MSUserConfirmationHandler handler;
  std::vector<std::shared_ptr<MSErrorReport>> reports;
  {
    std::lock_guard lock(stateMutex_);
    handler = userConfirmationHandler_;
    reports = unprocessedReports_;
  }
  if (!handler) return false;
  // The handler always runs on the main thread, directly when already there, otherwise through a
  // synchronous hop.
  if (vx::DispatchQueue::isMainThread()) return handler(reports);
  bool answer = false;
  if (!vx::DispatchQueue::main()->sync([&] { answer = handler(reports); })) {
    // The process is ending and nobody asks the user now: the reports wait for the next launch,
    // neither sent nor deleted without an answer.
    MSLogDebug(kLogTag, "The process ends before the user could be asked; the reports wait for the next launch");
    // true is the handler-takes-over answer, so the caller neither sends nor deletes.
    return true;
  }
  return answer;
}

void MSCrashes::notifyWithUserConfirmation(std::uint64_t userConfirmation) {
  auto self = sharedInstance();
  bool hasHandler;
  bool processed;
  {
    std::lock_guard lock(self->stateMutex_);
    hasHandler = static_cast<bool>(self->userConfirmationHandler_);
    processed = self->unprocessedCreated_;
  }
  // Refused only when there is no handler and processCrashReports never ran in this process.
  if (!hasHandler && !processed) {
    MSLogError(kLogTag,
               "Incorrect usage of notifyWithUserConfirmation: it should only be called from userConfirmationHandler. "
               "For more information refer to the documentation.");
    return;
  }
  self->handleUserConfirmation(userConfirmation);
}

void MSCrashes::handleUserConfirmation(std::uint64_t userConfirmation) {
  std::vector<std::shared_ptr<MSAppleErrorLog>> logs;
  std::vector<std::shared_ptr<MSErrorReport>> reports;
  std::vector<std::filesystem::path> paths;
  {
    std::lock_guard lock(stateMutex_);
    logs = unprocessedLogs_;
    reports = unprocessedReports_;
    paths = unprocessedFilePaths_;
  }
  // Declining deletes each report's file and wrapper exception, then forgets the lists.
  if (userConfirmation == MSUserConfirmationDontSend) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (i < reports.size() && reports[i]->incidentIdentifier()) {
        MSWrapperExceptionManager::deleteWrapperExceptionWithUUIDString(*reports[i]->incidentIdentifier());
      }
      removeCrashFile(paths[i]);
    }
    clearUnprocessedReports();
    clearContextHistoryAndKeepCurrentSession();
    return;
  }
  if (userConfirmation == MSUserConfirmationAlways) {
    // Always is stored so that shouldAlwaysSend skips the question at later launches; it then
    // sends like Send.
    MSUserDefaults::shared()->setObject(vx::Value(true), kMSUserConfirmationKey);
  }
  const auto theDelegate = delegate();
  const auto unit = channelUnit();
  // The shortest list bounds the loop, so a misaligned tail is never sent.
  for (std::size_t i = 0; i < reports.size() && i < logs.size() && i < paths.size(); ++i) {
    const auto& log = logs[i];
    const auto& report = reports[i];
    std::vector<std::shared_ptr<MSErrorAttachmentLog>> attachments;
    if (theDelegate) {
      if (auto given = theDelegate->attachmentsWithCrashes(*this, report)) attachments = std::move(*given);
    } else {
      MSLogDebug(kLogTag, "attachmentsWithCrashes is not implemented");
    }
    // The session and user of the crash, not of this launch.
    if (log->timestamp) {
      // Rewritten only when the log carries a timestamp; otherwise the values set by the formatter
      // stay.
      log->sid = MSSessionContext::sharedInstance()->sessionIdAt(*log->timestamp);
      log->userId = MSUserIdContext::sharedInstance()->userIdAt(*log->timestamp);
    }
    // A valid log on an existing unit keeps its file until channelDidCompleteEnqueueingLog
    // confirms the store, so a crash in between loses no report.
    const bool waitForStore = unit && log->isValid();
    if (waitForStore) {
      std::lock_guard lock(stateMutex_);
      filesAwaitingStore_.emplace_back(log, paths[i]);
    }
    if (unit) unit->enqueueItem(log, 2);
    // Attachments are tied to the report's incident id; without one, every attachment fails
    // validation and is skipped.
    sendErrorAttachments(attachments, report->incidentIdentifier().value_or(""));
    if (!waitForStore) {
      // The channel refuses it (and would at every launch): nothing waits for its store.
      if (report->incidentIdentifier()) {
        MSWrapperExceptionManager::deleteWrapperExceptionWithUUIDString(*report->incidentIdentifier());
      }
      removeCrashFile(paths[i]);
    }
  }
  clearUnprocessedReports();
  clearContextHistoryAndKeepCurrentSession();
}

void MSCrashes::sendErrorAttachments(const std::vector<std::shared_ptr<MSErrorAttachmentLog>>& attachments,
                                     const std::string& incidentIdentifier) {
  const auto unit = channelUnit();
  unsigned sent = 0;
  for (const auto& attachment : attachments) {
    if (!attachment) continue;
    // The error id is set before validation, so an attachment needs no id of its own to pass.
    attachment->errorId = incidentIdentifier;
    if (!validatePropertiesForAttachment(*attachment)) {
      MSLogError(kLogTag, "Not all required fields are present in MSErrorAttachmentLog.");
      continue;
    }
    if (unit) unit->enqueueItem(attachment, 1);
    ++sent;
  }
  // Only a warning: attachments beyond two are still enqueued.
  if (sent > 2) MSLogWarning(kLogTag, "A limit of %u attachments per error report might be enforced by server.", 2U);
}

bool MSCrashes::validatePropertiesForAttachment(const MSErrorAttachmentLog& attachment) {
  // Every field must be present and non-empty; any empty string fails.
  return attachment.errorId && !attachment.errorId->empty() && attachment.attachmentId &&
         !attachment.attachmentId->empty() && attachment.data && !attachment.data->empty() && attachment.contentType &&
         !attachment.contentType->empty();
}

void MSCrashes::clearUnprocessedReports() {
  std::lock_guard lock(stateMutex_);
  unprocessedReports_.clear();
  unprocessedLogs_.clear();
  unprocessedFilePaths_.clear();
}

void MSCrashes::clearContextHistoryAndKeepCurrentSession() {
  // The three histories share the settings file: one write for all of them, not one each, on
  // the start-up road.
  vx::UserDefaults::Batch batch(MSUserDefaults::shared()->defaults());
  MSDeviceTracker::sharedInstance()->clearDevices();
  MSSessionContext::sharedInstance()->clearSessionHistoryAndKeepCurrentSession(true);
  MSUserIdContext::sharedInstance()->clearUserIdHistory();
}

void MSCrashes::deleteAllFromCrashesDirectory() {
  MSUtility::deleteItemForPathComponent(crashesPathComponent_);
  // The folder is deleted whole, then MSCrashesUtil resets it; the in-memory list is cleared to
  // match.
  MSCrashesUtil::resetDirectory();
  std::lock_guard lock(stateMutex_);
  crashFiles_.clear();
}

void MSCrashes::deleteCrashReportWithFileURL(const std::filesystem::path& url) { MSUtility::deleteFileAtURL(url); }

void MSCrashes::removeCrashFile(const std::filesystem::path& url) {
  deleteCrashReportWithFileURL(url);
  std::lock_guard lock(stateMutex_);
  // Dropping the path keeps crashFiles_ in line with the disk for later passes.
  crashFiles_.erase(std::remove(crashFiles_.begin(), crashFiles_.end(), url), crashFiles_.end());
}

std::shared_ptr<MSCrashesDelegate> MSCrashes::delegate() const {
  std::lock_guard lock(stateMutex_);
  // The delegate is held weakly; once the caller releases it, this returns null and delegate calls
  // are skipped.
  return delegate_.lock();
}

// ---- Class side ----

void MSCrashes::generateTestCrash() {
  auto self = sharedInstance();
  std::lock_guard lock(self->instanceMutex());
  // Ignored before the service can be used or in an App Store environment; under a debugger it
  // still crashes, only with a warning.
  if (!self->canBeUsed()) return;
  if (MSUtility::currentAppEnvironment() == MSAppEnvironment::AppStore) {
    MSLogWarning(kLogTag, "GenerateTestCrash was just called in an App Store environment. The call will be ignored.");
    return;
  }
  if (MSZerEvuzev::isDebuggerAttached()) {
    MSLogWarning(kLogTag, "The debugger is attached. The following crash cannot be detected by the SDK!");
  }
  // Ends the process at once; the crash is then picked up as a pending report at the next start.
  __builtin_trap();
}

void MSCrashes::trackModelException(const std::shared_ptr<MSException>& exception) {
  trackModelException(exception, std::nullopt);
}

void MSCrashes::trackModelException(const std::shared_ptr<MSException>& exception,
                                    const std::optional<MSStringDictionary>& properties) {
  auto self = sharedInstance();
  std::lock_guard lock(self->instanceMutex());
  // Nothing is logged while the service is unusable or disabled.
  if (!self->canBeUsed() || !self->isEnabled()) return;
  auto log = std::make_shared<MSHandledErrorLog>();
  log->userId = MSUserIdContext::sharedInstance()->userId();
  log->errorId = vx::UUID::make().uuidString();
  log->exception = exception;
  // Empty or absent properties skip validation and leave the log without properties.
  if (properties && !properties->empty()) {
    vx::ValueMap values;
    for (const auto& property : *properties) values.set(property.first, vx::Value(property.second));
    log->properties =
        MSUtility::validateProperties(values, MSFormat("ErrorLog: %s", log->errorId->c_str()), *log->type);
  }
  if (const auto unit = self->channelUnit()) unit->enqueueItem(log, 1);
}

bool MSCrashes::hasCrashedInLastSession() { return sharedInstance()->didCrashInLastSession_.load(); }

std::shared_ptr<MSErrorReport> MSCrashes::lastSessionCrashReport() {
  auto self = sharedInstance();
  std::lock_guard lock(self->stateMutex_);
  return self->lastSessionCrashReport_;
}

void MSCrashes::setUserConfirmationHandler(MSUserConfirmationHandler handler) {
  auto self = sharedInstance();
  std::lock_guard lock(self->stateMutex_);
  self->userConfirmationHandler_ = std::move(handler);
}

void MSCrashes::setDelegate(const std::shared_ptr<MSCrashesDelegate>& delegate) {
  auto self = sharedInstance();
  std::lock_guard lock(self->stateMutex_);
  self->delegate_ = delegate;
}

void MSCrashes::disableMachExceptionHandler() {
  auto self = sharedInstance();
  std::lock_guard lock(self->stateMutex_);
  self->enableMachExceptionHandler_ = false;
}

// ---- Channel callbacks ----

void MSCrashes::removeLogFromBuffer(const std::string& internalId) {
  // An empty id would match every unused slot, so it is ignored.
  if (internalId.empty()) return;
  std::lock_guard lock(msCrashesLogBufferMutex());
  // Every slot is scanned without stopping at the first match, so any duplicates are cleared as
  // well.
  for (int i = 0; i < kMSCrashesLogBufferSlots; ++i) {
    MSCrashesBufferSlot& slot = msCrashesLogBuffer()[i];
    if (slot.internalId.empty() || slot.internalId != internalId) continue;
    MSLogVerbose(kLogTag, "Deleting a log from buffer with id %s", internalId.c_str());
    slot.logData.clear();
    slot.encryptedToken.clear();
    slot.internalId.clear();
    slot.timestamp = 0;
    // Files exist only after the crash-time save, so they are unlinked only then; otherwise
    // clearing memory is enough.
    if (msCrashesLogBufferWasSaved()) {
      unlink(slot.logPath.c_str());
      // Its token belonged to this log only.
      unlink(slot.tokenPath.c_str());
      MSLogVerbose(kLogTag, "Deleted crash buffer file: %s.", slot.logPath.c_str());
    }
  }
}

// The journal brings the log back after a crash; a buffered copy would make the next launch send
// it twice.
void MSCrashes::channelDidJournalLog(MSChannelProtocol*, const MSLogPtr&, const std::string& internalId) {
  removeLogFromBuffer(internalId);
}

void MSCrashes::channelDidCompleteEnqueueingLog(MSChannelProtocol*, const MSLogPtr& log,
                                                const std::string& internalId) {
  removeLogFromBuffer(internalId);
  std::optional<std::filesystem::path> stored;
  std::shared_ptr<MSAppleErrorLog> errorLog;
  {
    std::lock_guard lock(stateMutex_);
    for (auto it = filesAwaitingStore_.begin(); it != filesAwaitingStore_.end(); ++it) {
      // Matched by object identity, not by content: only the log this service enqueued releases
      // its file.
      if (it->first.get() == log.get()) {
        stored = it->second;
        errorLog = it->first;
        filesAwaitingStore_.erase(it);
        break;
      }
    }
  }
  // Logs of other services, or logs not awaiting a store, end here after their buffer slot was
  // cleared.
  if (!stored) return;
  // The log is in the channel's store now: its report file has done its job.
  if (errorLog->errorId) MSWrapperExceptionManager::deleteWrapperExceptionWithUUIDString(*errorLog->errorId);
  // The file is removed only after the store is confirmed, so a crash before this point leaves the
  // report for the next launch.
  removeCrashFile(*stored);
}

void MSCrashes::channelWillSendLog(MSChannelProtocol*, const MSLogPtr& log) {
  const auto theDelegate = delegate();
  const auto errorLog = std::dynamic_pointer_cast<MSAppleErrorLog>(log);
  // Only error logs reach the delegate, each as a report rebuilt from the log; the same holds for
  // the success and failure callbacks below.
  if (theDelegate && errorLog) {
    theDelegate->crashesWillSendErrorReport(*this, MSErrorLogFormatter::errorReportFromLog(*errorLog));
  }
}

void MSCrashes::channelDidSucceedSendingLog(MSChannelProtocol*, const MSLogPtr& log) {
  const auto theDelegate = delegate();
  const auto errorLog = std::dynamic_pointer_cast<MSAppleErrorLog>(log);
  if (theDelegate && errorLog) {
    theDelegate->crashesDidSucceedSendingErrorReport(*this, MSErrorLogFormatter::errorReportFromLog(*errorLog));
  }
}

void MSCrashes::channelDidFailSendingLog(MSChannelProtocol*, const MSLogPtr& log,
                                         const std::optional<vx::Error>& error) {
  const auto theDelegate = delegate();
  const auto errorLog = std::dynamic_pointer_cast<MSAppleErrorLog>(log);
  if (theDelegate && errorLog) {
    theDelegate->crashesDidFailSendingErrorReport(*this, MSErrorLogFormatter::errorReportFromLog(*errorLog), error);
  }
}
