// Opening the vector store: the repairs made at start (an interrupted replacement or compaction,
// an orphan tail, an older layout), the compact copy built in the background, and the
// replacement of the store by one built beside it.
#include "stores/vectors/vector_store.hpp"

#include "base/crash_point.hpp"
#include "base/log.hpp"
#include "stores/vectors/chunk_table.hpp"
#include "stores/vectors/matrix_file.hpp"
#include "stores/vectors/store_directory.hpp"
#include "stores/vectors/vector_store_rebuild.hpp"

#include <algorithm>
#include <chrono>
#include <shared_mutex>
#include <system_error>

namespace rag {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS chunks (
    id TEXT PRIMARY KEY,
    row_idx INTEGER NOT NULL,
    paper_id TEXT NOT NULL DEFAULT '',
    document TEXT NOT NULL DEFAULT '',
    chunk_type TEXT NOT NULL DEFAULT 'chunk',
    chunk_index INTEGER NOT NULL DEFAULT 0,
    source_page INTEGER NOT NULL DEFAULT 0,
    section_title TEXT NOT NULL DEFAULT '',
    file_hash TEXT NOT NULL DEFAULT '',
    year INTEGER NOT NULL DEFAULT 0,
    heading_path TEXT NOT NULL DEFAULT '',
    block_type TEXT NOT NULL DEFAULT 'paragraph',
    bbox TEXT NOT NULL DEFAULT '[]',
    image_refs TEXT NOT NULL DEFAULT '[]'
);
CREATE INDEX IF NOT EXISTS idx_chunks_paper ON chunks(paper_id);
CREATE INDEX IF NOT EXISTS idx_chunks_paper_type ON chunks(paper_id, chunk_type);
-- Which chunk owns each matrix row, read at every start without touching the chunks' texts.
CREATE INDEX IF NOT EXISTS idx_chunks_row_owner ON chunks(row_idx, id);
CREATE TABLE IF NOT EXISTS meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)sql";

}  // namespace

void VectorStore::initialize(std::optional<int> /*embedding_dim*/) {
  std::unique_lock guard(lock_);
  if (opened_.load(std::memory_order_acquire)) return;
  open_locked();
}

void VectorStore::open_locked() {
  store_directory::finish_interrupted_replacement(persist_dir_);
  fs::create_directories(persist_dir_);
  retire_old_layout();
  db_ = std::make_unique<SqliteConnection>(persist_dir_ / "vectors.db");
  db_->exec_script(kSchema);
  forget_empty_dimension();
  record_model_of_older_store();
  remember_space();
  finish_interrupted_compaction();
  cut_orphan_tail();
  load_matrix();
  const std::optional<std::int64_t> dim = stored_dim();
  rebuild_row_owners();
  if (dim) {
    quantized_.reset(static_cast<std::size_t>(*dim));
    quantized_.reserve_rows(static_cast<std::size_t>(stored_capacity()));
  }
  log::larkspur().info("VectorStore 初始化: {} (rows={} dim={})", persist_dir_.string(),
                       chunk_table::count_chunks(*db_), dim ? std::to_string(*dim) : std::string("None"));
  opened_.store(true, std::memory_order_release);
}

void VectorStore::close_locked() {
  opened_.store(false, std::memory_order_release);
  db_.reset();
  has_matrix_ = false;
  matrix_.reset();
  row_owners_.clear();
  live_rows_.reset();
  quantized_.reset(0);
}

void VectorStore::record_model_of_older_store() {
  const std::optional<std::int64_t> dim = stored_dim();
  if (!dim || get_meta("model")) return;
  // A store from before the model was recorded was written by the configured model in every
  // ordinary case (writes of another length were refused), so that model is recorded and the
  // library keeps working. A configured length that differs proves another model wrote it.
  const bool configured_could_write = !configured_.dim || *configured_.dim == *dim;
  const std::string model = configured_could_write ? configured_.model : kUnknownModel;
  set_meta("model", model);
  log::larkspur().info("向量库未记录 embedding 模型, 记为 {} (维度 {})", model, *dim);
}

