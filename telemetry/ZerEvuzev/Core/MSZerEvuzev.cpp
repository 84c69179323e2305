/*
 * Runs the SDK through one shared instance that the static calls forward to.
 * configureWithAppSecret stores the first secret and token it gets, builds the channel group, its
 * core channel unit and the collector delegate, and applies the stored enabled state. start then
 * sorts the services, starts each on that group and queues one start-service log for all of them.
 * The recursive mutex_ guards instance state, so locking methods can call each other: start calls
 * configure, configure calls initializeChannelGroup, and that calls installIdInstance. The enabled
 * flag and install id persist in MSUserDefaults, and start-service logs made while disabled are
 * held until the SDK is enabled again.
 */
#include "telemetry/ZerEvuzev/Core/MSZerEvuzev.h"

#include "telemetry/ZerEvuzev/Context/MSDeviceTracker.h"
#include "telemetry/ZerEvuzev/Core/MSDelegateForwarder.h"
#include "telemetry/ZerEvuzev/Context/MSSessionContext.h"
#include "telemetry/ZerEvuzev/Context/MSUserDefaults.h"
#include "telemetry/ZerEvuzev/Context/MSUserIdContext.h"
#include "telemetry/ZerEvuzev/Security/MSAuthTokenContext.h"
#include "telemetry/ZerEvuzev/Util/MSLogger.h"
#include "telemetry/ZerEvuzev/Util/MSSharedInstance.h"
#include "telemetry/ZerEvuzev/Util/MSUtility.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace {

// Returns the text without leading or trailing spaces, tabs, CR or LF, so "  Crashes\t" gives
// "Crashes"; empty or all-whitespace text gives "".
std::string trim(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Fills the %s in the result messages: an application configuration reads "configured
// successfully", a library one "configured from a library successfully".
const char* placeholderFor(bool fromApplication) { return fromApplication ? "" : "from a library "; }

// Below 0: the usual timers.
std::atomic<std::int64_t> g_timersForTesting{-1};

}  // namespace

std::shared_ptr<MSZerEvuzev> MSZerEvuzev::sharedInstance() { return MSSharedInstance<MSZerEvuzev>::slot().get(); }

void MSZerEvuzev::resetSharedInstance() { MSSharedInstance<MSZerEvuzev>::slot().reset(); }

void MSZerEvuzev::setTimersForTesting(std::optional<std::uint64_t> seconds) {
  // nullopt is stored as -1 so that one atomic holds both presence and value;
  // setTimersForTesting(5) stores 5 and timersForTesting() gives 5 back.
  g_timersForTesting = seconds ? static_cast<std::int64_t>(*seconds) : -1;
}

std::optional<std::uint64_t> MSZerEvuzev::timersForTesting() {
  const std::int64_t seconds = g_timersForTesting.load();
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds);
}

// ---- Class operations ----

void MSZerEvuzev::start(const std::optional<std::string>& secretString, const std::vector<MSServicePtr>& services) {
  sharedInstance()->start(secretString, services, true);
}
void MSZerEvuzev::startWithServices(const std::vector<MSServicePtr>& services) {
  sharedInstance()->start(std::nullopt, services, true);
}
void MSZerEvuzev::startFromLibraryWithServices(const std::vector<MSServicePtr>& services) {
  // A library start brings no secret and passes false, so it never sets configuredFromApplication_
  // and never sends a start-service log.
  sharedInstance()->start(std::nullopt, services, false);
}
void MSZerEvuzev::startService(const MSServicePtr& service) {
  auto sdk = sharedInstance();
  // sendLog is true so a service added after start gets its own start-service log; fromApplication
  // is true, so the application must already have configured the SDK.
  sdk->startService(service, sdk->appSecret(), sdk->defaultTransmissionTargetToken(), true, true);
}
void MSZerEvuzev::configureWithAppSecret(const std::string& secretString) {
  // MSUtility splits the one secret string into the app secret and the transmission target token.
  sharedInstance()->configureWithAppSecret(MSUtility::appSecretFrom(secretString),
                                           MSUtility::transmissionTargetTokenFrom(secretString), true);
}
// Brings neither secret nor token, so only values stored by an earlier configuration are used.
void MSZerEvuzev::configure() { sharedInstance()->configureWithAppSecret(std::nullopt, std::nullopt, true); }
bool MSZerEvuzev::isConfigured() {
  auto sdk = sharedInstance();
  // A library configuration alone sets sdkConfigured_ but still gives false here.
  return sdk->isSdkConfigured() && sdk->isConfiguredFromApplication();
}
bool MSZerEvuzev::isEnabled() {
  auto sdk = sharedInstance();
  std::lock_guard lock(sdk->mutex_);
  // When the SDK is unconfigured, canBeUsed logs an error and the stored enabled flag is not
  // consulted, so the result is false.
  return sdk->canBeUsed() && sdk->isEnabledInstance();
}
void MSZerEvuzev::setEnabled(bool isEnabled) { sharedInstance()->setEnabledInstance(isEnabled); }
vx::UUID MSZerEvuzev::installId() { return sharedInstance()->installIdInstance(); }

