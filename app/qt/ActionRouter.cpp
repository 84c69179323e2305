#include "app/qt/ActionRouter.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QWidget>

namespace Vexelworks {

namespace {

// Where a bound menu item keeps the name of the action it sends, so menus can find items by action.
constexpr const char* kBoundActionProperty = "vxAction";

Responder*& delegateSlot() {
  static Responder* delegate = nullptr;
  return delegate;
}

bool isMenuWidget(const QWidget* widget) {
  return qobject_cast<const QMenuBar*>(widget) != nullptr || qobject_cast<const QMenu*>(widget) != nullptr;
}

// The last widget outside the menus that had the keyboard. A menu bar that a closed menu left in
// keyboard mode holds the focus itself; the actions its menus offer are still meant for the
// view the user was working in.
QPointer<QWidget>& lastWorkFocus() {
  static QPointer<QWidget> widget;
  return widget;
}

void trackWorkFocus() {
  static QPointer<QCoreApplication> trackedApplication;
  if (qApp == nullptr || trackedApplication == qApp) return;
  trackedApplication = qApp;
  if (QWidget* focus = QApplication::focusWidget(); focus != nullptr && !isMenuWidget(focus)) lastWorkFocus() = focus;
  QObject::connect(qApp, &QApplication::focusChanged, qApp, [](QWidget*, QWidget* now) {
    if (now != nullptr && !isMenuWidget(now)) lastWorkFocus() = now;
  });
}

QWidget* chainStart(QWidget* start) {
  if (start != nullptr) return start;
  trackWorkFocus();
  if (QWidget* focus = QApplication::focusWidget()) {
    if (!isMenuWidget(focus)) return focus;
    QWidget* work = lastWorkFocus();
    if (work != nullptr && work->window() == focus->window() && work->isVisible()) return work;
    return focus->window();
  }
  return QApplication::activeWindow();
}

}  // namespace

void ActionRouter::setApplicationDelegate(Responder* delegate) { delegateSlot() = delegate; }

Responder* ActionRouter::applicationDelegate() { return delegateSlot(); }

Responder* ActionRouter::targetForAction(const std::string& action, QWidget* start) {
  for (QWidget* widget = chainStart(start); widget != nullptr; widget = widget->parentWidget()) {
    if (auto* self = dynamic_cast<Responder*>(widget); self != nullptr && self->respondsToAction(action)) {
      return self;
    }
    if (Responder* attached = Responder::attachedTo(widget);
        attached != nullptr && attached->respondsToAction(action)) {
      return attached;
    }
  }
  Responder* delegate = delegateSlot();
  if (delegate != nullptr && delegate->respondsToAction(action)) return delegate;
  return nullptr;
}

bool ActionRouter::sendAction(const std::string& action, Responder* target, QObject* sender, QWidget* start) {
  if (target != nullptr) return target->performAction(action, sender);
  Responder* responder = targetForAction(action, start);
  return responder != nullptr && responder->performAction(action, sender);
}

void ActionRouter::bind(QAction* qaction, const std::string& action) {
  trackWorkFocus();
  qaction->setProperty(kBoundActionProperty, QString::fromStdString(action));
  QObject::connect(qaction, &QAction::triggered, qaction, [qaction, action] { sendAction(action, nullptr, qaction); });
  // Validation happens when a menu holding the action is about to show.
  for (QObject* owner : qaction->associatedObjects()) {
    if (auto* menu = qobject_cast<QMenu*>(owner)) {
      QObject::connect(menu, &QMenu::aboutToShow, qaction,
                       [qaction, action] { qaction->setEnabled(targetForAction(action) != nullptr); });
    }
  }
}

std::string ActionRouter::boundAction(const QAction* qaction) {
  return qaction->property(kBoundActionProperty).toString().toStdString();
}

}  // namespace Vexelworks
