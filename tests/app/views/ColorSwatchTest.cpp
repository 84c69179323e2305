// The colour swatch.
#include "app/views/ColorSwatch.h"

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

// The swatch starts black; setting "selectedColor" by property name checks that the swatch exposes
// that property, and the draw below must then use blue.
TEST(ColorSwatchTest, RoundedOnTheLeftSquareOnTheRight) {
  ColorSwatch swatch;
  EXPECT_EQ(swatch.selectedColor(), QColor(Qt::black));
  swatch.setProperty("selectedColor", QColor(Qt::blue));
  swatch.resize(30, 20);
  // The image starts fully transparent, so any pixel the swatch does not paint keeps alpha 0.
  QImage image = blank(30, 20);
  {
    QPainter painter(&image);
    swatch.draw(painter, QRectF(0, 0, 30, 20));
  }
  EXPECT_EQ(image.pixelColor(29, 0), QColor(Qt::blue));  // square right corners
  EXPECT_EQ(image.pixelColor(29, 19), QColor(Qt::blue));
  EXPECT_EQ(image.pixelColor(27, 10), QColor(Qt::blue));
  // Alpha under 128 at x = 0 means the rounding left these corners at most partly covered, while
  // the column at x = 29 is fully blue.
  EXPECT_LT(image.pixelColor(0, 0).alpha(), 128);  // rounded left corners
  EXPECT_LT(image.pixelColor(0, 19).alpha(), 128);
  EXPECT_EQ(image.pixelColor(15, 10), QColor(Qt::blue));
  swatch.show();
  EXPECT_TRUE(vx::test::saveScreenshot(&swatch, "color-swatch").size() > 0);
}

}  // namespace
