// The SQLite wrapper on real database files in the test's own SDK folder.
#include "telemetry/ZerEvuzev/Storage/MSDBStorage.h"

#include "telemetry/ZerEvuzev/Util/MSUtility.h"
#include "telemetry/support/MSTelemetryTestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// A storage that records its hooks.
class HookedStorage : public MSDBStorage {
 public:
  // Passes `true` as the base's fourth argument and runs the setup right away, keeping its SQLite
  // result code in `setUp` so tests can compare it with SQLITE_OK or SQLITE_ERROR.
  HookedStorage(std::optional<MSDBSchema> schema, unsigned version, const std::string& filename,
                MSDBMigration outcome = MSDBMigration::complete)
      : MSDBStorage(std::move(schema), version, filename, true), migration(outcome) {
    setUp = setUpDatabaseIfNeeded();
  }
  int setUp = 0;
  // Counts calls to customizeDatabase: a new file expects one, and a reopened file expects none.
  int customized = 0;
  // Each migration appends the version stored in the file; a file at 3 opened as version 5 gives
  // {3}.
  std::vector<unsigned> migratedFrom;

 protected:
  MSDBMigration customizeDatabase(sqlite3*) override {
    ++customized;
    // Every hook call returns the same outcome chosen at construction, so one instance always
    // completes, always stops unfinished, or always leaves the file unusable.
    return migration;
  }
  MSDBMigration migrateDatabase(sqlite3*, unsigned fromVersion) override {
    migratedFrom.push_back(fromVersion);
    return migration;
  }
  MSDBMigration migration;
};

// A single table, `items`; schema order gives `id` index 0 and `name` index 1, which
// TablesColumnsAndCounts checks.
const MSDBSchema kSchema{{"items", {{"id", {"INTEGER", "PRIMARY KEY", "AUTOINCREMENT"}}, {"name", {"TEXT"}}}}};

std::string fileName() {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  // Suite and test name, so each test, and each case with its suffix, opens a file of its own,
  // e.g. "MSDBStorageTest-DropDatabaseDeletesTheFile.sqlite".
  return std::string(info->test_suite_name()) + "-" + info->name() + ".sqlite";
}

// Dereferences the optional path without a check, so it assumes the SDK folder resolves.
fs::path filePath(const std::string& name) { return *MSUtility::fullURLForPathComponent(name); }

std::int64_t pragma(MSDBStorage& storage, const std::string& name) {
  const auto rows = storage.executeSelectionQuery("PRAGMA " + name);
  return rows.empty() ? -1 : MSDBInteger(rows.front(), 0).value_or(-1);
}

std::vector<fs::path> corruptCopies(const std::string& name) {
  std::vector<fs::path> copies;
  for (const auto& entry : fs::directory_iterator(MSUtility::zerEvuzevDirectoryURL())) {
    // `rfind` starting at position 0 matches only a prefix, so this keeps files named
    // "<name>.corrupt-…".
    if (entry.path().filename().string().rfind(name + ".corrupt-", 0) == 0) copies.push_back(entry.path());
  }
  return copies;
}

TEST(MSDBStorageTest, NewFileIsCustomisedVacuumedAndVersioned) {
  const std::string name = fileName();
  {
    HookedStorage storage(kSchema, 3, name);
    EXPECT_EQ(storage.customized, 1);
    EXPECT_TRUE(storage.migratedFrom.empty());
    // SQLite reports FULL auto_vacuum as 1.
    EXPECT_EQ(pragma(storage, "auto_vacuum"), 1);
    EXPECT_EQ(pragma(storage, "user_version"), 3);
    EXPECT_GT(storage.pageSize(), 0);
    // The default limit is 10 MiB (10 × 1024 × 1024).
    EXPECT_EQ(storage.maxSizeInBytes(), 10485760);
    EXPECT_EQ(storage.dbFileURL(), filePath(name));
  }
  {
    HookedStorage same(kSchema, 3, name);
    // The same file at the same stored version is neither customised nor migrated again.
    EXPECT_EQ(same.customized, 0);
    EXPECT_TRUE(same.migratedFrom.empty());
  }
  HookedStorage newer(kSchema, 5, name);
  EXPECT_EQ(newer.customized, 0);
  // The stored version is 3 and the wanted version is 5, so the hook runs once with 3 and the
  // version then moves to 5.
  EXPECT_EQ(newer.migratedFrom, std::vector<unsigned>{3});
  EXPECT_EQ(pragma(newer, "user_version"), 5);
}

