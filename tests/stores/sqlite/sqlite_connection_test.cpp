/*
 * Tests the C++ wrapper around an SQLite connection at two levels: statements that the caller
 * prepares, binds and steps, and the one-call helpers execute, query and query_one. The helpers
 * keep their prepared statements and use them again, so the later tests check both that this saves
 * work and that nothing leaks from one run into the next. Each database is a file in a temporary
 * directory, which lets a second connection open the same data.
 */
#include "stores/sqlite/sqlite_connection.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <functional>
#include <map>

namespace rag {
namespace {

// Counts the statements SQLite prepares on a connection, by the action each one authorizes.
class PrepareCounter {
 public:
  // SQLite calls the authorizer while it compiles SQL, not when it runs a statement, so running a
  // kept statement adds nothing to the counts. The connection stores the address of this object,
  // which must therefore stay in place while statements are prepared.
  explicit PrepareCounter(SqliteConnection& db) { sqlite3_set_authorizer(db.handle(), &PrepareCounter::note, this); }
  int count(int action) const { return counts_.contains(action) ? counts_.at(action) : 0; }

 private:
  // Static because the C interface takes a plain function pointer; the object comes back through
  // the first argument. Returning SQLITE_OK permits the action, while a denial would make the
  // prepare fail.
  static int note(void* self, int action, const char*, const char*, const char*, const char*) {
    static_cast<PrepareCounter*>(self)->counts_[action] += 1;
    return SQLITE_OK;
  }
  std::map<int, int> counts_;
};

TEST(SqliteConnection, BindsReadsAndReportsColumns) {
  test::TempDir dir;
  SqliteConnection db(dir.path() / "t.db");
  db.exec_script("CREATE TABLE t (i INTEGER, r REAL, s TEXT, n TEXT); CREATE INDEX t_i ON t(i);");
  // Parameters are numbered from 1, whereas the columns read below are numbered from 0, as in
  // SQLite itself.
  db.prepare("INSERT INTO t VALUES (?, ?, ?, ?)").bind(1, 7).bind(2, 2.5).bind(3, "图 a").bind(4, nullptr).run();
  EXPECT_EQ(db.changes(), 1);
  SqliteStatement select = db.prepare("SELECT i, r, s, n FROM t");
  ASSERT_TRUE(select.step());
  EXPECT_EQ(select.column_count(), 4);
  EXPECT_EQ(select.column_name(2), "s");
  EXPECT_EQ(select.column_int64(0), 7);
  EXPECT_EQ(select.column_double(1), 2.5);
  EXPECT_EQ(select.column_text(2), "图 a");
  EXPECT_TRUE(select.is_null(3));
  // A null reads as empty text, so only is_null can tell it from a stored empty string.
  EXPECT_EQ(select.column_text(3), "");
  EXPECT_FALSE(select.step());
  // After the last row, reset takes the statement back to its start, and the next step delivers
  // the row again.
  select.reset();
  EXPECT_TRUE(select.step());
}

TEST(SqliteConnection, TransactionsCommitOrRollBack) {
  test::TempDir dir;
  SqliteConnection db(dir.path() / "t.db");
  db.exec_script("CREATE TABLE t (v TEXT)");
  // Prepares a new statement per call, which is destroyed on return and so leaves no read open
  // between the blocks.
  const auto count = [&] {
    SqliteStatement statement = db.prepare("SELECT COUNT(*) FROM t");
    statement.step();
    return statement.column_int64(0);
  };
  {
    // The block ends without a commit, so the guard undoes the insert when it is destroyed.
    SqliteRollbackGuard guard(db);
    db.begin();
    db.begin();  // already open: no error
    EXPECT_TRUE(db.in_transaction());
    db.prepare("INSERT INTO t VALUES ('dropped')").run();
  }
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(count(), 0);
  {
    SqliteRollbackGuard guard(db);
    db.begin();
    db.prepare("INSERT INTO t VALUES ('kept')").run();
    db.commit();
    // Tells the guard that the work is finished, so leaving the block has nothing to undo.
    guard.release();
  }
  db.commit();  // none open: no error
  EXPECT_EQ(count(), 1);
}

TEST(SqliteConnection, FailuresThrowWithTheirCode) {
  test::TempDir dir;
  SqliteConnection db(dir.path() / "t.db");
  db.exec_script("CREATE TABLE t (v TEXT NOT NULL)");
  try {
    // Column names are resolved during preparation, so the error comes here, before any step.
    db.prepare("SELECT nope FROM t");
    FAIL() << "no error";
  } catch (const SqliteError& error) {
    EXPECT_EQ(error.result_code(), SQLITE_ERROR);
    // SQLITE_ERROR is a general code, so the message is checked too to make sure the unknown
    // column was the cause.
    EXPECT_NE(std::string(error.what()).find("no such column"), std::string::npos);
  }
  SqliteStatement insert = db.prepare("INSERT INTO t VALUES (?)");
  insert.bind(1, nullptr);
  EXPECT_THROW(insert.run(), SqliteError);
  // Opening read-only must not create the file, as an ordinary open does.
  EXPECT_THROW(SqliteConnection::open_read_only(dir.path() / "missing.db"), SqliteError);
  SqliteConnection read_only = SqliteConnection::open_read_only(dir.path() / "t.db");
  EXPECT_THROW(read_only.exec_script("INSERT INTO t VALUES ('x')"), SqliteError);
}

TEST(SqliteConnection, PreparesEachStatementTextOnce) {
  struct Case {
    const char* name;
    int action;  // the authorizer action its statement is prepared with
    // Expected total over all five runs, not per run.
    int prepares;
    std::function<void(SqliteConnection&, int)> run;
  };
  // The INSERT, SELECT and UPDATE cases each use one table and one column, so one preparation
  // reports the action once; SQLite would report an UPDATE separately for every column it sets.
  const Case cases[] = {
      {"execute", SQLITE_INSERT, 1, [](SqliteConnection& db, int i) { db.execute("INSERT INTO t VALUES (?)", {i}); }},
      {"query_one", SQLITE_SELECT, 1,
       [](SqliteConnection& db, int i) { db.query_one("SELECT v FROM t WHERE v = ?", {i}); }},
      {"query", SQLITE_UPDATE, 1, [](SqliteConnection& db, int i) { db.query("UPDATE t SET v = ? RETURNING v", {i}); }},
      {"transaction", SQLITE_TRANSACTION, 2,  // BEGIN IMMEDIATE and COMMIT
       [](SqliteConnection& db, int) { SqliteTransaction(db).commit(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    SqliteConnection db(dir.path() / "t.db");
    db.exec_script("CREATE TABLE t (v INTEGER)");
    // Attached after the table is created, so that the setup is not counted.
    const PrepareCounter counter(db);
    // The bound value changes from 0 to 4 but the text does not. Preparing anew on each run would
    // give 5, or 10 for the transaction.
    for (int i = 0; i < 5; ++i) c.run(db, i);
    EXPECT_EQ(counter.count(c.action), c.prepares);
  }
}

TEST(SqliteConnection, KeptStatementsRunAsNewOnes) {
  test::TempDir dir;
  SqliteConnection db(dir.path() / "t.db");
  db.exec_script("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT NOT NULL)");
  // The same text is used for every insert, so the failed runs and the good ones share one kept
  // statement.
  constexpr std::string_view kInsert = "INSERT INTO t VALUES (?, ?)";
  db.execute(kInsert, {1, "a"});
  // A run that failed leaves nothing bound or open behind: the next run stands on its own.
  EXPECT_THROW(db.execute(kInsert, {1, "again"}), SqliteIntegrityError);
  EXPECT_THROW(db.execute(kInsert, {2, nullptr}), SqliteIntegrityError);
  // The value null was bound in the failed run just before; success here shows that "b" replaced
  // it.
  EXPECT_EQ(db.execute(kInsert, {2, "b"}), 1);
  EXPECT_EQ(db.query("SELECT k FROM t ORDER BY k").size(), 2u);

  // A query read to its first row only holds no lock afterwards: another connection writes at once.
  ASSERT_TRUE(db.query_one("SELECT v FROM t ORDER BY k"));
  // The zero wait makes a lock that is still held show up as an error straight away instead of
  // being waited out.
  SqliteConnection other(dir.path() / "t.db", std::chrono::milliseconds(0));
  other.exec_script("BEGIN EXCLUSIVE; DELETE FROM t WHERE k = 2; COMMIT");

  // A kept statement follows a change of the table it reads.
  EXPECT_EQ(db.query_one("SELECT * FROM t")->size(), 2u);
  // The same SELECT * text ran just before with two columns, k and v. After the change it must
  // also deliver w, where the existing row reads the default 'x'.
  db.exec_script("ALTER TABLE t ADD COLUMN w TEXT DEFAULT 'x'");
  const std::optional<SqlRow> widened = db.query_one("SELECT * FROM t");
  ASSERT_TRUE(widened);
  EXPECT_EQ(widened->at("w").as_string(), "x");
}

}  // namespace
}  // namespace rag
