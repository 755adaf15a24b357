// Nearest-row search of the vector store: the candidate rows of a query, scoped or not, compared
// exactly, and the records of the nearest read back.
#include "stores/vectors/vector_store.hpp"

#include "stores/vectors/chunk_table.hpp"
#include "stores/vectors/matrix_file.hpp"
#include "stores/vectors/nearest_rows.hpp"

#include <algorithm>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace rag {

//! The rows a query compares, with the chunk id of each (taken from row_owners_ when unscoped).
struct VectorStore::Candidates {
  std::vector<std::uint32_t> listed_rows;                  //!< a scoped search's rows
  std::shared_ptr<const std::vector<std::uint32_t>> live;  //!< or every live row
  std::vector<std::string> ids;  //!< aligned with rows, or empty when ids come from row_owners_

  // A set live pointer marks an unscoped search. The span points into this struct or into the
  // shared list, so the Candidates must outlive it; holding the shared_ptr keeps that list valid
  // even after live_rows_ is reset.
  std::span<const std::uint32_t> rows() const {
    return live ? std::span<const std::uint32_t>(*live) : std::span<const std::uint32_t>(listed_rows);
  }
};

// The list is built by the first unscoped search and kept until a write resets it. Queries hold
// lock_ only shared, so two may arrive here together; the mutex lets one build the list while the
// other waits.
std::shared_ptr<const std::vector<std::uint32_t>> VectorStore::live_rows(std::size_t dim) {
  std::lock_guard guard(live_rows_mutex_);
  if (!live_rows_) {
    auto rows = std::make_shared<std::vector<std::uint32_t>>();
    // A row counts only if it has an owner entry and lies in the mapped matrix, so the shorter of
    // the two sets the bound.
    const std::size_t count = std::min(row_owners_.size(), matrix_.rows(dim));
    for (std::size_t row = 0; row < count; ++row) {
      // An empty owner marks a free row: the owners a, empty, b give rows 0 and 2.
      if (!row_owners_[row].empty()) rows->push_back(static_cast<std::uint32_t>(row));
    }
    live_rows_ = std::move(rows);
  }
  return live_rows_;
}

void VectorStore::check_query_length(std::size_t length, std::int64_t dim) {
  if (static_cast<std::int64_t>(length) != dim) {
    throw VectorSpaceMismatch("查询向量维度 " + std::to_string(length) + " 与库 " + std::to_string(dim) + " 不匹配");
  }
}

QueryResult VectorStore::query(std::span<const float> query, std::size_t n_results,
                               const std::optional<std::vector<std::string>>& paper_ids) {
  ensure_open();
  std::shared_lock guard(lock_);
  const std::optional<std::int64_t> dim = stored_dim();
  // This return comes before the length check, so a store without a dimension or matrix answers a
  // query of any length with an empty result.
  if (!dim || !has_matrix_) return {};
  check_query_length(query.size(), *dim);
  Candidates candidates;
  // An empty list of papers counts as no scope and searches the whole store, just like an absent
  // one.
  if (paper_ids && !paper_ids->empty()) {
    const std::size_t matrix_rows = matrix_.rows(static_cast<std::size_t>(*dim));
    chunk_table::for_each_id_slice(*paper_ids, [&](std::span<const std::string> slice) {
      SqliteStatement statement = db_->prepare("SELECT id, row_idx FROM chunks WHERE paper_id IN (" +
                                               chunk_table::placeholders(slice.size()) + ")");
      chunk_table::bind_texts(statement, slice);
      while (statement.step()) {
        const std::int64_t row = statement.column_int64(1);
        // A row number outside the matrix would make the comparison read beyond it. Row and id are
        // skipped together, which keeps the two candidate lists aligned.
        if (row < 0 || static_cast<std::size_t>(row) >= matrix_rows) continue;
        candidates.listed_rows.push_back(static_cast<std::uint32_t>(row));
        candidates.ids.push_back(statement.column_text(0));
      }
    });
  } else {
    candidates.live = live_rows(static_cast<std::size_t>(*dim));
  }
  return top_k(query, n_results, static_cast<std::size_t>(*dim), candidates);
}