// The version moves only when the hook's every step succeeded: an unfinished migration leaves the
// file usable at its stored version and runs again at the next open; one that leaves the file
// unusable fails the setup, which the next query tries again.
TEST(MSDBStorageTest, TheVersionMovesOnlyWithACompleteMigration) {
  struct Case {
    const char* name;
    MSDBMigration first;
    int firstSetUp;
    // The user_version expected after the first open; 5 means the first migration completed.
    std::int64_t versionAfterFirst;
  };
  const Case cases[] = {
      {"complete", MSDBMigration::complete, SQLITE_OK, 5},
      {"unfinished", MSDBMigration::unfinished, SQLITE_OK, 3},
      {"unusable", MSDBMigration::unusable, SQLITE_ERROR, 3},
  };
  for (const auto& c : cases) {
    // Suffixes the per-test name so the three cases never share a file.
    const std::string name = fileName() + "-" + c.name;
    { HookedStorage made(kSchema, 3, name); }
    {
      HookedStorage first(kSchema, 5, name, c.first);
      EXPECT_EQ(first.setUp, c.firstSetUp) << c.name;
      EXPECT_EQ(first.migratedFrom, std::vector<unsigned>{3}) << c.name;
    }
    HookedStorage later(kSchema, 5, name);
    EXPECT_EQ(later.setUp, SQLITE_OK) << c.name;
    // The later instance completes by default: after a complete first run nothing is left to
    // migrate; otherwise it migrates from 3 again.
    EXPECT_EQ(later.migratedFrom, c.versionAfterFirst == 5 ? std::vector<unsigned>{} : std::vector<unsigned>{3})
        << c.name;
    EXPECT_EQ(pragma(later, "user_version"), 5) << c.name;
  }
}

