/*
 * Runs paper imports through a real service process and judges them by what they leave in its
 * databases, keyword index, log and event streams. A test usually starts a local model process,
 * points the service at it, sets faults or delays that catch the import at a chosen moment, then
 * submits a PDF and waits. The helpers ahead of the tests read the SQLite files directly, so those
 * checks do not rest on the service's own answers. Imports run in the background, so results are
 * read after a log row, a log line or a stream shows how far the run got. Tests that judge the
 * sequence of stages install the progress trace before their first upload, since it holds nothing
 * written earlier.
 */
#include "ingestion/parser/pdf_inspector_parser.hpp"
#include "ingestion/stages.hpp"
#include "support/event_stream.hpp"
#include "support/eventually.hpp"
#include "support/loop_runner.hpp"
#include "support/paper_fixtures.hpp"
#include "support/saved_keywords.hpp"
#include "support/service_process.hpp"
#include "support/sqlite_rows.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

namespace rag::test {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// Makes a SQL text literal by adding the quotes and nothing else, so the text must hold no single
// quote itself. The callers pass paper ids.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Every write of a progress record, copied by triggers into a side table of metadata.db, so
// that a test sees each state the service wrote and not only those a poll happened to catch.
void trace_progress_writes(const RagServiceProcess& service) {
  // Both lists must name the same columns in the same order: they are paired by position in each
  // trigger, and a mismatch would put one column's value under another's name.
  const std::string columns = "paper_id, stage, percent, stage_detail, error_code";
  const std::string values = "NEW.paper_id, NEW.stage, NEW.percent, NEW.stage_detail, NEW.error_code";
  // Needs the service to have created import_progress already, and can run once per database
  // because nothing here says IF NOT EXISTS. The triggers are stored in the database, so they also
  // fire for writes on the service's own connection. The growing id keeps the order of the writes.
  sqlite_exec(service.data_dir() / "metadata.db",
              "CREATE TABLE progress_trace (id INTEGER PRIMARY KEY AUTOINCREMENT, " + columns +
                  ");"
                  "CREATE TRIGGER trace_insert AFTER INSERT ON import_progress BEGIN INSERT INTO progress_trace (" +
                  columns + ") VALUES (" + values +
                  "); END;"
                  "CREATE TRIGGER trace_update AFTER UPDATE ON import_progress BEGIN INSERT INTO progress_trace (" +
                  columns + ") VALUES (" + values + "); END;");
}

//! (stage, percent, stage_detail, error_code) of every write for the paper, in order.
std::vector<SqlRow> progress_writes(const RagServiceProcess& service, const std::string& paper_id) {
  // The tests use these columns by position: w[0] is the stage, w[1] the percent, w[2] the detail.
  // A SQL NULL arrives as the text "NULL".
  return sqlite_rows(service.data_dir() / "metadata.db",
                     "SELECT stage, percent, stage_detail, error_code FROM progress_trace WHERE paper_id = " +
                         quoted(paper_id) + " ORDER BY id");
}

//! Waits until the service log holds the text.
bool wait_for_log(const RagServiceProcess& service, const std::string& text) {
  // The whole log is searched, so a line written before the call counts too. Put the paper id in
  // the text, as the callers do, or another paper's line could end the wait early.
  return eventually([&] { return service.log().find(text) != std::string::npos; });
}

// Gives one row per import_logs entry of the paper. Comparing with a one-element vector therefore
// checks the number of entries as well as the status.
std::vector<SqlRow> import_log_states(const RagServiceProcess& service, const std::string& paper_id) {
  return sqlite_rows(service.data_dir() / "metadata.db",
                     "SELECT status FROM import_logs WHERE paper_id = " + quoted(paper_id));
}

//! Waits until the paper's import, started by an upload, has ended for good with that status.
bool wait_for_import_log(const RagServiceProcess& service, const std::string& paper_id, const std::string& status) {
  // Exact equality keeps the wait going while there is no row yet, while the status is another
  // one, and also if a second row exists for the paper.
  return eventually([&] { return import_log_states(service, paper_id) == std::vector<SqlRow>{{status}}; });
}

// The column name goes into the SQL as it stands, so it has to be a real column of papers.
std::string paper_column(const RagServiceProcess& service, const std::string& paper_id, const std::string& column) {
  const auto rows = sqlite_rows(service.data_dir() / "metadata.db",
                                "SELECT " + column + " FROM papers WHERE paper_id = " + quoted(paper_id));
  // A missing row gives a marker of its own, which keeps "the paper is gone" apart from a column
  // that is NULL, since that one reads "NULL".
  return rows.empty() ? "<no paper>" : rows[0][0];
}

// Sorting by chunk_index lets a caller compare row i with chunk i. Column positions matter to
// callers: the interrupted-import test reads chunk_type as row[6], so a new column belongs at the
// end.
std::vector<SqlRow> stored_chunks(const RagServiceProcess& service, const std::string& paper_id) {
  return sqlite_rows(service.data_dir() / "vector_store/vectors.db",
                     "SELECT id, chunk_index, document, section_title, heading_path, source_page, chunk_type "
                     "FROM chunks WHERE paper_id = " +
                         quoted(paper_id) + " ORDER BY chunk_index");
}

//! The chunk ids of the saved keyword index that belong to the paper, in index order.
std::vector<std::string> keyword_chunks(const RagServiceProcess& service, const std::string& paper_id) {
  return saved_keyword_chunks(service.data_dir(), paper_id);
}

// Rebuilds the id a chunk is stored under: position 7 of paper "abc" gives "abc:chunk_0007". The
// padding is a minimum width, so position 12345 keeps its five digits. The buffer has room for
// eight digits after ":chunk_" and the closing zero.
std::string storage_id(const std::string& paper_id, int position) {
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, ":chunk_%04d", position);
  return paper_id + suffix;
}

