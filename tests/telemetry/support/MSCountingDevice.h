// A device that counts the archives it is written into. An archive of a log writes the log's
// device once, so the count says how often the logs carrying such a device were archived.
#pragma once

#include "telemetry/ZerEvuzev/Model/MSArchiving.h"
#include "telemetry/ZerEvuzev/Model/MSDevice.h"

#include <atomic>

class MSCountingDevice : public MSDevice {
 public:
  explicit MSCountingDevice(const MSDevice& device) : MSDevice(device) {}
  explicit MSCountingDevice(vx::KeyedUnarchiver& coder) : MSDevice(coder) {}

  void encodeWithCoder(vx::KeyedArchiver& coder) const override {
    archives().fetch_add(1);
    MSDevice::encodeWithCoder(coder);
  }
  // Every archive written with any MSCountingDevice in it, process-wide.
  static std::atomic<long>& archives() {
    static std::atomic<long> count{0};
    return count;
  }
};

// While it lives, each device read back from an archive (a journal's logs, stored rows) is an
// MSCountingDevice; the plain class is registered again when it goes.
class MSCountingDevicesReadBack {
 public:
  MSCountingDevicesReadBack() {
    MSRegisterArchivableClasses();
    vx::KeyedUnarchiver::registerClass<MSCountingDevice>(MSDevice().className());
  }
  ~MSCountingDevicesReadBack() { vx::KeyedUnarchiver::registerClass<MSDevice>(MSDevice().className()); }
  MSCountingDevicesReadBack(const MSCountingDevicesReadBack&) = delete;
  MSCountingDevicesReadBack& operator=(const MSCountingDevicesReadBack&) = delete;
};
