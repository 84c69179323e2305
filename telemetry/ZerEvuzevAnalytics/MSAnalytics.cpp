/*
 * Implements the Analytics service as a process-wide instance that the static calls reach through
 * sharedInstance. Events and pages become logs sent to a normal or a critical channel unit chosen
 * by the persistence flags. Starting adds the critical unit and the default transmission target;
 * applyEnabledState caches the units, starts or stops the session tracker and registers the
 * tracker and the service as channel-group delegates. The tracker returns start-session logs
 * through sessionTrackerProcessLog, and the channel callbacks report results to the user's
 * delegate and validate event and page logs. Base calls run under instanceMutex, the service's
 * fields under mutex_.
 */
#include "telemetry/ZerEvuzevAnalytics/MSAnalytics.h"

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/UTF8.h"
#include "platform/foundation/UUID.h"
#include "telemetry/ZerEvuzev/Context/MSSessionContext.h"
#include "telemetry/ZerEvuzev/Context/MSUserIdContext.h"
#include "telemetry/ZerEvuzev/Util/MSLogger.h"
#include "telemetry/ZerEvuzevAnalytics/Internals/Model/MSStartSessionLog.h"
#include "telemetry/ZerEvuzevAnalytics/MSAnalyticsCategory.h"
#include "telemetry/ZerEvuzevAnalytics/TransmissionTarget/MSAnalyticsTransmissionTarget.h"

namespace {

// Guards creation and reset of the shared instance.
std::mutex& sharedMutex() {
  static std::mutex mutex;
  return mutex;
}
std::shared_ptr<MSAnalytics>& sharedSlot() {
  static std::shared_ptr<MSAnalytics> instance;
  return instance;
}

template <class T>
void registerClass() {
  // Registers T with the keyed unarchiver under the name a default-constructed T reports, so T
  // must be default-constructible.
  vx::KeyedUnarchiver::registerClass<T>(T().className());
}

}  // namespace

// ---- Shared instance ----

std::shared_ptr<MSAnalytics> MSAnalytics::sharedInstance() {
  std::lock_guard lock(sharedMutex());
  if (!sharedSlot()) {
    auto instance = std::make_shared<MSAnalytics>();
    // Set after make_shared, because the tracker holds its delegate weakly and needs a shared_ptr;
    // done under the lock so no caller receives the instance before its tracker is wired.
    instance->sessionTracker_->setDelegate(instance);
    sharedSlot() = std::move(instance);
  }
  return sharedSlot();
}

void MSAnalytics::resetSharedInstance() {
  std::lock_guard lock(sharedMutex());
  // The next sharedInstance call makes a fresh instance; holders of the old shared_ptr keep the
  // old one alive.
  sharedSlot().reset();
}

void MSAnalytics::registerArchivableClasses() {
  static std::once_flag once;
  // Instances made again after resetSharedInstance run this constructor again, but the classes are
  // registered only once per process.
  std::call_once(once, [] {
    registerClass<MSEventProperties>();
    registerClass<MSLogWithNameAndProperties>();
    registerClass<MSPageLog>();
    registerClass<MSEventLog>();
    registerClass<MSStartSessionLog>();
  });
}

// The tracker's delegate is not set here; sharedInstance sets it once the instance is owned by a
// shared_ptr.
MSAnalytics::MSAnalytics() : sessionTracker_(std::make_shared<MSSessionTracker>()) { registerArchivableClasses(); }

// Needs the object to be owned by a shared_ptr; the pointer from the base's shared_from_this is
// cast down to MSAnalytics.
std::shared_ptr<MSAnalytics> MSAnalytics::self() { return std::static_pointer_cast<MSAnalytics>(shared_from_this()); }

// ---- Class operations ----

void MSAnalytics::trackEvent(const std::string& name) { trackEvent(name, std::optional<vx::ValueMap>()); }

