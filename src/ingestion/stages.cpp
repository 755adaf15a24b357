/*
 * Carries one import through parsing, cleaning, chunking, embedding and indexing, each stage
 * reading from the PipelineContext what an earlier one left there. Parsing uses the local engine
 * or cloud OCR and leaves Markdown and content blocks for the next stages. Embedding i must belong
 * to chunk i, because indexing pairs them by position. Heavy work goes through run_blocking,
 * keeping the event loop free. Failures leave a stage as exceptions, except that a failed summary
 * chunk is only logged. Indexing checks that the paper is still current before and after writing,
 * and removes its entries if it is not.
 */
#include "ingestion/stages.hpp"

#include "base/async.hpp"
#include "base/crash_point.hpp"
#include "base/log.hpp"
#include "base/returned_memory.hpp"
#include "base/utf8.hpp"
#include "clients/embedding_client.hpp"
#include "clients/ocr_client.hpp"
#include "ingestion/chunker/semantic_chunker.hpp"
#include "ingestion/cleaner/markdown_cleaner.hpp"
#include "ingestion/paper_presence.hpp"
#include "ingestion/parser/image_placeholder.hpp"
#include "ingestion/parser/page_limit.hpp"
#include "ingestion/parser/parser_error.hpp"
#include "ingestion/parser/pdf_inspector_parser.hpp"
#include "ingestion/parser/route.hpp"
#include "ingestion/stage_records.hpp"
#include "stores/keyword/keyword_index.hpp"
#include "stores/metadata/sqlite_store.hpp"
#include "stores/vectors/vector_index.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace rag {

namespace json = boost::json;

namespace {

using StepCallback = std::function<boost::asio::awaitable<void>(int, int, std::optional<std::string>)>;

// An empty callback makes this a no-op, so stages report without checking. The callback is held by
// reference and must outlive the awaitable; the callers here await it at once.
boost::asio::awaitable<void> report(const StepCallback& callback, int step, int total,
                                    std::optional<std::string> detail) {
  if (callback) co_await callback(step, total, std::move(detail));
}

// Only JSON numbers give a value: a missing key, null or the string "3" yields nullopt. Decimals
// are cut off, so 3.7 becomes 3.
std::optional<int> int_field(const json::object& record, std::string_view key) {
  const json::value* value = record.if_contains(key);
  if (!value || !value->is_number()) return std::nullopt;
  return static_cast<int>(value->to_number<double>());
}

// A missing key and null both give "". Other types are serialized, so the number 5 becomes "5" and
// an array becomes its JSON text.
std::string text_field(const json::object& record, std::string_view key) {
  const json::value* value = record.if_contains(key);
  if (!value || value->is_null()) return "";
  if (value->is_string()) return std::string(value->as_string());
  return json::serialize(*value);
}

std::vector<float> to_float_vector(const clients::Embedding& vector) { return {vector.begin(), vector.end()}; }

constexpr const char* kPaperGone = "论文已被删除或重新导入, 停止写入索引";

// Vectors that cannot share one index: an empty one, or one whose length differs from the
// first. Such an answer of the embedding service fails the stage before anything is stored.
void check_vector_lengths(const std::vector<clients::Embedding>& vectors) {
  if (vectors.empty()) return;
  // The first vector sets the reference length. With lengths 4, 4 and 3 the error names chunk 2/3,
  // since positions count from 0.
  const std::size_t length = vectors.front().size();
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    if (vectors[i].empty()) {
      throw PipelineError(fmt::format("Embedding 服务返回了空向量 (chunk {}/{})", i, vectors.size()));
    }
    if (vectors[i].size() != length) {
      throw PipelineError(fmt::format("Embedding 向量长度不一致: chunk {}/{} 为 {}，首个为 {}", i, vectors.size(),
                                      vectors[i].size(), length));
    }
  }
}

