/*
 * Drives the toolbar's pop-ups the way a user would, through a real window that is shown and
 * active. Each test checks what a choice stores in user defaults, what it sends to the recording
 * delegate, and what reaches the window responder. The fixture clears the three icon settings
 * before each test. A test seeds any settings it needs and then builds the toolbar with
 * makeToolbar; the window is torn down before the controller. Choices go through choose, which
 * opens the list, moves to an item and presses Return, so the controller's own selection handlers
 * run. The restart test re-runs itself in a child process, which reads the settings the parent
 * left and reports the toolbar's state through a file.
 */
#include "app/shell/FileTypeMenu.h"
#include "app/shell/ToolbarViewController.h"

#include "app/qt/Responder.h"
#include "app/service/Settings.h"
#include "app/views/ColorSwatch.h"
#include "app/views/PopUpButtonCells.h"
#include "platform/foundation/UserDefaults.h"
#include "support/ChildRerun.h"
#include "support/Screenshot.h"
#include "tests/support/WindowWait.h"

#include <QAbstractItemView>
#include <QMenu>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace Vexelworks {
namespace {

// Records every export-options and zoom-level call in arrival order and forwards nothing, so a
// test can count the calls and inspect the last one.
struct RecordingToolbarDelegate : ToolbarViewControllerDelegate {
  std::vector<std::shared_ptr<const ExportOptions>> options;
  std::vector<ZoomLevel> zoomLevels;
  void setExportOptions(std::shared_ptr<const ExportOptions> o) override { options.push_back(std::move(o)); }
  void setZoomLevel(const ZoomLevel& level) override { zoomLevels.push_back(level); }
};

// Stands in for the search window's controller at the end of the chain.
struct WindowResponder : Responder {
  // Counts the showColorPanel: actions that reach the end of the responder chain; the Choose...
  // colour item is expected to raise it exactly once.
  int colorPanelRequests = 0;
  WindowResponder() {
    setActionHandler("showColorPanel:", [this](QObject*) { ++colorPanelRequests; });
  }
};

// Reads the pop-up's item texts in index order so a whole menu can be compared at once; a
// separator entry shows up as an empty text.
std::vector<QString> itemTitles(const QComboBox& popUp) {
  std::vector<QString> titles;
  for (int i = 0; i < popUp.count(); ++i) titles.push_back(popUp.itemText(i));
  return titles;
}

class ToolbarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A child re-run of the restart test reads what its parent left.
    if (vx::test::rerunValue("VX_TOOLBAR_CHILD") == nullptr) {
      // Clears the file type, size and colour settings so the defaults apply (Auto, 300px, Black)
      // unless a test stores its own values before calling makeToolbar.
      for (const char* key :
           {SettingTable::iconPasteboardType.key, SettingTable::iconExportSize.key, SettingTable::iconColors.key}) {
        vx::UserDefaults::standard().removeObject(key);
      }
    }
    // Called on every set-up, before any controller is constructed; the death test has no fixture
    // and calls it itself.
    registerToolbarInterface();
  }

  // A toolbar as the search window makes it: the delegate first, then the view, in a window.
  ToolbarViewController& makeToolbar() {
    // Replaces any toolbar from an earlier call, so a test looping over cases gets a fresh
    // controller that reads the settings as they stand at that moment.
    toolbar = std::make_unique<ToolbarViewController>();
    // The pointer is not owned; the delegate is declared before the toolbar in the fixture, so it
    // is destroyed after it.
    toolbar->delegate = &delegate;
    window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(toolbar->view());
    window->resize(560, 36);
    // Attaching the responder to the window puts it at the end of the chain, where the colour
    // pop-up's showColorPanel: action is expected to arrive.
    responder.attachToWidget(window.get());
    window->show();
    window->activateWindow();
    // EXPECT rather than ASSERT because this method returns a reference; a window that never
    // becomes active is reported, but the test goes on.
    EXPECT_TRUE(QTest::qWaitForWindowActive(window.get(), vx::test::kWindowWaitMs));
    toolbar->zoomPopUp->setFocus();
    return *toolbar;
  }
  void TearDown() override {
    // The responder is detached only when a window was built, and before that window is destroyed.
    if (window) responder.detachFromWidget(window.get());
    // Resetting the window deletes the view it took through the layout; the controller is reset
    // after it.
    window.reset();
    toolbar.reset();
  }

  // The user opens the pop-up, moves to the item and presses Return (a click right after the
  // list opens is ignored by the list, as the release of the opening click would be).
  void choose(PopUpButton& popUp, const QString& title, const char* screenshot = nullptr) {
    const int index = popUp.findText(title, Qt::MatchExactly);
    // Fails with the missing title printed before anything is opened.
    ASSERT_GE(index, 0) << title.toStdString();
    popUp.showPopup();
    QAbstractItemView* list = popUp.view();
    // showPopup can return before the list is visible, so the test waits for it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->isVisible(); }));
    // Setting the current index avoids the ignored early click described above; using the pop-up's
    // model column keeps the index in the column it displays.
    list->setCurrentIndex(list->model()->index(index, popUp.modelColumn()));
    if (screenshot != nullptr) {
      // The screenshot is of the list's own window, the open pop-up, and only when a name is
      // given.
      EXPECT_FALSE(vx::test::saveScreenshot(list->window(), screenshot).isEmpty());
    }
    // Return accepts the current item as the user's choice.
    QTest::keyClick(list, Qt::Key_Return);
    // Waiting for the list to close lets the choice take effect before the caller checks it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !list->isVisible(); }));
  }

  // The stored recent colours as hex strings, newest first; empty when nothing is stored.
  static std::vector<std::string> storedColors() { return settingStrings(SettingTable::iconColors.key, {}); }

  RecordingToolbarDelegate delegate;
  WindowResponder responder;
  // Built by makeToolbar; stays null in a test that only reads a menu before building one.
  std::unique_ptr<ToolbarViewController> toolbar;
  std::unique_ptr<QWidget> window;
};

