// Bounds on the work one conversion may do, and the running account kept against them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace rag::anydoc {

//! Limits that keep hostile documents (zip bombs, deep XML, huge grids) from exhausting the process.
struct SafetyLimits {
  std::uint64_t max_document_bytes = 64ull << 20;       //!< the document itself, held whole while it converts
  std::uint64_t max_decompressed_bytes = 512ull << 20;  //!< total bytes inflated from a package
  std::uint64_t max_zip_entries = 20000;                //!< entries in one zip package
  //! Size of one part, checked while it is inflated. A part parsed whole takes about nine times
  //! its size in memory, so this bounds the memory of a conversion more than any other limit;
  //! sheets and shared strings are read as they are inflated instead.
  std::uint64_t max_xml_bytes = 16ull << 20;
  std::uint32_t max_xml_depth = 256;                  //!< element nesting of one XML part
  std::uint64_t max_cells = 4000000;                  //!< spreadsheet cells materialised
  std::uint64_t max_cell_memory_bytes = 64ull << 20;  //!< memory of the cells held, text and bookkeeping
  std::uint64_t max_markdown_bytes = 32ull << 20;     //!< size of the produced Markdown
  std::uint64_t max_csv_line_bytes = 1ull << 20;      //!< one CSV record (quoted line breaks included)
  std::uint64_t max_csv_fields = 16384;               //!< fields of one CSV record
  std::chrono::milliseconds time_budget{60000};       //!< wall time for one document
};

//! What one held cell costs besides its text: the string and the container entry holding it.
inline constexpr std::uint64_t kCellBookkeepingBytes = 64;

//! Throws the safety-limits kind, naming the limit crossed and its value.
[[noreturn]] void exceeded(const std::string& what, std::uint64_t limit);

//! The account of one conversion; every charge that crosses a limit throws the safety-limits kind.
class ConversionBudget {
 public:
  explicit ConversionBudget(const SafetyLimits& limits);
  const SafetyLimits& limits() const { return limits_; }

  //! Counts bytes inflated from a package.
  void charge_decompressed(std::uint64_t bytes);
  //! Counts spreadsheet cells (or repeated empty cells) materialised, with the bytes of their
  //! text, against the cell count and the cells' memory.
  void charge_cells(std::uint64_t cells, std::uint64_t text_bytes = 0);
  //! Counts bytes of Markdown produced.
  void charge_output(std::uint64_t bytes);
  //! Throws once the time budget is spent.
  void check_time() const;

 private:
  SafetyLimits limits_;
  std::chrono::steady_clock::time_point deadline_;
  std::uint64_t decompressed_ = 0;
  std::uint64_t cells_ = 0;
  std::uint64_t cell_memory_ = 0;
  std::uint64_t output_ = 0;
};

}  // namespace rag::anydoc
