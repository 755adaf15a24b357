// Bounds on the work one conversion may do, and the running account kept against them.
#pragma once

#include <chrono>
#include <cstdint>

namespace rag::anydoc {

//! Limits that keep hostile documents (zip bombs, deep XML, huge grids) from exhausting the process.
struct SafetyLimits {
  std::uint64_t max_decompressed_bytes = 512ull << 20;  //!< total bytes inflated from a package
  std::uint64_t max_zip_entries = 20000;                //!< entries in one zip package
  std::uint64_t max_xml_bytes = 128ull << 20;           //!< size of one XML part
  std::uint32_t max_xml_depth = 256;                    //!< element nesting of one XML part
  std::uint64_t max_cells = 4000000;                    //!< spreadsheet cells materialised
  std::uint64_t max_markdown_bytes = 256ull << 20;      //!< size of the produced Markdown
  std::chrono::milliseconds time_budget{60000};         //!< wall time for one document
};

//! The account of one conversion; every charge that crosses a limit throws the safety-limits kind.
class ConversionBudget {
 public:
  explicit ConversionBudget(const SafetyLimits& limits);
  const SafetyLimits& limits() const { return limits_; }

  //! Counts bytes inflated from a package.
  void charge_decompressed(std::uint64_t bytes);
  //! Counts spreadsheet cells (or repeated empty cells) materialised.
  void charge_cells(std::uint64_t cells);
  //! Counts bytes of Markdown produced.
  void charge_output(std::uint64_t bytes);
  //! Throws once the time budget is spent.
  void check_time() const;

 private:
  SafetyLimits limits_;
  std::chrono::steady_clock::time_point deadline_;
  std::uint64_t decompressed_ = 0;
  std::uint64_t cells_ = 0;
  std::uint64_t output_ = 0;
};

}  // namespace rag::anydoc
