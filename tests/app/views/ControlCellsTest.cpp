// The flat controls: buttons, pop-ups, the colour swatch and the slider, drawn by their cells
// and driven with QTest mouse and keyboard events.
#include "app/service/Palette.h"
#include "app/views/ButtonCells.h"
#include "app/views/ColorSwatch.h"
#include "app/views/Drawing.h"
#include "app/views/PopUpButtonCells.h"
#include "app/views/SliderCell.h"
#include "support/Screenshot.h"

#include <QApplication>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

using namespace Vexelworks;

namespace {

// Compares red, green and blue within `tolerance` (default 1), so a one-step rounding from
// antialiasing or premultiplication still matches; alpha is ignored, so callers that need an
// opaque pixel check alpha separately.
bool sameRgb(const QColor& a, const QColor& b, int tolerance = 1) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

// Drawn pixels show as nonzero alpha in this premultiplied transparent image, and skipped ones
// stay at alpha 0.
QImage blank(int w, int h) {
  QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  return image;
}

TEST(ButtonCellsTest, FlatAndRoundedButtonsShowWhiteTitlesOnBlueAndTranslucentBlueWhilePressed) {
  // The same checks run for the flat cell (rounded == 0) and for the rounded one (rounded == 1).
  for (int rounded = 0; rounded < 2; ++rounded) {
    SCOPED_TRACE(rounded ? "rounded" : "flat");
    // The raw pointer is kept after the cell goes to the button, to read its properties and call
    // bezelColor below.
    ButtonCell* cell = rounded ? static_cast<ButtonCell*>(new RoundedButtonCell) : new FlatButtonCell;
    Button button(cell, "Sign In");
    button.resize(120, 36);
    button.show();
    QSignalSpy clicked(&button, &QAbstractButton::clicked);

    // Reading the colours by property name checks that the cell exposes textColor, buttonColor and
    // buttonHighlightColor as properties.
    EXPECT_EQ(cell->property("textColor").value<QColor>(), QColor(Qt::white));
    EXPECT_EQ(cell->property("buttonColor").value<QColor>(), toQColor(Palette::buttonBlue));
    EXPECT_EQ(cell->property("buttonHighlightColor").value<QColor>(), toQColor(Palette::buttonBlueTranslucent));
    EXPECT_FALSE(button.drawState().highlighted);

    QImage up = button.grab().toImage();
    // (60, 3) is centred horizontally and near the top edge, above the title, so it samples the
    // plain bezel fill.
    EXPECT_TRUE(sameRgb(up.pixelColor(60, 3), toQColor(Palette::buttonBlue)));
    // Square corners for the flat tile; the rounded one leaves its corner pixel unfilled.
    EXPECT_EQ(sameRgb(up.pixelColor(0, 0), toQColor(Palette::buttonBlue)), rounded == 0);
    EXPECT_FALSE(button.lastTitleRect().isEmpty());
    EXPECT_TRUE(vx::test::saveScreenshot(&button, rounded ? "rounded-button" : "flat-button").size() > 0);

    // Pressing at (60, 18), the centre of the 120 by 36 button, highlights it; the clicked signal
    // comes only on release.
    QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(60, 18));
    EXPECT_TRUE(button.drawState().highlighted);
    // bezelColor is reached through each cell's concrete type, so the cast must match the cell
    // made in this round.
    const QColor pressedFill = rounded ? static_cast<RoundedButtonCell*>(cell)->bezelColor(button.drawState())
                                       : static_cast<FlatButtonCell*>(cell)->bezelColor(button.drawState());
    EXPECT_EQ(pressedFill, toQColor(Palette::buttonBlueTranslucent));
    EXPECT_TRUE(vx::test::saveScreenshot(&button, rounded ? "rounded-button-pressed" : "flat-button-pressed").size() >
                0);
    QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(60, 18));
    EXPECT_FALSE(button.drawState().highlighted);
    // One press and release inside the button give exactly one click.
    EXPECT_EQ(clicked.count(), 1);

    // The keyboard presses it too, and a colour set by name is used.
    button.setFocus();
    QTest::keyClick(&button, Qt::Key_Space);
    EXPECT_EQ(clicked.count(), 2);
    // A colour set by name after the button is shown must appear at the same sample point in the
    // next grab.
    cell->setProperty("buttonColor", QColor(Qt::red));
    EXPECT_TRUE(sameRgb(button.grab().toImage().pixelColor(60, 3), Qt::red));
  }
}

