// XHTML (EPUB content documents) to Markdown: headings, paragraphs, lists, tables, line breaks.
#pragma once

#include <pugixml.hpp>

#include "engines/anydoc/markdown_builder.hpp"

namespace rag::anydoc {

//! Appends the Markdown of an XHTML element tree (usually <body>) to out.
void append_xhtml_markdown(const pugi::xml_node& root, MarkdownBuilder& out, ConversionBudget& budget);

}  // namespace rag::anydoc
