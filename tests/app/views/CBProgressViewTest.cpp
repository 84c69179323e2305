// The progress ring: its documented situations evaluated at chosen clock times, and renders
// checked pixel by pixel.
#include "app/views/CBProgressView.h"

#include "platform/foundation/Clock.h"
#include "platform/foundation/DispatchQueue.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace Vexelworks;

namespace {

// Converts fractional seconds to whole nanoseconds for advancing the virtual clock; for example,
// 0.25 becomes 250000000.
std::chrono::nanoseconds seconds(double s) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

const QColor kRed(255, 0, 0);
const QColor kGrey(128, 128, 128);

// Each test gets a 40 by 40 view laid out under virtual time, so presentation values can be read
// at exact offsets from start.
class RingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    view.resize(40, 40);
    view.layoutIfNeeded();
  }
  CBProgressLayer& ring() { return view.ringLayer(); }
  ShapeLayer& arc() { return *ring().foregroundLayer(); }
  // -99 marks a missing or non-numeric value so it cannot pass for a real stroke position.
  double model(const std::string& key) { return numberOr(arc().value(key), -99); }
  double shown(const std::string& key, double at = 0) {
    // Reads the animated value at start + at seconds, not the model value.
    return numberOr(arc().presentationValue(key, start + at), -99);
  }
  // The pixel of the ring at `degrees` clockwise from the top, in widget coordinates.
  QColor ringPixel(const QImage& image, double degrees) {
    // The point at radius 19 from the centre (20, 20): 0 degrees gives (20, 1), the top, and 90
    // gives (39, 20), the right.
    const double a = degrees * std::numbers::pi / 180;
    return image.pixelColor(static_cast<int>(20 + 19 * std::sin(a)), static_cast<int>(20 - 19 * std::cos(a)));
  }

  // time is declared before start so the virtual clock is in place when start reads the media
  // time.
  vx::ScopedVirtualTime time;
  double start = mediaTime();
  CBProgressView view;
};

// Compares per channel, alpha included, with a default tolerance of 40 for anti-aliased pixels
// that never exactly match the tint.
bool near(const QColor& a, const QColor& b, int tolerance = 40) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance && std::abs(a.alpha() - b.alpha()) <= tolerance;
}

}  // namespace

TEST_F(RingTest, ANewRingShowsNothing) {
  EXPECT_EQ(ring().trackColor(), std::nullopt);
  EXPECT_EQ(arc().strokeColor(), std::nullopt);
  EXPECT_EQ(model(KeyPath::strokeStart), 0);
  EXPECT_EQ(model(KeyPath::strokeEnd), 0);
  EXPECT_EQ(ring().progress(), 0);
  const QImage image = view.renderToImage(start);
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) ASSERT_EQ(image.pixelColor(x, y).alpha(), 0) << x << "," << y;
  }
}

// The path begins at (20, 39), the top in the layer's upward y, and spans x from 1 to 39, the
// centre 20 minus and plus the radius 19; the track uses the same path.
TEST_F(RingTest, A40PointRingIsACircleOfRadius19StartingAtTheTopCentre) {
  const QPainterPath path = arc().path();
  ASSERT_FALSE(path.isEmpty());
  EXPECT_EQ(path.elementAt(0).x, 20);
  EXPECT_EQ(path.elementAt(0).y, 39);  // y counts upwards: the top
  const QRectF bounds = path.controlPointRect();
  EXPECT_NEAR(bounds.left(), 1, 1e-9);
  EXPECT_NEAR(bounds.right(), 39, 1e-9);
  for (double f : {0.0, 0.1, 0.25, 0.4, 0.5, 0.75, 0.9}) {
    const QPointF p = path.pointAtPercent(f);
    EXPECT_NEAR(std::hypot(p.x() - 20, p.y() - 20), 19, 0.05) << f;
  }
  // A quarter along is the right-hand side: clockwise.
  EXPECT_NEAR(path.pointAtPercent(0.25).x(), 39, 0.05);
  EXPECT_NEAR(path.pointAtPercent(0.25).y(), 20, 0.05);
  EXPECT_EQ(ring().backgroundLayer()->path(), path);
}

// Without animation the arc starts from 0 whatever the start position (here 0.3), and shows 0.4 at
// once.
TEST_F(RingTest, ADeterminateValueWithoutAnimationShowsAtOnceFromZero) {
  ring().setStartPosition(0.3);
  ring().setProgressTint(kRed);
  ring().setProgress(0.4, false);
  EXPECT_EQ(model(KeyPath::strokeStart), 0);
  EXPECT_DOUBLE_EQ(model(KeyPath::strokeEnd), 0.4);
  EXPECT_DOUBLE_EQ(shown(KeyPath::strokeEnd), 0.4);
  EXPECT_EQ(arc().strokeColor(), kRed);
}

