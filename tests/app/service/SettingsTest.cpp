/*
 * Exercises the typed settings layer over the standard user defaults. It covers per-type readers
 * that fall back when the stored value has the wrong type, the writers, the pasteboard-type and
 * recent-colour helpers, the status-item notification, and the build number read from the main
 * bundle. SettingsTest removes every table key before each test, except in a re-run child, which
 * must see what its parent stored. The table-driven SettingTableTest also routes log lines to a
 * list so each refused value can be matched to exactly one warning naming its key. Other tests
 * cover persistence across processes and concurrent colour saves.
 */
#include "app/service/Settings.h"

#include "app/service/Logger.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "support/ChildRerun.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <functional>
#include <limits>
#include <cmath>
#include <utility>
#include <thread>

namespace Vexelworks {
namespace {

// Every key of the setting table, removed in SetUp so values from earlier tests never leak in.
const std::vector<std::string> kAllKeys = {SettingTable::iconPasteboardType.key, SettingTable::iconExportSize.key,
                                           SettingTable::iconColors.key,         SettingTable::statusItemEnabled.key,
                                           SettingTable::debugEnabled.key,       SettingTable::firstLogin.key,
                                           SettingTable::timeOffset.key};

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A child re-run of ValuesSurviveANewProcess reads what its parent left.
    if (vx::test::rerunValue("VX_SETTINGS_CHILD") != nullptr) return;
    for (const auto& key : kAllKeys) vx::UserDefaults::standard().removeObject(key);
  }
  // Writes a raw value straight into the defaults, bypassing the typed writers, so tests can plant
  // wrong types.
  static void store(std::string_view key, vx::Value value) { vx::UserDefaults::standard().setObject(value, key); }
};

TEST_F(SettingsTest, MissingKeysGiveTheTablesFallbacks) {
  EXPECT_EQ(settingString(SettingTable::iconPasteboardType.key, SettingTable::iconPasteboardType.fallback), "auto");
  EXPECT_EQ(iconPasteboardType(), PasteboardType::auto_);
  EXPECT_EQ(settingInt(SettingTable::iconExportSize.key, SettingTable::iconExportSize.fallback), 300);
  EXPECT_EQ(settingStrings(SettingTable::iconColors.key, {}), std::vector<std::string>{});
  EXPECT_FALSE(settingBool(SettingTable::statusItemEnabled.key, SettingTable::statusItemEnabled.fallback));
  EXPECT_FALSE(settingBool(SettingTable::debugEnabled.key, SettingTable::debugEnabled.fallback));
  EXPECT_TRUE(settingBool(SettingTable::firstLogin.key, SettingTable::firstLogin.fallback));
  EXPECT_EQ(settingDouble(SettingTable::timeOffset.key, SettingTable::timeOffset.fallback), 0.0);
  EXPECT_TRUE(recentIconColors().empty());
}

TEST_F(SettingsTest, WrongTypesReadAsTheFallback) {
  const std::string key = "Probe";
  struct Case {
    const char* name;
    vx::Value stored;
    std::string asString;
    std::int64_t asInt;
    bool asBool;
    double asDouble;
    std::vector<std::string> asStrings;
  };
  // Fallbacks used below: "fb", -1, true, -2.5, {"fb"}.
  const std::vector<std::string> fb = {"fb"};
  // The readers are strict. Text reads only as text, and the integer reader takes whole doubles
  // but not fractional ones or ones out of range such as 1e300. The double reader takes integers,
  // while the bool reader takes only bools. The list reader needs every element to be text, so an
  // empty list reads as empty rather than as the fallback.
  const std::vector<Case> cases = {
      {"text", vx::Value("300"), "300", -1, true, -2.5, fb},
      {"integer", vx::Value(300), "fb", 300, true, 300.0, fb},
      {"whole double", vx::Value(300.0), "fb", 300, true, 300.0, fb},
      {"fractional double", vx::Value(2.5), "fb", -1, true, 2.5, fb},
      {"huge double", vx::Value(1e300), "fb", -1, true, 1e300, fb},
      {"bool false", vx::Value(false), "fb", -1, false, -2.5, fb},
      {"list of text", vx::Value(vx::ValueArray{"a", "b"}), "fb", -1, true, -2.5, {"a", "b"}},
      {"mixed list", vx::Value(vx::ValueArray{"a", 1}), "fb", -1, true, -2.5, fb},
      {"empty list", vx::Value(vx::ValueArray{}), "fb", -1, true, -2.5, {}},
      {"map", vx::Value(vx::ValueMap{{"a", 1}}), "fb", -1, true, -2.5, fb},
      {"data", vx::Value(vx::Bytes{1, 2}), "fb", -1, true, -2.5, fb},
  };
  // The same key is overwritten for each row, so each row sees only its own stored value.
  for (const auto& c : cases) {
    store(key, c.stored);
    EXPECT_EQ(settingString(key, "fb"), c.asString) << c.name;
    EXPECT_EQ(settingInt(key, -1), c.asInt) << c.name;
    EXPECT_EQ(settingBool(key, true), c.asBool) << c.name;
    EXPECT_EQ(settingDouble(key, -2.5), c.asDouble) << c.name;
    EXPECT_EQ(settingStrings(key, fb), c.asStrings) << c.name;
  }
  vx::UserDefaults::standard().removeObject(key);
}