// Only the four exact titles are recognised. A missing value, a lower-case spelling, any other
// text or a number all start as Auto. SVG and PDF start with the size pop-up disabled.
TEST_F(ToolbarTest, TheFileTypeStartsFromItsSetting) {
  struct Case {
    const char* name;
    std::optional<vx::Value> stored;
    const char* shown;
    bool sizeEnabled;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "Auto", true},        {"the fallback text", vx::Value("auto"), "Auto", true},
      {"lower case", vx::Value("svg"), "Auto", true}, {"other text", vx::Value("TIFF"), "Auto", true},
      {"a number", vx::Value(3), "Auto", true},       {"SVG", vx::Value("SVG"), "SVG", false},
      {"PDF", vx::Value("PDF"), "PDF", false},        {"PNG", vx::Value("PNG"), "PNG", true},
      {"Auto", vx::Value("Auto"), "Auto", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes or removes the setting before building a fresh toolbar, so no case sees
    // another case's value.
    if (c.stored) {
      vx::UserDefaults::standard().setObject(*c.stored, SettingTable::iconPasteboardType.key);
    } else {
      vx::UserDefaults::standard().removeObject(SettingTable::iconPasteboardType.key);
    }
    ToolbarViewController& bar = makeToolbar();
    EXPECT_EQ(bar.fileTypePopUp->currentText(), c.shown);
    EXPECT_EQ(bar.sizePopUp->isEnabled(), c.sizeEnabled);
    // The raw value of the starting type equals its shown title; for example, a stored PNG gives
    // PNG.
    EXPECT_EQ(QString::fromUtf8(rawValue(bar.pasteboardType()).data()), c.shown);
    EXPECT_EQ(bar.exportOptions()->type(), bar.pasteboardType());
    EXPECT_TRUE(delegate.options.empty()) << "starting tells the delegate nothing";
  }
}

