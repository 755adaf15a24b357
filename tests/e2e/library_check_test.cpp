// `ragctl check` on a data directory damaged in each way the check knows: the report's lines
// and exit status, then `--repair` and a second check that finds only what a repair leaves;
// and the same check in the service's start-up log.
#include "base/json_members.hpp"
#include "stores/keyword/bm25_store.hpp"
#include "stores/metadata/sqlite_store.hpp"
#include "stores/vectors/vector_store.hpp"
#include "support/child_process.hpp"
#include "support/library_writer.hpp"
#include "support/paper_fixtures.hpp"
#include "support/pdf_writer.hpp"
#include "support/service_process.hpp"
#include "support/sqlite_rows.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace rag::test {
namespace {

namespace fs = std::filesystem;

//! The stores of a library under construction, holding the two papers every case starts from.
struct Library {
  // Alpha gets three chunks and beta two, each with a summary, and the counts in the damage table
  // follow from these figures. The stores are initialized before the writer uses them. In the
  // initializer list, root means the parameter, not the member.
  explicit Library(const fs::path& root)
      : root(root),
        sqlite(root / "data/rag/metadata.db"),
        vectors(root / "data/rag/vector_store"),
        keywords(root / "data/rag/bm25") {
    sqlite.initialize();
    vectors.initialize();
    LibraryWriter writer(root, sqlite, vectors, keywords);
    alpha = writer.add_paper("alpha", 3);
    writer.add_summary(alpha);
    beta = writer.add_paper("beta", 2);
    writer.add_summary(beta);
  }

