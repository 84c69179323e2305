#include "app/qt/QuitSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace Vexelworks {
namespace {

// The pipe's writing end the handler uses; -1 while no QuitSignals is installed.
std::atomic<int> g_writeEnd{-1};

// Runs in the signal handler: async-signal-safe calls only, errno kept for the interrupted code.
extern "C" void wakeEventLoop(int signal) {
  const int saved = errno;
  const int fd = g_writeEnd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const unsigned char number = static_cast<unsigned char>(signal);
    // A full pipe already holds a wake-up; nothing is lost by dropping this one.
    [[maybe_unused]] const ssize_t n = ::write(fd, &number, 1);
  }
  errno = saved;
}

}  // namespace

std::unique_ptr<QuitSignals> QuitSignals::install(std::initializer_list<int> numbers) {
  if (g_writeEnd.load() >= 0) return nullptr;  // one set of handlers per process
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  std::unique_ptr<QuitSignals> installed(new QuitSignals(ends[0]));
  g_writeEnd.store(ends[1]);
  for (const int signal : numbers) {
    // A signal ignored from the start stays ignored: the one who started the program asked for
    // that (nohup for SIGHUP, a shell's background job for SIGINT).
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = wakeEventLoop;
    sigemptyset(&action.sa_mask);
    // The handler stays: a further arrival while the quit runs (a terminal closed through its
    // shell hangs up twice, 2 ms apart) changes nothing, so the quit finishes its ordered stop.
    action.sa_flags = SA_RESTART;
    Saved saved{signal, {}};
    if (::sigaction(signal, &action, &saved.action) != 0) return nullptr;  // the destructor undoes the rest
    installed->saved_.push_back(saved);
  }
  return installed;
}

void QuitSignals::setQuit(Quit quit) {
  quit_ = std::move(quit);
  if (!quit_) {
    notifier_.reset();
    return;
  }
  if (!notifier_) {
    notifier_ = std::make_unique<QSocketNotifier>(readEnd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { readSignals(); });
  }
}

QuitSignals::~QuitSignals() {
  for (const auto& saved : saved_) ::sigaction(saved.signal, &saved.action, nullptr);
  notifier_.reset();
  const int writeEnd = g_writeEnd.exchange(-1);
  if (writeEnd >= 0) ::close(writeEnd);
  ::close(readEnd_);
}

void QuitSignals::readSignals() {
  unsigned char numbers[64];
  for (;;) {
    const ssize_t n = ::read(readEnd_, numbers, sizeof numbers);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      if (quit_) quit_(numbers[i]);
    }
  }
}

}  // namespace Vexelworks