void VectorStore::retire_old_layout() {
  std::vector<fs::path> old_entries;
  std::error_code error;
  for (fs::directory_iterator it(persist_dir_, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".lance")) old_entries.push_back(it->path());
  }
  if (error) return;
  std::sort(old_entries.begin(), old_entries.end());
  for (const fs::path& old_path : old_entries) {
    const fs::path new_path = old_path.string() + ".deprecated";
    std::error_code rename_error;
    fs::rename(old_path, new_path, rename_error);
    if (rename_error) {
      log::larkspur().warn("旧库 {} 改名失败(不影响新库运行): {}", old_path.string(), rename_error.message());
      continue;
    }
    log::larkspur().warn("旧版向量库 {} 已改名为 {}: 存储格式已升级, 请在应用中重新导入论文",
                         old_path.filename().string(), new_path.filename().string());
  }
}

void VectorStore::forget_empty_dimension() {
  const std::optional<std::int64_t> dim = chunk_table::parse_decimal(get_meta("dim"));
  if (!dim || *dim > 0 || chunk_table::count_chunks(*db_) > 0) return;
  // A dimension of 0 with no rows holds nothing: the store starts over as a new one.
  db_->exec_script("DELETE FROM meta WHERE key IN ('dim', 'model', 'capacity', 'next_row', 'free_rows');");
  std::error_code ignored;
  fs::remove(bin_path(), ignored);
  log::larkspur().warn("向量库记录的维度为 {} 且没有向量, 已按未定维度的空库打开", *dim);
}

void VectorStore::finish_interrupted_compaction() {
  const fs::path side_path = bin_path().string() + store_directory::kCompactSuffix;
  const std::optional<std::uint64_t> side_size = store_directory::file_size_if_any(side_path);
  if (!side_size) return;
  const std::optional<std::int64_t> dim = stored_dim();
  // The compacted copy was committed exactly when the recorded capacity matches its size:
  // before the commit the recorded capacity is larger than the compacted row count.
  if (dim && *side_size == matrix_bytes(stored_capacity(), *dim)) {
    fs::rename(side_path, bin_path());
    log::larkspur().warn("vectors.bin 压实中断, 已换用压实后的文件");
  } else {
    fs::remove(side_path);
  }
}

void VectorStore::cut_orphan_tail() {
  const std::int64_t capacity = stored_capacity();
  const std::optional<std::int64_t> dim = stored_dim();
  if (capacity <= 0 || !dim || !fs::exists(bin_path())) return;
  MatrixFile file(bin_path(), false);
  const std::uint64_t expected = matrix_bytes(capacity, *dim);
  const std::uint64_t actual = file.size();
  if (actual <= expected) return;
  log::larkspur().warn("vectors.bin 孤儿尾部 {} 字节,截断至 {}", actual - expected, expected);
  file.resize(expected);
}

void VectorStore::load_matrix() {
  const std::int64_t capacity = stored_capacity();
  const std::optional<std::int64_t> dim = stored_dim();
  has_matrix_ = false;
  matrix_.reset();
  if (capacity <= 0 || !dim || !fs::exists(bin_path())) return;
  const std::uint64_t expected = matrix_bytes(capacity, *dim);
  {
    MatrixFile file(bin_path(), false);
    if (file.size() < expected) file.resize(expected);
  }
  matrix_.map(bin_path(), expected);
  has_matrix_ = true;
}

void VectorStore::rebuild_row_owners() {
  const std::int64_t capacity = stored_capacity();
  live_rows_.reset();
  row_owners_.assign(static_cast<std::size_t>(std::max<std::int64_t>(capacity, 0)), std::string());
  SqliteStatement statement = db_->prepare("SELECT id, row_idx FROM chunks");
  while (statement.step()) {
    const std::int64_t row = statement.column_int64(1);
    if (row >= 0 && row < capacity) row_owners_[static_cast<std::size_t>(row)] = statement.column_text(0);
  }
}

