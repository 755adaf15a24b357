/*
 * Serves search, chunk reads, re-embedding and text extraction from attachments to the
 * application's other parts. The handlers translate between JSON and the retriever, the document
 * manager and the re-embedder, and map the exceptions they expect to HTTP statuses. Extraction
 * reads the multipart body as it arrives and picks a route by file extension: a PDF goes through a
 * temporary file to the local parser, an office or similar document is collected in memory for the
 * converter. Both conversions run through run_blocking, so the event loop stays free meanwhile.
 */
#include "api/internal_router.hpp"

#include "api/pdf_check.hpp"
#include "api/route_components.hpp"
#include "api/stored_name.hpp"
#include "base/async.hpp"
#include "base/returned_memory.hpp"
#include "base/temp_file.hpp"
#include "engines/anydoc/anydoc.hpp"
#include "http/multipart.hpp"
#include "ingestion/parser/page_limit.hpp"
#include "ingestion/parser/parser_error.hpp"
#include "ingestion/parser/pdf_inspector_parser.hpp"
#include "library/doc_manager.hpp"
#include "library/reembedder.hpp"
#include "pipeline_types/errors.hpp"
#include "retrieval/hybrid_retriever.hpp"
#include "stores/vectors/vector_space.hpp"

#include <boost/algorithm/string/replace.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace rag::api {

namespace json = boost::json;
using boost::asio::awaitable;
using http::FieldType;
using http::Request;
using http::Response;

