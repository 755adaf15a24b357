// The cleaner's line-level noise removal on its own, for texts that are indexed without going
// through the whole Markdown cleaning (the page chunker's content blocks): line rules,
// substitutions (watermarks, private-use and control characters...) and repeated-token lines.
#pragma once

#include <string>
#include <string_view>

namespace rag {

//! The text without the lines and characters the cleaner removes as noise line by line; blank
//! when all of it is noise. Pure; thread-safe.
std::string remove_line_noise(std::string_view text);

}  // namespace rag
