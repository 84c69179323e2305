// Actions travelling the responder chain.
#include "app/qt/ActionRouter.h"

#include "app/qt/ViewController.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace Vexelworks;

namespace {

// Logs "name:action" for each action it is given. The handler captures this to read name_, so the
// responder must outlive every action sent to it.
class NamedResponder : public Responder {
 public:
  NamedResponder(std::string name, std::vector<std::string>* log, std::vector<std::string> actions)
      : name_(std::move(name)) {
    for (const auto& action : actions) {
      setActionHandler(action, [this, log, action](QObject*) { log->push_back(name_ + ":" + action); });
    }
  }

 private:
  std::string name_;
};

// A widget that is itself a responder, logging "widget:action", so the chain can begin at the
// widget that has focus.
class ResponderWidget : public QWidget, public Responder {
 public:
  ResponderWidget(std::vector<std::string>* log, std::vector<std::string> actions, QWidget* parent = nullptr)
      : QWidget(parent) {
    for (const auto& action : actions) {
      setActionHandler(action, [log, action](QObject*) { log->push_back("widget:" + action); });
    }
  }
};

}  // namespace

TEST(ActionRouter, TriesTheWidgetItsParentsTheirControllersTheWindowControllerThenTheDelegate) {
  std::vector<std::string> log;
  class MainWindowController : public WindowController {
   public:
    MainWindowController(QWidget* window, std::vector<std::string>* log) : WindowController(window) {
      for (std::string action : {"zoomIn:", "shared:"}) {
        setActionHandler(action, [log, action](QObject*) { log->push_back("window:" + action); });
      }
    }
  };
  // The chain is focused widget, then content with its attached controller, then the window with
  // its controller, then the delegate; shared: is answered at two levels to show the nearest wins.
  auto* window = new QWidget;
  MainWindowController windowController(window, &log);

  auto* content = new QWidget(window);
  NamedResponder contentController("controller", &log, {"closeIconDetail:", "shared:"});
  contentController.attachToWidget(content);
  auto* focused = new ResponderWidget(&log, {"copy:"}, content);

  NamedResponder delegate("delegate", &log, {"showPreferences:", "shared:", "copy:"});
  // The delegate is process-wide, so it is reset to nullptr at the end to keep later tests from
  // reaching a destroyed responder.
  ActionRouter::setApplicationDelegate(&delegate);

  struct Case {
    const char* action;
    const char* expected;  // nullptr: nobody answers
  };
  const Case cases[] = {
      {"copy:", "widget:copy:"},                            // the focused widget first
      {"closeIconDetail:", "controller:closeIconDetail:"},  // then the controller of a parent
      {"shared:", "controller:shared:"},                    // the nearest answer wins
      {"zoomIn:", "window:zoomIn:"},                        // then the window's responder
      {"showPreferences:", "delegate:showPreferences:"},    // then the application delegate
      {"noSuchAction:", nullptr},
  };
  for (const auto& c : cases) {
    log.clear();
    // With no explicit target the search starts at focused and walks outward.
    const bool sent = ActionRouter::sendAction(c.action, nullptr, nullptr, focused);
    if (c.expected == nullptr) {
      EXPECT_FALSE(sent) << c.action;
      EXPECT_TRUE(log.empty()) << c.action;
    } else {
      EXPECT_TRUE(sent) << c.action;
      EXPECT_EQ(log, std::vector<std::string>{c.expected}) << c.action;
    }
  }

  // With an explicit target only that target is asked.
  log.clear();
  EXPECT_TRUE(ActionRouter::sendAction("shared:", &delegate, nullptr, focused));
  EXPECT_EQ(log, std::vector<std::string>{"delegate:shared:"});
  // An explicit target that does not handle the action makes the send fail; the chain is not tried
  // as a fallback.
  EXPECT_FALSE(ActionRouter::sendAction("zoomIn:", &delegate, nullptr, focused));

  // A responder that goes away leaves the chain.
  delete focused;
  log.clear();
  EXPECT_TRUE(ActionRouter::sendAction("copy:", nullptr, nullptr, content));
  EXPECT_EQ(log, std::vector<std::string>{"delegate:copy:"});
  ActionRouter::setApplicationDelegate(nullptr);
}

TEST(ActionRouter, AViewControllerTakesActionsSentFromInsideItsView) {
  std::vector<std::string> log;
  class Controller : public ViewController {
   public:
    explicit Controller(std::vector<std::string>* log) {
      setActionHandler("copy:", [log](QObject*) { log->push_back("controller:copy:"); });
    }
  } controller(&log);
  // Any widget created inside the controller's view leads to the controller, even though the
  // button is not a responder itself.
  auto* button = new QWidget(controller.view());
  EXPECT_EQ(ActionRouter::targetForAction("copy:", button), &controller);
  EXPECT_TRUE(ActionRouter::sendAction("copy:", nullptr, nullptr, button));
  EXPECT_EQ(log, std::vector<std::string>{"controller:copy:"});
}

TEST(ActionRouter, AMenuItemSendsItsActionAlongTheChainFromTheFocusedWidget) {
  std::vector<std::string> log;
  NamedResponder delegate("delegate", &log, {"logOut:"});
  ActionRouter::setApplicationDelegate(&delegate);
  QMenu menu;
  QAction* logOut = menu.addAction("Log Out");
  QAction* unknown = menu.addAction("Unknown");
  ActionRouter::bind(logOut, "logOut:");
  ActionRouter::bind(unknown, "nobodyAnswers:");
  // Emitting aboutToShow by hand makes each bound item enable itself only if some responder along
  // the chain answers its action.
  emit menu.aboutToShow();
  EXPECT_TRUE(logOut->isEnabled());
  EXPECT_FALSE(unknown->isEnabled());
  logOut->trigger();
  EXPECT_EQ(log, std::vector<std::string>{"delegate:logOut:"});
  ActionRouter::setApplicationDelegate(nullptr);
}
