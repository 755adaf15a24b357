// Plain-text cutting into chunks: an over-budget text into overlapping pieces that end after a
// sentence where one is near, and Markdown into one chunk per blank-line paragraph.
#pragma once

#include "ingestion/types.hpp"

#include <string_view>
#include <vector>

namespace rag {

//! Cuts a text into pieces of at most max_tokens tokens (exact tokenizer) or about
//! max_tokens * 1.5 characters (estimate), neighbours overlapping by overlap_tokens.
//! max_tokens below 1 counts as 1 and overlap_tokens is clamped to [0, max_tokens / 2], so
//! every step advances.
std::vector<Chunk> split_oversized_text(std::string_view text, std::string_view source_file_path,
                                        std::string_view parent_anchor_id, std::string_view parent_chunk_id,
                                        int max_tokens, int overlap_tokens);

//! One chunk per paragraph of the Markdown (parts between "\n\n", trimmed, empty ones dropped).
std::vector<Chunk> chunk_by_paragraphs(std::string_view markdown, std::string_view source_file_path);

}  // namespace rag
