/*
 * Keeps chunk texts and metadata in a SQLite database and their vectors as rows of one flat float
 * file, and searches them for nearest neighbours. The first call opens the directory and finishes
 * what a crash cut short. A write puts vectors into rows that no committed chunk uses and then
 * commits the row numbers, so the database decides which file rows count. A search gathers
 * candidate rows, ranks them with the help of a quantized copy and reads the records of the chosen
 * chunks. Writers hold lock_ exclusively, while searches and reads share it.
 */
#include "stores/vectors/vector_store.hpp"

#include "base/crash_point.hpp"
#include "base/log.hpp"
#include "base/py_json.hpp"
#include "stores/vectors/matrix_file.hpp"
#include "stores/vectors/nearest_rows.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <shared_mutex>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace rag {

// Floats go to disk as raw bytes without conversion, so a host of the other byte order would
// misread the file; such a build stops here.
static_assert(std::endian::native == std::endian::little, "vectors.bin is read and written as host floats");

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// row_idx is the chunk's row in vectors.bin. The column order matters, because the INSERT in
// upsert_locked names no columns and binds fourteen values by position. IF NOT EXISTS lets the
// script run at each opening, but a column added here does not reach a database that already has
// the table.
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

// The columns of a chunk read record, in the order read_record expects them.
constexpr const char* kRecordColumns =
    "id, document, paper_id, chunk_index, source_page, section_title, chunk_type, file_hash, year, "
    "heading_path, block_type, bbox, image_refs";

// Lists of ids are bound in slices of this many parameters, far below SQLite's limit.
constexpr std::size_t kIdsPerStatement = 500;

// Smallest size the matrix grows to, so that a young store is not extended by each small write: a
// first batch of 3 chunks makes room for 1024 rows.
constexpr std::int64_t kMinCapacity = 1024;
constexpr std::size_t kMaxIdsByPaper = 10000;
constexpr std::size_t kMaxNeighbors = 100;

// Marks the side file that compaction fills next to vectors.bin. Finding one at opening means that
// a compaction was cut short, and its size tells whether the commit was reached.
constexpr const char* kCompactSuffix = ".compact";
// While a built store replaces the one in place, the old directory is renamed with this suffix.
constexpr const char* kRetiredSuffix = ".retired";
constexpr const char* kBuiltSuffix = ".reembed";

// update_chunk_meta pastes these names into SQL text, so each must be a column of chunks, and the
// list is what keeps other keys out of the statement. Columns that tie a chunk to its vector or
// paper, such as row_idx and paper_id, are left out.
const char* const kUpdatableFields[] = {"bbox", "block_type", "image_refs", "heading_path", "section_title"};

std::string placeholders(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "?" : ", ?";
  return text;
}

//! Runs `fn(slice)` over the ids in slices small enough to bind.
template <typename Fn>
void for_each_id_slice(const std::vector<std::string>& ids, Fn&& fn) {
  // 1200 ids give slices of 500, 500 and 200, and an empty list does not call fn at all. The spans
  // point into `ids`, so fn must not keep them beyond its life.
  for (std::size_t begin = 0; begin < ids.size(); begin += kIdsPerStatement) {
    const std::size_t end = std::min(ids.size(), begin + kIdsPerStatement);
    fn(std::span<const std::string>(ids.data() + begin, end - begin));
  }
}

// SQLite numbers parameters from 1, hence the default of first_index.
void bind_texts(SqliteStatement& statement, std::span<const std::string> texts, int first_index = 1) {
  for (std::size_t i = 0; i < texts.size(); ++i) statement.bind(first_index + static_cast<int>(i), texts[i]);
}

// Reads by position, so the numbers must follow kRecordColumns. That order is not the table's:
// document is column 1 here, but stands fourth in the table.
ChunkRead read_record(const SqliteStatement& row) {
  ChunkRead record;
  record.id = row.column_text(0);
  record.document = row.column_text(1);
  ChunkMetadata& meta = record.metadata;
  meta.paper_id = row.column_text(2);
  meta.chunk_index = row.column_int64(3);
  meta.source_page = row.column_int64(4);
  meta.section_title = row.column_text(5);
  meta.chunk_type = row.column_text(6);
  meta.file_hash = row.column_text(7);
  meta.year = row.column_int64(8);
  meta.heading_path = row.column_text(9);
  meta.block_type = row.column_text(10);
  meta.bbox = parse_stored_list(row.column_text(11));
  meta.image_refs = parse_stored_list(row.column_text(12));
  return record;
}

//! A meta value; an empty text counts as absent.
std::optional<std::string> read_meta(SqliteConnection& db, const std::string& key) {
  SqliteStatement statement = db.prepare("SELECT value FROM meta WHERE key = ?");
  statement.bind(1, key);
  if (!statement.step()) return std::nullopt;
  std::string value = statement.column_text(0);
  if (value.empty()) return std::nullopt;
  return value;
}