// Whether the parse product holds anything to read: a page of text, or a block of it.
bool has_text(const PipelineContext& ctx) {
  // Whitespace alone is not text. The blocks are searched as well, because the Markdown can be
  // empty when the engine gave none.
  if (!utf8::trim(ctx.raw_markdown).empty()) return true;
  const ContentList& blocks = ctx.mineru_metadata.content_list;
  return std::any_of(blocks.begin(), blocks.end(), [](const ContentBlock& b) { return !utf8::trim(b.text).empty(); });
}

// An import whose channels ran and gave no text; without a cloud channel, OCR may read it.
PipelineError no_text_failure(bool ocr_configured) {
  std::string message = "未能从文件中提取到任何文本";
  message += ocr_configured ? ",文件可能为空白页或已损坏" : ",若为扫描件或图片页,配置 OCR 服务后重新处理可能有帮助";
  return PipelineError(message, ErrorCode::kNoTextExtracted);
}

}  // namespace

StageExecutor::StageExecutor(StageDependencies deps) : deps_(std::move(deps)) {
  // run_embed divides by this size, so zero and negative values are replaced before a stage can
  // run.
  if (deps_.embed_batch_size < 1) deps_.embed_batch_size = kDefaultEmbedBatchSize;
}

bool StageExecutor::ocr_ready() const { return deps_.ocr && deps_.ocr->available(); }

boost::asio::awaitable<void> StageExecutor::run_parse(PipelineContext& ctx, const StageCallbacks& callbacks) {
  crash_point("stage.parse");
  const std::string path = ctx.file_path;
  const int max_pages = deps_.parser_config.max_pages;
  // Runs before a channel is chosen, so the limit binds the local parser and OCR alike. The lambda
  // holds copies and does not touch the context from the worker.
  co_await run_blocking([path, max_pages] {
    const ReturnFreedMemory trim;  // reading a large page tree leaves no heap behind
    check_page_limit(path, max_pages, "parser.max_pages");
  });
  co_await parse_by_route(ctx, callbacks);
  // Tested after either channel has filled the context, so an empty parse ends here and not in a
  // later stage.
  if (!has_text(ctx)) throw no_text_failure(ocr_ready());
}

