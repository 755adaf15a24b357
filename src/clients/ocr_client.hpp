// DeepSeekOcrClient turns a PDF into Markdown through a hosted OCR model behind an
// OpenAI-compatible chat-completions API: each page is copied into a one-page document when its
// turn comes and sent as its own request (at most `concurrency` per document at once), with
// per-page retries and a rotation over API keys shared by every document; a refused key is dropped.
// Page retries take their attempt count and waits from a RetryPolicy without jitter, in a loop of
// their own: a refused key moves on to the next key at once (the attempt counts, without wait or
// retry event), and only transient failures are retried.
// A blank page is not sent: it counts as read, with an empty text. With a page store, each page
// read is stored as soon as it succeeds, and a page found there is not sent again.
#pragma once

#include "clients/ocr_error.hpp"
#include "clients/retry_policy.hpp"
#include "http/http_client.hpp"
#include "metrics/model_request_metrics.hpp"
#include "pipeline_types/content_block.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rag {
class OcrPageCache;
}

namespace rag::clients {

//! The text part of each request: the image marker, a line feed, then the instruction.
inline constexpr const char* DEFAULT_PROMPT = "<image>\nConvert the document to markdown.";

struct DeepSeekOcrSettings {
  std::vector<std::string> api_keys;  //!< empty strings are dropped
  std::string base_url;               //!< every trailing "/" removed
  std::string model = "deepseek-ai/DeepSeek-OCR";
  int concurrency = 4;         //!< page requests in flight per document; below 1 counts as 1
  double timeout = 120.0;      //!< seconds for each phase of one request
  int page_retries = 2;        //!< retries after a transient failure (page_retries + 1 attempts)
  double retry_backoff = 1.0;  //!< seconds; the wait before retry a is retry_backoff × 2^a
  std::string prompt = DEFAULT_PROMPT;
  int max_tokens = 7000;
  int max_pages = 300;  //!< a document of more pages is refused before any page is sent
};

//! The parse product of the OCR channel.
struct OcrDocument {
  std::string markdown;      //!< the non-empty page texts in page order joined by "\n\n"
  ContentList content_list;  //!< one "text" block per page, page_idx from 0; empty for a blank page
  int total_pages = 0;
};

class DeepSeekOcrClient {
 public:
  //! Receives a progress or retry record; may suspend.
  using EventHandler = std::function<boost::asio::awaitable<void>(boost::json::object)>;

  //! With a cache, pages are looked up there (by the file's content hash, page number, model and
  //! prompt) before they are sent, and every page the service reads is stored there.
  explicit DeepSeekOcrClient(DeepSeekOcrSettings settings, http::HttpClientOptions http_options = {},
                             std::shared_ptr<OcrPageCache> cache = nullptr, metrics::ModelRequestMetrics metrics = {});

  //! Whether a live key is left.
  bool available() const { return !keys_.empty(); }

  //! Reads every page through the OCR service, except blank pages, which read as empty texts.
  //! on_progress gets {extracted_pages, total_pages} after each finished page, blank or not;
  //! on_retry gets {page_no, attempt, page_retries, reason, extracted_pages, total_pages} before
  //! each retry of a page. Throws OcrError, or the reader's or decoder's failure unchanged.
  boost::asio::awaitable<OcrDocument> parse_pdf(std::string file_path, EventHandler on_progress = {},
                                                EventHandler on_retry = {});

 private:
  struct CallState;

  boost::asio::awaitable<std::string> page_task(std::shared_ptr<CallState> call, std::size_t position);
  //! The page's text: from the cache, or from the service (then stored in the cache).
  boost::asio::awaitable<std::string> read_page(const std::shared_ptr<CallState>& call, std::size_t position);
  boost::asio::awaitable<std::string> ocr_page(const std::string& page_pdf, int page_no,
                                               const std::shared_ptr<CallState>& call);
  boost::asio::awaitable<std::string> call(const std::string& key, const std::string& page_base64);
  //! The next key of the rotation, none when every key has been dropped. One step on the loop.
  std::optional<std::string> next_key();
  //! Drops a refused key and restarts the rotation. One step on the loop.
  void kill_key(const std::string& key);

  DeepSeekOcrSettings settings_;
  RetryPolicy page_retry_;  // page_retries + 1 attempts, retry_backoff × 2^attempt between them
  std::string endpoint_;
  http::HttpClient http_;  // a new connection per request
  metrics::ModelRequestMetrics metrics_;
  std::vector<std::string> keys_;        // live keys, shrinking as keys are refused
  std::size_t rotation_ = 0;             // grows by one per key taken, reset when a key is dropped
  std::shared_ptr<OcrPageCache> cache_;  // null: every page is sent
};

}  // namespace rag::clients
