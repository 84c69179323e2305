// The fixture of the tests that drive the whole application on a real X server: one launch per
// process (the action-handler list lives as long as the process) against a local service of its
// own, and what the tests look at in it.
#pragma once

#include "app/service/ServiceConfig.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/ConnectViewController.h"
#include "app/shell/MainWindowController.h"
#include "app/shell/SearchViewController.h"
#include "telemetry/ZerEvuzev/Core/MSZerEvuzev.h"
#include "telemetry/ZerEvuzevAnalytics/MSAnalytics.h"
#include "telemetry/ZerEvuzevCrashes/MSCrashes.h"
#include "tools/devservice/DevService.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QString>
#include <QWidget>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace Vexelworks::test {

// What every launch holds; a test's own launch type may hold more.
struct AppLaunch {
  vx::devservice::DevService service;
  std::shared_ptr<AppDelegate> delegate;
};

template <class Launch = AppLaunch>
class AppLaunchFixture : public ::testing::Test {
 protected:
  // Once per process: starts the service, points the application at it, runs `beforeLaunch`
  // (the token, settings and the like the launch should find) and launches.
  static void launchOnce(const std::function<void()>& beforeLaunch) {
    if (launch != nullptr) return;
    launch = new Launch;
    ASSERT_TRUE(launch->service.start().ok());
    setAPIBaseURL(vx::URL::parse(launch->service.url("")));
    setWebBaseURL(vx::URL::parse(launch->service.url("")));
    beforeLaunch();
    if (HasFatalFailure()) return;
    AppDelegate::registerInterfaces();
    launch->delegate = AppDelegate::make();
    launch->delegate->applicationDidFinishLaunching();
  }

  // The telemetry pipeline ends before the statics it relies on, as the program's main ends it.
  // The service stops too: the launch is never destroyed, and a request the application still
  // sends must not be parsed while the exit destroys the server library's statics.
  static void TearDownTestSuite() {
    MSZerEvuzev::resetSharedInstance();
    MSCrashes::resetSharedInstance();
    MSAnalytics::resetSharedInstance();
    if (launch != nullptr) launch->service.stop();
  }

  AppDelegate& delegate() { return *launch->delegate; }
  vx::devservice::DevService& service() { return launch->service; }
  MainWindowController& window() { return *delegate().mainWindowController(); }
  SearchViewController& search() { return *window().searchViewController(); }
  QWidget* current() { return window().currentContentView(); }
  bool connectShown() {
    return window().connectViewController() != nullptr && current() == window().connectViewController()->view();
  }
  bool searchShown() {
    return window().searchViewController() != nullptr && current() == window().searchViewController()->view();
  }
  QMenu* menuTitled(const QString& title) {
    for (QAction* top : delegate().mainMenu()->actions()) {
      if (top->text() == title) return top->menu();
    }
    return nullptr;
  }

  static inline Launch* launch = nullptr;
};

}  // namespace Vexelworks::test