// A negative progress alone starts nothing. Moving to 0.3 adds a 0.1 s spin through a full turn, 2
// pi. It also adds a fill lasting twice the distance from -0.5 to 0.3: 2 x 0.8 = 1.6 s, which
// reaches 0.15 half way at 0.8 s.
TEST_F(RingTest, LeavingTheIndeterminateModeRunsTheHandOverAndTimesTheFillByDistance) {
  ring().setProgress(-0.5, true);
  EXPECT_EQ(ring().progress(), -0.5);
  EXPECT_TRUE(arc().animationKeys().empty());
  ring().setProgress(0.3, true);
  const Animation* spin = arc().animation("spin");
  ASSERT_NE(spin, nullptr);
  EXPECT_DOUBLE_EQ(spin->duration, 0.1);
  EXPECT_DOUBLE_EQ(numberOr(static_cast<const BasicAnimation*>(spin)->toValue, 0), 6.283185307179586);
  const Animation* fill = arc().animation("progressAnimation");
  ASSERT_NE(fill, nullptr);
  EXPECT_NEAR(fill->duration, 1.6, 1e-6);  // 2 x (0.5 + 0.3)
  EXPECT_DOUBLE_EQ(model(KeyPath::rotationZ), 0);
  // Half of the 0.1 s spin, at 0.05 s, is pi, while the model rotation stays 0.
  EXPECT_NEAR(shown(KeyPath::rotationZ, 0.05), std::numbers::pi, 1e-9);  // half way through the turn
  EXPECT_NEAR(shown(KeyPath::strokeEnd, 0.8), 0.15, 1e-6);
  EXPECT_NEAR(shown(KeyPath::strokeEnd, 1.6), 0.3, 1e-6);  // then the model value
  EXPECT_EQ(ring().progress(), 0.3);
}

// With start 0.1, the model end is 1.5 + 0.1 = 1.6. The animation target is limited to 1, and the
// duration 2 x (1 - 0) counts from the stored 0.
TEST_F(RingTest, ProgressBeyondOneAnimatesToAFullRingButIsStoredAsGiven) {
  ring().setStartPosition(0.1);
  ring().setProgress(1.5, true);
  auto* fill = static_cast<const BasicAnimation*>(arc().animation("progressAnimation"));
  ASSERT_NE(fill, nullptr);
  EXPECT_DOUBLE_EQ(numberOr(fill->toValue, -1), 1.0);
  EXPECT_DOUBLE_EQ(model(KeyPath::strokeEnd), 1.6);
  EXPECT_EQ(ring().progress(), 1.5);
  EXPECT_NEAR(fill->duration, 2 * 1.0, 1e-6);  // from the stored 0 to the target 1
}

// Spinning sets progress to -1, uses the indeterminate tint and draws half the ring. The angles
// fall by pi/2 every 0.25 s, one turn a second. At 1.75 s the angle is three quarters into the
// second turn, which the table gives as -3 pi/2.
TEST_F(RingTest, SpinningTurnsOnceARotationDurationAndStopsHiddenOrFrozen) {
  ring().setIndeterminateTint(kRed);
  ring().startAnimating(false);
  EXPECT_EQ(ring().progress(), -1);
  EXPECT_EQ(arc().strokeColor(), kRed);
  EXPECT_DOUBLE_EQ(model(KeyPath::strokeEnd), 0.5);
  const struct {
    double at;
    double angle;
  } table[] = {{0, 0}, {0.25, -std::numbers::pi / 2}, {0.5, -std::numbers::pi}, {1.75, -3 * std::numbers::pi / 2}};
  for (const auto& row : table) EXPECT_NEAR(shown(KeyPath::rotationZ, row.at), row.angle, 1e-9) << row.at;

  // Stopped with hidesWhenStopped: the arc's start jumps to its end; the completion runs.
  bool completed = false;
  // Stopping without animation moves strokeStart to the end, 0.5, so the arc is empty. The
  // completion is posted to the main queue and runs only when that queue is drained.
  ring().stopAnimating(false, [&] { completed = true; });
  EXPECT_EQ(ring().progress(), -1);
  EXPECT_DOUBLE_EQ(model(KeyPath::strokeStart), 0.5);
  EXPECT_DOUBLE_EQ(shown(KeyPath::strokeStart), 0.5);
  vx::DispatchQueue::drainMainQueue();
  EXPECT_TRUE(completed);

  // A new rotation duration restarts the spin without animation.
  ring().setIndeterminateRotateDuration(2);
  // Changing the duration while spinning replaces the spin at once, without adding a show
  // animation.
  ASSERT_NE(arc().animation("spin"), nullptr);
  EXPECT_DOUBLE_EQ(arc().animation("spin")->duration, 2);
  EXPECT_EQ(arc().animation("show"), nullptr);
}

