/*
 * Pins down the transaction rules of the store's writes: all or nothing, invisible to readers
 * until committed, and one at a time. execute_write runs a callback on the write connection,
 * commits when it returns and rolls back when it throws, while WriteScope offers the same
 * transaction with an explicit commit. The tests put raw SQL through these two and then check the
 * outcome with the store's ordinary reads. The last test runs writers and a reader in parallel on
 * one store.
 */
#include "stores/metadata/sqlite_store.hpp"

#include "store_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace rag::test {
namespace {

using WriteScopeTest = StoreTest;

// Goes through execute_write to reach a connection, so call it only when this thread has no write
// open; the nested-scope test shows a store write inside another one throwing. The table name is
// joined into the SQL because SQLite cannot bind names as parameters.
std::int64_t count_rows(SQLiteStore& store, std::string_view table) {
  return store.execute_write([&](SqliteConnection& db) {
    return db.query_one("SELECT count(*) AS n FROM " + std::string(table))->at("n").as_int64();
  });
}

TEST_F(WriteScopeTest, ReadsSeeOnlyCommittedRows) {
  const std::string existing = add({.title = "before"});
  {
    SQLiteStore::WriteScope scope(store_);
    scope.connection().execute("UPDATE papers SET title = 'uncommitted' WHERE paper_id = ?", {existing});
    scope.connection().execute(
        "INSERT INTO papers (paper_id, file_path, file_hash, import_time) VALUES ('new', '', 'h-new', 't')");
    // A reader on this thread and one on another see the last commit, not the open transaction.
    EXPECT_EQ(store_.get_paper(existing)->at("title"), "before");
    EXPECT_FALSE(store_.get_paper("new"));
    // The thread is joined while the scope is still open, so a read that had to wait for the
    // writer would hang here. It must list one paper, not two.
    std::thread([&] {
      EXPECT_EQ(store_.list_papers().size(), 1u);
      EXPECT_FALSE(store_.find_by_hash("h-new"));
    }).join();
    // Both changes become visible together at this point, as the two checks after the block
    // confirm.
    scope.commit();
  }
  EXPECT_EQ(store_.get_paper(existing)->at("title"), "uncommitted");
  EXPECT_TRUE(store_.get_paper("new"));
}

TEST_F(WriteScopeTest, WriteFailingHalfWayLeavesNothingAndNextWriteWorks) {
  // The fixed hash is there to be hit: the INSERT below repeats "dup" and fails, after the UPDATE
  // before it has already succeeded.
  const std::string existing = add({.title = "kept", .file_hash = "dup"});
  EXPECT_THROW(store_.execute_write([&](SqliteConnection& db) {
    db.execute("UPDATE papers SET title = 'changed' WHERE paper_id = ?", {existing});
    db.execute("INSERT INTO papers (paper_id, file_path, file_hash, import_time) VALUES ('x', '', 'dup', 't')");
  }),
               SqliteIntegrityError);
  EXPECT_EQ(store_.get_paper(existing)->at("title"), "kept");
  EXPECT_EQ(count_rows(store_, "papers"), 1);

  // A failure that is not the database's also rolls back and travels unchanged.
  EXPECT_THROW(store_.execute_write([&](SqliteConnection& db) {
    db.execute("DELETE FROM papers");
    throw std::runtime_error("caller failed");
  }),
               std::runtime_error);
  EXPECT_EQ(count_rows(store_, "papers"), 1);

  // The lock was released and no transaction is left open: other threads and this one write on.
  std::thread([&] { store_.update_paper(existing, {{"title", "from another thread"}}); }).join();
  // Writes again from the thread whose callbacks threw. A soft delete only fills deleted_at, so
  // the row can still be read below.
  store_.soft_delete_paper(existing);
  EXPECT_FALSE(store_.get_paper(existing)->at("deleted_at").is_null());
  EXPECT_EQ(store_.get_paper(existing)->at("title"), "from another thread");
}

TEST_F(WriteScopeTest, StoreOperationsThatViolateConstraintsWriteNothing) {
  add({.file_hash = "h1"});
  const std::string trashed = add({.file_hash = "h2"});
  store_.soft_delete_paper(trashed);
  EXPECT_THROW(add({.file_hash = "h1"}), SqliteIntegrityError);
  EXPECT_THROW(add({.file_hash = "h2"}), SqliteIntegrityError) << "a paper in the trash still holds its hash";
  // Only the papers with "h1" and "h2" remain; neither refused add left a row.
  EXPECT_EQ(count_rows(store_, "papers"), 2);

  store_.save_progress("p1", "a.pdf", "h1");
  // A save updates the existing row only for the same paper id. Another id with a hash already in
  // use is an error and does not take over the row of p1.
  EXPECT_THROW(store_.save_progress("p2", "b.pdf", "h1"), SqliteIntegrityError);
  EXPECT_FALSE(store_.get_progress("p2"));
  EXPECT_EQ(count_rows(store_, "import_progress"), 1);
}

TEST_F(WriteScopeTest, NestedScopeOnOneThreadIsRefusedInsteadOfDeadlocking) {
  store_.execute_write([&](SqliteConnection& db) {
    db.execute(
        "INSERT INTO import_logs (task_id, file_path, file_name, created_at, updated_at) "
        "VALUES ('t', 'p', 'n', 'c', 'u')");
    // The exception is caught inside the callback, so the outer write carries on and commits. That
    // is why exactly one log, "t", is found afterwards.
    EXPECT_THROW(store_.create_import_log("a", "b"), std::logic_error);
  });
  EXPECT_EQ(store_.list_import_logs().size(), 1u);
  EXPECT_EQ(store_.get_import_log("t")->at("file_name"), "n");
}

TEST_F(WriteScopeTest, CloseThenNextOperationReopensInWalMode) {
  const std::string id = add({.title = "before close"});
  store_.close();
  // Closing a store that is already closed must do nothing.
  store_.close();
  const auto paper = store_.get_paper(id);
  ASSERT_TRUE(paper);
  EXPECT_EQ(paper->at("title"), "before close");
  // The value is copied into a string because the row it comes from is a temporary that ends with
  // the return statement.
  const auto mode = store_.execute_write([](SqliteConnection& db) {
    return std::string(db.query_one("PRAGMA journal_mode")->at("journal_mode").as_string());
  });
  EXPECT_EQ(mode, "wal");
  EXPECT_TRUE(std::filesystem::exists(store_.db_path().string() + "-wal"));
  // Unlike WAL mode, SQLite keeps this setting per connection and not in the file, so it has to be
  // switched on again after each reopening.
  const auto foreign_keys = store_.execute_write(
      [](SqliteConnection& db) { return db.query_one("PRAGMA foreign_keys")->at("foreign_keys").as_int64(); });
  EXPECT_EQ(foreign_keys, 1);
  // This time the first operation after closing is a write; above it was a read.
  store_.close();
  store_.update_chunk_count(id, 7);
  EXPECT_EQ(store_.get_paper(id)->at("chunk_count"), 7);
}

TEST_F(WriteScopeTest, ConcurrentSavesWithReadsGoingOn) {
  constexpr int kWriters = 4;
  constexpr int kSaves = 40;
  std::vector<std::string> papers;
  papers.reserve(kWriters);
  for (int w = 0; w < kWriters; ++w)
    papers.push_back(add({.title = "paper " + std::to_string(w), .status = "pending"}));

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  // Needs no lock: only the reader thread writes it, and the main thread looks at it after joining
  // that thread.
  std::string reader_error;
  std::thread reader([&] {
    // An exception leaving a thread function would end the whole program, so the text is kept and
    // checked at the end.
    try {
      while (!done.load()) {
        for (const auto& id : papers) {
          if (auto row = store_.get_progress(id)) {
            // The hash contains the paper's own id, so a row mixed up with another writer's would
            // be noticed.
            if (row->at("file_hash").as_string() != "hash-of-" + id) throw std::runtime_error("foreign row");
          }
        }
        if (store_.list_papers().size() != papers.size()) throw std::runtime_error("listing lost a paper");
        ++reads;
      }
    } catch (const std::exception& e) {
      reader_error = e.what();
    }
  });
  std::vector<std::thread> writers;
  writers.reserve(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop changes it while the threads run. The references
    // stay valid since the threads are joined before the function ends.
    writers.emplace_back([&, w] {
      const std::string& id = papers[w];
      for (int seq = 1; seq <= kSaves; ++seq) {
        store_.save_progress(id, "uploads/" + id + ".pdf", "hash-of-" + id,
                             {.stage = "embed", .step = seq, .total = kSaves, .event_seq = seq, .percent = seq});
      }
    });
  }
  for (auto& writer : writers) writer.join();
  // Set only after the writers have finished, so that reads go on during the saves, and before
  // joining the reader, which would otherwise loop forever.
  done = true;
  reader.join();

  EXPECT_EQ(reader_error, "");
  EXPECT_GT(reads.load(), 0);
  for (const auto& id : papers) {
    const auto row = store_.get_progress(id);
    ASSERT_TRUE(row);
    // Each paper has a single writer saving 1 to 40 in order, so the final value must be 40; a
    // smaller one would mean a lost or reordered save.
    EXPECT_EQ(row->at("event_seq"), kSaves);
    EXPECT_EQ(row->at("percent"), kSaves);
  }
}

}  // namespace
}  // namespace rag::test
