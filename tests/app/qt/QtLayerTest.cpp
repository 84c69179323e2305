// The Qt layer: the main queue on the event loop, lazy view loading, interfaces by name, and
// actions travelling the responder chain.
#include "app/qt/ActionRouter.h"
#include "app/qt/InterfaceRegistry.h"
#include "app/qt/ViewController.h"
#include "platform/foundation/DispatchQueue.h"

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

using namespace vx;

namespace {

// Runs the Qt event loop until `done` holds or five seconds pass.
bool spinUntil(const std::function<bool()>& done) {
  // The predicate is checked before each pump, so a condition that already holds returns at once
  // without processing any events.
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < 5000) {
    // Each turn processes events for at most 20 ms, so the five-second limit can be overrun by
    // about one slice plus the time the queued events take.
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  // The predicate is checked again instead of returning true, so a timeout reports false, and a
  // condition that became true on the last turn still counts as success.
  return done();
}

}  // namespace

// Eight threads post 200 blocks each, 1600 in all. The test checks that every block ran on the GUI
// thread and that each thread's blocks ran in the order that thread posted them. Interleaving
// between threads is not checked.
TEST(QtMainQueue, BlocksPostedFromManyThreadsRunOnTheGuiThreadInOrderPerThread) {
  constexpr int kThreads = 8;
  constexpr int kBlocks = 200;
  std::atomic<int> ran{0};
  std::atomic<int> offMain{0};
  std::vector<std::vector<int>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop variable changes. The rest is captured by reference, which
    // holds because every thread is joined before these locals go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBlocks; ++i) {
        // t and i are copied because the block runs later on the main thread, after the posting
        // loop has moved on. The referenced counters and vectors outlive the spin that drains the
        // blocks.
        DispatchQueue::main()->async([&, t, i] {
          if (!DispatchQueue::isMainThread()) ++offMain;
          seen[static_cast<std::size_t>(t)].push_back(i);  // main thread only: no lock needed
          ++ran;
        });
      }
    });
  }
  // After the joins, all 1600 blocks are queued. None of them can run until this thread, the GUI
  // thread, processes events in spinUntil.
  for (auto& thread : threads) thread.join();
  // The count must reach exactly 8 × 200 = 1600. A lost block leaves it short, and an extra one
  // pushes it past 1600; in both cases the spin times out.
  ASSERT_TRUE(spinUntil([&] { return ran.load() == kThreads * kBlocks; }));
  EXPECT_EQ(offMain.load(), 0);
  for (const auto& order : seen) {
    // This is an assertion so that the index loop below never reads past the end of a shorter
    // vector.
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kBlocks));
    for (int i = 0; i < kBlocks; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  }
}

TEST(QtMainQueue, PostingFromTheGuiThreadReturnsAtOnceAndRunsOnTheNextTurn) {
  bool ran = false;
  // The caller is already on the main thread, yet async must queue the block instead of running it
  // inline. ran stays false until the loop turns.
  DispatchQueue::main()->async([&] { ran = true; });
  EXPECT_FALSE(ran);  // not run inline
  ASSERT_TRUE(spinUntil([&] { return ran; }));
}

// The test only checks that a block posted from inside a running block still runs. It does not
// check which turn runs it.
TEST(QtMainQueue, ABlockPostedWhileDrainingRunsOnALaterTurn) {
  int stage = 0;
  DispatchQueue::main()->async([&] {
    stage = 1;
    // This is posted while the outer block is being drained. If it were dropped, stage would stay
    // 1 and spinUntil would time out after five seconds.
    DispatchQueue::main()->async([&] { stage = 2; });
  });
  ASSERT_TRUE(spinUntil([&] { return stage == 2; }));
}

// --- view controllers and interfaces ---

namespace {

// Counts loadView and viewDidLoad calls and records every key code it is given, so the tests can
// check lazy loading and key routing.
class CountingController : public ViewController {
 public:
  using ViewController::ViewController;
  int loads = 0;
  int didLoads = 0;
  QLabel* titleLabel = nullptr;  // an outlet the interface connects
  std::vector<int> keys;

  // Every key is recorded, but only Return is reported as handled. The routing test expects both
  // Return and A to be recorded whatever this returns.
  bool keyDown(QKeyEvent* event) override {
    keys.push_back(event->key());
    return event->key() == Qt::Key_Return;
  }