boost::asio::awaitable<void> StageExecutor::parse_by_route(PipelineContext& ctx, const StageCallbacks& callbacks) {
  // With the local parser absent or switched off no probe is taken, and run_ocr itself throws if
  // OCR is not configured either.
  if (!deps_.pdfinspector || !deps_.parser_config.local_enabled) {
    co_await run_ocr(ctx, callbacks);
    co_return;
  }
  co_await report(callbacks.step, 0, 0, "本地解析中…");

  // Read once, so that routing and the exception handler below act on the same answer although a
  // long parse lies between.
  const bool ocr_configured = ocr_ready();
  // Filled by position: the order must stay that of RouteThresholds, and swapping the two ratios
  // would still compile.
  const RouteThresholds thresholds{deps_.parser_config.md_min_chars, deps_.parser_config.table_heavy_ratio,
                                   deps_.parser_config.script_garbage_ratio};
  std::optional<std::pair<ProbeReport, LocalExtract>> parsed;
  // Stays empty when the parse throws and the handler lets it pass. Both tests on the decision
  // below then fail and control reaches run_ocr.
  std::optional<RouteDecision> decision;
  try {
    auto parser = deps_.pdfinspector;
    const std::string path = ctx.file_path;
    parsed = co_await run_blocking([parser, path] {
      const ReturnFreedMemory trim;  // a refused file leaves no heap behind
      return parser->parse_with_probe(path);
    });
    decision = route(parsed->first, ocr_configured, thresholds);
  } catch (const std::exception& e) {
    // The OCR channel reads the file with the same reader, so a locked file stays a local
    // failure; a file beyond a limit would cost the cloud channel as much.
    if (!ocr_configured || dynamic_cast<const PasswordProtectedPdf*>(&e) || dynamic_cast<const ParseLimitExceeded*>(&e))
      throw;
    log::larkspur().warn("本地解析失败,降级云 OCR: paper={}\n{}", ctx.paper_id, e.what());
  }

  if (decision && decision->local()) {
    // Refers into parsed, which lives in this coroutine's frame and so stays valid while the
    // worker builds the blocks.
    const LocalExtract& extract = parsed->second;
    // Grouping a crafted page of many lines takes long: it stays off the event loop.
    auto group = [&extract] { return extract.build_content_list(); };
    ContentList blocks = co_await run_blocking(std::move(group));
    // Counted here because the blocks are moved into the context before the log lines need the
    // number.
    const std::size_t block_count = blocks.size();
    ctx.raw_markdown = extract.markdown;
    ctx.mineru_metadata.content_list = std::move(blocks);
    ctx.images.clear();
    // A page count already in the context is kept; run_ocr, by contrast, overwrites it.
    if (ctx.total_pages == 0) ctx.total_pages = extract.page_count;
    ctx.parse_backend = PdfInspectorParser::backend_name;
    if (decision->degraded)
      log::larkspur().warn("本地通道解析({}): paper={} blocks={}", decision->reason, ctx.paper_id, block_count);
    else
      log::larkspur().info("本地通道解析({}): paper={} blocks={}", decision->reason, ctx.paper_id, block_count);
    std::string detail = fmt::format("本地通道解析({})", decision->reason);
    co_await report(callbacks.step, 1, 1, std::move(detail));
    co_return;
  }
  // route blocks only when OCR is not configured, which is why the message can say so outright.
  if (decision && decision->blocked)
    throw PipelineError(fmt::format("导入被拦截:{}。OCR 服务未配置,无法解析此类 PDF", decision->reason),
                        ErrorCode::kParseLocalUnsupported);
  if (decision) log::larkspur().info("路由云 OCR({}): paper={}", decision->reason, ctx.paper_id);
  co_await run_ocr(ctx, callbacks);
}

boost::asio::awaitable<void> StageExecutor::run_ocr(PipelineContext& ctx, const StageCallbacks& callbacks) {
  // Needed here as well as in routing, because parse_by_route comes straight to this method when
  // the local parser is off.
  if (!ocr_ready()) throw clients::OcrError("OCR API Key 未配置,无法解析此 PDF", ErrorCode::kOcrNotConfigured);
  co_await report(callbacks.step, 0, 0, "OCR 解析中…");

  // Taken once: the whole run reports through the page callback in force at its start.
  const StepCallback pages = callbacks.pages;
  using OcrHandler = clients::DeepSeekOcrClient::EventHandler;
  // The handler owns its copy of the callback. An event without extracted_pages reports nothing; a
  // missing total is sent as 0 and without detail text. Values 3 and 12 read "3/12".
  OcrHandler on_progress = [pages](json::object event) -> boost::asio::awaitable<void> {
    const std::optional<int> extracted = int_field(event, "extracted_pages");
    if (!extracted || !pages) co_return;
    const int total = int_field(event, "total_pages").value_or(0);
    std::optional<std::string> detail;
    if (total != 0) detail = fmt::format("OCR 解析中:{}/{} 页", *extracted, total);
    co_await pages(*extracted, total, std::move(detail));
  };
  OcrHandler on_retry = [pages](json::object event) -> boost::asio::awaitable<void> {
    if (!pages) co_return;
    // The cut at 80 bounds the length of the progress text. The event fields go through
    // text_field, so numbers and strings both print.
    const std::string reason = utf8::slice(text_field(event, "reason"), 0, 80);
    std::string detail = fmt::format("OCR 第 {} 页解析失败,重试 {}/{}:{}", text_field(event, "page_no"),
                                     text_field(event, "attempt"), text_field(event, "page_retries"), reason);
    co_await pages(int_field(event, "extracted_pages").value_or(0), int_field(event, "total_pages").value_or(0),
                   std::move(detail));
  };
  std::string path = ctx.file_path;
  clients::OcrDocument document =
      co_await deps_.ocr->parse_pdf(std::move(path), std::move(on_progress), std::move(on_retry));

  // The rewrite needs the paper id, so without one the placeholders stay as they came. Only
  // non-empty text blocks are changed; the Markdown is stored as OCR returned it.
  if (!ctx.paper_id.empty()) {
    for (ContentBlock& block : document.content_list)
      if (block.type == "text" && !block.text.empty())
        block.text = normalize_image_placeholder(block.text, ctx.paper_id);
  }
  ctx.raw_markdown = std::move(document.markdown);
  ctx.mineru_metadata.content_list = std::move(document.content_list);
  ctx.images.clear();
  ctx.total_pages = document.total_pages;
  // run_clean compares with this exact string to decide whether to count table rows.
  ctx.parse_backend = "ocr";
  log::larkspur().info("OCR 完成: paper={} pages={} markdown={} chars", ctx.paper_id, ctx.total_pages,
                       utf8::length(ctx.raw_markdown));
}

