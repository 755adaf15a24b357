/*
 * These tests run the parse, embed and index stages of StageExecutor on a real event loop, passing
 * results from stage to stage through a PipelineContext. Parsing reads generated or fixture PDFs
 * and may move from the local channel to OCR; embedding and OCR requests go to one local model
 * server shared by the whole test process. That server keeps its injected faults and request
 * counts between tests, so a test that sets faults clears them at the end, and one that counts
 * requests calls set_faults first. The index tests write to real stores in a temporary directory.
 */
#include "ingestion/stages.hpp"

#include "base/async.hpp"
#include "clients/embedding_client.hpp"
#include "clients/ocr_client.hpp"
#include "ingestion/parser/local_pdf_engine.hpp"
#include "ingestion/parser/pdf_inspector_parser.hpp"
#include "pipeline_types/errors.hpp"
#include "stores/keyword/bm25_store.hpp"
#include "stores/metadata/sqlite_store.hpp"
#include "stores/vectors/vector_store.hpp"
#include "support/crafted_page.hpp"
#include "support/error_code_print.hpp"
#include "support/local_models.hpp"
#include "support/loop_runner.hpp"
#include "support/paper_fixtures.hpp"
#include "support/pdf_encrypt.hpp"
#include "support/pdf_writer.hpp"
#include "support/temp_dir.hpp"
#include "support/thread_cpu_time.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <ostream>

