/*
 * Exercises the internal search, chunk and text extraction routes over HTTP and checks the status
 * codes, JSON bodies and headers that callers depend on. Each test writes its settings first, then
 * starts the service, then adds papers if it needs them, and only then sends requests through
 * call(). Where embeddings matter, the settings point at a local model process owned by the
 * fixture, which can also be told to fail. Refusals are checked as closely as successes: mostly a
 * 422 for bad input and a 500 for a failed embedding service, with a detail that must not leak
 * paths or keys.
 */
#include "api/internal_router.hpp"

#include "support/library_fixture.hpp"
#include "support/local_models.hpp"
#include "support/pdf_writer.hpp"

namespace rag::test {
namespace {

namespace json = boost::json;

class InternalApi : public LibraryFixture {
 protected:
  // GoogleTest builds a new fixture object for each test, and members are initialised before SetUp
  // runs, so base_url() can already be read when the settings are written.
  LocalModelsProcess models{{"--dimension", "8"}};
  void SetUp() override {
    // The first raw string ends inside the opened quotes of base_url, and the second begins with
    // the quote that closes them; the URL goes in unescaped.
    write_settings(R"({"rag_database": {"embedding": {"api_key": "k", "base_url": ")" + models.base_url() + R"("}}})");
    start();
  }
  HttpResult extract(const std::string& filename, const std::string& content) {
    // The boundary in the header has to be the one multipart_file writes into the body, or the
    // form cannot be split into parts.
    return call("POST", "/api/internal/extract-text", multipart_file(filename, content),
                {{"Content-Type", "multipart/form-data; boundary=XyZ"}});
  }
};

TEST_F(InternalApi, ExtractTextRefusesABrokenFormWith422) {
  // The body stops inside the file part, with no closing --XyZ-- delimiter, although the part's
  // own headers are complete.
  const std::string cut =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.pdf\"\r\n\r\n%PDF-1.4 cut";
  const auto r = call("POST", "/api/internal/extract-text", cut,
                      {{"Content-Type", "multipart/form-data; boundary=XyZ"}, {"Connection", "close"}});
  EXPECT_EQ(r.status, 422u) << r.body;
  // Forbidding every slash catches any Unix path of the server without having to know which one
  // might appear.
  EXPECT_EQ(std::string(json_of(r).at("detail").as_string()).find('/'), std::string::npos) << r.body;
}

TEST_F(InternalApi, SearchAnswersResultObjects) {
  const auto a = add_paper("alpha", 2, 2020, "量子 计算 的 纠错 方法");
  add_paper("beta", 2, 2020, "蛋白质 结构 预测");
  const auto r = call("POST", "/search", R"({"query": "量子 纠错", "top_k": 3})");
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto results = json_of(r).at("results").as_array();
  // Two papers of two chunks make four candidates, so three results must include at least one
  // chunk of beta: weak matches fill up top_k and are not dropped.
  ASSERT_EQ(results.size(), 3u);
  const auto& first = results[0].as_object();
  EXPECT_EQ(first.at("paper_id"), json::value(a));
  std::vector<std::string> keys;
  for (const auto& kv : first) keys.emplace_back(kv.key());
  // A Boost.JSON object iterates in insertion order, so comparing vectors pins the order of the
  // keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"chunk_id", "paper_id", "content", "score", "page", "bbox", "block_type",
                                            "section_title", "images"}));
  // Boost.JSON does not treat an integer as equal to a double, so the coordinates must arrive as
  // floating point numbers.
  EXPECT_EQ(first.at("bbox"), (json::array{1.0, 2.0, 3.0, 4.0}));
  EXPECT_TRUE(json_of(call("POST", "/search", R"({"query": " "})")).at("results").as_array().empty());
  // An empty paper_ids list means no restriction. If it were taken as a filter that admits no
  // paper, this would return zero results instead of one.
  EXPECT_EQ(json_of(call("POST", "/search", R"({"query": "x", "paper_ids": [], "top_k": 1})"))
                .at("results")
                .as_array()
                .size(),
            1u);
  EXPECT_EQ(call("POST", "/search", R"({"top_k": 3})").status, 422u);
  EXPECT_EQ(call("POST", "/search", R"({"query": "x", "top_k": "many"})").status, 422u);
}