bool MSZerEvuzev::isAppDelegateForwarderEnabled() { return MSAppDelegateForwarder::sharedInstance()->isEnabled(); }
MSLogLevel MSZerEvuzev::logLevel() { return MSLogger::currentLogLevel(); }
void MSZerEvuzev::setLogLevel(MSLogLevel logLevel) {
  MSLogger::setCurrentLogLevel(logLevel);
  MSDelegateForwarder::flushTraceBuffer();
}
void MSZerEvuzev::setLogHandler(MSLogHandler logHandler) { MSLogger::setLogHandler(std::move(logHandler)); }
void MSZerEvuzev::setWrapperSdk(std::shared_ptr<MSWrapperSdk> wrapperSdk) {
  MSDeviceTracker::setWrapperSdk(std::move(wrapperSdk));
}
void MSZerEvuzev::setCountryCode(std::optional<std::string> countryCode) {
  MSDeviceTracker::setCountryCode(std::move(countryCode));
}
std::string MSZerEvuzev::sdkVersion() { return MSUtility::sdkVersion(); }

bool MSZerEvuzev::isDebuggerAttached() {
  // The kernel names the tracing process in the status file; 0 when none.
  static const bool attached = [] {
    std::ifstream status("/proc/self/status");
    if (!status) {
      MSLogError("MSCrashes", "Checking for a running debugger via /proc/self/status failed.");
      return false;
    }
    std::string line;
    while (std::getline(status, line)) {
      // rfind at position 0 is a prefix test; strtol starts right after the 10-character prefix
      // and skips the whitespace, so "TracerPid:\t1234" gives true and "TracerPid:\t0" gives
      // false.
      if (line.rfind("TracerPid:", 0) == 0) return std::strtol(line.c_str() + 10, nullptr, 10) != 0;
    }
    // A status file without a TracerPid line counts as no debugger.
    return false;
  }();
  return attached;
}

// ---- Configuration and start ----

bool MSZerEvuzev::configureWithAppSecret(const std::optional<std::string>& appSecret,
                                         const std::optional<std::string>& transmissionTargetToken,
                                         bool fromApplication) {
  // Recursive lock: the helpers called below take it again on the same thread.
  std::lock_guard lock(mutex_);
  // Only a second application configuration is refused; library configurations may repeat, and an
  // application one may follow them.
  if (fromApplication && configuredFromApplication_) {
    MSLogAssert(kMSLogTag, "Rev Ererav SDK has already been configured.");
    MSLogAssert(kMSLogTag, "Rev Ererav SDK configuration %sfailed.", placeholderFor(fromApplication));
    return false;
  }
  // The first secret stored wins and later calls cannot replace it; the session id is reset
  // whenever no secret was held yet, even if this call brings none.
  if (!appSecret_) {
    appSecret_ = appSecret;
    MSSessionContext::sharedInstance()->setSessionId(std::nullopt);
  }
  // The token follows the same rule: the first one stored is kept.
  if (!defaultTransmissionTargetToken_) defaultTransmissionTargetToken_ = transmissionTargetToken;
  MSUserIdContext::sharedInstance();
  // The forwarder reads its switch when first made; its trace waits for the log level.
  MSAppDelegateForwarder::sharedInstance();
  // The group must exist before the enabled state is applied to it on the next line.
  initializeChannelGroup();
  // Applies the persisted flag; a stored "disabled" clears device, session and user id history and
  // turns the group off.
  applyPipelineEnabledState(isEnabledInstance());
  sdkConfigured_ = true;
  // Once an application has configured the SDK this stays true; library calls never clear it.
  configuredFromApplication_ = configuredFromApplication_ || fromApplication;
  // The level drops to Warning only when no level was set by the application and the environment
  // is reported as Other.
  if (!MSLogger::isUserDefinedLogLevel() && MSUtility::currentAppEnvironment() == MSAppEnvironment::Other) {
    MSLogger::setCurrentLogLevel(MSLogLevel::Warning);
    MSLogger::setIsUserDefinedLogLevel(false);  // the SDK's default, not the application's choice
  }
  MSLogInfo(kMSLogTag, "Rev Ererav SDK configured %ssuccessfully.", placeholderFor(fromApplication));
  return true;
}

