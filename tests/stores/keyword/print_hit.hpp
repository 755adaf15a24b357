// Readable BM25 results in test failure messages.
#pragma once

#include "stores/keyword/bm25_store.hpp"

#include <ostream>

namespace rag {

inline void PrintTo(const BM25Hit& hit, std::ostream* out) { *out << hit.chunk_id << "=" << hit.score; }

}  // namespace rag