//! The chunks the stages make of a file, run here in the test on the same library.
std::vector<Chunk> expected_chunks(const fs::path& pdf) {
  // Only the parser is supplied, as the run ends after chunking and never reaches embedding or
  // indexing. The three stages share one context and must run in this order, each working on what
  // the one before left there. The paper id "p" is a placeholder: callers compare content, titles,
  // anchors and types, and build the ids with storage_id.
  StageDependencies deps;
  deps.pdfinspector = std::make_shared<PdfInspectorParser>();
  StageExecutor stages(std::move(deps));
  PipelineContext ctx;
  ctx.paper_id = "p";
  ctx.file_path = pdf.string();
  run_on_loop(stages.run_parse(ctx, {}));
  run_on_loop(stages.run_clean(ctx, {}));
  run_on_loop(stages.run_chunk(ctx, {}));
  return ctx.chunks;
}

//! The percents a successful locally parsed import writes, for an embed stage of `batches`.
std::vector<std::string> local_run_percents(int batches) {
  // The list is in write order and is not meant to rise steadily: it falls back to 0 and later to
  // 61. The embed stage spreads 36 points over its batches from 61, multiplying before the integer
  // division so that the last batch lands on 97. Three batches give 73, 85, 97; two give 79, 97.
  std::vector<std::string> out = {"NULL", "0", "60", "0", "60", "60", "60", "60", "61"};
  for (int i = 1; i <= batches; ++i) out.push_back(std::to_string(61 + 36 * i / batches));
  for (const char* p : {"61", "97", "97", "100"}) out.emplace_back(p);
  return out;
}

// Reduces the rows of progress_writes to their percents, in the same order, for comparison with
// local_run_percents.
std::vector<std::string> percents_of(const std::vector<SqlRow>& writes) {
  std::vector<std::string> out;
  for (const auto& w : writes) {
    // The "parsing" note right after the parse entry is kept only when the throttle interval
    // has passed in between, which a slow machine may take.
    if (w[2] == "本地解析中…") continue;
    out.push_back(w[1]);
  }
  return out;
}

// An uploaded paper with its source file, which is both compared byte for byte with the stored
// copy and chunked again for the expected rows. The page count is the expected total_pages.
struct Imported {
  std::string id;
  fs::path file;
  int pages;
};

