// The flat and underline buttons, drawn by their cells.
#include "app/views/ButtonCells.h"

#include "app/service/Palette.h"
#include "app/views/Drawing.h"

#include "app/views/ControlCellTestSupport.h"
#include "support/Screenshot.h"

#include <QApplication>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

using namespace Vexelworks;
using Vexelworks::testing::blank;
using Vexelworks::testing::sameRgb;

namespace {

// Runs the same checks on a flat and a rounded cell. It reads the default colours by property name
// and checks the blue fill at rest and the translucent fill while the mouse is held. It also
// checks one click per press and release, and a repaint in a colour set by name.
TEST(ButtonCellsTest, FlatAndRoundedButtonsShowWhiteTitlesOnBlueAndTranslucentBlueWhilePressed) {
  for (int rounded = 0; rounded < 2; ++rounded) {
    SCOPED_TRACE(rounded ? "rounded" : "flat");
    ButtonCell* cell = rounded ? static_cast<ButtonCell*>(new RoundedButtonCell) : new FlatButtonCell;
    Button button(cell, "Sign In");
    button.resize(120, 36);
    button.show();
    QSignalSpy clicked(&button, &QAbstractButton::clicked);

    EXPECT_EQ(cell->property("textColor").value<QColor>(), QColor(Qt::white));
    EXPECT_EQ(cell->property("buttonColor").value<QColor>(), toQColor(Palette::buttonBlue));
    EXPECT_EQ(cell->property("buttonHighlightColor").value<QColor>(), toQColor(Palette::buttonBlueTranslucent));
    EXPECT_FALSE(button.drawState().highlighted);

    QImage up = button.grab().toImage();
    // (60, 3) is the top middle of the 120 by 36 button, inside the fill for both shapes.
    EXPECT_TRUE(sameRgb(up.pixelColor(60, 3), toQColor(Palette::buttonBlue)));
    // Square corners for the flat tile; the rounded one leaves its corner pixel unfilled.
    EXPECT_EQ(sameRgb(up.pixelColor(0, 0), toQColor(Palette::buttonBlue)), rounded == 0);
    EXPECT_FALSE(button.lastTitleRect().isEmpty());
    EXPECT_TRUE(vx::test::saveScreenshot(&button, rounded ? "rounded-button" : "flat-button").size() > 0);

    // (60, 18) is the centre; the press alone highlights the button, before any release.
    QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(60, 18));
    EXPECT_TRUE(button.drawState().highlighted);
    // bezelColor is read through the concrete cell type of each case.
    const QColor pressedFill = rounded ? static_cast<RoundedButtonCell*>(cell)->bezelColor(button.drawState())
                                       : static_cast<FlatButtonCell*>(cell)->bezelColor(button.drawState());
    EXPECT_EQ(pressedFill, toQColor(Palette::buttonBlueTranslucent));
    EXPECT_TRUE(vx::test::saveScreenshot(&button, rounded ? "rounded-button-pressed" : "flat-button-pressed").size() >
                0);
    QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(60, 18));
    EXPECT_FALSE(button.drawState().highlighted);
    EXPECT_EQ(clicked.count(), 1);

    // The keyboard presses it too, and a colour set by name is used.
    button.setFocus();
    // Space on the focused button counts as the second click.
    QTest::keyClick(&button, Qt::Key_Space);
    EXPECT_EQ(clicked.count(), 2);
    cell->setProperty("buttonColor", QColor(Qt::red));
    EXPECT_TRUE(sameRgb(button.grab().toImage().pixelColor(60, 3), Qt::red));
  }
}

// Underline buttons paint no tile. With no highlighted text colour set, their title is light grey
// in both states shown. Once one is set by name, only the state with true first uses it.
TEST(ButtonCellsTest, UnderlineButtonsDrawNoTileAndLookTheSamePressedByDefault) {
  auto* cell = new UnderlineButtonCell;
  Button button(cell, "Forgot?");
  button.resize(100, 30);
  button.show();
  EXPECT_EQ(cell->titleColor({false, true}), systemLightGrey());
  EXPECT_EQ(cell->titleColor({true, true}), systemLightGrey());
  QImage image = blank(100, 30);
  {
    QPainter painter(&image);
    // Drawing the bezel into a blank image shows whether it paints anything: the pixel must stay
    // fully transparent.
    cell->drawBezel(painter, QRectF(0, 0, 100, 30), {false, true});
  }
  EXPECT_EQ(image.pixelColor(50, 2).alpha(), 0);  // no tile
  cell->setProperty("highlightedTextColor", QColor(Qt::red));
  EXPECT_EQ(cell->titleColor({true, true}), QColor(Qt::red));
  EXPECT_EQ(cell->titleColor({false, true}), systemLightGrey());
  QSignalSpy clicked(&button, &QAbstractButton::clicked);
  QTest::mouseClick(&button, Qt::LeftButton);
  EXPECT_EQ(clicked.count(), 1);
  EXPECT_TRUE(vx::test::saveScreenshot(&button, "underline-button").size() > 0);
}

}  // namespace
