// The process the restart test starts and kills: it opens the channel group over the test's
// database with a unit "restart" and enqueues numbered logs ("n-<k>"), writing each k to a pipe
// once its log is where the mode puts it, then waits for SIGKILL.
//
//   journal:   the queue is held, so each log is only in the journal when it is reported.
//   fulldisk:  as journal, but the first logs are enqueued while the file size limit leaves no
//              room (a full disk: a short write, then EFBIG), and the numbered ones once room is
//              back.
//   stored:    the ingestion is paused, so each log is stored and not sent when it is reported.
//   delivered: the logs go out in one batch (count: the batch size, 50), and just before it goes
//              another connection takes the database's write lock, so the 200 finds its rows
//              undeletable; once the answer was handled, 5 more logs "m-<k>" are enqueued, which
//              the store cannot take either, and reported as count + k.
//   storedthenjournal: with the ingestion paused, 10 logs "s-<k>" are stored one by one (their
//              journal entries settled, so the journal is cut back to empty), reported as k; then
//              the queue is held and `count` logs "a-<k>" are only journaled, reported as 10 + k.
//   recover:   the unit only starts (recovering what the last run left) and reports how many
//              entries its journal holds unsettled.
//   validated: one event (id kChannelValidatedEventId, no properties) whose properties the event
//              validation, a delegate on the queue, sets to an empty map after it was journaled;
//              reported (as 0) from the log line the store writes once the row is in, and the
//              queue then held: the journal has the save begun, never settled. `count` is unused.
//
//   telemetry_channel_restart_child <mode> <database file name> <service base URL> <count> <pipe fd>
#include "telemetry/ZerEvuzev/Channel/ChannelChildSupport.h"

#include "telemetry/ZerEvuzev/Channel/MSChannelGroupDefault.h"
#include "telemetry/ZerEvuzev/Channel/MSChannelUnitDefault.h"
#include "telemetry/ZerEvuzev/Ingestion/MSZerEvuzevIngestion.h"
#include "telemetry/ZerEvuzev/Storage/MSLogDBStorage.h"
#include "telemetry/ZerEvuzev/Util/MSLogger.h"
#include "telemetry/ZerEvuzevAnalytics/Internals/Model/MSEventLog.h"
#include "telemetry/ZerEvuzevAnalytics/MSAnalytics.h"

#include "support/ReportingChild.h"

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

// One device for every log.
const std::shared_ptr<MSDevice>& device() {
  static const auto shared = channelChildDevice();
  return shared;
}

MSLogPtr namedLog(const std::string& sid) {
  auto log = std::make_shared<MSLogWithProperties>();
  log->type = "channelEvent";
  log->timestamp = vx::wallNow();
  log->sid = sid;
  log->device = device();
  log->properties = std::map<std::string, std::string>{{"sid", sid}};
  return log;
}

// Takes the database's write lock, through a connection of its own, as the first log of the first
// batch goes out; counts the logs whose send succeeded.
class LockingDelegate : public MSChannelDelegate {
 public:
  explicit LockingDelegate(std::filesystem::path database) : database_(std::move(database)) {}
  void channelWillSendLog(MSChannelProtocol*, const MSLogPtr&) override {
    if (db_ != nullptr) return;
    if (sqlite3_open_v2(database_.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::_Exit(7);
    }
  }
  void channelDidSucceedSendingLog(MSChannelProtocol*, const MSLogPtr&) override {
    std::lock_guard lock(mutex_);
    ++succeeded_;
    changed_.notify_all();
  }
  void waitForSucceeded(long count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return succeeded_ >= count; });
  }

 private:
  std::filesystem::path database_;
  sqlite3* db_ = nullptr;  // held until the process ends
  std::mutex mutex_;
  std::condition_variable changed_;
  long succeeded_ = 0;
};

// Validates event logs on the queue as the analytics service does, changing them after their
// journal copy was written.
class ValidatingDelegate : public MSChannelDelegate {
 public:
  bool channelUnitShouldFilterLog(MSChannelUnitProtocol*, const MSLogPtr& log) override {
    auto* event = dynamic_cast<MSEventLog*>(log.get());
    return event != nullptr && !MSAnalytics::validateLog(*event);
  }
};

