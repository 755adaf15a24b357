/*
 * Checks the schema that the store creates or migrates, by reading SQLite's own catalog through a
 * separate connection and comparing it with the column lists below. One test starts from an empty
 * directory, the other two from an older database written by a script. In those two, the migration
 * has already run inside start_on_old_database, and a new store then reads the old row through its
 * normal operations. Column order is part of every table comparison, because a migrated table
 * holds the same columns as a fresh one in a different order.
 */
#include "stores/metadata/sqlite_store.hpp"

#include "store_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace rag::test {
namespace {

namespace fs = std::filesystem;

// One column as SQLite reports it. Equality covers all four fields, so a changed type or default
// fails a comparison just as a missing column does.
struct ColumnInfo {
  std::string name;
  std::string type;
  // SQLite reports 0 for a TEXT PRIMARY KEY declared without NOT NULL, hence false for paper_id in
  // the lists below.
  bool not_null;
  // The text is the SQL expression with its quotes: a default of the empty string appears as two
  // single quotes, which keeps it apart from no default.
  std::string default_value;  // as declared, "" when none
  bool operator==(const ColumnInfo&) const = default;
};

// Lets GoogleTest print readable columns when two lists differ, instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const ColumnInfo& c) {
  return os << c.name << " " << c.type << (c.not_null ? " NOT NULL" : "") << " DEFAULT(" << c.default_value << ")";
}

std::vector<ColumnInfo> columns_of(SqliteConnection& db, std::string_view table) {
  std::vector<ColumnInfo> out;
  for (const auto& row : db.query("SELECT * FROM pragma_table_info(?)", {table})) {
    const auto& dflt = row.at("dflt_value");
    out.push_back({std::string(row.at("name").as_string()), std::string(row.at("type").as_string()),
                   row.at("notnull").as_int64() != 0, dflt.is_null() ? "" : std::string(dflt.as_string())});
  }
  return out;
}

std::vector<std::string> names_of(const std::vector<ColumnInfo>& columns) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const auto& c : columns) names.push_back(c.name);
  return names;
}

// Columns of a fresh papers table, in order. The migration test below picks the last three by
// position (17, 18 and 19), so adding or moving a column here means adjusting those indexes too.
const std::vector<ColumnInfo> kPapersColumns = {
    {"paper_id", "TEXT", false, ""},           {"title", "TEXT", true, "''"},
    {"authors", "TEXT", true, "''"},           {"abstract", "TEXT", true, "''"},
    {"keywords", "TEXT", true, "'[]'"},        {"year", "INTEGER", false, ""},
    {"file_path", "TEXT", true, ""},           {"file_hash", "TEXT", true, ""},
    {"file_size", "INTEGER", false, ""},       {"total_pages", "INTEGER", false, ""},
    {"chunk_count", "INTEGER", true, "0"},     {"import_time", "TEXT", true, ""},
    {"status", "TEXT", true, "'pending'"},     {"metadata_confidence", "REAL", false, ""},
    {"metadata_source", "TEXT", false, ""},    {"metadata_completion", "TEXT", false, "'pending'"},
    {"error_msg", "TEXT", false, ""},          {"parse_backend", "TEXT", false, ""},
    {"ocr_table_rows", "INTEGER", false, "0"}, {"deleted_at", "TEXT", false, ""},
};

const std::vector<ColumnInfo> kImportLogsColumns = {
    {"id", "INTEGER", false, ""},        {"task_id", "TEXT", true, ""},      {"paper_id", "TEXT", false, ""},
    {"file_path", "TEXT", true, ""},     {"file_name", "TEXT", true, ""},    {"status", "TEXT", true, "'pending'"},
    {"current_step", "TEXT", false, ""}, {"percent", "INTEGER", false, "0"}, {"error_msg", "TEXT", false, ""},
    {"created_at", "TEXT", true, ""},    {"updated_at", "TEXT", true, ""},
};

