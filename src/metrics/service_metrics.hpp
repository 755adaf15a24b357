// ServiceMetrics: the service's metrics component. One registry holds every family the
// service exposes; components record through the small recorders it hands out (imports,
// searches, model service requests, caches), and GET /metrics renders the registry in the
// text exposition format 0.0.4 after setting the figures read at scrape time.
#pragma once

#include "metrics/cache_metrics.hpp"
#include "metrics/import_metrics.hpp"
#include "metrics/model_request_metrics.hpp"
#include "metrics/search_metrics.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace prometheus {
class Gauge;
}

namespace rag::metrics {

//! The content type of the exposition.
inline constexpr const char* kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

//! What the stores hold at scrape time.
struct LibraryState {
  std::map<std::string, std::int64_t> papers_by_status;  //!< papers outside the trash
  std::int64_t trashed_papers = 0;
  std::int64_t chunks = 0;  //!< searchable chunks (keyword index entries)
};

//! The import limit at scrape time.
struct ImportQueueState {
  std::size_t running = 0;  //!< runs holding a permit
  std::size_t waiting = 0;  //!< runs waiting for one
  std::size_t limit = 0;
};

//! Figures read at scrape time from components the metrics do not own.
struct ScrapeState {
  LibraryState library;
  ImportQueueState imports;
};

class ServiceMetrics {
 public:
  //! Registers every family; the process start time is read here, once.
  ServiceMetrics();
  ServiceMetrics(const ServiceMetrics&) = delete;
  ServiceMetrics& operator=(const ServiceMetrics&) = delete;

  ImportMetrics imports() const { return imports_; }
  SearchMetrics searches() const { return searches_; }
  ModelRequestMetrics model_requests(ModelService service) const {
    return model_requests_[static_cast<std::size_t>(service)];
  }
  CacheMetrics cache(CacheName cache) const { return caches_[static_cast<std::size_t>(cache)]; }

  //! The exposition of every family, with the scrape-time gauges set from state and from
  //! /proc/self. One caller at a time (the event loop).
  std::string render(const ScrapeState& state);

 private:
  void set_library(const LibraryState& library);
  void set_process();

  std::shared_ptr<prometheus::Registry> registry_;  //!< owns every family and series below
  ImportMetrics imports_;
  SearchMetrics searches_;
  std::array<ModelRequestMetrics, 3> model_requests_;  //!< by ModelService
  std::array<CacheMetrics, 2> caches_;                 //!< by CacheName
  prometheus::Family<prometheus::Gauge>* papers_ = nullptr;
  std::map<std::string, prometheus::Gauge*> papers_by_status_;  //!< every status exposed so far
  prometheus::Gauge* trashed_papers_ = nullptr;
  prometheus::Gauge* chunks_ = nullptr;
  prometheus::Gauge* imports_running_ = nullptr;
  prometheus::Gauge* imports_waiting_ = nullptr;
  prometheus::Gauge* import_limit_ = nullptr;
  prometheus::Gauge* resident_memory_ = nullptr;
  prometheus::Gauge* open_fds_ = nullptr;
  prometheus::Gauge* max_fds_ = nullptr;
};

}  // namespace rag::metrics
