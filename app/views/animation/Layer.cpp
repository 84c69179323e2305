/*
 * Implements a tree of layers that keep model values per key path, animate changes implicitly and
 * paint the presentation at a chosen time. Layers own their sublayers through shared pointers and
 * point back to their parent with a plain pointer. Every change walks to the root and calls its
 * change handler, which is how a hosting view learns to repaint. setValue chooses between an
 * immediate change and an implicit animation, addAnimation stores timed copies, and
 * presentationValue folds the animations of a key path over the model value.
 */
#include "app/views/animation/Layer.h"

#include <QPen>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Vexelworks {

Layer::~Layer() {
  // Sublayers can outlive this layer through other owners; clearing their back pointer keeps them
  // from walking into a destroyed parent.
  for (auto& sublayer : sublayers_) sublayer->superlayer_ = nullptr;
}

void Layer::addSublayer(const std::shared_ptr<Layer>& layer) {
  // Adding a layer that has a parent moves it; adding it to its current parent moves it to the
  // end, painted above its siblings.
  if (layer == nullptr || layer.get() == this) return;
  layer->removeFromSuperlayer();
  layer->superlayer_ = this;
  sublayers_.push_back(layer);
  notifyChanged();
}

void Layer::removeFromSuperlayer() {
  Layer* parent = superlayer_;
  if (parent == nullptr) return;
  auto it = std::find_if(parent->sublayers_.begin(), parent->sublayers_.end(),
                         [this](const std::shared_ptr<Layer>& layer) { return layer.get() == this; });
  if (it == parent->sublayers_.end()) return;
  // Erasing the parent's entry may drop the last owner of this layer, so a local copy keeps it
  // alive until the fields below are written.
  std::shared_ptr<Layer> keep = *it;  // keeps us alive until we are done here
  parent->sublayers_.erase(it);
  superlayer_ = nullptr;
  parent->notifyChanged();
}

void Layer::setFrame(const QRectF& frame) {
  // Only a size change asks for layout; moving a layer keeps its sublayers' arrangement.
  if (frame.size() != frame_.size()) needsLayout_ = true;
  frame_ = frame;
  notifyChanged();
}

AnimationValue Layer::defaultValue(const std::string& keyPath) const {
  if (keyPath == KeyPath::opacity) return 1.0;
  if (keyPath == KeyPath::rotationZ) return 0.0;
  return std::monostate{};
}

AnimationValue Layer::value(const std::string& keyPath) const {
  auto it = model_.find(keyPath);
  return it == model_.end() ? defaultValue(keyPath) : it->second;
}

void Layer::setValue(const std::string& keyPath, const AnimationValue& newValue) {
  // Only layers below a shown root (one a view hosts) animate implicitly; the root itself and
  // layers still being put together change at once.
  const Layer* root = this;
  while (root->superlayer_ != nullptr) root = root->superlayer_;
  // A root without a change handler is shown by no view, so there is nothing to animate.
  const bool implicit = root != this && root->changeHandler_ && !Transaction::disableActions();
  AnimationValue from;
  // The start is what is shown now, read before the model changes, so a change in the middle of a
  // running animation continues from where it is on screen.
  if (implicit) from = presentationValue(keyPath);
  model_[keyPath] = newValue;
  if (implicit && !animationValuesEqual(from, newValue)) {
    BasicAnimation animation(keyPath);
    animation.fromValue = from;
    animation.toValue = newValue;
    animation.duration = kDefaultAnimationDuration;
    animation.timingFunction = TimingFunction::defaultTiming();
    // Using the key path as the key replaces an earlier implicit animation of the same property
    // rather than stacking them.
    addAnimation(animation, keyPath);
  }
  notifyChanged();
}

AnimationValue Layer::presentationValue(const std::string& keyPath, double time) const {
  AnimationValue result = value(keyPath);
  // Animations apply in the order added, each over what the previous ones made of the model value;
  // one that does not contribute at that time leaves the result unchanged.
  for (const auto& entry : animations_) {
    if (entry.second->keyPath != keyPath) continue;
    if (auto v = entry.second->valueAt(time, result)) result = std::move(*v);
  }
  return result;
}

void Layer::setBackgroundColor(const std::optional<QColor>& color) {
  setValue(KeyPath::backgroundColor, color ? AnimationValue(*color) : AnimationValue());
}

