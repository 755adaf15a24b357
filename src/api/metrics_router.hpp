// GET /metrics: the service's metrics in the Prometheus text exposition format 0.0.4, served
// by the service's own server beside /health. The library size and the import limit are read
// at each scrape from the stores and the orchestrator.
#pragma once

#include "http/router.hpp"

namespace rag::api {

//! Registers GET /metrics.
void add_metrics_routes(http::Router& router);

}  // namespace rag::api
