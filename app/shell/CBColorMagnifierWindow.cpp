/*
 * Implements the eyedropper in three parts. CBColorMagnifierWindowController::showWindow takes one
 * screenshot of the primary screen, wraps it in a ScreenColorSampler and opens a frameless,
 * always-on-top CBColorMagnifierWindow centred on the pointer; on Wayland it shows a message box
 * leading to a QColorDialog instead. The window's content controller holds the round image view;
 * the window re-centres and redraws the magnified circle on each pointer move, takes keyboard and
 * mouse once activated or first painted, and hands the centre colour to the controller's
 * pickerDelegate. Picks, Escape and loss of focus all close through the controller's close, which
 * detaches the window, releases input, schedules deletion and emits closed.
 */
#include "app/shell/CBColorMagnifierWindow.h"

#include "app/service/Logger.h"

#include <QApplication>
#include <QColorDialog>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QRegion>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <cstdio>

namespace Vexelworks {

// --- CBColorMagnifierController ---

CBColorMagnifierController::CBColorMagnifierController() : ViewController() {}

void CBColorMagnifierController::loadView() {
  auto* view = new QWidget;
  view->setAttribute(Qt::WA_TranslucentBackground);
  auto* layout = new QVBoxLayout(view);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* image = new QLabel(view);
  image->setObjectName(QStringLiteral("imageView"));
  image->setFixedSize(kImageSide, kImageSide);
  image->setAttribute(Qt::WA_TranslucentBackground);
  // Mouse events pass through the label to the window, whose mouseMoveEvent and mouseReleaseEvent
  // drive the picker.
  image->setAttribute(Qt::WA_TransparentForMouseEvents);
  layout->addWidget(image, 0, Qt::AlignCenter);
  // updateMagnifiedImage and centerColor read this outlet and do nothing while it is null.
  imageView = image;
  setView(view);
}

// --- CBColorMagnifierWindow ---

CBColorMagnifierWindow::CBColorMagnifierWindow(CBColorMagnifierWindowController& controller, ScreenColorSampler sampler)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::X11BypassWindowManagerHint | Qt::NoDropShadowWindowHint),
      controller_(controller),
      sampler_(std::move(sampler)) {
  setAttribute(Qt::WA_TranslucentBackground);
  // Showing may activate the window; activation is one route to becomeKeyWindow.
  setAttribute(Qt::WA_ShowWithoutActivating, false);
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  // The window is 500 points square while the lens is 200 across; the mask below hides everything
  // outside the lens.
  setFixedSize(kWindowSide, kWindowSide);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(content_.view());
  content_.view()->setMouseTracking(true);
  // Without a compositing manager the window's transparent pixels show as opaque black: the
  // window's shape is cut to the lens, so only the lens is seen with or without one.
  setMask(QRegion(lensRect(), QRegion::Ellipse));
  // Switching away from the application closes the picker, but only after it has taken the keys.
  connect(qApp, &QGuiApplication::applicationStateChanged, this, &CBColorMagnifierWindow::applicationStateChanged);
}

QRect CBColorMagnifierWindow::lensRect() {
  const int side = CBColorMagnifierController::kImageSide;
  // (500 − 200) / 2 = 150, so the lens spans (150, 150) to (350, 350), centred in the window.
  return QRect((kWindowSide - side) / 2, (kWindowSide - side) / 2, side, side);
}

CBColorMagnifierWindow::~CBColorMagnifierWindow() {
  VX_LOG("DEBUG", "Deinit magnifier");
  // Restores the override cursor if the window is destroyed before closeWindow ran, so the pointer
  // does not stay hidden.
  if (cursorHidden_) QGuiApplication::restoreOverrideCursor();
}

void CBColorMagnifierWindow::grabInput() {
  // The window always lies under the pointer, but a grab also keeps the keys and the clicks
  // when another window would take them, and shows no pointer while it lasts.
  grabMouse(QCursor(Qt::BlankCursor));
  grabKeyboard();
}

void CBColorMagnifierWindow::becomeKeyWindow() {
  key_ = true;
  setFocus(Qt::ActiveWindowFocusReason);
  recenterOnPointer();
  updateMagnifiedImage();
  // The flag keeps the override cursor pushed only once, since each setOverrideCursor needs
  // exactly one matching restoreOverrideCursor.
  if (!cursorHidden_) {
    QGuiApplication::setOverrideCursor(QCursor(Qt::BlankCursor));
    cursorHidden_ = true;
  }
  grabInput();
}

void CBColorMagnifierWindow::recenterOnPointer() {
  const QPoint pointer = QCursor::pos();
  // With the pointer at (800, 600) the window's top-left becomes (550, 350).
  setGeometry(pointer.x() - kWindowSide / 2, pointer.y() - kWindowSide / 2, kWindowSide, kWindowSide);
}

