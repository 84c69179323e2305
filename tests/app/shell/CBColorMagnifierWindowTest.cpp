/*
 * Tests the colour picker controller's fallback for platforms where it may not read the screen.
 * canReadScreen decides by platform name, and on Wayland showWindow opens a message instead of a
 * magnifier window. The message's Choose button leads to a colour dialog, and the colour accepted
 * there reaches the delegate; Cancel ends with no colour. Both paths emit closed once.
 * RecordingDelegate keeps every exported colour so each test can count them.
 */
#include "app/shell/CBColorMagnifierWindow.h"

#include "support/Screenshot.h"

#include <QAbstractButton>
#include <QColorDialog>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <vector>

namespace Vexelworks {
namespace {

// Stores exported colours in the order they arrive; the tests expect exactly one after an accepted
// dialog and none after a cancel.
struct RecordingDelegate : CBColorMagnifierWindowDelegate {
  std::vector<Color> colors;
  void applyExportColor(const Color& color) override { colors.push_back(color); }
};

TEST(ColorPickerPlatformTest, OnlyWaylandForbidsReadingTheScreen) {
  struct Case {
    const char* platform;
    bool canRead;
  };
  // Both Wayland spellings, plain and with the -egl suffix, must answer false, while the X11 and
  // offscreen platforms answer true.
  for (const Case& c :
       std::vector<Case>{{"xcb", true}, {"offscreen", true}, {"wayland", false}, {"wayland-egl", false}}) {
    EXPECT_EQ(CBColorMagnifierWindowController::canReadScreen(QString::fromUtf8(c.platform)), c.canRead) << c.platform;
  }
}

// Finds a button by its visible text and returns null when no button has that title, so the
// caller's ASSERT_NE catches a renamed button.
QAbstractButton* buttonTitled(QMessageBox& box, const QString& title) {
  for (QAbstractButton* button : box.buttons()) {
    if (button->text() == title) return button;
  }
  return nullptr;
}

TEST(ColorPickerWaylandTest, SaysItCannotReadTheScreenAndOffersTheColourDialog) {
  RecordingDelegate delegate;
  CBColorMagnifierWindowController picker(QStringLiteral("wayland"));
  picker.pickerDelegate = &delegate;
  QSignalSpy closed(&picker, &CBColorMagnifierWindowController::closed);
  picker.showWindow();
  EXPECT_EQ(picker.window(), nullptr) << "no magnifier, no screen picture";
  QMessageBox* message = picker.unavailableMessage();
  ASSERT_NE(message, nullptr);
  EXPECT_TRUE(message->isVisible());
  EXPECT_TRUE(message->text().contains("cannot read the screen under Wayland"));
  EXPECT_FALSE(vx::test::saveScreenshot(message, "color-picker-wayland-message").isEmpty());

  // Asking again while the message shows makes no second one.
  picker.showWindow();
  EXPECT_EQ(picker.unavailableMessage(), message);

  QAbstractButton* choose = buttonTitled(*message, QStringLiteral("Choose..."));
  ASSERT_NE(choose, nullptr);
  choose->click();
  // The dialog is awaited rather than checked at once, since it may appear only after the click's
  // handling returns to the event loop.
  ASSERT_TRUE(QTest::qWaitFor([&] { return picker.colorDialog() != nullptr; }));
  QColorDialog* dialog = picker.colorDialog();
  EXPECT_TRUE(dialog->isVisible());
  dialog->setCurrentColor(QColor(0x33, 0x66, 0x99));
  // Accepting delivers 0x336699 to the delegate as hex "336699", fully opaque, and finishes the
  // picker, so closed counts exactly one.
  dialog->accept();
  ASSERT_EQ(delegate.colors.size(), 1u);
  EXPECT_EQ(delegate.colors[0].hexString(), "336699");
  EXPECT_TRUE(delegate.colors[0].isOpaque());
  EXPECT_EQ(closed.count(), 1);
}

TEST(ColorPickerWaylandTest, CancellingTheMessageGivesNoColour) {
  RecordingDelegate delegate;
  CBColorMagnifierWindowController picker(QStringLiteral("wayland"));
  picker.pickerDelegate = &delegate;
  QSignalSpy closed(&picker, &CBColorMagnifierWindowController::closed);
  picker.showWindow();
  ASSERT_NE(picker.unavailableMessage(), nullptr);
  // Cancel must neither open the colour dialog nor export anything, yet it still emits closed
  // once.
  picker.unavailableMessage()->button(QMessageBox::Cancel)->click();
  EXPECT_EQ(picker.colorDialog(), nullptr);
  EXPECT_TRUE(delegate.colors.empty());
  EXPECT_EQ(closed.count(), 1);
}

}  // namespace
}  // namespace Vexelworks