// The size pop-up always lists the same six sizes. A stored size matching one of them selects it.
// Any other number selects nothing (index -1) but still becomes the export size. A missing or
// non-numeric value falls back to 300px at index 3. For example, 1 << 40 exceeds int but the
// options still carry 1099511627776.
TEST_F(ToolbarTest, TheSizeStartsFromItsSettingAndAnUnlistedSizeSelectsNothing) {
  struct Case {
    const char* name;
    std::optional<vx::Value> stored;
    int index;
    double optionsSize;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, 3, 300},
      {"1200", vx::Value(1200), 5, 1200},
      {"24", vx::Value(24), 0, 24},
      {"500", vx::Value(500), -1, 500},
      {"text", vx::Value("600"), 3, 300},
      {"negative", vx::Value(-24), -1, -24},
      {"beyond int", vx::Value(std::int64_t{1} << 40), -1, static_cast<double>(std::int64_t{1} << 40)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stored) {
      vx::UserDefaults::standard().setObject(*c.stored, SettingTable::iconExportSize.key);
    } else {
      vx::UserDefaults::standard().removeObject(SettingTable::iconExportSize.key);
    }
    ToolbarViewController& bar = makeToolbar();
    EXPECT_EQ(itemTitles(*bar.sizePopUp), (std::vector<QString>{"24px", "84px", "150px", "300px", "600px", "1200px"}));
    EXPECT_EQ(bar.sizePopUp->currentIndex(), c.index);
    EXPECT_EQ(bar.exportOptions()->size(), c.optionsSize);
  }
}

// Seeds the size at 600 so each step can check that changing only the type keeps the other
// choices; the colour stays at the default black.
TEST_F(ToolbarTest, ChoosingAFileTypeStoresItSwitchesTheSizePopUpAndReachesTheSearchWindow) {
  vx::UserDefaults::standard().setInteger(600, SettingTable::iconExportSize.key);
  ToolbarViewController& bar = makeToolbar();
  EXPECT_FALSE(vx::test::saveScreenshot(window.get(), "toolbar").isEmpty());
  struct Step {
    const char* title;
    PasteboardType type;
    bool sizeEnabled;
  };
  const std::vector<Step> steps = {{"SVG", PasteboardType::svg, false},
                                   {"PNG", PasteboardType::png, true},
                                   {"PDF", PasteboardType::pdf, false},
                                   {"Auto", PasteboardType::auto_, true}};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(step.title);
    // Only the first step saves a screenshot of the open list.
    choose(*bar.fileTypePopUp, QString::fromUtf8(step.title), i == 0 ? "toolbar-file-type-popup" : nullptr);
    // The stored setting is the chosen item's title, read with auto as the fallback when absent.
    EXPECT_EQ(settingString(SettingTable::iconPasteboardType.key, "auto"), step.title);
    EXPECT_EQ(bar.sizePopUp->isEnabled(), step.sizeEnabled);
    EXPECT_EQ(bar.fileTypePopUp->currentText(), step.title);
    // Each choice sends exactly one new set of options, so after step i there are i + 1.
    ASSERT_EQ(delegate.options.size(), i + 1);
    EXPECT_EQ(delegate.options.back()->type(), step.type);
    EXPECT_EQ(delegate.options.back()->size(), 600) << "the other choices stay";
    EXPECT_EQ(delegate.options.back()->color().hexString(), "000000");
  }
}