// Compares a short Chinese and a long English upload with chunks computed in the test itself,
// covering the paper row, the stored file, the vector rows, the keyword ids and the percents
// written.
TEST(ImportFlow, UploadedPapersAreStoredWithExactIdsMetadataAndPercents) {
  LocalModelsProcess models({"--dimension", "8"});
  RagServiceProcess service(local_models_settings(models, 8, false));
  trace_progress_writes(service);

  // Cut to two pages, which must match the page count given for this paper in the list below.
  auto chinese = chinese_paper();
  chinese.resize(2);
  TempDir sources;
  const fs::path chinese_pdf = sources.write("论文.pdf", write_pdf(chinese));
  const fs::path english_pdf = sources.write("paper.pdf", write_pdf(english_two_column_paper(50)));
  // The elements of a braced list are evaluated left to right, so the Chinese paper is uploaded
  // first and papers[1] is the long one that the batch check at the end relies on.
  std::vector<Imported> papers = {{service.upload("论文.pdf", read_file(chinese_pdf)), chinese_pdf, 2},
                                  {service.upload("paper.pdf", read_file(english_pdf)), english_pdf, 50}};

  for (const auto& paper : papers) {
    const std::string stream = service.follow_progress(paper.id);
    ASSERT_NE(stream.find(R"("stage": "done")"), std::string::npos) << stream << service.log();
    // The "done" event alone does not show that the import log row is written, so the test waits
    // for that row before it reads the databases.
    ASSERT_TRUE(wait_for_import_log(service, paper.id, "completed"));
  }

  for (const auto& paper : papers) {
    SCOPED_TRACE(paper.file.filename().string());
    const std::vector<Chunk> chunks = expected_chunks(paper.file);
    const int n = static_cast<int>(chunks.size());
    ASSERT_GT(n, 0);

    const auto row = sqlite_rows(service.data_dir() / "metadata.db",
                                 "SELECT status, chunk_count, total_pages, parse_backend, error_msg, file_path, title "
                                 "FROM papers WHERE paper_id = " +
                                     quoted(paper.id));
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0][0], "completed");
    EXPECT_EQ(row[0][1], std::to_string(n));
    EXPECT_EQ(row[0][2], std::to_string(paper.pages));
    EXPECT_EQ(row[0][3], "pdfinspector");
    EXPECT_EQ(row[0][4], "NULL");
    const std::string stored = row[0][5];
    // Expects "data/uploads/" (13 bytes), 12 further characters, an underscore at index 25, then
    // the original name. Sizes count bytes: "paper.pdf" gives 13 + 12 + 1 + 9 = 35, while "论文.pdf"
    // takes 10 bytes in UTF-8 and gives 36.
    EXPECT_TRUE(stored.rfind("data/uploads/", 0) == 0 &&
                stored.size() == 13 + 12 + 1 + paper.file.filename().string().size() && stored.substr(25, 1) == "_")
        << stored;
    EXPECT_EQ(read_file(service.root() / stored), read_file(paper.file));
    EXPECT_EQ(sqlite_rows(service.data_dir() / "metadata.db",
                          "SELECT file_name FROM import_logs WHERE paper_id = " + quoted(paper.id)),
              (std::vector<SqlRow>{{fs::path(stored).filename().string()}}));

    // Body chunks only: an upload carries no title, keywords or abstract, so no summary chunk.
    const auto vectors = stored_chunks(service, paper.id);
    // Must stop the test on a mismatch, because the loop below indexes both vectors with the same
    // i.
    ASSERT_EQ(vectors.size(), chunks.size());
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      const Chunk& c = chunks[i];
      // Page and heading come from the first anchor even when a chunk has several. A chunk without
      // anchors is expected with page "0" and an empty heading.
      const std::string page = c.anchors.empty() ? "0" : std::to_string(c.anchors[0].page);
      std::string heading;
      // Joins the heading path with " > " and puts no separator before the first part: "A", "B"
      // becomes "A > B".
      if (!c.anchors.empty())
        for (const auto& h : c.anchors[0].heading_path) heading += (heading.empty() ? "" : " > ") + h;
      EXPECT_EQ(vectors[i], (SqlRow{storage_id(paper.id, i), std::to_string(i), c.content, c.section_title, heading,
                                    page, c.chunk_type}));
      ids.push_back(storage_id(paper.id, i));
    }
    // Compares the order as well as the members, so the keyword index must list the paper's chunks
    // by position.
    EXPECT_EQ(keyword_chunks(service, paper.id), ids);

    // Rounds up to batches of 32: 32 chunks make one batch, 33 make two. The long paper needs at
    // least 65 chunks to reach the three batches asked for after the loop.
    const int batches = (n + 31) / 32;
    EXPECT_EQ(percents_of(progress_writes(service, paper.id)), local_run_percents(batches));
  }
  // The long paper's embedding ran in several batches, each one reported.
  EXPECT_GE((static_cast<int>(stored_chunks(service, papers[1].id).size()) + 31) / 32, 3);
  EXPECT_EQ(service.stop(), 0);
}