TEST_F(InternalApi, TopKKeepsItsValueAndOutOfRangeIsRefused) {
  add_paper("alpha", 3, 2020, "量子 计算");
  // 2^32 + 1: all three chunks, not the one a 32-bit cut would leave.
  const auto all = call("POST", "/search", R"({"query": "量子", "top_k": 4294967297})");
  ASSERT_EQ(all.status, 200u) << all.body;
  EXPECT_EQ(json_of(all).at("results").as_array().size(), 3u);
  // The first value is 2^63, one past the largest signed 64-bit integer, and the second is 2^64,
  // one past the largest unsigned one. 1e300 still fits a double but no integer type here, and
  // 1e400 exceeds even a double.
  for (const std::string top_k : {"9223372036854775808", "18446744073709551616", "1e300", "1e400"}) {
    const auto r = call("POST", "/search", R"({"query": "量子", "top_k": )" + top_k + "}");
    EXPECT_EQ(r.status, 422u) << top_k << " " << r.body;
    boost::system::error_code ec;
    // The refusal must itself be valid JSON, also for 1e400, which has no finite double to echo
    // back. This overload reports a parse error through ec instead of throwing.
    json::parse(r.body, ec);
    EXPECT_FALSE(ec) << r.body;
  }
}

TEST_F(InternalApi, ChunkReadsKeepTheRequestOrder) {
  const auto a = add_paper("alpha", 2);
  const std::string c0 = a + ":chunk_0000";
  const std::string c1 = a + ":chunk_0001";
  // The ids are sent in reverse order with an unknown one between them. The unknown id is skipped
  // without an error or a null placeholder, so two chunks come back, c1 before c0.
  const auto got = json_of(
      call("POST", "/api/internal/chunks:batchGet", R"({"chunk_ids": [")" + c1 + R"(", "x", ")" + c0 + R"("]})"));
  const auto& chunks = got.at("chunks").as_array();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].at("id"), json::value(c1));
  EXPECT_EQ(chunks[0].at("page"), 2);
  EXPECT_EQ(chunks[1].at("id"), json::value(c0));
  EXPECT_EQ(json_of(call("GET", "/api/internal/papers/" + a + "/chunks")).at("chunks").as_array().size(), 2u);
  EXPECT_TRUE(json_of(call("GET", "/api/internal/papers/none/chunks")).at("chunks").as_array().empty());
  EXPECT_EQ(call("POST", "/api/internal/chunks:batchGet", "{}").status, 422u);
}

TEST_F(InternalApi, ExtractTextRoutesByExtensionAndChecksTheMagic) {
  PdfPage page;
  page.texts.push_back({72, 700, 14, "Attachment text extraction works"});
  const std::string pdf = write_pdf({page});
  // The upper-case name shows that the extension is matched without regard to case.
  const auto ok = extract("REPORT.PDF", pdf);
  ASSERT_EQ(ok.status, 200u) << ok.body;
  EXPECT_EQ(json_of(ok).at("backend"), "pdfinspector");
  EXPECT_EQ(json_of(ok).at("page_count"), 1);
  EXPECT_NE(json_of(ok).at("markdown").as_string().find("Attachment"), std::string::npos);

  // The bytes sent with these names are a valid PDF, so the name alone causes the refusal. A bare
  // ".pdf" has no stem and is refused just like a name without an extension.
  const std::pair<std::string, std::string> refused[] = {
      {".pdf", "附件仅支持 PDF 与 Office 文档等格式"},
      {"noext", "附件仅支持 PDF 与 Office 文档等格式"},
      {"a.exe", "附件仅支持 PDF 与 Office 文档等格式"},
  };
  for (const auto& [name, detail] : refused) {
    const auto r = extract(name, pdf);
    EXPECT_EQ(r.status, 422u) << name;
    EXPECT_EQ(json_of(r).at("detail"), json::value(detail)) << name;
  }
  // The marker must stand at the very first byte, so one leading newline is enough to fail, and so
  // is content shorter than the marker.
  for (const std::string bad : {"\n%PDF-1.4 x", "%PD"}) {
    const auto r = extract("a.pdf", bad);
    EXPECT_EQ(r.status, 422u);
    EXPECT_EQ(json_of(r).at("detail"), "文件不是有效的 PDF(magic 校验失败)");
  }
  // A damaged or truncated document: the reason names the upload, never the server's files.
  for (const std::string& broken_pdf :
       {std::string("%PDF-1.4 this is not a document"), pdf.substr(0, pdf.size() / 2)}) {
    const auto broken = extract("a.pdf", broken_pdf);
    EXPECT_EQ(broken.status, 422u);
    const std::string detail(json_of(broken).at("detail").as_string());
    // rfind with position 0 can match only at the start, which makes this a prefix test; the
    // parser's own reason after it is left open.
    EXPECT_EQ(detail.rfind("附件无法提取:本地解析失败:", 0), 0u) << detail;
    EXPECT_EQ(detail.find(std::filesystem::temp_directory_path().string()), std::string::npos) << detail;
  }

  const auto csv = extract("table.CSV", "名称,数量\r\n苹果,3\r\n");
  ASSERT_EQ(csv.status, 200u) << csv.body;
  EXPECT_EQ(json_of(csv).at("backend"), "anydoc");
  EXPECT_EQ(json_of(csv).at("page_count"), 0);
  EXPECT_NE(json_of(csv).at("markdown").as_string().find("苹果"), std::string::npos);

  // PDF bytes under a .docx name are not rerouted to the PDF parser: the extension picks the
  // converter, which then refuses the content.
  const auto docx = extract("renamed.docx", pdf);
  EXPECT_EQ(docx.status, 422u);
  EXPECT_EQ(json_of(docx).at("detail"), "附件无法提取:不支持的文档格式或扫描件");
  EXPECT_EQ(json_of(docx).at("code"), "unsupported");

  EXPECT_EQ(call("POST", "/api/internal/extract-text", "{}").status, 422u);
}