void CBColorMagnifierWindow::updateMagnifiedImage() {
  QLabel* imageView = content_.imageView;
  if (imageView == nullptr) return;
  // The sampler reads the picture taken when the picker opened, not the live screen, so the
  // picker's own window never appears in it.
  const QImage bitmap = sampler_.magnify(QCursor::pos(), imageView->size());
  if (bitmap.isNull()) {
    imageView->clear();
    return;
  }
  displayImage_ = bitmap;
  QPixmap pixmap = QPixmap::fromImage(bitmap);
  // The bitmap may have more pixels than the 200-point label; the ratio of their widths makes the
  // pixmap fill the label exactly, e.g. a 400-pixel bitmap gets ratio 2.
  pixmap.setDevicePixelRatio(static_cast<qreal>(bitmap.width()) / imageView->width());
  imageView->setPixmap(pixmap);
}

std::optional<Color> CBColorMagnifierWindow::centerColor() const {
  // Reads the last bitmap shown, so the picked colour is what the user sees at the lens centre.
  if (displayImage_.isNull() || content_.imageView == nullptr) return std::nullopt;
  return ScreenColorSampler::centerColor(displayImage_);
}

void CBColorMagnifierWindow::pickColor() {
  const auto color = centerColor();
  if (!color) return;
  CBColorMagnifierWindowDelegate* delegate = controller_.pickerDelegate;
  if (delegate == nullptr) return;
  // Written to standard output as well and flushed at once, so it appears even when output is
  // piped.
  std::printf("Picked colour #%s\n", color->hexString().c_str());
  std::fflush(stdout);
  delegate->applyExportColor(*color);
  // close schedules this window's deletion with deleteLater, so the rest of the current event
  // handler still runs on a valid, closing object.
  controller_.close();
}

void CBColorMagnifierWindow::movePointer(int dx, int dy) {
  const QPoint pointer = QCursor::pos();
  // Moving the system pointer lets the following recenter and redraw use the new spot on this
  // window's screen.
  QCursor::setPos(screen(), pointer + QPoint(dx, dy));
  recenterOnPointer();
  updateMagnifiedImage();
}

void CBColorMagnifierWindow::closeWindow() {
  // Several routes lead here (Escape, a pick, deactivation, the application going inactive); the
  // flag makes the teardown run once.
  if (closing_) return;
  closing_ = true;
  key_ = false;
  // Input is released before hiding, so keyboard and mouse return to other windows.
  releaseKeyboard();
  releaseMouse();
  if (cursorHidden_) {
    QGuiApplication::restoreOverrideCursor();
    cursorHidden_ = false;
  }
  hide();
}

void CBColorMagnifierWindow::mouseMoveEvent(QMouseEvent* event) {
  QWidget::mouseMoveEvent(event);
  recenterOnPointer();
  updateMagnifiedImage();
}

void CBColorMagnifierWindow::mouseReleaseEvent(QMouseEvent* event) {
  QWidget::mouseReleaseEvent(event);
  pickColor();
}

void CBColorMagnifierWindow::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  // Space is handled before the closing check: if the pick closed the picker, the key goes no
  // further. Return and Enter reach pickColor through the switch.
  if (key == Qt::Key_Space) pickColor();
  if (closing_) return;
  // Arrows move the pointer 1 point, or 5 with Shift held.
  const int step = (event->modifiers() & Qt::ShiftModifier) ? kShiftStep : kStep;
  switch (key) {
    case Qt::Key_Left:
      movePointer(-step, 0);
      break;
    case Qt::Key_Right:
      movePointer(step, 0);
      break;
    case Qt::Key_Up:
      movePointer(0, -step);
      break;
    case Qt::Key_Down:
      movePointer(0, step);
      break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      pickColor();
      break;
    case Qt::Key_Escape:
      controller_.close();
      break;
    default:
      break;
  }
  VX_LOG("DEBUG", "Key Down: " + std::to_string(event->nativeScanCode()));
}

void CBColorMagnifierWindow::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  // Painted means on screen. A window manager may refuse to activate a window that bypasses
  // it, so the picker takes the keys itself once it can be seen, activated or not.
  if (!key_ && !closing_) {
    // Queued so becomeKeyWindow, which moves and repaints the window and grabs input, runs after
    // this paint finishes; the flags are checked again since activation may already have made it
    // key.
    QMetaObject::invokeMethod(
        this,
        [this] {
          if (!key_ && !closing_) becomeKeyWindow();
        },
        Qt::QueuedConnection);
  }
}

