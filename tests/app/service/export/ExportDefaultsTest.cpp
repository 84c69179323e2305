/*
 * Tests exportOptionsFromDefaults, which builds export options from the stored paste type and size
 * settings. A missing or unrecognised type falls back to auto.
 */
#include "app/service/export/ExportDefaults.h"
#include "app/service/Settings.h"

#include "platform/foundation/UserDefaults.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace Vexelworks {
namespace {

// Both keys are removed first, so the defaults apply: auto type, size 300 and black.
TEST(ExportDefaultsTest, MissingSettingsGiveAutoAt300InBlack) {
  vx::UserDefaults::standard().removeObject(SettingTable::iconPasteboardType.key);
  vx::UserDefaults::standard().removeObject(SettingTable::iconExportSize.key);
  const auto options = exportOptionsFromDefaults();
  EXPECT_EQ(options->type(), PasteboardType::auto_);
  EXPECT_EQ(options->size(), 300.0);
  EXPECT_EQ(options->color(), Color::black());
}

// Only an exact, case-sensitive match of a raw value picks that type; "svg", "Png", "tiff" and ""
// all become auto.
TEST(ExportDefaultsTest, StoredTypeMustMatchARawValueExactly) {
  const std::vector<std::pair<std::string, PasteboardType>> cases = {
      {"SVG", PasteboardType::svg},    {"PDF", PasteboardType::pdf},   {"PNG", PasteboardType::png},
      {"Auto", PasteboardType::auto_}, {"svg", PasteboardType::auto_}, {"Png", PasteboardType::auto_},
      {"tiff", PasteboardType::auto_}, {"", PasteboardType::auto_}};
  for (const auto& [stored, expected] : cases) {
    SCOPED_TRACE(stored);
    setSettingString(SettingTable::iconPasteboardType.key, stored);
    EXPECT_EQ(exportOptionsFromDefaults()->type(), expected);
  }
  // The size is stored as the integer 1200 and read back as 1200.0.
  setSettingInt(SettingTable::iconExportSize.key, 1200);
  EXPECT_EQ(exportOptionsFromDefaults()->size(), 1200.0);
}

}  // namespace
}  // namespace Vexelworks