boost::asio::awaitable<void> StageExecutor::run_clean(PipelineContext& ctx, const StageCallbacks&) {
  const std::string& raw = ctx.raw_markdown;
  // The lambda reads the context by reference, which holds because this coroutine waits for the
  // worker before going on.
  ctx.cleaned_markdown = co_await run_blocking([&raw] { return clean_mineru_output(raw).markdown; });
  crash_point("stage.clean");
  // Counts in the cleaned text, so it must follow the cleaning. After a local parse table_rows is
  // left as it was.
  if (ctx.parse_backend == "ocr") ctx.table_rows = count_table_rows(ctx.cleaned_markdown);
}

boost::asio::awaitable<void> StageExecutor::run_chunk(PipelineContext& ctx, const StageCallbacks&) {
  // The pointer held in this frame keeps the chunker, configured or default, alive until the
  // worker is done.
  const std::shared_ptr<const SemanticChunker> chunker =
      deps_.chunker ? deps_.chunker : std::make_shared<const SemanticChunker>();
  // Tokenizing and cleaning every block of a long paper takes long: it stays off the event loop.
  auto chunk = [&chunker, &ctx] { return chunker->chunk(ctx.cleaned_markdown, ctx.file_path, ctx.mineru_metadata); };
  ctx.chunks = co_await run_blocking(std::move(chunk));
  crash_point("stage.chunk");
  // Cleaning may leave nothing of a parse that had only noise (page numbers, rules).
  if (ctx.chunks.empty()) throw no_text_failure(ocr_ready());
}

