// The dot indicator: its documented situations evaluated at chosen clock times, and renders
// checked pixel by pixel.
#include "app/views/DotProgressIndicator.h"

#include "platform/foundation/Clock.h"
#include "platform/foundation/DispatchQueue.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <cmath>

using namespace Vexelworks;

namespace {

const QColor kRed(255, 0, 0);

bool near(const QColor& a, const QColor& b, int tolerance = 40) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance && std::abs(a.alpha() - b.alpha()) <= tolerance;
}

class DotTest : public ::testing::Test {
 protected:
  vx::ScopedVirtualTime time;
  double start = mediaTime();
};

}  // namespace

TEST_F(DotTest, NotLayerBackedItDrawsNothingAndBuildsNothing) {
  DotProgressIndicator dots;
  dots.resize(48, 8);
  const QImage image = dots.renderToImage(start);
  EXPECT_EQ(dots.replicatorLayer(), nullptr);
  EXPECT_EQ(image.pixelColor(4, 4).alpha(), 0);
}

TEST_F(DotTest, ThreeDefaultDotsPulseOneAfterTheOther) {
  DotProgressIndicator dots;
  dots.resize(48, 8);
  dots.setWantsLayer(true);
  dots.setNeedsDisplay();
  QImage image = dots.renderToImage(start + 0.3);
  const auto& replicator = dots.replicatorLayer();
  ASSERT_NE(replicator, nullptr);
  EXPECT_EQ(replicator->instanceCount, 3);
  EXPECT_EQ(replicator->instanceOffset, QPointF(16, 0));
  EXPECT_NEAR(replicator->instanceDelay, 3.0 / 3.5, 1e-12);

  // At 0.3 s the first dot is at its brightest; the others have not started and rest at 0.1.
  const auto alphaAt = [](const QImage& im, int x) { return im.pixelColor(x, 4).alphaF(); };
  EXPECT_NEAR(alphaAt(image, 4), 0.9, 0.02);
  EXPECT_NEAR(alphaAt(image, 20), 0.1, 0.02);
  EXPECT_NEAR(alphaAt(image, 36), 0.1, 0.02);
  // Dots are 8 wide with left edges at 0, 16 and 32: nothing between them.
  EXPECT_EQ(image.pixelColor(12, 4).alpha(), 0);
  EXPECT_EQ(image.pixelColor(28, 4).alpha(), 0);
  EXPECT_EQ(image.pixelColor(44, 4).alpha(), 0);
  EXPECT_EQ(image.pixelColor(4, 4).rgb() & 0xffffff, 0u);  // black

  // One delay later the second dot peaks; by 2.4 s the first has fallen back.
  image = dots.renderToImage(start + 3.0 / 3.5 + 0.3);
  EXPECT_NEAR(alphaAt(image, 20), 0.9, 0.02);
  image = dots.renderToImage(start + 2.4);
  EXPECT_NEAR(alphaAt(image, 4), 0.1, 0.02);
  image = dots.renderToImage(start + 3.3);  // the next cycle
  EXPECT_NEAR(alphaAt(image, 4), 0.9, 0.02);
}

TEST_F(DotTest, EveryDisplayAfterANeedsDisplayRebuildsTheRow) {
  DotProgressIndicator dots;
  dots.resize(100, 10);
  dots.setWantsLayer(true);
  dots.setDotColor(kRed);
  dots.setDotCount(5);
  dots.setDotSize(10);
  dots.setDotMargin(2);
  dots.renderToImage(start);
  const auto first = dots.replicatorLayer();
  dots.renderToImage(start);
  EXPECT_EQ(dots.replicatorLayer(), first);  // no new request: kept
  dots.setNeedsDisplay();
  const QImage image = dots.renderToImage(start + 0.3);
  EXPECT_NE(dots.replicatorLayer(), first);
  EXPECT_EQ(dots.layer()->sublayers().size(), 1u);  // the old row left
  EXPECT_EQ(dots.replicatorLayer()->instanceCount, 5);
  EXPECT_NEAR(dots.replicatorLayer()->instanceDelay, 3.0 / 5.5, 1e-12);
  EXPECT_TRUE(near(image.pixelColor(5, 5), QColor(255, 0, 0, 230), 10))
      << image.pixelColor(5, 5).name(QColor::HexArgb).toStdString();
  EXPECT_GT(image.pixelColor(53, 5).alpha(), 0);  // fifth dot at x = 48
}