namespace rag {
namespace {

using test::run_on_loop;

// Records stage progress as readable lines such as "1/2 batch_1", with "-" when there is no
// detail, so a test can compare the whole sequence at once.
struct Reports {
  std::vector<std::string> details;
  StageCallbacks callbacks() {
    StageCallbacks c;
    // The callback holds a pointer to this object, so the Reports must outlive the stage call it
    // is passed to.
    c.step = [this](int step, int total, std::optional<std::string> detail) -> boost::asio::awaitable<void> {
      details.push_back(std::to_string(step) + "/" + std::to_string(total) + " " + detail.value_or("-"));
      co_return;
    };
    return c;
  }
  //! Page reports of the OCR channel recorded like step reports.
  StageCallbacks callbacks_with_pages() {
    StageCallbacks c = callbacks();
    // Both callbacks append to the same vector, so step and page reports appear in one list in the
    // order they arrived.
    c.pages = c.step;
    return c;
  }
};

std::string write_file(const test::TempDir& dir, const std::string& name, const std::string& bytes) {
  const auto path = dir.path() / name;
  // The stream is a temporary, flushed and closed at the end of this statement, so the file is
  // complete before its path is used. Binary mode keeps the PDF bytes and their offsets unchanged.
  std::ofstream(path, std::ios::binary) << bytes;
  return path.string();
}

//! How a stage call failed: its message and code; a call that did not fail reads "no failure".
struct StageFailure {
  std::string message;
  std::optional<ErrorCode> code;
  bool operator==(const StageFailure&) const = default;
};

// GoogleTest finds this function by argument lookup, so it has to stay in the namespace of
// StageFailure; without it a failed comparison would print raw bytes.
void PrintTo(const StageFailure& failure, std::ostream* out) {
  *out << failure.message << " [" << error_code_text(failure.code).value_or("no code") << "]";
}

//! Runs a stage call that must fail with a failure of kind Failure; another kind passes on.
template <class Failure = std::exception>
StageFailure failure_of(boost::asio::awaitable<void> call) {
  try {
    // The awaitable is lazy: the stage does nothing until the loop runs it, so its exceptions
    // surface inside this try block.
    run_on_loop(std::move(call));
  } catch (const Failure& e) {
    return {e.what(), error_code_of(e)};
  }
  // Reached only when the call succeeded. The returned value matches no expected failure, so the
  // caller's comparison reports the surprise.
  return {"no failure", std::nullopt};
}

// Without an OCR client, a file that the local channel cannot serve has to end in a failure
// instead of a fallback.
StageExecutor local_only_executor() {
  StageDependencies deps;
  deps.pdfinspector = std::make_shared<PdfInspectorParser>();
  return StageExecutor(std::move(deps));
}

// The server starts on first use and then serves the rest of the process. Its vectors have 8
// values, which must match the dimension given to the VectorStore in the index fixture.
test::LocalModelsProcess& models() {
  static test::LocalModelsProcess server({"--dimension", "8"});
  return server;
}

TEST(StageExecutorParse, LocalChannelKeepsAKnownPageCountAndReportsTheReason) {
  test::TempDir dir;
  StageExecutor stages = local_only_executor();
  PipelineContext ctx;
  ctx.paper_id = "p1";
  ctx.file_path = write_file(dir, "paper.pdf", test::write_pdf(test::chinese_paper()));
  ctx.total_pages = 12;
  Reports reports;
  run_on_loop(stages.run_parse(ctx, reports.callbacks()));
  EXPECT_EQ(ctx.parse_backend, "pdfinspector");
  // A page count known beforehand wins over the parser's own. The second run below starts from 0,
  // which means unknown, and takes the 4 pages of the file.
  EXPECT_EQ(ctx.total_pages, 12);
  EXPECT_FALSE(ctx.mineru_metadata.content_list.empty());
  EXPECT_NE(ctx.raw_markdown.find("实验结果"), std::string::npos);
  ASSERT_EQ(reports.details.size(), 2u);
  EXPECT_EQ(reports.details[0], "0/0 本地解析中…");
  // Only the prefix is compared, since the text in the brackets gives the reason for choosing the
  // local channel.
  EXPECT_EQ(reports.details[1].rfind("1/1 本地通道解析(", 0), 0u) << reports.details[1];

  ctx.total_pages = 0;
  run_on_loop(stages.run_parse(ctx, {}));
  EXPECT_EQ(ctx.total_pages, 4);
}

TEST(StageExecutorParse, FailuresWithoutOcrCarryTheirCodes) {
  test::TempDir dir;
  StageExecutor stages = local_only_executor();
  const auto code_of = [&](const std::string& bytes) {
    PipelineContext ctx;
    ctx.paper_id = "p1";
    ctx.file_path = write_file(dir, "f.pdf", bytes);
    return failure_of(stages.run_parse(ctx, {}));
  };
  EXPECT_EQ(code_of(test::write_pdf(test::scanned_page())),
            (StageFailure{"导入被拦截:扫描件无文本层,需 OCR 通道(未配置)。OCR 服务未配置,无法解析此类 PDF",
                          ErrorCode::kParseLocalUnsupported}));
  EXPECT_EQ(code_of("not a pdf at all").code, ErrorCode::kParseLocalFailed);

  StageDependencies disabled;
  disabled.pdfinspector = std::make_shared<PdfInspectorParser>();
  // The paper used here parses well locally, so the failure comes from the switched-off channel
  // and not from the file.
  disabled.parser_config.local_enabled = false;
  StageExecutor ocr_only(std::move(disabled));
  PipelineContext ctx;
  ctx.file_path = write_file(dir, "g.pdf", test::write_pdf(test::chinese_paper()));
  EXPECT_EQ(failure_of(ocr_only.run_parse(ctx, {})),
            (StageFailure{"OCR API Key 未配置,无法解析此 PDF", ErrorCode::kOcrNotConfigured}));
}

TEST(StageExecutorEmbed, WithoutAClientFailsEvenWithoutChunks) {
  StageExecutor stages{StageDependencies{}};
  PipelineContext ctx;
  // No chunks are set, so the client check has to come before any shortcut for empty input;
  // otherwise a missing configuration would pass unnoticed.
  EXPECT_EQ(failure_of<StageConfigError>(stages.run_embed(ctx, {})),
            (StageFailure{"Embedding 服务未配置:请登录或重新登录账号后重试", ErrorCode::kEmbeddingNotConfigured}));
}

std::shared_ptr<clients::EmbeddingClient> embedding_client() {
  clients::EmbeddingClientSettings s;
  s.api_key = "k";
  s.base_url = models().base_url();
  s.model = "m";
  s.batch_size = 32;
  s.max_concurrency = 2;
  s.max_retries = 1;
  return std::make_shared<clients::EmbeddingClient>(s);
}

std::shared_ptr<clients::DeepSeekOcrClient> local_ocr() {
  return std::make_shared<clients::DeepSeekOcrClient>(
      clients::DeepSeekOcrSettings{.api_keys = {"k"}, .base_url = models().base_url()});
}

TEST(StageExecutorParse, ScannedPageGoesToOcrWithPageProgress) {
  if (!models().ocr_engine_available()) GTEST_SKIP() << "no OCR engine in local-models";
  StageDependencies deps;
  deps.pdfinspector = std::make_shared<PdfInspectorParser>();
  deps.ocr = local_ocr();
  StageExecutor stages(std::move(deps));
  PipelineContext ctx;
  ctx.paper_id = "p1";
  ctx.file_path = std::string(RAG_TEST_FIXTURES) + "/clients/scanned_page.pdf";
  ctx.total_pages = 12;
  Reports reports;
  run_on_loop(stages.run_parse(ctx, reports.callbacks_with_pages()));
  EXPECT_EQ(ctx.parse_backend, "ocr");
  // Unlike the local channel, OCR replaces the known count: 12 becomes the single page it
  // processed.
  EXPECT_EQ(ctx.total_pages, 1);
  EXPECT_FALSE(ctx.raw_markdown.empty());
  // The local attempt is reported first, even for a scan, because it is what decides that OCR is
  // needed. The page reports then start at 0 of 1.
  EXPECT_EQ(reports.details, (std::vector<std::string>{"0/0 本地解析中…", "0/0 OCR 解析中…", "0/1 OCR 解析中:0/1 页",
                                                       "1/1 OCR 解析中:1/1 页"}));
}

// A thesis with a figure goes to the OCR channel; its blank second page is not sent and reads
// as an empty page, while an empty answer for a page that shows text still fails the parse.
TEST(StageExecutorParse, BlankPagesAreNotSentForOcr) {
  struct Case {
    const char* faults;
    int requests;
    std::string failure;
  };
  // Three pages with a blank one in the middle need two requests. In the second case page 3 is
  // answered with nothing, so one retry follows: 1 + 2 = 3 requests. The error names page 3, its
  // place in the file, though it was the second page sent.
  const Case cases[] = {
      {"[]", 2, ""},
      {R"([{"endpoint": "chat/completions", "empty": "stop", "match": "Conclusion"}])", 3,
       "OCR 第 3 页解析失败(已重试 1 次): 响应空内容(finish_reason=stop, completion_tokens=0)"},
  };
  test::TempDir dir;
  std::vector<test::PdfPage> pages(3);
  pages[0].texts.push_back({72, 700, 14, "Blank Pages in Theses"});
  pages[0].images.push_back({72, 400, 200, 150});
  pages[2].texts.push_back({72, 700, 12, "Conclusion and further work"});
  const std::string path = write_file(dir, "thesis.pdf", test::write_pdf(pages));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    // This also restarts the request counts, which is why the second case expects 3 and not 5.
    models().set_faults(c.faults);
    StageDependencies deps;
    deps.pdfinspector = std::make_shared<PdfInspectorParser>();
    // One request at a time, one retry and no waiting between tries keep the request count exact
    // and the test quick.
    deps.ocr = std::make_shared<clients::DeepSeekOcrClient>(clients::DeepSeekOcrSettings{
        .api_keys = {"k"}, .base_url = models().base_url(), .concurrency = 1, .page_retries = 1, .retry_backoff = 0});
    StageExecutor stages(std::move(deps));
    PipelineContext ctx;
    ctx.paper_id = "p1";
    ctx.file_path = path;
    Reports reports;
    // Both outcomes share this block. A case that should fail but succeeds is caught by the check
    // of c.failure, and an unexpected exception by the comparison of its message.
    try {
      run_on_loop(stages.run_parse(ctx, reports.callbacks_with_pages()));
      EXPECT_EQ(c.failure, "");
      EXPECT_EQ(ctx.parse_backend, "ocr");
      EXPECT_EQ(ctx.total_pages, 3);
      const ContentList& blocks = ctx.mineru_metadata.content_list;
      ASSERT_EQ(blocks.size(), 3u);
      // The blank page keeps its place as a block with empty text, so block positions still match
      // page numbers. The joined Markdown skips it and gets no extra blank lines.
      EXPECT_EQ(blocks[1].text, "");
      EXPECT_NE(blocks[2].text.find("Conclusion"), std::string::npos);
      EXPECT_EQ(ctx.raw_markdown, blocks[0].text + "\n\n" + blocks[2].text);
      // The blank page counts as done in the progress, so the last report reaches the full page
      // total.
      EXPECT_EQ(reports.details.back(), "3/3 OCR 解析中:3/3 页");
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.failure);
      EXPECT_EQ(error_code_of(e), ErrorCode::kOcrPageFailed);
    }
    EXPECT_EQ(models().request_count("chat/completions"), c.requests);
  }
  // The server outlives this test, so a fault left in place would also hit the tests that follow.
  models().set_faults("[]");
}