void MSAnalytics::trackEvent(const std::string& name, const std::optional<vx::ValueMap>& properties) {
  // Overloads without flags use normal persistence.
  trackEvent(name, properties, kMSFlagsNormal);
}

void MSAnalytics::trackEvent(const std::string& name, const std::optional<vx::ValueMap>& properties,
                             std::uint64_t flags) {
  // Every static call goes through sharedInstance, which makes the instance on first use.
  sharedInstance()->trackEventInstance(name, properties, flags);
}

void MSAnalytics::trackEvent(const std::string& name, const std::shared_ptr<MSEventProperties>& typedProperties) {
  trackEvent(name, typedProperties, kMSFlagsNormal);
}

void MSAnalytics::trackEvent(const std::string& name, const std::shared_ptr<MSEventProperties>& typedProperties,
                             std::uint64_t flags) {
  // A null target makes trackEventInstance fall back to the default target, if one exists.
  sharedInstance()->trackEventInstance(name, typedProperties, nullptr, flags);
}

void MSAnalytics::trackEvent(const std::string& name, const std::shared_ptr<MSEventProperties>& typedProperties,
                             const std::shared_ptr<MSAnalyticsTransmissionTarget>& target, std::uint64_t flags) {
  sharedInstance()->trackEventInstance(name, typedProperties, target, flags);
}

std::shared_ptr<MSAnalyticsTransmissionTarget> MSAnalytics::transmissionTargetForToken(const std::string& token) {
  return sharedInstance()->transmissionTargetForTokenInstance(token);
}

void MSAnalytics::pauseTransmissionTargetForToken(const std::string& token) {
  sharedInstance()->pauseTransmissionTargetForTokenInstance(token);
}

void MSAnalytics::resumeTransmissionTargetForToken(const std::string& token) {
  sharedInstance()->resumeTransmissionTargetForTokenInstance(token);
}

void MSAnalytics::trackPage(const std::string& name) { trackPage(name, std::nullopt); }

void MSAnalytics::trackPage(const std::string& name, const std::optional<vx::ValueMap>& properties) {
  sharedInstance()->trackPageInstance(name, properties);
}

void MSAnalytics::pause() { sharedInstance()->pauseInstance(); }

void MSAnalytics::resume() { sharedInstance()->resumeInstance(); }

void MSAnalytics::setAutoPageTrackingEnabled(bool isEnabled) {
  sharedInstance()->setAutoPageTrackingEnabledInstance(isEnabled);
}

bool MSAnalytics::isAutoPageTrackingEnabled() { return sharedInstance()->autoPageTrackingEnabled(); }

void MSAnalytics::setTransmissionInterval(std::uint64_t seconds) {
  sharedInstance()->setTransmissionIntervalInstance(seconds);
}

void MSAnalytics::setDelegate(std::shared_ptr<MSAnalyticsDelegate> delegate) {
  auto instance = sharedInstance();
  std::lock_guard lock(instance->mutex_);
  // delegate() reads this under mutex_ for each send callback, so a new delegate applies from the
  // next callback on.
  instance->delegate_ = std::move(delegate);
}

// ---- Service ----

std::shared_ptr<MSChannelUnitConfiguration> MSAnalytics::channelUnitConfiguration() const {
  std::lock_guard lock(mutex_);
  return channelUnitConfiguration_;
}

