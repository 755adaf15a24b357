/*
 * Writes settings.json and rag.json into temporary directories, loads them and checks which value
 * wins for each key, where files are looked for and what happens to unusable ones. A missing or
 * broken file does not make the load throw: the config comes back with defaults, and
 * first_config_problem tells what went wrong. The tests at the end work without files, on the
 * masked JSON output and two small helpers.
 */
#include "config/config.hpp"

#include "base/py_json.hpp"
#include "config/config_files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace rag {
namespace {

// The working directory and the environment belong to the whole process, so each test gets its
// own. The order of the members matters: dir and state must exist before cwd and root take their
// paths, and as members are destroyed in reverse, both directories outlast the objects that point
// to them.
class ConfigTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::TempDir state;
  test::ScopedCwd cwd{dir.path()};
  test::ScopedEnv root{"LARKSPUR_STATE_ROOT", state.path().c_str()};
};

TEST_F(ConfigTest, NoFileGivesEveryDefault) {
  // Both directories are empty, so each value below comes from the defaults.
  const auto c = load_rag_config();
  EXPECT_EQ(c.max_concurrent_imports, 5);
  EXPECT_TRUE(c.embedding.api_key.empty());
  EXPECT_EQ(c.ocr.model, "deepseek-ai/DeepSeek-OCR");
  EXPECT_EQ(c.ocr.concurrency, 4);
  EXPECT_TRUE(c.ocr.api_keys.empty());
  EXPECT_TRUE(c.parser.local_enabled);
  EXPECT_DOUBLE_EQ(c.storage.vector_compact_free_ratio, 0.25);
  EXPECT_EQ(c.retrieval.rrf_k, 60);
  EXPECT_FALSE(c.rerank.enabled);  // nothing can re-rank without settings.json's reranker
  EXPECT_FALSE(c.rerank.top_n.has_value());
  EXPECT_EQ(c.rerank.model, "BAAI/bge-reranker-v2-m3");
  EXPECT_EQ(c.embedding.embedding_dim, 1024);
  EXPECT_EQ(c.embedding.batch_size, 32);
  EXPECT_EQ(c.embedding.max_concurrency, 4);
  EXPECT_EQ(c.embedding.max_retries, 3);
  EXPECT_DOUBLE_EQ(c.embedding.timeout, 60.0);
  EXPECT_DOUBLE_EQ(c.progress.throttle_interval, 0.2);
  EXPECT_TRUE(c.sources.empty());
  EXPECT_DOUBLE_EQ(c.chunker.merge_max_factor, 1.0);
  EXPECT_TRUE(c.cache.ocr_pages && c.cache.embeddings);
  EXPECT_EQ(c.cache.ocr_pages_max_mb, 256);
  EXPECT_EQ(c.cache.embeddings_max_mb, 1024);
}