// Follows a failed embed stage twice: once rescued by the automatic retry, once left failed and
// picked up by a resume. In both cases the progress trace must show the work starting again at
// "embed".
TEST(ImportFlow, RetryableEmbeddingFailureRetriesFromEmbedAndResumeContinues) {
  LocalModelsProcess models({"--dimension", "8"});
  RagServiceProcess service(local_models_settings(models, 8, false), R"({"embedding": {"max_retries": 1}})");
  trace_progress_writes(service);

  // Attempt 1 meets one refusal of the embedding service; the automatic retry succeeds.
  models.set_faults(R"([{"endpoint": "embeddings", "times": 1, "status": 503}])");
  auto pages = chinese_paper();
  pages.resize(2);
  const std::string first = service.upload("a.pdf", write_pdf(pages));
  ASSERT_TRUE(wait_for_import_log(service, first, "completed")) << service.log();
  ASSERT_TRUE(wait_for_log(service, "paper_id=" + first + " 导入失败, 从 stage 'embed'(idx=3) 自动重传(第 1 次)"));
  std::vector<std::string> stages;
  // Folds stage and detail into one string, "failed" with detail "embed" becoming "failed:embed",
  // and leaves the bare stage where the detail is NULL.
  for (const auto& w : progress_writes(service, first)) stages.push_back(w[0] + (w[2] == "NULL" ? "" : ":" + w[2]));
  const auto failed = std::find(stages.begin(), stages.end(), "failed:embed");
  ASSERT_NE(failed, stages.end()) << ::testing::PrintToString(stages);
  // Two failure writes, then attempt 2 enters "embed" directly: nothing before it runs again.
  EXPECT_EQ(std::vector<std::string>(failed, failed + 3),
            (std::vector<std::string>{"failed:embed", "failed:embed", "embed"}));
  // rfind with position 0 tests for a prefix, so an entry such as "parse" is caught with or
  // without a detail behind it.
  for (auto it = failed; it != stages.end(); ++it)
    EXPECT_TRUE(it->rfind("parse", 0) != 0 && it->rfind("clean", 0) != 0 && it->rfind("chunk", 0) != 0) << *it;
  EXPECT_EQ(stages.back(), "done");

  // Both attempts fail: the paper stays failed at "embed", and a resume starts there.
  models.set_faults(R"([{"endpoint": "embeddings", "status": 503}])");
  // Takes the pages the first upload left out, so the second paper does not repeat text that has
  // already been embedded. The fixture must have more than two pages for anything to remain.
  pages = chinese_paper();
  pages.erase(pages.begin(), pages.begin() + 2);
  const std::string second = service.upload("b.pdf", write_pdf(pages));
  // The fault has no "times" here, so it also meets the automatic retry. This line in the log
  // shows that the retry is over and the failed state is final.
  ASSERT_TRUE(wait_for_log(service, "paper_id=" + second + " 重传仍失败, 保留失败状态(stage_detail=embed)"));
  EXPECT_EQ(paper_column(service, second, "status"), "failed");
  EXPECT_EQ(stored_chunks(service, second).size(), 0u);

  models.set_faults("[]");
  // Marks where the trace stands before the resume. Taken after the request, it could already
  // include the resumed run's first writes, and the check for "embed" as the first stage would
  // miss them.
  const std::size_t before_resume = progress_writes(service, second).size();
  const auto resumed = service.request("POST", "/api/import/" + second + "/resume");
  ASSERT_EQ(resumed.status, 200u) << resumed.body;
  EXPECT_EQ(resumed.body, R"({"paper_id":")" + second + R"(","status":"resuming"})");
  const std::string stream = service.follow_progress(second);
  EXPECT_NE(stream.find(R"("stage": "done")"), std::string::npos) << stream;
  ASSERT_TRUE(wait_for_log(service, "Index 完成: paper=" + second + " "));
  const auto writes = progress_writes(service, second);
  std::vector<std::string> after;
  for (std::size_t i = before_resume; i < writes.size(); ++i) after.push_back(writes[i][0]);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front(), "embed");
  EXPECT_EQ(std::count(after.begin(), after.end(), "parse") + std::count(after.begin(), after.end(), "chunk"), 0);
  EXPECT_EQ(paper_column(service, second, "status"), "completed");
  EXPECT_GT(stored_chunks(service, second).size(), 0u);
}

