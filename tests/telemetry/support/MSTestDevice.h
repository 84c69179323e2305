// A device that passes the validity test, for the telemetry tests, their child processes and the
// telemetry benchmarks. Free of the test framework: the channel tests' children and the
// benchmarks are plain programs.
#pragma once

#include "telemetry/ZerEvuzev/Model/MSDevice.h"

#include <memory>

inline std::shared_ptr<MSDevice> MSTestDevice() {
  auto device = std::make_shared<MSDevice>();
  device->sdkName = "zerevuzev.macos";
  device->sdkVersion = "2.1.0";
  device->model = "Standard PC";
  device->oemName = "QEMU";
  device->osName = "Debian GNU/Linux";
  device->osVersion = "12";
  device->osBuild = "6.1.0-18-amd64";
  device->locale = "en_US";
  device->timeZoneOffset = -300;
  device->screenSize = "1080x1920";
  device->appVersion = "1.2.3";
  device->appBuild = "123";
  device->appNamespace = "com.example.app";
  return device;
}
