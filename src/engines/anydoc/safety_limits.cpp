/*
 * Keeps running totals of the work of one conversion and throws a safety_limits error when one
 * passes its limit. The charge methods add to totals that never go down, so they measure the whole
 * conversion. Time is compared only when check_time is called, so long loops must call it
 * themselves.
 */
#include "engines/anydoc/safety_limits.hpp"

#include <string>

#include "engines/anydoc/conversion_error.hpp"

namespace rag::anydoc {
namespace {

void charge(std::uint64_t& total, std::uint64_t amount, std::uint64_t limit, const char* what) {
  total += amount;
  // Reaching the limit exactly is still allowed.
  if (total > limit) exceeded(what, limit);
}

}  // namespace

void exceeded(const std::string& what, std::uint64_t limit) {
  throw ConversionError(FailureKind::safety_limits,
                        "document exceeds the limit on " + what + " (" + std::to_string(limit) + ")");
}

// The clock starts at construction, so the budget should be created just before the work begins.
ConversionBudget::ConversionBudget(const SafetyLimits& limits)
    : limits_(limits), deadline_(std::chrono::steady_clock::now() + limits.time_budget) {}

void ConversionBudget::charge_decompressed(std::uint64_t bytes) {
  charge(decompressed_, bytes, limits_.max_decompressed_bytes, "decompressed bytes");
}

void ConversionBudget::charge_cells(std::uint64_t cells, std::uint64_t text_bytes) {
  charge(cells_, cells, limits_.max_cells, "spreadsheet cells");
  // With 64 bytes of bookkeeping each, 1000 cells holding 5000 bytes of text cost 69000.
  charge(cell_memory_, cells * kCellBookkeepingBytes + text_bytes, limits_.max_cell_memory_bytes, "cell memory bytes");
}

void ConversionBudget::charge_output(std::uint64_t bytes) {
  charge(output_, bytes, limits_.max_markdown_bytes, "output size");
}

void ConversionBudget::check_time() const {
  if (std::chrono::steady_clock::now() > deadline_)
    exceeded("conversion time in milliseconds", static_cast<std::uint64_t>(limits_.time_budget.count()));
}

}  // namespace rag::anydoc