// Before any toolbar exists, the menu's items are disabled. Once one is built, reading the submenu
// again gives enabled items with the stored SVG checked. Triggering an item then sets the toolbar,
// the setting and the delegate.
TEST_F(ToolbarTest, TheFileTypeMenuShowsTheStoredChoiceAndSetsTheToolbarsType) {
  saveIconPasteboardType(PasteboardType::svg);
  FileTypeMenu item;
  QMenu* menu = item.submenu();
  ASSERT_NE(menu, nullptr);
  EXPECT_TRUE(item.hasSubmenu());
  EXPECT_EQ(menu->title(), "File Type");
  for (QAction* action : menu->actions()) {
    if (!action->isSeparator()) {
      EXPECT_FALSE(action->isEnabled()) << "nobody takes the choice yet";
    }
  }

  ToolbarViewController& bar = makeToolbar();
  // Read again after the toolbar exists, because the items' enabled state differs from the first
  // read.
  menu = item.submenu();
  const QList<QAction*> actions = menu->actions();
  // Auto, a separator, then the three fixed types; none of them has a keyboard shortcut.
  ASSERT_EQ(actions.size(), 5);
  std::vector<QString> titles;
  int checked = 0;
  for (QAction* action : actions) {
    // Separators have no title, so they are recorded as - for the comparison.
    titles.push_back(action->isSeparator() ? QStringLiteral("-") : action->text());
    if (action->isChecked()) {
      ++checked;
      EXPECT_EQ(action->text(), "SVG");
    }
    if (!action->isSeparator()) {
      EXPECT_TRUE(action->isEnabled());
      EXPECT_TRUE(action->shortcut().isEmpty());
    }
  }
  EXPECT_EQ(titles, (std::vector<QString>{"Auto", "-", "SVG", "PDF", "PNG"}));
  EXPECT_EQ(checked, 1);

  // Point (10, 30) in the window, mapped to the screen, opens the menu near the bottom-left of the
  // 36-pixel-high toolbar window.
  menu->popup(window->mapToGlobal(QPoint(10, 30)));
  ASSERT_TRUE(QTest::qWaitFor([&] { return menu->isVisible(); }));
  EXPECT_FALSE(vx::test::saveScreenshot(menu, "file-type-menu").isEmpty());
  // Showing rebuilt the items.
  const QList<QAction*> shown = menu->actions();
  ASSERT_EQ(shown.size(), 5);
  // Index 3 is PDF, after Auto, the separator and SVG.
  ASSERT_EQ(shown[3]->text(), "PDF");
  // Triggering the action directly avoids relying on mouse positions inside the open menu.
  shown[3]->trigger();
  menu->hide();
  EXPECT_EQ(bar.fileTypePopUp->currentText(), "PDF");
  EXPECT_EQ(bar.pasteboardType(), PasteboardType::pdf);
  EXPECT_FALSE(bar.sizePopUp->isEnabled());
  EXPECT_EQ(settingString(SettingTable::iconPasteboardType.key, "auto"), "PDF");
  // Choosing from the menu sends one set of options, as choosing from the pop-up does.
  ASSERT_EQ(delegate.options.size(), 1u);
  EXPECT_EQ(delegate.options[0]->type(), PasteboardType::pdf);

  // Read again, the submenu is rebuilt with the new choice checked.
  for (QAction* action : item.submenu()->actions()) {
    EXPECT_EQ(action->isChecked(), action->text() == "PDF") << action->text().toStdString();
  }
  // Setting a different submenu, here null, leaves the item returning its cached one.
  item.setSubmenu(nullptr);
  EXPECT_EQ(item.submenu(), item.cachedSubMenu()) << "another submenu is ignored";
}

TEST_F(ToolbarTest, ChoosingASizeStoresItsPixels) {
  // PNG keeps the size pop-up enabled so sizes can be chosen.
  saveIconPasteboardType(PasteboardType::png);
  ToolbarViewController& bar = makeToolbar();
  choose(*bar.sizePopUp, QStringLiteral("1200px"), "toolbar-size-popup");
  // The size is stored as the pixel count, 1200 for the 1200px title, not as the title text.
  EXPECT_EQ(settingInt(SettingTable::iconExportSize.key, 0), 1200);
  ASSERT_EQ(delegate.options.size(), 1u);
  EXPECT_EQ(delegate.options[0]->size(), 1200);
  EXPECT_EQ(delegate.options[0]->type(), PasteboardType::png);
  choose(*bar.sizePopUp, QStringLiteral("24px"));
  EXPECT_EQ(settingInt(SettingTable::iconExportSize.key, 0), 24);
  EXPECT_EQ(bar.exportOptions()->size(), 24);

  // Senders that are not a pop-up with a selection change nothing.
  bar.didSelectSize(nullptr);
  QComboBox empty;
  bar.didSelectSize(&empty);
  EXPECT_EQ(delegate.options.size(), 2u);
}