boost::asio::awaitable<void> StageExecutor::run_embed(PipelineContext& ctx, const StageCallbacks& callbacks) {
  // Tested before the chunk count, so a missing service fails the stage even when there is nothing
  // to embed.
  if (!deps_.embedding)
    throw StageConfigError("Embedding 服务未配置:请登录或重新登录账号后重试", ErrorCode::kEmbeddingNotConfigured);
  const std::size_t count = ctx.chunks.size();
  if (count == 0) co_return;

  const std::size_t batch_size = static_cast<std::size_t>(deps_.embed_batch_size);
  // Rounds up: 25 chunks in batches of 10 give (25 + 9) / 10 = 3, and the min in the loop below
  // ends the last batch at chunk 24.
  const std::size_t batches = (count + batch_size - 1) / batch_size;
  std::vector<clients::Embedding> vectors;
  for (std::size_t batch = 0; batch < batches; ++batch) {
    std::vector<std::string> texts;
    for (std::size_t i = batch * batch_size; i < std::min(count, (batch + 1) * batch_size); ++i)
      texts.push_back(ctx.chunks[i].content);
    // Batches are awaited one by one and their vectors appended in request order; sending them in
    // parallel would need the order restored.
    std::vector<clients::Embedding> returned = co_await deps_.embedding->embed(std::move(texts));
    for (auto& vector : returned) vectors.push_back(std::move(vector));
    crash_point("stage.embed");
    const int number = static_cast<int>(batch + 1);
    co_await report(callbacks.step, number, static_cast<int>(batches), fmt::format("batch_{}", number));
  }

  if (vectors.size() != count) {
    log::larkspur().warn("Embedding 数量不匹配: chunks={} embeddings={}，逐条补齐", count, vectors.size());
    // For 10 chunks, 12 vectors are cut to 10 and the loop does not run; with 8 vectors, chunks 8
    // and 9 are requested singly. A single failure there ends the stage.
    const std::size_t returned = std::min(vectors.size(), count);
    vectors.resize(returned);
    for (std::size_t i = returned; i < count; ++i) {
      std::string failure;
      try {
        std::string text = ctx.chunks[i].content;
        vectors.push_back(co_await deps_.embedding->embed_single(std::move(text)));
        continue;
      } catch (const std::exception& e) {
        failure = e.what();
      }
      log::larkspur().error("单条 embedding 失败 (chunk {}/{}): {}", i, count, failure);
      throw std::runtime_error(fmt::format("Embedding 补齐失败: chunk {}/{}: {}", i, count, failure));
    }
  }
  // Checked before the context is touched, so a refused answer leaves the earlier embeddings in
  // place.
  check_vector_lengths(vectors);
  ctx.embeddings.clear();
  for (const auto& vector : vectors) ctx.embeddings.push_back(to_float_vector(vector));
}

boost::asio::awaitable<void> StageExecutor::run_index(PipelineContext& ctx, const StageCallbacks&) {
  if (!deps_.sqlite || !deps_.vector_store || !deps_.bm25) throw std::runtime_error("Stores 未配置");
  const std::string& paper_id = ctx.paper_id;
  const std::size_t n = ctx.chunks.size();
  // The loop below uses one index for chunks and embeddings, so with fewer embeddings it would
  // read past the end.
  if (ctx.embeddings.size() != n)
    throw std::runtime_error(
        fmt::format("Embedding 数量 ({}) 与 chunk 数量 ({}) 不匹配，管道数据一致性被破坏", ctx.embeddings.size(), n));

  std::vector<UpsertChunk> records;
  std::vector<BM25Chunk> keyword_chunks;
  ChunkPaperPairs chunk_papers;
  records.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Chunk& chunk = ctx.chunks[i];
    // The same id goes into the vector record, the keyword chunk and the paper pair, which ties
    // them together across the stores. It is moved only at its last use.
    std::string id = storage_chunk_id(paper_id, i);
    records.push_back({id, chunk.content, ctx.embeddings[i], chunk_vector_metadata(paper_id, i, chunk)});
    keyword_chunks.push_back({id, chunk.content});
    chunk_papers.emplace_back(std::move(id), paper_id);
  }
  const std::optional<json::object> row = co_await run_blocking([&] { return deps_.sqlite->get_paper(paper_id); });
  // Refuses a paper that is gone before anything is written. The dereference of row below depends
  // on this check turning away an empty row.
  if (!paper_is_current(row, ctx)) throw std::runtime_error(kPaperGone);
  const json::object& paper = *row;
  json::object meta{{"title", text_field(paper, "title")},
                    {"authors", text_field(paper, "authors")},
                    {"year", paper.contains("year") ? paper.at("year") : json::value(nullptr)}};
  const json::value* keywords = paper.if_contains("keywords");
  // Anything other than an array, a missing key included, becomes an empty array, so the key
  // always holds a list.
  meta["keywords"] = keywords && keywords->is_array() ? *keywords : json::value(json::array{});

  // The store writes and saves run on the worker pool, one after the other as before, so that
  // the event loop keeps serving meanwhile.
  const bool still_current = co_await run_blocking([&] {
    // A run of a paper indexed before replaces its entries: nothing doubles and nothing of the
    // earlier run stays (the summary chunk is written again below).
    deps_.vector_store->delete_by_paper(paper_id);
    deps_.vector_store->upsert(records);
    crash_point("index.after_vectors");
    // Old entries go before new ones are added, since the other order would delete the new ones
    // too. Saving comes last so that it covers both changes.
    deps_.bm25->delete_by_paper(paper_id, true);
    deps_.bm25->add_chunks(keyword_chunks, json::object{{paper_id, std::move(meta)}}, chunk_papers);
    deps_.bm25->persist();
    crash_point("index.after_keywords");
    deps_.sqlite->update_chunk_count(paper_id, static_cast<std::int64_t>(n));
    // Zero stands for an unknown page count and must not overwrite the stored one.
    if (ctx.total_pages > 0) deps_.sqlite->update_paper(paper_id, json::object{{"total_pages", ctx.total_pages}});
    // A permanent delete runs on a worker thread and may have cleared the paper meanwhile.
    if (paper_is_current(*deps_.sqlite, ctx)) return true;
    // Undoes the writes above in both stores, still on the worker. The false result then makes the
    // stage throw after the wait.
    remove_paper_vectors(paper_id);
    remove_paper_keywords(paper_id);
    return false;
  });
  if (!still_current) throw std::runtime_error(kPaperGone);

  crash_point("index.before_summary");
  // Must follow the vector replacement above, whose delete by paper id would take a summary
  // written earlier with it.
  co_await write_summary_chunk(ctx, paper);
  log::larkspur().info("Index 完成: paper={} chunks={}", paper_id, n);
}