// The file is made with plain sqlite3 calls, so it has SQLite's default auto_vacuum of 0 (NONE).
TEST(MSDBStorageTest, FileWithoutAutoVacuumIsVacuumedAtNextStart) {
  const std::string name = fileName();
  {
    sqlite3* db = nullptr;
    fs::create_directories(filePath(name).parent_path());
    ASSERT_EQ(sqlite3_open(filePath(name).c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (x INTEGER); PRAGMA user_version = 1;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  MSLogRecorder recorder(MSLogLevel::Verbose);
  MSDBStorage storage(kSchema, 1, name);
  // The log line is counted once, so the vacuum runs exactly once on this start.
  EXPECT_EQ(recorder.count("Vacuuming database and enabling auto_vacuum"), 1u);
  EXPECT_EQ(pragma(storage, "auto_vacuum"), 1);
}

TEST(MSDBStorageTest, TablesColumnsAndCounts) {
  MSDBStorage storage(kSchema, 1, fileName());
  const auto indexes = MSDBStorage::columnsIndexes(kSchema);
  EXPECT_EQ(indexes.at("items").at("id"), 0u);
  EXPECT_EQ(indexes.at("items").at("name"), 1u);
  // Each name is double-quoted and followed by its attributes; columns are joined with ", ".
  EXPECT_EQ(MSDBStorage::columnsQueryFromColumnsSchema(kSchema.at("items")),
            "\"id\" INTEGER PRIMARY KEY AUTOINCREMENT, \"name\" TEXT");

  EXPECT_TRUE(storage.createTable("pairs", {{"a", {"TEXT"}}, {"b", {"TEXT"}}}, {"a", "b"}));
  // Creating a table that already exists still reports success.
  EXPECT_TRUE(storage.createTable("pairs", {{"a", {"TEXT"}}}));  // exists already
  EXPECT_EQ(
      storage.executeNonSelectionQuery("INSERT INTO \"pairs\" VALUES (?, ?)", {std::string("x"), std::string("y")}),
      SQLITE_OK);
  // The same (a, b) pair again fails with SQLITE_CONSTRAINT, so the third argument of createTable
  // makes that pair unique.
  EXPECT_EQ(
      storage.executeNonSelectionQuery("INSERT INTO \"pairs\" VALUES (?, ?)", {std::string("x"), std::string("y")}),
      SQLITE_CONSTRAINT);
  EXPECT_EQ(storage.countEntriesForTable("pairs", std::nullopt), 1u);
  // The WHERE text takes bound values; no row has `a` equal to "nope".
  EXPECT_EQ(storage.countEntriesForTable("pairs", "\"a\" = ?", {std::string("nope")}), 0u);
  EXPECT_TRUE(storage.dropTable("pairs"));
  EXPECT_TRUE(storage.dropTable("pairs"));  // no longer exists
  // Counting a table that does not exist gives 0.
  EXPECT_EQ(storage.countEntriesForTable("pairs", std::nullopt), 0u);
}

// Values are bound, never spliced into the text: quotes and SQL in them are just text.
TEST(MSDBStorageTest, QuotesInValuesCannotChangeAStatement) {
  MSDBStorage storage(kSchema, 1, fileName());
  // Each value holds quotes or SQL that would break or change the statement if it were pasted into
  // the text.
  const std::vector<std::string> names = {"O'Brien", "x'); DROP TABLE \"items\"; --", "\"quoted\"", "a' OR '1'='1"};
  for (const auto& n : names) {
    EXPECT_EQ(storage.executeNonSelectionQuery("INSERT INTO \"items\" (\"name\") VALUES (?)", {n}), SQLITE_OK);
  }
  EXPECT_EQ(storage.countEntriesForTable("items", std::nullopt), names.size());
  // The bound value matches only its own row; it is not read as `OR '1'='1'`.
  EXPECT_EQ(storage.countEntriesForTable("items", "\"name\" = ?", {std::string("a' OR '1'='1")}), 1u);
  const auto rows = storage.executeSelectionQuery("SELECT \"id\", \"name\" FROM \"items\" ORDER BY \"id\"");
  ASSERT_EQ(rows.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(MSDBText(rows[i], 1), names[i]);
}

TEST(MSDBStorageTest, RowsReadSixtyFourBitIntegersTextAndNull) {
  // With no schema no table is created, so the test makes its own.
  MSDBStorage storage(std::nullopt, 1, fileName());
  ASSERT_EQ(storage.executeNonSelectionQuery("CREATE TABLE v (i INTEGER, t TEXT, r REAL, b BLOB)"), SQLITE_OK);
  // Above the 32-bit range, so this checks that integers are read as 64 bits.
  const std::int64_t big = 1765400000123;  // a timestamp in milliseconds
  ASSERT_EQ(storage.executeNonSelectionQuery("INSERT INTO v VALUES (?, ?, 1.5, x'00')", {big, std::string("t")}),
            SQLITE_OK);
  const auto rows = storage.executeSelectionQuery("SELECT * FROM v");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(MSDBInteger(rows[0], 0), big);
  EXPECT_EQ(MSDBText(rows[0], 1), "t");
  // The REAL and BLOB columns both come back as null: these rows carry only integers, text and
  // null.
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(rows[0][2]));
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(rows[0][3]));
  // A query that fails to prepare gives no rows.
  EXPECT_TRUE(storage.executeSelectionQuery("SELECT * FROM missing").empty());
}

TEST(MSDBStorageTest, RowsHandedOneByOneAreTheSelectionsRowsInOrder) {
  MSDBStorage storage(kSchema, 1, fileName());
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_EQ(storage.executeNonSelectionQuery("INSERT INTO \"items\" (\"name\") VALUES (?)", {std::string(name)}),
              SQLITE_OK);
  }
  std::vector<std::string> seen;
  // The block receives the open handle, and its return value becomes `code`.
  const int code = storage.executeQueryUsingBlock([&](sqlite3* db) {
    return MSDBStorage::forEachRowOfSelectionQuery(
        "SELECT \"id\", \"name\" FROM \"items\" WHERE \"id\" >= ? ORDER BY \"id\" DESC", db, {std::int64_t{2}},
        [&](sqlite3_stmt* row) {
          seen.push_back(std::to_string(sqlite3_column_int64(row, 0)) +
                         reinterpret_cast<const char*>(sqlite3_column_text(row, 1)));
        });
  });
  EXPECT_EQ(code, SQLITE_OK);
  EXPECT_EQ(seen, (std::vector<std::string>{"3c", "2b"}));
  // A statement that does not prepare hands no row and gives its code.
  const int failed = storage.executeQueryUsingBlock([&](sqlite3* db) {
    return MSDBStorage::forEachRowOfSelectionQuery("SELECT * FROM missing", db, {},
                                                   [&](sqlite3_stmt*) { seen.push_back("?"); });
  });
  EXPECT_EQ(failed, SQLITE_ERROR);
  // The failed statement called the row function no time, so `seen` still holds only the two
  // earlier rows.
  EXPECT_EQ(seen.size(), 2u);
}

TEST(MSDBStorageTest, MaxStorageSizeRoundsUpToPages) {
  MSLogRecorder recorder(MSLogLevel::Verbose);
  MSDBStorage storage(kSchema, 1, fileName());
  // The sizes below assume 4096-byte pages.
  ASSERT_EQ(storage.pageSize(), 4096);
  std::optional<bool> answer;
  // 24577 bytes is 6 pages plus 1 byte, so the limit rounds up to 7 pages: 7 × 4096 = 28672.
  storage.setMaxStorageSize(24577, [&](bool success) { answer = success; });
  EXPECT_EQ(answer, true);
  EXPECT_EQ(storage.maxSizeInBytes(), 28672);
  EXPECT_EQ(pragma(storage, "max_page_count"), 7);
  EXPECT_EQ(recorder.count("Changed maximum database size to 28672 bytes (next multiple of 4KiB)."), 1u);

  // 20480 is exactly 5 pages, so no rounding happens and the log line has no "next multiple" part.
  storage.setMaxStorageSize(20480, [&](bool success) { answer = success; });
  EXPECT_EQ(answer, true);
  EXPECT_EQ(recorder.count("Changed maximum database size to 20480 bytes."), 1u);

  // Fewer pages than in use: refused, limit unchanged.
  storage.setMaxStorageSize(10485760, nullptr);
  // 40 names of 2000 bytes take about 80 KB, many more pages than the one page a 4096-byte limit
  // allows.
  for (int i = 0; i < 40; ++i) {
    storage.executeNonSelectionQuery("INSERT INTO \"items\" (\"name\") VALUES (?)", {std::string(2000, 'x')});
  }
  storage.setMaxStorageSize(4096, [&](bool success) { answer = success; });
  EXPECT_EQ(answer, false);
  // The refused change keeps the 10 MiB limit set just before the inserts.
  EXPECT_EQ(storage.maxSizeInBytes(), 10485760);
  EXPECT_EQ(recorder.count("Cannot change database size to 4096 bytes as it would cause a loss of data."), 1u);
}

TEST(MSDBStorageTest, DamagedFileIsMovedAsideAndRecreated) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  const Case cases[] = {
      {"not a database",
       [](const fs::path& path) {
         // Truncates the file and writes 10000 'z' bytes, so not even the header is valid.
         std::ofstream out(path, std::ios::binary | std::ios::trunc);
         out << std::string(10000, 'z');
       }},
      {"corrupt pages",
       [](const fs::path& path) {
         // Overwrite everything after the header page with noise.
         std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
         // Keeps the first 4096-byte page and overwrites the next three pages (12288 bytes).
         out.seekp(4096);
         for (int i = 0; i < 4096 * 3; ++i) out.put(static_cast<char>(i * 31 + 7));
       }},
  };
  for (const auto& c : cases) {
    // The first three letters of the case ("not", "cor") keep the file names apart.
    const std::string name = fileName() + "-" + std::string(c.name).substr(0, 3);
    {
      MSDBStorage storage(kSchema, 2, name);
      // A recursive CTE inserts 200 rows whose names are 100-digit zero-padded numbers, enough
      // data to reach past the first page.
      ASSERT_EQ(storage.executeNonSelectionQuery(
                    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200) "
                    "INSERT INTO \"items\" (\"name\") SELECT printf('%0100d', x) FROM c"),
                SQLITE_OK);
      ASSERT_EQ(storage.countEntriesForTable("items", std::nullopt), 200u);
    }
    c.damage(filePath(name));
    MSLogRecorder recorder(MSLogLevel::Verbose);
    MSDBStorage storage(kSchema, 2, name);
    // Exactly one damaged file was moved aside; the new file starts empty and is still versioned
    // 2.
    EXPECT_EQ(corruptCopies(name).size(), 1u) << c.name;
    EXPECT_GE(recorder.count("moved it to"), 1u) << c.name;
    EXPECT_EQ(storage.countEntriesForTable("items", std::nullopt), 0u) << c.name;
    EXPECT_EQ(storage.executeNonSelectionQuery("INSERT INTO \"items\" (\"name\") VALUES (?)", {std::string("new")}),
              SQLITE_OK)
        << c.name;
    EXPECT_EQ(storage.countEntriesForTable("items", std::nullopt), 1u) << c.name;
    EXPECT_EQ(pragma(storage, "user_version"), 2) << c.name;
  }
}