void Layer::addAnimation(const Animation& animation, const std::string& key) {
  const double now = mediaTime();
  // Animations that ended and go away on completion leave now.
  std::erase_if(animations_, [now](const auto& entry) {
    return entry.second->removedOnCompletion && now >= entry.second->beginTime + entry.second->activeDuration();
  });
  // An empty key gets a fresh name, so unnamed animations never replace each other; a named one
  // replaces any earlier animation with that name.
  std::string name = key.empty() ? "animation-" + std::to_string(nextAnonymousKey_++) : key;
  std::erase_if(animations_, [&name](const auto& entry) { return entry.first == name; });
  auto copy = animation.clone();
  copy->beginTime = now;
  // The transaction gets the end of the active span even for an animation that holds its value
  // afterwards, so its completion block still runs.
  Transaction::noteAnimationAdded(now + copy->activeDuration());
  animations_.emplace_back(std::move(name), std::move(copy));
  notifyChanged();
}

void Layer::removeAnimation(const std::string& key) {
  std::erase_if(animations_, [&key](const auto& entry) { return entry.first == key; });
  notifyChanged();
}

void Layer::removeAllAnimations() {
  animations_.clear();
  notifyChanged();
}

const Animation* Layer::animation(const std::string& key, double time) const {
  for (const auto& entry : animations_) {
    if (entry.first != key) continue;
    const Animation& a = *entry.second;
    // Only the first entry with the key is looked at; a removable animation past its end counts as
    // gone though it may still be stored.
    if (a.removedOnCompletion && time >= a.beginTime + a.activeDuration()) return nullptr;
    return &a;
  }
  return nullptr;
}

std::vector<std::string> Layer::animationKeys(double time) const {
  std::vector<std::string> keys;
  for (const auto& entry : animations_) {
    if (animation(entry.first, time) != nullptr) keys.push_back(entry.first);
  }
  return keys;
}

bool Layer::hasRunningAnimations(double time) const {
  for (const auto& entry : animations_) {
    const Animation& a = *entry.second;
    // Every stored animation counts until its active span ends, whatever its fill mode, and the
    // whole subtree is searched.
    if (time < a.beginTime + a.activeDuration()) return true;
  }
  for (const auto& sublayer : sublayers_) {
    if (sublayer->hasRunningAnimations(time)) return true;
  }
  return false;
}

void Layer::layoutIfNeeded() {
  if (needsLayout_) {
    // The flag is cleared before layoutSublayers runs, so a size change that layout makes to this
    // layer asks for another pass instead of being lost; sublayers are visited after, so sizes
    // this layout gave them are laid out in the same pass.
    needsLayout_ = false;
    layoutSublayers();
  }
  for (const auto& sublayer : sublayers_) sublayer->layoutIfNeeded();
}

void Layer::render(QPainter& painter, double time) const {
  const double opacity = numberOr(presentationValue(KeyPath::opacity, time), 1);
  // A fully transparent layer skips its whole subtree, sublayers included.
  if (opacity <= 0) return;
  painter.save();
  // Opacity multiplies with what the parents set, capped at 1: 0.5 inside a 0.5 parent paints at
  // 0.25.
  painter.setOpacity(painter.opacity() * std::min(1.0, opacity));
  painter.translate(frame_.topLeft());
  const double rotation = numberOr(presentationValue(KeyPath::rotationZ, time), 0);
  // Rotation is in radians about the centre of the bounds: π/2 turns the content 90 degrees.
  if (rotation != 0) {
    const QPointF centre = bounds().center();
    painter.translate(centre);
    painter.rotate(rotation * 180 / std::numbers::pi);
    painter.translate(-centre);
  }
  const AnimationValue background = presentationValue(KeyPath::backgroundColor, time);
  if (auto* colour = std::get_if<QColor>(&background); colour != nullptr && colour->isValid() && colour->alpha() > 0) {
    painter.fillRect(bounds(), *colour);
  }
  // Background, then own content, then sublayers, so sublayers paint on top.
  drawContent(painter, time);
  renderSublayers(painter, time);
  painter.restore();
}

void Layer::renderSublayers(QPainter& painter, double time) const {
  for (const auto& sublayer : sublayers_) sublayer->render(painter, time);
}

void Layer::notifyChanged() {
  Layer* root = this;
  while (root->superlayer_ != nullptr) root = root->superlayer_;
  // Only the root's handler runs; handlers set on layers below it are not called.
  if (root->changeHandler_) root->changeHandler_();
}

// --- ShapeLayer ---

AnimationValue ShapeLayer::defaultValue(const std::string& keyPath) const {
  // Unset stroke ends cover the whole path, and the unset line width is 1.
  if (keyPath == KeyPath::strokeStart) return 0.0;
  if (keyPath == KeyPath::strokeEnd) return 1.0;
  if (keyPath == KeyPath::lineWidth) return 1.0;
  return Layer::defaultValue(keyPath);
}

