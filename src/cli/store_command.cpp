// `ragctl store stats`: reads the vector store of a data directory without opening it for
// writing, and prints what its row store records and the sizes of its files, then the number
// of entries of the keyword index and the size of its file.
#include "cli/commands.hpp"
#include "cli/data_dir_option.hpp"

#include "stores/keyword/bm25_store.hpp"
#include "stores/vectors/vector_store.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace rag::cli {

namespace {

constexpr const char* kUsage = "usage: ragctl store stats [--data-dir D]\n";

std::string bytes_text(const std::optional<std::uint64_t>& bytes) {
  return bytes ? std::to_string(*bytes) + " bytes" : std::string("absent");
}

int print_stats(const std::filesystem::path& data_dir) {
  const std::filesystem::path store_dir = data_dir / "vector_store";
  const VectorStoreStats stats = VectorStore::inspect(store_dir);
  std::printf("vector_store: %s\n", store_dir.c_str());
  std::printf("chunks: %lld\n", static_cast<long long>(stats.chunks));
  std::printf("dim: %s\n", stats.dim ? std::to_string(*stats.dim).c_str() : "none");
  std::printf("model: %s\n", stats.model ? stats.model->c_str() : "none");
  std::printf("capacity: %lld\n", static_cast<long long>(stats.capacity));
  std::printf("next_row: %lld\n", static_cast<long long>(stats.next_row));
  std::printf("free_rows: %lld\n", static_cast<long long>(stats.free_rows));
  std::printf("vectors.bin: %s\n", bytes_text(stats.bin_bytes).c_str());
  std::printf("vectors.db: %s\n", bytes_text(stats.db_bytes).c_str());

  BM25Store bm25(data_dir / "bm25");
  bm25.load();
  std::error_code missing;
  const auto bm25_bytes = std::filesystem::file_size(bm25.file_path(), missing);
  std::printf("bm25_entries: %zu\n", bm25.count());
  std::printf("bm25_data.json: %s\n",
              bytes_text(missing ? std::nullopt : std::optional<std::uint64_t>(bm25_bytes)).c_str());
  return 0;
}

}  // namespace

int run_store_command(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "stats") {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::filesystem::path data_dir;
  for (int i = 2; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--data-dir" && i + 1 < argc) {
      data_dir = argv[++i];
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  try {
    return print_stats(data_dir.empty() ? default_data_dir() : data_dir);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "ragctl store stats: %s\n", error.what());
    return 1;
  }
}

}  // namespace rag::cli
