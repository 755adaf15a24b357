// Writes to the vector store: batches of chunks into free or new matrix rows, deletions by paper,
// chunk metadata updates, and the compaction that gives the freed rows back.
#include "stores/vectors/vector_store.hpp"

#include "base/crash_point.hpp"
#include "base/log.hpp"
#include "stores/vectors/chunk_table.hpp"
#include "stores/vectors/matrix_file.hpp"
#include "stores/vectors/store_directory.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <shared_mutex>
#include <stdexcept>
#include <system_error>
#include <unordered_set>
#include <utility>

namespace rag {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// The smallest capacity a growing matrix gets, so that a small store is not extended and mapped
// again for each few chunks.
constexpr std::int64_t kMinCapacity = 1024;

// These names double as column names: update_chunk_meta puts a key into its SQL text only after
// finding it here.
const char* const kUpdatableFields[] = {"bbox", "block_type", "image_refs", "heading_path", "section_title"};

}  // namespace

// The first vector written fixes the dimension of the store, and the model name is recorded with
// it. Later batches must have the same length, because a row's place in the file is computed from
// the dimension.
void VectorStore::ensure_dim(std::size_t length) {
  if (length == 0) throw std::invalid_argument("向量为空(维度 0),不能写入向量库");
  const std::optional<std::int64_t> dim = stored_dim();
  if (!dim) {
    set_meta("dim", std::to_string(length));
    set_meta("model", configured_.model);
    remember_space();
    quantized_.reset(length);
    return;
  }
  if (static_cast<std::size_t>(*dim) != length) {
    throw VectorSpaceMismatch("向量维度不匹配: 库为 " + std::to_string(*dim) + ",新数据为 " + std::to_string(length) +
                              ";更换 embedding 模型须清空 vector_store 目录重建");
  }
}

// Makes room for rows_needed rows in total, not for that many more. It needs a stored dimension,
// so ensure_dim has to run first.
void VectorStore::ensure_matrix(std::int64_t rows_needed) {
  const std::int64_t dim = stored_dim().value();
  const std::int64_t capacity = stored_capacity();
  if (!has_matrix_) {
    // Start from zeros.
    MatrixFile(bin_path(), true).resize(matrix_bytes(capacity, dim));
    matrix_.map(bin_path(), matrix_bytes(capacity, dim));
    has_matrix_ = true;
  }
  quantized_.reserve_rows(static_cast<std::size_t>(capacity));
  if (rows_needed <= capacity) return;
  // Growth at least doubles the capacity, which keeps remapping rare: from 1024, a need of 1025
  // gives 2048 and a need of 5000 gives 5000. A capacity of 3 left by compaction goes to 1024.
  const std::int64_t new_capacity = std::max({rows_needed, 2 * capacity, kMinCapacity});
  {
    // The old rows are already in the file; cutting to them and extending gives zeros beyond,
    // the same bytes as rewriting the whole grown matrix.
    MatrixFile file(bin_path(), true);
    file.resize(matrix_bytes(capacity, dim));
    file.resize(matrix_bytes(new_capacity, dim));
  }
  // The old mapping covers only the old length, so the grown file has to be mapped again before
  // its new rows can be read.
  matrix_.map(bin_path(), matrix_bytes(new_capacity, dim));
  // The added entries are empty strings, which mark the new rows as free.
  row_owners_.resize(static_cast<std::size_t>(new_capacity));
  live_rows_.reset();
  quantized_.reserve_rows(static_cast<std::size_t>(new_capacity));
  // Recorded only after the file has been extended, so a stop in between leaves a stored capacity
  // that the file can still hold; the next growth cuts the file back to it.
  set_meta("capacity", std::to_string(new_capacity));
}

// A matrix of `row` rows ends where row `row` begins, so its size is the offset: row 3 of
// dimension 4 starts at 3 * 4 * 4 = 48 bytes. The quantized copy is updated here too, as searches
// are given both.
void VectorStore::write_vector(MatrixFile& file, std::int64_t row, std::span<const float> vector) {
  const std::uint64_t offset = matrix_bytes(row, static_cast<std::int64_t>(vector.size()));
  file.write_at(offset, vector.data(), vector.size_bytes());
  quantized_.store(static_cast<std::size_t>(row), vector.data());
}

