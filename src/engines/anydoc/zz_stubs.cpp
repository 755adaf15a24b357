/*
 * Refuses binary sheet packages outright, raising an unsupported failure without reading them.
 */
#include "engines/anydoc/format_readers.hpp"
#include "engines/anydoc/conversion_error.hpp"
namespace rag::anydoc {
std::string read_binary_sheet_package(OpcPackage&, const std::string&) { throw ConversionError(FailureKind::unsupported, "x"); }
}