// The settings name no embedding service, an error that another attempt cannot cure. The import
// must fail with its own code and message, without the retry that a 503 gets.
TEST(ImportFlow, MissingEmbeddingServiceFailsOnceWithoutRetry) {
  RagServiceProcess service("{}");
  trace_progress_writes(service);
  auto pages = chinese_paper();
  pages.resize(1);
  const std::string id = service.upload("a.pdf", write_pdf(pages));
  ASSERT_TRUE(
      wait_for_log(service, "paper_id=" + id + " 失败错误码 embedding_not_configured 不可重试(需配置),保留失败状态"))
      << service.log();
  // The failure is written twice with the same content, so both of the last two rows are compared.
  const auto writes = progress_writes(service, id);
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[writes.size() - 2], (SqlRow{"failed", "0", "embed", "embedding_not_configured"}));
  EXPECT_EQ(writes.back(), (SqlRow{"failed", "0", "embed", "embedding_not_configured"}));
  EXPECT_EQ(paper_column(service, id, "status"), "failed");
  EXPECT_EQ(paper_column(service, id, "error_msg"), "Embedding 服务未配置:请登录或重新登录账号后重试");
  EXPECT_EQ(import_log_states(service, id), (std::vector<SqlRow>{{"failed"}}));
  // The absence of a retry line means something only because the test has already waited for the
  // line that says the failed state is kept.
  EXPECT_EQ(service.log().find("自动重传"), std::string::npos);
}

TEST(ImportFlow, IndexFailureRollsBackAndReimportReplacesTheFailedPaper) {
  LocalModelsProcess models({"--dimension", "8"});
  RagServiceProcess service(local_models_settings(models, 8, false));
  // A directory where the keyword index writes its temporary file: saving the index fails
  // after the vector store was written.
  const fs::path blocker = service.data_dir() / "bm25/_bm25_data.tmp";
  // The directory stays in place through the automatic retry, so both attempts fail at the same
  // step.
  fs::create_directories(blocker);
  const std::string pdf = write_pdf(english_two_column_paper(2));
  const std::string failed = service.upload("paper.pdf", pdf);
  ASSERT_TRUE(wait_for_log(service, "paper_id=" + failed + " 重传仍失败, 保留失败状态(stage_detail=index)"))
      << service.log();
  // The rollback has to save the keyword index too and meets the same blocked path, so its cleanup
  // is logged as failed. The vector rows must be gone all the same.
  EXPECT_NE(service.log().find("回滚: BM25 清理失败 paper=" + failed), std::string::npos);
  EXPECT_EQ(paper_column(service, failed, "status"), "failed");
  EXPECT_EQ(stored_chunks(service, failed).size(), 0u);
  // The keyword entries are gone from the index in memory: nothing of the paper is found.
  const auto search =
      service.request("POST", "/search", R"({"query": "Layout Aware Parsing of Scholarly Papers", "top_k": 5})");
  ASSERT_EQ(search.status, 200u);
  EXPECT_EQ(search.body.find(failed), std::string::npos) << search.body;

  // fs::remove deletes a directory only when it is empty and throws otherwise, so this also relies
  // on nothing having been written inside the blocker.
  fs::remove(blocker);
  // Uploads the same bytes under the same name: the failed paper is replaced under a new id, and
  // its old records are cleared.
  const std::string replaced = service.upload("paper.pdf", pdf);
  EXPECT_NE(replaced, failed);
  ASSERT_TRUE(wait_for_log(service, "Index 完成: paper=" + replaced + " "));
  ASSERT_TRUE(wait_for_log(service, "重新导入失败论文: 清理旧记录 paper=" + failed));
  EXPECT_EQ(paper_column(service, failed, "status"), "<no paper>");
  EXPECT_EQ(service.request("GET", "/api/papers/" + failed).status, 404u);
  EXPECT_TRUE(sqlite_rows(service.data_dir() / "metadata.db",
                          "SELECT 1 FROM import_progress WHERE paper_id = " + quoted(failed))
                  .empty());
  // The import log outlives the paper: the failed attempt stays on record after the paper and its
  // progress row are gone.
  EXPECT_EQ(import_log_states(service, failed), (std::vector<SqlRow>{{"failed"}}));
  EXPECT_TRUE(keyword_chunks(service, failed).empty());
  // The two counts can be equal because an upload gets no summary chunk. For a paper that has one,
  // the vector store holds a row more than the keyword index.
  EXPECT_EQ(keyword_chunks(service, replaced).size(), stored_chunks(service, replaced).size());
}