void MSAnalytics::startWithChannelGroup(const std::shared_ptr<MSChannelGroupProtocol>& channelGroup,
                                        const std::optional<std::string>& appSecret,
                                        const std::optional<std::string>& transmissionTargetToken,
                                        bool fromApplication) {
  // Held for the whole start, so a tracking call on another thread never sees the normal unit made
  // while the critical unit or the default target is still missing.
  std::lock_guard instance(instanceMutex());
  {
    std::lock_guard lock(mutex_);
    // Built from flushInterval_ at this moment, so the interval has to be set before start to take
    // effect.
    channelUnitConfiguration_ = std::make_shared<MSChannelUnitConfiguration>(kMSGroupId, flushInterval_);
  }
  // The base makes the "Analytics" unit and applies the enabled state; the critical unit does not
  // exist yet, so that first application leaves it alone.
  MSServiceAbstract::startWithChannelGroup(channelGroup, appSecret, transmissionTargetToken, fromApplication);
  if (transmissionTargetToken) {
    // Made outside mutex_, since creation asks the base for the channel group.
    auto target = createTransmissionTargetForToken(*transmissionTargetToken);
    std::lock_guard lock(mutex_);
    defaultTransmissionTarget_ = std::move(target);
  }
  if (channelGroup) {
    // Group id is kMSGroupId joined to kMSCriticalGroupIdSuffix by "_";
    // uniCollectorCriticalChannelUnit looks up this id with kMSUniCollectorGroupIdSuffix appended.
    auto critical = channelGroup->addChannelUnitWithConfiguration(
        std::make_shared<MSChannelUnitConfiguration>(MSFormat("%s_%s", kMSGroupId, kMSCriticalGroupIdSuffix)));
    std::lock_guard lock(mutex_);
    criticalChannelUnit_ = std::move(critical);
  }
  MSAnalyticsCategory::activateCategory();
  MSLogVerbose(kMSLogTag, "Started Analytics service.");
}

void MSAnalytics::updateConfigurationWithAppSecret(const std::optional<std::string>& appSecret,
                                                   const std::optional<std::string>& transmissionTargetToken) {
  std::lock_guard instance(instanceMutex());
  MSServiceAbstract::updateConfigurationWithAppSecret(appSecret, transmissionTargetToken);
  // Only the first token sets the default target; while one exists, a later token reaches the base
  // but not the default target.
  if (transmissionTargetToken && !defaultTransmissionTarget()) {
    auto target = createTransmissionTargetForToken(*transmissionTargetToken);
    std::lock_guard lock(mutex_);
    defaultTransmissionTarget_ = std::move(target);
  }
}

void MSAnalytics::setEnabled(bool isEnabled) {
  std::lock_guard instance(instanceMutex());
  MSServiceAbstract::setEnabled(isEnabled);
  // Copied under mutex_ and iterated afterwards, so each target's setEnabled runs without the
  // service's lock held.
  std::map<std::string, std::shared_ptr<MSAnalyticsTransmissionTarget>> targets;
  {
    std::lock_guard lock(mutex_);
    targets = transmissionTargets_;
  }
  for (const auto& [token, target] : targets) target->setEnabled(isEnabled);
}

void MSAnalytics::applyEnabledState(bool isEnabled) {
  std::lock_guard instance(instanceMutex());
  MSServiceAbstract::applyEnabledState(isEnabled);
  // Kept here so sending never asks the base (and its lock) for the unit.
  auto normal = channelUnit();
  std::shared_ptr<MSChannelUnitProtocol> critical;
  {
    std::lock_guard lock(mutex_);
    normalChannelUnit_ = normal;
    critical = criticalChannelUnit_;
  }
  if (critical) critical->setEnabled(isEnabled, true);
  auto group = channelGroup();
  if (isEnabled) {
    // Only a start from the application resumes sending, starts sessions, registers the delegates
    // and replays a missed page view.
    if (isStartedFromApplication()) {
      // Runs with instanceMutex already held and locks it again inside, so that mutex has to allow
      // nested locking.
      resumeInstance();
      sessionTracker_->start();
      if (group) {
        group->addDelegate(sessionTracker_);
        // The service itself is added so the send callbacks and log filters below reach it.
        group->addDelegate(self());
      }
      if (autoPageTrackingEnabled()) {
        // Posted to the main queue as a static call, so it runs after this method returns and goes
        // through sharedInstance; a non-empty missed page view name from the category is tracked
        // as a page.
        vx::DispatchQueue::main()->async([] {
          const auto missed = MSAnalyticsCategory::missedPageViewName();
          if (missed && !missed->empty()) MSAnalytics::trackPage(*missed);
        });
      }
    }
    MSLogInfo(kMSLogTag, "Analytics service has been enabled.");
  } else {
    if (isStartedFromApplication()) {
      if (group) {
        // Delegates are removed before the tracker stops, the reverse of the enabling order.
        group->removeDelegate(sessionTracker_);
        group->removeDelegate(self());
      }
      sessionTracker_->stop();
      MSSessionContext::sharedInstance()->clearSessionHistoryAndKeepCurrentSession(false);
    }
    MSLogInfo(kMSLogTag, "Analytics service has been disabled.");
  }
}

