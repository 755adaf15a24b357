// What the import orchestrator records: runs started by kind and ended by outcome and error
// code, automatic retries, the duration of each completed stage and the pages each parse
// channel read. A default-made recorder records nothing, for orchestrators made outside the
// service.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace prometheus {
class Counter;
class Histogram;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

namespace rag::metrics {

enum class ImportKind { kImport, kReprocess, kResume };
enum class ImportOutcome { kCompleted, kFailed, kCancelled, kSuperseded, kDeleted };
enum class PageChannel { kLocal, kOcr };

//! The label value of each kind, outcome and channel.
std::string_view label_of(ImportKind kind);
std::string_view label_of(ImportOutcome outcome);
std::string_view label_of(PageChannel channel);

//! The code label of a run that ended without an error code.
inline constexpr std::string_view kNoErrorCode = "none";

//! The families an ImportMetrics records into; every member lives in the registry.
struct ImportSeries {
  std::array<prometheus::Counter*, 3> started{};  //!< by ImportKind
  prometheus::Family<prometheus::Counter>* finished = nullptr;
  prometheus::Counter* retries = nullptr;
  prometheus::Family<prometheus::Histogram>* stage_durations = nullptr;
  std::vector<double> stage_buckets;
  std::array<prometheus::Counter*, 2> pages{};  //!< by PageChannel
};

class ImportMetrics {
 public:
  ImportMetrics() = default;
  //! Records into the series of a registry that the recorder keeps alive.
  ImportMetrics(std::shared_ptr<const prometheus::Registry> registry, ImportSeries series);

  void record_started(ImportKind kind) const;
  //! A run ended; code is its last failure's error code (none for a run without one).
  void record_finished(ImportOutcome outcome, const std::optional<std::string>& code) const;
  //! A failed run starts again from its failed stage.
  void record_retry() const;
  //! A stage ran to its end in `seconds`.
  void record_stage(std::string_view stage, double seconds) const;
  //! The parse stage read `pages` pages through the channel.
  void record_pages(PageChannel channel, int pages) const;

 private:
  std::shared_ptr<const prometheus::Registry> registry_;  //!< owns the series below
  ImportSeries series_;
};

}  // namespace rag::metrics