// Zoom choices go to the delegate's zoom-level call and leave the export options untouched. The
// chosen level's size is checked as 150 for the 200% item.
TEST_F(ToolbarTest, ChoosingAZoomLevelReachesTheSearchWindow) {
  ToolbarViewController& bar = makeToolbar();
  EXPECT_EQ(itemTitles(*bar.zoomPopUp), (std::vector<QString>{"50%", "75%", "100%", "150%", "200%", "300%"}));
  EXPECT_EQ(bar.zoomPopUp->currentText(), "100%");
  choose(*bar.zoomPopUp, QStringLiteral("200%"), "toolbar-zoom-popup");
  ASSERT_EQ(delegate.zoomLevels.size(), 1u);
  EXPECT_EQ(delegate.zoomLevels[0].title, "200%");
  EXPECT_EQ(delegate.zoomLevels[0].size, 150);
  EXPECT_TRUE(delegate.options.empty());
  QComboBox empty;
  // An empty pop-up sends no zoom level.
  bar.didPickZoomLevel(&empty);
  EXPECT_EQ(delegate.zoomLevels.size(), 1u);
}

// Six colours are chosen in code, and the stored list keeps the five newest, newest first, so
// 112233, chosen first, drops out. The pop-up shows Black and White, those five as #-titled items,
// a separator and Choose..., nine items in all.
TEST_F(ToolbarTest, RecentColoursAreNewestFirstAndKeepTheFiveNewest) {
  ToolbarViewController& bar = makeToolbar();
  const std::vector<std::string> hexes = {"112233", "445566", "778899", "AABBCC", "DDEEF0", "123456"};
  for (const auto& hex : hexes) bar.selectColor(Color::fromHex(hex));
  EXPECT_EQ(storedColors(), (std::vector<std::string>{"123456", "DDEEF0", "AABBCC", "778899", "445566"}));
  EXPECT_EQ(itemTitles(*bar.colorPopUp), (std::vector<QString>{"Black", "White", "#123456", "#DDEEF0", "#AABBCC",
                                                               "#778899", "#445566", "", "Choose..."}));
  EXPECT_EQ(bar.colorPopUp->currentText(), "#123456");
  EXPECT_EQ(bar.colorSwatch->selectedColor(), QColor(0x12, 0x34, 0x56));
  EXPECT_EQ(bar.exportOptions()->color().hexString(), "123456");
  // Each selectColor call sends one set of options, six in all.
  EXPECT_EQ(delegate.options.size(), hexes.size());

  // A recent colour chosen again is selected where it is; nothing moves.
  choose(*bar.colorPopUp, QStringLiteral("#778899"), "toolbar-color-popup");
  EXPECT_EQ(bar.colorPopUp->currentText(), "#778899");
  // The chosen colour stays at index 5: Black, White, #123456, #DDEEF0, #AABBCC, then #778899.
  EXPECT_EQ(bar.colorPopUp->findText(QStringLiteral("#778899")), 5);
  EXPECT_EQ(storedColors(), (std::vector<std::string>{"123456", "DDEEF0", "AABBCC", "778899", "445566"}));
  EXPECT_EQ(delegate.options.back()->color().hexString(), "778899");
  EXPECT_EQ(bar.colorSwatch->selectedColor(), QColor(0x77, 0x88, 0x99));
  EXPECT_FALSE(vx::test::saveScreenshot(window.get(), "toolbar-recent-colour-chosen").isEmpty());

  // Black and white select their items and store nothing.
  choose(*bar.colorPopUp, QStringLiteral("White"));
  // White, chosen from the pop-up, sends FFFFFF.
  EXPECT_EQ(bar.colorPopUp->currentText(), "White");
  EXPECT_EQ(delegate.options.back()->color().hexString(), "FFFFFF");
  // Pure black set in code selects the Black item rather than adding a recent entry, so the list
  // stays at 5 colours and the pop-up at 9 items.
  bar.selectColor(Color::rgb(0, 0, 0));
  EXPECT_EQ(bar.colorPopUp->currentText(), "Black");
  EXPECT_EQ(storedColors().size(), 5u);
  EXPECT_EQ(bar.colorPopUp->count(), 9);
}

