/*
 * Runs the OCR client on PDFs written for each test and checks its requests, concurrency, key
 * rotation, retries, error codes, memory use and page store. Most tests set faults on the shared
 * local server, run the client through parse(), which gathers the result, the failure and both
 * event streams in one Outcome, and then read the server's stats to see what was sent. set_faults
 * has to come before the parse, because it also starts the request log and the counts afresh.
 */
#include "clients/ocr_client.hpp"

#include "base/base64.hpp"
#include "engines/pdf_io/pdf_io.hpp"
#include "stores/caches/ocr_page_cache.hpp"
#include "support/error_code_print.hpp"
#include "support/local_models.hpp"
#include "support/loop_runner.hpp"
#include "support/pdf_writer.hpp"
#include "support/text_pdf.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <malloc.h>

namespace rag::clients {
namespace {

using test::run_on_loop;
using test::shared_local_models;

// The backoff of one millisecond keeps retries quick. Concurrency and page_retries stay at the
// client's defaults, and several tests rely on these being 4 slots and 2 retries.
DeepSeekOcrSettings settings_for(const std::string& base_url, std::vector<std::string> keys = {"ocr-key"}) {
  DeepSeekOcrSettings settings;
  settings.api_keys = std::move(keys);
  settings.base_url = base_url;
  settings.timeout = 10.0;
  settings.retry_backoff = 0.001;
  return settings;
}

//! A document whose page n reads "Page-0n".
std::string write_pages(test::TempDir& dir, int count) {
  std::vector<std::string> texts;
  for (int i = 1; i <= count; ++i) texts.push_back(fmt::format("Page-{:02} of the test document", i));
  return dir.write("doc.pdf", test::make_text_pdf(texts)).string();
}

//! What one parse_pdf call reported, and how it ended.
struct Outcome {
  // Empty when the parse threw; error then holds the message.
  std::optional<OcrDocument> document;
  std::string error;
  // Empty after a success, but also after a failure whose exception carries no code, so it does
  // not tell the two apart; document does.
  std::optional<ErrorCode> error_code;
  std::vector<boost::json::object> progress;
  std::vector<boost::json::object> retries;
  // Number of progress events at the moment the exception arrived. A larger progress.size() at the
  // end means that some page still reported after the failure.
  std::size_t progress_when_failed = 0;
};

// Runs one parse to its end and turns an exception into data, so tests can examine failures
// without a try block. The handlers write into outcome by reference, which works because
// run_on_loop returns before outcome goes out of scope.
Outcome parse(DeepSeekOcrClient& client, const std::string& path) {
  Outcome outcome;
  // The coroutine reads its captures from the lambda object, so the lambda needs a name that
  // outlives the run; calling a temporary lambda and running the result later would leave dangling
  // captures.
  auto run = [&]() -> boost::asio::awaitable<int> {
    DeepSeekOcrClient::EventHandler on_progress = [&](boost::json::object event) -> boost::asio::awaitable<void> {
      outcome.progress.push_back(std::move(event));
      co_return;
    };
    DeepSeekOcrClient::EventHandler on_retry = [&](boost::json::object event) -> boost::asio::awaitable<void> {
      outcome.retries.push_back(std::move(event));
      co_return;
    };
    // The exception is caught inside the coroutine so that the progress count is taken at once,
    // before the loop can run anything else.
    try {
      outcome.document = co_await client.parse_pdf(path, on_progress, on_retry);
    } catch (const std::exception& error) {
      outcome.error = error.what();
      outcome.error_code = error_code_of(error);
      outcome.progress_when_failed = outcome.progress.size();
    }
    co_return 0;
  };
  run_on_loop(run());
  return outcome;
}

// The server logs requests in the order they finish, so the keys match the sending order only when
// the client uses a single slot.
std::vector<std::string> keys_used(const boost::json::object& stats) {
  std::vector<std::string> keys;
  for (const auto& request : stats.at("requests").as_array()) keys.emplace_back(request.at("key").as_string());
  return keys;
}

TEST(DeepSeekOcrClient, EmptyKeysAreDroppedAndNoKeyIsNotConfigured) {
  // No server is contacted here: having one non-empty key is enough for available().
  EXPECT_TRUE(DeepSeekOcrClient(settings_for("http://127.0.0.1:9", {"", "k"})).available());
  DeepSeekOcrClient without_keys(settings_for("http://127.0.0.1:9", {"", ""}));
  EXPECT_FALSE(without_keys.available());
  // The file does not exist, yet the error is about the key, so the key check comes before the
  // file is opened.
  const auto outcome = parse(without_keys, "/nonexistent.pdf");
  EXPECT_EQ(outcome.error, "OCR API Key 未配置");
  EXPECT_EQ(outcome.error_code, ErrorCode::kOcrNotConfigured);
}

// Thirty pages, four slots: never more than four requests at once, one progress call per
// page with the counts 1 to 30, one block per page in page order although pages finish out
// of order.
TEST(DeepSeekOcrClient, ThirtyPagesWithFourSlots) {
  auto& server = shared_local_models();
  // Page 1 is held for half a second while the others take about 0.02 s, so later pages finish
  // before it and the result has to be put back in page order.
  server.set_faults(R"([{"endpoint": "chat/completions", "delay": 0.02},
                        {"endpoint": "chat/completions", "match": "Page-01", "delay": 0.5}])");
  test::TempDir dir;
  const auto path = write_pages(dir, 30);
  // The extra slashes check that a base URL ending in slashes still leads to the right endpoint.
  DeepSeekOcrClient client(settings_for(server.base_url() + "//"));
  const auto outcome = parse(client, path);
  ASSERT_TRUE(outcome.document) << outcome.error;
  const auto stats = server.stats();
  EXPECT_EQ(stats.at("counts").at("chat/completions"), 30);
  // Exactly 4, not at most 4: the client must also use all its slots.
  EXPECT_EQ(stats.at("max_in_flight").at("chat/completions"), 4);
  EXPECT_EQ(stats.at("requests").as_array().front().at("text").as_string().find("Page-01"), std::string::npos)
      << "the delayed page 1 should not have finished first";