namespace {

// One MiB per read. Both extraction paths use a block of this size on the heap, as a buffer kept
// across a co_await would otherwise swell the coroutine's frame.
constexpr std::size_t kCopyBlock = 1'048'576;

// The allow-list of the document converter.
constexpr std::array<std::string_view, 20> ANYDOC_EXTS = {".csv",  ".doc", ".docm", ".docx", ".epub", ".odp", ".ods",
                                                          ".odt",  ".pot", ".pps",  ".ppsm", ".ppsx", ".ppt", ".pptm",
                                                          ".pptx", ".rtf", ".xls",  ".xlsb", ".xlsm", ".xlsx"};

// Entries that are not numbers are dropped and integers become doubles, so [10, null, 30.5] gives
// [10.0, 30.5]. Without numbers the answer is an empty array, not null.
json::array bbox_of(const ChunkMetadata& m) {
  json::array out;
  for (const auto& v : m.bbox)
    if (v.is_number()) out.emplace_back(v.to_number<double>());
  return out;
}

// Fixes the public names of a stored chunk: document is answered as content and source_page as
// page. The "Chunk" schema lists the same keys, so the two have to change together.
json::object chunk_object(const ChunkRead& c) {
  return {{"id", c.id},
          {"content", c.document},
          {"page", c.metadata.source_page},
          {"bbox", bbox_of(c.metadata)},
          {"block_type", c.metadata.block_type},
          {"section_title", c.metadata.section_title}};
}

// Search metadata is a loose JSON object, unlike the typed ChunkMetadata above, so each field is
// tested for presence and type. A missing or mistyped one becomes an empty string, 0 or an empty
// array, which keeps all keys of the answer present. paper_id comes from the result itself and
// falls back to the metadata when empty there.
json::object search_object(const RetrievalResult& r) {
  const auto& m = r.metadata;
  auto text_of = [&](const char* key) -> std::string {
    const auto* v = m.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  // Read through double so that a page stored as 3 and one stored as 3.0 both give 3. The default
  // of 0 stands for "no page", as page numbers start at 1.
  std::int64_t page = 0;
  if (const auto* v = m.if_contains("source_page"); v && v->is_number())
    page = static_cast<std::int64_t>(v->to_number<double>());
  json::array bbox;
  if (const auto* v = m.if_contains("bbox"); v && v->is_array())
    for (const auto& x : v->get_array())
      if (x.is_number()) bbox.emplace_back(x.to_number<double>());
  // The result's own images win. The image_refs of the metadata are used only when there are none,
  // and the two lists are not merged.
  json::array images(r.images.begin(), r.images.end());
  if (images.empty()) {
    if (const auto* v = m.if_contains("image_refs"); v && v->is_array()) images = v->get_array();
  }
  return {{"chunk_id", r.chunk_id},
          {"paper_id", !r.paper_id.empty() ? r.paper_id : text_of("paper_id")},
          {"content", r.content},
          {"score", r.score},
          {"page", page},
          {"bbox", bbox},
          {"block_type", text_of("block_type")},
          {"section_title", text_of("section_title")},
          {"images", images}};
}

std::shared_ptr<DocumentManager> doc_manager(const InternalComponents& c) {
  return required(c.doc_manager, "rag_doc_manager is not available");
}

// An empty vector still gives an object with an empty "chunks" array, so a client can iterate
// without a special case.
Response chunk_list(const std::vector<ChunkRead>& chunks) {
  json::array out;
  for (const auto& c : chunks) out.push_back(chunk_object(c));
  return Response::json(json::object{{"chunks", out}});
}

awaitable<Response> post_search(InternalComponents c, Request& req) {
  auto retriever = required(c.retriever, "rag_retriever is not available");
  SearchRequest search;
  search.query = std::string(req.json.at("query").as_string());
  search.top_k = req.json.at("top_k").as_int64();
  // A null paper_ids leaves the scope unset, so the search is not restricted to certain papers. An
  // empty list is a different request: it is passed on as a scope that holds no papers.
  if (const auto& ids = req.json.at("paper_ids"); ids.is_array()) {
    std::vector<std::string> scope;
    for (const auto& id : ids.as_array()) scope.emplace_back(id.as_string());
    search.paper_ids = std::move(scope);
  }
  // Declared outside the try block so that only the search itself is covered by the handlers. When
  // the code after them is reached, the value has been assigned, since each handler throws.
  std::optional<SearchAnswer> answer;
  try {
    answer = co_await retriever->search(std::move(search));
  } catch (const QueryEmbeddingFailed& e) {
    // Still a failure of the search (500), but one the client can tell apart and explain.
    throw http::HttpError(500, e.what());
  } catch (const SearchDeadlineExceeded& e) {
    // The failure status of every search failure, with the deadline named.
    throw http::HttpError(500, e.what());
  } catch (const VectorSpaceMismatch& e) {
    // Answered 503 and not 500, which sets a store built with another embedding model apart from a
    // search that failed. Exceptions of other types are not caught here and go on to the server.
    throw http::HttpError(503, e.what());
  }
  json::array out;
  for (const auto& r : answer->results) out.push_back(search_object(r));
  Response response = Response::json(json::object{{"results", out}});
  // The header is present only on a degraded answer. The body has the same form either way, so a
  // client that ignores the header still works with keyword-only results.
  if (answer->dense_unavailable) response.set_header("X-Search-Degraded", "dense");
  co_return response;
}

// Starts the run on this coroutine's executor without awaiting its end; the client follows it with
// the GET route on the same path.
awaitable<Response> post_reembed(InternalComponents c, Request&) {
  auto reembedder = required(c.reembedder, "rag_reembedder is not available");
  const auto executor = co_await boost::asio::this_coro::executor;
  ReembedProgress progress;
  // Only start() is inside the try block, so a runtime_error from it becomes a 409 while one from
  // building the answer does not.
  try {
    progress = reembedder->start(executor);
  } catch (const std::runtime_error& e) {
    throw http::HttpError(409, e.what());
  }
  co_return Response::json(progress.to_json());
}

awaitable<Response> get_reembed(InternalComponents c, Request&) {
  co_return Response::json(required(c.reembedder, "rag_reembedder is not available")->progress().to_json());
}

// The ids are handed over in the order received, repeats included. The answer carries no marker
// for an id that was not found, so a client should match chunks by their id and not by position.
awaitable<Response> post_chunks_batch_get(InternalComponents c, Request& req) {
  std::vector<std::string> ids;
  for (const auto& id : req.json.at("chunk_ids").as_array()) ids.emplace_back(id.as_string());
  co_return chunk_list(doc_manager(c)->get_chunks_by_ids(ids));
}

awaitable<Response> get_paper_chunks(InternalComponents c, Request& req) {
  auto dm = doc_manager(c);
  // Two steps: the paper's chunk ids first, then the chunks for them. Without ids the second read
  // is skipped. An unknown paper is thus answered with an empty list and not with a 404.
  const auto ids = dm->get_chunk_ids_by_paper(req.path_param("paper_id"));
  if (ids.empty()) co_return chunk_list({});
  co_return chunk_list(dm->get_chunks_by_ids(ids));
}

// Raised when the request has no multipart boundary and when the form has no part named "file"
// with a filename. The error has the same fields as the one for the import upload.
[[noreturn]] void missing_file() {
  json::array errors;
  errors.push_back(
      json::object{{"type", "missing"}, {"loc", {"body", "file"}}, {"msg", "Field required"}, {"input", nullptr}});
  throw http::ValidationError(std::move(errors));
}

// The code of a refused conversion: the pipeline's own for a limit crossed, the kind otherwise.
std::string conversion_code(const anydoc::ConversionError& e) {
  // A crossed limit is reported under the pipeline's own code, so clients see one code for limits
  // wherever they apply. The other kinds keep the converter's names, which the "ExtractionRefusal"
  // schema lists.
  if (e.kind() == anydoc::FailureKind::safety_limits) return std::string(error_code_text(ErrorCode::kLimitExceeded));
  return std::string(anydoc::failure_kind_name(e.kind()));
}

// Gives the part of the message after the common prefix added by extract_document. Kinds with a
// plain explanation get a fixed text; a limit adds the converter's message, which names the limit.
// The rest pass that message on, or the name of the kind when it is empty, so the user does not
// get a bare prefix.
std::string conversion_reason(const anydoc::ConversionError& e) {
  switch (e.kind()) {
    case anydoc::FailureKind::encrypted:
      return "文档已加密或带密码保护";
    case anydoc::FailureKind::unsupported:
      return "不支持的文档格式或扫描件";
    case anydoc::FailureKind::damaged:
      return "文档损坏,无法解析出内容";
    case anydoc::FailureKind::missing_part:
      return "文档缺少必要组成部分";
    case anydoc::FailureKind::safety_limits:
      return std::string("文档超出安全解析限制:") + e.what();
    default:
      break;
  }
  const std::string message = e.what();
  return message.empty() ? std::string(anydoc::failure_kind_name(e.kind())) : message;
}

// Reads up to size bytes from the part, as many as it has.
awaitable<std::size_t> read_full(http::MultipartReader& part, char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    // A single read may return less than asked for, whatever the part still holds, so it is
    // repeated until the buffer is full or 0 marks the end. Asked for 5 bytes, reads of 2 and 3
    // return 5, while a part of only 3 bytes returns 3. The caller must use the count and not the
    // buffer's size.
    const std::size_t n = co_await part.read(out + got, size - got);
    if (n == 0) break;
    got += n;
  }
  co_return got;
}

// Collects the document, converts it through run_blocking and returns the finished response. A
// ConversionError from either phase is kept in failure and turned into one 422 with a reason and a
// code after the try block. Other exceptions pass through unchanged.
awaitable<Response> extract_document(http::MultipartReader& part, const std::string& ext,
                                     const anydoc::SafetyLimits& limits) {
  std::string bytes;
  std::string block(kCopyBlock, '\0');
  const std::uint64_t max_bytes = limits.max_document_bytes;
  std::optional<Response> response;
  std::optional<anydoc::ConversionError> failure;
  try {
    // The document is held whole while it converts: one beyond the limit is refused as it arrives.
    for (std::size_t n; (n = co_await part.read(block.data(), block.size())) > 0;) {
      // Tested before the block is appended, so bytes does not grow past the limit; a document of
      // exactly max_bytes is accepted. With a limit of 3,000,000 and full blocks, two make
      // 2,097,152 and the third would make 3,145,728, so it is refused there without reading the
      // rest.
      if (bytes.size() + n > max_bytes) anydoc::exceeded("document bytes", max_bytes);
      bytes.append(block.data(), n);
    }
    // CSV is plain text without a signature to recognise it by, so the extension is passed on as
    // the format. The other types go without a hint.
    std::optional<std::string> format;
    if (ext == ".csv") format = "csv";
    // The answer of a large document is built and serialized off the event loop too.
    response = co_await run_blocking([bytes = std::move(bytes), format, limits] {
      // Declared first, hence destroyed last among the lambda's locals: its destructor runs after
      // the answer object has released its memory.
      const ReturnFreedMemory trim;  // a refused or converted document leaves no heap behind
      json::object answer;
      answer["markdown"] =
          anydoc::convert_document(bytes, format ? std::optional<std::string_view>(*format) : std::nullopt, limits);
      answer["backend"] = "anydoc";
      // These documents have no page count to report; the key is kept so that both backends answer
      // with the same fields.
      answer["page_count"] = 0;
      return Response::json(answer);
    });
  } catch (const anydoc::ConversionError& e) {
    failure = e;
  }
  if (failure)
    throw http::HttpError(422, "附件无法提取:" + conversion_reason(*failure), {{"code", conversion_code(*failure)}});
  // Reached only when no ConversionError was caught, so response holds a value here.
  co_return std::move(*response);
}

// Checks the leading bytes, spools the part to a temporary file and parses that file by path. A
// ParserError is answered 422; a file that cannot be written raises a runtime_error, which is not
// presented as a fault of the document.
awaitable<Response> extract_pdf(http::MultipartReader& part, const std::string& upload_name, ParserConfig limits) {
  char magic[kPdfMagic.size()];
  // Read before the temporary file is made, so a part that is no PDF is refused without its
  // content being written to disk. Several reads may be needed to gather even these few bytes,
  // hence read_full.
  const std::size_t got = co_await read_full(part, magic, sizeof magic);
  require_pdf_magic(std::string_view(magic, got));
  // Owned by the coroutine for its whole run. It has to outlive the parse below, which opens the
  // file by path on another thread.
  const TemporaryFile temp("rag-extract-", ".pdf");
  {
    std::ofstream out(temp.path(), std::ios::binary | std::ios::trunc);
    // These bytes have already been taken from the part and cannot be read again, so they are
    // written first; without this the file would lack its header. The inner scope then closes the
    // stream before the parser opens the path.
    out.write(magic, sizeof magic);
    std::string block(kCopyBlock, '\0');
    for (std::size_t n; (n = co_await part.read(block.data(), block.size())) > 0;) {
      out.write(block.data(), static_cast<std::streamsize>(n));
    }
    if (!out) throw std::runtime_error("cannot write the temporary file");
  }
  const std::string& path = temp.path();
  json::object answer;
  std::optional<std::string> parse_error;
  try {
    // The lambda captures copies of the path and the limits, so it holds no references into this
    // coroutine.
    auto extract = co_await run_blocking([path, limits] {
      const ReturnFreedMemory trim;
      // Stands ahead of the parse, so a document refused for its number of pages costs no
      // extraction work.
      check_page_limit(path, limits.max_pages, "parser.max_pages");
      return PdfInspectorParser(make_mupdf_engine(engine_options(limits))).parse_with_probe(path).second;
    });
    answer["markdown"] = extract.markdown;
    answer["backend"] = "pdfinspector";
    answer["page_count"] = extract.page_count;
  } catch (const ParserError& e) {
    // The reader names the file it read, a temporary file of the server; the client knows it
    // by its upload's name.
    parse_error = boost::algorithm::replace_all_copy(std::string(e.what()), path, upload_name);
  }
  // Carries no code field, unlike a refusal by the converter, so clients have only the detail text
  // to show for a PDF.
  if (parse_error) throw http::HttpError(422, "附件无法提取:本地解析失败:" + *parse_error);
  co_return Response::json(answer);
}

// Finds the file part, then leaves the rest of the reading to the extractor for its extension. The
// reader is handed over positioned at the part's content, so nothing may be read from it in
// between. Form fields after the file are not looked at, and a type not supported is refused
// before any content is read.
awaitable<Response> post_extract_text(InternalComponents c, Request& req) {
  const auto boundary = http::multipart_boundary(req.header("Content-Type").value_or(""));
  if (!boundary) missing_file();
  http::MultipartReader reader(*req.body_reader, *boundary);
  // A body that is not a well-formed form is answered by the reader's own refusal, which names
  // the fault.
  std::optional<http::PartInfo> file;
  // Parts before the file are skipped, as is one named "file" without a filename. next_part must
  // not be called again after the match, since that would move past the content the extractor
  // needs; the break sees to it.
  while (auto part = co_await reader.next_part()) {
    if (part->name == "file" && part->filename) {
      file = std::move(part);
      break;
    }
  }
  if (!file) missing_file();
  // The extension comes back in lower case, so "SCAN.PDF" and "scan.pdf" take the same path, and
  // the entries of ANYDOC_EXTS must be written in lower case with their dot.
  const std::string ext = upload_extension(*file->filename);
  if (ext == ".pdf") co_return co_await extract_pdf(reader, clean_file_name(last_component(*file->filename)), c.parser);
  if (std::find(ANYDOC_EXTS.begin(), ANYDOC_EXTS.end(), ext) != ANYDOC_EXTS.end()) {
    co_return co_await extract_document(reader, ext, c.converter);
  }
  throw http::HttpError(422, "附件仅支持 PDF 与 Office 文档等格式");
}

}  // namespace