// An embedding service whose batch answers carry `delta` vectors more (or fewer) than asked,
// and whose one-text answers fail from the `failing_single`-th call on.
class MiscountingEmbeddings : public clients::EmbeddingClient {
 public:
  // The base class needs settings to be built, but both overridden calls answer in memory, so the
  // address is not contacted through them.
  MiscountingEmbeddings(int delta, int failing_single)
      : EmbeddingClient({.api_key = "k",
                         .base_url = "http://127.0.0.1:9",
                         .model = "m",
                         .batch_size = 1,
                         .max_concurrency = 1,
                         .max_retries = 1}),
        delta_(delta),
        failing_single_(failing_single) {}

  boost::asio::awaitable<std::vector<clients::Embedding>> embed(std::vector<std::string> texts) override {
    const int wanted = static_cast<int>(texts.size()) + delta_;
    std::vector<clients::Embedding> out;
    // The first value of each vector is its position in the batch, which lets a test see which
    // text a stored vector belongs to.
    for (int i = 0; i < wanted; ++i) out.push_back({static_cast<double>(i), 1.0});
    co_return out;
  }
  boost::asio::awaitable<clients::Embedding> embed_single(std::string text) override {
    // The text is recorded before the possible throw, so the list includes the call that failed.
    singles.push_back(text);
    if (static_cast<int>(singles.size()) >= failing_single_) throw std::runtime_error("service down");
    // -1 cannot come from a batch answer, so it marks a vector that was fetched singly.
    co_return clients::Embedding{-1.0, 1.0};
  }
  std::vector<std::string> singles;