  // The page count first, then one event per page read.
  ASSERT_EQ(outcome.progress.size(), 31u);
  // Runs from 0 to 30 inclusive, because the first event announces the page total before any page
  // is read.
  for (std::size_t i = 0; i <= 30; ++i) {
    EXPECT_EQ(outcome.progress[i], (boost::json::object{{"extracted_pages", i}, {"total_pages", 30}}));
  }
  const auto& document = *outcome.document;
  EXPECT_EQ(document.total_pages, 30);
  ASSERT_EQ(document.content_list.size(), 30u);
  // Rebuilds the expected markdown from the blocks: their texts joined by one blank line, with
  // nothing before the first.
  std::string markdown;
  for (int i = 0; i < 30; ++i) {
    const auto& block = document.content_list[i];
    EXPECT_EQ(block.page_idx, i);
    EXPECT_EQ(block.type, "text");
    EXPECT_FALSE(block.bbox);
    EXPECT_NE(block.text.find(fmt::format("Page-{:02}", i + 1)), std::string::npos) << block.text;
    markdown += (i ? "\n\n" : "") + block.text;
  }
  EXPECT_EQ(document.markdown, markdown);
}

//! Bytes the process's heap holds now.
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Forty pages that share one large image, two slots: a page is copied out of the document only
// when it is sent, so while pages are being read the heap holds a few one-page documents, not
// forty copies of the image.
TEST(DeepSeekOcrClient, PagesAreCopiedOutOnlyWhenSent) {
  constexpr int kPages = 40;
  constexpr int kImageSide = 512;  // 768 KiB of samples in every one-page document
  auto& server = shared_local_models();
  server.set_faults("[]");
  test::TempDir dir;
  std::vector<test::PdfPage> pages(kPages);
  for (int i = 0; i < kPages; ++i) {
    pages[i].texts.push_back({72, 720, 18, fmt::format("Page-{:02}", i + 1)});
    pages[i].images.push_back({72, 72, 200, 200});
  }
  const std::string path = dir.write("shared-image.pdf", test::write_pdf(pages, kImageSide)).string();
  auto settings = settings_for(server.base_url());
  settings.concurrency = 2;
  DeepSeekOcrClient client(settings);

  // Taken after the PDF is written and the client is built, so their memory is not counted as
  // growth.
  const std::size_t baseline = heap_in_use();
  std::size_t peak = baseline;
  auto run = [&]() -> boost::asio::awaitable<OcrDocument> {
    DeepSeekOcrClient::EventHandler on_progress = [&](boost::json::object) -> boost::asio::awaitable<void> {
      // Progress events come while other pages are still under way, which makes them the moments
      // to sample the heap.
      peak = std::max(peak, heap_in_use());
      co_return;
    };
    co_return co_await client.parse_pdf(path, on_progress);
  };
  const OcrDocument document = run_on_loop(run());
  ASSERT_EQ(document.total_pages, kPages);
  EXPECT_NE(document.content_list.back().text.find("Page-40"), std::string::npos);
  // 40 pages × 3 × 512 × 512 bytes are 31,457,280 bytes. A third of that, 10,485,760, is about 13
  // page images: ample for two slots with their encoded copies, yet far below one copy for each
  // page.
  const std::size_t all_pages = std::size_t{kPages} * 3 * kImageSide * kImageSide;
  EXPECT_LT(peak - baseline, all_pages / 3) << "heap growth " << (peak - baseline) << " bytes";
}

TEST(DeepSeekOcrClient, RequestBodyIsExact) {
  auto& server = shared_local_models();
  server.set_faults("[]");
  test::TempDir dir;
  const auto path = write_pages(dir, 1);
  auto settings = settings_for(server.base_url());
  settings.model = "ocr-model";
  DeepSeekOcrClient client(settings);
  ASSERT_TRUE(parse(client, path).document);
  // Cuts the page out with the splitter directly. The comparison needs splitting the same file
  // twice to give identical bytes.
  const auto page = pdf_io::PageSplitter(path).page_document(0);
  // The body is compared as text, so the order of the keys and the spaces after colons and commas
  // count too.
  const std::string expected =
      R"({"model": "ocr-model", "max_tokens": 7000, "messages": [{"role": "user", "content": [{"type": "image_url", "image_url": {"url": "data:application/pdf;base64,)" +
      base64::encode(page) + R"("}}, {"type": "text", "text": "<image>\nConvert the document to markdown."}]}]})";
  const auto request = server.stats().at("requests").as_array().at(0).as_object();
  EXPECT_EQ(request.at("body").as_string(), expected);
  EXPECT_EQ(request.at("key"), "ocr-key");
}