// Returns the last extension of the name in lower case with its dot, or an empty string.
// "Report.PDF" gives ".pdf" and "archive.tar.gz" gives ".gz".
std::string upload_extension(std::string_view filename) {
  const std::string_view name = last_component(filename);
  // Leading dots belong to the name and do not start an extension. For ".pdf" the first other
  // character is at 1 and the last dot at 0, so the result is empty; for "..a.docx" they are at 2
  // and 3, giving ".docx". A name of dots alone, or an empty one, ends at the next test.
  const auto first = name.find_first_not_of('.');
  if (first == std::string_view::npos) return "";
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < first) return "";
  std::string ext(name.substr(dot));
  // The parameter is unsigned char because tolower is undefined for negative values, and the bytes
  // of a UTF-8 name can be negative as plain char.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

namespace {

// The schemas of the internal API's answers.
void add_internal_schemas(http::Router& router) {
  using http::typed;
  const json::object text = typed("string");
  // Shared by the search results and the stored chunks, like the page, block type and section
  // below, so both answers describe these fields in the same words.
  const json::object bbox{{"type", "array"},
                          {"items", typed("number")},
                          {"description",
                           "The first anchor's box in thousandths of the page, top-left origin: "
                           "x0, y0, x1, y1; empty when the chunk has none"}};
  const json::object page = typed("integer", "The 1-based page of the chunk's first anchor; 0 when it has none");
  const json::object block_type = typed("string", "The kind of content block, such as \"text\" or \"table\"");
  const json::object section = typed("string", "The title of the section the chunk is in");
  // All fields are required because search_object writes each key even when the metadata lacks the
  // value. A new optional field should be left out of this last list.
  router.add_schema(
      "SearchResult",
      http::object_schema(
          "One chunk found, best first",
          {{"chunk_id", typed("string", "The paper id and \":chunk_NNNN\", or \":summary\"")},
           {"paper_id", text},
           {"content", text},
           {"score", typed("number", "The fused reciprocal-rank score")},
           {"page", page},
           {"bbox", bbox},
           {"block_type", block_type},
           {"section_title", section},
           {"images", {{"type", "array"}, {"items", text}, {"description", "Image references"}}}},
          {"chunk_id", "paper_id", "content", "score", "page", "bbox", "block_type", "section_title", "images"}));
  router.add_schema("SearchResults",
                    http::object_schema("The chunks that answer the query",
                                        {{"results", {{"type", "array"}, {"items", http::schema_ref("SearchResult")}}}},
                                        {"results"}));
  router.add_schema("Chunk", http::object_schema("One stored chunk",
                                                 {{"id", text},
                                                  {"content", text},
                                                  {"page", page},
                                                  {"bbox", bbox},
                                                  {"block_type", block_type},
                                                  {"section_title", section}},
                                                 {"id", "content", "page", "bbox", "block_type", "section_title"}));
  router.add_schema(
      "ChunkList",
      http::object_schema("Stored chunks in the order asked for",
                          {{"chunks", {{"type", "array"}, {"items", http::schema_ref("Chunk")}}}}, {"chunks"}));
  // The two backend names are the literals set by extract_pdf and extract_document.
  router.add_schema("Extraction",
                    http::object_schema("The text of an attachment",
                                        {{"markdown", typed("string", "The whole text as Markdown")},
                                         {"backend", {{"enum", json::array{"pdfinspector", "anydoc"}}}},
                                         {"page_count", typed("integer", "The PDF's pages; 0 for other documents")}},
                                        {"markdown", "backend", "page_count"}));
  // Only detail is required: code comes with a refusal by the converter, while a PDF that fails to
  // parse and an unsupported extension are answered without it.
  router.add_schema(
      "ExtractionRefusal",
      http::object_schema("An attachment whose text cannot be extracted",
                          {{"detail", typed("string", "Why, as shown to the user")},
                           {"code",
                            {{"enum", json::array{"limit_exceeded", "encrypted", "unsupported", "damaged",
                                                  "missing_part", "needs_ocr", "other"}},
                             {"description",
                              "An office or similar document the converter refused: limit_exceeded when it crossed "
                              "a converter limit (detail names it), else the kind of failure"}}}},
                          {"detail"}));
  router.add_schema("ReembedProgress",
                    http::object_schema("Where the re-embedding of the library stands",
                                        {{"status", {{"enum", json::array{"idle", "running", "completed", "failed"}}}},
                                         {"model", typed("string", "The configured embedding model it embeds with")},
                                         {"total", typed("integer", "The chunks to embed")},
                                         {"done", typed("integer", "The chunks embedded so far")},
                                         {"message", typed("string", "Why it failed; empty otherwise")}},
                                        {"status", "model", "total", "done", "message"}));
}

}  // namespace

