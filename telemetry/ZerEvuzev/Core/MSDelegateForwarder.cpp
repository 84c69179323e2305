/*
 * Keeps a list of weakly held app delegates that an info-dictionary key can switch off, and
 * forwards application events to every live delegate, one call at a time across all forwarders.
 * Trace blocks added before the first flush are queued in a process-wide buffer and replayed in
 * order by flushTraceBuffer; after that they run at once.
 */
#include "telemetry/ZerEvuzev/Core/MSDelegateForwarder.h"

#include "platform/foundation/Bundle.h"
#include "telemetry/ZerEvuzev/Util/MSLogger.h"
#include "telemetry/ZerEvuzev/Util/MSSharedInstance.h"

#include <algorithm>
#include <optional>

namespace {

struct TraceBuffer {
  std::mutex mutex;
  // Present from start until the first flush.
  std::optional<std::vector<MSDelegateForwarder::MSTraceBlock>> blocks{std::in_place};
};

TraceBuffer& traceBuffer() {
  static TraceBuffer* buffer = new TraceBuffer();  // lives for the process: blocks may come late
  return *buffer;
}

std::mutex& forwardingMutex() {
  // One mutex for every forwarder, so forwarded calls from different threads never overlap.
  static std::mutex mutex;
  return mutex;
}

}  // namespace

MSDelegateForwarder::MSDelegateForwarder() = default;

void MSDelegateForwarder::addDelegate(const std::shared_ptr<MSAppDelegate>& delegate) {
  if (!delegate) return;
  std::lock_guard lock(mutex_);
  // While disabled, adds and removes are ignored; setEnabled(false) also empties the list, so
  // re-enabling starts with no delegates.
  if (!enabled_) return;
  std::erase_if(delegates_, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : delegates_) {
    if (weak.lock() == delegate) return;
  }
  delegates_.push_back(delegate);
}

void MSDelegateForwarder::removeDelegate(const std::shared_ptr<MSAppDelegate>& delegate) {
  std::lock_guard lock(mutex_);
  if (!enabled_) return;
  std::erase_if(delegates_, [&](const auto& weak) {
    const auto strong = weak.lock();
    return !strong || strong == delegate;
  });
}

void MSDelegateForwarder::setEnabledFromPlistForKey(const std::string& key) {
  // A missing key reads as true, so forwarding stays on unless the info dictionary turns it off.
  const bool enabled = vx::Bundle::main().boolForInfoDictionaryKey(key, true);
  setEnabled(enabled);
  addTraceBlock([key, enabled] {
    if (enabled) {
      MSLogDebug(kMSLogTag, "Delegate forwarder for info.plist key '%s' enabled. It may use swizzling.", key.c_str());
    } else {
      MSLogDebug(kMSLogTag, "Delegate forwarder for info.plist key '%s' disabled. It won't use swizzling.",
                 key.c_str());
    }
  });
}

bool MSDelegateForwarder::isEnabled() {
  std::lock_guard lock(mutex_);
  return enabled_;
}

void MSDelegateForwarder::setEnabled(bool isEnabled) {
  std::lock_guard lock(mutex_);
  enabled_ = isEnabled;
  if (!isEnabled) delegates_.clear();
}

std::vector<std::shared_ptr<MSAppDelegate>> MSDelegateForwarder::delegates() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<MSAppDelegate>> live;
  for (const auto& weak : delegates_) {
    if (auto strong = weak.lock()) live.push_back(std::move(strong));
  }
  return live;
}

void MSDelegateForwarder::forward(const std::function<void(MSAppDelegate&)>& call) {
  if (!isEnabled()) return;
  // The snapshot is taken outside the registry's lock, so a delegate may register others.
  const auto targets = delegates();
  std::lock_guard lock(forwardingMutex());
  for (const auto& delegate : targets) call(*delegate);
}

void MSDelegateForwarder::addTraceBlock(MSTraceBlock block) {
  if (!block) return;
  auto& buffer = traceBuffer();
  {
    std::lock_guard lock(buffer.mutex);
    if (buffer.blocks) {
      // The first block queued is preceded by a "start buffering" line, which a flush prints
      // before the queued traces.
      if (buffer.blocks->empty()) buffer.blocks->push_back([] { MSLogVerbose(kMSLogTag, "Start buffering traces."); });
      buffer.blocks->push_back(std::move(block));
      return;
    }
  }
  // After the first flush, blocks run at once on the calling thread, outside the buffer's lock.
  block();
}

void MSDelegateForwarder::flushTraceBuffer() {
  auto& buffer = traceBuffer();
  std::lock_guard lock(buffer.mutex);
  if (!buffer.blocks) return;
  // Blocks run under the buffer's lock in queue order; a second flush finds no queue and returns.
  for (const auto& block : *buffer.blocks) block();
  buffer.blocks.reset();
  MSLogVerbose(kMSLogTag, "Stop buffering traces, flushed.");
}

void MSDelegateForwarder::resetTraceBufferForTesting() {
  auto& buffer = traceBuffer();
  std::lock_guard lock(buffer.mutex);
  // Re-creates an empty queue, so traces are buffered again until the next flush.
  buffer.blocks.emplace();
}

// ---- MSAppDelegateForwarder ----

std::shared_ptr<MSAppDelegateForwarder> MSAppDelegateForwarder::sharedInstance() {
  // The key is read inside the factory, so the instance is already enabled or disabled when
  // sharedInstance returns it.
  return MSSharedInstance<MSAppDelegateForwarder>::slot().get([] {
    auto instance = std::make_shared<MSAppDelegateForwarder>();
    // Read before anyone else sees the instance.
    instance->setEnabledFromPlistForKey(enabledKey());
    return instance;
  });
}

void MSAppDelegateForwarder::resetSharedInstance() { MSSharedInstance<MSAppDelegateForwarder>::slot().reset(); }

void MSAppDelegateForwarder::applicationDidBecomeActive() {
  forward([](MSAppDelegate& delegate) { delegate.applicationDidBecomeActive(); });
}

void MSAppDelegateForwarder::applicationWillResignActive() {
  forward([](MSAppDelegate& delegate) { delegate.applicationWillResignActive(); });
}

void MSAppDelegateForwarder::applicationOpenURLs(const std::vector<std::string>& urls) {
  // urls is captured by reference; forward makes every call before it returns, so the vector
  // outlives them.
  forward([&](MSAppDelegate& delegate) { delegate.applicationOpenURLs(urls); });
}