  fs::path root;
  SQLiteStore sqlite;
  VectorStore vectors;
  BM25Store keywords;
  std::string alpha;
  std::string beta;
};

struct Expected {
  std::vector<std::string> findings;                             //!< the report's lines before its closing line
  std::string repaired;                                          //!< the repair's line
  std::vector<std::string> failed{};                             //!< papers the repair marks failed and resumable
  std::vector<std::string> left{};                               //!< findings a repair cannot remove
  std::string failure = "论文索引不完整，可继续导入以重建索引";  //!< the failed papers' message
  std::string resume_stage = "index";                            //!< where they resume
};

// Applying a damage changes the open library and returns what the check should then say. The
// result is built at run time because the findings contain paper ids that exist only once the
// library has been written.
struct Damage {
  const char* name;
  Expected (*apply)(Library&);
};

const Damage kDamages[] = {
    {"VectorRowLost",
     [](Library& l) -> Expected {
       // Removing one of alpha's three vectors leaves the counts at 3, 2 and 3. The row is deleted
       // straight from the database file, so the other stores are not told of it.
       sqlite_exec(l.root / "data/rag/vector_store/vectors.db",
                   "DELETE FROM chunks WHERE id = '" + l.alpha + ":chunk_0002'");
       return {{"索引不完整: paper=" + l.alpha + " chunk_count=3 vectors=2 keywords=3"},
               "已修复: 删除孤立条目 0 篇, 删除重复关键词条目 0 条, 标记为失败可继续导入 1 篇, 删除文件 0 个",
               {l.alpha}};
     }},
    {"KeywordEntriesLost",
     [](Library& l) -> Expected {
       // This changes the keyword store alone; the test persists it after the damage so that
       // ragctl can see the loss.
       l.keywords.delete_by_paper(l.beta);
       return {{"索引不完整: paper=" + l.beta + " chunk_count=2 vectors=2 keywords=0"},
               "已修复: 删除孤立条目 0 篇, 删除重复关键词条目 0 条, 标记为失败可继续导入 1 篇, 删除文件 0 个",
               {l.beta}};
     }},
    {"ChunkCountAheadOfBothIndexes",
     [](Library& l) -> Expected {
       // Both indexes agree with each other at three, so this is found only by comparing them with
       // the count in the paper's row.
       l.sqlite.update_chunk_count(l.alpha, 5);
       return {{"索引不完整: paper=" + l.alpha + " chunk_count=5 vectors=3 keywords=3"},
               "已修复: 删除孤立条目 0 篇, 删除重复关键词条目 0 条, 标记为失败可继续导入 1 篇, 删除文件 0 个",
               {l.alpha}};
     }},
    {"PaperRowDeletedAlone",
     [](Library& l) -> Expected {
       // One deleted row gives three findings: the index entries, the summary and the file. The
       // repair's line counts papers rather than findings, hence one orphan and one file.
       l.sqlite.hard_delete_paper(l.beta);
       return {{"论文不存在的索引条目: paper=" + l.beta + " vectors=2 keywords=2", "论文不存在的摘要: paper=" + l.beta,
                "没有论文引用的文件: file=data/uploads/beta.pdf"},
               "已修复: 删除孤立条目 1 篇, 删除重复关键词条目 0 条, 标记为失败可继续导入 0 篇, 删除文件 1 个"};
     }},
    {"SummaryOfUnknownPaper",
     [](Library& l) -> Expected {
       LibraryWriter(l.root, l.sqlite, l.vectors, l.keywords).add_summary("0123456789abcdef");
       return {{"论文不存在的摘要: paper=0123456789abcdef"},
               "已修复: 删除孤立条目 1 篇, 删除重复关键词条目 0 条, 标记为失败可继续导入 0 篇, 删除文件 0 个"};
     }},
    {"KeywordEntryDoubled",
     [](Library& l) -> Expected {
       const std::string chunk = l.alpha + ":chunk_0001";
       // Two more entries for a chunk that already has one make three; the repair deletes two and
       // keeps one.
       l.keywords.add_chunks({{chunk, "alpha chunk 1"}, {chunk, "alpha chunk 1"}}, {}, {{chunk, l.alpha}});
       return {{"重复的关键词条目: chunk=" + chunk + " entries=3"},
               "已修复: 删除孤立条目 0 篇, 删除重复关键词条目 2 条, 标记为失败可继续导入 0 篇, 删除文件 0 个"};
     }},
    {"CompletedWithoutChunks",
     [](Library& l) -> Expected {
       // A third paper joins the library here, so the closing line counts three papers instead of
       // two.
       const std::string gamma = LibraryWriter(l.root, l.sqlite, l.vectors, l.keywords).add_paper("gamma", 0);
       return {{"已完成但没有分块: paper=" + gamma},
               "已修复: 删除孤立条目 0 篇, 删除重复关键词条目 0 条, 标记为失败可继续导入 1 篇, 删除文件 0 个",
               {gamma}};
     }},
    {"ImportStalledBeforeItsRetry",
     [](Library& l) -> Expected {
       // Stopped between a failed attempt in "embed" and its retry: failed record, pending paper.
       const auto paper = *l.sqlite.get_paper(l.alpha);
       // The stage detail "embed" is what the repair must preserve: this paper resumes there,
       // while the papers with incomplete indexes resume at "index".
       l.sqlite.save_progress(l.alpha, string_member(paper, "file_path"), string_member(paper, "file_hash"),
                              ProgressSave{.stage = "failed", .stage_detail = "embed"});
       l.sqlite.update_paper(l.alpha, boost::json::object{{"status", "pending"}});
       return {{"导入停滞: paper=" + l.alpha + " status=pending (没有导入在运行, 既未完成也未失败)"},
               "已修复: 删除孤立条目 0 篇, 删除重复关键词条目 0 条, 标记为失败可继续导入 1 篇, 删除文件 0 个",
               {l.alpha},
               {},
               "导入因服务停止而中断，可继续导入以从中断的阶段恢复",
               "embed"};
     }},
    {"StoredFileMissing",
     [](Library& l) -> Expected {
       fs::remove(l.root / "data/uploads/alpha.pdf");
       // The same line is expected before and after the repair, since a lost file cannot be
       // recreated. The exit status therefore stays 1 even after the repair.
       const std::string line = "文件缺失: paper=" + l.alpha + " file=data/uploads/alpha.pdf";
       return {{line},
               "已修复: 删除孤立条目 0 篇, 删除重复关键词条目 0 条, 标记为失败可继续导入 0 篇, 删除文件 0 个",
               {},
               {line}};
     }},
    {"UploadNoPaperRefersTo",
     [](Library& l) -> Expected {
       // An upload without a paper is listed but is not a disagreement, so the check exits with 0
       // although the repair has a file to delete.
       std::ofstream(l.root / "data/uploads/0a1b2c3d4e5f_stray.pdf") << "%PDF-1.4 stray";
       return {{"没有论文引用的文件: file=data/uploads/0a1b2c3d4e5f_stray.pdf"},
               "已修复: 删除孤立条目 0 篇, 删除重复关键词条目 0 条, 标记为失败可继续导入 0 篇, 删除文件 1 个"};
     }},
};

// GoogleTest finds this overload through the namespace of Damage and prints the name for a failing
// parameter instead of its raw bytes.
void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

struct CheckRun {
  std::optional<int> status;
  std::vector<std::string> lines;  //!< standard output; log lines left out
};

// Runs ragctl as a separate process on the library under root and keeps its output without log
// lines, so that tests can compare the remaining lines exactly. The status is empty if no exit
// code was obtained.
CheckRun run_check(const fs::path& root, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"check", "--data-dir", (root / "data/rag").string()};
  args.insert(args.end(), extra.begin(), extra.end());
  const fs::path out = root / "check.out";
  // Removing the earlier output keeps a previous run's lines from being taken for this one's. The
  // file sits directly in root, outside the uploads directory, where it would count as a stray
  // file.
  fs::remove(out);
  ChildProcess ctl(fs::path(RAG_BIN_DIR) / "ragctl", args, {{"RAG_DATA_DIR", std::nullopt}}, out, root);
  CheckRun run{ctl.wait_exit(60), {}};
  // Matches a timestamp with milliseconds after a comma at the start of a line; report lines begin
  // with text and pass through.
  static const std::regex kLogLine(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} )");
  std::istringstream text(read_file(out));
  for (std::string line; std::getline(text, line);)
    if (!std::regex_search(line, kLogLine)) run.lines.push_back(line);
  return run;
}

