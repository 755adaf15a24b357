#include "clients/ocr_client.hpp"

#include "base/async.hpp"
#include "base/base64.hpp"
#include "base/digest.hpp"
#include "base/fair_semaphore.hpp"
#include "base/gather.hpp"
#include "base/log.hpp"
#include "base/py_json.hpp"
#include "base/utf8.hpp"
#include "engines/pdf_inspector/blank_page.hpp"
#include "engines/pdf_io/pdf_io.hpp"
#include "stores/caches/ocr_page_cache.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <algorithm>

namespace rag::clients {

namespace json = boost::json;

namespace {

constexpr unsigned _INVALID_KEY_STATUSES[] = {401, 403};  // NOLINT(bugprone-reserved-identifier): its documented name

//! One request was refused with 401 or 403: the key is dropped and the next one tried.
class InvalidKey : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! One request returned no usable text; a transient failure.
class EmptyResponse : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! The document already failed through another page: this page stops without a word.
class PageAbandoned : public std::runtime_error {
 public:
  PageAbandoned() : std::runtime_error("page abandoned") {}
};

//! One page copied out into a document of its own, and whether it shows nothing to read.
struct SplitPage {
  std::string pdf;
  bool blank = false;
};

//! A blank page (nothing drawn but its background) is never sent: the model answers nothing
//! for it, which would fail the document. A page that cannot be rendered here counts as not
//! blank, so that the service still reads it.
SplitPage split_page(const pdf_io::PageSplitter& pages, std::size_t position) {
  SplitPage page{pages.page_document(position), false};
  try {
    page.blank = pdf_inspector::is_blank_page(page.pdf);
  } catch (const pdf_inspector::EngineError& error) {
    log::larkspur().warn("OCR 第 {} 页无法判断是否空白,照常识别: {}", position + 1, error.what());
  }
  return page;
}

//! A JSON value as it reads inside a message: text as is, absent or null as "None".
std::string message_value(const json::value* value) {
  if (!value || value->is_null()) return "None";
  if (value->is_string()) return std::string(value->as_string());
  return pyjson::dumps(*value);
}

bool has_visible_text(std::string_view text) {
  for (char32_t cp : utf8::decode(text)) {
    if (!utf8::is_space(cp)) return true;
  }
  return false;
}

//! The content of the first choice, or EmptyResponse with the two clues to why it is empty.
std::string _extract_content(const json::value& answer) {
  static const json::object kEmptyChoice;
  const json::object& root = answer.as_object();
  const json::object* choice = &kEmptyChoice;
  if (const json::value* choices = root.if_contains("choices");
      choices && choices->is_array() && !choices->as_array().empty()) {
    choice = &choices->as_array().front().as_object();
  }
  std::string content;
  if (const json::value* message = choice->if_contains("message"); message && message->is_object()) {
    if (const json::value* value = message->as_object().if_contains("content"); value && !value->is_null()) {
      content = std::string(value->as_string());
    }
  }
  if (has_visible_text(content)) return content;
  const json::value* usage = root.if_contains("usage");
  const json::value* completion_tokens =
      usage && usage->is_object() ? usage->as_object().if_contains("completion_tokens") : nullptr;
  throw EmptyResponse(fmt::format("响应空内容(finish_reason={}, completion_tokens={})",
                                  message_value(choice->if_contains("finish_reason")),
                                  message_value(completion_tokens)));
}

//! The reason written into a retry event: the failure's text, or its kind when it has none.
std::string retry_reason(const std::string& text, const char* kind) { return text.empty() ? kind : text; }

json::object progress_record(std::size_t extracted_pages, std::size_t total_pages) {
  return json::object{{"extracted_pages", extracted_pages}, {"total_pages", total_pages}};
}

json::object retry_record(int page_no, int attempt, int page_retries, const std::string& reason,
                          std::size_t extracted_pages, std::size_t total_pages) {
  return json::object{{"page_no", page_no},
                      {"attempt", attempt},
                      {"page_retries", page_retries},
                      {"reason", reason},
                      {"extracted_pages", extracted_pages},
                      {"total_pages", total_pages}};
}

//! The request body, keys in the order the service documents them.
std::string request_body(const DeepSeekOcrSettings& settings, const std::string& page_base64) {
  json::object image_part{{"type", "image_url"},
                          {"image_url", json::object{{"url", "data:application/pdf;base64," + page_base64}}}};
  json::object text_part{{"type", "text"}, {"text", settings.prompt}};
  json::object message{{"role", "user"}, {"content", json::array{std::move(image_part), std::move(text_part)}}};
  json::object body;
  body["model"] = settings.model;
  body["max_tokens"] = settings.max_tokens;
  body["messages"] = json::array{std::move(message)};
  return pyjson::dumps(body);
}

}  // namespace

//! The pages of a file, and its content hash when pages are looked up in a cache.
struct OpenedFile {
  std::shared_ptr<const pdf_io::PageSplitter> pages;
  std::string file_hash;
};

//! What the page tasks of one parse_pdf call share.
struct DeepSeekOcrClient::CallState {
  CallState(OpenedFile file, std::size_t slots, EventHandler progress, EventHandler retry)
      : pages(std::move(file.pages)),
        file_hash(std::move(file.file_hash)),
        slots(slots),
        total_pages(pages->page_count()),
        on_progress(std::move(progress)),
        on_retry(std::move(retry)) {}
  std::shared_ptr<const pdf_io::PageSplitter> pages;  // a page is copied out once it has a slot
  std::string file_hash;                              // empty without a cache
  FairSemaphore slots;                                // this call's page slots, taken in page order
  std::size_t total_pages;
  std::size_t finished = 0;  // pages done so far
  std::size_t reused = 0;    // pages found in the cache
  bool failed = false;       // set by the first page failure; silences every other task
  EventHandler on_progress;
  EventHandler on_retry;
};

DeepSeekOcrClient::DeepSeekOcrClient(DeepSeekOcrSettings settings, http::HttpClientOptions http_options,
                                     std::shared_ptr<OcrPageCache> cache, metrics::ModelRequestMetrics metrics)
    : settings_(std::move(settings)),
      endpoint_(http::endpoint_url(settings_.base_url, "/chat/completions")),
      http_([&] {
        http_options.keep_alive = false;  // a new connection per page request
        return http::with_timeout(std::move(http_options), settings_.timeout);
      }()),
      metrics_(std::move(metrics)),
      cache_(std::move(cache)) {
  settings_.concurrency = std::max(1, settings_.concurrency);
  settings_.page_retries = std::max(0, settings_.page_retries);
  page_retry_ = RetryPolicy{
      .max_attempts = settings_.page_retries + 1, .base_backoff = settings_.retry_backoff, .max_jitter = 0.0};
  for (const auto& key : settings_.api_keys) {
    if (!key.empty()) keys_.push_back(key);
  }
}

boost::asio::awaitable<OcrDocument> DeepSeekOcrClient::parse_pdf(std::string file_path, EventHandler on_progress,
                                                                 EventHandler on_retry) {
  if (keys_.empty()) throw OcrError("OCR API Key 未配置", ErrorCode::kOcrNotConfigured);
  // Arguments of awaited calls are named locals throughout: GCC 12 destroys a temporary
  // argument of a coroutine call inside co_await twice.
  auto open = [file_path, hashed = cache_ != nullptr] {
    try {
      return OpenedFile{std::make_shared<const pdf_io::PageSplitter>(file_path),
                        hashed ? compute_file_hash(file_path) : std::string()};
    } catch (const pdf_io::ReadError& e) {
      throw OcrError(std::string("PDF 结构损坏,无法拆分页面:") + e.what(), ErrorCode::kOcrPageFailed);
    }
  };
  OpenedFile file = co_await run_blocking(std::move(open));
  if (file.pages->page_count() == 0) throw OcrError("PDF 无有效页面", ErrorCode::kOcrPageFailed);
  if (file.pages->page_count() > static_cast<std::size_t>(std::max(settings_.max_pages, 0)))
    throw OcrError(fmt::format("PDF 共 {} 页,超过 OCR 每次导入的页数上限 {} (ocr.max_pages)", file.pages->page_count(),
                               settings_.max_pages),
                   ErrorCode::kLimitExceeded);

  auto state = std::make_shared<CallState>(std::move(file), static_cast<std::size_t>(settings_.concurrency),
                                           std::move(on_progress), std::move(on_retry));
  // The page count is known before the first page comes back: said at once, so that a long
  // document shows "0/N" rather than nothing while its first pages are read.
  if (state->on_progress) {
    auto event = progress_record(0, state->total_pages);
    co_await state->on_progress(std::move(event));
  }
  std::vector<boost::asio::awaitable<std::string>> tasks;
  for (std::size_t position = 0; position < state->total_pages; ++position) tasks.push_back(page_task(state, position));
  std::vector<std::string> texts = co_await gather(std::move(tasks));
  if (state->reused > 0)
    log::larkspur().info("OCR 复用已识别的页面: {}/{} 页未再送识别", state->reused, state->total_pages);

  OcrDocument document;
  document.total_pages = static_cast<int>(texts.size());
  for (std::size_t position = 0; position < texts.size(); ++position) {
    document.content_list.push_back(
        ContentBlock{"text", texts[position], std::nullopt, static_cast<int>(position), std::nullopt});
    if (texts[position].empty()) continue;
    if (!document.markdown.empty()) document.markdown += "\n\n";
    document.markdown += texts[position];
  }
  co_return document;
}

boost::asio::awaitable<std::string> DeepSeekOcrClient::page_task(std::shared_ptr<CallState> call,
                                                                 std::size_t position) {
  // Failures leave the catch handler before they are rethrown: control flow out of a catch
  // handler inside a coroutine is fragile with GCC 12.
  std::exception_ptr failure;
  std::string text;
  try {
    auto slot = co_await call->slots.hold();
    if (call->failed) throw PageAbandoned();
    text = co_await read_page(call, position);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    call->failed = true;
    std::rethrow_exception(failure);
  }
  ++call->finished;
  if (!call->failed && call->on_progress) {
    auto event = progress_record(call->finished, call->total_pages);
    co_await call->on_progress(std::move(event));
  }
  co_return text;
}

boost::asio::awaitable<std::string> DeepSeekOcrClient::read_page(const std::shared_ptr<CallState>& call,
                                                                 std::size_t position) {
  const int page_no = static_cast<int>(position) + 1;
  const std::shared_ptr<OcrPageCache> cache = cache_;
  const OcrPageKey key{call->file_hash, page_no, settings_.model, settings_.prompt};
  if (cache) {
    auto lookup = [&] { return cache->find(key); };
    std::optional<std::string> stored = co_await run_blocking(std::move(lookup));
    if (stored) {
      ++call->reused;
      co_return std::move(*stored);
    }
  }
  // Only pages holding a slot are in memory, however many pages the document has. The worker
  // borrows the splitter: the call owns it, so its last owner lets it go on the event loop and
  // never on a worker thread after the caller has gone on (and perhaps ended the process).
  auto split = [pages = call->pages.get(), position] { return split_page(*pages, position); };
  const SplitPage page = co_await run_blocking(std::move(split));
  // A blank page adds no text but counts as finished, so that the page count still completes.
  if (page.blank) {
    log::larkspur().info("OCR 第 {} 页为空白页,不送识别", page_no);
    co_return std::string();
  }
  std::string text = co_await ocr_page(page.pdf, page_no, call);
  if (cache) {
    auto keep = [&] { cache->put(key, text); };
    co_await run_blocking(std::move(keep));
  }
  co_return text;
}

boost::asio::awaitable<std::string> DeepSeekOcrClient::ocr_page(const std::string& page_pdf, int page_no,
                                                                const std::shared_ptr<CallState>& call) {
  const std::string page_base64 = base64::encode(page_pdf);
  std::optional<std::string> last_transient;  // text of the last transient failure still counted
  for (int attempt = 0; attempt < page_retry_.max_attempts; ++attempt) {
    if (call->failed) throw PageAbandoned();
    const std::optional<std::string> key = next_key();
    if (!key) throw OcrError("OCR API Key 全部失效(401/403),请更换 key", ErrorCode::kOcrInvalidKey);
    std::string reason;
    bool refused = false;
    try {
      std::string text = co_await this->call(*key, page_base64);
      co_return text;
    } catch (const InvalidKey&) {
      refused = true;
    } catch (const EmptyResponse& error) {
      reason = retry_reason(error.what(), "EmptyResponse");
    } catch (const http::HttpStatusError& error) {
      reason = retry_reason(error.what(), "HttpStatusError");
    } catch (const http::HttpTimeoutError& error) {
      reason = retry_reason(error.what(), "TimeoutError");
    } catch (const http::HttpTransportError& error) {
      reason = retry_reason(error.what(), "TransportError");
    }
    if (refused) {
      kill_key(*key);
      last_transient.reset();
      continue;
    }
    last_transient = reason;
    if (page_retry_.is_last(attempt) || call->failed) continue;
    if (call->on_retry) {
      auto event =
          retry_record(page_no, attempt + 1, settings_.page_retries, reason, call->finished, call->total_pages);
      co_await call->on_retry(std::move(event));
    }
    metrics_.record_retry();
    co_await sleep_for(page_retry_.wait_after(attempt));
  }
  throw OcrError(fmt::format("OCR 第 {} 页解析失败(已重试 {} 次): {}", page_no, settings_.page_retries,
                             last_transient.value_or("全部尝试均被 401/403 拒绝")),
                 ErrorCode::kOcrPageFailed);
}

boost::asio::awaitable<std::string> DeepSeekOcrClient::call(const std::string& key, const std::string& page_base64) {
  auto request = metrics_.start_request();
  std::string body = request_body(settings_, page_base64);
  const http::HeaderList headers = http::bearer_header(key);
  auto response = co_await http_.post_json(endpoint_, std::move(body), headers);
  if (std::find(std::begin(_INVALID_KEY_STATUSES), std::end(_INVALID_KEY_STATUSES), response.status) !=
      std::end(_INVALID_KEY_STATUSES)) {
    throw InvalidKey(fmt::format("HTTP {}", response.status));
  }
  response.raise_for_status(endpoint_);
  std::string content = _extract_content(pyjson::loads(response.body));
  request.succeeded();
  co_return content;
}

std::optional<std::string> DeepSeekOcrClient::next_key() {
  if (keys_.empty()) return std::nullopt;
  const std::string key = keys_[rotation_ % keys_.size()];
  ++rotation_;
  return key;
}

void DeepSeekOcrClient::kill_key(const std::string& key) {
  auto found = std::find(keys_.begin(), keys_.end(), key);
  if (found == keys_.end()) return;
  keys_.erase(found);
  rotation_ = 0;
  log::larkspur().warn("OCR key 失效已剔除,剩余 {} 把", keys_.size());
}

}  // namespace rag::clients