// Starting animated grows the half arc from 0 to 0.5, matching elapsed seconds until 0.5 s and
// then holding. A ring that never hides keeps its 0.4 arc and gets no show animation. On stop it
// keeps its rotation where the spin left it.
TEST_F(RingTest, StartingAnimatedGrowsTheArcInUnlessTheRingNeverHides) {
  ring().startAnimating(true);
  ASSERT_NE(arc().animation("show"), nullptr);
  EXPECT_NEAR(shown(KeyPath::strokeEnd, 0), 0, 1e-9);
  EXPECT_NEAR(shown(KeyPath::strokeEnd, 0.25), 0.25, 1e-9);
  EXPECT_NEAR(shown(KeyPath::strokeEnd, 0.6), 0.5, 1e-9);

  CBProgressView other;
  other.resize(40, 40);
  other.layoutIfNeeded();
  other.setHidesWhenStopped(false);
  other.setProgress(0.4);
  ShapeLayer& arc2 = *other.ringLayer().foregroundLayer();
  other.startAnimating(true);
  EXPECT_EQ(numberOr(arc2.value(KeyPath::strokeStart), -1), 0);
  EXPECT_DOUBLE_EQ(numberOr(arc2.value(KeyPath::strokeEnd), -1), 0.4);
  EXPECT_EQ(arc2.animation("show"), nullptr);
  // 0.25 s of virtual time is a quarter turn, so the frozen angle is -pi/2.
  time.advance(seconds(0.25));
  other.stopAnimating(false);
  EXPECT_TRUE(arc2.animationKeys().empty());
  EXPECT_NEAR(numberOr(arc2.value(KeyPath::rotationZ), 0), -std::numbers::pi / 2, 1e-9);  // frozen
}

// Setting no track colour stores a fully transparent one, not an empty value. Properties set by
// name reach the ring; a width of 4 moves the path in to x = 2.
TEST_F(RingTest, ANoneTrackColourStrokesClearAndPropertiesWorkByName) {
  ring().setTrackColor(std::nullopt);
  ASSERT_TRUE(ring().trackColor());
  EXPECT_EQ(ring().trackColor()->alpha(), 0);
  view.setProperty("lineWidth", 4.0);
  EXPECT_EQ(ring().lineWidth(), 4.0);
  EXPECT_DOUBLE_EQ(numberOr(ring().backgroundLayer()->value(KeyPath::lineWidth), 0), 4.0);
  EXPECT_NEAR(arc().path().controlPointRect().left(), 2, 1e-9);  // the path moved in with the width
  view.setProperty("progressTint", kRed);
  EXPECT_EQ(view.property("progressTint").value<QColor>(), kRed);
  view.setProperty("progress", 0.7);
  EXPECT_DOUBLE_EQ(view.property("progress").toDouble(), 0.7);
  view.setProperty("hidesWhenStopped", false);
  EXPECT_FALSE(ring().hidesWhenStopped);
}

TEST_F(RingTest, ARingWokenWithANegativeProgressSpinsAtOnce) {
  view.setProperty("progress", -1.0);
  // Waking with progress -1 starts the spin without the show animation.
  view.awakeFromNib();
  ASSERT_NE(arc().animation("spin"), nullptr);
  EXPECT_EQ(arc().animation("show"), nullptr);
}

// At 0.25 progress the arc covers 0 to 90 degrees, so the pixel at 45 has the tint and the one at
// 225 has the track grey.
TEST_F(RingTest, RenderedArcPixelsCarryTheTintAndTheTrackTheRest) {
  ring().setTrackColor(kGrey);
  ring().setProgressTint(kRed);
  ring().setProgress(0.25, false);
  const QImage image = view.renderToImage(start);
  EXPECT_TRUE(near(ringPixel(image, 45), kRed)) << ringPixel(image, 45).name().toStdString();
  EXPECT_TRUE(near(ringPixel(image, 225), kGrey)) << ringPixel(image, 225).name().toStdString();
  EXPECT_EQ(image.pixelColor(20, 20).alpha(), 0);  // the centre stays empty

  // Spinning half ring a quarter turn in: it covers the bottom, not the top.
  ring().setIndeterminateTint(kRed);
  // A quarter turn into the spin, the half arc covers the point at 180 degrees and leaves 0 to the
  // track.
  ring().startAnimating(false);
  const QImage spun = view.renderToImage(start + 0.25);
  EXPECT_TRUE(near(ringPixel(spun, 180), kRed)) << ringPixel(spun, 180).name().toStdString();
  EXPECT_TRUE(near(ringPixel(spun, 0), kGrey)) << ringPixel(spun, 0).name().toStdString();
}

