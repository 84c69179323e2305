/*
 * Builds the starting export options from two stored settings, each falling back to its default
 * when missing.
 */
#include "app/service/export/ExportDefaults.h"

#include "app/service/Settings.h"

namespace Vexelworks {

std::shared_ptr<const ExportOptions> exportOptionsFromDefaults() {
  const auto type = pasteboardTypeFromRawValue(
                        settingString(SettingTable::iconPasteboardType.key, SettingTable::iconPasteboardType.fallback))
                        .value_or(PasteboardType::auto_);
  const auto size =
      static_cast<double>(settingInt(SettingTable::iconExportSize.key, SettingTable::iconExportSize.fallback));
  // Shared as const, so holders can share the options but none can change them.
  return std::make_shared<const ExportOptions>(Color::black(), type, size);
}

}  // namespace Vexelworks