// Attachments beyond a limit, configured or built in, are refused with a detail that names the
// limit crossed; the converter's refusals carry the code limit_exceeded.
class ExtractLimits : public InternalApi {
 protected:
  // Replaces the parent's SetUp, so no embedding settings are written; these tests only extract
  // text and never search.
  void SetUp() override {
    write_settings(
        R"({"rag_database": {"parser": {"max_pages": 1, "max_page_glyphs": 50}, "converter": {"max_csv_fields": 100}}})");
    start();
  }
};

TEST_F(ExtractLimits, RefusalsNameTheLimitCrossed) {
  PdfPage page;
  page.texts.push_back({72, 700, 14, "Short"});
  PdfPage dense;
  // Eighty glyphs on one page exceed the configured 50, while the page reading "Short" has five
  // and stays below it.
  dense.texts.push_back({72, 700, 2, std::string(80, 'x')});
  const std::pair<std::string, std::string> cases[] = {
      {write_pdf({page, page}), "附件无法提取:本地解析失败:PDF 共 2 页,超过页数上限 1 (parser.max_pages)"},
      {write_pdf({dense}), "附件无法提取:本地解析失败:PDF 单页内容超过上限 (parser.max_page_glyphs):"},
  };
  for (const auto& [pdf, detail] : cases) {
    const auto r = extract("a.pdf", pdf);
    EXPECT_EQ(r.status, 422u) << r.body;
    EXPECT_EQ(std::string(json_of(r).at("detail").as_string()).rfind(detail, 0), 0u) << r.body;
  }
  EXPECT_EQ(extract("a.pdf", write_pdf({page})).status, 200u);

  // The first table is 2097152 bytes without a line break, hence a single record twice the
  // built-in limit. The second has 200 commas, which make 201 fields against the configured 100.
  const std::pair<std::string, std::string> tables[] = {
      {std::string(2u << 20, 'x'), "bytes of one CSV record (1048576)"},
      {std::string(200, ','), "fields of one CSV record (100)"},
  };
  for (const auto& [csv, limit] : tables) {
    const auto r = extract("t.csv", csv);
    EXPECT_EQ(r.status, 422u);
    EXPECT_EQ(json_of(r).at("detail").as_string(),
              "附件无法提取:文档超出安全解析限制:document exceeds the limit on " + limit);
    EXPECT_EQ(json_of(r).at("code"), "limit_exceeded");
  }
  // Fifty commas make 51 fields, so a table under the limit still converts.
  EXPECT_EQ(extract("t.csv", std::string(50, ',')).status, 200u);
}

// The embedding service down: search fails by default; with the keyword fallback configured it
// answers from the keyword index alone and says so in a header.
class SearchWithoutEmbeddings : public LibraryFixture, public ::testing::WithParamInterface<bool> {
 protected:
  // There is no SetUp here because the settings depend on the test parameter; the test body writes
  // them and calls start() itself.
  LocalModelsProcess models{{"--dimension", "8"}};
};