void MSZerEvuzev::start(const std::optional<std::string>& secretString, std::vector<MSServicePtr> services,
                        bool fromApplication) {
  // Without a secret string both values are nullopt, so any secret and token stored earlier are
  // kept.
  const std::optional<std::string> appSecret =
      secretString ? MSUtility::appSecretFrom(*secretString) : std::optional<std::string>();
  const std::optional<std::string> token =
      secretString ? MSUtility::transmissionTargetTokenFrom(*secretString) : std::optional<std::string>();
  // A refused configuration (a repeated application start) starts no services.
  if (!configureWithAppSecret(appSecret, token, fromApplication)) return;
  services = sortServices(std::move(services));
  std::string names;
  for (const auto& service : services) {
    if (!names.empty()) names += ", ";
    // Null entries show as "(null)" here; startService refuses them below.
    names += service ? service->className() : "(null)";
  }
  MSLogVerbose(kMSLogTag, "Start services %s from %s", names.c_str(), fromApplication ? "an application" : "a library");
  std::vector<std::string> started;
  for (const auto& service : services) {
    // sendLog is false so one combined log is sent afterwards; each service gets the stored
    // secret, which can differ from the parsed one when an earlier configuration already stored a
    // secret.
    if (startService(service, this->appSecret(), defaultTransmissionTargetToken(), false, fromApplication)) {
      started.push_back(service->serviceName());
    }
  }
  // Runs after the loop, even when no service started.
  MSAuthTokenContext::sharedInstance()->finishInitialize();
  // Library starts never queue a start-service log. Example: an application start of A and B where
  // B is refused queues one log naming only A.
  if (!started.empty() && fromApplication) {
    sendStartServiceLog(started);
  } else if (started.empty()) {
    MSLogDebug(kMSLogTag, "No services have been started.");
  }
}

std::vector<MSServicePtr> MSZerEvuzev::sortServices(std::vector<MSServicePtr> services) {
  // With fewer than two entries there is nothing to order.
  if (services.size() < 2) return services;
  // Stable, so services of equal priority start in the order the application gave them.
  std::stable_sort(services.begin(), services.end(), [](const MSServicePtr& a, const MSServicePtr& b) {
    // A null entry sorts as priority 0; priorities 0, 10, 0 come out as 10, 0, 0, and the two
    // zeros keep their order.
    const int left = a ? a->initializationPriority() : 0;
    const int right = b ? b->initializationPriority() : 0;
    return left > right;
  });
  return services;
}

bool MSZerEvuzev::startService(const MSServicePtr& service, const std::optional<std::string>& appSecret,
                               const std::optional<std::string>& transmissionTargetToken, bool sendLog,
                               bool fromApplication) {
  // The same recursive lock that start holds while looping over the services.
  std::lock_guard lock(mutex_);
  if (!service) {
    MSLogError(kMSLogTag, "Cannot start service %s. Provided value is nil or invalid.", "(null)");
    return false;
  }
  // A library start only needs some configuration; an application start needs an application
  // configuration.
  if (!sdkConfigured_ || (fromApplication && !configuredFromApplication_)) {
    MSLogError(kMSLogTag, "Rev Ererav has not been configured so it couldn't start the service.");
    return false;
  }
  // A service the application already started is refused silently on a repeated application start.
  if (fromApplication && service->isAvailable() && service->isStartedFromApplication()) return false;
  // An empty secret counts as missing.
  if (service->isAppSecretRequired() && (!appSecret || appSecret->empty())) {
    MSLogError(kMSLogTag,
               "Cannot start service %s. Rev Ererav was started without app secret, but the service requires it.",
               service->className().c_str());
    return false;
  }
  if (shouldDisable(service->serviceName())) {
    MSLogDebug(kMSLogTag, "Environment variable to disable service has been set; not starting service %s",
               service->className().c_str());
    return false;
  }
  // An already running service counts as started for a library caller without changes; an
  // application caller hands it the new secret and token. Example: a service started by a library
  // is reconfigured by the application's later start.
  if (service->isAvailable()) {
    if (!fromApplication) return true;
    service->updateConfigurationWithAppSecret(appSecret, transmissionTargetToken);
  } else {
    // Recorded before it starts so that setEnabledInstance reaches it.
    services_.push_back(service);
    service->startWithChannelGroup(channelGroup_, appSecret, transmissionTargetToken, fromApplication);
    // A service whose own flag is on while the SDK is disabled is switched off;
    // isEnabledStateUpdating() reads true during that call.
    if (MSServiceAbstract::isEnabled(service) && !isEnabledInstance()) {
      enabledStateUpdating_ = true;
      MSServiceAbstract::setEnabled(service, false);
      enabledStateUpdating_ = false;
    }
  }
  // Only a single-service application start sends its own log here; start sends one combined log
  // instead.
  if (sendLog && fromApplication) sendStartServiceLog({service->serviceName()});
  return true;
}