// Sections are merged key by key, so a section present in both files keeps the keys that just one
// of them sets. Here embedding takes api_key and base_url from settings.json and model from
// rag.json, while batch_size, set in both as 16 and 64, becomes 64.
TEST_F(ConfigTest, SettingsAndRagMergeOneLevelDeep) {
  state.write("config/settings.json", R"({"rag_database": {
      "embedding": {"api_key": "sk-1", "batch_size": 16, "base_url": "http://e"},
      "rerank": {"enabled": true, "api_key": "rk", "timeout": 5},
      "ocr": {"api_keys": ["k1", "k2"], "base_url": "https://ocr", "concurrency": 2}}})");
  // Names the config does not have, such as mineru and two_step_threshold, do not stop the load.
  state.write("config/rag.json", R"({"embedding": {"batch_size": 64, "model": "m"},
      "rerank": {"enabled": false, "top_n": 3, "base_url": "http://rag-json", "model": "r"}, "ocr": {"concurrency": 9},
      "max_concurrent_imports": 2, "retrieval": {"rrf_k": 10, "two_step_threshold": 5}, "mineru": {"x": 1},
      "server": {"max_upload_mb": 0}, "cache": {"embeddings": false, "ocr_pages_max_mb": 8},
      "converter": {"max_part_mb": 2, "max_csv_line_kb": 0, "max_cells": 10, "timeout": 1.5}})");
  const auto c = load_rag_config();
  EXPECT_EQ(c.embedding.api_key, "sk-1");
  EXPECT_EQ(c.embedding.batch_size, 64);
  EXPECT_EQ(c.embedding.model, "m");
  EXPECT_EQ(c.embedding.base_url, "http://e");
  // settings.json's switch wins over the false in rag.json.
  EXPECT_TRUE(c.rerank.enabled);
  // The one re-ranking value here that is taken from rag.json.
  EXPECT_EQ(c.rerank.top_n, 3);
  EXPECT_EQ(c.rerank.api_key, "rk");
  EXPECT_DOUBLE_EQ(c.rerank.timeout, 5.0);
  EXPECT_EQ(c.rerank.base_url, "");  // the reranker service is named by settings.json alone
  // The model "r" from rag.json is dropped as well, and settings.json names none, so the default
  // stays.
  EXPECT_EQ(c.rerank.model, "BAAI/bge-reranker-v2-m3");
  EXPECT_EQ(c.ocr.concurrency, 2);  // rag.json's ocr is ignored
  EXPECT_EQ(c.ocr.api_keys, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(c.max_concurrent_imports, 2);
  EXPECT_EQ(c.retrieval.rrf_k, 10);
  // Here 0 is kept as a value of its own and not replaced by the default of 1024.
  EXPECT_EQ(c.server.max_upload_mb, 0);
  EXPECT_EQ(c.server.max_request_body_mb, 16);
  EXPECT_FALSE(c.cache.embeddings);
  EXPECT_TRUE(c.cache.ocr_pages);
  EXPECT_EQ(c.cache.ocr_pages_max_mb, 8);
  // The converter's limits in its own units; 0 keeps the default.
  const anydoc::SafetyLimits limits = c.converter.limits();
  // 2 MB become 2 × 1,048,576 bytes. The CSV line limit of 0 falls back to 1024 KB, which is 1 <<
  // 20 bytes, and the timeout of 1.5 s becomes 1500 ms.
  EXPECT_EQ(limits.max_xml_bytes, 2u << 20);
  EXPECT_EQ(limits.max_csv_line_bytes, 1u << 20);
  EXPECT_EQ(limits.max_cells, 10u);
  EXPECT_EQ(limits.time_budget, std::chrono::milliseconds(1500));
  // A limit that no file sets must equal the converter's own default, so the two sets of defaults
  // have to agree.
  EXPECT_EQ(limits.max_document_bytes, anydoc::SafetyLimits{}.max_document_bytes);
}

// The opposite of the merge test: false in settings.json holds against true in rag.json.
TEST_F(ConfigTest, SettingsSwitchDecidesRerankEnabled) {
  state.write("config/settings.json", R"({"rag_database": {"rerank": {"enabled": false}}})");
  state.write("config/rag.json", R"({"rerank": {"enabled": true}})");
  EXPECT_FALSE(load_rag_config().rerank.enabled);
}