TEST(ButtonCellsTest, UnderlineButtonsDrawNoTileAndLookTheSamePressedByDefault) {
  auto* cell = new UnderlineButtonCell;
  Button button(cell, "Forgot?");
  button.resize(100, 30);
  button.show();
  // Both the normal and the highlighted state give the same light grey until a highlighted colour
  // is set.
  EXPECT_EQ(cell->titleColor({false, true}), systemLightGrey());
  EXPECT_EQ(cell->titleColor({true, true}), systemLightGrey());
  QImage image = blank(100, 30);
  {
    QPainter painter(&image);
    cell->drawBezel(painter, QRectF(0, 0, 100, 30), {false, true});
  }
  // (50, 2) is where a tile fill would be; alpha 0 there means drawBezel painted nothing.
  EXPECT_EQ(image.pixelColor(50, 2).alpha(), 0);  // no tile
  // Setting highlightedTextColor changes only the highlighted title colour; the normal one stays
  // light grey.
  cell->setProperty("highlightedTextColor", QColor(Qt::red));
  EXPECT_EQ(cell->titleColor({true, true}), QColor(Qt::red));
  EXPECT_EQ(cell->titleColor({false, true}), systemLightGrey());
  QSignalSpy clicked(&button, &QAbstractButton::clicked);
  QTest::mouseClick(&button, Qt::LeftButton);
  EXPECT_EQ(clicked.count(), 1);
  EXPECT_TRUE(vx::test::saveScreenshot(&button, "underline-button").size() > 0);
}

TEST(PopUpButtonCellsTest, ToolbarPopUpsCentreTheirTitleWhiteWhileEnabledAndGreyWhileDisabled) {
  // titleColor is static, so its colours are checked without any pop-up button; only the enabled
  // flag differs between these two states.
  EXPECT_EQ(ToolbarPopupButtonCell::titleColor({false, true}), QColor(Qt::white));
  EXPECT_EQ(ToolbarPopupButtonCell::titleColor({false, false}), systemLightGrey());

  PopUpButton popUp(new ToolbarPopupButtonCell);
  popUp.addItems({"50%", "75%", "100%", "150%"});
  popUp.setCurrentIndex(2);
  popUp.resize(120, 30);
  popUp.show();
  const QImage shown = popUp.grab().toImage();
  EXPECT_TRUE(sameRgb(shown.pixelColor(10, 5), toQColor(Palette::darkGrey)));  // inside the tile
  // Pixel (1, 1) must not be opaque dark grey, because the tile begins inside a 3-point inset.
  EXPECT_EQ(shown.pixelColor(1, 1).alpha() == 255 && sameRgb(shown.pixelColor(1, 1), toQColor(Palette::darkGrey)),
            false);  // the 3-point inset stays outside the tile
  const QRectF title = popUp.lastTitleRect();
  // The drawn title is centred on the title frame to within one point.
  EXPECT_NEAR(title.center().x(), popUp.titleFrame().center().x(), 1.0);
  EXPECT_TRUE(vx::test::saveScreenshot(&popUp, "toolbar-popup-enabled").size() > 0);
  popUp.setEnabled(false);
  EXPECT_FALSE(popUp.drawState().enabled);
  EXPECT_TRUE(vx::test::saveScreenshot(&popUp, "toolbar-popup-disabled").size() > 0);
  popUp.setEnabled(true);

  // Keys move the selection and report it as the user's choice.
  QSignalSpy activated(&popUp, &QComboBox::activated);
  popUp.setFocus();
  // From item 2 ("100%"), Down moves to item 3, the last one, and counts as one activation; Up
  // then returns to 2.
  QTest::keyClick(&popUp, Qt::Key_Down);
  EXPECT_EQ(popUp.currentIndex(), 3);
  EXPECT_EQ(popUp.currentText(), "150%");
  EXPECT_EQ(activated.count(), 1);
  QTest::keyClick(&popUp, Qt::Key_Up);
  EXPECT_EQ(popUp.currentIndex(), 2);

  // Opening the list shows the pressed state until it closes.
  popUp.showPopup();
  // From showPopup until hidePopup, the draw state stays highlighted, as it does while a button is
  // pressed.
  EXPECT_TRUE(popUp.drawState().highlighted);
  popUp.hidePopup();
  EXPECT_FALSE(popUp.drawState().highlighted);
}