bool MSZerEvuzev::shouldDisable(const std::string& serviceName) {
  // An unset variable disables nothing.
  const char* value = std::getenv(kMSDisableVariable);
  if (value == nullptr) return false;
  const std::string text = value;
  std::size_t start = 0;
  // Walks the comma-separated items with exact, case-sensitive matches. For example, "Analytics,
  // Crashes" gives "Analytics" and "Crashes", and an item "All" anywhere disables every service.
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const std::string item = trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (item == serviceName || item == kMSDisableAll) return true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}

// ---- Settings ----

std::optional<std::string> MSZerEvuzev::logUrl() {
  std::lock_guard lock(mutex_);
  return logUrl_;
}

void MSZerEvuzev::setLogUrl(const std::string& logUrl) {
  std::lock_guard lock(mutex_);
  logUrl_ = logUrl;
  // Before the group exists only the value is stored; initializeChannelGroup picks it up later.
  if (!channelGroup_) return;
  // With an app secret the URL goes to the channel group; without one it goes only to the
  // collector delegate.
  if (appSecret_) {
    MSLogInfo(kMSLogTag, "The log url of Rev Ererav endpoint was changed to %s", logUrl.c_str());
    channelGroup_->setLogUrl(logUrl);
  } else {
    MSLogInfo(kMSLogTag, "The log url of Uni Collector endpoint was changed to %s", logUrl.c_str());
    if (uniCollectorChannelDelegate_) uniCollectorChannelDelegate_->setLogUrl(logUrl);
  }
}

void MSZerEvuzev::setMaxStorageSize(std::int64_t sizeInBytes, std::function<void(bool)> completionHandler) {
  // Checked before any state changes, so a size such as 20000 is refused without using up the one
  // allowed call.
  if (sizeInBytes < kMSMinUpperSizeLimitInBytes) {
    if (completionHandler) completionHandler(false);
    MSLogWarning(kMSLogTag, "Cannot set storage size to %ld bytes, minimum value is %ld bytes",
                 static_cast<long>(sizeInBytes), static_cast<long>(kMSMinUpperSizeLimitInBytes));
    return;
  }
  bool refused = false;
  std::shared_ptr<MSChannelGroupDefault> group;
  {
    std::lock_guard lock(mutex_);
    // A call refused because the application already configured the SDK still counts as the one
    // call.
    if (setMaxStorageSizeHasBeenCalled_) {
      MSLogWarning(kMSLogTag, "setMaxStorageSize:completionHandler: may only be called once per app launch");
      refused = true;
    } else {
      setMaxStorageSizeHasBeenCalled_ = true;
      if (configuredFromApplication_) {
        MSLogWarning(kMSLogTag, "Unable to set storage size after the application has configured Rev Ererav");
        refused = true;
      } else {
        // Kept so that initializeChannelGroup can pass the size and handler on when it creates the
        // group later.
        requestedMaxStorageSizeInBytes_ = sizeInBytes;
        maxStorageSizeCompletionHandler_ = completionHandler;
        group = channelGroup_;
      }
    }
  }
  // The handler runs outside the lock.
  if (refused) {
    if (completionHandler) completionHandler(false);
    return;
  }
  // When a library configuration already built the group, the size is applied now.
  if (group) group->setMaxStorageSize(sizeInBytes, completionHandler);
}

