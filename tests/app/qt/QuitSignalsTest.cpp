// Termination signals reach the event loop as a quit: real signals, sent to this process (a
// signal the handlers take) or, where the process is to die, to a death-test child.
#include "app/qt/QuitSignals.h"

#include <QApplication>
#include <QTest>
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>
#include <vector>

namespace vx {
namespace {

// Each signal, sent from another thread as the kernel may deliver it anywhere, runs the quit on
// the event loop's thread once, with its number, also one that came before the quit was set;
// afterwards the earlier actions are back.
TEST(QuitSignalsTest, EachSignalRunsTheQuitOnTheEventLoopOnce) {
  // An action of the process's own that the handlers stand in for while they are installed.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &before), 0);
  std::vector<int> received;
  std::vector<bool> onLoopThread;
  {
    auto handlers = QuitSignals::install();
    ASSERT_NE(handlers, nullptr);
    EXPECT_EQ(QuitSignals::install(), nullptr) << "a second set of handlers";
    // A signal before anyone listens waits for the quit to be set.
    std::thread([] { ::kill(::getpid(), SIGHUP); }).join();
    QCoreApplication::processEvents();
    EXPECT_TRUE(received.empty());
    handlers->setQuit([&](int signal) {
      received.push_back(signal);
      onLoopThread.push_back(QThread::currentThread() == QCoreApplication::instance()->thread());
    });
    for (const int signal : {SIGTERM, SIGINT}) {
      std::thread([signal] { ::kill(::getpid(), signal); }).join();
      ASSERT_TRUE(QTest::qWaitFor([&] { return !received.empty() && received.back() == signal; }, 20000))
          << "signal " << signal;
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(received, (std::vector<int>{SIGHUP, SIGTERM, SIGINT}));
    EXPECT_EQ(onLoopThread, (std::vector<bool>{true, true, true}));
  }
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGHUP, &before, &after), 0);
  EXPECT_EQ(after.sa_handler, SIG_IGN) << "the earlier action is not back";
}

// The same signal again, while the quit it asked for has not run (a quit that hangs), ends the
// process as the signal always did.
TEST(QuitSignalsDeathTest, ASecondSignalWhileQuittingTakesTheDefaultAction) {
  EXPECT_EXIT(
      {
        auto handlers = QuitSignals::install();
        if (!handlers) std::_Exit(3);
        ::raise(SIGTERM);  // taken: the quit is on its way
        ::raise(SIGTERM);  // the default: the process ends here
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace vx