// Enqueues the event and stops the queue for good right after the store took its row: between
// the save and the journal's record of it. The store's verbose line is the one sign of that
// moment a child can wait at; were it gone, the queue would go on and the child end with 8.
int enqueueValidatedAndHold(MSChannelUnitProtocol& unit, vx::DispatchQueue& queue, int fd) {
  const auto validation = std::make_shared<ValidatingDelegate>();  // held weakly by the unit
  unit.addDelegate(validation);
  queue.sync([] {});
  MSLogger::setCurrentLogLevel(MSLogLevel::Verbose);
  MSLogger::setLogHandler(
      [fd](const MSLogMessageProvider& message, MSLogLevel, const std::string&, const char*, const char*, unsigned) {
        if (message().find("Log is stored with id") == std::string::npos) return;
        if (!vx::test::reportNumber(fd, 0)) std::_Exit(3);
        for (;;) ::pause();
      });
  auto event = std::make_shared<MSEventLog>();
  event->name = "validated";
  event->eventId = kChannelValidatedEventId;
  event->timestamp = vx::wallNow();
  event->sid = "validated";
  event->device = device();
  unit.enqueueItem(event, 1);
  queue.sync([] {});
  return 8;  // the store never said it took the row
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr
        << "usage: " << argv[0]
        << " <journal|fulldisk|stored|storedthenjournal|delivered|recover|validated> <database> <base URL> <count> "
           "<pipe fd>\n";
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const std::string mode = argv[1];
  const long count = std::strtol(argv[4], nullptr, 10);
  const int fd = static_cast<int>(std::strtol(argv[5], nullptr, 10));

  auto storage = std::make_shared<MSLogDBStorage>(argv[2]);
  auto ingestion = MSHttpIngestion::make<MSZerEvuzevIngestion>(argv[3], "00000000-0000-0000-0000-00000000c417");
  ingestion->setAppSecret(kChannelTestAppSecret);
  if (mode == "stored" || mode == "storedthenjournal") ingestion->pause();
  auto group = MSChannelGroupDefault::make(ingestion, storage);
  auto unit =
      group->addChannelUnitWithConfiguration(std::make_shared<MSChannelUnitConfiguration>("restart", 1, 3, 50, 3));
  const auto& queue = group->logsDispatchQueue();
  if (mode == "validated") return enqueueValidatedAndHold(*unit, *queue, fd);
  if (mode == "recover") {
    queue->sync([] {});
    auto* journal = std::dynamic_pointer_cast<MSChannelUnitDefault>(unit)->journal();
    if (journal == nullptr || !vx::test::reportNumber(fd, static_cast<long>(journal->unsettledCount()))) return 3;
    for (;;) ::pause();
  }
  if (mode == "delivered") {
    auto delegate = std::make_shared<LockingDelegate>(storage->dbFileURL());
    unit->addDelegate(delegate);
    for (long n = 0; n < count; ++n) {
      unit->enqueueItem(namedLog("n-" + std::to_string(n)), 1);
      if (!vx::test::reportNumber(fd, n)) return 3;
    }
    delegate->waitForSucceeded(count);
    queue->sync([] {});  // the answer is handled: the rows could not be deleted
    for (long k = 0; k < 5; ++k) {
      unit->enqueueItem(namedLog("m-" + std::to_string(k)), 1);
      queue->sync([] {});
      if (!vx::test::reportNumber(fd, count + k)) return 3;
    }
    for (;;) ::pause();
  }
  if (mode == "storedthenjournal") {
    for (long k = 0; k < 10; ++k) {
      unit->enqueueItem(namedLog("s-" + std::to_string(k)), 1);
      queue->sync([] {});
      if (!vx::test::reportNumber(fd, k)) return 3;
    }
    queue->async([] {
      for (;;) ::pause();
    });
    for (long k = 0; k < count; ++k) {
      unit->enqueueItem(namedLog("a-" + std::to_string(k)), 1);
      if (!vx::test::reportNumber(fd, 10 + k)) return 3;
    }
    for (;;) ::pause();
  }
  if (mode != "stored")
    queue->async([] {
      for (;;) ::pause();
    });

  if (mode == "fulldisk") {
    const auto& database = storage->dbFileURL();
    const auto journal = database.parent_path() / (database.filename().string() + ".restart.journal");
    struct stat status {};
    if (::stat(journal.c_str(), &status) != 0) return 4;
    rlimit room{};
    ::getrlimit(RLIMIT_FSIZE, &room);
    // Room for the start of one record only: the first write is cut short, the next ones fail.
    rlimit full = room;
    full.rlim_cur = static_cast<rlim_t>(status.st_size) + 40;
    std::signal(SIGXFSZ, SIG_IGN);
    if (::setrlimit(RLIMIT_FSIZE, &full) != 0) return 5;
    for (int i = 0; i < 3; ++i) unit->enqueueItem(namedLog("full-" + std::to_string(i)), 1);
    if (::setrlimit(RLIMIT_FSIZE, &room) != 0) return 6;
  }
  for (long n = 0; n < count; ++n) {
    unit->enqueueItem(namedLog("n-" + std::to_string(n)), 1);
    if (mode == "stored") queue->sync([] {});
    if (!vx::test::reportNumber(fd, n)) return 3;
  }
  for (;;) ::pause();
}
