/*
 * An event filter on the application object that feeds the analytics code. The Show event of a
 * widget that is a view controller's own view becomes a page view named by the controller's
 * demangled class. Each real change of the application's active state goes to the delegate
 * forwarder as become-active or will-resign-active. install() reuses the existing filter while it
 * belongs to the current application.
 */
#include "app/shell/MSAnalyticsQtHooks.h"

#include "app/qt/Responder.h"
#include "app/qt/ViewController.h"
#include "telemetry/ZerEvuzev/Core/MSDelegateForwarder.h"
#include "telemetry/ZerEvuzevAnalytics/MSAnalyticsCategory.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QtGui/qevent.h>
#include <QPointer>
#include <QWidget>

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

MSAnalyticsQtHooks::MSAnalyticsQtHooks(QObject* application) : QObject(application) {
  // The starting state is read here so that later state events compare against it; an event that
  // repeats the state sends nothing.
  active_ = QGuiApplication::applicationState() == Qt::ApplicationActive;
  // On the application object, the filter sees the events of every object, which is how widget
  // Show events reach it.
  application->installEventFilter(this);
}

MSAnalyticsQtHooks* MSAnalyticsQtHooks::install() {
  static QPointer<MSAnalyticsQtHooks> hooks;
  QCoreApplication* application = QCoreApplication::instance();
  if (application == nullptr) return nullptr;
  // The QPointer turns null when the hooks die with their application, so a new application gets
  // new hooks.
  if (hooks == nullptr || hooks->parent() != application) hooks = new MSAnalyticsQtHooks(application);
  return hooks;
}

std::string MSAnalyticsQtHooks::classNameOf(const QObject& object) {
  const char* mangled = typeid(object).name();
  int status = 0;
  // __cxa_demangle allocates with malloc, so free releases the result; on failure status is
  // non-zero and the mangled name is returned.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

bool MSAnalyticsQtHooks::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Show && watched->isWidgetType()) {
    auto* view = static_cast<QWidget*>(watched);
    // Only a view controller's own view stands for the controller appearing.
    if (auto* controller = dynamic_cast<Vexelworks::ViewController*>(Vexelworks::Responder::attachedTo(view));
        controller != nullptr && controller->isViewLoaded() && controller->view() == view) {
      MSAnalyticsCategory::viewWillAppear(classNameOf(*controller));
    }
  } else if (event->type() == QEvent::ApplicationStateChange && watched == QCoreApplication::instance()) {
    const bool active = static_cast<QApplicationStateChangeEvent*>(event)->applicationState() == Qt::ApplicationActive;
    if (active != active_) {
      active_ = active;
      auto forwarder = MSAppDelegateForwarder::sharedInstance();
      if (active) {
        forwarder->applicationDidBecomeActive();
      } else {
        forwarder->applicationWillResignActive();
      }
    }
  }
  // Nothing is consumed: the base filter returns false, so every event still reaches its receiver.
  return QObject::eventFilter(watched, event);
}