void VectorStore::build_compact_copy() {
  ensure_open();
  std::unique_lock guard(lock_);
  if (quantizer_.joinable() || quantized_.dim() == 0) return;
  quantize_in_background(static_cast<std::size_t>(stored_next_row()));
}

void VectorStore::quantize_in_background(std::size_t rows) {
  quantizer_ = std::jthread([this, rows](const std::stop_token& stop) {
    // Short slices under the shared lock, so that a write or a compaction waits a millisecond at
    // most before it goes in between. The rows are read from the file, not the mapping: no page
    // of the mapping is faulted in, and the floats stay out of this process's memory.
    constexpr std::size_t kSliceRows = 256;
    const auto started = std::chrono::steady_clock::now();
    std::vector<float> slice;
    std::size_t first = 0;
    for (; first < rows && !stop.stop_requested(); first += kSliceRows) {
      std::shared_lock guard(lock_);
      const std::size_t dim = quantized_.dim();
      const std::size_t end = std::min(rows, matrix_.rows(dim));
      if (first >= end) break;
      const std::size_t count = std::min(kSliceRows, end - first);
      slice.resize(count * dim);
      read_matrix_rows(MatrixFile(bin_path(), false), first, count, dim, slice.data());
      quantized_.fill_unknown(slice.data(), first, count);
    }
    if (stop.stop_requested()) return;
    log::larkspur().info(
        "VectorStore 检索副本就绪: {} 行, {} ms", std::min(first, rows),
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  });
}

fs::path VectorStore::built_dir_for(const fs::path& persist_dir) {
  return store_directory::sibling(persist_dir, store_directory::kBuiltSuffix);
}

std::optional<std::string> VectorStore::rebuild_left() const {
  const fs::path dir = built_dir_for(persist_dir_);
  if (!fs::exists(dir)) return std::nullopt;
  return dir.string();
}

std::unique_ptr<VectorRebuild> VectorStore::open_rebuild() {
  const fs::path dir = built_dir_for(persist_dir_);
  const int dim = static_cast<int>(configured_.dim.value_or(0));
  auto built = std::make_unique<VectorStore>(dir, dim, compact_free_ratio_, configured_.model);
  built->initialize();
  if (built->space_conflict()) {
    // Left by a rebuild for another model: its vectors cannot go into this one's store.
    built.reset();
    fs::remove_all(dir);
    built = std::make_unique<VectorStore>(dir, dim, compact_free_ratio_, configured_.model);
  }
  return std::make_unique<VectorStoreRebuild>(*this, std::move(built));
}

bool VectorStore::replace_with(VectorStore& built) {
  ensure_open();
  const std::lock_guard gate(write_gate_);
  const std::vector<std::string> wanted = chunk_ids();
  if (built.chunk_ids() != wanted) return false;
  // The compact copy's builder reads under the shared lock, so it is stopped before the
  // exclusive lock is taken; it starts again over whichever store is in place afterwards.
  quantizer_.request_stop();
  if (quantizer_.joinable()) quantizer_.join();
  quantizer_ = std::jthread();
  std::unique_lock guard(lock_);
  const bool same = chunk_table::all_chunk_ids(*db_) == wanted;
  if (same) {
    built.close_locked();
    close_locked();
    const fs::path retired = store_directory::sibling(persist_dir_, store_directory::kRetiredSuffix);
    fs::rename(persist_dir_, retired);
    crash_point("vectors.replace.after_retire");
    fs::rename(built.persist_dir_, persist_dir_);
    crash_point("vectors.replace.before_cleanup");
    fs::remove_all(retired);
    open_locked();
    log::larkspur().info("VectorStore 已换用新建的向量库: {} (rows={})", persist_dir_.string(), wanted.size());
  }
  if (quantized_.dim() != 0) quantize_in_background(static_cast<std::size_t>(stored_next_row()));
  return same;
}

}  // namespace rag