// Uploads no paper refers to are listed, but only the other findings are disagreements.
constexpr std::string_view kStrayUpload = "没有论文引用的文件: ";

std::size_t stray_uploads(const std::vector<std::string>& findings) {
  return static_cast<std::size_t>(std::count_if(findings.begin(), findings.end(),
                                                [](const std::string& f) { return f.starts_with(kStrayUpload); }));
}

// Strays are named in a suffix of their own and do not affect the verdict: with no disagreements
// and one stray, the line still says that stores and files agree, then mentions the file.
std::string closing_line(std::size_t papers, std::size_t disagreements, std::size_t strays = 0) {
  std::string line = disagreements == 0 ? "合计: 论文 " + std::to_string(papers) + " 篇, 存储与文件一致"
                                        : "合计: 论文 " + std::to_string(papers) + " 篇, 发现 " +
                                              std::to_string(disagreements) + " 处不一致";
  if (strays > 0) line += ", 没有论文引用的上传文件 " + std::to_string(strays) + " 个(--repair 可删除)";
  return line;
}

// Counts strays before adding the closing line. For the paper row deleted alone, three findings
// with one stray give two disagreements. The findings are taken by value, so the caller's list
// stays as it was for later comparisons.
std::vector<std::string> with_closing_line(std::vector<std::string> findings, std::size_t papers) {
  const std::size_t strays = stray_uploads(findings);
  findings.push_back(closing_line(papers, findings.size() - strays, strays));
  return findings;
}