// A translucent colour is stored and titled with eight hex digits, with the alpha pair in front.
// Choosing that title gives back only the last six digits as an opaque colour. That colour is then
// stored as a new recent entry ahead of the translucent one.
TEST_F(ToolbarTest, ColourTitlesWithEightDigitsGiveTheColourOpaque) {
  ToolbarViewController& bar = makeToolbar();
  bar.selectColor(Color::rgb(0.2, 0.4, 0.6, 0.5));
  EXPECT_EQ(storedColors(), (std::vector<std::string>{"80336699"}));
  EXPECT_EQ(bar.colorPopUp->currentText(), "#80336699");
  EXPECT_FALSE(bar.exportOptions()->color().isOpaque());

  choose(*bar.colorPopUp, QStringLiteral("#80336699"));
  const Color chosen = delegate.options.back()->color();
  EXPECT_TRUE(chosen.isOpaque());
  EXPECT_EQ(chosen.hexString(), "336699");
  EXPECT_EQ(bar.colorPopUp->currentText(), "#336699");
  EXPECT_EQ(storedColors(), (std::vector<std::string>{"336699", "80336699"}));
}

// Choose... sends showColorPanel: up the responder chain instead of choosing a colour, so no
// options are sent and nothing is stored.
TEST_F(ToolbarTest, ChooseAsksTheSearchWindowForTheColourPanel) {
  ToolbarViewController& bar = makeToolbar();
  choose(*bar.colorPopUp, QStringLiteral("Choose..."));
  EXPECT_EQ(responder.colorPanelRequests, 1);
  EXPECT_TRUE(delegate.options.empty()) << "no colour was chosen yet";
  EXPECT_TRUE(storedColors().empty());
  // Other senders and titles do nothing.
  bar.didSelectColorOption(nullptr);
  // A null sender and a non-hex title such as Mauve are ignored; an action titled with # and six
  // hex digits is taken as that colour.
  QAction other(QStringLiteral("Mauve"));
  bar.didSelectColorOption(&other);
  EXPECT_TRUE(delegate.options.empty());
  QAction hex(QStringLiteral("#C0FFEE"));
  bar.didSelectColorOption(&hex);
  ASSERT_EQ(delegate.options.size(), 1u);
  EXPECT_EQ(delegate.options[0]->color().hexString(), "C0FFEE");
}

// Seven stored colours exceed the five recent slots, so only the first five appear. A new choice
// goes in at index 2 and the pop-up stays at nine items.
TEST_F(ToolbarTest, StoredColoursBeyondTheRecentListAreNotAllShown) {
  vx::UserDefaults::standard().setArray(
      vx::ValueArray{"010101", "020202", "030303", "040404", "050505", "060606", "070707"},
      SettingTable::iconColors.key);
  ToolbarViewController& bar = makeToolbar();
  EXPECT_EQ(itemTitles(*bar.colorPopUp), (std::vector<QString>{"Black", "White", "#010101", "#020202", "#030303",
                                                               "#040404", "#050505", "", "Choose..."}));
  bar.selectColor(Color::fromHex("0A0B0C"));
  EXPECT_EQ(bar.colorPopUp->count(), 9);
  EXPECT_EQ(bar.colorPopUp->itemText(2), "#0A0B0C");
}

// colorImage draws a 13 by 13 swatch whose edge pixels are the border and whose centre is the
// colour. White, EEEEEE and pure yellow get the grey border (186, 186, 186). C8C8C8 and the darker
// colours are outlined in themselves.
TEST(ToolbarColorImageTest, LightColoursAreOutlinedInGreyAndDarkOnesInThemselves) {
  struct Case {
    const char* hex;
    QColor border;
  };
  const QColor grey(186, 186, 186);
  for (const Case& c : std::vector<Case>{{"FFFFFF", grey},
                                         {"EEEEEE", grey},
                                         {"C8C8C8", QColor(0xc8, 0xc8, 0xc8)},
                                         {"FFFF00", grey},
                                         {"0000FF", QColor(0, 0, 255)},
                                         {"1E905A", QColor(0x1e, 0x90, 0x5a)}}) {
    const QImage image = ToolbarViewController::colorImage(Color::fromHex(c.hex)).toImage();
    ASSERT_EQ(image.size(), QSize(13, 13)) << c.hex;
    // (0, 6) and (6, 0) are the middles of the left and top edges; (6, 6) is the centre.
    EXPECT_EQ(image.pixelColor(0, 6), c.border) << c.hex;
    EXPECT_EQ(image.pixelColor(6, 0), c.border) << c.hex;
    EXPECT_EQ(image.pixelColor(6, 6), QColor(QString("#") + c.hex)) << c.hex;
  }
}