TEST_F(ConfigTest, RagJsonAloneCannotSwitchReRankingOn) {
  // Although the section is complete, none of it is used: the key is dropped together with the
  // switch.
  state.write("config/rag.json", R"({"rerank": {"enabled": true, "api_key": "k", "base_url": "http://r"}})");
  const auto c = load_rag_config();
  EXPECT_FALSE(c.rerank.enabled);
  EXPECT_TRUE(c.rerank.api_key.empty());
}

TEST_F(ConfigTest, ZeroStandsForTheDefaultWhereTheTableSaysSo) {
  // The values mix zeros with negative numbers, because both can stand for the default:
  // throttle_ratio -2 gives 0.01 and shutdown_grace -1 gives 5.0. The exceptions are max_retries
  // and max_chunk_tokens, which keep what was written.
  state.write("config/rag.json", R"({"embedding": {"batch_size": 0, "timeout": 0, "embedding_dim": 0,
      "max_retries": -1}, "progress": {"throttle_ratio": -2}, "cache": {"ocr_pages_max_mb": 0},
      "chunker": {"max_chunk_tokens": 0}, "retrieval": {"search_timeout": 0}, "server": {"shutdown_grace": -1}})");
  const auto c = load_rag_config();
  EXPECT_EQ(c.embedding.batch_size, 32);
  EXPECT_DOUBLE_EQ(c.embedding.timeout, 60.0);
  EXPECT_EQ(c.embedding.embedding_dim, 1024);
  EXPECT_EQ(c.embedding.max_retries, -1);  // passed on, for the client to refuse
  EXPECT_DOUBLE_EQ(c.progress.throttle_ratio, 0.01);
  EXPECT_EQ(c.cache.ocr_pages_max_mb, 256);
  EXPECT_EQ(c.chunker.max_chunk_tokens, 0);  // 0 switches the budget off, it is no default
  EXPECT_DOUBLE_EQ(c.retrieval.search_timeout, 20.0);
  EXPECT_DOUBLE_EQ(c.server.shutdown_grace, 5.0);
}

TEST_F(ConfigTest, SourcesListTheFilesReadInOrder) {
  // The two files lie in different places, the state root and the working directory, and both are
  // found.
  const auto settings = state.write("config/settings.json", R"({"rag_database": {}})");
  const auto rag = dir.write("rag.json", R"({"retrieval": {"rrf_k": 1}})");
  const auto c = load_rag_config();
  ASSERT_EQ(c.sources.size(), 2u);
  // settings.json is read first. A source is recorded by the path it was opened with, so the one
  // from the working directory stays relative.
  EXPECT_EQ(c.sources[0].path, settings.string());
  EXPECT_EQ(c.sources[1].path, "rag.json");
  EXPECT_FALSE(first_config_problem(c).has_value());
}

TEST_F(ConfigTest, FirstExistingCandidateDecidesEvenWhenBroken) {
  // The state root is searched before the working directory. The broken file found there ends the
  // search, and the valid one written next is not used in its place; otherwise a typing error
  // would quietly bring another file's settings into effect.
  const auto broken = state.write("config/settings.json", "{\n  not json");
  dir.write("config/settings.json", R"({"rag_database": {"embedding": {"api_key": "x"}}})");
  EXPECT_TRUE(config::read_config().empty());
  const auto c = load_rag_config();
  EXPECT_TRUE(c.embedding.api_key.empty());
  const auto problem = first_config_problem(c);
  ASSERT_TRUE(problem.has_value());
  EXPECT_EQ(problem->rfind(broken.string() + ": JSON 解析失败, 第 2 行第 ", 0), 0u) << *problem;
  EXPECT_EQ(problem->find(".hpp"), std::string::npos) << *problem;  // no library source path
}

TEST_F(ConfigTest, WorkingDirectoryCandidatesInOrder) {
  // The second file is written between two loads, so the test also shows that each load reads the
  // disk again. The one under config/ then wins over the plain one, which still exists.
  dir.write("settings.json", R"({"rag_database": {"embedding": {"api_key": "plain"}}})");
  EXPECT_EQ(load_rag_config().embedding.api_key, "plain");
  dir.write("config/settings.json", R"({"rag_database": {"embedding": {"api_key": "configdir"}}})");
  EXPECT_EQ(load_rag_config().embedding.api_key, "configdir");
}

TEST_F(ConfigTest, EmptyOcrKeyListReplacesTheDefault) {
  state.write("config/settings.json", R"({"rag_database": {"ocr": {"api_keys": []}}})");
  EXPECT_TRUE(load_rag_config().ocr.api_keys.empty());
}