TEST(ImportFlow, LimitOfTwoKeepsTheThirdImportPendingUntilOneEnds) {
  LocalModelsProcess models({"--dimension", "8"});
  RagServiceProcess service(local_models_settings(models, 8, false), R"({"max_concurrent_imports": 2})");
  trace_progress_writes(service);
  // Slow embeddings keep the first two runs busy while the third is uploaded.
  models.set_faults(R"([{"endpoint": "embeddings", "delay": 1.0}])");
  const auto pages = chinese_paper();
  std::vector<std::string> ids;
  // One page per paper, a different one each time, uploaded in a fixed order so that ids[2] is the
  // import that has to wait.
  for (std::size_t i = 0; i < 3; ++i) ids.push_back(service.upload("p.pdf", write_pdf({pages[i]})));
  for (const auto& id : ids) ASSERT_TRUE(wait_for_import_log(service, id, "completed")) << service.log();

  const auto trace =
      sqlite_rows(service.data_dir() / "metadata.db", "SELECT paper_id, stage FROM progress_trace ORDER BY id");
  // Replays the trace to count imports in progress: a paper counts from its first stage other than
  // "pending" until "done". If A starts, B starts, A is done and C starts, the set has sizes 1, 2,
  // 1, 2, with first_done at 2 and third_starts at 3.
  std::set<std::string> running;
  std::size_t most = 0;
  std::optional<std::size_t> first_done, third_starts;
  for (std::size_t i = 0; i < trace.size(); ++i) {
    const std::string& paper = trace[i][0];
    const std::string& stage = trace[i][1];
    if (stage == "done") {
      running.erase(paper);
      if (!first_done) first_done = i;
    } else if (stage != "pending") {
      running.insert(paper);
      if (paper == ids[2] && !third_starts) third_starts = i;
    }
    most = std::max(most, running.size());
  }
  // Exactly two: more would break the limit, and fewer would mean the runs never overlapped,
  // leaving the limit untested.
  EXPECT_EQ(most, 2u);
  ASSERT_TRUE(first_done && third_starts);
  EXPECT_GT(*third_starts, *first_done);
}