 private:
  int delta_;
  int failing_single_;
};

TEST(StageExecutorEmbed, MissingVectorsAreCompletedOneByOneAndSurplusDropped) {
  struct Case {
    int delta;
    int failing_single;
    std::vector<std::string> singles;
    std::string failure;
  };
  // With 70 chunks and a delta of -2 the batch returns 68 vectors, so c68 and c69 are asked for
  // one by one. A limit of 99 is not reached in two calls; a limit of 2 fails the second, reported
  // as chunk 69 of 70 because chunks count from 0.
  const Case cases[] = {
      {-2, 99, {"c68", "c69"}, ""},
      {1, 99, {}, ""},
      {-2, 2, {"c68", "c69"}, "Embedding 补齐失败: chunk 69/70: service down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delta);
    auto client = std::make_shared<MiscountingEmbeddings>(c.delta, c.failing_single);
    StageDependencies deps;
    deps.embedding = client;
    // Puts the 70 chunks in a single batch, so that vector positions equal chunk numbers and delta
    // applies once.
    deps.embed_batch_size = 70;
    StageExecutor stages(std::move(deps));
    PipelineContext ctx;
    for (int i = 0; i < 70; ++i) ctx.chunks.push_back(Chunk{.chunk_id = "", .content = "c" + std::to_string(i)});
    try {
      run_on_loop(stages.run_embed(ctx, {}));
      EXPECT_EQ(c.failure, "");
      ASSERT_EQ(ctx.embeddings.size(), 70u);
      EXPECT_EQ(ctx.embeddings[67][0], 67.0f);
      // Chunk 69 shows where its vector came from: -1 from a single call when the batch was short,
      // 69 from the batch itself when it had one vector too many.
      EXPECT_EQ(ctx.embeddings[69][0], c.delta < 0 ? -1.0f : 69.0f);
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.failure);
      // A failed stage leaves no partial result behind, not even the 68 vectors it had received.
      EXPECT_TRUE(ctx.embeddings.empty());
    }
    EXPECT_EQ(client->singles, c.singles);
  }
}