// The first seven columns are those of the oldest progress table; the rest arrive by migration.
const std::vector<ColumnInfo> kOldProgressColumns = {
    {"paper_id", "TEXT", false, ""},      {"file_path", "TEXT", true, ""}, {"file_hash", "TEXT", true, ""},
    {"stage", "TEXT", true, "'pending'"}, {"batch_id", "TEXT", false, ""}, {"error_msg", "TEXT", false, ""},
    {"updated_at", "TEXT", true, ""},
};
// Listed in the order in which the migration appends them. The fresh-table check depends on
// error_code being the last entry.
const std::vector<ColumnInfo> kAddedProgressColumns = {
    {"step", "INTEGER", true, "0"},
    {"total", "INTEGER", true, "0"},
    {"event_seq", "INTEGER", true, "0"},
    {"stage_detail", "TEXT", false, ""},
    {"extracted_pages", "INTEGER", false, ""},
    {"total_pages", "INTEGER", false, ""},
    {"percent", "INTEGER", false, ""},
    {"batch_ids", "TEXT", false, ""},
    {"used_key", "TEXT", false, ""},
    {"error_code", "TEXT", false, ""},
};

// SQLite creates indexes of its own for PRIMARY KEY and UNIQUE and stores no SQL text for them, so
// the null test leaves only those made by CREATE INDEX.
std::set<std::string> index_names(SqliteConnection& db) {
  std::set<std::string> names;
  for (const auto& row : db.query("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"))
    names.emplace(row.at("name").as_string());
  return names;
}

// The version number makes the dump stricter than the SQL text alone: SQLite raises it on each
// schema change, so dropping an index and creating it again with the same text would still show.
std::string schema_dump(SqliteConnection& db) {
  std::string dump;
  for (const auto& row : db.query("SELECT type, name, sql FROM sqlite_master ORDER BY name"))
    dump += boost::json::serialize(row) + "\n";
  return dump + "version " + std::to_string(db.query_one("PRAGMA schema_version")->at("schema_version").as_int64());
}

constexpr std::chrono::milliseconds kWait{1000};

//! Writes an older database with the given script, then starts a store on it once.
void start_on_old_database(const fs::path& db_path, std::string_view script) {
  // The connection is a temporary, gone at the end of this statement, so the old file is written
  // and closed before the store opens it.
  SqliteConnection(db_path, kWait).exec_script(script);
  SQLiteStore(db_path).initialize();
}

TEST(SqliteStoreSchema, EmptyDirectoryGetsFullSchemaAndSecondStartChangesNothing) {
  TempDir tmp;
  // Neither "root" nor "data" exists yet, so the constructor has to create more than one directory
  // level.
  const fs::path db_path = tmp.path() / "root" / "data" / "metadata.db";
  SQLiteStore store(db_path);
  EXPECT_TRUE(fs::is_directory(db_path.parent_path()));
  EXPECT_FALSE(fs::exists(db_path)) << "the constructor opens nothing";
  store.initialize();

  SqliteConnection db(db_path, kWait);
  EXPECT_EQ(columns_of(db, "papers"), kPapersColumns);
  EXPECT_EQ(columns_of(db, "import_logs"), kImportLogsColumns);
  // A fresh table holds the migration's columns before updated_at, error_code beside error_msg.
  std::vector<ColumnInfo> fresh_progress(kOldProgressColumns.begin(), kOldProgressColumns.end() - 1);
  // error_code goes right after error_msg, since updated_at was left out of the copy above.
  fresh_progress.push_back(kAddedProgressColumns.back());
  // The other nine added columns, step to used_key, follow. With updated_at put back at the end
  // the list has 6 + 1 + 9 + 1 = 17 columns.
  fresh_progress.insert(fresh_progress.end(), kAddedProgressColumns.begin(), kAddedProgressColumns.end() - 1);
  fresh_progress.push_back(kOldProgressColumns.back());
  EXPECT_EQ(columns_of(db, "import_progress"), fresh_progress);
  EXPECT_EQ(index_names(db),
            (std::set<std::string>{"idx_papers_deleted_at", "idx_import_logs_status", "idx_import_progress_stage"}));
  // WAL mode is recorded in the database file, so this connection sees it although the store was
  // the one to set it.
  EXPECT_EQ(db.query_one("PRAGMA journal_mode")->at("journal_mode").as_string(), "wal");

  const std::string before = schema_dump(db);
  // Initialization is repeated on the same object and then on a second one over the same file, as
  // happens when the program restarts. Neither may alter the schema.
  store.initialize();
  SQLiteStore second_process(db_path);
  second_process.initialize();
  EXPECT_EQ(schema_dump(db), before);
}

