// The slider, drawn by its cell and driven with QTest mouse and keyboard events.
#include "app/views/SliderCell.h"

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

TEST(SliderCellTest, TheBarIsWidenedAndInsetAsDrawn) {
  SliderCell cell;
  // The image is wider and taller than the bar so pixels just outside the filled area can be
  // checked.
  QImage image = blank(210, 12);
  {
    QPainter painter(&image);
    cell.drawBar(painter, QRectF(0, 0, 200, 4), true);
  }
  // (0, 0, 200, 4) is filled as (6, 0, 188, 6).
  EXPECT_EQ(image.pixelColor(6, 0), QColor(Qt::black));
  // (193, 5) is the last filled pixel: 6 + 188 - 1 and 0 + 6 - 1.
  EXPECT_EQ(image.pixelColor(193, 5), QColor(Qt::black));
  // Pixels one step left, right and below the filled area stay transparent.
  EXPECT_EQ(image.pixelColor(5, 2).alpha(), 0);
  EXPECT_EQ(image.pixelColor(194, 2).alpha(), 0);
  EXPECT_EQ(image.pixelColor(100, 6).alpha(), 0);
}

TEST(SliderCellTest, TheKnobIsAFixedFiveSidedShapePointingUp) {
  const QPolygonF shape = SliderCell::knobShape(QRectF(10, 20, 40, 40));
  const QPolygonF expected({QPointF(12, 39), QPointF(12, 32), QPointF(19.5, 25), QPointF(27, 32), QPointF(27, 39)});
  EXPECT_EQ(shape, expected);
  // The 40 by 40 rect passed in yields a 15-wide, 14-tall shape: x runs from 12 to 27 and y from
  // 25 to 39.
  EXPECT_EQ(shape.boundingRect().size(), QSizeF(15, 14));
}

TEST(SliderCellTest, OnlyTickMarksTheSliderHasAreDrawnAndAtMostFour) {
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
    for (int i = 0; i < c.ticks; ++i) {
      const QRectF tick = slider.rectOfTickMark(i);
      ASSERT_FALSE(tick.isEmpty());
      // A tick counts as drawn only if its centre pixel is opaque and matches the tick grey.
      const QColor colour = image.pixelColor(tick.center().toPoint());
      if (colour.alpha() == 255 && sameRgb(colour, toQColor(Palette::sliderTickGrey))) ++drawn;
    }
    EXPECT_EQ(drawn, c.drawn);
    // Indexes past the last tick, and negative ones, give empty rects.
    EXPECT_TRUE(slider.rectOfTickMark(c.ticks).isEmpty());
    EXPECT_TRUE(slider.rectOfTickMark(-1).isEmpty());
  }
  Slider negative;
  negative.setNumberOfTickMarks(-3);
  // A negative tick count is stored as 0.
  EXPECT_EQ(negative.numberOfTickMarks(), 0);
}

TEST(SliderCellTest, TheSliderFollowsThePointerAndTheArrowKeys) {
  Slider slider;
  slider.setRange(0, 100);
  slider.setNumberOfTickMarks(5);
  slider.resize(219, 30);  // 200 points of travel for the knob's centre
  slider.show();
  QSignalSpy changed(&slider, &QSlider::valueChanged);
  // The press lands 150 of the 200 points of travel from the start, and 150 / 200 of the range
  // 0..100 is 75.
  QTest::mousePress(&slider, Qt::LeftButton, {}, QPoint(static_cast<int>(Slider::kKnobWidth / 2) + 150, 15));
  EXPECT_EQ(slider.value(), 75);
  EXPECT_TRUE(slider.isSliderDown());
  // Dragging to 50 points gives 50 / 200 of 100, which is 25.
  QTest::mouseMove(&slider, QPoint(static_cast<int>(Slider::kKnobWidth / 2) + 50, 15));
  EXPECT_EQ(slider.value(), 25);
  QTest::mouseRelease(&slider, Qt::LeftButton, {}, QPoint(static_cast<int>(Slider::kKnobWidth / 2) + 50, 15));
  EXPECT_FALSE(slider.isSliderDown());
  EXPECT_EQ(slider.value(), 25);
  // After release the knob's centre sits where the pointer let go.
  EXPECT_NEAR(slider.knobRect().center().x(), Slider::kKnobWidth / 2 + 50, 0.5);
  slider.setFocus();
  QTest::keyClick(&slider, Qt::Key_Right);
  // One press of the Right arrow moves the value by a single step.
  EXPECT_EQ(slider.value(), 26);
  QTest::mousePress(&slider, Qt::LeftButton, {}, QPoint(-40, 15));  // beyond the start: the minimum
  EXPECT_EQ(slider.value(), 0);
  QTest::mouseRelease(&slider, Qt::LeftButton, {}, QPoint(-40, 15));
  // The values 75, 25, 26 and 0 each changed the value; at least three changes are required.
  EXPECT_GE(changed.count(), 3);
  slider.setValue(50);
  EXPECT_TRUE(vx::test::saveScreenshot(&slider, "slider").size() > 0);
}

}  // namespace