TEST_P(SearchWithoutEmbeddings, FailsOrFallsBackToKeywords) {
  const bool fallback = GetParam();
  write_settings(R"({"rag_database": {"embedding": {"api_key": "k", "base_url": ")" + models.base_url() +
                 R"(", "max_retries": 1}, "retrieval": {"keyword_fallback": )" + (fallback ? "true" : "false") + "}}}");
  start();
  add_paper("alpha", 2, 2020, "量子 计算 的 纠错 方法");
  add_paper("beta", 2, 2020, "蛋白质 结构 预测");
  // The fault is set only after both papers are added, so that the search, not the preparation,
  // meets the 503.
  models.set_faults(R"([{"endpoint": "embeddings", "status": 503}])");
  const auto r = call("POST", "/search", R"({"query": "量子 纠错", "top_k": 5})");
  if (!fallback) {
    EXPECT_EQ(r.status, 500u) << r.body;
    EXPECT_TRUE(json_of(r).at("detail").as_string().starts_with("Embedding 服务调用失败,无法检索: ")) << r.body;
    EXPECT_FALSE(r.headers.contains("x-search-degraded"));
    return;
  }
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.headers.at("x-search-degraded"), "dense");
  const auto results = json_of(r).at("results").as_array();
  // Only the two chunks of alpha contain the query's words, so just the first two places are
  // checked; what may follow them is left open.
  ASSERT_GE(results.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_NE(results[i].at("content").as_string().find("量子"), std::string::npos) << "the keyword hits first";

  // An empty list clears the fault. The same query then answers without the header, so the
  // degraded state belongs to one request and does not stick to the running service.
  models.set_faults("[]");
  const auto healthy = call("POST", "/search", R"({"query": "量子 纠错", "top_k": 5})");
  ASSERT_EQ(healthy.status, 200u);
  EXPECT_FALSE(healthy.headers.contains("x-search-degraded"));
}

INSTANTIATE_TEST_SUITE_P(KeywordFallback, SearchWithoutEmbeddings, ::testing::Bool());

// However the embedding service fails, even with answers that repeat the key it was sent, the
// search's detail says the embedding service failed and never shows the key.
class SearchEmbeddingFailure : public LibraryFixture {
 protected:
  LocalModelsProcess models{{"--dimension", "8"}};
};

TEST_F(SearchEmbeddingFailure, DetailNeverShowsTheEmbeddingKey) {
  const std::string key = "sk-embedding-9f41c7d2e8";
  write_settings(R"({"rag_database": {"embedding": {"api_key": ")" + key + R"(", "base_url": ")" + models.base_url() +
                 R"(", "max_retries": 1}}})");
  start();
  add_paper("alpha", 2, 2020, "量子 计算 的 纠错 方法");
  // The text carries its own quotation marks, so it is a complete JSON string that can be placed
  // as a value in the fault bodies below.
  const std::string said = R"("Incorrect API key provided: )" + key + R"(")";
  const std::vector<std::pair<std::string, std::string>> faults{
      {"the key refused", R"({"status": 401})"},
      {"the service unavailable", R"({"status": 503})"},
      {"an error object that repeats the key", R"({"body": {"error": {"message": )" + said + "}}}"},
      {"a JSON text that repeats the key", R"({"body": )" + said + "}"},
      {"a body that is no JSON", R"({"malformed": true})"}};
  for (const auto& [name, fault] : faults) {
    SCOPED_TRACE(name);
    // substr(1) drops the fault's opening brace so that its members join the endpoint in one
    // object: {"status": 401} becomes [{"endpoint": "embeddings", "status": 401}].
    models.set_faults(R"([{"endpoint": "embeddings", )" + fault.substr(1) + "]");
    const auto r = call("POST", "/search", R"({"query": "量子 纠错", "top_k": 5})");
    EXPECT_EQ(r.status, 500u) << r.body;
    EXPECT_TRUE(json_of(r).at("detail").as_string().starts_with("Embedding 服务调用失败,无法检索: ")) << r.body;
    // The whole body is searched, not just the detail, so the key cannot slip out through another
    // field.
    EXPECT_EQ(r.body.find(key), std::string::npos) << r.body;
  }
}

}  // namespace
}  // namespace rag::test