void VectorStore::upsert(const std::vector<UpsertChunk>& chunks) {
  ensure_open();
  if (chunks.empty()) return;
  // The writing methods take write_gate_ first and lock_ second. Keep that order in new ones,
  // since two threads taking them in opposite orders could block each other for good.
  const std::lock_guard gate(write_gate_);
  std::unique_lock guard(lock_);
  try {
    upsert_locked(chunks);
  } catch (...) {
    // The row store was rolled back; bring the in-memory mirror back to what it says.
    rebuild_row_owners();
    throw;
  }
}

void VectorStore::upsert_locked(const std::vector<UpsertChunk>& chunks) {
  const std::size_t length = chunks.front().embedding.size();
  ensure_dim(length);
  std::vector<std::string> ids;
  // The set holds views of the ids in chunks, which stay in place for the whole call.
  std::unordered_set<std::string_view> seen;
  std::vector<ChunkMetadata> records;
  for (const UpsertChunk& chunk : chunks) {
    if (chunk.embedding.size() != length) throw std::invalid_argument("vectors of one batch differ in length");
    // A repeated id would claim two matrix rows for one chunk, so the batch is refused before its
    // transaction begins.
    if (!seen.insert(chunk.chunk_id).second) throw std::invalid_argument("repeated chunk id " + chunk.chunk_id);
    ids.push_back(chunk.chunk_id);
    records.push_back(metadata_from_map(chunk.metadata));
  }

  std::vector<std::int64_t> free_rows = stored_free_rows();
  std::int64_t next_row = stored_next_row();
  std::vector<std::int64_t> replaced_rows;
  chunk_table::for_each_id_slice(ids, [&](std::span<const std::string> slice) {
    SqliteStatement statement =
        db_->prepare("SELECT row_idx FROM chunks WHERE id IN (" + chunk_table::placeholders(slice.size()) + ")");
    chunk_table::bind_texts(statement, slice);
    while (statement.step()) replaced_rows.push_back(statement.column_int64(0));
  });

  // Rows of the chunks being replaced stay live until the commit below, so this batch never
  // writes into them: it takes rows from the committed free list or above next_row, and the
  // replaced rows join the free list afterwards. A crash before the commit thus leaves every
  // committed chunk with its own vector.
  const auto served_by_free = std::min(chunks.size(), free_rows.size());
  // With free rows 3 and 8, next_row 10 and three chunks, two are served by the free list and room
  // is needed for 10 + 1 = 11 rows. Growing comes before the transaction and the writes, so each
  // row taken below already exists in the file.
  ensure_matrix(next_row + static_cast<std::int64_t>(chunks.size() - served_by_free));

  SqliteRollbackGuard rollback(*db_);
  db_->begin();
  chunk_table::for_each_id_slice(ids, [&](std::span<const std::string> slice) {
    SqliteStatement statement =
        db_->prepare("DELETE FROM chunks WHERE id IN (" + chunk_table::placeholders(slice.size()) + ")");
    chunk_table::bind_texts(statement, slice);
    statement.run();
  });

  std::vector<std::int64_t> rows;
  rows.reserve(chunks.size());
  {
    MatrixFile file(bin_path(), false);
    for (const UpsertChunk& chunk : chunks) {
      std::int64_t row;
      if (!free_rows.empty()) {
        // The list is used from its end: free rows 3 and 8 with next_row 10 give three chunks the
        // rows 8, 3 and 10, and next_row becomes 11.
        row = free_rows.back();
        free_rows.pop_back();
      } else {
        row = next_row++;
      }
      write_vector(file, row, chunk.embedding);
      rows.push_back(row);
    }
  }
  free_rows.insert(free_rows.end(), replaced_rows.begin(), replaced_rows.end());

  // No columns are named, so the 14 values must follow the column order of the table itself, which
  // differs from kRecordColumns: row_idx is second and the document fourth.
  SqliteStatement insert = db_->prepare("INSERT INTO chunks VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const ChunkMetadata& meta = records[i];
    // SQLite takes new parameter values only after a statement that has run is reset.
    insert.reset();
    insert.bind(1, chunks[i].chunk_id)
        .bind(2, rows[i])
        .bind(3, meta.paper_id)
        .bind(4, chunks[i].content)
        .bind(5, meta.chunk_type)
        .bind(6, meta.chunk_index)
        .bind(7, meta.source_page)
        .bind(8, meta.section_title)
        .bind(9, meta.file_hash)
        .bind(10, meta.year)
        .bind(11, meta.heading_path)
        .bind(12, meta.block_type)
        .bind(13, stored_list_text(meta.bbox))
        .bind(14, stored_list_text(meta.image_refs));
    insert.run();
  }
  set_meta("next_row", std::to_string(next_row));
  // The free list and next_row are committed together with the chunks. Stored apart, a crash could
  // leave a row both owned by a chunk and listed as free, and a later batch would overwrite its
  // vector.
  set_free_rows(free_rows);
  crash_point("vectors.write.before_commit");
  db_->commit();
  rollback.release();

  // The in-memory state follows only after the commit, so a failed transaction leaves nothing here
  // to undo. The cached row list is dropped and the next unscoped search builds it again.
  live_rows_.reset();
  for (std::int64_t row : replaced_rows) row_owners_[static_cast<std::size_t>(row)].clear();
  for (std::size_t i = 0; i < chunks.size(); ++i) row_owners_[static_cast<std::size_t>(rows[i])] = chunks[i].chunk_id;

  // Runs after the commit so that the rows this batch has just freed count towards the ratio.
  maybe_compact();
}

