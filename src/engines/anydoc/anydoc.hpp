// The in-process document converter: office, OpenDocument, RTF, EPUB and CSV bytes → Markdown.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engines/anydoc/conversion_error.hpp"
#include "engines/anydoc/safety_limits.hpp"

namespace rag::anydoc {

//! Converts a whole document to Markdown. The format is detected from the bytes; a format name of
//! "csv" (any case) reads the bytes as CSV instead. Throws ConversionError and nothing else.
std::string convert_document(std::string_view bytes, std::optional<std::string_view> format = std::nullopt,
                             const SafetyLimits& limits = SafetyLimits{});

}  // namespace rag::anydoc