// An animated width change runs from 2 to 4 over 0.2 s on both layers, reaching 3 at 0.1 s. It
// also adds an additive path animation that keeps its end state, while the model path is already
// inset to x = 2.
TEST_F(RingTest, AnimatedLineWidthAndTrackColourChangesRunTheirAnimations) {
  ring().setLineWidth(4, true);
  EXPECT_EQ(ring().lineWidth(), 4);
  for (const auto& shape : {ring().foregroundLayer(), ring().backgroundLayer()}) {
    auto* widen = static_cast<const BasicAnimation*>(shape->animation("lineWidthAnimation"));
    ASSERT_NE(widen, nullptr);
    EXPECT_DOUBLE_EQ(numberOr(widen->fromValue, -1), 2);
    EXPECT_DOUBLE_EQ(numberOr(widen->toValue, -1), 4);
    EXPECT_DOUBLE_EQ(widen->duration, 0.2);
    EXPECT_NEAR(numberOr(shape->presentationValue(KeyPath::lineWidth, start + 0.1), -1), 3, 1e-9);
    auto* path = shape->animation("animatePath");
    ASSERT_NE(path, nullptr);
    EXPECT_TRUE(path->additive);
    EXPECT_FALSE(path->removedOnCompletion);
    EXPECT_EQ(path->fillMode, FillMode::both);
    EXPECT_EQ(path->timingFunction, TimingFunction::easeInEaseOut());
    EXPECT_NEAR(shape->path().controlPointRect().left(), 2, 1e-9);
  }
  // The shown path moves in over the default duration, half way at 0.125 s.
  const auto shownPath = std::get<QPainterPath>(arc().presentationValue(KeyPath::path, start + 0.125));
  // Half way, x is 1.5, midway between the old inset 1 and the new 2.
  EXPECT_NEAR(shownPath.controlPointRect().left(), 1.5, 1e-6);

  // Without animation the old line-width animation goes away.
  ring().setLineWidth(3);
  EXPECT_EQ(arc().animation("lineWidthAnimation"), nullptr);
  // With that animation gone, the shown width is the model's 3 at once.
  EXPECT_DOUBLE_EQ(numberOr(arc().presentationValue(KeyPath::lineWidth, start), -1), 3);

  // The animated track change is implicit: at its start the shown colour is still the grey set
  // just before.
  ring().setTrackColor(kGrey, false);
  ring().setTrackColor(kRed, true);
  EXPECT_EQ(ring().trackColor(), kRed);
  EXPECT_NE(ring().backgroundLayer()->animation(KeyPath::strokeColor), nullptr);  // implicit
  const auto mid = std::get<QColor>(ring().backgroundLayer()->presentationValue(KeyPath::strokeColor, start));
  EXPECT_EQ(mid, kGrey);
}

// While determinate, the arc keeps the progress tint, default blue, and an indicator size leaves
// strokeEnd at 0.5. Once spinning, the indeterminate tint applies and a new progress tint is
// ignored. A new indicator size then becomes strokeEnd directly.
TEST_F(RingTest, TintsApplyOnlyInTheirOwnModeAndTheIndicatorSizeOnlyWhileIndeterminate) {
  ring().setProgress(0.5, false);
  ring().setIndeterminateTint(kGrey);
  EXPECT_EQ(arc().strokeColor(), QColor(0, 0, 255));  // still the progress tint
  ring().setIndeterminateIndicatorSize(0.2);
  EXPECT_DOUBLE_EQ(model(KeyPath::strokeEnd), 0.5);
  ring().startAnimating(false);
  EXPECT_EQ(arc().strokeColor(), kGrey);
  ring().setProgressTint(kRed);
  EXPECT_EQ(arc().strokeColor(), kGrey);
  ring().setIndeterminateIndicatorSize(0.3);
  EXPECT_DOUBLE_EQ(model(KeyPath::strokeEnd), 0.3);  // the size alone, not added to the start
}
