// `ragctl check [--data-dir D] [--repair]`: compares the stores of a data directory with each
// other and with the stored files, prints one line per disagreement and a closing line, and
// with --repair repairs what can be repaired and checks again.
#include "cli/cli_config.hpp"
#include "cli/commands.hpp"

#include "ingestion/stages.hpp"
#include "library/data_dir_lock.hpp"
#include "library/library_check.hpp"
#include "library/library_repair.hpp"
#include "stores/keyword/bm25_store.hpp"
#include "stores/metadata/sqlite_store.hpp"
#include "stores/vectors/vector_store.hpp"

#include <cstdio>
#include <memory>

namespace rag::cli {

namespace {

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
  const LibraryReport after = check_library(where, *vectors, *keywords);
  std::printf("修复后%s\n", summarize(after).c_str());
  return after.agrees() ? 0 : 1;
}

int run(const Arguments& args) {
  const std::filesystem::path data_dir = data_dir_of(args);
  const LibraryLocation where{data_dir, DeploymentPaths::of_data_dir(data_dir)};
  if (!std::filesystem::is_regular_file(where.metadata_db())) {
    std::fprintf(stderr, "ragctl check: %s 不是数据目录(没有 metadata.db)\n", data_dir.c_str());
    return 2;
  }
  const bool with_repair = args.has("--repair");
  // A repair writes the stores: never beside the service that holds them.
  if (with_repair) {
    if (const auto pid = DataDirLock::holder(data_dir)) {
      std::fprintf(stderr, "ragctl check: 数据目录 %s 正被服务使用 (pid %ld), 停止服务后再修复\n", data_dir.c_str(),
                   *pid);
      return 1;
    }
  }
  auto keywords = std::make_shared<BM25Store>(where.keyword_index_dir());
  keywords->load();
  // Read without opening it, so that the check is safe beside the service that holds it.
  const VectorStore vectors(where.vector_store_dir());
  const LibraryReport report = check_library(where, vectors, *keywords);
  print_report(report);
  if (!with_repair || report.findings.empty()) return report.agrees() ? 0 : 1;
  const DataDirLock lock(data_dir);
  return repair(where, report, keywords);
}

CommandSpec check_spec() {
  return {.operands = "",
          .description =
              "Checks that the papers of a data directory agree with their vectors, keyword entries and\n"
              "stored files; exits with 0 when everything agrees, 1 when something does not (uploads no\n"
              "paper refers to, which a permanent delete leaves, are listed but do not count). Stored\n"
              "paths are relative to the directory two levels above the data directory. The check is\n"
              "safe beside a running service.\n",
          .options = {data_dir_option(),
                      {"--repair", nullptr,
                       "remove orphan and repeated index entries, mark papers with an\n"
                       "incomplete index and stalled imports failed and resumable, delete\n"
                       "uploads no paper refers to; then check again. Refused while a service\n"
                       "holds the directory"}},
          .max_operands = 0};
}

}  // namespace

Command check_command() {
  return {"check", "the stores and stored files of a data directory agree (or are repaired)", check_spec, run};
}

}  // namespace rag::cli
