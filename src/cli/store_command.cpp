// `ragctl store stats`: reads the vector store of a data directory without opening it for
// writing, and prints what its row store records and the sizes of its files, then the number
// of entries of the keyword index and the size of its file.
#include "cli/cli_config.hpp"
#include "cli/commands.hpp"

#include "stores/keyword/bm25_store.hpp"
#include "stores/vectors/vector_store.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace rag::cli {

namespace {

// Keeps a missing file apart from an empty one: nullopt gives "absent", zero gives "0 bytes".
std::string bytes_text(const std::optional<std::uint64_t>& bytes) {
  return bytes ? std::to_string(*bytes) + " bytes" : std::string("absent");
}

// Prints the vector store's figures first and the keyword index's after them, so a failure while
// loading the index leaves the first part already handed to stdout.
int print_stats(const std::filesystem::path& data_dir) {
  const std::filesystem::path store_dir = data_dir / "vector_store";
  const VectorStoreStats stats = VectorStore::inspect(store_dir);
  std::printf("vector_store: %s\n", store_dir.c_str());
  std::printf("chunks: %lld\n", static_cast<long long>(stats.chunks));
  // The temporary string lives until the end of the printf statement, so the pointer from c_str()
  // stays valid for the call.
  std::printf("dim: %s\n", stats.dim ? std::to_string(*stats.dim).c_str() : "none");
  std::printf("model: %s\n", stats.model ? stats.model->c_str() : "none");
  std::printf("capacity: %lld\n", static_cast<long long>(stats.capacity));
  std::printf("next_row: %lld\n", static_cast<long long>(stats.next_row));
  std::printf("free_rows: %lld\n", static_cast<long long>(stats.free_rows));
  std::printf("vectors.bin: %s\n", bytes_text(stats.bin_bytes).c_str());
  std::printf("vectors.db: %s\n", bytes_text(stats.db_bytes).c_str());

  BM25Store bm25(data_dir / "bm25");
  // The entry count below is read from this loaded index, while the file size comes from the file
  // system.
  bm25.load();
  // With an error_code, file_size reports a failure here and does not throw, so an index without a
  // file prints "absent" and the command still succeeds.
  std::error_code missing;
  const auto bm25_bytes = std::filesystem::file_size(bm25.file_path(), missing);
  std::printf("bm25_entries: %zu\n", bm25.count());
  std::printf("bm25_data.json: %s\n",
              bytes_text(missing ? std::nullopt : std::optional<std::uint64_t>(bm25_bytes)).c_str());
  return 0;
}

int run(const Arguments& args) {
  // front() relies on the one operand that store_spec demands through min_operands.
  if (args.operands.front() != "stats") throw UsageError("unknown subcommand: " + args.operands.front());
  const std::filesystem::path data_dir = data_dir_of(args);
  // Checked before a store is touched, so a mistyped path ends in a clear error without printing
  // any figures.
  if (!std::filesystem::is_directory(data_dir)) throw std::runtime_error("数据目录不存在: " + data_dir.string());
  return print_stats(data_dir);
}

CommandSpec store_spec() {
  return {.operands = "stats",
          .description = "Reads the stores of a data directory without writing them and prints what they hold.\n",
          .options = {data_dir_option()},
          .min_operands = 1,
          .max_operands = 1};
}

}  // namespace

Command store_command() {
  return {"store", "stats: chunk count, dimension, capacity and file sizes of a data directory", store_spec, run};
}

}  // namespace rag::cli
