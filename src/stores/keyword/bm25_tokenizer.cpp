/*
 * Feeds the segmenter's pieces to a sink, dropping blank ones; bm25_tokenize collects them as
 * owned strings.
 */
#include "stores/keyword/bm25_tokenizer.hpp"

#include "base/utf8.hpp"
#include "engines/segmenter/segmenter.hpp"

namespace rag {
namespace {

bool is_blank(std::string_view piece) {
  const auto first = static_cast<unsigned char>(piece.front());
  // An ASCII first byte that is not white space settles the answer without a trim. Anything else,
  // multi-byte characters included, gets the full check.
  if (first < 0x80 && first != ' ' && !(first >= '\t' && first <= '\r') && !(first >= 0x1C && first <= 0x1F))
    return false;
  return utf8::trim(piece).empty();
}

}  // namespace

void for_each_bm25_token(std::string_view text, const std::function<void(std::string_view)>& sink) {
  segmenter::Segmenter::shared().cut(text, [&](std::string_view piece) {
    if (!is_blank(piece)) sink(piece);
  });
}

std::vector<std::string> bm25_tokenize(std::string_view text) {
  std::vector<std::string> out;
  for_each_bm25_token(text, [&](std::string_view token) { out.emplace_back(token); });
  return out;
}

}  // namespace rag