void add_internal_routes(http::Router& router, const InternalComponents& c) {
  add_internal_schemas(router);
  auto& search = router.post("/search", with_components(c, post_search));
  search.name = "post_search";
  // paper_ids may be null and top_k defaults to 10. post_search reads both with at(), which throws
  // on a missing key, so it depends on these declarations.
  search.json_body = http::Schema{{"query", FieldType::kString, true},
                                  {"paper_ids", FieldType::kStringList, false, true},
                                  {"top_k", FieldType::kInteger, false, false, 10}};
  search.doc = {
      .summary = "Search the library",
      .description =
          "Hybrid search: the query's embedding against the vector store and the query against the "
          "keyword index, fused by reciprocal rank, optionally reranked; within paper_ids when given. "
          "When the embedding service fails and the keyword fallback is on, the keyword results come "
          "back with X-Search-Degraded: dense; with the fallback off the search fails (500) and detail "
          "says the embedding service failed.",
      .request_schema = "SearchRequest",
      .answers = {
          http::json_answer(
              200, "The results", "SearchResults",
              {{"X-Search-Degraded", "\"dense\" when only the keyword channel answered", {{"const", "dense"}}}}),
          http::error_answer(500, "The search failed; detail names an embedding service that failed"),
          http::error_answer(503,
                             "The vector store holds another embedding model's vectors than the "
                             "configured one (keyword fallback off); detail names both and the way "
                             "out, ragctl reembed")}};

  auto& batch = router.post("/api/internal/chunks:batchGet", with_components(c, post_chunks_batch_get));
  batch.name = "post_chunks_batch_get";
  // Required and without a null option, which is why the handler calls as_array() on it directly.
  batch.json_body = http::Schema{{"chunk_ids", FieldType::kStringList, true}};
  batch.doc = {.summary = "Read chunks by id",
               .description =
                   "The chunks in the order of chunk_ids; ids that match no chunk are left out, an id "
                   "given twice is answered twice.",
               .request_schema = "ChunkBatchRequest",
               .answers = {http::json_answer(200, "The chunks found", "ChunkList"), http::internal_error_answer()}};

  auto& chunks = router.get("/api/internal/papers/{paper_id}/chunks", with_components(c, get_paper_chunks));
  chunks.name = "get_paper_chunks";
  chunks.doc = {.summary = "Read a paper's chunks",
                .description =
                    "The paper's chunks in the order written, its summary chunk included; empty for a "
                    "paper without chunks or an unknown id.",
                .answers = {http::json_answer(200, "The chunks", "ChunkList"), http::internal_error_answer()}};

  // Shares its path with the GET route below: POST starts a run, GET reports on it, and both
  // answer with the "ReembedProgress" schema.
  auto& reembed = router.post("/api/internal/reembed", with_components(c, post_reembed));
  reembed.name = "post_reembed";
  reembed.doc = {.summary = "Embed the library again",
                 .description =
                     "Starts embedding every stored chunk again with the configured embedding model into "
                     "a new vector store, which replaces the live one once it holds every chunk; the live "
                     "one serves searches until then. Answers at once with the progress; a run already "
                     "going is not started twice.",
                 .answers = {http::json_answer(200, "The re-embedding's progress", "ReembedProgress"),
                             http::error_answer(409, "Embedding 服务未配置,无法重新生成向量")}};
  auto& reembed_progress = router.get("/api/internal/reembed", with_components(c, get_reembed));
  reembed_progress.name = "get_reembed";
  reembed_progress.doc = {.summary = "Re-embedding progress",
                          .description = "Where the last re-embedding of the library stands.",
                          .answers = {http::json_answer(200, "The re-embedding's progress", "ReembedProgress")}};

  auto& extract = router.post("/api/internal/extract-text", with_components(c, post_extract_text));
  extract.name = "post_extract_text";
  // Needed because post_extract_text reads from req.body_reader. It also lets an oversized
  // document be refused while it arrives and a PDF go to disk block by block, without the whole
  // body being buffered first.
  extract.body_mode = http::BodyMode::kStreamed;
  extract.doc = {.summary = "Extract an attachment's text",
                 .description =
                     "The text of a PDF (local engine) or an office or similar document (converter) as "
                     "Markdown; nothing is stored.",
                 .answers = {http::json_answer(200, "The text", "Extraction"),
                             http::json_answer(422,
                                               "附件仅支持 PDF 与 Office 文档等格式, 文件不是有效的 PDF(magic "
                                               "校验失败) or 附件无法提取: with the reason",
                                               "ExtractionRefusal"),
                             http::internal_error_answer()}};
}

}  // namespace rag::api
