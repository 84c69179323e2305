/*
 * Manages one SQLite database file. Setup creates the schema tables, migrates or customizes the
 * database, records its version and enables auto-vacuum. After setup, each statement runs through
 * executeQueryUsingBlock on a fresh connection that is capped at the configured maximum size. A
 * setup that fails is retried by every later operation, with its log lines silenced after the
 * first failure, and a file found damaged is moved aside and replaced. setUp_, pageSize_,
 * maxSizeInBytes_ and dbFileURL_ carry state between calls; pageSize_ must be known before any
 * size limit is computed.
 */
#include "telemetry/ZerEvuzev/Storage/MSDBStorage.h"

#include "platform/foundation/Clock.h"
#include "platform/foundation/DateFormat.h"
#include "telemetry/ZerEvuzev/Util/MSLogger.h"
#include "telemetry/ZerEvuzev/Util/MSUtility.h"

#include <sqlite3.h>

#include <mutex>
#include <optional>

namespace fs = std::filesystem;

namespace {

// Closes a handle when the scope ends.
struct DatabaseCloser {
  // May hold null, which the destructor skips.
  sqlite3* db;
  ~DatabaseCloser() {
    if (db != nullptr) sqlite3_close(db);
  }
};

struct StatementFinalizer {
  sqlite3_stmt* statement;
  ~StatementFinalizer() { sqlite3_finalize(statement); }
};

// SQL parameters are numbered from 1, hence i + 1. The first failing bind stops the loop and its
// code is returned; alternatives other than integer and text bind as NULL.
int bindAll(sqlite3_stmt* statement, const MSDBBindings& bindings) {
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    const int index = static_cast<int>(i + 1);
    int code = SQLITE_OK;
    if (const auto* integer = std::get_if<std::int64_t>(&bindings[i])) {
      code = sqlite3_bind_int64(statement, index, *integer);
    } else if (const auto* text = std::get_if<std::string>(&bindings[i])) {
      // SQLITE_TRANSIENT makes SQLite copy the text, and the explicit size keeps embedded NUL
      // bytes.
      code = sqlite3_bind_text64(statement, index, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      code = sqlite3_bind_null(statement, index);
    }
    if (code != SQLITE_OK) return code;
  }
  return SQLITE_OK;
}

void logQueryFailure(const std::string& query, int code, sqlite3* db) {
  const char* message = sqlite3_errmsg(db);
  // SQLITE_FULL is what a write past the max_page_count limit yields, so it is logged at debug
  // level and without the query text.
  if (code == SQLITE_FULL) {
    MSLogDebug(kMSLogTag, "Query failed with error: %d - %s", code, message);
  } else {
    MSLogError(kMSLogTag, "Query \"%s\" failed with error: %d - %s", query.c_str(), code, message);
  }
}

// Result codes that say the file is not a database SQLite can use.
bool isDamagedDatabaseCode(int code) {
  // Extended result codes keep the primary code in the low byte, so an extended corruption code
  // still counts as SQLITE_CORRUPT here.
  const int primary = code & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

}  // namespace

// An index out of range, or a cell that is text or null, gives nullopt; no conversion is
// attempted.
std::optional<std::int64_t> MSDBInteger(const MSDBRow& row, std::size_t index) {
  if (index >= row.size()) return std::nullopt;
  if (const auto* value = std::get_if<std::int64_t>(&row[index])) return *value;
  return std::nullopt;
}

std::optional<std::string> MSDBText(const MSDBRow& row, std::size_t index) {
  if (index >= row.size()) return std::nullopt;
  if (const auto* value = std::get_if<std::string>(&row[index])) return *value;
  return std::nullopt;
}

MSDBStorage::MSDBStorage(std::optional<MSDBSchema> schema, unsigned version, const std::string& filename)
    : MSDBStorage(std::move(schema), version, filename, false) {}

MSDBStorage::MSDBStorage(std::optional<MSDBSchema> schema, unsigned version, const std::string& filename,
                         bool deferSetUp)
    : schema_(std::move(schema)), version_(version), filename_(filename) {
  // sqlite3_config only works before SQLite is initialised, so it runs once per process in the
  // first constructor. A failure is logged and construction goes on.
  static std::once_flag configured;
  std::call_once(configured, [] {
    const int code = configureSQLite();
    if (code == SQLITE_OK) {
      MSLogDebug(kMSLogTag, "SQLite global configuration successfully updated.");
    } else {
      MSLogError(kMSLogTag, "Failed to update SQLite global configuration. Error: %s.", sqlite3_errstr(code));
    }
  });
  // An empty path if the location cannot be resolved; setUpDatabase assigns the created file's
  // path anyway.
  dbFileURL_ = MSUtility::fullURLForPathComponent(filename_).value_or(fs::path());
  maxSizeInBytes_ = kMSDefaultDatabaseSizeInBytes;
  // With deferSetUp, setup waits for the first operation through setUpDatabaseIfNeeded.
  if (!deferSetUp) setUpDatabaseIfNeeded();
}

int MSDBStorage::setUpDatabaseIfNeeded() {
  // Once set up, setup is skipped until dropDatabase clears setUp_.
  if (setUp_) return SQLITE_OK;
  int code = SQLITE_OK;
  {
    // Every operation tries the setup again: its lines are written for the first try only.
    std::optional<MSLogQuietScope> quiet;
    // Only retries are silenced; the first attempt after a success logs normally.
    if (setUpFailing_) quiet.emplace();
    code = setUpDatabase();
  }
  // Each change between failing and working is logged once, not on every retry.
  if (code != SQLITE_OK && !setUpFailing_) {
    MSLogError(kMSLogTag,
               "The database \"%s\" cannot be opened or set up now (SQLite error %d); each operation tries again, "
               "and this is said again only once one succeeds.",
               filename_.c_str(), code);
    setUpFailing_ = true;
  } else if (code == SQLITE_OK && setUpFailing_) {
    MSLogInfo(kMSLogTag, "The database \"%s\" is set up now.", filename_.c_str());
    setUpFailing_ = false;
  }
  return code;
}

int MSDBStorage::setUpDatabase() {
  // Read before the file is created: it decides between migrating an existing database and
  // customizing a new one.
  bool existed = MSUtility::fileExistsForPathComponent(filename_);
  auto url = MSUtility::createFileAtPathComponent(filename_, std::nullopt, false, false);
  if (!url) return SQLITE_CANTOPEN;
  // Read from other threads (where a unit's journal lies): written only when it changed.
  if (dbFileURL_ != *url) dbFileURL_ = *url;

  int code = SQLITE_OK;
  sqlite3* db = openDatabaseAtFileURL(dbFileURL_, &code);
  if (db == nullptr) return code;

  // A file that is not a database, or one whose pages are damaged, would fail every later query
  // and so stop all logging: keep it aside for inspection and start a new one.
  int checkCode = SQLITE_OK;
  // quick_check(1) reports at most one problem; a sound file answers a single row "ok".
  const auto check = executeSelectionQuery("PRAGMA quick_check(1)", db, {}, &checkCode);
  // Damage means a not-a-database or corrupt code, or a successful check whose answer is not "ok".
  // Other errors, such as a busy lock, fall through and are not treated as damage.
  const bool damaged = isDamagedDatabaseCode(checkCode) ||
                       (checkCode == SQLITE_OK && (check.empty() || MSDBText(check.front(), 0) != "ok"));
  if (damaged) {
    sqlite3_close(db);
    // When the check itself ran but found problems, SQLITE_CORRUPT is reported as the reason.
    moveDamagedFileAside(checkCode == SQLITE_OK ? SQLITE_CORRUPT : checkCode);
    // The replacement file is treated as new, so it is customized rather than migrated.
    existed = false;
    url = MSUtility::createFileAtPathComponent(filename_, std::nullopt, false, false);
    if (!url) return SQLITE_CANTOPEN;
    db = openDatabaseAtFileURL(dbFileURL_, &code);
    if (db == nullptr) return code;
  }
  // Created only after the possible replacement, so it closes the handle actually in use.
  DatabaseCloser closer{db};

  pageSize_ = getPageSizeInOpenedDatabase(db);
  // A page size of 0 or less fails the setup, since executeQueryUsingBlock and setMaxStorageSize
  // divide by it; the next operation retries.
  if (pageSize_ <= 0) {
    MSLogError(kMSLogTag, "Failed to read the page size of database \"%s\".", filename_.c_str());
    pageSize_ = 0;
    return SQLITE_ERROR;
  }
  // A brand-new file reads version 0.
  const unsigned storedVersion = versionInOpenedDatabase(db);
  // Tables missing from the schema are created for both new and existing files; the count is not
  // checked.
  createTablesWithSchema(schema_, db);
  MSDBMigration migration = MSDBMigration::complete;
  if (existed) {
    // A stored version at or above version_ skips migration, and setVersion below still writes
    // version_.
    if (storedVersion < version_) {
      MSLogInfo(kMSLogTag, "Migrating \"%s\" database from version %u to %u.", filename_.c_str(), storedVersion,
                version_);
      migration = migrateDatabase(db, storedVersion);
    }
  } else {
    MSLogInfo(kMSLogTag, "Created \"%s\" database with %u version.", filename_.c_str(), version_);
    migration = customizeDatabase(db);
  }
  // setUp_ stays false, so the next operation retries the whole setup.
  if (migration == MSDBMigration::unusable) {
    MSLogError(kMSLogTag, "The database \"%s\" could not be brought to version %u; it is tried again.",
               filename_.c_str(), version_);
    return SQLITE_ERROR;
  }
  enableAutoVacuumInOpenedDatabase(db);
  if (migration == MSDBMigration::unfinished) {
    // Usable as it is; a version written now would make the missing steps never run again.
    MSLogWarning(kMSLogTag,
                 "The database \"%s\" is used at version %u for now: not every step to version %u succeeded (a "
                 "full disk?); the next start tries them again.",
                 filename_.c_str(), storedVersion, version_);
    setUp_ = true;
    return SQLITE_OK;
  }
  // The version is written only after a complete migration or customization.
  code = setVersion(version_, db);
  if (code != SQLITE_OK) return code;
  setUp_ = true;
  return SQLITE_OK;
}

void MSDBStorage::moveDamagedFileAside(int code) {
  // The timestamp suffix keeps several damaged copies apart.
  const std::string stamp = vx::DateFormat::iso8601(vx::wallNow(), false);
  const fs::path aside = dbFileURL_.string() + ".corrupt-" + stamp;
  std::error_code error;
  fs::rename(dbFileURL_, aside, error);
  if (error) {
    // Renaming failed: at least make room for a new file.
    fs::remove(dbFileURL_, error);
  }
  // A journal left beside the damaged file belongs to it, not to the new one.
  const fs::path journal = dbFileURL_.string() + "-journal";
  // Moved with the same suffix so SQLite does not apply it to the new file.
  if (fs::exists(journal, error)) fs::rename(journal, aside.string() + "-journal", error);
  MSLogError(kMSLogTag,
             "Database \"%s\" is not usable (SQLite error %d: %s); moved it to \"%s\" and created a new one.",
             filename_.c_str(), code, sqlite3_errstr(code), aside.filename().c_str());
}

// Each call opens its own connection and closes it when the block returns.
int MSDBStorage::executeQueryUsingBlock(const std::function<int(sqlite3* db)>& block) {
  // A setup that failed earlier (file not openable then) is completed first, so the tables and
  // the page size exist before any statement runs.
  if (const int setUpCode = setUpDatabaseIfNeeded(); setUpCode != SQLITE_OK) return setUpCode;
  int code = SQLITE_OK;
  sqlite3* db = openDatabaseAtFileURL(dbFileURL_, &code);
  if (db == nullptr) return code;
  DatabaseCloser closer{db};
  // The limit is applied on each connection opened here. For example, 40960 bytes with 4096-byte
  // pages gives 10 pages. A failure is logged, but the block still runs.
  if (setMaxPageCount(maxSizeInBytes_ / pageSize_, db) != SQLITE_OK) {
    MSLogError(kMSLogTag, "Failed to open database with specified maximum size constraint.");
  }
  return block(db);
}

bool MSDBStorage::dropTable(const std::string& tableName) {
  const int code = executeQueryUsingBlock([&](sqlite3* db) {
    // A missing table counts as dropped.
    if (!tableExists(tableName, db)) return SQLITE_OK;
    return executeNonSelectionQuery("DROP TABLE " + quotedIdentifier(tableName) + ";", db);
  });
  if (code == SQLITE_OK) {
    MSLogVerbose(kMSLogTag, "Table %s has been deleted", tableName.c_str());
    return true;
  }
  MSLogError(kMSLogTag, "Failed to delete table %s", tableName.c_str());
  return false;
}

bool MSDBStorage::dropDatabase() {
  // Computed before deletion, only for the log line.
  const std::string uri = fileURI(dbFileURL_);
  if (MSUtility::deleteFileAtURL(dbFileURL_)) {
    MSLogVerbose(kMSLogTag, "Database %s has been deleted.", uri.c_str());
    // The next operation sets up a new file.
    setUp_ = false;
    pageSize_ = 0;
    return true;
  }
  MSLogError(kMSLogTag, "Failed to delete database.");
  return false;
}

bool MSDBStorage::createTable(const std::string& tableName, const MSDBColumnsSchema& columnsSchema,
                              const std::vector<std::string>& uniqueColumnsConstraint) {
  const int code = executeQueryUsingBlock([&](sqlite3* db) {
    // An existing table counts as created, whatever its columns.
    if (tableExists(tableName, db)) return SQLITE_OK;
    std::string unique;
    if (!uniqueColumnsConstraint.empty()) {
      // For example, {"a", "b"} gives , UNIQUE("a", "b").
      unique = ", UNIQUE(";
      for (std::size_t i = 0; i < uniqueColumnsConstraint.size(); ++i) {
        if (i > 0) unique += ", ";
        unique += quotedIdentifier(uniqueColumnsConstraint[i]);
      }
      unique += ")";
    }
    return executeNonSelectionQuery("CREATE TABLE " + quotedIdentifier(tableName) + " (" +
                                        columnsQueryFromColumnsSchema(columnsSchema) + unique + ");",
                                    db);
  });
  if (code == SQLITE_OK) {
    MSLogVerbose(kMSLogTag, "Table %s has been created", tableName.c_str());
    return true;
  }
  MSLogError(kMSLogTag, "Failed to create table %s", tableName.c_str());
  return false;
}

std::size_t MSDBStorage::countEntriesForTable(const std::string& tableName, const std::optional<std::string>& condition,
                                              const MSDBBindings& bindings) {
  std::string query = "SELECT COUNT(*) FROM " + quotedIdentifier(tableName) + " ";
  // The condition is appended as given; its ? placeholders take the bindings.
  if (condition && !condition->empty()) query += "WHERE " + *condition;
  const auto rows = executeSelectionQuery(query, bindings);
  if (rows.empty()) return 0;
  const auto count = MSDBInteger(rows.front(), 0);
  // A failed query and an empty table both give 0.
  return count && *count > 0 ? static_cast<std::size_t>(*count) : 0;
}

int MSDBStorage::executeNonSelectionQuery(const std::string& query, const MSDBBindings& bindings) {
  return executeQueryUsingBlock([&](sqlite3* db) { return executeNonSelectionQuery(query, db, bindings); });
}

std::vector<MSDBRow> MSDBStorage::executeSelectionQuery(const std::string& query, const MSDBBindings& bindings) {
  std::vector<MSDBRow> rows;
  executeQueryUsingBlock([&](sqlite3* db) {
    int code = SQLITE_OK;
    rows = executeSelectionQuery(query, db, bindings, &code);
    return code;
  });
  return rows;
}

// Default: nothing to do, so the result is complete.
MSDBMigration MSDBStorage::customizeDatabase(sqlite3*) { return MSDBMigration::complete; }
MSDBMigration MSDBStorage::migrateDatabase(sqlite3*, unsigned) { return MSDBMigration::complete; }

void MSDBStorage::setMaxStorageSize(std::int64_t sizeInBytes, const std::function<void(bool)>& completionHandler) {
  // On an early return here, or when the open fails, the completion handler is not called.
  if (setUpDatabaseIfNeeded() != SQLITE_OK) return;
  int code = SQLITE_OK;
  sqlite3* db = openDatabaseAtFileURL(dbFileURL_, &code);
  if (db == nullptr) return;
  bool success = false;
  {
    DatabaseCloser closer{db};
    const std::int64_t currentPageCount = getPageCountInOpenedDatabase(db);
    MSLogDebug(kMSLogTag, "Found %ld pages in the database.", static_cast<long>(currentPageCount));
    // Rounds up to whole pages. For example, 10000 bytes with 4096-byte pages gives 2 + 1 = 3
    // pages, and any size of 0 or less asks for 0.
    const std::int64_t requestedMaxPageCount =
        sizeInBytes <= 0 ? 0 : sizeInBytes / pageSize_ + (sizeInBytes % pageSize_ != 0 ? 1 : 0);
    // Refuses a limit below the pages already in use.
    if (requestedMaxPageCount < currentPageCount) {
      MSLogWarning(kMSLogTag,
                   "Cannot change database size to %ld bytes as it would cause a loss of data. Maximum database size "
                   "will not be changed.",
                   static_cast<long>(sizeInBytes));
    } else if (const int setCode = setMaxPageCount(requestedMaxPageCount, db); setCode != SQLITE_OK) {
      MSLogError(kMSLogTag, "Could not change maximum database size to %ld bytes. SQLite error code: %i",
                 static_cast<long>(sizeInBytes), setCode);
    } else {
      // Read back, because SQLite may set a different limit than asked; only an exact match counts
      // as success.
      const std::int64_t currentMaxPageCount = getMaxPageCountInOpenedDatabase(db);
      const std::int64_t currentMaxSize = currentMaxPageCount * pageSize_;
      if (currentMaxPageCount == requestedMaxPageCount) {
        if (sizeInBytes == currentMaxSize) {
          MSLogInfo(kMSLogTag, "Changed maximum database size to %ld bytes.", static_cast<long>(sizeInBytes));
        } else {
          MSLogInfo(kMSLogTag, "Changed maximum database size to %ld bytes (next multiple of 4KiB).",
                    static_cast<long>(currentMaxSize));
        }
        // Later connections in executeQueryUsingBlock use this rounded size.
        maxSizeInBytes_ = currentMaxSize;
        success = true;
      } else {
        MSLogError(kMSLogTag, "Could not change maximum database size to %ld bytes, current maximum size is %ld bytes.",
                   static_cast<long>(sizeInBytes), static_cast<long>(currentMaxSize));
      }
    }
  }
  if (completionHandler) completionHandler(success);
}

// ---- Class operations ----

int MSDBStorage::configureSQLite() { return sqlite3_config(SQLITE_CONFIG_URI, 1); }

// Embedded quotes are doubled; for example, a"b becomes "a""b".
std::string MSDBStorage::quotedIdentifier(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return quoted + "\"";
}

// Columns are joined in schema order. For example, ("id", {"INTEGER", "PRIMARY KEY"}) gives "id"
// INTEGER PRIMARY KEY.
std::string MSDBStorage::columnsQueryFromColumnsSchema(const MSDBColumnsSchema& columnsSchema) {
  std::string text;
  for (const auto& [name, constraints] : columnsSchema) {
    if (!text.empty()) text += ", ";
    text += quotedIdentifier(name);
    for (const auto& word : constraints) text += " " + word;
  }
  return text;
}

// All missing tables are created in one exec call. A failure returns 0, even if some statements
// already ran.
std::size_t MSDBStorage::createTablesWithSchema(const std::optional<MSDBSchema>& schema, sqlite3* db) {
  if (!schema) return 0;
  std::string statements;
  std::size_t created = 0;
  for (const auto& [table, columns] : *schema) {
    if (tableExists(table, db)) continue;
    if (!statements.empty()) statements += "; ";
    statements += "CREATE TABLE " + quotedIdentifier(table) + " (" + columnsQueryFromColumnsSchema(columns) + ");";
    ++created;
  }
  if (created > 0 && executeNonSelectionQuery(statements, db) != SQLITE_OK) return 0;
  return created;
}

// Maps each table's column names to their position in the schema, which is also their column order
// in the tables created from it.
MSDBColumnsIndexes MSDBStorage::columnsIndexes(const std::optional<MSDBSchema>& schema) {
  MSDBColumnsIndexes indexes;
  if (!schema) return indexes;
  for (const auto& [table, columns] : *schema) {
    auto& tableIndexes = indexes[table];
    for (std::size_t i = 0; i < columns.size(); ++i) tableIndexes[columns[i].first] = i;
  }
  return indexes;
}

bool MSDBStorage::tableExists(const std::string& tableName, sqlite3* db) {
  const auto rows = executeSelectionQuery(
      "SELECT COUNT(*) FROM \"sqlite_master\" WHERE \"type\"='table' AND \"name\"=?;", db, {tableName});
  return !rows.empty() && MSDBInteger(rows.front(), 0).value_or(0) != 0;
}

unsigned MSDBStorage::versionInOpenedDatabase(sqlite3* db) {
  // A negative user_version is read as 0.
  const std::int64_t version = querySingleValue("PRAGMA user_version", db);
  return version > 0 ? static_cast<unsigned>(version) : 0;
}

int MSDBStorage::setVersion(unsigned version, sqlite3* db) {
  // PRAGMA takes no bound parameters; the version is a number we format ourselves.
  return executeNonSelectionQuery("PRAGMA user_version = " + std::to_string(version), db);
}

void MSDBStorage::enableAutoVacuumInOpenedDatabase(sqlite3* db) {
  // Mode 1 is FULL. Changing the mode of an existing database takes effect only after VACUUM,
  // hence both statements together.
  if (querySingleValue("PRAGMA auto_vacuum", db) != 1) {
    MSLogDebug(kMSLogTag, "Vacuuming database and enabling auto_vacuum");
    executeNonSelectionQuery("PRAGMA auto_vacuum = FULL; VACUUM", db);
  }
}

int MSDBStorage::executeNonSelectionQuery(const std::string& query, sqlite3* db, const MSDBBindings& bindings) {
  // Without bindings, sqlite3_exec runs every statement in the text, which createTablesWithSchema
  // and the auto-vacuum line rely on. With bindings, only the first statement is prepared.
  if (bindings.empty()) {
    char* message = nullptr;
    const int code = sqlite3_exec(db, query.c_str(), nullptr, nullptr, &message);
    if (code != SQLITE_OK) logQueryFailure(query, code, db);
    sqlite3_free(message);
    return code;
  }
  sqlite3_stmt* statement = nullptr;
  int code = sqlite3_prepare_v2(db, query.c_str(), static_cast<int>(query.size()), &statement, nullptr);
  if (code != SQLITE_OK) {
    logQueryFailure(query, code, db);
    return code;
  }
  StatementFinalizer finalizer{statement};
  code = bindAll(statement, bindings);
  if (code == SQLITE_OK) {
    // Rows returned by a non-selection statement are stepped past and discarded.
    do {
      code = sqlite3_step(statement);
    } while (code == SQLITE_ROW);
    if (code == SQLITE_DONE) code = SQLITE_OK;
  }
  if (code != SQLITE_OK) logQueryFailure(query, code, db);
  return code;
}

std::vector<MSDBRow> MSDBStorage::executeSelectionQuery(const std::string& query, sqlite3* db,
                                                        const MSDBBindings& bindings, int* result) {
  std::vector<MSDBRow> rows;
  sqlite3_stmt* statement = nullptr;
  int code = sqlite3_prepare_v2(db, query.c_str(), static_cast<int>(query.size()), &statement, nullptr);
  if (code != SQLITE_OK) {
    MSLogError(kMSLogTag, "Query \"%s\" failed with error: %d - %s", query.c_str(), code, sqlite3_errmsg(db));
    if (result != nullptr) *result = code;
    return rows;
  }
  StatementFinalizer finalizer{statement};
  code = bindAll(statement, bindings);
  // A failed bind stops the loop before any step.
  while (code == SQLITE_OK && (code = sqlite3_step(statement)) == SQLITE_ROW) {
    const int columns = sqlite3_column_count(statement);
    MSDBRow row;
    row.reserve(static_cast<std::size_t>(columns));
    for (int i = 0; i < columns; ++i) {
      switch (sqlite3_column_type(statement, i)) {
        case SQLITE_TEXT: {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
          const int length = sqlite3_column_bytes(statement, i);
          // The byte length keeps embedded NUL bytes; a null text pointer becomes an empty string.
          row.emplace_back(std::string(text != nullptr ? text : "", static_cast<std::size_t>(length)));
          break;
        }
        case SQLITE_INTEGER:
          // Whole 64 bits: timestamps in milliseconds do not fit 32.
          row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(statement, i)));
          break;
        // REAL, BLOB and NULL cells all become null cells.
        default:
          row.emplace_back(nullptr);
      }
    }
    // Rows with no columns are dropped.
    if (!row.empty()) rows.push_back(std::move(row));
    // Reset so the loop condition steps again.
    code = SQLITE_OK;
  }
  if (code == SQLITE_DONE) code = SQLITE_OK;
  if (code != SQLITE_OK) {
    MSLogError(kMSLogTag, "Query \"%s\" failed with error: %d - %s", query.c_str(), code, sqlite3_errmsg(db));
  }
  if (result != nullptr) *result = code;
  return rows;
}