TEST_F(ConfigTest, ExplicitFileExpandsEnvironmentPlaceholders) {
  test::ScopedEnv key("RAG_TEST_KEY", "secret");
  // A null value stands for a variable that is not set.
  test::ScopedEnv unset("RAG_TEST_UNSET", nullptr);
  const auto path = dir.write("explicit.json", R"({"rag_database": {
      "embedding": {"api_key": "${RAG_TEST_KEY}", "base_url": "${RAG_TEST_UNSET}/v1"},
      "ocr": {"api_keys": ["${RAG_TEST_KEY}"]}, "rerank": {"enabled": false}}})");
  // Naming a file explicitly turns the usual search off, so this rag.json must have no effect and
  // the model stays empty.
  state.write("config/rag.json", R"({"embedding": {"model": "ignored"}})");
  const auto c = load_rag_config(path.string());
  EXPECT_EQ(c.embedding.api_key, "secret");
  // The placeholder of an unset variable stays as written and is not replaced by an empty text.
  // The URL check below then refuses it, so the missing variable is noticed before a request is
  // sent.
  EXPECT_EQ(c.embedding.base_url, "${RAG_TEST_UNSET}/v1");
  EXPECT_FALSE(usable_http_url(c.embedding.base_url));
  EXPECT_EQ(c.ocr.api_keys, (std::vector<std::string>{"secret"}));
  EXPECT_TRUE(c.embedding.model.empty());
  EXPECT_FALSE(c.rerank.enabled);
}

// The three files fail in different ways: one does not exist, one is no JSON, and one is valid
// JSON whose only top-level key, "rag", fits neither known shape.
TEST_F(ConfigTest, ExplicitFileMissingBrokenOrShapelessGivesDefaultsAndAProblem) {
  const auto missing = (dir.path() / "missing.json").string();
  const auto bad = dir.write("bad.json", "[[[").string();
  const auto shapeless = dir.write("shapeless.json", R"({"rag": {"embedding": {}}})").string();
  const std::pair<std::string, std::string> cases[] = {
      {missing, missing + ": 文件不存在"},
      {bad, bad + ": JSON 解析失败"},
      {shapeless, shapeless + ": 既没有 settings.json 的形状"},
  };
  for (const auto& [path, problem] : cases) {
    const auto c = load_rag_config(path);
    // One default is checked as a sample, to show that the config can still be used.
    EXPECT_EQ(c.retrieval.dense_fetch, 40);
    ASSERT_TRUE(first_config_problem(c).has_value()) << path;
    // Comparing the beginning is enough, as the rest may hold details such as the position of the
    // error.
    EXPECT_EQ(first_config_problem(c)->rfind(problem, 0), 0u) << *first_config_problem(c);
  }
}

TEST_F(ConfigTest, ExplicitFileMayHaveTheShapeOfRagJson) {
  // There is no rag_database key here; the top-level names are those of rag.json, and that is
  // enough to accept the file.
  const auto path =
      dir.write("rag-shaped.json", R"({"chunker": {"max_chunk_tokens": 300}, "max_concurrent_imports": 2})");
  const auto c = load_rag_config(path.string());
  EXPECT_EQ(c.chunker.max_chunk_tokens, 300);
  EXPECT_EQ(c.max_concurrent_imports, 2);
  EXPECT_FALSE(first_config_problem(c).has_value());
}