TEST_F(SettingsTest, TextUnderExportSizeReadsAsTheFallback) {
  // Stored text is never parsed as a number, so "600" reads as the fallback 300 until an integer
  // is written.
  store(SettingTable::iconExportSize.key, vx::Value("600"));
  EXPECT_EQ(settingInt(SettingTable::iconExportSize.key, SettingTable::iconExportSize.fallback), 300);
  setSettingInt(SettingTable::iconExportSize.key, 600);
  EXPECT_EQ(settingInt(SettingTable::iconExportSize.key, SettingTable::iconExportSize.fallback), 600);
}

TEST_F(SettingsTest, PasteboardTypeRoundTripAndUnknownTextMeansAuto) {
  struct Case {
    PasteboardType type;
    std::string stored;
  };
  // The stored raw values are capitalised: Auto, SVG, PDF and PNG.
  for (const auto& c : {Case{PasteboardType::auto_, "Auto"}, Case{PasteboardType::svg, "SVG"},
                        Case{PasteboardType::pdf, "PDF"}, Case{PasteboardType::png, "PNG"}}) {
    saveIconPasteboardType(c.type);
    EXPECT_EQ(settingString(SettingTable::iconPasteboardType.key, ""), c.stored);
    EXPECT_EQ(iconPasteboardType(), c.type);
  }
  // Matching is exact, so lower-case names, unknown names, empty text and a number all read as
  // auto_.
  for (const char* text : {"auto", "svg", "EPS", ""}) {
    store(SettingTable::iconPasteboardType.key, vx::Value(text));
    EXPECT_EQ(iconPasteboardType(), PasteboardType::auto_) << text;
  }
  store(SettingTable::iconPasteboardType.key, vx::Value(2));
  EXPECT_EQ(iconPasteboardType(), PasteboardType::auto_);
}

// The stored colour list as raw text, newest first.
std::vector<std::string> storedColors() { return settingStrings(SettingTable::iconColors.key, {}); }

// Each save goes to the front, and a colour already present leaves the order alone. A sixth colour
// pushes out the oldest. Black and white are not stored, and neither is rgb(1, 1, 1).
TEST_F(SettingsTest, RecentColoursKeepFiveNewestWithoutRepeats) {
  const std::vector<std::string> hexes = {"111111", "222222", "333333", "444444", "555555"};
  for (const auto& hex : hexes) saveIconColors(Color::fromHex(hex));
  EXPECT_EQ(storedColors(), (std::vector<std::string>{"555555", "444444", "333333", "222222", "111111"}));

  saveIconColors(Color::fromHex("333333"));  // already there: nothing moves
  EXPECT_EQ(storedColors(), (std::vector<std::string>{"555555", "444444", "333333", "222222", "111111"}));

  saveIconColors(Color::fromHex("666666"));  // a sixth: the oldest goes
  EXPECT_EQ(storedColors(), (std::vector<std::string>{"666666", "555555", "444444", "333333", "222222"}));

  saveIconColors(Color::black());  // never kept
  saveIconColors(Color::white());
  saveIconColors(Color::rgb(1, 1, 1));
  EXPECT_EQ(storedColors().front(), "666666");
  EXPECT_EQ(storedColors().size(), 5u);
}

TEST_F(SettingsTest, ConcurrentSavesLoseNothingAndKeepTheLimit) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 5; ++t) {
    threads.emplace_back([t] {
      char hex[7];
      // Thread t writes 16*(t+1) into each channel: t = 0 gives 10 hex, so "101010", up to
      // "505050" for t = 4.
      std::snprintf(hex, sizeof hex, "%02X%02X%02X", 16 * (t + 1), 16 * (t + 1), 16 * (t + 1));
      saveIconColors(Color::fromHex(hex));
    });
  }
  for (auto& thread : threads) thread.join();
  auto stored = storedColors();
  // Sorted because the thread order, and so the newest-first order, is not fixed. All five must be
  // present, so no save overwrote another's.
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{"101010", "202020", "303030", "404040", "505050"}));
}

