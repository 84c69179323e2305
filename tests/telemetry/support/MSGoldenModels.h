// Log models with every field set, at the values the log model's golden file (MSModelGolden.txt)
// pins. Tests that need a fully set model take these, so every such model is the pinned one.
#pragma once

#include "telemetry/ZerEvuzev/Model/CommonSchema/MSCommonSchemaLog.h"
#include "telemetry/support/MSGoldenRecords.h"
#include "telemetry/support/MSTestDevice.h"

#include <memory>
#include <string>
#include <vector>

// The valid test device with the optional fields set as well.
inline std::shared_ptr<MSDevice> MSGoldenFullDevice() {
  // The required fields come from MSTestDevice; the lines below add only the optional ones, so
  // this device carries both.
  auto device = MSTestDevice();
  device->wrapperSdkVersion = "4.5.6";
  device->wrapperSdkName = "wrapper.sdk";
  device->wrapperRuntimeVersion = "rt-7";
  device->liveUpdateReleaseLabel = "v9";
  device->liveUpdateDeploymentKey = "deploy-key";
  device->liveUpdatePackageHash = "cafe01";
  device->osApiLevel = 33;
  device->carrierName = "carrier";
  device->carrierCountry = "AT";
  return device;
}

// The golden base fields on the full device.
template <class T>
std::shared_ptr<T> MSWithFullGoldenBase(std::shared_ptr<T> log) {
  // The same base fields as any other golden case (time, sid, group, user); only the device
  // differs, being the full one.
  return MSWithGoldenBase(std::move(log), MSGoldenFullDevice());
}

// Each builder here makes a new object on every call, so a test that changes what it gets leaves
// every other test's model as pinned.
inline std::shared_ptr<MSMetadataExtension> MSGoldenMetadataExt() {
  auto ext = std::make_shared<MSMetadataExtension>();
  // Nested objects with keys out of alphabetical order, so the pinned JSON text shows the order in
  // which the writer puts keys.
  ext->metadata = MSJson::parse(R"({"f":{"z":4,"a":{"c":6}},"b":1})");
  return ext;
}
inline std::shared_ptr<MSProtocolExtension> MSGoldenProtocolExt() {
  auto ext = std::make_shared<MSProtocolExtension>();
  // Out of sorted order, so the pinned text and bytes show whether the list keeps its given order.
  ext->ticketKeys = std::vector<std::string>{"k2", "k1"};
  ext->devMake = "QEMU";
  ext->devModel = "PC";
  return ext;
}
inline std::shared_ptr<MSUserExtension> MSGoldenUserExt() {
  auto ext = std::make_shared<MSUserExtension>();
  ext->localId = "c:alice";
  ext->locale = "en-US";
  return ext;
}
inline std::shared_ptr<MSDeviceExtension> MSGoldenDeviceExt() {
  auto ext = std::make_shared<MSDeviceExtension>();
  ext->localId = "device-1";
  return ext;
}
inline std::shared_ptr<MSOSExtension> MSGoldenOSExt() {
  auto ext = std::make_shared<MSOSExtension>();
  ext->name = "Debian GNU/Linux";
  ext->ver = "Version 12 (Build 6.1.0)";
  return ext;
}
inline std::shared_ptr<MSAppExtension> MSGoldenAppExt() {
  auto ext = std::make_shared<MSAppExtension>();
  ext->appId = "I:com.example";
  ext->ver = "1.0";
  ext->name = "name";
  ext->locale = "en";
  ext->userId = "u";
  return ext;
}
inline std::shared_ptr<MSNetExtension> MSGoldenNetExt() {
  auto ext = std::make_shared<MSNetExtension>();
  ext->provider = "carrier";
  return ext;
}
inline std::shared_ptr<MSSDKExtension> MSGoldenSDKExt() {
  auto ext = std::make_shared<MSSDKExtension>();
  ext->libVer = "zerevuzev.macos-2.1.0";
  ext->epoch = "epoch";
  ext->seq = 3;
  // A fixed install ID rather than a fresh one, so the JSON text and archive bytes are the same on
  // every run.
  ext->installId = vx::UUID::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");
  return ext;
}
inline std::shared_ptr<MSLocExtension> MSGoldenLocExt() {
  auto ext = std::make_shared<MSLocExtension>();
  ext->tz = "-05:00";
  return ext;
}
// Every extension slot is filled, each from its builder above, so every extension's fields reach
// the pinned record.
inline std::shared_ptr<MSCSExtensions> MSGoldenExtensions() {
  auto ext = std::make_shared<MSCSExtensions>();
  ext->metadataExt = MSGoldenMetadataExt();
  ext->protocolExt = MSGoldenProtocolExt();
  ext->userExt = MSGoldenUserExt();
  ext->deviceExt = MSGoldenDeviceExt();
  ext->osExt = MSGoldenOSExt();
  ext->appExt = MSGoldenAppExt();
  ext->netExt = MSGoldenNetExt();
  ext->sdkExt = MSGoldenSDKExt();
  ext->locExt = MSGoldenLocExt();
  return ext;
}
inline std::shared_ptr<MSCSData> MSGoldenData() {
  auto data = std::make_shared<MSCSData>();
  // Keys unsorted and mixing the base entries with others, so the pinned text records how the
  // properties come out.
  data->properties = MSJson::parse(R"({"z":[1,2],"baseData":{"x":true},"a":"b","baseType":"T"})");
  return data;
}

inline std::shared_ptr<MSCommonSchemaLog> MSGoldenCommonSchemaLog() {
  // The base goes on first: type keeps any value the new log already has, and only otherwise
  // becomes "someType".
  auto log = MSWithFullGoldenBase(std::make_shared<MSCommonSchemaLog>());
  log->ver = "3.0";
  log->name = "event";
  // A fractional value, so the pinned text and bytes show how a non-integer number is written.
  log->popSample = 50.5;
  log->iKey = "o:abc";
  log->flags = 2;
  log->cV = "cv";
  log->ext = MSGoldenExtensions();
  log->data = MSGoldenData();
  return log;
}
