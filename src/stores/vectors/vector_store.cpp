// The vector store's recorded state: what its row store's meta table says of the matrix, and the
// model and length of its vectors.
#include "stores/vectors/vector_store.hpp"

#include "stores/vectors/chunk_table.hpp"
#include "stores/vectors/vector_records.hpp"

#include <boost/json.hpp>

#include <shared_mutex>
#include <utility>

namespace rag {

namespace fs = std::filesystem;
namespace json = boost::json;

VectorStore::VectorStore(fs::path persist_dir, int embedding_dim, double compact_free_ratio,
                         std::string embedding_model)
    : persist_dir_(std::move(persist_dir)),
      compact_free_ratio_(compact_free_ratio),
      configured_{std::move(embedding_model),
                  embedding_dim > 0 ? std::optional<std::int64_t>(embedding_dim) : std::nullopt} {}

VectorStore::~VectorStore() = default;

fs::path VectorStore::bin_path() const { return persist_dir_ / "vectors.bin"; }

void VectorStore::ensure_open() {
  if (!opened_.load(std::memory_order_acquire)) initialize();
}

void VectorStore::remember_space() {
  VectorSpace space{get_meta("model").value_or(""), stored_dim()};
  std::lock_guard guard(space_mutex_);
  space_ = std::move(space);
}

std::optional<std::string> VectorStore::get_meta(const std::string& key) { return chunk_table::read_meta(*db_, key); }

void VectorStore::set_meta(const std::string& key, const std::string& value) {
  SqliteStatement statement =
      db_->prepare("INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  statement.bind(1, key).bind(2, value).run();
}

std::optional<std::int64_t> VectorStore::stored_dim() {
  const std::optional<std::int64_t> dim = chunk_table::parse_decimal(get_meta("dim"));
  if (dim && *dim <= 0) return std::nullopt;
  return dim;
}

std::int64_t VectorStore::stored_capacity() { return chunk_table::parse_decimal(get_meta("capacity")).value_or(0); }

std::int64_t VectorStore::stored_next_row() { return chunk_table::parse_decimal(get_meta("next_row")).value_or(0); }

std::vector<std::int64_t> VectorStore::stored_free_rows() {
  return chunk_table::parse_free_rows(get_meta("free_rows"));
}

void VectorStore::set_free_rows(const std::vector<std::int64_t>& rows) {
  json::array list;
  for (std::int64_t row : rows) list.emplace_back(row);
  set_meta("free_rows", stored_list_text(list));
}

std::int64_t VectorStore::count() {
  ensure_open();
  std::shared_lock guard(lock_);
  return chunk_table::count_chunks(*db_);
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

std::optional<std::string> VectorStore::space_conflict() { return rag::space_conflict(stored_space(), configured_); }

}  // namespace rag