//! The exit status of a check that lists these findings.
int status_of(const std::vector<std::string>& findings) { return findings.size() > stray_uploads(findings) ? 1 : 0; }

class LibraryCheck : public ::testing::TestWithParam<Damage> {};

// Runs ragctl three times on the damaged directory: a check, a repair and a second check. The
// closing comparison reads the database itself, so the repair is judged by its effect as well as
// by its report.
TEST_P(LibraryCheck, ReportsTheDamageAndRepairLeavesOnlyWhatItCannotFix) {
  TempDir dir;
  Expected expected;
  {
    // The inner scope ends the stores' lifetime before ragctl opens the same files. The
    // expectation is declared outside because it is needed afterwards.
    Library library(dir.path());
    expected = GetParam().apply(library);
    // Persisting after the damage writes the keyword store's changes to disk, where the separate
    // process reads them.
    library.keywords.persist();
  }
  const fs::path metadata = dir.path() / "data/rag/metadata.db";
  // The number is read back because some damages change it: two papers as a rule, one after the
  // row is deleted, three with gamma. It is reused after the repair, which must therefore not add
  // or remove paper rows.
  const std::size_t papers = std::stoul(sqlite_rows(metadata, "SELECT COUNT(*) FROM papers")[0][0]);

  const CheckRun check = run_check(dir.path());
  EXPECT_EQ(check.status, status_of(expected.findings));
  EXPECT_EQ(check.lines, with_closing_line(expected.findings, papers));

  const CheckRun repair = run_check(dir.path(), {"--repair"});
  // A repair prints the full report as it was before the changes, then its own line, then a
  // closing line for the state it leaves.
  std::vector<std::string> repair_lines = with_closing_line(expected.findings, papers);
  repair_lines.push_back(expected.repaired);
  repair_lines.push_back("修复后" + closing_line(papers, expected.left.size() - stray_uploads(expected.left),
                                                 stray_uploads(expected.left)));
  EXPECT_EQ(repair.lines, repair_lines);
  // The status reflects what remains, not what was found: a damage that was fully repaired exits
  // with 0.
  EXPECT_EQ(repair.status, status_of(expected.left));

  const CheckRun again = run_check(dir.path());
  EXPECT_EQ(again.lines, with_closing_line(expected.left, papers));
  EXPECT_EQ(again.status, status_of(expected.left));

  std::vector<SqlRow> failed;
  for (const std::string& id : expected.failed)
    failed.push_back({id, "failed", expected.failure, "0", "failed", expected.resume_stage});
  // The join returns every paper that has a progress record, so an empty expectation also proves
  // that the repair marked no paper it should have left alone. Marked papers have their chunk
  // count reset to 0.
  EXPECT_EQ(sqlite_rows(metadata,
                        "SELECT p.paper_id, p.status, p.error_msg, p.chunk_count, ip.stage, ip.stage_detail "
                        "FROM papers p JOIN import_progress ip USING (paper_id) ORDER BY p.paper_id"),
            failed);
}

// The names become part of the test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Damages, LibraryCheck, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

TEST(LibraryCheckCommand, AnUndamagedLibraryAgreesAndUsageErrorsExitWithTwo) {
  TempDir dir;
  {
    Library library(dir.path());
    library.keywords.persist();
  }
  const CheckRun check = run_check(dir.path());
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(check.lines, std::vector<std::string>{closing_line(2, 0)});

  // The misspelling is deliberate: an unknown option must end in a usage error, not in a plain
  // check that seems to have repaired something.
  EXPECT_EQ(run_check(dir.path(), {"--repiar"}).status, 2);
  EXPECT_EQ(run_check(dir.path(), {"--data-dir", (dir.path() / "nowhere").string()}).status, 2);
}