// Every key in its fixed place, secrets masked, an unset rerank.top_n shown as null.
TEST(MaskedConfig, ShowsEveryKeyInOrderWithTheSecretsMasked) {
  // The secrets cover the forms of masking. A long one keeps its last four characters, so
  // "sk-verysecret" becomes "***cret"; the short one is hidden completely as "***", since four of
  // its five characters would give it away; an empty one stays empty, which shows that no key is
  // set.
  RAGDatabaseConfig c;
  c.embedding.api_key = "sk-verysecret";
  c.ocr.api_keys = {"ocr-key-123456", ""};
  c.rerank.api_key = "short";
  c.ocr.base_url = "https://ocr";
  c.chunker.max_chunk_tokens = 500;
  // The output is compared as text, so the order of the keys and the form of the numbers count as
  // well, such as 60.0 for a timeout and 10 for head_timeout. A new config key has to be added
  // here at its place.
  EXPECT_EQ(
      pyjson::dumps(to_masked_json(c), {.ensure_ascii = false}),
      R"({"embedding": {"api_key": "***cret", "base_url": "", "model": "", "embedding_dim": 1024, "batch_size": 32, )"
      R"("max_concurrency": 4, "max_retries": 3, "base_backoff": 0.0, "timeout": 60.0}, )"
      R"("ocr": {"api_keys": ["***3456", ""], "base_url": "https://ocr", "model": "deepseek-ai/DeepSeek-OCR", )"
      R"("concurrency": 4, "timeout": 120.0, "page_retries": 2, "retry_backoff": 1.0, "max_pages": 300}, )"
      R"("parser": {"local_enabled": true, "script_garbage_ratio": 0.1, "md_min_chars": 500, )"
      R"("table_heavy_ratio": 0.3, "max_pages": 2000, "max_page_glyphs": 100000}, )"
      R"("storage": {"data_dir": "", "vector_compact_free_ratio": 0.25, "min_free_mb": 64}, )"
      R"("chunker": {"min_chunk_tokens": 0, "max_chunk_tokens": 500, "overlap_ratio": 0.0, "merge_max_factor": 1.0}, )"
      R"("progress": {"throttle_interval": 0.2, "throttle_ratio": 0.01, "failed_settle_delay": 0.5}, )"
      R"("retrieval": {"rrf_k": 60, "candidate_multiplier": 4, "dense_fetch": 40, "bm25_fetch": 40, )"
      R"("keyword_fallback": false, "search_timeout": 20.0}, "rerank": {"enabled": false, "top_n": null, "api_key": "***", "base_url": "", )"
      R"("model": "BAAI/bge-reranker-v2-m3", "timeout": 2.0, "max_retries": 2, "base_backoff": 0.3}, )"
      R"("server": {"max_request_body_mb": 16, "max_upload_mb": 1024, "max_connections": 0, "head_timeout": 10, )"
      R"("shutdown_grace": 5.0}, )"
      R"("cache": {"ocr_pages": true, "ocr_pages_max_mb": 256, "embeddings": true, "embeddings_max_mb": 1024}, )"
      R"("converter": {"max_document_mb": 64, "max_decompressed_mb": 512, "max_zip_entries": 20000, )"
      R"("max_part_mb": 16, "max_xml_depth": 256, "max_cells": 4000000, "max_cell_memory_mb": 64, )"
      R"("max_markdown_mb": 32, "max_csv_line_kb": 1024, "max_csv_fields": 16384, "timeout": 60.0}, )"
      R"("max_concurrent_imports": 5})");
}

TEST(UsableHttpUrl, AcceptsOnlyLowercaseSchemesWithoutPlaceholders) {
  const std::pair<const char*, bool> cases[] = {
      {"", false},
      {"HTTPS://x", false},
      {"api/v1", false},
      {"https://${HOST}", false},
      {"https://api.example/v1", true},
      {"http://127.0.0.1:9", true},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(usable_http_url(url), ok) << url;
}

// Zero, null and empty strings, arrays and objects count as not set. The content of a string or
// array does not matter: the text "false" and the array [0] are both set because they are not
// empty.
TEST(IsSet, FollowsJsonTruthiness) {
  const std::pair<const char*, bool> cases[] = {
      {"true", true},      {"false", false}, {"0", false},  {"0.5", true},   {"\"\"", false},
      {"\"false\"", true}, {"[]", false},    {"{}", false}, {"null", false}, {"[0]", true},
  };
  for (const auto& [text, expected] : cases) {
    const auto v = boost::json::parse(text);
    EXPECT_EQ(is_set(&v), expected) << text;
  }
}

}  // namespace
}  // namespace rag
