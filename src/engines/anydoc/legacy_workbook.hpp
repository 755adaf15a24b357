// Cells of legacy Excel workbooks (.xls, BIFF8): shared strings, labels, numbers, formulas' results.
#pragma once

#include <string>

#include "engines/anydoc/compound_file.hpp"
#include "engines/anydoc/safety_limits.hpp"

namespace rag::anydoc {

//! Markdown of a BIFF8 workbook stream, one table per worksheet; throws encrypted when it has a password.
std::string read_legacy_workbook(std::string_view workbook_stream, ConversionBudget& budget);

}  // namespace rag::anydoc
