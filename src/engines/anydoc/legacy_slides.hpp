// Text of legacy PowerPoint files (.ppt, .pps, .pot): slide text atoms in slide order.
#pragma once

#include <string>

#include "engines/anydoc/safety_limits.hpp"

namespace rag::anydoc {

//! Markdown of a "PowerPoint Document" stream; throws encrypted for password-protected files.
std::string read_legacy_slides(std::string_view document_stream, ConversionBudget& budget);

}  // namespace rag::anydoc