// The whole text must be one number: "12" gives 12, while "12a", " 12" and a value beyond 64 bits
// give nullopt, which callers treat like a missing entry.
std::optional<std::int64_t> parse_decimal(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

std::vector<std::int64_t> parse_free_rows(const std::optional<std::string>& text) {
  std::vector<std::int64_t> rows;
  if (!text) return rows;
  // Boost.JSON keeps an integer as signed or unsigned depending on how it arose, so both kinds are
  // taken; elements of another kind are skipped.
  for (const json::value& element : parse_stored_list(*text)) {
    if (element.is_int64()) rows.push_back(element.get_int64());
    if (element.is_uint64()) rows.push_back(static_cast<std::int64_t>(element.get_uint64()));
  }
  return rows;
}

// COUNT(*) without grouping yields a row even for an empty table, so the result of step() needs no
// test.
std::int64_t count_chunks(SqliteConnection& db) {
  SqliteStatement statement = db.prepare("SELECT COUNT(*) FROM chunks");
  statement.step();
  return statement.column_int64(0);
}

// Serves both as the size of that many rows and as the byte offset of row number `rows`: 1000 rows
// of 1024 floats make 4,096,000 bytes. Neither argument may be negative, since the cast would turn
// it into a huge number.
std::uint64_t matrix_bytes(std::int64_t rows, std::int64_t dim) {
  return static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(dim) * sizeof(float);
}

//! Reads `count` matrix rows of `dim` floats from row `first` on into out.
void read_matrix_rows(const MatrixFile& file, std::size_t first, std::size_t count, std::size_t dim, float* out) {
  file.read_at(matrix_bytes(static_cast<std::int64_t>(first), static_cast<std::int64_t>(dim)), out,
               count * dim * sizeof(float));
}

// An error of another kind, such as a directory that may not be read, gives nullopt just as a
// missing file does.
std::optional<std::uint64_t> file_size_if_any(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error) return std::nullopt;
  return size;
}

//! The directory beside `dir` whose name is dir's followed by suffix.
fs::path sibling(const fs::path& dir, const char* suffix) {
  // A path with a trailing slash has an empty file name, so the step to its parent comes first:
  // both "data/vs" and "data/vs/" lead to "data/vs.retired".
  const fs::path base = dir.has_filename() ? dir : dir.parent_path();
  return base.parent_path() / (base.filename().string() + suffix);
}

//! A replacement of the store directory cut off by a crash: once the old directory was retired
//! the built one is complete, so it goes in place; the retired one is removed.
void finish_interrupted_replacement(const fs::path& dir) {
  const fs::path retired = sibling(dir, kRetiredSuffix);
  if (!fs::exists(retired)) return;
  // If both directories exist, the crash came after the second rename and only the cleanup is
  // left. If `dir` is missing, it fell between the two renames, and something must be put in place
  // before the retired store may be deleted.
  if (!fs::exists(dir)) {
    const fs::path built = sibling(dir, kBuiltSuffix);
    const bool built_ready = fs::exists(built);
    // Without a built directory the retired store gets its own name back. In that case the
    // remove_all below finds nothing to delete.
    fs::rename(built_ready ? built : retired, dir);
    log::larkspur().warn("向量库替换中断, 已换用{}的向量库", built_ready ? "新建" : "原有");
  }
  fs::remove_all(retired);
}

// Sorted by id, so that two stores with the same chunks give equal lists in whatever order they
// were written; replace_with compares them with a plain ==.
std::vector<std::string> all_chunk_ids(SqliteConnection& db) {
  std::vector<std::string> ids;
  SqliteStatement statement = db.prepare("SELECT id FROM chunks ORDER BY id");
  while (statement.step()) ids.push_back(statement.column_text(0));
  return ids;
}

}  // namespace

//! The rows a query compares, with the chunk id of each (taken from row_owners_ when unscoped).
struct VectorStore::Candidates {
  std::vector<std::uint32_t> listed_rows;                  //!< a scoped search's rows
  // Shares the cached list instead of copying it for each search. Whether it is set also decides
  // which of the two lists rows() returns.
  std::shared_ptr<const std::vector<std::uint32_t>> live;  //!< or every live row
  std::vector<std::string> ids;  //!< aligned with rows, or empty when ids come from row_owners_

  std::span<const std::uint32_t> rows() const {
    return live ? std::span<const std::uint32_t>(*live) : std::span<const std::uint32_t>(listed_rows);
  }
};

// Touches no file, as opening waits for the first call that needs the store. An embedding_dim of 0
// or less means that no length is configured, and space_conflict then compares the model names
// alone.
VectorStore::VectorStore(fs::path persist_dir, int embedding_dim, double compact_free_ratio,
                         std::string embedding_model)
    : persist_dir_(std::move(persist_dir)),
      compact_free_ratio_(compact_free_ratio),
      configured_{std::move(embedding_model),
                  embedding_dim > 0 ? std::optional<std::int64_t>(embedding_dim) : std::nullopt} {}

VectorStore::~VectorStore() = default;

fs::path VectorStore::bin_path() const { return persist_dir_ / "vectors.bin"; }

// The acquire load pairs with the release store at the end of open_locked: a thread that reads
// true also sees everything loaded before it. Call this before taking lock_, because initialize
// takes that lock itself.
void VectorStore::ensure_open() {
  if (!opened_.load(std::memory_order_acquire)) initialize();
}

// The argument is ignored; the configured length comes from the constructor and the stored one
// from the first batch written.
void VectorStore::initialize(std::optional<int> /*embedding_dim*/) {
  std::unique_lock guard(lock_);
  // Two threads may both have found the store closed. The second gets the lock once the first has
  // finished opening, and leaves here.
  if (opened_.load(std::memory_order_acquire)) return;
  open_locked();
}

// The caller holds lock_ exclusively, and the order of steps matters. An unfinished replacement is
// settled before the directory is created, because an empty new directory would pass for the store
// in place and the retired data would be deleted. An unfinished compaction is settled before the
// matrix is cut and mapped, because the recorded capacity may already describe the side file.
void VectorStore::open_locked() {
  finish_interrupted_replacement(persist_dir_);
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
  // This only sets the width and makes room; no vector is quantized during opening.
  // build_compact_copy starts that work later, and rows written in the meantime enter through
  // write_vector.
  if (dim) {
    quantized_.reset(static_cast<std::size_t>(*dim));
    quantized_.reserve_rows(static_cast<std::size_t>(stored_capacity()));
  }
  log::larkspur().info("VectorStore 初始化: {} (rows={} dim={})", persist_dir_.string(), count_chunks(*db_),
                       dim ? std::to_string(*dim) : std::string("None"));
  // Set last, so that a step that throws leaves the store marked as closed and the next call runs
  // the opening again.
  opened_.store(true, std::memory_order_release);
}