// ---- Tracking ----

void MSAnalytics::trackEventInstance(const std::string& name, const std::optional<vx::ValueMap>& properties,
                                     std::uint64_t flags) {
  std::shared_ptr<MSEventProperties> typed;
  // Untyped properties become typed after removeInvalidProperties drops non-UTF-8 keys and
  // non-string values; absent properties stay null rather than empty.
  if (properties) typed = std::make_shared<MSEventProperties>(removeInvalidProperties(*properties));
  trackEventInstance(name, typed, nullptr, flags);
}

void MSAnalytics::trackEventInstance(const std::string& name, const std::shared_ptr<MSEventProperties>& typedProperties,
                                     const std::shared_ptr<MSAnalyticsTransmissionTarget>& givenTarget,
                                     std::uint64_t flags) {
  std::lock_guard instance(instanceMutex());
  // Silently ignored when the service cannot be used or is disabled; no log is made.
  if (!canBeUsed() || !isEnabled()) return;
  const auto target = givenTarget ? givenTarget : defaultTransmissionTarget();
  // Only the persistence bits are kept; a value other than the two known ones becomes normal with
  // a warning, and other flag bits never reach sendLog.
  std::uint64_t persistence = flags & kMSFlagsPersistenceMask;
  if (persistence != kMSFlagsNormal && persistence != kMSFlagsCritical) {
    MSLogWarning(kMSLogTag, "Invalid flags (%u) received, using normal as a default.",
                 static_cast<unsigned>(persistence));
    persistence = kMSFlagsNormal;
  }
  auto log = std::make_shared<MSEventLog>();
  std::shared_ptr<MSEventProperties> properties = typedProperties;
  if (target) {
    // A disabled target drops the event with an error line; events without any target skip this
    // test.
    if (!target->isEnabled()) {
      MSLogError(kMSLogTag, "This transmission target is disabled.");
      return;
    }
    log->addTransmissionTargetToken(target->transmissionTargetToken());
    log->tag = target;
    // The user id is added only for the default target, compared by pointer, so a passed-in target
    // that is the default one gets it too.
    if (target == defaultTransmissionTarget()) log->userId = MSUserIdContext::sharedInstance()->userId();
  } else if (typedProperties) {
    // Events without a target go through validateZerEvuzevEventProperties; events for a target
    // keep their typed properties as given.
    properties = validateZerEvuzevEventProperties(*typedProperties);
  }
  log->name = name;
  log->eventId = vx::UUID::make().uuidString();
  // Empty properties are sent as none.
  log->typedProperties = properties && !properties->isEmpty() ? properties : nullptr;
  sendLog(log, persistence);
}

void MSAnalytics::trackPageInstance(const std::string& name, const std::optional<vx::ValueMap>& properties) {
  std::lock_guard instance(instanceMutex());
  if (!canBeUsed() || !isEnabled()) return;
  auto log = std::make_shared<MSPageLog>();
  log->name = name;
  // Absent or empty properties leave the page log's properties unset.
  if (properties && !properties->empty()) log->properties = removeInvalidProperties(*properties);
  sendLog(log, kMSFlagsNormal);
}