// A file that cannot be opened at start leaves no zero page size behind; once it can be opened,
// the setup completes at the next query.
TEST(MSDBStorageTest, FailedOpenIsRetriedAtNextQuery) {
  const std::string name = fileName();
  const fs::path path = filePath(name);
  // A directory at the file's path makes the open fail.
  fs::create_directories(path);  // a folder where the file should be
  MSDBStorage storage(kSchema, 1, name);
  // After the failed open the page size is left at 0.
  EXPECT_EQ(storage.pageSize(), 0);
  EXPECT_NE(storage.executeNonSelectionQuery("INSERT INTO \"items\" (\"name\") VALUES (?)", {std::string("a")}),
            SQLITE_OK);
  bool called = false;
  // While the setup fails, setMaxStorageSize never calls its callback.
  storage.setMaxStorageSize(8192, [&](bool) { called = true; });
  EXPECT_FALSE(called);

  // Once the directory is gone, the next query redoes the setup and succeeds.
  fs::remove(path);
  EXPECT_EQ(storage.executeNonSelectionQuery("INSERT INTO \"items\" (\"name\") VALUES (?)", {std::string("a")}),
            SQLITE_OK);
  EXPECT_GT(storage.pageSize(), 0);
  EXPECT_EQ(storage.countEntriesForTable("items", std::nullopt), 1u);
}

TEST(MSDBStorageTest, DropDatabaseDeletesTheFile) {
  const std::string name = fileName();
  MSDBStorage storage(kSchema, 1, name);
  ASSERT_TRUE(fs::exists(filePath(name)));
  EXPECT_TRUE(storage.dropDatabase());
  EXPECT_FALSE(fs::exists(filePath(name)));
  // A second drop reports false because the file is already gone.
  EXPECT_FALSE(storage.dropDatabase());
}

TEST(MSDBStorageTest, FileURIEscapesSpecialCharacters) {
  EXPECT_EQ(MSDBStorage::fileURI("/a b/c?d#e%f.sqlite"), "file:///a%20b/c%3Fd%23e%25f.sqlite");
}

}  // namespace