// A standard exception raised inside the try block, the one for a vanished paper included, ends as
// a warning, so indexing still completes. A paper without title, keywords and abstract gets no
// summary chunk.
boost::asio::awaitable<void> StageExecutor::write_summary_chunk(const PipelineContext& ctx, const json::object& paper) {
  const std::string& paper_id = ctx.paper_id;
  const std::string text = summary_text(paper);
  if (text.empty()) co_return;
  std::string failure;
  try {
    if (!deps_.embedding)
      throw StageConfigError("Embedding 服务未配置:请登录或重新登录账号后重试", ErrorCode::kEmbeddingNotConfigured);
    std::string request = text;
    const clients::Embedding vector = co_await deps_.embedding->embed_single(std::move(request));
    // The paper may have been cleared while its summary was embedded.
    const json::value year = paper.contains("year") ? paper.at("year") : json::value(nullptr);
    const bool written = co_await run_blocking([&] {
      // The first check avoids writing for a paper that is already gone; the second catches a
      // removal that happened during the write. In that case the delete clears the paper's body
      // vectors along with the summary.
      if (!paper_is_current(*deps_.sqlite, ctx)) return false;
      deps_.vector_store->upsert(
          {{summary_chunk_id(paper_id), text, to_float_vector(vector), summary_vector_metadata(paper_id, year)}});
      if (paper_is_current(*deps_.sqlite, ctx)) return true;
      deps_.vector_store->delete_by_paper(paper_id);
      return false;
    });
    if (!written) throw std::runtime_error(kPaperGone);
    log::larkspur().info("Summary chunk 已生成: paper={}", paper_id);
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  log::larkspur().warn("Summary chunk 生成失败(不影响导入): {}", failure);
}

// False means there is no store to delete from, not that the paper had no vectors. run_index also
// uses this to take back its own writes.
bool StageExecutor::remove_paper_vectors(const std::string& paper_id) {
  if (!deps_.vector_store) return false;
  deps_.vector_store->delete_by_paper(paper_id);
  return true;
}

bool StageExecutor::remove_paper_keywords(const std::string& paper_id) {
  if (!deps_.bm25) return false;
  deps_.bm25->delete_by_paper(paper_id, true);
  deps_.bm25->persist();
  return true;
}

}  // namespace rag