bool CBColorMagnifierWindow::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::WindowActivate:
      if (!key_ && !closing_) becomeKeyWindow();
      break;
    case QEvent::WindowDeactivate:
      // Losing the keys closes the picker (only once it had them).
      if (key_ && !closing_) controller_.close();
      break;
    default:
      break;
  }
  return QWidget::event(event);
}

void CBColorMagnifierWindow::applicationStateChanged(Qt::ApplicationState state) {
  if (state != Qt::ApplicationActive && key_ && !closing_) controller_.close();
}

// --- CBColorMagnifierWindowController ---

CBColorMagnifierWindowController::CBColorMagnifierWindowController(QString platformName)
    : platformName_(platformName.isEmpty() ? QGuiApplication::platformName() : std::move(platformName)) {}

CBColorMagnifierWindowController::~CBColorMagnifierWindowController() {
  // QPointer members are null once their objects are gone (the box and dialog delete themselves on
  // close), so only live ones are deleted here.
  delete window_;
  delete message_;
  delete dialog_;
}

bool CBColorMagnifierWindowController::canReadScreen(const QString& platformName) {
  // Any platform name starting with "wayland" counts as unreadable; every other one, such as
  // "xcb", is assumed readable.
  return !platformName.startsWith(QStringLiteral("wayland"));
}

const char* CBColorMagnifierWindowController::unavailableMessageText() {
  return "The screen colour picker cannot read the screen under Wayland, which does not let "
         "applications read the screen or move the pointer. Choose the colour in the colour "
         "dialog instead.";
}

void CBColorMagnifierWindowController::showWindow() {
  if (!canReadScreen(platformName_)) {
    offerColorDialog();
    return;
  }
  // A visible picker is left as it is; a hidden one is deleted and replaced, so each opening takes
  // a fresh screenshot.
  if (window_ != nullptr && window_->isVisible()) return;
  delete window_;
  // One picture of the main screen, taken before the picker's own window shows.
  QScreen* screen = QGuiApplication::primaryScreen();
  QImage picture;
  QPoint origin;
  if (screen != nullptr) {
    // grabWindow(0) captures the whole screen. With no primary screen the sampler gets a null
    // picture, and updateMagnifiedImage then empties the lens.
    picture = screen->grabWindow(0).toImage();
    origin = screen->geometry().topLeft();
  }
  window_ = new CBColorMagnifierWindow(*this, ScreenColorSampler(picture, origin));
  window_->recenterOnPointer();
  window_->show();
  window_->raise();
  // Activation reaches becomeKeyWindow through event(); where the window manager does not activate
  // the window, its first paint does.
  window_->activateWindow();
  // Follow the pointer at once; the activation that follows grabs the input.
  window_->updateMagnifiedImage();
}

void CBColorMagnifierWindowController::close() {
  if (window_ == nullptr) return;
  CBColorMagnifierWindow* window = window_;
  // window_ is cleared before closeWindow, so a re-entrant call, such as from the deactivation
  // that hiding can cause, finds nothing to close and does not emit closed twice.
  window_ = nullptr;
  window->closeWindow();
  // Deleted later because close is usually reached from inside the window's own event handlers.
  window->deleteLater();
  emit closed();
}

void CBColorMagnifierWindowController::offerColorDialog() {
  // Only one message box at a time: another request brings the existing one forward.
  if (message_ != nullptr) {
    message_->raise();
    return;
  }
  auto* message = new QMessageBox(QMessageBox::Information, QStringLiteral("Pick a Colour"),
                                  QString::fromUtf8(unavailableMessageText()));
  message->setAttribute(Qt::WA_DeleteOnClose);
  QPushButton* choose = message->addButton(QStringLiteral("Choose..."), QMessageBox::AcceptRole);
  message->addButton(QMessageBox::Cancel);
  message->setDefaultButton(choose);
  message_ = message;
  connect(message, &QMessageBox::buttonClicked, this, [this, choose](QAbstractButton* button) {
    // Cancel, or any button but Choose, ends the picker with no colour.
    if (button != choose) {
      emit closed();
      return;
    }
    // Each colorSelected passes the chosen colour to the delegate; closing the dialog, with or
    // without a choice, emits closed.
    auto* dialog = new QColorDialog(Qt::black);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog_ = dialog;
    connect(dialog, &QColorDialog::colorSelected, this, [this](const QColor& chosen) {
      if (pickerDelegate != nullptr) {
        pickerDelegate->applyExportColor(Color::rgb(chosen.redF(), chosen.greenF(), chosen.blueF(), chosen.alphaF()));
      }
    });
    connect(dialog, &QColorDialog::finished, this, [this] { emit closed(); });
    dialog->open();
  });
  message->open();
}

}  // namespace Vexelworks
