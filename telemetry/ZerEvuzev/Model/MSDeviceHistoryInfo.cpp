/*
 * Archives a device history entry: the base timestamp first, then the device under "deviceKey".
 */
#include "telemetry/ZerEvuzev/Model/MSDeviceHistoryInfo.h"

MSDeviceHistoryInfo::MSDeviceHistoryInfo(vx::KeyedUnarchiver& coder)
    : MSHistoryInfo(coder), device(coder.decodeObjectOfClass<MSDevice>("deviceKey")) {}

void MSDeviceHistoryInfo::encodeWithCoder(vx::KeyedArchiver& coder) const {
  MSHistoryInfo::encodeWithCoder(coder);
  // A null device writes no "deviceKey" entry.
  if (device) coder.encodeObject(device.get(), "deviceKey");
}