TEST(StageExecutorEmbed, VectorsThatCannotShareAnIndexFailTheStage) {
  struct Case {
    const char* answer;
    const char* failure;
  };
  // Both answers have the right number of vectors, so the count check cannot catch them. The first
  // pair is empty; in the second, chunk 1 has one value where the first vector set the length to
  // two.
  const Case cases[] = {
      {R"({"data": [{"index": 0, "embedding": []}, {"index": 1, "embedding": []}]})",
       "Embedding 服务返回了空向量 (chunk 0/2)"},
      {R"({"data": [{"index": 0, "embedding": [1.0, 0.0]}, {"index": 1, "embedding": [1.0]}]})",
       "Embedding 向量长度不一致: chunk 1/2 为 1，首个为 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // The fault replaces the body of the server's answer, so the vectors pass through the real
    // client's parsing on their way to the stage.
    models().set_faults(std::string(R"([{"endpoint": "embeddings", "body": )") + c.answer + "}]");
    StageDependencies deps;
    deps.embedding = embedding_client();
    StageExecutor stages(std::move(deps));
    PipelineContext ctx;
    for (int i = 0; i < 2; ++i) ctx.chunks.push_back(Chunk{.chunk_id = "", .content = "c" + std::to_string(i)});
    EXPECT_EQ(failure_of<PipelineError>(stages.run_embed(ctx, {})).message, c.failure);
    EXPECT_TRUE(ctx.embeddings.empty());
  }
  models().set_faults("[]");
}

TEST(StageExecutorParse, LocalFailureWithOcrReadyFallsBackToTheCloudChannel) {
  // Stands in for a local reader that breaks on a file which is in fact sound, so the OCR channel
  // can still read its pages.
  class FailingEngine : public LocalPdfEngine {
   public:
    pdf_inspector::PdfAnalysis analyze(const std::string&) const override {
      throw std::runtime_error("engine cannot read this file");
    }
  };
  test::TempDir dir;
  StageDependencies deps;
  deps.pdfinspector = std::make_shared<PdfInspectorParser>(std::make_shared<FailingEngine>());
  deps.ocr = local_ocr();
  StageExecutor stages(std::move(deps));
  PipelineContext ctx;
  ctx.paper_id = "p1";
  auto pages = test::chinese_paper();
  pages.resize(2);
  ctx.file_path = write_file(dir, "paper.pdf", test::write_pdf(pages));
  Reports reports;
  run_on_loop(stages.run_parse(ctx, reports.callbacks_with_pages()));
  EXPECT_EQ(ctx.parse_backend, "ocr");
  // The count comes from the OCR run, as the local channel failed before it could report one.
  EXPECT_EQ(ctx.total_pages, 2);
  EXPECT_NE(ctx.raw_markdown.find("实验"), std::string::npos) << ctx.raw_markdown;
  // Page reports follow these two and are left open; the test needs only the switch from local
  // parsing to OCR.
  ASSERT_GE(reports.details.size(), 2u);
  EXPECT_EQ(reports.details[0], "0/0 本地解析中…");
  EXPECT_EQ(reports.details[1], "0/0 OCR 解析中…");
}

// The cloud channel reads a file with the same reader, so a password-protected file fails
// locally with its own message and code, OCR ready or not, and no page is sent.
TEST(StageExecutorParse, PasswordProtectedFileFailsWithItsOwnMessage) {
  test::TempDir dir;
  const std::string plain = write_file(dir, "plain.pdf", test::write_pdf(test::chinese_paper()));
  const std::string locked = (dir.path() / "locked.pdf").string();
  test::write_encrypted_pdf(plain, locked, "user", "owner");
  // Clears the counts left by earlier tests, since the check after the loop covers the requests of
  // both rounds.
  models().set_faults("[]");
  for (const bool ocr_ready : {false, true}) {
    SCOPED_TRACE(ocr_ready);
    StageDependencies deps;
    deps.pdfinspector = std::make_shared<PdfInspectorParser>();
    if (ocr_ready) deps.ocr = local_ocr();
    StageExecutor stages(std::move(deps));
    PipelineContext ctx;
    ctx.paper_id = "p1";
    ctx.file_path = locked;
    // With OCR ready an ordinary local failure would switch channels, so this expects encryption
    // to be told apart from other failures and to end the parse at once.
    EXPECT_EQ(failure_of(stages.run_parse(ctx, {})),
              (StageFailure{"PDF 已加密或带密码保护", ErrorCode::kParseLocalFailed}));
  }
  EXPECT_FALSE(models().stats().at("counts").as_object().contains("chat/completions"));
}

// Files that no parse can serve end in a failure with a code and a message naming no path of
// the server; a file beyond a limit is refused before any page is read or sent to OCR.
TEST(StageExecutorParse, HostileFilesFailWithTheirCodeBeforeAnyPageIsSent) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ocr_ready;
    StageFailure expected;  //!< the message is matched as a prefix
  };
  std::vector<test::PdfPage> scans = test::scanned_page();
  // The repeated page makes two scans, one more than the OCR client's limit of 1 but within the
  // parser's limit of 3, so it is the OCR limit that refuses the file.
  scans.push_back(scans.front());
  test::PdfPage dense;
  dense.texts.push_back({72, 700, 2, std::string(300, 'x')});
  // The files exceed their limits by design: 4 pages against 3, and 300 glyphs against 200. The
  // first case has an empty prefix, so only its code is compared. The blank page appears twice
  // because the advice to configure OCR makes sense only when there is none.
  const Case cases[] = {
      {"cycle.pdf", test::page_tree_cycle_pdf(), false, {"", ErrorCode::kParseLocalFailed}},
      {"many.pdf",
       test::write_pdf(test::chinese_paper()),
       true,
       {"PDF 共 4 页,超过页数上限 3 (parser.max_pages)", ErrorCode::kLimitExceeded}},
      {"dense.pdf",
       test::write_pdf({dense}),
       true,
       {"PDF 单页内容超过上限 (parser.max_page_glyphs):", ErrorCode::kLimitExceeded}},
      {"scans.pdf",
       test::write_pdf(scans),
       true,
       {"PDF 共 2 页,超过 OCR 每次导入的页数上限 1 (ocr.max_pages)", ErrorCode::kLimitExceeded}},
      {"blank.pdf",
       test::write_pdf(std::vector<test::PdfPage>(1)),
       false,
       {"未能从文件中提取到任何文本,若为扫描件或图片页,配置 OCR 服务后重新处理可能有帮助",
        ErrorCode::kNoTextExtracted}},
      {"blank.pdf",
       test::write_pdf(std::vector<test::PdfPage>(1)),
       true,
       {"未能从文件中提取到任何文本,文件可能为空白页或已损坏", ErrorCode::kNoTextExtracted}},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.ocr_ready ? " with OCR" : " without OCR"));
    models().set_faults("[]");
    StageDependencies deps;
    deps.parser_config.max_pages = 3;
    deps.parser_config.max_page_glyphs = 200;
    // The engine gets its limits from the same parser_config as the stage, so both apply the
    // values set above.
    deps.pdfinspector = std::make_shared<PdfInspectorParser>(make_mupdf_engine(engine_options(deps.parser_config)));
    if (c.ocr_ready)
      deps.ocr = std::make_shared<clients::DeepSeekOcrClient>(
          clients::DeepSeekOcrSettings{.api_keys = {"k"}, .base_url = models().base_url(), .max_pages = 1});
    StageExecutor stages(std::move(deps));
    PipelineContext ctx;
    ctx.paper_id = "p1";
    ctx.file_path = write_file(dir, c.name, c.bytes);
    StageFailure failure = failure_of(stages.run_parse(ctx, {}));
    EXPECT_EQ(failure.code, c.expected.code) << failure.message;
    // A search for the last match starting at position 0 succeeds only there, which makes this a
    // prefix test.
    EXPECT_EQ(failure.message.rfind(c.expected.message, 0), 0u) << failure.message;
    EXPECT_EQ(failure.message.find(dir.path().string()), std::string::npos) << failure.message;
    EXPECT_EQ(models().request_count("chat/completions"), 0);
  }
}

