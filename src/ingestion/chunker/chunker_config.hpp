// Tuning of the page chunker: the token budget, the small-chunk minimum, the split overlap and
// how far a merge may grow a chunk. Zero budget or minimum switch the respective step off.
#pragma once

namespace rag {

struct ChunkerConfig {
  int min_chunk_tokens = 0;       //!< chunks below this count merge with a neighbour; 0 = off
  int max_chunk_tokens = 0;       //!< token budget of a chunk; 0 = no gathering limit, no splits
  double overlap_ratio = 0.0;     //!< split overlap as a fraction of the budget (at most 0.5)
  double merge_max_factor = 1.0;  //!< a merge may grow a chunk to budget * factor tokens
};

}  // namespace rag