 protected:
  void loadView() override {
    ++loads;
    // The base builds the view here. When the controller was given an interface name, the view
    // comes from the registry.
    ViewController::loadView();
  }
  // The tests expect exactly one call after the first view(), including after the view is swapped
  // out of a window and back.
  void viewDidLoad() override { ++didLoads; }
};

// Appends its name when awakeFromNib runs, so the test can see the order in which built widgets
// are woken.
class AwakeLabel : public QLabel, public AwakeFromNib {
 public:
  explicit AwakeLabel(std::vector<std::string>* log, std::string name, QWidget* parent = nullptr)
      : QLabel(parent), log_(log), name_(std::move(name)) {}
  void awakeFromNib() override { log_->push_back(name_); }

 private:
  // Not owned; the vector must outlive the label.
  std::vector<std::string>* log_;
  std::string name_;
};

// The interface root in the registry test; it logs "root" when it is woken.
class AwakeWidget : public QWidget, public AwakeFromNib {
 public:
  explicit AwakeWidget(std::vector<std::string>* log) : log_(log) {}
  void awakeFromNib() override { log_->push_back("root"); }

 private:
  std::vector<std::string>* log_;
};

}  // namespace

TEST(ViewController, LoadsItsViewOnFirstUseOnceAndThenRunsViewDidLoad) {
  CountingController controller;
  EXPECT_FALSE(controller.isViewLoaded());
  EXPECT_EQ(controller.loads, 0);
  QWidget* view = controller.view();
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(controller.isViewLoaded());
  // The second call must return the cached widget without loading again, so loads stays at 1.
  EXPECT_EQ(controller.view(), view);
  EXPECT_EQ(controller.loads, 1);
  EXPECT_EQ(controller.didLoads, 1);
}

TEST(InterfaceRegistry, BuildsByNameConnectsOutletsAndWakesChildrenBeforeTheRoot) {
  std::vector<std::string> log;
  // The factory receives the owner so that it can connect outlets. It runs when view() is first
  // called, not when it is registered.
  InterfaceRegistry::shared().registerInterface("TestPanel", [&log](QObject* owner) -> QWidget* {
    auto* root = new AwakeWidget(&log);
    auto* layout = new QVBoxLayout(root);
    auto* title = new AwakeLabel(&log, "title", root);
    layout->addWidget(title);
    // dynamic_cast yields nullptr for a null owner or an owner of another type, so the factory
    // still builds the widgets and just skips the outlet.
    if (auto* controller = dynamic_cast<CountingController*>(owner)) controller->titleLabel = title;
    return root;
  });
  CountingController controller("TestPanel");
  EXPECT_TRUE(log.empty());  // nothing built before the view is asked for
  QWidget* view = controller.view();
  ASSERT_NE(view, nullptr);
  ASSERT_NE(controller.titleLabel, nullptr);
  // The title was created as a child of root, and root is what view() returns.
  EXPECT_EQ(controller.titleLabel->parentWidget(), view);
  // The child label is woken before the root, even though the root was created first.
  EXPECT_EQ(log, (std::vector<std::string>{"title", "root"}));
  EXPECT_EQ(controller.didLoads, 1);

  // instantiate returns nullptr for an unknown name, while a controller's view() with such a name
  // ends the program (next test).
  EXPECT_EQ(InterfaceRegistry::shared().instantiate("NoSuchInterface"), nullptr);
  // The registry is shared across the process, so the name is removed for later tests.
  InterfaceRegistry::shared().unregisterInterface("TestPanel");
}

// EXPECT_DEATH runs the block in a child process, and its output must contain the unregistered
// name.
TEST(ViewControllerDeathTest, AMissingInterfaceStopsTheProgram) {
  EXPECT_DEATH(
      {
        CountingController controller("NotRegisteredAnywhere");
        controller.view();
      },
      "NotRegisteredAnywhere");
}

TEST(ViewController, KeysNoChildTakesReachTheControllerOfTheView) {
  CountingController controller;
  QWidget* view = controller.view();
  // This plain child does not take keys, so the events it leaves pass on to the view and from
  // there to the controller's keyDown.
  auto* child = new QWidget(view);
  // keyClick delivers a press and a release straight to the widget, so neither focus nor a shown
  // window is needed.
  QTest::keyClick(child, Qt::Key_Return);
  QTest::keyClick(child, Qt::Key_A);
  EXPECT_EQ(controller.keys, (std::vector<int>{Qt::Key_Return, Qt::Key_A}));
}

// --- responder chain ---

namespace {

class NamedResponder : public Responder {
 public:
  NamedResponder(std::string name, std::vector<std::string>* log, std::vector<std::string> actions)
      : name_(std::move(name)) {
    for (const auto& action : actions) {
      // The handler captures this to read name_, so the responder must outlive any send that
      // reaches it. action is copied into each lambda.
      setActionHandler(action, [this, log, action](QObject*) { log->push_back(name_ + ":" + action); });
    }
  }