TEST_F(SettingsTest, AnOverlongStoredListIsBroughtBackToFive) {
  // Seven entries are planted directly. The next save prepends and trims to five, dropping the
  // last three.
  setSettingStrings(SettingTable::iconColors.key,
                    {"A1A1A1", "B1B1B1", "C1C1C1", "D1D1D1", "E1E1E1", "F1F1F1", "010101"});
  saveIconColors(Color::fromHex("123456"));
  EXPECT_EQ(storedColors(), (std::vector<std::string>{"123456", "A1A1A1", "B1B1B1", "C1C1C1", "D1D1D1"}));
}

TEST_F(SettingsTest, TranslucentColourStoresEightDigitsAndReadsBackOpaque) {
  // When the colour is not opaque, alpha comes first. Half of 255 gives 80 hex, and 0.2, 0.4 and
  // 0.6 give 33, 66 and 99.
  saveIconColors(Color::rgb(0.2, 0.4, 0.6, 0.5));
  EXPECT_EQ(storedColors(), std::vector<std::string>{"80336699"});
  // Reading back drops the stored alpha and returns an opaque colour.
  const auto colors = recentIconColors();
  ASSERT_EQ(colors.size(), 1u);
  EXPECT_EQ(colors[0].hexString(), "336699");
  EXPECT_EQ(colors[0].rgba().alpha, 1.0);
  // Half-transparent black is not black.
  saveIconColors(Color::rgb(0, 0, 0, 0.5));
  EXPECT_EQ(storedColors().front(), "80000000");
}

TEST_F(SettingsTest, RecentColoursReadEveryStoredText) {
  // A text that is not six hex digits, even with a leading #, still yields one entry read as
  // black. The list length therefore matches what is stored.
  setSettingStrings(SettingTable::iconColors.key, {"336699", "zz", "#123456"});
  const auto colors = recentIconColors();
  ASSERT_EQ(colors.size(), 3u);
  EXPECT_EQ(colors[0].hexString(), "336699");
  EXPECT_EQ(colors[1].hexString(), "000000");  // nothing readable: black
  EXPECT_EQ(colors[2].hexString(), "000000");
}

TEST_F(SettingsTest, StatusItemSwitchPostsAfterTheValueIsWritten) {
  std::vector<bool> seenInObserver;
  auto& center = vx::NotificationCenter::defaultCenter();
  vx::ScopedObserver observer(
      center,
      center.addObserver(kStatusItemEnabledDidChangeNotification, nullptr, nullptr, [&](const vx::Notification& note) {
        EXPECT_EQ(note.object, nullptr);
        seenInObserver.push_back(settingBool(SettingTable::statusItemEnabled.key, false));
      }));
  setStatusItemEnabled(true);
  setStatusItemEnabled(false);
  EXPECT_EQ(seenInObserver, (std::vector<bool>{true, false}));
}

TEST_F(SettingsTest, WritersOfEachKind) {
  setSettingBool(SettingTable::debugEnabled.key, true);
  setSettingBool(SettingTable::firstLogin.key, false);
  setSettingDouble(SettingTable::timeOffset.key, -12.5);
  EXPECT_TRUE(settingBool(SettingTable::debugEnabled.key, false));
  EXPECT_FALSE(settingBool(SettingTable::firstLogin.key, true));
  EXPECT_EQ(settingDouble(SettingTable::timeOffset.key, 0), -12.5);
}

