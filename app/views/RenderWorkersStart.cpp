#include "app/views/RenderWorkersStart.h"

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace Vexelworks {

namespace {

// Watches the window for its first paint, then starts the pool from the event loop (after the
// paint is done) and goes.
class FirstPaintWatcher : public QObject {
 public:
  FirstPaintWatcher(QWidget& window, std::shared_ptr<RenderPool> pool) : QObject(&window), pool_(std::move(pool)) {
    window.installEventFilter(this);
  }

  void startSoon() {
    if (started_) return;
    started_ = true;
    if (parent() != nullptr) parent()->removeEventFilter(this);
    QTimer::singleShot(0, this, [this] {
      pool_->start();
      deleteLater();
    });
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && watched == parent()) startSoon();
    return QObject::eventFilter(watched, event);
  }

 private:
  std::shared_ptr<RenderPool> pool_;
  bool started_ = false;
};

}  // namespace

void startRenderWorkersAfterFirstPaint(QWidget& window, std::shared_ptr<RenderPool> pool) {
  if (!pool) return;
  auto* watcher = new FirstPaintWatcher(window, std::move(pool));
  // A window that is already on screen has painted.
  if (window.isVisible() && !window.visibleRegion().isEmpty()) watcher->startSoon();
}

}  // namespace Vexelworks
