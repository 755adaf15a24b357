// A metadata store initialized in a fresh temporary data directory, with helpers to set
// columns the store's own operations never let a caller choose (times, raw JSON text).
#pragma once

#include "stores/metadata/sqlite_store.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>

namespace rag::test {

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : data_dir_(tmp_.path() / "data" / "rag"), store_(data_dir_ / "metadata.db") { store_.initialize(); }

  //! Sets one column of one row directly.
  void set_column(std::string_view table, std::string_view key_column, const std::string& key, std::string_view column,
                  const SqlValue& value) {
    store_.execute_write([&](SqliteConnection& db) {
      db.execute("UPDATE " + std::string(table) + " SET " + std::string(column) + " = ? WHERE " +
                     std::string(key_column) + " = ?",
                 {value, key});
    });
  }
  void set_paper_column(const std::string& paper_id, std::string_view column, const SqlValue& value) {
    set_column("papers", "paper_id", paper_id, column, value);
  }

  //! Adds a paper with a unique hash; the name doubles as title and hash suffix.
  std::string add(NewPaper paper) {
    if (paper.file_hash.empty()) paper.file_hash = "hash-" + std::to_string(++hash_counter_);
    return store_.add_paper(paper);
  }

  //! paper_id values of records, in order.
  static std::vector<std::string> ids_of(const std::vector<boost::json::object>& records) {
    std::vector<std::string> ids;
    ids.reserve(records.size());
    for (const auto& record : records) ids.emplace_back(record.at("paper_id").as_string());
    return ids;
  }

  TempDir tmp_;
  std::filesystem::path data_dir_;
  SQLiteStore store_;
  int hash_counter_ = 0;
};

}  // namespace rag::test