QueryResult VectorStore::query_summaries(std::span<const float> query, std::size_t n_results,
                                         std::optional<std::int64_t> year_from, std::optional<std::int64_t> year_to) {
  ensure_open();
  std::shared_lock guard(lock_);
  const std::optional<std::int64_t> dim = stored_dim();
  if (!dim || !has_matrix_) return {};
  check_query_length(query.size(), *dim);
  std::string sql = "SELECT id, row_idx FROM chunks WHERE chunk_type = 'summary'";
  if (year_from) sql += " AND year >= ?";
  if (year_to) sql += " AND year <= ?";
  SqliteStatement statement = db_->prepare(sql);
  // Parameters are numbered by the bounds that are present, in the order their conditions were
  // appended: with year_to alone, it is parameter 1. Both bounds are inclusive.
  int index = 1;
  if (year_from) statement.bind(index++, *year_from);
  if (year_to) statement.bind(index++, *year_to);
  Candidates candidates;
  const std::size_t matrix_rows = matrix_.rows(static_cast<std::size_t>(*dim));
  while (statement.step()) {
    const std::int64_t row = statement.column_int64(1);
    if (row < 0 || static_cast<std::size_t>(row) >= matrix_rows) continue;
    candidates.listed_rows.push_back(static_cast<std::uint32_t>(row));
    candidates.ids.push_back(statement.column_text(0));
  }
  return top_k(query, n_results, static_cast<std::size_t>(*dim), candidates);
}

// The caller must hold lock_, since the matrix, row_owners_ and the chunk records have to describe
// the same state from the comparison until the records are read.
QueryResult VectorStore::top_k(std::span<const float> query, std::size_t n_results, std::size_t dim,
                               const Candidates& candidates) {
  QueryResult result;
  const std::span<const std::uint32_t> rows = candidates.rows();
  if (rows.empty()) return result;
  // Rows that follow each other in the file are read in one call; the cores share one descriptor.
  const MatrixFile file(bin_path(), false);
  const auto read_rows = [&](std::span<const std::uint32_t> wanted, float* out) {
    // For wanted rows 4, 5, 6, 9 the inner loop stops at end = 3, so rows 4 to 6 go to out in one
    // read and row 9 goes to out + 3 * dim.
    for (std::size_t first = 0, end = 0; first < wanted.size(); first = end) {
      for (end = first + 1; end < wanted.size() && wanted[end] == wanted[end - 1] + 1;) ++end;
      read_matrix_rows(file, wanted[first], end - first, dim, out + first * dim);
    }
  };
  const NearestRows nearest =
      nearest_rows(matrix_.data(), dim, quantized_, shared_scan_, read_rows, rows, query.data(), n_results);

  std::vector<std::string> chosen_ids;
  for (std::size_t position : nearest.positions) {
    // A position is an index into rows, not a matrix row: with rows 4 and 9, position 1 means
    // matrix row 9. Scoped ids are indexed by that position, row_owners_ by the matrix row itself.
    chosen_ids.push_back(candidates.ids.empty() ? row_owners_[rows[position]] : candidates.ids[position]);
  }
  std::unordered_map<std::string, ChunkRead> records;
  for (ChunkRead& record : read_by_ids(chosen_ids)) records.emplace(record.id, std::move(record));
  for (std::size_t i = 0; i < nearest.positions.size(); ++i) {
    const auto found = records.find(chosen_ids[i]);
    // A row whose record is not found is dropped from all four result lists, so they stay aligned
    // but may hold fewer than n_results entries.
    if (found == records.end()) continue;
    result.ids.push_back(chosen_ids[i]);
    result.distances.push_back(nearest.distances[i]);
    result.metadatas.push_back(found->second.metadata);
    result.documents.push_back(found->second.document);
  }
  return result;
}

}  // namespace rag