// The old table lacks parse_backend and ocr_table_rows and already holds a row, so the test covers
// both the added columns and what existing data reads as afterwards.
TEST(SqliteStoreSchema, OldPapersTableGainsOnlyMissingColumnsWithDefaults) {
  TempDir tmp;
  const fs::path db_path = tmp.path() / "metadata.db";
  start_on_old_database(db_path, R"sql(
      CREATE TABLE papers (paper_id TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT '', authors TEXT NOT NULL DEFAULT '',
        abstract TEXT NOT NULL DEFAULT '', keywords TEXT NOT NULL DEFAULT '[]', year INTEGER, file_path TEXT NOT NULL,
        file_hash TEXT NOT NULL UNIQUE, file_size INTEGER, total_pages INTEGER, chunk_count INTEGER NOT NULL DEFAULT 0,
        import_time TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'pending', metadata_confidence REAL,
        metadata_source TEXT, metadata_completion TEXT DEFAULT 'pending', error_msg TEXT, deleted_at TEXT);
      INSERT INTO papers (paper_id, keywords, file_path, file_hash, import_time)
        VALUES ('old', '["旧"]', 'a.pdf', 'h', '2024-01-01T00:00:00+00:00');
    )sql");
  // initialize() is not called on this store: the helper has already migrated the file.
  SQLiteStore store(db_path);
  SqliteConnection db(db_path, kWait);
  // The added columns follow deleted_at, the old table's last column.
  std::vector<ColumnInfo> expected(kPapersColumns.begin(), kPapersColumns.end() - 3);
  // Position 19 is deleted_at, which the old table already had; 17 and 18 are the two columns
  // added behind it. A fresh table has deleted_at last instead.
  expected.push_back(kPapersColumns[19]);
  expected.push_back(kPapersColumns[17]);
  expected.push_back(kPapersColumns[18]);
  EXPECT_EQ(columns_of(db, "papers"), expected);

  const auto paper = store.get_paper("old");
  ASSERT_TRUE(paper);
  // A column added with a default supplies that value for rows that existed before, so the old
  // paper reads 0 here, while parse_backend has no default and reads null.
  EXPECT_EQ(paper->at("ocr_table_rows"), 0);
  EXPECT_TRUE(paper->at("parse_backend").is_null());
  // The column holds JSON text, and the store hands it back parsed into an array.
  EXPECT_EQ(paper->at("keywords"), boost::json::array{"旧"});
}

TEST(SqliteStoreSchema, OldProgressTableGainsTheTenColumnsInOrder) {
  TempDir tmp;
  const fs::path db_path = tmp.path() / "metadata.db";
  start_on_old_database(db_path, R"sql(
      CREATE TABLE import_progress (paper_id TEXT PRIMARY KEY, file_path TEXT NOT NULL, file_hash TEXT NOT NULL UNIQUE,
        stage TEXT NOT NULL DEFAULT 'pending', batch_id TEXT, error_msg TEXT, updated_at TEXT NOT NULL);
      INSERT INTO import_progress (paper_id, file_path, file_hash, stage, updated_at)
        VALUES ('p', 'a.pdf', 'h', 'embed', '2024-01-01T00:00:00+00:00');
    )sql");
  SQLiteStore store(db_path);
  SqliteConnection db(db_path, kWait);
  auto expected = kOldProgressColumns;
  // The migrated table keeps updated_at in seventh place with the ten new columns after it,
  // whereas a fresh table ends with updated_at.
  expected.insert(expected.end(), kAddedProgressColumns.begin(), kAddedProgressColumns.end());
  EXPECT_EQ(columns_of(db, "import_progress"), expected);

  const auto row = store.get_progress("p");
  ASSERT_TRUE(row);
  for (const char* zero : {"step", "total", "event_seq"}) EXPECT_EQ(row->at(zero), 0) << zero;
  for (const char* null :
       {"stage_detail", "extracted_pages", "total_pages", "percent", "batch_ids", "used_key", "error_code"}) {
    EXPECT_TRUE(row->at(null).is_null()) << null;
  }
  // The record keeps the table's own column order.
  std::vector<std::string> keys;
  // A Boost.JSON object iterates in insertion order, so the keys show the order in which the store
  // read the columns.
  for (const auto& field : *row) keys.emplace_back(field.key());
  EXPECT_EQ(keys, names_of(expected));

  // The migrated table works with the upsert like a fresh one.
  store.save_progress("p", "x.pdf", "h", {.stage = "index", .event_seq = 3, .percent = 90});
  // The old row had no percent, so reading 90 shows that the save updated that row through a
  // migrated column.
  EXPECT_EQ(store.get_progress("p")->at("percent"), 90);
}

}  // namespace
}  // namespace rag::test
