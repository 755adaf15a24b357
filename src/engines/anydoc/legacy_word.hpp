// Text of legacy Word documents (.doc): the piece table of the main story.
#pragma once

#include <string>

#include "engines/anydoc/compound_file.hpp"
#include "engines/anydoc/safety_limits.hpp"

namespace rag::anydoc {

//! Markdown of a .doc compound file; throws encrypted for password-protected documents.
std::string read_legacy_word(const CompoundFile& file, ConversionBudget& budget);

}  // namespace rag::anydoc