QPainterPath ShapeLayer::path() const {
  const AnimationValue v = value(KeyPath::path);
  if (auto* p = std::get_if<QPainterPath>(&v)) return *p;
  return {};
}

std::optional<QColor> ShapeLayer::strokeColor() const {
  const AnimationValue v = value(KeyPath::strokeColor);
  if (auto* c = std::get_if<QColor>(&v)) return *c;
  return std::nullopt;
}

void ShapeLayer::setStrokeColor(const std::optional<QColor>& color) {
  setValue(KeyPath::strokeColor, color ? AnimationValue(*color) : AnimationValue());
}

std::optional<QColor> ShapeLayer::fillColor() const {
  const AnimationValue v = value(KeyPath::fillColor);
  if (auto* c = std::get_if<QColor>(&v)) return *c;
  return std::nullopt;
}

void ShapeLayer::setFillColor(const std::optional<QColor>& color) {
  setValue(KeyPath::fillColor, color ? AnimationValue(*color) : AnimationValue());
}

void ShapeLayer::addPathAnimation(const QPainterPath& path, double duration) {
  BasicAnimation animation(KeyPath::path);
  animation.duration = duration;
  // The fixed key below makes a new path animation replace one still running, and a both fill
  // without removal keeps the to-value shown after the end.
  animation.fromValue = presentationValue(KeyPath::path);
  animation.toValue = path;
  animation.fillMode = FillMode::both;
  animation.additive = true;  // paths do not add up: the model keeps the plain to-value
  animation.removedOnCompletion = false;
  animation.timingFunction = TimingFunction::easeInEaseOut();
  // The presentation is read before the model changes, so the animation starts where the
  // path is shown now.
  withoutActions([&] { setValue(KeyPath::path, path); });
  addAnimation(animation, "animatePath");
}

void ShapeLayer::setPath(const QPainterPath& path, bool animated) {
  if (!animated) {
    // "Not animated" means shown at once, also where implicit actions would apply.
    withoutActions([&] { setValue(KeyPath::path, path); });
    return;
  }
  addPathAnimation(path, 0);  // the own duration: 0 uses the default
}

void ShapeLayer::setPathAnimated(const QPainterPath& path, double duration) { addPathAnimation(path, duration); }

void ShapeLayer::setPathFromPoint(const QPointF& from, const QPointF& to) {
  QPainterPath segment(from);
  segment.lineTo(to);
  withoutActions([&] { setValue(KeyPath::path, segment); });
}

QPainterPath ShapeLayer::strokedPart(const QPainterPath& path, double start, double end) {
  start = std::clamp(start, 0.0, 1.0);
  end = std::clamp(end, 0.0, 1.0);
  QPainterPath part;
  // Reversed or equal ends and empty or zero-length paths give an empty part.
  if (end <= start || path.isEmpty() || path.length() <= 0) return part;
  // The part is a polyline through evenly spaced fractions, 360 per whole path and at least 2:
  // ends 0.25 and 0.5 give 90 segments, so curves come out as short straight lines.
  const int steps = std::max(2, static_cast<int>(std::ceil((end - start) * 360)));
  part.moveTo(path.pointAtPercent(start));
  for (int i = 1; i <= steps; ++i) part.lineTo(path.pointAtPercent(start + (end - start) * i / steps));
  return part;
}

void ShapeLayer::drawContent(QPainter& painter, double time) const {
  const AnimationValue pathValue = presentationValue(KeyPath::path, time);
  const auto* shape = std::get_if<QPainterPath>(&pathValue);
  if (shape == nullptr || shape->isEmpty()) return;
  painter.setRenderHint(QPainter::Antialiasing, true);
  const AnimationValue fill = presentationValue(KeyPath::fillColor, time);
  if (auto* colour = std::get_if<QColor>(&fill); colour != nullptr && colour->isValid()) {
    // Fill is painted before the stroke, so the stroke lies on top.
    painter.fillPath(*shape, *colour);
  }
  const AnimationValue stroke = presentationValue(KeyPath::strokeColor, time);
  const auto* colour = std::get_if<QColor>(&stroke);
  const double width = numberOr(presentationValue(KeyPath::lineWidth, time), 1);
  if (colour == nullptr || !colour->isValid() || width <= 0) return;
  const double start = std::clamp(numberOr(presentationValue(KeyPath::strokeStart, time), 0), 0.0, 1.0);
  const double end = std::clamp(numberOr(presentationValue(KeyPath::strokeEnd, time), 1), 0.0, 1.0);
  if (end <= start) return;
  Qt::PenCapStyle cap = Qt::FlatCap;
  if (lineCap_ == LineCap::round) cap = Qt::RoundCap;
  if (lineCap_ == LineCap::square) cap = Qt::SquareCap;
  painter.setPen(QPen(*colour, width, Qt::SolidLine, cap, Qt::MiterJoin));
  painter.setBrush(Qt::NoBrush);
  // The whole path is drawn as is; only a partial stroke goes through strokedPart.
  painter.drawPath(start <= 0 && end >= 1 ? *shape : strokedPart(*shape, start, end));
}

