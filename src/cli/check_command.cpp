// `ragctl check [--data-dir D] [--repair]`: compares the stores of a data directory with each
// other and with the stored files, prints one line per disagreement and a closing line, and
// with --repair repairs what can be repaired and checks again.
#include "cli/commands.hpp"
#include "cli/data_dir_option.hpp"

#include "ingestion/stages.hpp"
#include "library/library_check.hpp"
#include "library/library_repair.hpp"
#include "stores/keyword/bm25_store.hpp"
#include "stores/metadata/sqlite_store.hpp"
#include "stores/vectors/vector_store.hpp"

#include <cstdio>
#include <memory>
#include <string_view>

namespace rag::cli {

namespace {

constexpr const char* kUsage =
    "usage: ragctl check [--data-dir D] [--repair]\n"
    "\n"
    "Checks that the papers of a data directory agree with their vectors, keyword entries and\n"
    "stored files; exits with 0 when everything agrees, 1 when something does not (uploads no\n"
    "paper refers to, which a permanent delete leaves, are listed but do not count).\n"
    "  --data-dir D  the data directory (default RAG_DATA_DIR, else the working directory);\n"
    "                stored paths are relative to the directory two levels above it\n"
    "  --repair      with the service stopped: remove orphan and repeated index entries, mark\n"
    "                papers with an incomplete index and stalled imports failed and resumable,\n"
    "                delete uploads no paper refers to; then check again\n";

void print_report(const LibraryReport& report) {
  for (const LibraryFinding& finding : report.findings) std::printf("%s\n", describe(finding).c_str());
  std::printf("%s\n", summarize(report).c_str());
}

//! Repairs through stores opened for writing, then checks again; the exit status of that check.
int repair(const LibraryLocation& where, const LibraryReport& report, const std::shared_ptr<BM25Store>& keywords) {
  auto sqlite = std::make_shared<SQLiteStore>(where.metadata_db());
  sqlite->initialize();
  auto vectors = std::make_shared<VectorStore>(where.vector_store_dir());
  vectors->initialize();
  StageExecutor stages(StageDependencies{.sqlite = sqlite, .vector_store = vectors, .bm25 = keywords});
  const RepairSummary summary = repair_library(report, where.deployment.root, {*sqlite, *vectors, *keywords, stages});
  std::printf("%s\n", describe(summary).c_str());
  const LibraryReport after = check_library(where, *keywords);
  std::printf("修复后%s\n", summarize(after).c_str());
  return after.agrees() ? 0 : 1;
}

}  // namespace

int run_check_command(int argc, char** argv) {
  std::filesystem::path data_dir = default_data_dir();
  bool with_repair = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--data-dir" && i + 1 < argc) {
      data_dir = argv[++i];
    } else if (arg == "--repair") {
      with_repair = true;
    } else {
      std::fputs(kUsage, arg == "--help" || arg == "-h" ? stdout : stderr);
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }
  const LibraryLocation where{data_dir, DeploymentPaths::of_data_dir(data_dir)};
  if (!std::filesystem::is_regular_file(where.metadata_db())) {
    std::fprintf(stderr, "ragctl check: %s 不是数据目录(没有 metadata.db)\n", data_dir.c_str());
    return 2;
  }
  auto keywords = std::make_shared<BM25Store>(where.keyword_index_dir());
  keywords->load();
  const LibraryReport report = check_library(where, *keywords);
  print_report(report);
  if (!with_repair || report.findings.empty()) return report.agrees() ? 0 : 1;
  return repair(where, report, keywords);
}

}  // namespace rag::cli
