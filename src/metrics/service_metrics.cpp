/*
 * Builds a registry of metric families, hands out recorders that point into it, and writes its
 * contents as text for a scrape. The constructor creates the series whose label values are fixed,
 * so they are exposed before their first event; paper statuses get theirs when a scrape first
 * reports them. Counters and histograms change as the recorders are used, while the library,
 * import limit and process gauges are set by render just before it collects. Raw pointers to
 * families and series stay valid because each recorder shares ownership of the registry.
 */
#include "metrics/service_metrics.hpp"

#include "metrics/process_stats.hpp"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <sstream>

namespace rag::metrics {

namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;
using prometheus::Registry;

// Bucket bounds in seconds: a stage runs from milliseconds (clean) to half an hour (OCR of a
// thesis); one model request from a few milliseconds (local models) to minutes (an OCR page);
// a search from a millisecond to seconds (an embedding service that hesitates).
const Histogram::BucketBoundaries kStageBuckets = {0.01, 0.05, 0.1, 0.25, 0.5, 1,   2.5, 5,
                                                   10,   30,   60,  120,  300, 600, 1800};
// Bounds must rise strictly. A request that takes longer than 120 seconds falls in the implicit
// +Inf bucket, so the histogram still counts it but no longer tells how long it took.
const Histogram::BucketBoundaries kModelRequestBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                          1,     2.5,  5,     10,   30,  60,   120};
const Histogram::BucketBoundaries kSearchBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                    0.25,  0.5,    1,     2.5,  5,     10};

// The registry owns the family; the reference is good for as long as the registry lives, which is
// why callers may keep its address.
Family<Counter>& counter_family(Registry& registry, const std::string& name, const std::string& help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(registry);
}

Family<Gauge>& gauge_family(Registry& registry, const std::string& name, const std::string& help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(registry);
}

Family<Histogram>& histogram_family(Registry& registry, const std::string& name, const std::string& help) {
  return prometheus::BuildHistogram().Name(name).Help(help).Register(registry);
}

// Adding an empty label set creates the family's one unlabelled series at once, so the metric is
// exposed from the start.
Gauge& single_gauge(Registry& registry, const std::string& name, const std::string& help) {
  return gauge_family(registry, name, help).Add({});
}

Counter& single_counter(Registry& registry, const std::string& name, const std::string& help) {
  return counter_family(registry, name, help).Add({});
}

// An unknown value leaves the gauge alone: it keeps its last reading, or 0 if it was never set.
void set_if_known(Gauge* gauge, const std::optional<double>& value) {
  if (value) gauge->Set(*value);
}

// Kinds and channels are fixed sets, so their counters are created here. Finished runs and stage
// durations are passed on as whole families, still without series, because their label values are
// not known at this point.
ImportSeries import_series(Registry& registry) {
  ImportSeries s;
  auto& started = counter_family(registry, "rag_imports_started_total", "Import runs started, by kind.");
  // The enum value is the array index, so a new kind must be added to this list as well, or its
  // slot gets no counter.
  for (ImportKind kind : {ImportKind::kImport, ImportKind::kReprocess, ImportKind::kResume})
    s.started[static_cast<std::size_t>(kind)] = &started.Add({{"kind", std::string(label_of(kind))}});
  s.finished = &counter_family(registry, "rag_imports_finished_total",
                               "Import runs ended, by outcome and the error code of the last failure.");
  s.retries = &single_counter(registry, "rag_import_retries_total",
                              "Automatic retries of a failed import from its failed stage.");
  s.stage_durations = &histogram_family(registry, "rag_import_stage_duration_seconds",
                                        "Duration of each import stage that ran to its end, by stage.");
  // The library takes bucket bounds when a series is added, not when the family is registered, so
  // they have to travel with the family.
  s.stage_buckets = kStageBuckets;
  auto& pages = counter_family(registry, "rag_pages_parsed_total", "PDF pages read by the parse stage, by channel.");
  for (PageChannel channel : {PageChannel::kLocal, PageChannel::kOcr})
    s.pages[static_cast<std::size_t>(channel)] = &pages.Add({{"channel", std::string(label_of(channel))}});
  return s;
}

}  // namespace

