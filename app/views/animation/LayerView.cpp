/*
 * Drives a layer tree from Qt widget events. setWantsLayer creates the backing root layer, whose
 * change handler calls layerChanged; that asks for a repaint and starts a 16 ms timer, and tick
 * keeps repainting until nothing animates or the view is hidden. Every paint, whether from
 * paintEvent or renderToImage, first runs prepareForPainting, which calls updateLayer at most once
 * per setNeedsDisplay and brings the layer's frame and layout up to date. paintLayers then flips
 * the painter so the tree draws with y upwards.
 */
#include "app/views/animation/LayerView.h"

#include <QPainter>
#include <QResizeEvent>

namespace Vexelworks {

LayerView::LayerView(QWidget* parent) : QWidget(parent) {
  // 16 ms gives roughly 60 repaints a second.
  timer_.setInterval(16);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
}

LayerView::~LayerView() {
  // The handler captures `this`, so clearing it stops the layer from calling back into a destroyed
  // view.
  if (layer_ != nullptr) layer_->setChangeHandler(nullptr);
}

void LayerView::setWantsLayer(bool wants) {
  if (wants == wantsLayer_) return;
  wantsLayer_ = wants;
  if (wants && layer_ == nullptr) {
    layer_ = std::make_shared<Layer>();
    layer_->setFrame(QRectF(QPointF(0, 0), QSizeF(size())));
    layer_->setChangeHandler([this] { layerChanged(); });
  }
  setNeedsDisplay();
}

void LayerView::setNeedsDisplay() {
  needsDisplay_ = true;
  update();
}

void LayerView::layerChanged() {
  update();
  // A hidden view leaves the timer off; showEvent starts it later if something is still animating.
  if (isVisible() && !timer_.isActive()) timer_.start();
}

void LayerView::tick() {
  // The timer stops before update(), so the frame where an animation ends is still painted.
  if (layer_ == nullptr || !isVisible() || !layer_->hasRunningAnimations(mediaTime())) {
    timer_.stop();
  }
  update();
}

void LayerView::layoutIfNeeded() {
  if (layer_ == nullptr) return;
  const QRectF frame(QPointF(0, 0), QSizeF(size()));
  // The view's own layout runs only when the size actually changed.
  if (layer_->frame() != frame) {
    layer_->setFrame(frame);
    layout();
  }
  layer_->layoutIfNeeded();
}

void LayerView::prepareForPainting() {
  if (!wantsLayer_ || layer_ == nullptr) return;
  if (needsDisplay_ && wantsUpdateLayer()) updateLayer();
  // The flag is cleared even when updateLayer isn't wanted, so needsDisplay() reads false after
  // each paint.
  needsDisplay_ = false;
  layoutIfNeeded();
}

void LayerView::paintLayers(QPainter& painter, double time) {
  if (!wantsLayer_ || layer_ == nullptr) return;
  // Layers count y upwards from the bottom edge.
  painter.save();
  // With a height of 100, layer y = 0 lands on widget y = 100 (the bottom edge) and layer y = 100
  // lands on widget y = 0.
  painter.translate(0, height());
  painter.scale(1, -1);
  layer_->render(painter, time);
  painter.restore();
}

void LayerView::paintEvent(QPaintEvent*) {
  prepareForPainting();
  QPainter painter(this);
  paintLayers(painter, mediaTime());
}

QImage LayerView::renderToImage(double time, const QColor& background) {
  prepareForPainting();
  QImage image(size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(background);
  QPainter painter(&image);
  paintLayers(painter, time);
  return image;
}

void LayerView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (layer_ != nullptr) layer_->setFrame(QRectF(QPointF(0, 0), QSizeF(event->size())));
  layout();
}

void LayerView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (layer_ != nullptr && layer_->hasRunningAnimations(mediaTime())) timer_.start();
}

void LayerView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  timer_.stop();
}

}  // namespace Vexelworks
