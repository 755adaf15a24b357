// Settings of the page chunker; 0 means the chunker's own default.
#pragma once

namespace rag {

struct ChunkerConfig {
  int min_chunk_tokens = 0;
  int max_chunk_tokens = 0;
  double overlap_ratio = 0.0;
  double merge_max_factor = 1.0;
};

}  // namespace rag