ServiceMetrics::ServiceMetrics() : registry_(std::make_shared<Registry>()) {
  Registry& r = *registry_;
  imports_ = ImportMetrics(registry_, import_series(r));

  auto& searches = single_counter(r, "rag_searches_total", "Searches, answered or failed.");
  auto& search_failures = single_counter(r, "rag_search_failures_total", "Searches that failed.");
  auto& search_durations =
      histogram_family(r, "rag_search_duration_seconds", "Duration of each search.").Add({}, kSearchBuckets);
  auto& degraded =
      single_counter(r, "rag_searches_degraded_total",
                     "Searches answered by the keyword channel alone because the embedding service failed.");
  // The order follows CallSeries: calls, failures, durations. The first two have the same type, so
  // swapping them would compile and exchange the totals.
  searches_ = SearchMetrics(registry_, CallSeries{&searches, &search_failures, &search_durations}, &degraded);

  auto& requests =
      counter_family(r, "rag_model_requests_total", "Requests sent to an outside model service, by service.");
  auto& request_failures =
      counter_family(r, "rag_model_request_failures_total", "Model service requests that failed, by service.");
  auto& request_retries = counter_family(r, "rag_model_request_retries_total",
                                         "Model service requests retried after a failure, by service.");
  auto& request_durations =
      histogram_family(r, "rag_model_request_duration_seconds",
                       "Duration of each model service request, failed ones included, by service.");
  // One label set is used in four families, so a service's requests, failures, durations and
  // retries can be matched by label. The enum value picks the slot: kRerank is 2, the last slot of
  // the three, and model_requests() reads it back by the same cast. A further service needs an
  // entry here and a larger array.
  for (ModelService service : {ModelService::kEmbedding, ModelService::kOcr, ModelService::kRerank}) {
    const prometheus::Labels labels{{"service", std::string(label_of(service))}};
    model_requests_[static_cast<std::size_t>(service)] =
        ModelRequestMetrics(registry_,
                            CallSeries{&requests.Add(labels), &request_failures.Add(labels),
                                       &request_durations.Add(labels, kModelRequestBuckets)},
                            &request_retries.Add(labels));
  }

  auto& hits =
      counter_family(r, "rag_cache_hits_total", "Lookups answered by a stored result (nothing sent), by cache.");
  auto& misses = counter_family(r, "rag_cache_misses_total", "Lookups that found no stored result, by cache.");
  // Slots are picked by enum value here too, so the values of CacheName must stay below the
  // array's size of 2.
  for (CacheName cache : {CacheName::kOcrPage, CacheName::kEmbedding}) {
    const prometheus::Labels labels{{"cache", std::string(label_of(cache))}};
    caches_[static_cast<std::size_t>(cache)] = CacheMetrics(registry_, &hits.Add(labels), &misses.Add(labels));
  }

  // Kept as a family because statuses arrive as plain strings; set_library adds a series for each
  // one it meets.
  papers_ = &gauge_family(r, "rag_library_papers", "Papers outside the trash, by status.");
  trashed_papers_ = &single_gauge(r, "rag_library_trashed_papers", "Papers in the trash.");
  chunks_ = &single_gauge(r, "rag_library_chunks", "Searchable chunks in the library.");
  imports_running_ = &single_gauge(r, "rag_imports_running", "Import runs holding a permit of the import limit.");
  imports_waiting_ = &single_gauge(r, "rag_imports_waiting", "Import runs waiting for a permit of the import limit.");
  import_limit_ = &single_gauge(r, "rag_import_limit", "Import runs allowed at once.");

  resident_memory_ = &single_gauge(r, "process_resident_memory_bytes", "Resident memory size in bytes.");
  open_fds_ = &single_gauge(r, "process_open_fds", "Number of open file descriptors.");
  max_fds_ = &single_gauge(r, "process_max_fds", "Maximum number of open file descriptors.");
  // The start time does not change while the process runs, so it is set once and no pointer to the
  // gauge is kept.
  set_if_known(&single_gauge(r, "process_start_time_seconds", "Start time of the process since unix epoch in seconds."),
               read_process_start_time());
}

// Writes the library's counts into the gauges. papers_by_status_ remembers each status seen, which
// lets the first pass reach those missing from the new state: after {a: 5, b: 1}, a state of {a:
// 6} leaves a at 6 and b at 0.
void ServiceMetrics::set_library(const LibraryState& library) {
  // A status no paper has any more reads 0 rather than its last count.
  for (auto& [status, gauge] : papers_by_status_) gauge->Set(0);
  for (const auto& [status, count] : library.papers_by_status) {
    // One lookup either finds the gauge or inserts a null placeholder, which must be filled before
    // the Set below uses it.
    auto [it, added] = papers_by_status_.try_emplace(status, nullptr);
    if (added) it->second = &papers_->Add({{"status", status}});
    it->second->Set(static_cast<double>(count));
  }
  trashed_papers_->Set(static_cast<double>(library.trashed_papers));
  chunks_->Set(static_cast<double>(library.chunks));
}

void ServiceMetrics::set_process() {
  const ProcessStats stats = read_process_stats();
  set_if_known(resident_memory_, stats.resident_memory_bytes);
  set_if_known(open_fds_, stats.open_fds);
  set_if_known(max_fds_, stats.max_fds);
}

// Every gauge has to be set before Collect, which takes a snapshot of the values; a later Set
// would show only in the next scrape. The status map is changed without a lock and gauges pass
// through 0 on the way, so overlapping calls could corrupt the map or expose a false 0.
std::string ServiceMetrics::render(const ScrapeState& state) {
  set_library(state.library);
  imports_running_->Set(static_cast<double>(state.imports.running));
  imports_waiting_->Set(static_cast<double>(state.imports.waiting));
  import_limit_->Set(static_cast<double>(state.imports.limit));
  set_process();
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, registry_->Collect());
  return out.str();
}

}  // namespace rag::metrics
