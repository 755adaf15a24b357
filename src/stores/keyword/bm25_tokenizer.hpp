// The keyword index's tokenization, shared by entries and queries: the segmenter's precise
// cut, without the pieces that are only white space; everything else kept as cut (no case
// folding, punctuation kept).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace rag {

//! Calls sink with every kept token of text, in order.
void for_each_bm25_token(std::string_view text, const std::function<void(std::string_view)>& sink);

//! The kept tokens of text, in order.
std::vector<std::string> bm25_tokenize(std::string_view text);

}  // namespace rag