// Called with lock_ held exclusively, because it renumbers rows and replaces the mapping that
// searches read. Live rows 0, 2 and 5 become 0, 1 and 2, and both capacity and next_row become 3.
void VectorStore::maybe_compact() {
  const std::optional<std::int64_t> dim = stored_dim();
  const std::vector<std::int64_t> free_rows = stored_free_rows();
  const std::int64_t next_row = stored_next_row();
  if (!dim || free_rows.empty() || next_row <= 0) return;
  const double ratio = static_cast<double>(free_rows.size()) / static_cast<double>(next_row);
  // With 3 free rows below next_row 10 the ratio is 0.3; a ratio equal to the limit does not
  // compact yet. The next_row check above also keeps this division from being by zero.
  if (ratio <= compact_free_ratio_) return;

  std::vector<std::pair<std::string, std::int64_t>> live;
  {
    // Ascending row order means that a chunk only keeps its row or moves to a lower one, which the
    // moves in the quantized copy further down rely on.
    SqliteStatement statement = db_->prepare("SELECT id, row_idx FROM chunks ORDER BY row_idx");
    while (statement.step()) live.emplace_back(statement.column_text(0), statement.column_int64(1));
  }
  const auto n = static_cast<std::int64_t>(live.size());
  const auto width = static_cast<std::size_t>(*dim);

  // The compacted matrix goes to a side file that replaces vectors.bin only after the new row
  // numbers are committed; start-up finishes the swap when a crash falls in between.
  const fs::path side_path = bin_path().string() + store_directory::kCompactSuffix;
  SqliteRollbackGuard rollback(*db_);
  try {
    {
      MatrixFile side(side_path, true);
      // Cutting to zero drops bytes that an earlier, unfinished compaction may have left in the
      // side file.
      side.resize(0);
      for (std::size_t i = 0; i < live.size(); ++i) {
        const float* row = matrix_.data() + static_cast<std::size_t>(live[i].second) * width;
        side.write_at(i * width * sizeof(float), row, width * sizeof(float));
      }
      // The side file must be on disk before the commit, because from then on the stored row
      // numbers fit only this file and no longer vectors.bin.
      side.sync();
    }
    db_->begin();
    SqliteStatement update = db_->prepare("UPDATE chunks SET row_idx = ? WHERE id = ?");
    for (std::size_t i = 0; i < live.size(); ++i) {
      // Chunks in front of the first gap keep their row and need no update.
      if (live[i].second == static_cast<std::int64_t>(i)) continue;
      update.reset();
      update.bind(1, static_cast<std::int64_t>(i)).bind(2, live[i].first);
      update.run();
    }
    set_meta("capacity", std::to_string(n));
    set_meta("next_row", std::to_string(n));
    set_free_rows({});
    crash_point("vectors.compact.before_commit");
    db_->commit();
  } catch (...) {
    std::error_code ignored;
    // The error_code form keeps a failed removal from replacing the exception being handled. The
    // transaction is rolled back by the guard as the exception leaves the method.
    fs::remove(side_path, ignored);
    throw;
  }
  rollback.release();
  // A mapping belongs to the file and not to its name, so it stays valid when the side file is
  // renamed below.
  matrix_.map(side_path, matrix_bytes(n, *dim));
  live_rows_.reset();
  row_owners_.clear();
  for (std::size_t i = 0; i < live.size(); ++i) {
    // Going upwards, the target i is never above the source row, so a move cannot overwrite a row
    // that is still waiting to be moved.
    quantized_.move(static_cast<std::size_t>(live[i].second), i);
    row_owners_.push_back(std::move(live[i].first));
  }
  crash_point("vectors.compact.before_rename");
  fs::rename(side_path, bin_path());
  log::larkspur().info("VectorStore 压实: {} 空洞行回收,容量 {} -> {}", free_rows.size(), next_row, n);
}

