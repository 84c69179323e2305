/*
 * Registers every archivable model class with the keyed unarchiver under the name the class
 * reports, so archives that tag objects with these names can be decoded back into them.
 * Registration runs once per process however often MSRegisterArchivableClasses is called. This
 * lets every place that unarchives call it first without repeating work.
 */
#include "telemetry/ZerEvuzev/Model/MSArchiving.h"

#include "telemetry/ZerEvuzev/Model/MSDeviceHistoryInfo.h"
#include "telemetry/ZerEvuzev/Model/MSHistoryInfo.h"
#include "telemetry/ZerEvuzev/Model/CommonSchema/MSCommonSchemaLog.h"
#include "telemetry/ZerEvuzev/Model/MSAbstractLog.h"
#include "telemetry/ZerEvuzev/Model/MSCustomProperties.h"
#include "telemetry/ZerEvuzev/Model/MSDevice.h"
#include "telemetry/ZerEvuzev/Model/MSTypedProperty.h"

#include <mutex>

namespace {

// T must be default-constructible; a temporary instance is built only to ask for its class name.
template <class T>
void add() {
  // The name comes from the class itself, so the archive tag and the registry never disagree.
  vx::KeyedUnarchiver::registerClass<T>(T().className());
}

}  // namespace

void MSRegisterArchivableClasses() {
  static std::once_flag once;
  // call_once makes concurrent first callers wait until every class is registered; later calls
  // return immediately.
  std::call_once(once, [] {
    add<MSWrapperSdk>();
    add<MSDevice>();
    add<MSAbstractLog>();
    add<MSLogWithProperties>();
    add<MSStartServiceLog>();
    add<MSCustomPropertiesLog>();
    add<MSTypedProperty>();
    add<MSStringTypedProperty>();
    add<MSLongTypedProperty>();
    add<MSDoubleTypedProperty>();
    add<MSDateTimeTypedProperty>();
    add<MSBooleanTypedProperty>();
    add<MSCommonSchemaLog>();
    add<MSCSExtensions>();
    add<MSMetadataExtension>();
    add<MSProtocolExtension>();
    add<MSUserExtension>();
    add<MSDeviceExtension>();
    add<MSOSExtension>();
    add<MSAppExtension>();
    add<MSNetExtension>();
    add<MSSDKExtension>();
    add<MSLocExtension>();
    add<MSCSData>();
    add<MSHistoryInfo>();
    add<MSSessionHistoryInfo>();
    add<MSUserIdHistoryInfo>();
    add<MSAuthTokenInfo>();
    add<MSDeviceHistoryInfo>();
  });
}