 private:
  std::string name_;
};

// A widget that is its own responder, so it can stand first in the chain.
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
      // Each action is copied into its own std::string, so each lambda owns its name.
      for (std::string action : {"zoomIn:", "shared:"}) {
        setActionHandler(action, [log, action](QObject*) { log->push_back("window:" + action); });
      }
    }
  };
  auto* window = new QWidget;
  MainWindowController windowController(window, &log);

  auto* content = new QWidget(window);
  NamedResponder contentController("controller", &log, {"closeIconDetail:", "shared:"});
  // Attaching ties the responder to content, so actions sent from content or its children can
  // reach it.
  contentController.attachToWidget(content);
  // The chain from focused runs: focused, the controller attached to content, the controller of
  // window, then the delegate.
  auto* focused = new ResponderWidget(&log, {"copy:"}, content);

  NamedResponder delegate("delegate", &log, {"showPreferences:", "shared:", "copy:"});
  // This is a process-wide setting. It is set back to nullptr at the end so that later sends do
  // not reach this stack object after it is gone.
  ActionRouter::setApplicationDelegate(&delegate);

  struct Case {
    const char* action;
    const char* expected;  // nullptr: nobody answers
  };
  // For example, "shared:" is answered by the content controller, the window controller and the
  // delegate. The content controller is nearest, so only "controller:shared:" is logged.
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
    const bool sent = ActionRouter::sendAction(c.action, nullptr, nullptr, focused);
    if (c.expected == nullptr) {
      EXPECT_FALSE(sent) << c.action;
      EXPECT_TRUE(log.empty()) << c.action;
    } else {
      EXPECT_TRUE(sent) << c.action;
      // Exactly one entry is logged: only the first responder that answers runs its handler.
      EXPECT_EQ(log, std::vector<std::string>{c.expected}) << c.action;
    }
  }

  // With an explicit target only that target is asked.
  log.clear();
  EXPECT_TRUE(ActionRouter::sendAction("shared:", &delegate, nullptr, focused));
  EXPECT_EQ(log, std::vector<std::string>{"delegate:shared:"});
  // The delegate has no zoomIn: handler, and with an explicit target the window controller that
  // does have one is not asked.
  EXPECT_FALSE(ActionRouter::sendAction("zoomIn:", &delegate, nullptr, focused));

  // A responder that goes away leaves the chain.
  delete focused;
  log.clear();
  // focused no longer exists, so sending from content: its controller and the window controller
  // lack copy:, and the delegate answers.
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
  // view() builds the controller's view, and button sits inside it.
  auto* button = new QWidget(controller.view());
  // From a widget inside the view, the lookup finds the controller that owns the view.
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
  // Emitting aboutToShow by hand runs the same enable pass that showing the menu would, without a
  // visible menu.
  emit menu.aboutToShow();
  EXPECT_TRUE(logOut->isEnabled());
  // Nothing in the chain answers "nobodyAnswers:", so the item is disabled.
  EXPECT_FALSE(unknown->isEnabled());
  logOut->trigger();
  EXPECT_EQ(log, std::vector<std::string>{"delegate:logOut:"});
  ActionRouter::setApplicationDelegate(nullptr);
}

TEST(WindowController, SwappingContentKeepsTheOldControllersViewForLater) {
  WindowController controller(new QWidget);
  CountingController first;
  CountingController second;
  controller.setContentViewController(&first);
  // Setting a content controller loads its view and places it in the window.
  EXPECT_EQ(first.view()->parentWidget(), controller.window());
  controller.setContentViewController(&second);
  EXPECT_EQ(controller.contentViewController(), &second);
  EXPECT_EQ(second.view()->parentWidget(), controller.window());
  EXPECT_EQ(first.view()->parentWidget(), nullptr);  // still alive, owned by its controller
  EXPECT_EQ(first.didLoads, 1);
  controller.setContentViewController(&first);
  EXPECT_EQ(first.view()->parentWidget(), controller.window());
  // Putting first back reuses its existing view, so viewDidLoad does not run again.
  EXPECT_EQ(first.didLoads, 1);
}

TEST(WindowController, LoadsItsWindowFromAnInterfaceByName) {
  InterfaceRegistry::shared().registerInterface("MainWindow", [](QObject*) {
    auto* window = new QWidget;
    window->setObjectName("main");
    return window;
  });
  WindowController controller;
  // The window is built by the registered factory.
  controller.loadWindow("MainWindow");
  ASSERT_NE(controller.window(), nullptr);
  EXPECT_EQ(controller.window()->objectName(), "main");
  // attachedTo maps the window back to its controller, which is how the chain reaches the window
  // controller.
  EXPECT_EQ(Responder::attachedTo(controller.window()), &controller);
  InterfaceRegistry::shared().unregisterInterface("MainWindow");
}