TEST(DeepSeekOcrClient, KeysRotateAcrossPagesAndARefusedKeyIsDropped) {
  auto& server = shared_local_models();
  test::TempDir dir;
  const auto path = write_pages(dir, 4);
  auto settings = settings_for(server.base_url(), {"k1", "k2"});
  // With one slot the requests follow one another, which makes the order of the keys predictable.
  settings.concurrency = 1;
  DeepSeekOcrClient client(settings);

  server.set_faults("[]");
  ASSERT_TRUE(parse(client, path).document);
  EXPECT_EQ(keys_used(server.stats()), (std::vector<std::string>{"k1", "k2", "k1", "k2"}));

  // The rotation continues across documents: k1 comes next, is refused and dropped without a
  // retry event, and every later request uses k2.
  server.set_faults(R"([{"endpoint": "chat/completions", "key": "k1", "status": 401}])");
  const auto outcome = parse(client, path);
  ASSERT_TRUE(outcome.document) << outcome.error;
  EXPECT_TRUE(outcome.retries.empty());
  // Five requests for four pages: the page refused with k1 is sent again with k2.
  EXPECT_EQ(keys_used(server.stats()), (std::vector<std::string>{"k1", "k2", "k2", "k2", "k2"}));
  EXPECT_TRUE(client.available());
}

