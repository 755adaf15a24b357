/*
 * Converts the configured limits, held as plain numbers in MB, KB and seconds, into the byte
 * counts and milliseconds the converter works with.
 */
#include "config/converter_config.hpp"

#include <cmath>
#include <cstdint>

namespace rag {
namespace {

// Widening comes before the shift: 4096 MB is 4294967296 bytes, which a 32-bit int cannot hold.
std::uint64_t mb(int value) { return static_cast<std::uint64_t>(value) << 20; }

}  // namespace

anydoc::SafetyLimits ConverterConfig::limits() const {
  anydoc::SafetyLimits out;
  out.max_document_bytes = mb(max_document_mb);
  out.max_decompressed_bytes = mb(max_decompressed_mb);
  out.max_zip_entries = static_cast<std::uint64_t>(max_zip_entries);
  out.max_xml_bytes = mb(max_part_mb);
  out.max_xml_depth = static_cast<std::uint32_t>(max_xml_depth);
  out.max_cells = static_cast<std::uint64_t>(max_cells);
  out.max_cell_memory_bytes = mb(max_cell_memory_mb);
  out.max_markdown_bytes = mb(max_markdown_mb);
  out.max_csv_line_bytes = static_cast<std::uint64_t>(max_csv_line_kb) << 10;
  out.max_csv_fields = static_cast<std::uint64_t>(max_csv_fields);
  // Fractions of a second survive: 1.5 becomes 1500 ms.
  out.time_budget = std::chrono::milliseconds(std::llround(timeout * 1000));
  return out;
}

}  // namespace rag