// Lets go of the database and the matrix before replace_with renames the directory. The next
// ensure_open loads whatever store is then at persist_dir_.
void VectorStore::close_locked() {
  opened_.store(false, std::memory_order_release);
  db_.reset();
  has_matrix_ = false;
  matrix_.reset();
  row_owners_.clear();
  live_rows_.reset();
  quantized_.reset(0);
}

// Copies the model and length out of the meta table under a mutex of their own, so that
// stored_space on an open store need not wait for a long write holding lock_. It must run again
// after either entry changes, as ensure_dim does.
void VectorStore::remember_space() {
  VectorSpace space{get_meta("model").value_or(""), stored_dim()};
  std::lock_guard guard(space_mutex_);
  space_ = std::move(space);
}

void VectorStore::record_model_of_older_store() {
  const std::optional<std::int64_t> dim = stored_dim();
  // A store without a length has no model to attribute yet; ensure_dim records one with the first
  // batch. A model already recorded is kept.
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
  // The entries are collected first and renamed after the scan, since a directory iterator need
  // not cope predictably with names that change under it.
  for (fs::directory_iterator it(persist_dir_, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".lance")) old_entries.push_back(it->path());
  }
  // A listing that fails part way renames nothing, and the next opening looks again.
  if (error) return;
  std::sort(old_entries.begin(), old_entries.end());
  for (const fs::path& old_path : old_entries) {
    // The new name no longer ends in ".lance", so later openings pass it by.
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
  // Reads the raw entry, because stored_dim turns a 0 into nullopt and would hide the very case
  // looked for here.
  const std::optional<std::int64_t> dim = parse_decimal(get_meta("dim"));
  if (!dim || *dim > 0 || count_chunks(*db_) > 0) return;
  // A dimension of 0 with no rows holds nothing: the store starts over as a new one.
  db_->exec_script("DELETE FROM meta WHERE key IN ('dim', 'model', 'capacity', 'next_row', 'free_rows');");
  // The file goes along with its records. If removing it fails, the first write still cuts it to
  // zero bytes before growing it, as the capacity then reads as 0.
  std::error_code ignored;
  fs::remove(bin_path(), ignored);
  log::larkspur().warn("向量库记录的维度为 {} 且没有向量, 已按未定维度的空库打开", *dim);
}

void VectorStore::finish_interrupted_compaction() {
  const fs::path side_path = bin_path().string() + kCompactSuffix;
  const std::optional<std::uint64_t> side_size = file_size_if_any(side_path);
  if (!side_size) return;
  // With a dim of 4, a side file of 600 rows has 9600 bytes. A recorded capacity of 600 then shows
  // that the commit happened, and one of 1024 that it did not.
  const std::optional<std::int64_t> dim = stored_dim();
  // The compacted copy was committed exactly when the recorded capacity matches its size:
  // before the commit the recorded capacity is larger than the compacted row count.
  if (dim && *side_size == matrix_bytes(stored_capacity(), *dim)) {
    fs::rename(side_path, bin_path());
    log::larkspur().warn("vectors.bin 压实中断, 已换用压实后的文件");
  } else {
    // The row numbers in the database still refer to the old vectors.bin, so the copy is of no
    // use.
    fs::remove(side_path);
  }
}

// ensure_matrix extends the file before it records the new capacity. A crash between the two
// leaves rows beyond the recorded capacity, which belong to no committed chunk and are cut off
// here.
void VectorStore::cut_orphan_tail() {
  const std::int64_t capacity = stored_capacity();
  const std::optional<std::int64_t> dim = stored_dim();
  if (capacity <= 0 || !dim || !fs::exists(bin_path())) return;
  MatrixFile file(bin_path(), false);
  const std::uint64_t expected = matrix_bytes(capacity, *dim);
  const std::uint64_t actual = file.size();
  // A file that is too short is not handled here; load_matrix extends it.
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
    // The file is brought to full size before it is mapped, since touching a mapped page past the
    // end of a file faults. The rows added this way are zeros.
    if (file.size() < expected) file.resize(expected);
  }
  matrix_.map(bin_path(), expected);
  has_matrix_ = true;
}

// Fills one entry per row of capacity, where an empty text means that the row has no chunk.
// live_rows_ is derived from this list and is therefore dropped with it.
void VectorStore::rebuild_row_owners() {
  const std::int64_t capacity = stored_capacity();
  live_rows_.reset();
  row_owners_.assign(static_cast<std::size_t>(std::max<std::int64_t>(capacity, 0)), std::string());
  SqliteStatement statement = db_->prepare("SELECT id, row_idx FROM chunks");
  while (statement.step()) {
    const std::int64_t row = statement.column_int64(1);
    // A chunk whose row lies outside the capacity has no vector to compare and so stays out of
    // unscoped searches.
    if (row >= 0 && row < capacity) row_owners_[static_cast<std::size_t>(row)] = statement.column_text(0);
  }
}

// The first unscoped search after a change builds the list and later ones share it. Searches hold
// lock_ only in shared mode and may arrive here together, hence the separate mutex. The rows come
// out in rising order, which lets top_k read neighbouring rows in one call.
std::shared_ptr<const std::vector<std::uint32_t>> VectorStore::live_rows(std::size_t dim) {
  std::lock_guard guard(live_rows_mutex_);
  if (!live_rows_) {
    auto rows = std::make_shared<std::vector<std::uint32_t>>();
    const std::size_t count = std::min(row_owners_.size(), matrix_.rows(dim));
    for (std::size_t row = 0; row < count; ++row) {
      if (!row_owners_[row].empty()) rows->push_back(static_cast<std::uint32_t>(row));
    }
    live_rows_ = std::move(rows);
  }
  return live_rows_;
}