void MSZerEvuzev::setUserId(const std::optional<std::string>& userId) {
  std::optional<std::string> secret, token;
  {
    std::lock_guard lock(mutex_);
    // Libraries are refused even when the SDK is configured.
    if (!configuredFromApplication_) {
      MSLogError(kMSLogTag, "ZerEvuzev must be configured from application, libraries cannot call setUserId.");
      return;
    }
    secret = appSecret_;
    token = defaultTransmissionTargetToken_;
  }
  // At least a secret or a token must be stored.
  if (!secret && !token) {
    MSLogError(kMSLogTag, "ZerEvuzev must be configured with a secret from application to call setUserId.");
    return;
  }
  if (userId) {
    // The id is checked against each target that is configured; a nullopt id skips both checks and
    // is passed on as it is.
    if (secret && !MSUserIdContext::isUserIdValidForZerEvuzev(userId)) return;
    if (token && !MSUserIdContext::isUserIdValidForUniCollector(userId)) return;
  }
  MSUserIdContext::sharedInstance()->setUserId(userId);
}

void MSZerEvuzev::setCustomProperties(const std::shared_ptr<MSCustomProperties>& customProperties) {
  // A null object is treated like an empty one and refused.
  const auto properties = customProperties ? customProperties->propertiesImmutableCopy() : vx::ValueMap();
  if (properties.empty()) {
    MSLogError(kMSLogTag, "Custom properties may not be null or empty");
    return;
  }
  auto log = std::make_shared<MSCustomPropertiesLog>();
  log->properties = properties;
  // Before configuration there is no channel unit and the log is dropped.
  if (auto unit = channelUnit()) unit->enqueueItem(log, 1);
}

bool MSZerEvuzev::isEnabledInstance() {
  // A missing key means enabled; a bool is used as it is, an integer counts as true when nonzero,
  // and any other stored type means enabled.
  const auto stored = MSUserDefaults::shared()->objectForKey(kMSIsEnabledKey);
  if (!stored) return true;
  if (auto value = stored->boolValue()) return *value;
  if (auto number = stored->integerValue()) return *number != 0;
  return true;
}

void MSZerEvuzev::setEnabledInstance(bool isEnabled) {
  std::lock_guard lock(mutex_);
  // On an unconfigured SDK nothing is stored and no service is touched.
  if (!canBeUsed()) return;
  enabledStateUpdating_ = true;
  // The flag is persisted and the pipeline changed only when the value actually changes.
  if (isEnabled != isEnabledInstance()) {
    MSUserDefaults::shared()->setObject(vx::Value(isEnabled), kMSIsEnabledKey);
    applyPipelineEnabledState(isEnabled);
  }
  // Every started service is told the new value each time, even when it is unchanged.
  for (const auto& service : services_) MSServiceAbstract::setEnabled(service, isEnabled);
  enabledStateUpdating_ = false;
  MSLogInfo(kMSLogTag, "Rev Ererav SDK %s.", isEnabled ? "enabled" : "disabled");
}

void MSZerEvuzev::applyPipelineEnabledState(bool isEnabled) {
  // Disabling wipes the stored device, session and user id history before the group is turned off.
  if (!isEnabled) {
    MSDeviceTracker::sharedInstance()->clearDevices();
    MSSessionContext::sharedInstance()->clearSessionHistoryAndKeepCurrentSession(false);
    MSUserIdContext::sharedInstance()->clearUserIdHistory();
  }
  std::lock_guard lock(mutex_);
  if (channelGroup_) channelGroup_->setEnabled(isEnabled, true);
  // Start-service names held back while disabled are sent now; the buffer is reset first so that a
  // later enable does not send them again.
  if (isEnabled && startedServiceNames_) {
    const auto names = std::move(*startedServiceNames_);
    startedServiceNames_.reset();
    sendStartServiceLog(names);
  }
}