// --- ReplicatorLayer ---

void ReplicatorLayer::render(QPainter& painter, double time) const {
  // Unlike Layer::render, only opacity, position and its own content apply; rotation and
  // background are not painted.
  const double opacity = numberOr(presentationValue(KeyPath::opacity, time), 1);
  if (opacity <= 0) return;
  painter.save();
  painter.setOpacity(painter.opacity() * std::min(1.0, opacity));
  painter.translate(frame().topLeft());
  drawContent(painter, time);
  for (int instance = 0; instance < std::max(0, instanceCount); ++instance) {
    painter.save();
    painter.translate(instanceOffset * instance);
    // Each copy is shifted by its index times the offset and shows its sublayers as they were that
    // many delays earlier: with instanceDelay 0.1, copy 2 paints time minus 0.2 s. A negative
    // count paints no copies.
    renderSublayers(painter, time - instanceDelay * instance);
    painter.restore();
  }
  painter.restore();
}

// --- paths ---

void addTangentArc(QPainterPath& path, const QPointF& corner, const QPointF& towards, double radius) {
  // Rounds the corner between the current point and `towards` with a circle of `radius` touching
  // both legs, ending at the touching point on the second leg, not at `towards`.
  const QPointF start = path.currentPosition();
  const QPointF a = start - corner;
  const QPointF b = towards - corner;
  const double la = std::hypot(a.x(), a.y());
  const double lb = std::hypot(b.x(), b.y());
  // A zero-length leg or a non-positive radius cannot be rounded, so the corner stays sharp.
  if (la <= 0 || lb <= 0 || radius <= 0) {
    path.lineTo(corner);
    return;
  }
  const QPointF ua = a / la;
  const QPointF ub = b / lb;
  const double cosine = std::clamp(ua.x() * ub.x() + ua.y() * ub.y(), -1.0, 1.0);
  const double angle = std::acos(cosine);  // between the two legs
  // Straight or folded-back legs have no circle that touches both, so again the corner is sharp.
  if (angle <= 1e-9 || std::abs(angle - std::numbers::pi) <= 1e-9) {
    path.lineTo(corner);
    return;
  }
  // Tangent points lie r / tan(θ/2) from the corner and the centre r / sin(θ/2) along the
  // bisector: a right angle with radius 10 gives 10 and about 14.14.
  const double legs = radius / std::tan(angle / 2);
  const QPointF t1 = corner + ua * legs;
  const QPointF t2 = corner + ub * legs;
  QPointF bisector = ua + ub;
  bisector /= std::hypot(bisector.x(), bisector.y());
  const QPointF centre = corner + bisector * (radius / std::sin(angle / 2));
  path.lineTo(t1);
  const double a1 = std::atan2(t1.y() - centre.y(), t1.x() - centre.x());
  const double a2 = std::atan2(t2.y() - centre.y(), t2.x() - centre.x());
  // The sweep is brought into (−π, π], so the arc goes the short way round.
  double sweep = a2 - a1;
  while (sweep > std::numbers::pi) sweep -= 2 * std::numbers::pi;
  while (sweep <= -std::numbers::pi) sweep += 2 * std::numbers::pi;
  // The arc is split into pieces of at most a quarter turn, each drawn as one cubic.
  const int pieces = std::max(1, static_cast<int>(std::ceil(std::abs(sweep) / (std::numbers::pi / 2) - 1e-9)));
  const double step = sweep / pieces;
  // Control points lie k·r along the tangents at each end; for a quarter turn k is about 0.552.
  const double k = 4.0 / 3.0 * std::tan(step / 4);
  for (int i = 0; i < pieces; ++i) {
    const double from = a1 + step * i;
    const double to = from + step;
    const QPointF p0 = centre + QPointF(std::cos(from), std::sin(from)) * radius;
    const QPointF p3 = centre + QPointF(std::cos(to), std::sin(to)) * radius;
    const QPointF c1 = p0 + QPointF(-std::sin(from), std::cos(from)) * (k * radius);
    const QPointF c2 = p3 - QPointF(-std::sin(to), std::cos(to)) * (k * radius);
    path.cubicTo(c1, c2, p3);
  }
}

}  // namespace Vexelworks