void VectorStore::build_compact_copy() {
  ensure_open();
  std::unique_lock guard(lock_);
  // A builder that has finished is still joinable until it is joined, so further calls do nothing
  // until replace_with starts over. A width of 0 means that no length is fixed yet and there is
  // nothing to quantize.
  if (quantizer_.joinable() || quantized_.dim() == 0) return;
  // Rows from next_row on need no builder, because write_vector quantizes them as they are
  // written.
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
      // The lock was free between slices, so the width and the matrix size are read anew: a write
      // may have grown the matrix and a compaction may have shortened it.
      const std::size_t dim = quantized_.dim();
      const std::size_t end = std::min(rows, matrix_.rows(dim));
      // After a compaction the matrix can end before the row count planned at the start; the
      // remaining rows no longer exist.
      if (first >= end) break;
      const std::size_t count = std::min(kSliceRows, end - first);
      slice.resize(count * dim);
      // The file is opened again for each slice. A compaction in between renames another file to
      // this path, and a descriptor kept open would go on reading the old one.
      read_matrix_rows(MatrixFile(bin_path(), false), first, count, dim, slice.data());
      quantized_.fill_unknown(slice.data(), first, count);
    }
    if (stop.stop_requested()) return;
    // `first` moves in steps of 256 and can overshoot: with 1000 rows it ends at 1024, so the
    // smaller number is logged.
    log::larkspur().info(
        "VectorStore 检索副本就绪: {} 行, {} ms", std::min(first, rows),
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  });
}

std::optional<std::string> VectorStore::get_meta(const std::string& key) { return read_meta(*db_, key); }