// The callback reads columns straight from the statement, which stays valid only during that call.
int MSDBStorage::forEachRowOfSelectionQuery(const std::string& query, sqlite3* db, const MSDBBindings& bindings,
                                            const std::function<void(sqlite3_stmt* row)>& row) {
  sqlite3_stmt* statement = nullptr;
  int code = sqlite3_prepare_v2(db, query.c_str(), static_cast<int>(query.size()), &statement, nullptr);
  if (code != SQLITE_OK) {
    MSLogError(kMSLogTag, "Query \"%s\" failed with error: %d - %s", query.c_str(), code, sqlite3_errmsg(db));
    return code;
  }
  StatementFinalizer finalizer{statement};
  code = bindAll(statement, bindings);
  while (code == SQLITE_OK && (code = sqlite3_step(statement)) == SQLITE_ROW) {
    if (sqlite3_column_count(statement) > 0) row(statement);
    code = SQLITE_OK;
  }
  if (code == SQLITE_DONE) code = SQLITE_OK;
  if (code != SQLITE_OK) {
    MSLogError(kMSLogTag, "Query \"%s\" failed with error: %d - %s", query.c_str(), code, sqlite3_errmsg(db));
  }
  return code;
}

std::string MSDBStorage::fileURI(const fs::path& path) {
  // Percent-encodes every byte outside letters, digits and -_.~/ (a space becomes %20), so a '?'
  // or '#' in the path is not read as a URI query or fragment.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : path.string()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  return uri;
}