TEST(PopUpButtonCellsTest, TheColourPopUpMovesOnlyTheExactChooseTitleAside) {
  const QRectF frame(4, 0, 112, 30);
  // Only the exact title "Choose..." with three full stops moves: its frame shifts 20 points right
  // (x 4 to 24, width kept) and it is left-aligned; an ellipsis character, lower case, a hex
  // colour or an empty title stay centred in the unchanged frame.
  struct Case {
    QString title;
    QRectF frame;
    Qt::Alignment alignment;
  } cases[] = {
      {"Choose...", QRectF(24, 0, 112, 30), Qt::AlignLeft},
      {QString::fromUtf8("Choose\u2026"), frame, Qt::AlignHCenter},  // an ellipsis character
      {"choose...", frame, Qt::AlignHCenter},
      {"#FF8000", frame, Qt::AlignHCenter},
      {"", frame, Qt::AlignHCenter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title.toStdString());
    // titleLayout is static and returns the shifted frame and the alignment as a pair.
    const auto [shifted, alignment] = ColorPopupButtonCell::titleLayout(c.title, frame);
    EXPECT_EQ(shifted, c.frame);
    EXPECT_EQ(alignment, c.alignment);
  }

  PopUpButton popUp(new ColorPopupButtonCell);
  // A solid red 13 by 13 icon on item 1; with a tolerance of 30, any red pixel in the grab would
  // show that the icon was drawn.
  QPixmap swatch(13, 13);
  swatch.fill(Qt::red);
  popUp.addItem("Black");
  popUp.addItem(QIcon(swatch), "#FF0000");
  popUp.addItem("Choose...");
  popUp.resize(120, 30);
  popUp.show();
  popUp.setCurrentIndex(1);
  const QImage withImage = popUp.grab().toImage();
  // The item's image is never drawn in the button: no red anywhere.
  bool red = false;
  for (int y = 0; y < withImage.height(); ++y) {
    for (int x = 0; x < withImage.width(); ++x) red = red || sameRgb(withImage.pixelColor(x, y), Qt::red, 30);
  }
  EXPECT_FALSE(red);
  popUp.setCurrentIndex(2);
  // Grabbing paints the button, which updates lastTitleRect for the "Choose..." item now selected.
  popUp.grab();
  // The drawn title starts 20 points right of the title frame, the shift that titleLayout gives
  // this title.
  EXPECT_NEAR(popUp.lastTitleRect().left(), popUp.titleFrame().left() + 20, 1.0);
  EXPECT_TRUE(vx::test::saveScreenshot(&popUp, "color-popup-choose").size() > 0);
}

TEST(ColorSwatchTest, RoundedOnTheLeftSquareOnTheRight) {
  ColorSwatch swatch;
  EXPECT_EQ(swatch.selectedColor(), QColor(Qt::black));
  swatch.setProperty("selectedColor", QColor(Qt::blue));
  swatch.resize(30, 20);
  QImage image = blank(30, 20);
  {
    QPainter painter(&image);
    // draw is called directly into an image of the same 30 by 20 size, so no widget painting is
    // involved.
    swatch.draw(painter, QRectF(0, 0, 30, 20));
  }
  EXPECT_EQ(image.pixelColor(29, 0), QColor(Qt::blue));  // square right corners
  EXPECT_EQ(image.pixelColor(29, 19), QColor(Qt::blue));
  EXPECT_EQ(image.pixelColor(27, 10), QColor(Qt::blue));
  EXPECT_LT(image.pixelColor(0, 0).alpha(), 128);  // rounded left corners
  EXPECT_LT(image.pixelColor(0, 19).alpha(), 128);
  EXPECT_EQ(image.pixelColor(15, 10), QColor(Qt::blue));
  swatch.show();
  EXPECT_TRUE(vx::test::saveScreenshot(&swatch, "color-swatch").size() > 0);
}

TEST(SliderCellTest, TheBarIsWidenedAndInsetAsDrawn) {
  SliderCell cell;
  QImage image = blank(210, 12);
  {
    QPainter painter(&image);
    // The image is 210 by 12, larger than the 200 by 4 bar, so pixels just outside the fill can be
    // checked.
    cell.drawBar(painter, QRectF(0, 0, 200, 4), true);
  }
  // (0, 0, 200, 4) is filled as (6, 0, 188, 6).
  EXPECT_EQ(image.pixelColor(6, 0), QColor(Qt::black));
  // The last filled pixel is at x = 6 + 188 − 1 = 193 and y = 6 − 1 = 5.
  EXPECT_EQ(image.pixelColor(193, 5), QColor(Qt::black));
  // x = 5 and x = 194 lie just outside the fill at either end, and y = 6 lies just below it.
  EXPECT_EQ(image.pixelColor(5, 2).alpha(), 0);
  EXPECT_EQ(image.pixelColor(194, 2).alpha(), 0);
  EXPECT_EQ(image.pixelColor(100, 6).alpha(), 0);
}