// The values survive a new process: this binary re-runs one test as a child, which reads what
// the parent wrote from the settings file.
TEST_F(SettingsTest, ValuesSurviveANewProcess) {
  // In the child, each value is written as text to the file the parent named, and the test then
  // stops. The bool prints as 1.
  if (const char* out = vx::test::rerunValue("VX_SETTINGS_CHILD")) {
    std::ofstream file(out);
    file << settingInt(SettingTable::iconExportSize.key, -1) << ' ' << rawValue(iconPasteboardType()) << ' '
         << settingBool(SettingTable::debugEnabled.key, false) << ' ' << settingDouble(SettingTable::timeOffset.key, 0)
         << ' ';
    for (const auto& hex : storedColors()) file << hex << ',';
    file << '\n';
    return;
  }
  setSettingInt(SettingTable::iconExportSize.key, 1200);
  saveIconPasteboardType(PasteboardType::pdf);
  setSettingBool(SettingTable::debugEnabled.key, true);
  setSettingDouble(SettingTable::timeOffset.key, 42.25);
  saveIconColors(Color::fromHex("ABCDEF"));
  // Newest first, so the half-transparent blue, stored as 800000FF, comes before ABCDEF.
  saveIconColors(Color::rgb(0, 0, 1, 0.5));
  // Settings are written behind; the quit path writes them through, as here.
  ASSERT_TRUE(vx::UserDefaults::standard().synchronize().ok());

  const std::string out = std::string(std::getenv("VX_TEST_HOME")) + "/settings-child.txt";
  // Re-runs this same test in a child process keyed by VX_SETTINGS_CHILD, with the output path as
  // its value.
  ASSERT_TRUE(vx::test::rerunCurrentTestInChild("VX_SETTINGS_CHILD", out));
  std::ifstream file(out);
  std::string line;
  std::getline(file, line);
  // Every value written before synchronize must read back the same in the new process.
  EXPECT_EQ(line, "1200 PDF 1 42.25 800000FF,ABCDEF,");
}

// Every row of the table: nothing stored gives the default quietly; a value of another type or
// one the check refuses gives the default with a warning naming the key; a good value reads back.
struct TableCase {
  // Names the instantiated test.
  const char* name;
  const char* key;
  std::function<std::string()> read;  // the row's value, as text
  std::string expectedDefault;
  // Stored values that must each read as the default and log one warning.
  std::vector<vx::Value> refused;
  // A value the row accepts, with its expected text in expectedGood.
  vx::Value good;
  std::string expectedGood;
};

// The text overloads render each setting type as a string, so every row compares the same way.
// Doubles go through std::to_string and get six decimals, which is why rows build their double
// expectations with text as well.
std::string text(const std::string& value) { return value; }
std::string text(std::int64_t value) { return std::to_string(value); }
std::string text(bool value) { return value ? "true" : "false"; }
std::string text(double value) { return std::to_string(value); }
std::string text(const std::vector<std::string>& value) {
  std::string joined;
  for (const auto& element : value) joined += element + ",";
  return joined;
}

template <class T>
std::function<std::string()> reader(const Setting<T>& row) {
  // Captures the row by reference, so the row must outlive the returned function.
  return [&row] { return text(setting(row)); };
}

const std::vector<TableCase>& tableCases() {
  // The refused values show each row's check. Export size refuses text, bools, zero, negatives and
  // fractions but takes a whole double. Colours take any list of text, unreadable hex included,
  // but not a bare string or a mixed list. Time offset refuses text, bools, infinity and NaN, and
  // reads the integer -7 as -7.0. The bool rows refuse numbers and text.
  static const std::vector<TableCase> cases = {
      {"pasteboardType",
       SettingTable::iconPasteboardType.key,
       reader(SettingTable::iconPasteboardType),
       "auto",
       {vx::Value(2), vx::Value("svg"), vx::Value("TIFF"), vx::Value("")},
       vx::Value("PNG"),
       "PNG"},
      {"exportSize",
       SettingTable::iconExportSize.key,
       reader(SettingTable::iconExportSize),
       "300",
       {vx::Value("600"), vx::Value(true), vx::Value(0), vx::Value(-24), vx::Value(2.5)},
       vx::Value(1200.0),
       "1200"},
      {"colors",
       SettingTable::iconColors.key,
       reader(SettingTable::iconColors),
       "",
       {vx::Value("336699"), vx::Value(vx::ValueArray{vx::Value("336699"), vx::Value(1)})},
       vx::Value(vx::ValueArray{vx::Value("336699"), vx::Value("zz")}),
       "336699,zz,"},
      {"statusItem",
       SettingTable::statusItemEnabled.key,
       reader(SettingTable::statusItemEnabled),
       "false",
       {vx::Value(1), vx::Value("true")},
       vx::Value(true),
       "true"},
      {"debug",
       SettingTable::debugEnabled.key,
       reader(SettingTable::debugEnabled),
       "false",
       {vx::Value("yes")},
       vx::Value(true),
       "true"},
      {"firstLogin",
       SettingTable::firstLogin.key,
       reader(SettingTable::firstLogin),
       "true",
       {vx::Value(0)},
       vx::Value(false),
       "false"},
      {"timeOffset",
       SettingTable::timeOffset.key,
       reader(SettingTable::timeOffset),
       text(0.0),
       {vx::Value("1.5"), vx::Value(false), vx::Value(std::numeric_limits<double>::infinity()),
        vx::Value(std::nan(""))},
       vx::Value(-7),
       text(-7.0)},
  };
  return cases;
}

