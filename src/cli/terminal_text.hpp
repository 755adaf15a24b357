// Text measured and cut in terminal cells: East Asian wide characters take two cells, combining
// marks none, so a progress line can be cut to the terminal's width and never wrap.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace rag::cli {

//! Cells the text takes on a terminal; control characters count as one ("?" once made safe).
std::size_t display_width(std::string_view text);

//! The text in at most width cells: control characters become "?", invalid UTF-8 becomes
//! U+FFFD, and a text too wide is cut and ends in "…".
std::string fit_width(std::string_view text, std::size_t width);

//! fit_width for a path: one too wide keeps its file name whole with as much of its folder's end
//! as fits ("…2019/论文.pdf"); a name too wide itself is cut in its middle, keeping its start and
//! its extension, after a little of the folder's end ("…19/基于版…二版.pdf").
std::string fit_path(std::string_view path, std::size_t width);

//! fit_width, then spaces up to exactly width cells.
std::string pad_to_width(std::string_view text, std::size_t width);

//! The text (made safe as fit_width does) broken into pieces of at most width cells, none cut
//! inside a character; at least one piece.
std::vector<std::string> wrap_to_width(std::string_view text, std::size_t width);

}  // namespace rag::cli
