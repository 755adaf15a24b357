// GET /metrics: the service's metrics in the Prometheus text exposition format 0.0.4, served
// by the service's own server beside /health. The library size and the import limit are read
// at each scrape from the stores and the orchestrator.
#pragma once

#include "http/router.hpp"

#include <memory>

namespace rag {
class KeywordIndex;
class PipelineOrchestrator;
class SQLiteStore;
namespace metrics {
class ServiceMetrics;
}
}  // namespace rag

namespace rag::api {

//! What a scrape reads; only the metrics are needed, the rest is reported when given.
struct MetricsComponents {
  std::shared_ptr<metrics::ServiceMetrics> metrics;    //!< a scrape answers 500 without it
  std::shared_ptr<PipelineOrchestrator> orchestrator;  //!< the import limit's gauges
  std::shared_ptr<SQLiteStore> sqlite;                 //!< the paper counts
  std::shared_ptr<KeywordIndex> bm25;                  //!< the chunk count
};

//! Registers GET /metrics.
void add_metrics_routes(http::Router& router, const MetricsComponents& components);

}  // namespace rag::api
