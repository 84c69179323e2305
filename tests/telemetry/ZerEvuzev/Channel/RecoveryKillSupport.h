// What the tests of recoveries killed with SIGKILL share: a journal a killed run leaves, a forked
// child that recovers it into a real SQLite file (optionally with a size limit), the points at
// which such a child kills itself, and the logs the store holds afterwards, in row order.
#pragma once

#include "telemetry/ZerEvuzev/Channel/MSChannelJournal.h"
#include "telemetry/ZerEvuzev/Channel/MSChannelUnitDefault.h"
#include "telemetry/ZerEvuzev/Ingestion/MSZerEvuzevIngestion.h"
#include "telemetry/ZerEvuzev/Model/MSArchiving.h"
#include "telemetry/ZerEvuzev/Storage/MSLogDBStorage.h"
#include "telemetry/ZerEvuzev/Storage/MSLogDBStorageTestSupport.h"
#include "telemetry/ZerEvuzev/Util/MSLogger.h"
#include "telemetry/support/MSRecoveredUnit.h"

#include "platform/foundation/UUID.h"
#include "platform/security/Crypto.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace recovery_kill {

namespace fs = std::filesystem;

inline fs::path journalPath(const std::string& database, const std::string& group) {
  const auto path = MSDatabasePath(database);
  return path.parent_path() / (path.filename().string() + "." + group + ".journal");
}

// The database and every journal file of the group beside it, gone.
inline void removeStore(const std::string& database, const std::string& group) {
  MSUtility::deleteItemForPathComponent(database);
  const auto journal = journalPath(database, group);
  std::error_code ignored;
  fs::create_directories(journal.parent_path(), ignored);
  for (const auto& entry : fs::directory_iterator(journal.parent_path())) {
    if (entry.path().filename().string().rfind(journal.filename().string(), 0) == 0) fs::remove(entry.path());
  }
}

// Where the child kills itself (none: it recovers to the end and exits 0 when nothing is left
// unsettled, else 4).
struct KillPoint {
  enum class Kind { none, beforeCommit, afterCommit } kind = Kind::none;
  int transaction = 1;  // the n-th commit of a transaction that stored logs
};

namespace detail {
inline std::atomic<int> killAt{0};
inline std::atomic<int> committed{0};
inline thread_local int insertedInTransaction = 0;

inline void onUpdate(void*, int operation, const char*, const char* table, sqlite3_int64) {
  if (operation == SQLITE_INSERT && std::string(table) == "logs") ++insertedInTransaction;
}
inline int onCommit(void*) {
  // Inside SQLite's commit, before anything of the transaction is durable.
  if (insertedInTransaction > 0 && ++committed == killAt) ::kill(::getpid(), SIGKILL);
  insertedInTransaction = 0;
  return 0;
}
inline void onRollback(void*) { insertedInTransaction = 0; }
inline int installHooks(sqlite3* db, const char**, const void*) {
  sqlite3_update_hook(db, onUpdate, nullptr);
  sqlite3_commit_hook(db, onCommit, nullptr);
  sqlite3_rollback_hook(db, onRollback, nullptr);
  return SQLITE_OK;
}
}  // namespace detail

// Arms the kill in this (child) process: every connection opened from now on carries the hooks.
inline void armKill(const KillPoint& point) {
  if (point.kind == KillPoint::Kind::beforeCommit) {
    detail::killAt = point.transaction;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&detail::installHooks));
  } else if (point.kind == KillPoint::Kind::afterCommit) {
    // The store's line once a transaction of saves committed, before the journal settles it:
    // "Stored <n> log(s) in one transaction." for a batch, "Log is stored with id" for one log.
    MSLogger::setCurrentLogLevel(MSLogLevel::Verbose);
    const int at = point.transaction;
    MSLogger::setLogHandler(
        [at](const MSLogMessageProvider& message, MSLogLevel, const std::string&, const char*, const char*, unsigned) {
          const std::string text = message();
          if ((text.find("in one transaction.") != std::string::npos ||
               text.find("Log is stored with id") != std::string::npos) &&
              ++detail::committed == at) {
            ::kill(::getpid(), SIGKILL);
          }
        });
  }
}

// The child: a unit of `group` over the journal and the store (with `limit` bytes as its size
// limit when above 0), which recovers on its queue; nothing is sent (the ingestion is paused).
[[noreturn]] inline void recoverInChild(const std::string& database, const std::string& group, std::int64_t limit,
                                        const KillPoint& point) {
  armKill(point);
  auto storage = std::make_shared<MSLogDBStorage>(database);
  if (limit > 0) storage->setMaxStorageSize(limit, nullptr);
  const auto unit = MSRecoveredUnit(storage, group, vx::DispatchQueue::makeSerial("recovery-kill-child"));
  std::_Exit(unit->journal() != nullptr && unit->journal()->unsettledCount() == 0 ? 0 : 4);
}

// Forks a recovering child and waits for it; its wait status.
inline int runChild(const std::string& database, const std::string& group, std::int64_t limit, const KillPoint& point) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) recoverInChild(database, group, limit, point);
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return status;
}

// The value of property `key` of every stored log of the group, in row order.
inline std::vector<std::string> storedProperty(const std::string& database, const std::string& group,
                                               const std::string& key) {
  std::vector<std::string> values;
  for (const auto& text : MSRawColumn(database, "SELECT log FROM logs WHERE groupId = '" + group + "' ORDER BY id")) {
    const auto data = vx::base64Decode(text, vx::Base64DecodeMode::ignoreUnknownCharacters);
    if (!data) {
      ADD_FAILURE() << "a stored archive is not Base64";
      continue;
    }
    const auto log = MSUnarchiveObject<MSAbstractLog>(*data);
    const auto* withProperties = log ? dynamic_cast<const MSLogWithProperties*>(log->get()) : nullptr;
    if (withProperties == nullptr || !withProperties->properties || withProperties->properties->count(key) == 0) {
      ADD_FAILURE() << "a stored log has no property " << key;
      continue;
    }
    values.push_back(withProperties->properties->at(key));
  }
  return values;
}

}  // namespace recovery_kill
