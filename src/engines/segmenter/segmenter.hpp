// Chinese word segmenter in precise mode with recognition of unknown words: the text is split
// into blocks of ideographs/Latin/digits and the rest; a block is cut along the maximum-
// probability route through its dictionary DAG, and runs of single characters that the
// dictionary does not know as a whole go to the HMM. Everything else is cut per character
// (line breaks "\r\n" kept together). Pieces are contiguous, in order, and cover the text.
#pragma once

#include "engines/segmenter/segmenter_data.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace rag::segmenter {

//! Receives one piece of the text.
using TokenSink = std::function<void(std::string_view token)>;

class Segmenter {
 public:
  //! A segmenter over a loaded model; data must outlive it.
  explicit Segmenter(const SegmenterData& data) : data_(data) {}

  //! The process's segmenter over SegmenterData::shared(); loads the model on first use.
  static const Segmenter& shared();

  //! Calls sink with every piece of text, in order. Invalid UTF-8 is read as U+FFFD.
  void cut(std::string_view text, const TokenSink& sink) const;
  //! The pieces of text, in order.
  std::vector<std::string> cut(std::string_view text) const;

 private:
  const SegmenterData& data_;
};

}  // namespace rag::segmenter