// Grouping a crafted page of many lines is blocking work: it runs on a worker thread, so the
// event loop's thread spends little of the grouping's CPU time.
TEST(StageExecutorParse, ContentBlocksAreGroupedOffTheEventLoop) {
  constexpr std::size_t kLines = 100'000;
  class TallPageEngine : public LocalPdfEngine {
   public:
    pdf_inspector::PdfAnalysis analyze(const std::string&) const override {
      pdf_inspector::PdfAnalysis analysis;
      analysis.result.markdown = std::string(1000, 'a');
      // The engine's answer is fixed: enough text and one page for the local channel to accept,
      // with the many lines supplied as items for the grouping step.
      analysis.result.page_count = 1;
      analysis.items = test::tall_page_items(kLines);
      return analysis;
    }
  };
  test::TempDir dir;
  test::PdfPage page;
  // The page in the file is as tall as the crafted lines require, so the file and the engine's
  // items describe the same page.
  page.height = test::tall_page_height(kLines);
  const auto parser = std::make_shared<PdfInspectorParser>(std::make_shared<TallPageEngine>());
  StageDependencies deps;
  deps.pdfinspector = parser;
  StageExecutor stages(std::move(deps));
  PipelineContext ctx;
  ctx.paper_id = "p1";
  ctx.file_path = write_file(dir, "tall.pdf", test::write_pdf({page}));

  // CPU time of this thread, which also runs the loop, is measured instead of elapsed time:
  // waiting for a worker costs almost nothing here, while grouping on the loop would show in full.
  const double loop_start = test::thread_cpu_seconds();
  run_on_loop(stages.run_parse(ctx, {}));
  const double loop_seconds = test::thread_cpu_seconds() - loop_start;
  ASSERT_EQ(ctx.parse_backend, "pdfinspector");
  ASSERT_EQ(ctx.mineru_metadata.content_list.size(), 1u);

  // Parsing again outside the timed part leaves only the grouping in the reference measurement,
  // this time done on the current thread.
  const LocalExtract extract = parser->parse_with_probe(ctx.file_path).second;
  const double grouping_start = test::thread_cpu_seconds();
  EXPECT_EQ(extract.build_content_list().size(), 1u);
  // The bound is relative, so it holds on fast and slow machines alike: if grouping takes 0.4 s of
  // CPU time, the loop's thread may use less than 0.1 s for the whole parse.
  EXPECT_LT(loop_seconds, (test::thread_cpu_seconds() - grouping_start) / 4);
}

