#include "stores/sqlite/sqlite_connection.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace rag {
namespace {

TEST(SqliteConnection, BindsReadsAndReportsColumns) {
  test::TempDir dir;
  SqliteConnection db(dir.path() / "t.db");
  db.exec_script("CREATE TABLE t (i INTEGER, r REAL, s TEXT, n TEXT); CREATE INDEX t_i ON t(i);");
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
  EXPECT_EQ(select.column_text(3), "");
  EXPECT_FALSE(select.step());
  select.reset();
  EXPECT_TRUE(select.step());
}

TEST(SqliteConnection, TransactionsCommitOrRollBack) {
  test::TempDir dir;
  SqliteConnection db(dir.path() / "t.db");
  db.exec_script("CREATE TABLE t (v TEXT)");
  const auto count = [&] {
    SqliteStatement statement = db.prepare("SELECT COUNT(*) FROM t");
    statement.step();
    return statement.column_int64(0);
  };
  {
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
    db.prepare("SELECT nope FROM t");
    FAIL() << "no error";
  } catch (const SqliteError& error) {
    EXPECT_EQ(error.result_code(), SQLITE_ERROR);
    EXPECT_NE(std::string(error.what()).find("no such column"), std::string::npos);
  }
  SqliteStatement insert = db.prepare("INSERT INTO t VALUES (?)");
  insert.bind(1, nullptr);
  EXPECT_THROW(insert.run(), SqliteError);
  EXPECT_THROW(SqliteConnection::open_read_only(dir.path() / "missing.db"), SqliteError);
  SqliteConnection read_only = SqliteConnection::open_read_only(dir.path() / "t.db");
  EXPECT_THROW(read_only.exec_script("INSERT INTO t VALUES ('x')"), SqliteError);
}

}  // namespace
}  // namespace rag