// The parent makes its choices, writes the settings through, and re-runs this test in a child. The
// child builds a fresh toolbar from those settings and writes its state to the given file as one
// line of |-separated fields.
TEST_F(ToolbarTest, ChoicesSurviveARestartButTheColourStartsBlack) {
  // In the child, rerunValue gives the output path; in the parent it is null.
  if (const char* out = vx::test::rerunValue("VX_TOOLBAR_CHILD")) {
    // The restarted application: a new toolbar from the settings the parent left.
    ToolbarViewController& bar = makeToolbar();
    std::ofstream file(out);
    // The fields are: file type, size title, size enabled as 1 or 0, zoom title, colour title,
    // then every colour item followed by a comma, then the type, size and colour hex of the export
    // options.
    file << bar.fileTypePopUp->currentText().toStdString() << '|' << bar.sizePopUp->currentText().toStdString() << '|'
         << bar.sizePopUp->isEnabled() << '|' << bar.zoomPopUp->currentText().toStdString() << '|'
         << bar.colorPopUp->currentText().toStdString() << '|';
    for (const auto& title : itemTitles(*bar.colorPopUp)) file << title.toStdString() << ',';
    file << '|' << rawValue(bar.exportOptions()->type()) << ' ' << bar.exportOptions()->size() << ' '
         << bar.exportOptions()->color().hexString() << '\n';
    // The child stops here so it does not start another child.
    return;
  }
  ToolbarViewController& bar = makeToolbar();
  choose(*bar.fileTypePopUp, QStringLiteral("PNG"));
  choose(*bar.sizePopUp, QStringLiteral("84px"));
  // The zoom is chosen only to show that it is not kept: the child expects 100%.
  choose(*bar.zoomPopUp, QStringLiteral("300%"));
  bar.selectColor(Color::fromHex("1E905A"));
  // D23C14 is the newest colour; choosing #1E905A from the pop-up then leaves the order as it is,
  // so the child lists #D23C14 first.
  bar.selectColor(Color::fromHex("D23C14"));
  choose(*bar.colorPopUp, QStringLiteral("#1E905A"));

  // Settings are written behind; a quit writes them through before the restart reads them.
  ASSERT_TRUE(vx::UserDefaults::synchronizeAll());
  const std::string out = std::string(std::getenv("VX_TEST_HOME")) + "/toolbar-child.txt";
  ASSERT_TRUE(vx::test::rerunCurrentTestInChild("VX_TOOLBAR_CHILD", out));
  std::ifstream file(out);
  std::string line;
  std::getline(file, line);
  // PNG and 84px are kept with the size pop-up enabled. Zoom is back at 100% and the colour is
  // back at Black, while both recent colours remain. The export options are PNG 84 000000.
  EXPECT_EQ(line, "PNG|84px|1|100%|Black|Black,White,#D23C14,#1E905A,,Choose...,|PNG 84 000000");
}

// A title outside the four file types makes didSelectFileType end the process with a message
// naming the title. EXPECT_DEATH runs the block in a child process and matches that message.
TEST(ToolbarDeathTest, AFileTypeTitleOutsideTheFourStopsTheProgram) {
  registerToolbarInterface();
  EXPECT_DEATH(
      {
        ToolbarViewController bar;
        QAction item(QStringLiteral("TIFF"));
        bar.didSelectFileType(&item);
      },
      "Invalid selection TIFF");
}

}  // namespace
}  // namespace Vexelworks
