// The nine passes of Markdown cleaning, each rewriting the text in place and returning how many
// things it changed (lines removed, replacements, headings fixed...).
#pragma once

#include "ingestion/cleaner/cleaning_rules.hpp"

#include <cstddef>
#include <string>

namespace rag::cleaning {

//! Pass 1: drops non-blank lines that a line rule matches (trimmed). Count: lines removed.
std::size_t filter_lines(std::string& text, const Cleaner& cleaner);
//! Pass 2: applies the regex rules in order. Count: replacements.
std::size_t substitute(std::string& text, const Cleaner& cleaner);
//! Pass 3: drops lines of 12 or more "·•・"-separated tokens with under 30% distinct. Count: lines.
std::size_t drop_repeated_token_lines(std::string& text);
//! Pass 4: drops a 目录 heading with its chapter lines when the block has 10 or more lines.
std::size_t drop_table_of_contents(std::string& text);
//! Pass 5: merges pipe-table regions with short rows back into plain text lines of 80 characters.
std::size_t merge_table_residue(std::string& text);
//! Pass 6: removes white space between CJK ideographs (across line breaks too). Count: matches.
std::size_t join_ideograph_spacing(std::string& text);
//! Pass 7: the same inside heading titles, one space after the hashes. Count: titles changed.
std::size_t fix_heading_spacing(std::string& text);
//! Pass 8: runs of 3 or more line feeds become 2. Count: removed line feeds / 2.
std::size_t compress_empty_lines(std::string& text);
//! Pass 9: a heading deeper than one below the previous heading is raised. Count: headings raised.
std::size_t normalize_heading_levels(std::string& text);

}  // namespace rag::cleaning