TEST(DeepSeekOcrClient, EveryKeyRefused) {
  struct Case {
    int page_retries;
    int status;
    std::string message;
    ErrorCode code;
  };
  // The only key is dropped after its first refusal, so both cases send one request. With retries
  // left, the client finds no key for the next attempt and reports that all keys are invalid. With
  // no retries, the page has used up its attempts first and is reported as failed.
  const std::vector<Case> cases = {
      {2, 401, "OCR API Key 全部失效(401/403),请更换 key", ErrorCode::kOcrInvalidKey},
      {0, 403, "OCR 第 1 页解析失败(已重试 0 次): 全部尝试均被 401/403 拒绝", ErrorCode::kOcrPageFailed},
  };
  for (const auto& c : cases) {
    auto& server = shared_local_models();
    // Literal braces are doubled because fmt::format takes a single one as the start of a
    // placeholder.
    server.set_faults(fmt::format(R"([{{"endpoint": "chat/completions", "status": {}}}])", c.status));
    test::TempDir dir;
    auto settings = settings_for(server.base_url());
    settings.page_retries = c.page_retries;
    DeepSeekOcrClient client(settings);
    const auto outcome = parse(client, write_pages(dir, 1));
    EXPECT_EQ(outcome.error, c.message);
    EXPECT_EQ(outcome.error_code, c.code);
    EXPECT_TRUE(outcome.retries.empty());
    EXPECT_FALSE(client.available());
    EXPECT_EQ(server.stats().at("counts").at("chat/completions"), 1);
  }
}

TEST(DeepSeekOcrClient, EmptyAnswerIsRetriedWithItsClues) {
  auto& server = shared_local_models();
  server.set_faults(R"([{"endpoint": "chat/completions", "nth": 1, "empty": "length"}])");
  test::TempDir dir;
  DeepSeekOcrClient client(settings_for(server.base_url()));
  const auto outcome = parse(client, write_pages(dir, 1));
  ASSERT_TRUE(outcome.document) << outcome.error;
  ASSERT_EQ(outcome.retries.size(), 1u);
  // Pages and attempts are numbered from 1, so this is attempt 1 of page 1 with 2 retries allowed.
  // The reason carries the finish reason and the token count, which show that the answer was cut
  // off by the length limit.
  EXPECT_EQ(outcome.retries[0],
            (boost::json::object{{"page_no", 1},
                                 {"attempt", 1},
                                 {"page_retries", 2},
                                 {"reason", "响应空内容(finish_reason=length, completion_tokens=7000)"},
                                 {"extracted_pages", 0},
                                 {"total_pages", 1}}));
}

// A page that keeps failing transiently fails the document after its retries; the other pages
// report nothing once the failure has been handed on.
TEST(DeepSeekOcrClient, PageFailingEveryAttemptFailsTheDocument) {
  // A server error and a rate limit are both treated as transient and take the same path.
  for (int status : {500, 429}) {
    auto& server = shared_local_models();
    // The first rule hits page 4 alone. The second slows the other pages, so some may still be
    // under way when page 4 gives up, which the last check of the loop is about.
    server.set_faults(fmt::format(R"([{{"endpoint": "chat/completions", "match": "Page-04", "status": {}}},
                                     {{"endpoint": "chat/completions", "delay": 0.01}}])",
                                  status));
    test::TempDir dir;
    DeepSeekOcrClient client(settings_for(server.base_url()));
    const auto outcome = parse(client, write_pages(dir, 8));
    EXPECT_FALSE(outcome.document);
    EXPECT_EQ(outcome.error_code, ErrorCode::kOcrPageFailed);
    // Just the prefix is fixed; what follows the status depends on the server's answer.
    const std::string prefix = fmt::format("OCR 第 4 页解析失败(已重试 2 次): HTTP {} ", status);
    EXPECT_EQ(outcome.error.substr(0, prefix.size()), prefix) << outcome.error;
    // Three attempts give two retry events, since the last failure is thrown and not announced as
    // a retry.
    ASSERT_EQ(outcome.retries.size(), 2u);
    for (int attempt = 1; attempt <= 2; ++attempt) {
      const auto& event = outcome.retries[attempt - 1];
      EXPECT_EQ(event.at("page_no"), 4);
      EXPECT_EQ(event.at("attempt"), attempt);
      EXPECT_EQ(event.at("page_retries"), 2);
      EXPECT_EQ(event.at("total_pages"), 8);
      // The text after the first ": " of the final error must equal the reason given in each retry
      // event.
      EXPECT_EQ(outcome.error.substr(outcome.error.find(": ") + 2), event.at("reason").as_string());
    }
    EXPECT_EQ(outcome.progress.size(), outcome.progress_when_failed) << "progress reported after the failure";
  }
}

