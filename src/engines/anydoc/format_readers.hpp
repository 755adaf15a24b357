// The readers of each document family; each turns a whole document into Markdown or throws ConversionError.
#pragma once

#include <string>
#include <string_view>

#include "engines/anydoc/opc_package.hpp"
#include "engines/anydoc/safety_limits.hpp"
#include "engines/anydoc/zip_package.hpp"

namespace rag::anydoc {

//! OOXML word-processing document (.docx, .docm) whose main part is given.
std::string read_word_package(OpcPackage& package, const std::string& main_part);
//! OOXML workbook (.xlsx, .xlsm): one table per sheet.
std::string read_sheet_package(OpcPackage& package, const std::string& main_part);
//! Binary workbook inside OOXML (.xlsb).
std::string read_binary_sheet_package(OpcPackage& package, const std::string& main_part);
//! OOXML presentation, show or template (.pptx, .pptm, .ppsx, .ppsm, .potx).
std::string read_slide_package(OpcPackage& package, const std::string& main_part);
//! OpenDocument text, spreadsheet or presentation; mimetype is the package's declared type.
std::string read_opendocument(ZipPackage& zip, std::string_view mimetype, ConversionBudget& budget);
//! EPUB book in spine order.
std::string read_epub(ZipPackage& zip, ConversionBudget& budget);
//! Legacy compound-file documents (.doc, .xls, .ppt, .pps, .pot) and encrypted OOXML containers.
std::string read_compound_document(std::string_view bytes, ConversionBudget& budget);
//! Rich Text Format.
std::string read_rtf(std::string_view bytes, ConversionBudget& budget);
//! Comma-separated values as one pipe table.
std::string read_csv(std::string_view bytes, ConversionBudget& budget);

}  // namespace rag::anydoc
