// Layer paths: tangent arcs, and shape layers' paths set at once or animated.
#include "app/views/animation/Layer.h"

#include "app/views/animation/Animation.h"
#include "platform/foundation/Clock.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Vexelworks;

// Start (20,39), corner (39,39), end (39,20), radius 19: both legs are 19 long and at right
// angles, so the arc touches them at its two ends and is centred at (20,20), and its midpoint must
// lie 19 from that centre.
TEST(LayerPaths, ATangentArcThroughARightAngleIsAQuarterCircle) {
  QPainterPath path(QPointF(20, 39));
  addTangentArc(path, {39, 39}, {39, 20}, 19);
  EXPECT_NEAR(path.currentPosition().x(), 39, 1e-9);
  EXPECT_NEAR(path.currentPosition().y(), 20, 1e-9);
  const QPointF middle = path.pointAtPercent(0.5);
  EXPECT_NEAR(std::hypot(middle.x() - 20, middle.y() - 20), 19, 0.05);
}

TEST(ShapeLayerPaths, AnimatedAndStraightPathsAreSetAsAsked) {
  vx::ScopedVirtualTime time;
  const double start = mediaTime();
  ShapeLayer shape;
  QPainterPath small;
  small.addRect(0, 0, 10, 10);
  QPainterPath large;
  large.addRect(0, 0, 30, 30);
  shape.setPath(small, false);
  shape.setPathAnimated(large, 2);
  ASSERT_NE(shape.animation("animatePath"), nullptr);
  EXPECT_DOUBLE_EQ(shape.animation("animatePath")->duration, 2);
  // One second into a two-second animation from a 10-wide to a 30-wide rectangle, the presented
  // path is expected midway, 20 wide.
  const auto half = std::get<QPainterPath>(shape.presentationValue(KeyPath::path, start + 1));
  EXPECT_NEAR(half.controlPointRect().width(), 20, 1e-6);
  // The model path is already the target while the presentation value is still moving toward it.
  EXPECT_EQ(shape.path(), large);
  shape.setPathFromPoint({1, 2}, {3, 4});
  // A straight path from one point to another is two elements, the second at the end point.
  ASSERT_EQ(shape.path().elementCount(), 2);
  EXPECT_EQ(QPointF(shape.path().elementAt(1)), QPointF(3, 4));
  EXPECT_EQ(ShapeLayer::strokedPart(large, 0.5, 0.25).elementCount(), 0);  // an empty stretch
}