sqlite3* MSDBStorage::openDatabaseAtFileURL(const fs::path& fileURL, int* result) {
  sqlite3* db = nullptr;
  // SQLITE_OPEN_CREATE makes a missing file; SQLITE_OPEN_URI lets the file: form be parsed.
  const int code = sqlite3_open_v2(fileURI(fileURL).c_str(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
  if (result != nullptr) *result = code;
  if (code != SQLITE_OK) {
    MSLogError(kMSLogTag, "Failed to open database with result: %d.", code);
    // sqlite3_open_v2 can hand back a handle even when it fails, so that handle is closed here.
    sqlite3_close(db);
    return nullptr;
  }
  // Another connection to the file (a store still setting it up, another process of the same
  // application) holds its lock for milliseconds: wait for it a while rather than fail at once.
  sqlite3_busy_timeout(db, 1000);
  return db;
}

std::int64_t MSDBStorage::querySingleValue(const std::string& query, sqlite3* db) {
  const auto rows = executeSelectionQuery(query, db);
  if (rows.empty()) return 0;
  // A missing or non-integer answer gives 0, which callers read as an unreadable page size or as
  // version 0.
  return MSDBInteger(rows.front(), 0).value_or(0);
}

std::int64_t MSDBStorage::getPageSizeInOpenedDatabase(sqlite3* db) { return querySingleValue("PRAGMA page_size;", db); }
std::int64_t MSDBStorage::getPageCountInOpenedDatabase(sqlite3* db) {
  return querySingleValue("PRAGMA page_count;", db);
}
std::int64_t MSDBStorage::getMaxPageCountInOpenedDatabase(sqlite3* db) {
  return querySingleValue("PRAGMA max_page_count;", db);
}

int MSDBStorage::setMaxPageCount(std::int64_t maxPageCount, sqlite3* db) {
  // The pragma answers the resulting limit as a row; run it as a selection to read past it.
  int code = SQLITE_OK;
  executeSelectionQuery("PRAGMA max_page_count = " + std::to_string(maxPageCount) + ";", db, {}, &code);
  return code;
}