// The index stage over real stores in a fresh directory, embedding through local-models.
class StageExecutorIndex : public ::testing::Test {
 protected:
  StageExecutorIndex() {
    sqlite->initialize();
    vectors->initialize();
    StageDependencies deps;
    deps.embedding = embedding_client();
    deps.sqlite = sqlite;
    deps.vector_store = vectors;
    deps.bm25 = bm25;
    deps.embed_batch_size = 2;
    stages = std::make_unique<StageExecutor>(std::move(deps));
  }

  // Declared first because the stores below take their paths from it.
  test::TempDir dir;
  // The test and the executor share these stores, so the checks read the very objects that the
  // stage wrote to.
  std::shared_ptr<SQLiteStore> sqlite = std::make_shared<SQLiteStore>(dir.path() / "metadata.db");
  std::shared_ptr<VectorStore> vectors = std::make_shared<VectorStore>(dir.path() / "vector_store", 8, 0.25);
  std::shared_ptr<BM25Store> bm25 = std::make_shared<BM25Store>(dir.path() / "bm25");
  std::unique_ptr<StageExecutor> stages;
};

TEST_F(StageExecutorIndex, EmbedsInBatchesAndWritesEveryStore) {
  StageExecutor& stages = *this->stages;
  PipelineContext ctx;
  ctx.paper_id = sqlite->add_paper({.title = "T", .keywords = std::vector<std::string>{"a", "b"}, .year = 2024});
  ctx.total_pages = 3;
  for (int i = 0; i < 3; ++i) {
    Chunk chunk;
    chunk.chunk_id = "c" + std::to_string(i);
    chunk.content = "第" + std::to_string(i) + "段 检索 文本";
    // Only the middle chunk has an anchor, which is the one whose page and heading path are read
    // back from the vector store later.
    if (i == 1) {
      Anchor anchor;
      anchor.page = 2;
      anchor.heading_path = {"2 方法", "2.1 数据"};
      chunk.anchors = {anchor};
    }
    ctx.chunks.push_back(chunk);
  }
  Reports reports;
  run_on_loop(stages.run_embed(ctx, reports.callbacks()));
  // Three chunks in batches of two make two batches, the last one half full.
  EXPECT_EQ(reports.details, (std::vector<std::string>{"1/2 batch_1", "2/2 batch_2"}));
  ASSERT_EQ(ctx.embeddings.size(), 3u);
  EXPECT_EQ(ctx.embeddings[0].size(), 8u);

  run_on_loop(stages.run_index(ctx, {}));
  const std::string& p = ctx.paper_id;
  const auto read = vectors->get_chunks_by_ids({p + ":chunk_0001", p + ":summary"});
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].document, "第1段 检索 文本");
  EXPECT_EQ(read[0].metadata.chunk_index, 1);
  EXPECT_EQ(read[0].metadata.source_page, 2);
  EXPECT_EQ(read[0].metadata.heading_path, "2 方法 > 2.1 数据");
  EXPECT_EQ(read[1].document, "标题: T\n关键词: a, b");
  EXPECT_EQ(read[1].metadata.chunk_index, -1);
  EXPECT_EQ(read[1].metadata.year, 2024);
  // Three chunks and the summary, which the stage embeds itself from the title and keywords of the
  // paper row.
  EXPECT_EQ(vectors->count(), 4);

  // A second store opened on the same directory sees only what was written to disk, so this shows
  // that the stage saved the keyword index.
  BM25Store reloaded(dir.path() / "bm25");
  reloaded.load();
  const auto hits = reloaded.query("检索", 10);
  EXPECT_EQ(hits.size(), 3u);
  const auto row = sqlite->get_paper(p).value();
  // The summary is not counted as a chunk.
  EXPECT_EQ(row.at("chunk_count").as_int64(), 3);
  EXPECT_EQ(row.at("total_pages").as_int64(), 3);

  // Two vectors for three chunks could pair texts with the wrong vectors, so the stage must refuse
  // them. Removing a chunk below makes the numbers agree again.
  ctx.embeddings.pop_back();
  EXPECT_EQ(failure_of(stages.run_index(ctx, {})).message,
            "Embedding 数量 (2) 与 chunk 数量 (3) 不匹配，管道数据一致性被破坏");

  // A later run of the same paper with fewer chunks replaces every entry of the earlier one.
  ctx.chunks.pop_back();
  run_on_loop(stages.run_index(ctx, {}));
  // Chunk 2 of the first run has to disappear, otherwise searches would return text the paper no
  // longer contains. The keyword index holds just the two chunks, without the summary.
  EXPECT_EQ(vectors->get_chunk_ids_by_paper(p),
            (std::vector<std::string>{p + ":chunk_0000", p + ":chunk_0001", p + ":summary"}));
  EXPECT_EQ(bm25->count(), 2u);
  EXPECT_EQ(sqlite->get_paper(p)->at("chunk_count").as_int64(), 2);
}

