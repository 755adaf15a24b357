// The document converter's limits as the configuration gives them: sizes in MB (a CSV record in
// KB), counts, and seconds.
#pragma once

#include "engines/anydoc/safety_limits.hpp"

namespace rag {

//! Each limit that bounds the memory or time of one attachment's conversion; the defaults are the
//! converter's own.
struct ConverterConfig {
  static constexpr anydoc::SafetyLimits kBuiltIn{};

  int max_document_mb = static_cast<int>(kBuiltIn.max_document_bytes >> 20);          //!< the document, held whole
  int max_decompressed_mb = static_cast<int>(kBuiltIn.max_decompressed_bytes >> 20);  //!< inflated from one package
  int max_zip_entries = static_cast<int>(kBuiltIn.max_zip_entries);                   //!< entries of one package
  int max_part_mb = static_cast<int>(kBuiltIn.max_xml_bytes >> 20);                   //!< one part, while inflated
  int max_xml_depth = static_cast<int>(kBuiltIn.max_xml_depth);                       //!< nesting of one XML part
  int max_cells = static_cast<int>(kBuiltIn.max_cells);                               //!< spreadsheet cells held
  int max_cell_memory_mb = static_cast<int>(kBuiltIn.max_cell_memory_bytes >> 20);    //!< memory of the cells held
  int max_markdown_mb = static_cast<int>(kBuiltIn.max_markdown_bytes >> 20);          //!< the Markdown produced
  int max_csv_line_kb = static_cast<int>(kBuiltIn.max_csv_line_bytes >> 10);          //!< one CSV record
  int max_csv_fields = static_cast<int>(kBuiltIn.max_csv_fields);                     //!< fields of one CSV record
  double timeout = static_cast<double>(kBuiltIn.time_budget.count()) / 1000;          //!< seconds for one document

  //! The limits in the converter's own units.
  anydoc::SafetyLimits limits() const;
};

}  // namespace rag