// An import that the process stops in the middle of (a shutdown that cancels it, or a crash) is
// recorded at the next start as interrupted: its partial index entries go, the paper and its
// record say failed, the stream ends, and a resume from the stage it reached agrees across stores.
TEST(ImportFlow, InterruptedImportIsRecordedAtStartAndResumesWithTheStoresAgreeing) {
  struct Case {
    const char* name;
    const char* slow_request;  // the embedding request the process is stopped in
    const char* stage;         // the stage that request belongs to
    bool crash;
  };
  // The first case ends the process in an orderly way while the body is being embedded. The second
  // kills it during the summary's embedding, when the vector store already holds the body chunks.
  for (const Case& c :
       {Case{"shutdown in embed", "", "embed", false}, Case{"SIGKILL in index", "标题: interrupted", "index", true}}) {
    SCOPED_TRACE(c.name);
    LocalModelsProcess models({"--dimension", "8"});
    RagServiceProcess service(local_models_settings(models, 8, false));
    models.set_faults(std::string(R"([{"endpoint": "embeddings", "delay": 30, "match": ")") + c.slow_request +
                      R"("}])");
    auto pages = chinese_paper();
    pages.resize(2);
    // The file's stem appears in the match text of the SIGKILL case, so renaming the file means
    // changing that text too, or the summary request would not be held back.
    const fs::path pdf = service.root() / "incoming/interrupted.pdf";
    fs::create_directories(pdf.parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before the import is asked to read it.
    std::ofstream(pdf, std::ios::binary) << write_pdf(pages);
    const auto started = service.request("POST", "/api/import", R"({"file_path": ")" + pdf.string() + R"("})");
    ASSERT_EQ(started.status, 200u) << started.body;
    const std::string id(json::parse(started.body).at("paper_id").as_string());
    // The shutdown case needs one request under way. The SIGKILL case waits for a second, the
    // summary's, which relies on the body chunks of two pages fitting into a single request.
    ASSERT_TRUE(eventually([&] { return models.request_count("embeddings") > (c.crash ? 1 : 0); }));
    ASSERT_EQ(sqlite_rows(service.data_dir() / "metadata.db",
                          "SELECT stage FROM import_progress WHERE paper_id = " + quoted(id)),
              (std::vector<SqlRow>{{c.stage}}));
    if (c.crash) {
      EXPECT_FALSE(stored_chunks(service, id).empty()) << "the body entries were written before the kill";
      service.kill();
    } else {
      EXPECT_EQ(service.stop(), 0) << service.log();
    }

    // Cleared before the restart, or the resumed run would be held up by the same delay.
    models.set_faults("[]");
    service.start();
    EXPECT_EQ(paper_column(service, id, "status"), "failed");
    EXPECT_EQ(paper_column(service, id, "error_msg"), "导入因服务停止而中断，可继续导入以从中断的阶段恢复");
    EXPECT_EQ(paper_column(service, id, "chunk_count"), "0");
    // Rows were present before the kill in the SIGKILL case, so an empty result here shows that
    // the start itself removed them.
    EXPECT_TRUE(stored_chunks(service, id).empty());
    EXPECT_TRUE(keyword_chunks(service, id).empty());
    EXPECT_EQ(sqlite_rows(service.data_dir() / "metadata.db",
                          "SELECT stage, stage_detail FROM import_progress WHERE paper_id = " + quoted(id)),
              (std::vector<SqlRow>{{"failed", c.stage}}));
    EXPECT_EQ(import_log_states(service, id), std::vector<SqlRow>{{"failed"}});
    EXPECT_NE(service.follow_progress(id).find("event: import_complete"), std::string::npos);

    const auto resumed = service.request("POST", "/api/import/" + id + "/resume");
    ASSERT_EQ(resumed.status, 200u) << resumed.body;
    EXPECT_NE(service.follow_progress(id).find(R"("stage": "done")"), std::string::npos) << service.log();
    // The status is polled because the "done" event may reach the client before the paper row
    // changes.
    ASSERT_TRUE(eventually([&] { return paper_column(service, id, "status") == "completed"; }));
    const auto chunks = stored_chunks(service, id);
    const std::string count = paper_column(service, id, "chunk_count");
    // chunk_count and the keyword index count body chunks only, while the vector store also holds
    // the summary. With three body chunks the store has four rows and the other two say 3.
    std::size_t body_rows = 0;
    for (const auto& row : chunks) body_rows += row[6] != "summary" ? 1 : 0;
    EXPECT_EQ(std::to_string(body_rows), count);
    EXPECT_EQ(std::to_string(keyword_chunks(service, id).size()), count);
  }
}

// A paper deleted for good while it imports: its open progress stream ends with a terminal
// event that says so, its run stops, and the log and the metrics count it deleted, not replaced.
TEST(ImportFlow, PaperDeletedForGoodWhileImportingEndsItsStreamAsDeleted) {
  LocalModelsProcess models({"--dimension", "8"});
  RagServiceProcess service(local_models_settings(models, 8, false));
  // The delay holds the run inside its embedding request, leaving time to open the stream and
  // delete the paper before the import can finish.
  models.set_faults(R"([{"endpoint": "embeddings", "delay": 5}])");
  auto pages = chinese_paper();
  pages.resize(2);
  const std::string id = service.upload("deleted.pdf", write_pdf(pages));
  ASSERT_TRUE(eventually([&] { return models.request_count("embeddings") > 0; }));

  // The stream is open (its first event arrived) before the paper goes.
  EventStream stream(service.port(), "/api/import/" + id + "/progress");
  ASSERT_TRUE(stream.wait_for("event: message")) << stream.received();
  const auto deleted = service.request("DELETE", "/api/papers/" + id + "/permanent");
  ASSERT_EQ(deleted.status, 200u) << deleted.body;
  ASSERT_TRUE(stream.wait_closed()) << "the progress stream did not end:\n" << stream.received();
  // Read after the stream has closed, so the text is complete.
  const std::string& events = stream.received();
  // Finds the last completion event and starts the next two searches from there, so that an
  // earlier event cannot satisfy them.
  const auto complete = events.rfind("event: import_complete");
  ASSERT_NE(complete, std::string::npos) << events;
  EXPECT_NE(events.find(R"("stage": "deleted")", complete), std::string::npos) << events;
  EXPECT_NE(events.find(": close", complete), std::string::npos) << events;

  ASSERT_TRUE(wait_for_log(service, "Pipeline 论文已被永久删除, 停止导入任务: paper=" + id)) << service.log();
  // Deletion and replacement both take the paper away from a running import. The log and metrics
  // checks make sure this run was counted under the first and not the second.
  EXPECT_EQ(service.log().find("论文已被重新导入替换"), std::string::npos);
  const std::string metrics = service.request("GET", "/metrics").body;
  EXPECT_NE(metrics.find(R"(outcome="deleted")"), std::string::npos) << metrics;
  EXPECT_EQ(metrics.find(R"(outcome="superseded")"), std::string::npos) << metrics;
  EXPECT_EQ(paper_column(service, id, "status"), "<no paper>");
}