void MSAnalytics::sendLog(const MSLogPtr& log, std::uint64_t flags) {
  std::shared_ptr<MSChannelUnitProtocol> unit;
  {
    std::lock_guard lock(mutex_);
    // The critical bit picks the critical unit, anything else the normal unit cached by
    // applyEnabledState; before that cache is filled, or without a group, the log is dropped.
    unit = (flags & kMSFlagsCritical) != 0 ? criticalChannelUnit_ : normalChannelUnit_;
  }
  // Enqueued after mutex_ is released, so delegate callbacks that read fields under mutex_ can run
  // during the enqueue.
  if (unit) unit->enqueueItem(log, flags);
}

// Applies no count or length limits; keys are kept exactly as given.
MSStringDictionary MSAnalytics::removeInvalidProperties(const vx::ValueMap& properties) {
  MSStringDictionary valid;
  for (const auto& entry : properties) {
    // Named, not structured bindings: the log macro's lambda captures the key.
    const std::string& key = entry.first;
    const vx::Value& value = entry.second;
    // A key is text by construction here; text that is not UTF-8 cannot be sent, so it counts as
    // an invalid key.
    if (!vx::utf8::isValid(key)) {
      MSLogWarning(kMSLogTag, "Event property contains an invalid key, dropping the property.");
      continue;
    }
    // Only string values survive; numbers and other values are dropped with a warning naming the
    // key.
    if (const std::string* text = value.stringValue()) {
      valid[key] = *text;
    } else {
      MSLogWarning(kMSLogTag, "Event property contains an invalid value for key %s, dropping the property.",
                   key.c_str());
    }
  }
  return valid;
}

void MSAnalytics::pauseInstance() {
  std::lock_guard instance(instanceMutex());
  if (!canBeUsed()) return;
  std::shared_ptr<MSChannelUnitProtocol> normal = channelUnit(), critical = criticalChannelUnit();
  // Both units are paused under the service's own identity, which resumeInstance passes back.
  const MSIdentifyingObject identity = shared_from_this();
  if (normal) normal->pauseWithIdentifyingObject(identity);
  if (critical) critical->pauseWithIdentifyingObject(identity);
}

void MSAnalytics::resumeInstance() {
  std::lock_guard instance(instanceMutex());
  if (!canBeUsed()) return;
  std::shared_ptr<MSChannelUnitProtocol> normal = channelUnit(), critical = criticalChannelUnit();
  const MSIdentifyingObject identity = shared_from_this();
  if (normal) normal->resumeWithIdentifyingObject(identity);
  if (critical) critical->resumeWithIdentifyingObject(identity);
}

void MSAnalytics::setTransmissionIntervalInstance(std::uint64_t seconds) {
  // Refused once started, since the interval only reaches the channel through the configuration
  // built in startWithChannelGroup.
  if (isStarted()) {
    MSLogError(kMSLogTag, "The transmission interval should be set before the MSAnalytics service is started.");
    return;
  }
  // An out-of-range value is rejected with an error line and the previous interval is kept.
  if (seconds < kMSMinFlushInterval || seconds > kMSMaxFlushInterval) {
    MSLogError(kMSLogTag,
               "The transmission interval is not valid, it should be between %u second(s) and %u second(s) (%u day).",
               static_cast<unsigned>(kMSMinFlushInterval), static_cast<unsigned>(kMSMaxFlushInterval), 1u);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    flushInterval_ = seconds;
  }
  MSLogDebug(kMSLogTag, "Transmission interval set to %u second(s)", static_cast<unsigned>(seconds));
}

bool MSAnalytics::autoPageTrackingEnabled() const {
  std::lock_guard lock(mutex_);
  return autoPageTrackingEnabled_;
}

void MSAnalytics::setAutoPageTrackingEnabledInstance(bool isEnabled) {
  std::lock_guard lock(mutex_);
  autoPageTrackingEnabled_ = isEnabled;
}

std::uint64_t MSAnalytics::flushInterval() const {
  std::lock_guard lock(mutex_);
  return flushInterval_;
}

// Sets the interval without the started and range checks of setTransmissionIntervalInstance.
void MSAnalytics::setFlushInterval(std::uint64_t seconds) {
  std::lock_guard lock(mutex_);
  flushInterval_ = seconds;
}