// The service checks the library at every start, after interrupted imports are resolved, and
// logs what it finds; a paper that the repair marks failed resumes to a library that agrees,
// which a check beside the running service confirms.
TEST(LibraryCheckAtStart, FindingsAreLoggedAndARepairedPaperResumes) {
  LocalModelsProcess models({"--dimension", "8"});
  RagServiceProcess service(local_models_settings(models, 8, false));
  // The first start has an empty library, so the expected line counts zero papers and is logged at
  // INFO; findings are logged at WARNING.
  const std::string first_log = service.wait_for_log("库一致性检查: 合计");
  EXPECT_NE(first_log.find(" INFO 库一致性检查: " + closing_line(0, 0)), std::string::npos) << first_log;
  auto pages = chinese_paper();
  pages.resize(2);
  const std::string id = service.upload("paper.pdf", write_pdf(pages));
  ASSERT_NE(service.follow_progress(id).find(R"("stage": "done")"), std::string::npos) << service.log();
  ASSERT_EQ(service.stop(), 0);

  const fs::path metadata = service.data_dir() / "metadata.db";
  // The service decides how the paper is split, so the count is read from the database and the
  // expected number of vectors is one less.
  const std::string chunks = sqlite_rows(metadata, "SELECT chunk_count FROM papers")[0][0];
  sqlite_exec(service.data_dir() / "vector_store/vectors.db", "DELETE FROM chunks WHERE id = '" + id + ":chunk_0000'");
  std::ofstream(service.root() / "data/uploads/0a1b2c3d4e5f_stray.pdf") << "%PDF-1.4 stray";
  // The log still holds the first start's check. Remembering its length lets the wait and the
  // search below look only at what the second start adds.
  const std::size_t earlier_log = service.log().size();
  service.start();
  const std::string log = service.wait_for_log("库一致性检查: 合计", earlier_log).substr(earlier_log);
  const std::string incomplete = "索引不完整: paper=" + id + " chunk_count=" + chunks +
                                 " vectors=" + std::to_string(std::stoi(chunks) - 1) + " keywords=" + chunks;
  // The library now has one paper, one disagreement and one stray file, which gives the arguments
  // 1, 1, 1. The line break in the searched text ensures that nothing follows the expected line.
  for (const std::string& line :
       {incomplete, std::string("没有论文引用的文件: file=data/uploads/0a1b2c3d4e5f_stray.pdf"),
        closing_line(1, 1, 1) + "; 停止服务后运行 ragctl check --repair 修复"}) {
    EXPECT_NE(log.find(" WARNING 库一致性检查: " + line + "\n"), std::string::npos) << line << "\n" << log;
  }
  ASSERT_EQ(service.stop(), 0);

  // Zero means that the stray file is gone and that a paper marked failed no longer counts as a
  // disagreement, even before it is imported again.
  EXPECT_EQ(run_check(service.root(), {"--repair"}).status, 0);
  service.start();
  ASSERT_EQ(service.request("POST", "/api/import/" + id + "/resume").status, 200u);
  EXPECT_NE(service.follow_progress(id).find(R"("stage": "done")"), std::string::npos) << service.log();
  // A plain check is allowed beside the running service, and its report shows that the resumed
  // import rebuilt the missing vector.
  const CheckRun beside = run_check(service.root());
  EXPECT_EQ(beside.lines, std::vector<std::string>{closing_line(1, 0)});
  EXPECT_EQ(beside.status, 0);
  // A repair writes the stores: refused while the service holds the data directory.
  const CheckRun repair_beside = run_check(service.root(), {"--repair"});
  // The refusal is the whole output, with no findings before it, so it comes ahead of the check.
  // It exits with 1, unlike the usage errors, which exit with 2.
  EXPECT_EQ(repair_beside.lines,
            std::vector<std::string>{"ragctl check: 数据目录 " + service.data_dir().string() + " 正被服务使用 (pid " +
                                     std::to_string(service.pid()) + "), 停止服务后再修复"});
  EXPECT_EQ(repair_beside.status, 1);
}

}  // namespace
}  // namespace rag::test
