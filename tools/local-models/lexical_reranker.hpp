// A lexical relevance score for the local rerank endpoint: the weighted share of the query's
// features found in the document, in [0, 1].
#pragma once

#include <string_view>

namespace rag::local_models {

double lexical_relevance(std::string_view query, std::string_view document);

}  // namespace rag::local_models