std::shared_ptr<MSAnalyticsDelegate> MSAnalytics::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_;
}

std::shared_ptr<MSAnalyticsTransmissionTarget> MSAnalytics::transmissionTargetForTokenInstance(
    const std::string& token) {
  {
    std::lock_guard lock(mutex_);
    if (auto found = transmissionTargets_.find(token); found != transmissionTargets_.end()) {
      MSLogDebug(kMSLogTag, "Returning transmission target found with id %s.",
                 MSUtility::targetKeyFromTargetToken(token).value_or("").c_str());
      return found->second;
    }
  }
  // Created outside mutex_, since creation asks the base for the channel group; a target made by a
  // thread that loses the race below is discarded.
  auto target = createTransmissionTargetForToken(token);
  std::lock_guard lock(mutex_);
  // Two threads asking at once keep the first target made.
  return transmissionTargets_.emplace(token, std::move(target)).first->second;
}

std::shared_ptr<MSAnalyticsTransmissionTarget> MSAnalytics::createTransmissionTargetForToken(const std::string& token) {
  // Made with the current channel group, which is null before start.
  auto target = MSAnalyticsTransmissionTarget::make(token, nullptr, channelGroup());
  MSLogDebug(kMSLogTag, "Created transmission target with target key %s.",
             MSUtility::targetKeyFromTargetToken(token).value_or("").c_str());
  return target;
}

void MSAnalytics::pauseTransmissionTargetForTokenInstance(const std::string& token) {
  // Acts on the uniCollector units, found lazily; with no group both lookups give null and the
  // call does nothing.
  if (auto unit = uniCollectorChannelUnit()) unit->pauseSendingLogsWithToken(token);
  if (auto unit = uniCollectorCriticalChannelUnit()) unit->pauseSendingLogsWithToken(token);
}

void MSAnalytics::resumeTransmissionTargetForTokenInstance(const std::string& token) {
  if (auto unit = uniCollectorChannelUnit()) unit->resumeSendingLogsWithToken(token);
  if (auto unit = uniCollectorCriticalChannelUnit()) unit->resumeSendingLogsWithToken(token);
}

std::shared_ptr<MSAnalyticsTransmissionTarget> MSAnalytics::defaultTransmissionTarget() const {
  std::lock_guard lock(mutex_);
  return defaultTransmissionTarget_;
}

std::shared_ptr<MSChannelUnitProtocol> MSAnalytics::uniCollectorChannelUnit() {
  {
    std::lock_guard lock(mutex_);
    // A found unit is cached; a null lookup is not, so the next call looks it up again.
    if (uniCollectorChannelUnit_) return uniCollectorChannelUnit_;
  }
  auto group = channelGroup();
  if (!group) return nullptr;
  // kMSGroupId followed directly by kMSUniCollectorGroupIdSuffix, with no "_" between them.
  auto unit = group->channelUnitForGroupId(MSFormat("%s%s", kMSGroupId, kMSUniCollectorGroupIdSuffix));
  std::lock_guard lock(mutex_);
  uniCollectorChannelUnit_ = unit;
  return unit;
}

std::shared_ptr<MSChannelUnitProtocol> MSAnalytics::uniCollectorCriticalChannelUnit() {
  {
    std::lock_guard lock(mutex_);
    if (uniCollectorCriticalChannelUnit_) return uniCollectorCriticalChannelUnit_;
  }
  auto group = channelGroup();
  if (!group) return nullptr;
  // kMSGroupId, "_", the critical suffix, then the uniCollector suffix.
  auto unit = group->channelUnitForGroupId(
      MSFormat("%s_%s%s", kMSGroupId, kMSCriticalGroupIdSuffix, kMSUniCollectorGroupIdSuffix));
  std::lock_guard lock(mutex_);
  uniCollectorCriticalChannelUnit_ = unit;
  return unit;
}