// A paper cleared (re-import or permanent delete) while its summary is embedded gets no summary.
TEST_F(StageExecutorIndex, PaperClearedDuringTheSummaryEmbeddingGetsNothingWritten) {
  // The label "标题" begins the summary text, so this request alone is held back for half a second,
  // leaving a known window in which the stage is waiting.
  models().set_faults(R"([{"endpoint": "embeddings", "match": "标题", "delay": 0.5}])");
  PipelineContext ctx;
  ctx.paper_id = sqlite->add_paper({.title = "T", .file_hash = "h"});
  ctx.file_hash = "h";
  ctx.chunks.push_back(Chunk{.chunk_id = "c0", .content = "正文 检索"});
  // The chunk vector is given directly, so the stage has only the summary left to embed.
  ctx.embeddings.push_back(std::vector<float>(8, 0.5f));
  bool indexed = false;
  run_on_loop([&]() -> boost::asio::awaitable<void> {
    // Runs the stage beside this coroutine on the same loop. The handler accepts success and
    // failure alike, so indexed says only that the stage has ended.
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, stages->run_index(ctx, {}),
                          [&](const std::exception_ptr&) { indexed = true; });
    // At 0.2 s the summary answer is still 0.3 s away, so the three deletions fall between the
    // request and the stage's next write.
    co_await sleep_for(0.2);
    vectors->delete_by_paper(ctx.paper_id);
    bm25->delete_by_paper(ctx.paper_id);
    sqlite->hard_delete_paper(ctx.paper_id);
  }());
  EXPECT_TRUE(indexed);
  models().set_faults("[]");
  // Had the stage not looked again after the wait, the summary would now sit in the vector store
  // for a paper that is gone.
  EXPECT_EQ(vectors->count(), 0);
  EXPECT_EQ(bm25->count(), 0u);
}

}  // namespace
}  // namespace rag