// Inside an open transaction the entry commits or rolls back with it, which is how the row
// counters stay in step with the chunks. Outside one it takes effect at once, as for dim, model
// and the grown capacity.
void VectorStore::set_meta(const std::string& key, const std::string& value) {
  SqliteStatement statement =
      db_->prepare("INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  statement.bind(1, key).bind(2, value).run();
}

// A recorded length of 0 or less reads as none, so callers that get a value may count on a
// positive one.
std::optional<std::int64_t> VectorStore::stored_dim() {
  const std::optional<std::int64_t> dim = parse_decimal(get_meta("dim"));
  if (dim && *dim <= 0) return std::nullopt;
  return dim;
}

// The number of rows vectors.bin is sized for, used or not, while next_row below is where the rows
// not yet handed out begin. Both read as 0 in a new store.
std::int64_t VectorStore::stored_capacity() { return parse_decimal(get_meta("capacity")).value_or(0); }

std::int64_t VectorStore::stored_next_row() { return parse_decimal(get_meta("next_row")).value_or(0); }

std::vector<std::int64_t> VectorStore::stored_free_rows() { return parse_free_rows(get_meta("free_rows")); }

void VectorStore::set_free_rows(const std::vector<std::int64_t>& rows) {
  json::array list;
  for (std::int64_t row : rows) list.emplace_back(row);
  set_meta("free_rows", stored_list_text(list));
}

// The first batch fixes the store's length and records the configured model; later batches must
// have the same length. Model names are not compared here, only by space_conflict.
void VectorStore::ensure_dim(std::size_t length) {
  if (length == 0) throw std::invalid_argument("向量为空(维度 0),不能写入向量库");
  const std::optional<std::int64_t> dim = stored_dim();
  if (!dim) {
    set_meta("dim", std::to_string(length));
    set_meta("model", configured_.model);
    remember_space();
    // The copy needs its width before write_vector can store a row of this batch in it.
    quantized_.reset(length);
    return;
  }
  if (static_cast<std::size_t>(*dim) != length) {
    throw VectorSpaceMismatch("向量维度不匹配: 库为 " + std::to_string(*dim) + ",新数据为 " + std::to_string(length) +
                              ";更换 embedding 模型须清空 vector_store 目录重建");
  }
}

void VectorStore::ensure_matrix(std::int64_t rows_needed) {
  const std::int64_t dim = stored_dim().value();
  const std::int64_t capacity = stored_capacity();
  // False for a new store and for one whose vectors.bin was missing at opening. The file is
  // created at the recorded capacity, which is 0 for a new store, and grown below if that is not
  // enough.
  if (!has_matrix_) {
    // Start from zeros.
    MatrixFile(bin_path(), true).resize(matrix_bytes(capacity, dim));
    matrix_.map(bin_path(), matrix_bytes(capacity, dim));
    has_matrix_ = true;
  }
  quantized_.reserve_rows(static_cast<std::size_t>(capacity));
  if (rows_needed <= capacity) return;
  // At least doubling keeps growth rare over many small batches. From a capacity of 1024, a need
  // of 1100 rows gives 2048, while a need of 5000 gives exactly 5000.
  const std::int64_t new_capacity = std::max({rows_needed, 2 * capacity, kMinCapacity});
  {
    // The old rows are already in the file; cutting to them and extending gives zeros beyond,
    // the same bytes as rewriting the whole grown matrix.
    MatrixFile file(bin_path(), true);
    file.resize(matrix_bytes(capacity, dim));
    file.resize(matrix_bytes(new_capacity, dim));
  }
  matrix_.map(bin_path(), matrix_bytes(new_capacity, dim));
  row_owners_.resize(static_cast<std::size_t>(new_capacity));
  live_rows_.reset();
  quantized_.reserve_rows(static_cast<std::size_t>(new_capacity));
  // Recorded after the file has grown, so a stop just before this line leaves only surplus rows,
  // which cut_orphan_tail removes at the next opening.
  set_meta("capacity", std::to_string(new_capacity));
}

// Writes the file and the quantized copy together, so that they agree about the row. The vector's
// own length serves as the row width, so it must equal the store's length, and the row must lie
// within the capacity.
void VectorStore::write_vector(MatrixFile& file, std::int64_t row, std::span<const float> vector) {
  const std::uint64_t offset = matrix_bytes(row, static_cast<std::int64_t>(vector.size()));
  file.write_at(offset, vector.data(), vector.size_bytes());
  quantized_.store(static_cast<std::size_t>(row), vector.data());
}

void VectorStore::upsert(const std::vector<UpsertChunk>& chunks) {
  ensure_open();
  // upsert_locked takes the length from the first chunk, so an empty batch must not reach it.
  if (chunks.empty()) return;
  std::unique_lock guard(lock_);
  try {
    upsert_locked(chunks);
  } catch (...) {
    // The row store was rolled back; bring the in-memory mirror back to what it says.
    rebuild_row_owners();
    throw;
  }
}

// Checks the batch and grows the file first, then deletes the old records, writes the vectors,
// inserts the new records and saves the counters in one transaction. The owners in memory follow
// after the commit.
void VectorStore::upsert_locked(const std::vector<UpsertChunk>& chunks) {
  const std::size_t length = chunks.front().embedding.size();
  ensure_dim(length);
  std::vector<std::string> ids;
  std::unordered_set<std::string_view> seen;
  std::vector<ChunkMetadata> records;
  for (const UpsertChunk& chunk : chunks) {
    if (chunk.embedding.size() != length) throw std::invalid_argument("vectors of one batch differ in length");
    // A repeated id would otherwise break the primary key in the middle of the transaction. `seen`
    // holds views into the caller's chunks, which outlive it.
    if (!seen.insert(chunk.chunk_id).second) throw std::invalid_argument("repeated chunk id " + chunk.chunk_id);
    ids.push_back(chunk.chunk_id);
    records.push_back(metadata_from_map(chunk.metadata));
  }

  std::vector<std::int64_t> free_rows = stored_free_rows();
  std::int64_t next_row = stored_next_row();
  std::vector<std::int64_t> replaced_rows;
  for_each_id_slice(ids, [&](std::span<const std::string> slice) {
    SqliteStatement statement =
        db_->prepare("SELECT row_idx FROM chunks WHERE id IN (" + placeholders(slice.size()) + ")");
    bind_texts(statement, slice);
    while (statement.step()) replaced_rows.push_back(statement.column_int64(0));
  });

  // Rows of the chunks being replaced stay live until the commit below, so this batch never
  // writes into them: it takes rows from the committed free list or above next_row, and the
  // replaced rows join the free list afterwards. A crash before the commit thus leaves every
  // committed chunk with its own vector.
  const auto served_by_free = std::min(chunks.size(), free_rows.size());
  // Ten chunks with four free rows and a next_row of 100 need six new rows, so the file must hold
  // 106.
  ensure_matrix(next_row + static_cast<std::int64_t>(chunks.size() - served_by_free));

  SqliteRollbackGuard rollback(*db_);
  db_->begin();
  // The INSERT below is a plain one, so a record with the same id has to go first. For an id that
  // is new to the store this deletes nothing.
  for_each_id_slice(ids, [&](std::span<const std::string> slice) {
    SqliteStatement statement = db_->prepare("DELETE FROM chunks WHERE id IN (" + placeholders(slice.size()) + ")");
    bind_texts(statement, slice);
    statement.run();
  });

  std::vector<std::int64_t> rows;
  rows.reserve(chunks.size());
  {
    MatrixFile file(bin_path(), false);
    for (const UpsertChunk& chunk : chunks) {
      std::int64_t row;
      // Free rows are used up from the end of the list before new ones are taken: with free rows 3
      // and 7 and a next_row of 10, three chunks get rows 7, 3 and 10.
      if (!free_rows.empty()) {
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

  // The values are bound in the table's column order, not that of kRecordColumns. chunks[i],
  // records[i] and rows[i] belong together, as all three follow the order of the batch.
  SqliteStatement insert = db_->prepare("INSERT INTO chunks VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const ChunkMetadata& meta = records[i];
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
  // The counters commit together with the records. Were they saved apart, a crash could leave a
  // row both owned by a chunk and listed as free.
  set_meta("next_row", std::to_string(next_row));
  set_free_rows(free_rows);
  crash_point("vectors.write.before_commit");
  db_->commit();
  rollback.release();

  live_rows_.reset();
  // The replaced rows and the newly written ones do not overlap, so clearing the former cannot
  // erase an owner set by the next line.
  for (std::int64_t row : replaced_rows) row_owners_[static_cast<std::size_t>(row)].clear();
  for (std::size_t i = 0; i < chunks.size(); ++i) row_owners_[static_cast<std::size_t>(rows[i])] = chunks[i].chunk_id;

  maybe_compact();
}

// Runs at the end of an upsert. A deletion only adds to the free list, so the space it leaves is
// reclaimed by the next write that finds the ratio exceeded.
void VectorStore::maybe_compact() {
  const std::optional<std::int64_t> dim = stored_dim();
  const std::vector<std::int64_t> free_rows = stored_free_rows();
  const std::int64_t next_row = stored_next_row();
  if (!dim || free_rows.empty() || next_row <= 0) return;
  // 30 free rows with a next_row of 100 give 0.3, which compacts at a threshold of 0.25; a ratio
  // equal to the threshold does not. The test above rules out a division by zero.
  const double ratio = static_cast<double>(free_rows.size()) / static_cast<double>(next_row);
  if (ratio <= compact_free_ratio_) return;

  std::vector<std::pair<std::string, std::int64_t>> live;
  {
    // In rising row order each row moves down or stays: live rows 0, 2 and 5 become 0, 1 and 2.
    // The quantized rows can therefore be moved in place below without overwriting one that is
    // still to be moved.
    SqliteStatement statement = db_->prepare("SELECT id, row_idx FROM chunks ORDER BY row_idx");
    while (statement.step()) live.emplace_back(statement.column_text(0), statement.column_int64(1));
  }
  const auto n = static_cast<std::int64_t>(live.size());
  const auto width = static_cast<std::size_t>(*dim);

  // The compacted matrix goes to a side file that replaces vectors.bin only after the new row
  // numbers are committed; start-up finishes the swap when a crash falls in between.
  const fs::path side_path = bin_path().string() + kCompactSuffix;
  SqliteRollbackGuard rollback(*db_);
  try {
    {
      MatrixFile side(side_path, true);
      // Clears what an earlier attempt may have left, as surplus bytes would spoil the size
      // comparison made at start-up.
      side.resize(0);
      for (std::size_t i = 0; i < live.size(); ++i) {
        const float* row = matrix_.data() + static_cast<std::size_t>(live[i].second) * width;
        side.write_at(i * width * sizeof(float), row, width * sizeof(float));
      }
      // Synced before the commit, because the committed row numbers would otherwise refer to a
      // file whose contents may not have reached the disk.
      side.sync();
    }
    db_->begin();
    SqliteStatement update = db_->prepare("UPDATE chunks SET row_idx = ? WHERE id = ?");
    for (std::size_t i = 0; i < live.size(); ++i) {
      // Rows before the first gap keep their numbers and cost no update.
      if (live[i].second == static_cast<std::int64_t>(i)) continue;
      update.reset();
      update.bind(1, static_cast<std::int64_t>(i)).bind(2, live[i].first);
      update.run();
    }
    // The capacity is cut to the live rows with no spare, so it matches the size of the side file;
    // start-up recognises a committed compaction by that. The next upsert grows the file again.
    set_meta("capacity", std::to_string(n));
    set_meta("next_row", std::to_string(n));
    set_free_rows({});
    crash_point("vectors.compact.before_commit");
    db_->commit();
  } catch (...) {
    std::error_code ignored;
    fs::remove(side_path, ignored);
    throw;
  }
  rollback.release();
  // From the commit on, the row numbers fit only the side file, so it is mapped before it takes
  // over the name. On POSIX systems a mapping stays with its file through a rename.
  matrix_.map(side_path, matrix_bytes(n, *dim));
  live_rows_.reset();
  row_owners_.clear();
  for (std::size_t i = 0; i < live.size(); ++i) {
    // The quantized rows follow their vectors to the new numbers, so nothing has to be quantized
    // again.
    quantized_.move(static_cast<std::size_t>(live[i].second), i);
    row_owners_.push_back(std::move(live[i].first));
  }
  crash_point("vectors.compact.before_rename");
  fs::rename(side_path, bin_path());
  log::larkspur().info("VectorStore 压实: {} 空洞行回收,容量 {} -> {}", free_rows.size(), next_row, n);
}

// Removes the records and puts their rows on the free list in one transaction. The floats stay in
// the file until a row is reused or a compaction drops it.
void VectorStore::delete_by_paper(const std::string& paper_id) {
  ensure_open();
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
    // row_owners_ covers only the rows of the capacity, so a number from the database is checked
    // before it is used as an index.
    if (row >= 0 && static_cast<std::size_t>(row) < row_owners_.size())
      row_owners_[static_cast<std::size_t>(row)].clear();
  }
}

// The scan gets the query as a bare pointer together with the store's length, so a shorter query
// would be read past its end.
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
  if (!dim || !has_matrix_) return {};
  check_query_length(query.size(), *dim);
  Candidates candidates;
  // An empty list of papers means the same as no list: all live rows are searched.
  if (paper_ids && !paper_ids->empty()) {
    const std::size_t matrix_rows = matrix_.rows(static_cast<std::size_t>(*dim));
    for_each_id_slice(*paper_ids, [&](std::span<const std::string> slice) {
      SqliteStatement statement =
          db_->prepare("SELECT id, row_idx FROM chunks WHERE paper_id IN (" + placeholders(slice.size()) + ")");
      bind_texts(statement, slice);
      while (statement.step()) {
        const std::int64_t row = statement.column_int64(1);
        // Rows outside the mapped matrix have no vector to compare. The row and its id are skipped
        // together, which keeps listed_rows and ids aligned.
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
  // Both bounds are inclusive. A year of 0 is the column's default, so a year_from of 2000 leaves
  // out summaries without a year, while year_to alone lets them in.
  if (year_from) sql += " AND year >= ?";
  if (year_to) sql += " AND year <= ?";
  SqliteStatement statement = db_->prepare(sql);
  // Parameters are numbered in the order in which the clauses were appended; without year_from,
  // year_to becomes number 1.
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

// Ranks the candidates and then fetches the records of the winners only. The caller holds lock_,
// so no compaction can renumber rows between the ranking and the lookup.
QueryResult VectorStore::top_k(std::span<const float> query, std::size_t n_results, std::size_t dim,
                               const Candidates& candidates) {
  QueryResult result;
  const std::span<const std::uint32_t> rows = candidates.rows();
  if (rows.empty()) return result;
  // Rows that follow each other in the file are read in one call; the cores share one descriptor.
  const MatrixFile file(bin_path(), false);
  const auto read_rows = [&](std::span<const std::uint32_t> wanted, float* out) {
    // Wanted rows 4, 5, 6 and 9 take two reads, three rows from 4 and one from 9, and land in
    // `out` one after the other in the order wanted.
    for (std::size_t first = 0, end = 0; first < wanted.size(); first = end) {
      for (end = first + 1; end < wanted.size() && wanted[end] == wanted[end - 1] + 1;) ++end;
      read_matrix_rows(file, wanted[first], end - first, dim, out + first * dim);
    }
  };
  const NearestRows nearest =
      nearest_rows(matrix_.data(), dim, quantized_, shared_scan_, read_rows, rows, query.data(), n_results);

  std::vector<std::string> chosen_ids;
  for (std::size_t position : nearest.positions) {
    // A position is an index into the candidate list, not a row number. A scoped search has its
    // ids at the same index, while an unscoped one looks up the owner of the row.
    chosen_ids.push_back(candidates.ids.empty() ? row_owners_[rows[position]] : candidates.ids[position]);
  }
  std::unordered_map<std::string, ChunkRead> records;
  for (ChunkRead& record : read_by_ids(chosen_ids)) records.emplace(record.id, std::move(record));
  for (std::size_t i = 0; i < nearest.positions.size(); ++i) {
    const auto found = records.find(chosen_ids[i]);
    // An id without a record is dropped along with its distance, so the four result lists stay
    // aligned, though they may then be shorter than n_results.
    if (found == records.end()) continue;
    result.ids.push_back(chosen_ids[i]);
    result.distances.push_back(nearest.distances[i]);
    result.metadatas.push_back(found->second.metadata);
    result.documents.push_back(found->second.document);
  }
  return result;
}

// `where` becomes part of the SQL text, so it must hold only fixed text and placeholders, with the
// values passed in params. The caller holds lock_.
std::vector<ChunkRead> VectorStore::read_chunks(const std::string& where, const std::vector<std::string>& params) {
  SqliteStatement statement = db_->prepare(std::string("SELECT ") + kRecordColumns + " FROM chunks WHERE " + where);
  bind_texts(statement, params);
  std::vector<ChunkRead> records;
  while (statement.step()) records.push_back(read_record(statement));
  return records;
}

std::optional<ChunkMetadata> VectorStore::get_chunk_meta(const std::string& chunk_id) {
  ensure_open();
  std::shared_lock guard(lock_);
  std::vector<ChunkRead> records = read_chunks("id = ?", {chunk_id});
  if (records.empty()) return std::nullopt;
  return std::move(records.front().metadata);
}

bool VectorStore::update_chunk_meta(const std::string& chunk_id, const json::object& fields) {
  ensure_open();
  std::vector<std::pair<std::string, std::string>> columns;
  for (const auto& [key, value] : fields) {
    const auto* accepted = std::find(std::begin(kUpdatableFields), std::end(kUpdatableFields), key);
    if (accepted == std::end(kUpdatableFields)) {
      log::larkspur().warn("update_chunk_meta 忽略不支持字段 {}", std::string(key));
      continue;
    }
    // These two columns hold lists as text that read_record parses again, so the value is brought
    // into list form first; the others are stored as plain text.
    const bool is_list = key == "bbox" || key == "image_refs";
    columns.emplace_back(key, is_list ? stored_list_text(value_as_list(value)) : value_to_text(value));
  }
  // Without an accepted field there is no valid UPDATE to form. To the caller this looks the same
  // as an unknown chunk id, as both return false.
  if (columns.empty()) return false;
  std::string sql = "UPDATE chunks SET ";
  for (std::size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + columns[i].first + " = ?";
  sql += " WHERE id = ?";
  std::unique_lock guard(lock_);
  SqliteStatement statement = db_->prepare(sql);
  int index = 1;
  for (const auto& column : columns) statement.bind(index++, column.second);
  statement.bind(index, chunk_id);
  statement.run();
  // SQLite also counts a matched row whose values did not change, so true means that the chunk
  // exists. It is read under the exclusive lock, before another write can change the count.
  return db_->changes() > 0;
}

std::vector<std::string> VectorStore::get_chunk_ids_by_paper(const std::string& paper_id) {
  ensure_open();
  std::shared_lock guard(lock_);
  // A chunk written again is deleted and inserted anew, so it normally moves to the end of this
  // order. At most 10000 ids come back.
  SqliteStatement statement = db_->prepare("SELECT id FROM chunks WHERE paper_id = ? ORDER BY rowid LIMIT ?");
  statement.bind(1, paper_id).bind(2, static_cast<std::int64_t>(kMaxIdsByPaper));
  std::vector<std::string> ids;
  while (statement.step()) ids.push_back(statement.column_text(0));
  return ids;
}

std::vector<ChunkRead> VectorStore::get_chunks_by_ids(const std::vector<std::string>& chunk_ids) {
  ensure_open();
  std::shared_lock guard(lock_);
  return read_by_ids(chunk_ids);
}

// The caller must already hold lock_, as top_k does; get_chunks_by_ids is the form that takes it.
std::vector<ChunkRead> VectorStore::read_by_ids(const std::vector<std::string>& chunk_ids) {
  if (chunk_ids.empty()) return {};
  std::unordered_map<std::string, ChunkRead> found;
  for_each_id_slice(chunk_ids, [&](std::span<const std::string> slice) {
    const std::vector<std::string> params(slice.begin(), slice.end());
    for (ChunkRead& record : read_chunks("id IN (" + placeholders(slice.size()) + ")", params)) {
      found.emplace(record.id, std::move(record));
    }
  });
  std::vector<ChunkRead> records;
  // An IN query promises no order, so the records are put back in the order asked for. Ids c, a, c
  // give three records, with c copied twice, and an unknown id gives none.
  for (const std::string& id : chunk_ids) {
    const auto it = found.find(id);
    if (it != found.end()) records.push_back(it->second);
  }
  return records;
}

std::vector<ChunkRead> VectorStore::get_neighbors(const std::string& paper_id, std::int64_t center_chunk_index,
                                                  std::int64_t window) {
  ensure_open();
  std::shared_lock guard(lock_);
  SqliteStatement statement =
      db_->prepare(std::string("SELECT ") + kRecordColumns +
                   " FROM chunks WHERE paper_id = ? AND chunk_index >= ? AND chunk_index <= ? AND chunk_index != ?"
                   " AND chunk_index >= 0 ORDER BY rowid LIMIT ?");
  // A centre of 2 with a window of 5 asks for indices 0 to 7 without 2. At most 100 neighbours are
  // returned, in rowid order and not by index.
  statement.bind(1, paper_id)
      .bind(2, std::max<std::int64_t>(0, center_chunk_index - window))
      .bind(3, center_chunk_index + window)
      .bind(4, center_chunk_index)
      .bind(5, static_cast<std::int64_t>(kMaxNeighbors));
  std::vector<ChunkRead> records;
  while (statement.step()) records.push_back(read_record(statement));
  return records;
}

std::int64_t VectorStore::count() {
  ensure_open();
  std::shared_lock guard(lock_);
  return count_chunks(*db_);
}

std::optional<std::int64_t> VectorStore::get_collection_dim() {
  ensure_open();
  std::shared_lock guard(lock_);
  return stored_dim();
}

VectorSpace VectorStore::stored_space() {
  ensure_open();
  std::lock_guard guard(space_mutex_);
  return space_;
}

// The rag:: prefix is needed because the member of the same name hides the free function inside
// the class.
std::optional<std::string> VectorStore::space_conflict() { return rag::space_conflict(stored_space(), configured_); }

std::vector<std::string> VectorStore::chunk_ids() {
  ensure_open();
  std::shared_lock guard(lock_);
  return all_chunk_ids(*db_);
}

// Callers that build a replacement must put it here, since opening looks under this name for a
// finished store after a crash.
fs::path VectorStore::built_dir_for(const fs::path& persist_dir) { return sibling(persist_dir, kBuiltSuffix); }

bool VectorStore::replace_with(VectorStore& built) {
  ensure_open();
  const std::vector<std::string> wanted = chunk_ids();
  // The built store must hold exactly the same chunk ids; otherwise nothing is touched and the
  // caller learns it from the result.
  if (built.chunk_ids() != wanted) return false;
  // The compact copy's builder reads under the shared lock, so it is stopped before the
  // exclusive lock is taken; it starts again over whichever store is in place afterwards.
  quantizer_.request_stop();
  if (quantizer_.joinable()) quantizer_.join();
  quantizer_ = std::jthread();
  std::unique_lock guard(lock_);
  // Writes may have come in between the first comparison and this lock. If they changed the set of
  // ids, the built store is out of date and both stores stay where they are.
  const bool same = all_chunk_ids(*db_) == wanted;
  if (same) {
    built.close_locked();
    close_locked();
    const fs::path retired = sibling(persist_dir_, kRetiredSuffix);
    // The old store steps aside before the new one moves in, and it is deleted last. A stop at
    // either crash point leaves a state that finish_interrupted_replacement can complete.
    fs::rename(persist_dir_, retired);
    crash_point("vectors.replace.after_retire");
    fs::rename(built.persist_dir_, persist_dir_);
    crash_point("vectors.replace.before_cleanup");
    fs::remove_all(retired);
    open_locked();
    log::larkspur().info("VectorStore 已换用新建的向量库: {} (rows={})", persist_dir_.string(), wanted.size());
  }
  // This also runs when the replacement was refused, because the builder had been stopped in
  // either case.
  if (quantized_.dim() != 0) quantize_in_background(static_cast<std::size_t>(stored_next_row()));
  return same;
}

// Works from the files alone, through a read-only connection, and so neither creates a store nor
// repairs one. Without a database the counts keep their defaults.
VectorStoreStats VectorStore::inspect(const fs::path& persist_dir) {
  VectorStoreStats stats;
  const fs::path db_path = persist_dir / "vectors.db";
  stats.bin_bytes = file_size_if_any(persist_dir / "vectors.bin");
  stats.db_bytes = file_size_if_any(db_path);
  if (!stats.db_bytes) return stats;
  SqliteConnection db = SqliteConnection::open_read_only(db_path);
  stats.chunks = count_chunks(db);
  // This is the entry as recorded: a 0 is reported here, whereas stored_dim reads it as none.
  stats.dim = parse_decimal(read_meta(db, "dim"));
  stats.model = read_meta(db, "model");
  stats.capacity = parse_decimal(read_meta(db, "capacity")).value_or(0);
  stats.next_row = parse_decimal(read_meta(db, "next_row")).value_or(0);
  stats.free_rows = static_cast<std::int64_t>(parse_free_rows(read_meta(db, "free_rows")).size());
  return stats;
}

std::vector<PaperVectorRows> VectorStore::rows_by_paper(const fs::path& persist_dir) {
  const fs::path db_path = persist_dir / "vectors.db";
  std::vector<PaperVectorRows> papers;
  if (!file_size_if_any(db_path)) return papers;
  SqliteConnection db = SqliteConnection::open_read_only(db_path);
  // A comparison yields 1 or 0 in SQLite, so each SUM counts rows: twelve chunks and one summary
  // give 12 and 1. Every type other than 'summary' counts as body.
  SqliteStatement statement = db.prepare(
      "SELECT paper_id, SUM(chunk_type != 'summary'), SUM(chunk_type = 'summary') FROM chunks "
      "GROUP BY paper_id ORDER BY paper_id");
  while (statement.step()) {
    papers.push_back({.paper_id = statement.column_text(0),
                      .body_rows = statement.column_int64(1),
                      .summary_rows = statement.column_int64(2)});
  }
  return papers;
}

}  // namespace rag