void MSZerEvuzev::initializeChannelGroup() {
  std::lock_guard lock(mutex_);
  // Each part is created only once, so repeated configurations reuse them; the delegate gets the
  // log URL only when no app secret is stored.
  if (!uniCollectorChannelDelegate_) {
    uniCollectorChannelDelegate_ = std::make_shared<MSUniCollectorChannelDelegate>(
        installIdInstance(), appSecret_ ? std::optional<std::string>() : logUrl_);
  }
  if (!channelGroup_) {
    // With no log URL set, the default URL is used.
    channelGroup_ = MSChannelGroupDefault::make(installIdInstance(), logUrl_.value_or(kMSDefaultLogUrl));
    channelGroup_->addDelegate(uniCollectorChannelDelegate_);
    // Applies a storage size requested before this group existed.
    if (requestedMaxStorageSizeInBytes_) {
      channelGroup_->setMaxStorageSize(*requestedMaxStorageSizeInBytes_, maxStorageSizeCompletionHandler_);
    }
  }
  // Applied on each call, so a secret stored by a later configuration reaches a group that already
  // exists.
  if (appSecret_) channelGroup_->setAppSecret(*appSecret_);
  if (!channelUnit_) {
    // A test timer override replaces the flush interval; setTimersForTesting(0) gives an interval
    // of 0.
    channelUnit_ = channelGroup_->addChannelUnitWithConfiguration(std::make_shared<MSChannelUnitConfiguration>(
        kMSGroupId, timersForTesting().value_or(MSChannelUnitConfiguration::kMSDefaultFlushInterval)));
  }
}

std::optional<std::string> MSZerEvuzev::appSecret() {
  std::lock_guard lock(mutex_);
  return appSecret_;
}

vx::UUID MSZerEvuzev::installIdInstance() {
  std::lock_guard lock(mutex_);
  // After the first call the id comes from memory.
  if (installId_) return *installId_;
  if (auto stored = MSUserDefaults::shared()->objectForKey(kMSInstallIdKey)) {
    // A stored string that does not parse, or no stored value, leads to a new id that is then
    // persisted.
    if (auto text = stored->stringValue()) installId_ = vx::UUID::parse(*text);
  }
  if (!installId_) {
    installId_ = vx::UUID::make();
    MSUserDefaults::shared()->setObject(vx::Value(installId_->uuidString()), kMSInstallIdKey);
  }
  return *installId_;
}

bool MSZerEvuzev::canBeUsed() {
  std::lock_guard lock(mutex_);
  if (sdkConfigured_) return true;
  MSLogError(kMSLogTag,
             "Rev Ererav SDK hasn't been configured. You need to call [MSZerEvuzev start:YOUR_APP_SECRET "
             "withServices:LIST_OF_SERVICES] first.");
  return false;
}

void MSZerEvuzev::sendStartServiceLog(const std::vector<std::string>& servicesNames) {
  std::lock_guard lock(mutex_);
  // While enabled the log is queued; while disabled the names are appended, so disabled starts of
  // A and then B hold A, B until the next enable.
  if (isEnabledInstance()) {
    auto log = std::make_shared<MSStartServiceLog>();
    log->services = servicesNames;
    if (channelUnit_) channelUnit_->enqueueItem(log, 1);
  } else {
    if (!startedServiceNames_) startedServiceNames_.emplace();
    startedServiceNames_->insert(startedServiceNames_->end(), servicesNames.begin(), servicesNames.end());
  }
}

// ---- Properties ----

std::shared_ptr<MSChannelGroupDefault> MSZerEvuzev::channelGroup() {
  std::lock_guard lock(mutex_);
  return channelGroup_;
}
std::shared_ptr<MSChannelUnitProtocol> MSZerEvuzev::channelUnit() {
  std::lock_guard lock(mutex_);
  return channelUnit_;
}
std::shared_ptr<MSUniCollectorChannelDelegate> MSZerEvuzev::uniCollectorChannelDelegate() {
  std::lock_guard lock(mutex_);
  return uniCollectorChannelDelegate_;
}
std::vector<MSServicePtr> MSZerEvuzev::services() {
  std::lock_guard lock(mutex_);
  return services_;
}
std::optional<std::vector<std::string>> MSZerEvuzev::startedServiceNames() {
  std::lock_guard lock(mutex_);
  return startedServiceNames_;
}
std::optional<std::string> MSZerEvuzev::defaultTransmissionTargetToken() {
  std::lock_guard lock(mutex_);
  return defaultTransmissionTargetToken_;
}
bool MSZerEvuzev::isSdkConfigured() { return sdkConfigured_; }
bool MSZerEvuzev::isConfiguredFromApplication() {
  std::lock_guard lock(mutex_);
  return configuredFromApplication_;
}
bool MSZerEvuzev::isEnabledStateUpdating() {
  std::lock_guard lock(mutex_);
  return enabledStateUpdating_;
}
