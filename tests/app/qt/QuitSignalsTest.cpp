// Termination signals reach the event loop as a quit: real signals, sent to this process (a
// signal the handlers take) or, where the process is to die, to a death-test child.
#include "app/qt/QuitSignals.h"

#include <QApplication>
#include <QTest>
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>
#include <vector>

namespace Vexelworks {
namespace {

extern "C" void earlierHandler(int) {}

// Each signal, sent from another thread as the kernel may deliver it anywhere, runs the quit on
// the event loop's thread once, with its number, also one that came before the quit was set; a
// signal that was ignored (nohup) stays ignored; afterwards the earlier actions are back.
TEST(QuitSignalsTest, EachSignalRunsTheQuitOnTheEventLoopOnce) {
  struct sigaction earlier {};
  earlier.sa_handler = earlierHandler;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction beforeInt {};
  struct sigaction beforeHup {};
  ASSERT_EQ(::sigaction(SIGINT, &earlier, &beforeInt), 0);
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &beforeHup), 0);
  std::vector<int> received;
  std::vector<bool> onLoopThread;
  {
    auto handlers = QuitSignals::install();
    ASSERT_NE(handlers, nullptr);
    EXPECT_EQ(QuitSignals::install(), nullptr) << "a second set of handlers";
    struct sigaction hup {};
    ASSERT_EQ(::sigaction(SIGHUP, nullptr, &hup), 0);
    EXPECT_EQ(hup.sa_handler, SIG_IGN) << "an ignored signal was taken over";
    // A signal before anyone listens waits for the quit to be set.
    std::thread([] { ::kill(::getpid(), SIGTERM); }).join();
    QCoreApplication::processEvents();
    EXPECT_TRUE(received.empty());
    handlers->setQuit([&](int signal) {
      received.push_back(signal);
      onLoopThread.push_back(QThread::currentThread() == QCoreApplication::instance()->thread());
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return received.size() == 1; }, 20000));
    std::thread([] {
      ::kill(::getpid(), SIGHUP);  // ignored
      ::kill(::getpid(), SIGINT);
    }).join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return received.size() == 2; }, 20000));
    QCoreApplication::processEvents();
    EXPECT_EQ(received, (std::vector<int>{SIGTERM, SIGINT}));
    EXPECT_EQ(onLoopThread, (std::vector<bool>{true, true}));
  }
  struct sigaction afterInt {};
  struct sigaction afterHup {};
  ASSERT_EQ(::sigaction(SIGINT, &beforeInt, &afterInt), 0);
  ASSERT_EQ(::sigaction(SIGHUP, &beforeHup, &afterHup), 0);
  EXPECT_EQ(afterInt.sa_handler, earlierHandler) << "the earlier action is not back";
  EXPECT_EQ(afterHup.sa_handler, SIG_IGN);
}

// More signals while the quit runs change nothing, in any mix and however close together (a
// terminal closed through its shell hangs up twice, 2 ms apart, and a run script passes the
// hang-up on as SIGTERM): the process lives on to finish its quit, the handlers stay installed,
// and the pipe that wakes the loop takes every arrival without blocking, also long after the loop
// stopped listening. Each case runs in a forked child, which would die of a signal it took by
// default.
TEST(QuitSignalsDeathTest, FurtherSignalsWhileQuittingChangeNothing) {
  const struct {
    const char* name;
    std::vector<int> sent;
    bool loopStoppedListening;  // as the program is once its event loop has returned
  } cases[] = {
      {"two hang-ups", {SIGHUP, SIGHUP}, false},
      {"two hang-ups and the run script's SIGTERM", {SIGHUP, SIGHUP, SIGTERM}, false},
      {"Ctrl+C twice, then SIGTERM twice", {SIGINT, SIGINT, SIGTERM, SIGTERM}, false},
      {"every one, twice, after the loop stopped listening", {SIGTERM, SIGINT, SIGHUP, SIGHUP, SIGINT, SIGTERM}, true},
      {"70,000 hang-ups, more than the pipe holds", std::vector<int>(70000, SIGHUP), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          auto handlers = QuitSignals::install();
          if (!handlers) std::_Exit(3);
          if (c.loopStoppedListening) handlers->setQuit(nullptr);
          for (const int signal : c.sent) {
            if (::raise(signal) != 0) std::_Exit(4);
          }
          for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
            struct sigaction now {};
            if (::sigaction(signal, nullptr, &now) != 0 || now.sa_handler == SIG_DFL) std::_Exit(5);
          }
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace Vexelworks
