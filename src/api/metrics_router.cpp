/*
 * Serves GET /metrics by gathering a fresh snapshot for each request and letting the
 * ServiceMetrics object render it as text. The handler first reads the import figures from the
 * orchestrator, then awaits the store counts through run_blocking, and only then renders. Nothing
 * is kept here between scrapes, so a figure is as old as the request that asked for it.
 */
#include "api/metrics_router.hpp"

#include "api/route_components.hpp"
#include "base/async.hpp"
#include "ingestion/orchestrator/pipeline_orchestrator.hpp"
#include "metrics/service_metrics.hpp"
#include "stores/keyword/keyword_index.hpp"
#include "stores/metadata/sqlite_store.hpp"

namespace rag::api {

using boost::asio::awaitable;
using http::Request;
using http::Response;

namespace {

//! The stores' counts; a store that is not given counts nothing.
metrics::LibraryState library_state(const std::shared_ptr<SQLiteStore>& sqlite,
                                    const std::shared_ptr<KeywordIndex>& bm25) {
  metrics::LibraryState library;
  if (sqlite) {
    PaperCounts papers = sqlite->count_papers();
    // Only by_status is moved from, so reading papers.trashed afterwards is still valid.
    library.papers_by_status = std::move(papers.by_status);
    library.trashed_papers = papers.trashed;
  }
  if (bm25) library.chunks = static_cast<std::int64_t>(bm25->count());
  return library;
}

// The components come by value so that the coroutine frame owns the shared pointers across the
// co_await.
awaitable<Response> get_metrics(MetricsComponents c, Request&) {
  const auto metrics = required(c.metrics, "rag_metrics is not available");
  metrics::ScrapeState state;
  // The import limit belongs to the event loop, which runs this handler.
  if (const auto& orchestrator = c.orchestrator)
    state.imports = {orchestrator->imports_running(), orchestrator->imports_waiting(), orchestrator->import_limit()};
  // The closure holds its own copies of the two pointers, which keeps the stores alive while they
  // count; a null one is passed on and dealt with in library_state.
  auto count = [sqlite = c.sqlite, bm25 = c.bm25] { return library_state(sqlite, bm25); };
  state.library = co_await run_blocking(std::move(count));
  Response response;
  response.body = metrics->render(state);
  response.set_header("Content-Type", metrics::kExpositionContentType);
  co_return response;
}

}  // namespace

void add_metrics_routes(http::Router& router, const MetricsComponents& components) {
  http::Route& route = router.get("/metrics", with_components(components, get_metrics));
  route.name = "get_metrics";
  route.doc = {.summary = "Metrics",
               .description =
                   "The service's metrics in the Prometheus text exposition format: requests, imports, "
                   "searches, model requests and the library's counts.",
               .answers = {{200, "The metrics", "text/plain", boost::json::object{{"type", "string"}}},
                           http::internal_error_answer()}};
}

}  // namespace rag::api