TEST(SliderCellTest, TheKnobIsAFixedFiveSidedShapePointingUp) {
  // For the rectangle (10, 20, 40, 40), the points run from x 12 to 27 and y 25 to 39, a 15 by 14
  // box with the tip at (19.5, 25).
  const QPolygonF shape = SliderCell::knobShape(QRectF(10, 20, 40, 40));
  const QPolygonF expected({QPointF(12, 39), QPointF(12, 32), QPointF(19.5, 25), QPointF(27, 32), QPointF(27, 39)});
  EXPECT_EQ(shape, expected);
  EXPECT_EQ(shape.boundingRect().size(), QSizeF(15, 14));
}

TEST(SliderCellTest, OnlyTickMarksTheSliderHasAreDrawnAndAtMostFour) {
  // Each case gives the number of tick marks set and how many are found drawn; setting 7 still
  // draws 4.
  struct Case {
    int ticks;
    int drawn;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {4, 4}, {7, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ticks);
    Slider slider;
    slider.resize(200, 30);
    slider.setNumberOfTickMarks(c.ticks);
    QImage image = blank(200, 30);
    {
      QPainter painter(&image);
      slider.cell()->drawTickMarks(painter);
    }
    int drawn = 0;
    // Every index the slider has must have a rect; a tick counts as drawn only when its centre
    // pixel is opaque tick grey, so with 7 ticks, indices 4 to 6 have rects but no paint.
    for (int i = 0; i < c.ticks; ++i) {
      const QRectF tick = slider.rectOfTickMark(i);
      ASSERT_FALSE(tick.isEmpty());
      const QColor colour = image.pixelColor(tick.center().toPoint());
      if (colour.alpha() == 255 && sameRgb(colour, toQColor(Palette::sliderTickGrey))) ++drawn;
    }
    EXPECT_EQ(drawn, c.drawn);
    // Indices outside 0 to count − 1, both −1 and the count itself, give an empty rect.
    EXPECT_TRUE(slider.rectOfTickMark(c.ticks).isEmpty());
    EXPECT_TRUE(slider.rectOfTickMark(-1).isEmpty());
  }
  Slider negative;
  // A negative count is stored as 0.
  negative.setNumberOfTickMarks(-3);
  EXPECT_EQ(negative.numberOfTickMarks(), 0);
}

TEST(SliderCellTest, TheSliderFollowsThePointerAndTheArrowKeys) {
  Slider slider;
  slider.setRange(0, 100);
  slider.setNumberOfTickMarks(5);
  slider.resize(219, 30);  // 200 points of travel for the knob's centre
  slider.show();
  QSignalSpy changed(&slider, &QSlider::valueChanged);
  // The press lands 150 points past half a knob width, 150 of the 200 points of travel, so the
  // value is 150 / 200 × 100 = 75.
  QTest::mousePress(&slider, Qt::LeftButton, {}, QPoint(static_cast<int>(Slider::kKnobWidth / 2) + 150, 15));
  EXPECT_EQ(slider.value(), 75);
  EXPECT_TRUE(slider.isSliderDown());
  // Moving to 50 points along while the button is still down gives 50 / 200 × 100 = 25.
  QTest::mouseMove(&slider, QPoint(static_cast<int>(Slider::kKnobWidth / 2) + 50, 15));
  EXPECT_EQ(slider.value(), 25);
  QTest::mouseRelease(&slider, Qt::LeftButton, {}, QPoint(static_cast<int>(Slider::kKnobWidth / 2) + 50, 15));
  EXPECT_FALSE(slider.isSliderDown());
  EXPECT_EQ(slider.value(), 25);
  // After release, the knob's centre sits where the pointer left it, half a knob width plus 50,
  // within half a point.
  EXPECT_NEAR(slider.knobRect().center().x(), Slider::kKnobWidth / 2 + 50, 0.5);
  slider.setFocus();
  // One Right arrow step adds 1, taking the value from 25 to 26.
  QTest::keyClick(&slider, Qt::Key_Right);
  EXPECT_EQ(slider.value(), 26);
  QTest::mousePress(&slider, Qt::LeftButton, {}, QPoint(-40, 15));  // beyond the start: the minimum
  EXPECT_EQ(slider.value(), 0);
  QTest::mouseRelease(&slider, Qt::LeftButton, {}, QPoint(-40, 15));
  // The value went 0 → 75 → 25 → 26 → 0; the check asks only for at least three changes.
  EXPECT_GE(changed.count(), 3);
  slider.setValue(50);
  EXPECT_TRUE(vx::test::saveScreenshot(&slider, "slider").size() > 0);
}

}  // namespace