class SettingTableTest : public SettingsTest, public ::testing::WithParamInterface<TableCase> {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    // Collects every log line in lines_ for the whole test, keeping the replaced sink so TearDown
    // can restore it.
    previous_ = setLogSink([this](std::string_view, std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override { setLogSink(previous_); }
  // Returns the lines so far and empties the list, so each check sees only what its own read
  // logged.
  std::vector<std::string> takeLines() { return std::exchange(lines_, {}); }

 private:
  LogSink previous_;
  std::vector<std::string> lines_;
};

TEST_P(SettingTableTest, BadStoredValuesFallBackToTheDefaultWithAWarning) {
  const TableCase& c = GetParam();
  EXPECT_EQ(c.read(), c.expectedDefault);
  EXPECT_TRUE(takeLines().empty()) << "nothing stored is no fault";
  for (const auto& value : c.refused) {
    store(c.key, value);
    EXPECT_EQ(c.read(), c.expectedDefault) << value.toJson().dump();
    const auto lines = takeLines();
    // Exactly one warning per bad read, and it must carry [WARN] and the key in double quotes.
    ASSERT_EQ(lines.size(), 1u) << value.toJson().dump();
    EXPECT_NE(lines[0].find("[WARN]"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(std::string("\"") + c.key + "\""), std::string::npos) << lines[0];
  }
  store(c.key, c.good);
  EXPECT_EQ(c.read(), c.expectedGood);
  EXPECT_TRUE(takeLines().empty());
}

// Each instance is named after its row's name field.
INSTANTIATE_TEST_SUITE_P(Rows, SettingTableTest, ::testing::ValuesIn(tableCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsTest, TheTableWritersStoreWhatTheKeyReadersRead) {
  // setSetting writes through a row. The key-based readers below must read back the same
  // representation.
  setSetting(SettingTable::iconExportSize, std::int64_t{600});
  setSetting(SettingTable::iconPasteboardType, std::string("SVG"));
  setSetting(SettingTable::timeOffset, 2.5);
  setSetting(SettingTable::debugEnabled, true);
  setSetting(SettingTable::iconColors, std::vector<std::string>{"ABCDEF"});
  EXPECT_EQ(settingInt(SettingTable::iconExportSize.key, 0), 600);
  EXPECT_EQ(settingString(SettingTable::iconPasteboardType.key, ""), "SVG");
  EXPECT_EQ(settingDouble(SettingTable::timeOffset.key, 0), 2.5);
  EXPECT_TRUE(settingBool(SettingTable::debugEnabled.key, false));
  EXPECT_EQ(settingStrings(SettingTable::iconColors.key, {}), std::vector<std::string>{"ABCDEF"});
}

TEST(BuildNumberTest, ReadsTheBundlesBuildNumber) {
  // The expected number is whatever the bundle carries, parsed as a decimal 64-bit integer.
  const std::string text = vx::Bundle::main().buildNumber();
  EXPECT_EQ(buildNumber(), std::stoll(text));
  vx::Bundle::main().setInfoValue("CFBundleVersion", "4711");
  EXPECT_EQ(buildNumber(), 4711);
  // Restores the bundle's own info so later tests see the real build number.
  vx::Bundle::main().resetInfoDictionary();
}

TEST(BuildNumberDeathTest, BrokenBuildNumbersStopTheProgram) {
  struct Case {
    const char* name;
    vx::Value value;
  };
  // Missing, non-text, non-decimal, empty, or beyond 64-bit range: each must stop the program with
  // a message naming CFBundleVersion.
  const std::vector<Case> cases = {{"missing", vx::Value()},
                                   {"not text", vx::Value(100)},
                                   {"not decimal", vx::Value("12a")},
                                   {"empty", vx::Value("")},
                                   {"beyond 64 bits", vx::Value("99999999999999999999")}};
  for (const auto& c : cases) {
    // Each case runs in its own death-test child, so setInfoValue there leaves the parent's bundle
    // untouched.
    EXPECT_DEATH(
        {
          vx::Bundle::main().setInfoValue("CFBundleVersion", c.value);
          (void)buildNumber();
        },
        "CFBundleVersion")
        << c.name;
  }
}

}  // namespace
}  // namespace Vexelworks