std::shared_ptr<MSChannelUnitProtocol> MSAnalytics::criticalChannelUnit() const {
  std::lock_guard lock(mutex_);
  return criticalChannelUnit_;
}

// ---- Delegates ----

void MSAnalytics::sessionTrackerProcessLog(MSSessionTracker&, const MSLogPtr& log) { sendLog(log, kMSFlagsNormal); }

// Only event and page logs reach the user's delegate; other kinds, such as start-session logs, are
// passed over.
void MSAnalytics::channelWillSendLog(MSChannelProtocol*, const MSLogPtr& log) {
  // Copied out under mutex_, so the user's callback runs without the lock held.
  auto target = delegate();
  if (!target) return;
  if (auto event = std::dynamic_pointer_cast<MSEventLog>(log)) {
    target->analyticsWillSendEventLog(*this, event);
  } else if (auto page = std::dynamic_pointer_cast<MSPageLog>(log)) {
    target->analyticsWillSendPageLog(*this, page);
  }
}

void MSAnalytics::channelDidSucceedSendingLog(MSChannelProtocol*, const MSLogPtr& log) {
  auto target = delegate();
  if (!target) return;
  if (auto event = std::dynamic_pointer_cast<MSEventLog>(log)) {
    target->analyticsDidSucceedSendingEventLog(*this, event);
  } else if (auto page = std::dynamic_pointer_cast<MSPageLog>(log)) {
    target->analyticsDidSucceedSendingPageLog(*this, page);
  }
}

void MSAnalytics::channelDidFailSendingLog(MSChannelProtocol*, const MSLogPtr& log,
                                           const std::optional<vx::Error>& error) {
  auto target = delegate();
  if (!target) return;
  if (auto event = std::dynamic_pointer_cast<MSEventLog>(log)) {
    target->analyticsDidFailSendingEventLog(*this, event, error);
  } else if (auto page = std::dynamic_pointer_cast<MSPageLog>(log)) {
    target->analyticsDidFailSendingPageLog(*this, page, error);
  }
}

namespace {

// The logs the filter validates: events and pages.
template <class Log>
Log* validatedByFilter(Log* log) {
  // Null for anything that is neither an event nor a page, so other named logs pass the filter
  // untouched.
  if (dynamic_cast<const MSEventLog*>(log) == nullptr && dynamic_cast<const MSPageLog*>(log) == nullptr) return nullptr;
  return log;
}

}  // namespace

void MSAnalytics::channelUnitWillArchiveLog(MSChannelUnitProtocol*, const MSLogPtr& log) {
  auto* named = validatedByFilter(dynamic_cast<MSLogWithNameAndProperties*>(log.get()));
  // Logs carrying target tokens are left as they are; only logs without tokens are validated
  // before archiving.
  if (named == nullptr || !named->transmissionTargetTokens().empty()) return;
  // A log without a name is left as it is: the filter drops it, with its error line.
  if (!named->name || named->name->empty()) return;
  // validateLog corrects the log in place before it is archived; its result is not used here.
  validateLog(*named);
}

bool MSAnalytics::channelUnitFilterMayChangeLog(MSChannelUnitProtocol*, const MSAbstractLog& log) {
  const auto* named = validatedByFilter(dynamic_cast<const MSLogWithNameAndProperties*>(&log));
  // Tells the unit whether channelUnitShouldFilterLog could change this log; logs other than
  // events and pages never.
  return named != nullptr && !logPassesValidationUnchanged(*named);
}

bool MSAnalytics::channelUnitShouldFilterLog(MSChannelUnitProtocol*, const MSLogPtr& log) {
  auto* named = validatedByFilter(dynamic_cast<MSLogWithNameAndProperties*>(log.get()));
  if (named == nullptr) return false;
  // Validated before the archive already, as most are: nothing to correct or warn about.
  if (logPassesValidationUnchanged(*named)) return false;
  // Filtered out only when validateLog fails; a log it merely corrects is kept.
  return !validateLog(*named);
}
