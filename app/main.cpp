// The program's entry point. A launch carrying "vexelworks://" URLs while the application
// already runs hands them to the running instance and exits; otherwise this process becomes the
// running instance, its own URLs wait as get-URL events for the URL handler, and the application
// delegate runs the start-up sequence inside the Qt event loop. Until the first window is shown the
// main thread does only what that window needs: the crash engine prepares the loaded libraries'
// symbol tables on a worker of its own, and the icon theme files and the desktop entry are
// written on another thread once the window is up (which then removes the export folders of
// instances that were killed or crashed). SIGTERM, SIGINT and SIGHUP quit as the Quit command
// does, once: more of them during the quit change nothing. A quit ends the background work
// before the libraries' exit handlers run.
#include "app/qt/MainQueue.h"
#include "app/qt/QuitSignals.h"
#include "app/service/export/Pasteboard.h"
#include "app/service/auth/URLHandler.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/ApplicationIcon.h"
#include "app/shell/MainWindowController.h"
#include "app/shell/SearchViewController.h"
#include "crash-engine/Reporter.h"
#include "platform/desktop/GetURLEvents.h"
#include "platform/foundation/BackgroundWork.h"
#include "platform/foundation/UserDefaults.h"
#include "reporting/error-client/PloverClient.h"
#include "telemetry/ZerEvuzev/Core/MSZerEvuzev.h"
#include "telemetry/ZerEvuzevAnalytics/MSAnalytics.h"
#include "telemetry/ZerEvuzevCrashes/MSCrashes.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>

#include <iostream>
#include <thread>

namespace {

// With this variable set, the program prints kSearchViewPaintedMarker on standard output once,
// when the search view first paints; start-up benchmarks wait for that line. Off by default.
constexpr const char* kStartupMarkerVariable = "VX_STARTUP_MARKER";
constexpr const char* kSearchViewPaintedMarker = "vexelworks: search view painted";

// Forwards the application-level events the delegate answers.
class ApplicationEvents : public QObject {
 public:
  explicit ApplicationEvents(Vexelworks::AppDelegate& delegate)
      : delegate_(delegate), reportFirstPaint_(qEnvironmentVariableIsSet(kStartupMarkerVariable)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == qApp && event->type() == QEvent::ApplicationActivate) {
      delegate_.applicationDidBecomeActive();
    }
    if (reportFirstPaint_ && event->type() == QEvent::Paint && isSearchView(watched)) {
      reportFirstPaint_ = false;
      std::cout << kSearchViewPaintedMarker << std::endl;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  bool isSearchView(QObject* object) const {
    const Vexelworks::MainWindowController* window = delegate_.mainWindowController();
    Vexelworks::SearchViewController* search = window != nullptr ? window->searchViewController() : nullptr;
    return search != nullptr && search->isViewLoaded() && object == search->view();
  }

  Vexelworks::AppDelegate& delegate_;
  bool reportFirstPaint_;
};

// Installs the application icon into the user's icon theme and the desktop entry that names it
// (the URL scheme's handler): what the desktop shows of the program, which the first window does
// not wait for. Both leave unchanged files alone.
void installDesktopIntegration() {
  if (auto installed = Vexelworks::installURLSchemeHandler(Vexelworks::installApplicationIcon().value_or(""));
      !installed.ok()) {
    std::cerr << "Could not register the vexelworks: URL scheme: " << installed.error().description << std::endl;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // SIGTERM, SIGINT and SIGHUP quit as the Quit command does, so that what a quit does (settings
  // written, export folder removed, telemetry and error reporting stopped) happens for them too;
  // caught from the first moment, they wait for the event loop. The handlers are never taken
  // down: one of these signals during the quit, up to the last exit handler (which removes the
  // export folder), changes nothing.
  static Vexelworks::QuitSignals* const quitSignals = Vexelworks::QuitSignals::install().release();
  if (!quitSignals) std::cerr << "Termination signals will end Vexelworks without its quit" << std::endl;
  // Before the telemetry start makes the crash engine's image list.
  hxcrash_shared_image_list_prepare_in_background();
  // Before any window: a second launch must not flash one.
  auto handOff = Vexelworks::handOffLaunchURLs(argc, argv);
  if (handOff.ok() && handOff.value().outcome == vx::URLHandOff::Outcome::handedOff) return 0;
  if (!handOff.ok()) {
    // The running instance did not take the URLs: this one runs on its own with them.
    std::cerr << "Could not reach the running Vexelworks: " << handOff.error().description << std::endl;
    for (std::string& url : vx::urlArguments(argc, argv, {Vexelworks::kURLScheme})) {
      vx::GetURLEventManager::shared().postGetURLEvent(std::move(url));
    }
  }

  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Vexelworks"));
  QApplication::setQuitOnLastWindowClosed(true);
  Vexelworks::QtMainQueue mainQueue;

  QApplication::setWindowIcon(Vexelworks::applicationIcon());

  Vexelworks::AppDelegate::registerInterfaces();
  std::shared_ptr<Vexelworks::AppDelegate> delegate = Vexelworks::AppDelegate::make();
  ApplicationEvents events(*delegate);
  application.installEventFilter(&events);
  // Signals that came since the start are taken now, once the event loop runs.
  if (quitSignals) quitSignals->setQuit([&delegate](int) { delegate->quitApp(nullptr); });
  std::thread desktopIntegration;
  QTimer::singleShot(0, &application, [&delegate, &desktopIntegration] {
    delegate->applicationDidFinishLaunching();
    desktopIntegration = std::thread([] {
      installDesktopIntegration();
      // Export folders of instances that were killed or crashed; never a live one's.
      Vexelworks::removeAbandonedExportFolders();
    });
  });

  const int status = QApplication::exec();
  if (quitSignals) quitSignals->setQuit(nullptr);
  if (desktopIntegration.joinable()) desktopIntegration.join();
  delegate->applicationWillTerminate();
  application.removeEventFilter(&events);
  // The telemetry pipeline goes first, while the process-wide tables its journal uses still
  // exist (they are torn down with the other statics after main returns). Its logs are on disk.
  MSZerEvuzev::resetSharedInstance();
  MSCrashes::resetSharedInstance();
  MSAnalytics::resetSharedInstance();
  // Then the error-reporting client, here rather than among the statics torn down after main,
  // whose order nothing sets; what it has not sent stays on disk for the next launch.
  PloverClient::setSharedClient(nullptr);
  // The crash engine's worker may still be preparing libraries (opening and closing each): it
  // ends before the exit runs their destructors, which, racing it, could abort the process.
  hxcrash_shared_image_list_stop_preparing();
  // Settings still waiting to be written behind go to disk before the process ends.
  vx::UserDefaults::synchronizeAll();
  // Last, the queues' work ends: nothing may still hash, sign or write while the exit handlers
  // of OpenSSL and the other libraries free what it uses.
  vx::endBackgroundWork();
  return status;
}
