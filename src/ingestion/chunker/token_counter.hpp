// The service's one token count: the cl100k_base count when an exact tokenizer is available to
// the process (its rank file named by RAG_TOKENIZER_RANKS, else cl100k_base.tiktoken beside the
// running executable, where the build installs it), else a fixed character estimate.
#pragma once

#include "ingestion/chunker/bpe_encoder.hpp"

#include <string_view>

namespace rag {

//! Token count of a text; 0 for an empty text (without touching the tokenizer state).
int count_tokens(std::string_view text);

//! The exact encoder when one is available, else nullptr. Settles the tokenizer state on first use.
const Encoder* get_encoder();

//! The character estimate: CJK ideographs (U+4E00..U+9FFF) count 1/1.5, other code points 1/4.
int estimate_tokens(std::string_view text);

//! Forgets the settled tokenizer state so that the next call loads again (for tests).
void reset_tokenizer_state();

}  // namespace rag