// A stop between a failed attempt and its automatic retry (during the settle delay) leaves a
// paper that no run holds and that is neither completed nor failed: `ragctl check` reports it,
// and the next start records it as interrupted, resumable from the stage that failed.
TEST(ImportFlow, StopBeforeTheAutomaticRetryIsRecordedAtStartAndResumesFromTheFailedStage) {
  // The long settle delay keeps the retry from starting before the service is stopped, and the
  // fault without "times" makes the first attempt fail.
  LocalModelsProcess models({"--dimension", "8"});
  RagServiceProcess service(local_models_settings(models, 8, false),
                            R"({"embedding": {"max_retries": 1}, "progress": {"failed_settle_delay": 30}})");
  models.set_faults(R"([{"endpoint": "embeddings", "status": 503}])");
  auto pages = chinese_paper();
  pages.resize(2);
  const std::string id = service.upload("stalled.pdf", write_pdf(pages));
  // The log row already says "failed" while the paper itself is still "pending". That gap between
  // attempts is the state this test needs to stop in.
  ASSERT_TRUE(wait_for_import_log(service, id, "failed")) << service.log();
  ASSERT_EQ(sqlite_rows(service.data_dir() / "metadata.db",
                        "SELECT stage, stage_detail FROM import_progress WHERE paper_id = " + quoted(id)),
            (std::vector<SqlRow>{{"failed", "embed"}}));
  EXPECT_EQ(paper_column(service, id, "status"), "pending");
  ASSERT_EQ(service.stop(), 0) << service.log();

  const fs::path check_out = service.root() / "check.out";
  // Runs while the service is down, because the next start would turn the stalled paper into a
  // failed one and leave nothing to report. RAG_DATA_DIR is given no value, so the library is
  // named by the --data-dir argument.
  ChildProcess check(fs::path(RAG_BIN_DIR) / "ragctl", {"check", "--data-dir", service.data_dir().string()},
                     {{"RAG_DATA_DIR", std::nullopt}}, check_out, service.root());
  // Exit code 1 stands for a reported problem. Waiting for the exit first also means the output
  // file is complete when it is read.
  EXPECT_EQ(check.wait_exit(60), 1);
  EXPECT_NE(read_file(check_out).find("导入停滞: paper=" + id + " status=pending"), std::string::npos)
      << read_file(check_out);

  models.set_faults("[]");
  service.start();
  // The paper was "pending" before the restart, so "failed" here is the work of the start and not
  // of the first attempt.
  EXPECT_EQ(paper_column(service, id, "status"), "failed");
  EXPECT_EQ(paper_column(service, id, "error_msg"), "导入因服务停止而中断，可继续导入以从中断的阶段恢复");
  EXPECT_EQ(sqlite_rows(service.data_dir() / "metadata.db",
                        "SELECT stage, stage_detail FROM import_progress WHERE paper_id = " + quoted(id)),
            (std::vector<SqlRow>{{"failed", "embed"}}));
  EXPECT_NE(service.follow_progress(id).find("event: import_complete"), std::string::npos);

  const auto resumed = service.request("POST", "/api/import/" + id + "/resume");
  ASSERT_EQ(resumed.status, 200u) << resumed.body;
  EXPECT_NE(service.follow_progress(id).find(R"("stage": "done")"), std::string::npos) << service.log();
  ASSERT_TRUE(eventually([&] { return paper_column(service, id, "status") == "completed"; }));
  EXPECT_EQ(std::to_string(keyword_chunks(service, id).size()), paper_column(service, id, "chunk_count"));
}

}  // namespace
}  // namespace rag::test