// Vectors stay in the matrix file; their rows only lose their owner and join the free list, where
// later batches take them. No compaction happens here: it is left to the next upsert that finds
// the ratio too high.
void VectorStore::delete_by_paper(const std::string& paper_id) {
  ensure_open();
  const std::lock_guard gate(write_gate_);
  std::unique_lock guard(lock_);
  std::vector<std::int64_t> rows;
  {
    SqliteStatement statement = db_->prepare("SELECT row_idx FROM chunks WHERE paper_id = ? ORDER BY rowid");
    statement.bind(1, paper_id);
    while (statement.step()) rows.push_back(statement.column_int64(0));
  }
  if (rows.empty()) return;
  std::vector<std::int64_t> free_rows = stored_free_rows();
  free_rows.insert(free_rows.end(), rows.begin(), rows.end());
  SqliteRollbackGuard rollback(*db_);
  db_->begin();
  db_->prepare("DELETE FROM chunks WHERE paper_id = ?").bind(1, paper_id).run();
  set_free_rows(free_rows);
  db_->commit();
  rollback.release();
  live_rows_.reset();
  for (std::int64_t row : rows) {
    if (row >= 0 && static_cast<std::size_t>(row) < row_owners_.size())
      row_owners_[static_cast<std::size_t>(row)].clear();
  }
}

// Returns false when no supported field is given or the chunk does not exist. No vector moves, so
// row_owners_ and the cached live rows stay as they are.
bool VectorStore::update_chunk_meta(const std::string& chunk_id, const json::object& fields) {
  ensure_open();
  std::vector<std::pair<std::string, std::string>> columns;
  for (const auto& [key, value] : fields) {
    const auto* accepted = std::find(std::begin(kUpdatableFields), std::end(kUpdatableFields), key);
    if (accepted == std::end(kUpdatableFields)) {
      log::larkspur().warn("update_chunk_meta 忽略不支持字段 {}", std::string(key));
      continue;
    }
    const bool is_list = key == "bbox" || key == "image_refs";
    columns.emplace_back(key, is_list ? stored_list_text(value_as_list(value)) : value_to_text(value));
  }
  if (columns.empty()) return false;
  std::string sql = "UPDATE chunks SET ";
  // The fields bbox and section_title give "UPDATE chunks SET bbox = ?, section_title = ? WHERE id
  // = ?"; the values are bound below in the same order, with the chunk id last.
  for (std::size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + columns[i].first + " = ?";
  sql += " WHERE id = ?";
  const std::lock_guard gate(write_gate_);
  std::unique_lock guard(lock_);
  SqliteStatement statement = db_->prepare(sql);
  int index = 1;
  for (const auto& column : columns) statement.bind(index++, column.second);
  statement.bind(index, chunk_id);
  statement.run();
  // SQLite counts a matched row as changed even if its new values equal the old ones, so this
  // tells whether the chunk exists.
  return db_->changes() > 0;
}

}  // namespace rag
