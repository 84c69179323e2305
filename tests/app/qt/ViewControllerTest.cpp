// Lazy view loading, interfaces built by name for their controllers, and window controllers.
#include "app/qt/ViewController.h"

#include "app/qt/InterfaceRegistry.h"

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

// Counts loadView and viewDidLoad calls and records key codes, so the tests can check lazy loading
// and key routing.
class CountingController : public ViewController {
 public:
  using ViewController::ViewController;
  int loads = 0;
  int didLoads = 0;
  QLabel* titleLabel = nullptr;  // an outlet the interface connects
  std::vector<int> keys;

  // Records every key but reports only Return as handled; the test expects both keys to be
  // recorded anyway.
  bool keyDown(QKeyEvent* event) override {
    keys.push_back(event->key());
    return event->key() == Qt::Key_Return;
  }

 protected:
  void loadView() override {
    ++loads;
    // The base builds the view here, from the registry when an interface name was given.
    ViewController::loadView();
  }
  void viewDidLoad() override { ++didLoads; }
};

// Logs its name when woken, so the test can see the order in which widgets are woken.
class AwakeLabel : public QLabel, public AwakeFromNib {
 public:
  explicit AwakeLabel(std::vector<std::string>* log, std::string name, QWidget* parent = nullptr)
      : QLabel(parent), log_(log), name_(std::move(name)) {}
  void awakeFromNib() override { log_->push_back(name_); }

 private:
  std::vector<std::string>* log_;
  std::string name_;
};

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
  // A second call returns the cached view without loading again.
  EXPECT_EQ(controller.view(), view);
  EXPECT_EQ(controller.loads, 1);
  EXPECT_EQ(controller.didLoads, 1);
}

TEST(InterfaceRegistry, BuildsByNameConnectsOutletsAndWakesChildrenBeforeTheRoot) {
  std::vector<std::string> log;
  // The factory runs at view() time and receives the owner so that it can connect outlets.
  InterfaceRegistry::shared().registerInterface("TestPanel", [&log](QObject* owner) -> QWidget* {
    auto* root = new AwakeWidget(&log);
    auto* layout = new QVBoxLayout(root);
    auto* title = new AwakeLabel(&log, "title", root);
    layout->addWidget(title);
    // A null owner or an owner of another type skips the outlet but still gets the widgets.
    if (auto* controller = dynamic_cast<CountingController*>(owner)) controller->titleLabel = title;
    return root;
  });
  CountingController controller("TestPanel");
  EXPECT_TRUE(log.empty());  // nothing built before the view is asked for
  QWidget* view = controller.view();
  ASSERT_NE(view, nullptr);
  ASSERT_NE(controller.titleLabel, nullptr);
  EXPECT_EQ(controller.titleLabel->parentWidget(), view);
  // The child is woken before the root.
  EXPECT_EQ(log, (std::vector<std::string>{"title", "root"}));
  EXPECT_EQ(controller.didLoads, 1);

  // An unknown name gives nullptr here, while view() with such a name ends the program.
  EXPECT_EQ(InterfaceRegistry::shared().instantiate("NoSuchInterface"), nullptr);
  // The registry is shared, so the name is removed for later tests.
  InterfaceRegistry::shared().unregisterInterface("TestPanel");
}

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
  // The child does not take keys, so they pass through the view to the controller.
  auto* child = new QWidget(view);
  // keyClick sends a press and a release straight to the widget, without needing focus.
  QTest::keyClick(child, Qt::Key_Return);
  QTest::keyClick(child, Qt::Key_A);
  EXPECT_EQ(controller.keys, (std::vector<int>{Qt::Key_Return, Qt::Key_A}));
}

TEST(WindowController, SwappingContentKeepsTheOldControllersViewForLater) {
  WindowController controller(new QWidget);
  CountingController first;
  CountingController second;
  controller.setContentViewController(&first);
  EXPECT_EQ(first.view()->parentWidget(), controller.window());
  controller.setContentViewController(&second);
  EXPECT_EQ(controller.contentViewController(), &second);
  EXPECT_EQ(second.view()->parentWidget(), controller.window());
  // Once swapped out, the view loses its window parent but stays owned by its controller.
  EXPECT_EQ(first.view()->parentWidget(), nullptr);  // still alive, owned by its controller
  EXPECT_EQ(first.didLoads, 1);
  controller.setContentViewController(&first);
  EXPECT_EQ(first.view()->parentWidget(), controller.window());
  // Putting first back reuses its view, so viewDidLoad does not run again.
  EXPECT_EQ(first.didLoads, 1);
}

TEST(WindowController, LoadsItsWindowFromAnInterfaceByName) {
  InterfaceRegistry::shared().registerInterface("MainWindow", [](QObject*) {
    auto* window = new QWidget;
    window->setObjectName("main");
    return window;
  });
  WindowController controller;
  controller.loadWindow("MainWindow");
  ASSERT_NE(controller.window(), nullptr);
  EXPECT_EQ(controller.window()->objectName(), "main");
  // attachedTo maps the loaded window back to the controller.
  EXPECT_EQ(Responder::attachedTo(controller.window()), &controller);
  InterfaceRegistry::shared().unregisterInterface("MainWindow");
}
