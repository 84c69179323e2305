#pragma once

#include <memory>
#include <mutex>

// The slot of a process-wide shared instance. Neither the slot nor its lock is ever destroyed:
// the channel's worker threads may still reach a shared instance while the exit handlers run,
// and a slot destroyed by them would hand those threads a freed object.
template <typename T>
class MSSharedInstance {
 public:
  static MSSharedInstance& slot() {
    static auto* slot = new MSSharedInstance();
    return *slot;
  }

  // The instance, made by `make` on first use under the lock, so nobody sees one half set up.
  template <typename Make>
  std::shared_ptr<T> get(Make&& make) {
    std::lock_guard lock(mutex_);
    if (!instance_) instance_ = make();
    return instance_;
  }

  std::shared_ptr<T> get() {
    return get([] { return std::make_shared<T>(); });
  }

  void reset() {
    std::lock_guard lock(mutex_);
    instance_.reset();
  }

 private:
  MSSharedInstance() = default;

  std::mutex mutex_;
  std::shared_ptr<T> instance_;
};
