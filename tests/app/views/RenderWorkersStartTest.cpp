// The render workers start after the main window's first paint, not before: a window that has
// not painted leaves the pool idle; its first paint starts the workers (real worker processes).
#include "app/views/RenderWorkersStart.h"
#include "support/Screenshot.h"
#include "tests/support/WindowWait.h"

#include <QApplication>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

namespace Vexelworks {
namespace {

bool workersRunning(const RenderPool& pool) {
  const auto pids = pool.workerPids();
  return !pids.empty() && pids.front() > 0;
}

TEST(RenderWorkersStartTest, WorkersStartAfterTheWindowsFirstPaintNotBefore) {
  auto pool = std::make_shared<RenderPool>();
  QWidget window;
  window.resize(200, 120);
  startRenderWorkersAfterFirstPaint(window, pool);
  // Not shown, so not painted: nothing starts, however long the event loop turns.
  QApplication::processEvents();
  QApplication::sendPostedEvents();
  QApplication::processEvents();
  EXPECT_TRUE(pool->workerPids().empty());
  EXPECT_EQ(pool->workersStarted(), 0u);

  bool painted = false;
  struct PaintSpy : QObject {
    bool& painted;
    explicit PaintSpy(bool& p) : painted(p) {}
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Paint) painted = true;
      return false;
    }
  } spy(painted);
  window.installEventFilter(&spy);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, vx::test::kWindowWaitMs));
  ASSERT_TRUE(QTest::qWaitFor([&] { return painted; }, 20000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return workersRunning(*pool); }, 20000));
  EXPECT_EQ(pool->jobsSent(), 0u) << "starting asks for no artwork";
  EXPECT_FALSE(vx::test::saveScreenshot(&window, "render-workers-started-after-first-paint").isEmpty());
}

TEST(RenderWorkersStartTest, AWindowThatHasPaintedAlreadyStartsThemAtOnce) {
  auto pool = std::make_shared<RenderPool>();
  QWidget window;
  window.resize(200, 120);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, vx::test::kWindowWaitMs));
  startRenderWorkersAfterFirstPaint(window, pool);
  EXPECT_TRUE(QTest::qWaitFor([&] { return workersRunning(*pool); }, 20000));
  EXPECT_FALSE(vx::test::saveScreenshot(&window, "render-workers-started-for-a-shown-window").isEmpty());
}

}  // namespace
}  // namespace Vexelworks