// With a page store, the pages read before a failure are not sent again by the next parse of
// the same file, and the document comes out as it does without a store.
TEST(DeepSeekOcrClient, PagesReadBeforeAFailureAreNotSentAgain) {
  auto& server = shared_local_models();
  test::TempDir dir;
  const auto path = write_pages(dir, 6);
  auto cache = std::make_shared<OcrPageCache>(dir.path() / "ocr_pages.db", 1 << 20);
  DeepSeekOcrSettings settings = settings_for(server.base_url());
  // One slot reads the pages in order, so pages 1 to 3 are stored when page 4 fails. Without
  // retries page 4 is sent once, which gives exactly 4 requests.
  settings.concurrency = 1;
  settings.page_retries = 0;
  DeepSeekOcrClient client(settings, {}, cache);

  server.set_faults(R"([{"endpoint": "chat/completions", "match": "Page-04", "status": 500}])");
  EXPECT_EQ(parse(client, path).error_code, ErrorCode::kOcrPageFailed);
  EXPECT_EQ(server.stats().at("counts").at("chat/completions"), 4);

  server.set_faults("[]");
  const auto outcome = parse(client, path);
  ASSERT_TRUE(outcome.document) << outcome.error;
  EXPECT_EQ(server.stats().at("counts").at("chat/completions"), 3) << "pages 4 to 6";
  // Pages taken from the store report progress like pages that were sent: 1 + 6 events.
  EXPECT_EQ(outcome.progress.size(), 7u);  // the page count, then each page
  // The same settings without a store send every page again and give the text to compare with.
  DeepSeekOcrClient without_store(settings);
  const auto fresh = parse(without_store, path);
  ASSERT_TRUE(fresh.document) << fresh.error;
  EXPECT_EQ(outcome.document->markdown, fresh.document->markdown);
  // Pages 1 to 3 came from the store.
  EXPECT_EQ(cache->hits(), 3u);
}

TEST(DeepSeekOcrClient, UndecodableAnswerHasNoCodeBrokenFileHasOne) {
  auto& server = shared_local_models();
  test::TempDir dir;
  DeepSeekOcrClient client(settings_for(server.base_url()));

  server.set_faults(R"([{"endpoint": "chat/completions", "malformed": true}])");
  auto outcome = parse(client, write_pages(dir, 1));
  EXPECT_FALSE(outcome.document);
  // The parse fails, but the exception carries none of the OCR error codes.
  EXPECT_FALSE(outcome.error_code);
  EXPECT_EQ(server.stats().at("counts").at("chat/completions"), 1) << "an undecodable answer is not retried";

  // A file that cannot be split has no usable page: a failure with its code, no path in it.
  const std::string broken = dir.write("broken.pdf", "this is no PDF").string();
  outcome = parse(client, broken);
  EXPECT_FALSE(outcome.document);
  EXPECT_EQ(outcome.error_code, ErrorCode::kOcrPageFailed);
  EXPECT_EQ(outcome.error.find(broken), std::string::npos) << outcome.error;
}

TEST(DeepSeekOcrClient, DocumentWithoutPages) {
  auto& server = shared_local_models();
  test::TempDir dir;
  DeepSeekOcrClient client(settings_for(server.base_url()));
  // A readable PDF with zero pages shares the code of a failed page and differs by its message.
  const auto outcome = parse(client, dir.write("empty.pdf", test::make_text_pdf({})).string());
  EXPECT_EQ(outcome.error, "PDF 无有效页面");
  EXPECT_EQ(outcome.error_code, ErrorCode::kOcrPageFailed);
}

}  // namespace
}  // namespace rag::clients
