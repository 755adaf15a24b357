// Shared by the vector store tests: chunk builders, direct reads of both store files,
// and a capture of the component log.
#pragma once

#include "base/log.hpp"
#include "stores/sqlite/sqlite_connection.hpp"
#include "stores/vectors/vector_records.hpp"

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace rag::test {

//! Collects the lines that the component logger writes while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  //! True when some captured message contains `text`.
  bool contains(const std::string& text) const;

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

//! The prefix followed by the number in decimal.
inline std::string numbered(std::string_view prefix, std::int64_t number) {
  return fmt::format("{}{}", prefix, number);
}

//! A chunk of `paper` with the given vector and chunk index.
inline UpsertChunk make_chunk(const std::string& id, const std::string& paper, std::vector<float> vector,
                              std::int64_t chunk_index = 0) {
  UpsertChunk chunk;
  chunk.chunk_id = id;
  chunk.content = "text of " + id;
  chunk.embedding = std::move(vector);
  chunk.metadata = {{"paper_id", paper}, {"chunk_index", chunk_index}};
  return chunk;
}

//! A vector of `dim` values made from a seed, distinct for distinct seeds.
inline std::vector<float> seeded_vector(std::uint32_t seed, std::size_t dim) {
  std::vector<float> vector(dim);
  std::uint32_t state = seed * 2654435761u + 12345u;
  for (float& value : vector) {
    state = state * 1664525u + 1013904223u;
    value = static_cast<float>(state >> 8) / static_cast<float>(1u << 24) - 0.5f;
  }
  return vector;
}

//! The meta table of a store directory as key -> value.
inline std::map<std::string, std::string> read_meta_table(const std::filesystem::path& store_dir) {
  SqliteConnection db = SqliteConnection::open_read_only(store_dir / "vectors.db");
  SqliteStatement statement = db.prepare("SELECT key, value FROM meta");
  std::map<std::string, std::string> meta;
  while (statement.step()) meta[statement.column_text(0)] = statement.column_text(1);
  return meta;
}

//! chunk id -> row_idx of every chunk row of a store directory.
inline std::map<std::string, std::int64_t> read_chunk_rows(const std::filesystem::path& store_dir) {
  SqliteConnection db = SqliteConnection::open_read_only(store_dir / "vectors.db");
  SqliteStatement statement = db.prepare("SELECT id, row_idx FROM chunks");
  std::map<std::string, std::int64_t> rows;
  while (statement.step()) rows[statement.column_text(0)] = statement.column_int64(1);
  return rows;
}

//! One row of vectors.bin as floats; empty when the file is too short.
inline std::vector<float> read_bin_row(const std::filesystem::path& store_dir, std::int64_t row, std::size_t dim) {
  std::ifstream in(store_dir / "vectors.bin", std::ios::binary);
  in.seekg(static_cast<std::streamoff>(row * static_cast<std::int64_t>(dim) * 4));
  std::vector<float> values(dim);
  in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(dim * 4));
  if (!in) values.clear();
  return values;
}

inline LogCapture::LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
  log::larkspur().sinks().push_back(sink_);
}

inline LogCapture::~LogCapture() {
  auto& sinks = log::larkspur().sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
}

inline bool LogCapture::contains(const std::string& text) const {
  const auto lines = sink_->last_formatted();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

}  // namespace rag::test
