// QuitSignals: SIGTERM, SIGINT (Ctrl+C in the terminal that started the program) and SIGHUP (the
// terminal closed) end the application the way its Quit command does, instead of ending the
// process where it stands: settings written, the export folder removed, telemetry and error
// reporting stopped in their order. The handler only writes the signal's number into a pipe;
// the pipe's reading end wakes the Qt event loop, which runs the given quit on the GUI thread
// (a signal that came before the loop ran waits in the pipe).
// Further arrivals while the quit runs change nothing: the quit finishes its ordered stop and
// removes the export folder (a terminal closed through its shell hangs up twice, 2 ms apart, and
// a run script passes the hang-up on as SIGTERM besides). Only SIGKILL ends a quit that hangs. A
// signal ignored when the handlers are installed (nohup, a background job of a shell) stays
// ignored.
#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <csignal>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

namespace Vexelworks {

class QuitSignals : public QObject {
 public:
  using Quit = std::function<void(int signal)>;

  // Installs the handlers, at any time (before the application object exists too, so that a
  // signal during start-up waits for the event loop instead of ending the process). None when
  // the pipe cannot be made, a handler not installed, or handlers are installed already (the
  // signals then keep the actions they had).
  static std::unique_ptr<QuitSignals> install(std::initializer_list<int> numbers = {SIGTERM, SIGINT, SIGHUP});
  // From now on the event loop runs `quit` with the signal's number for each signal received,
  // those received before included. Call it on the GUI thread once the QCoreApplication exists.
  // Without a quit the event loop stops listening (call it so before the application object
  // goes): the handlers stay, and a signal then changes nothing, the quit being under way.
  void setQuit(Quit quit);
  // Puts the actions back that were there before and closes the pipe. (The program keeps its
  // handlers to the end of the process instead, its exit handlers included.)
  ~QuitSignals() override;
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

 private:
  explicit QuitSignals(int readEnd) : readEnd_(readEnd) {}
  void readSignals();

  Quit quit_;
  int readEnd_;
  std::unique_ptr<QSocketNotifier> notifier_;
  struct Saved {
    int signal;
    struct sigaction action;
  };
  std::vector<Saved> saved_;
};

}  // namespace Vexelworks
