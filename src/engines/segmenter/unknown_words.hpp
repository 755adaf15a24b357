// Recognition of words missing from the dictionary: a run of single characters left by the
// dictionary route is split into ideograph runs, cut by a B/M/E/S hidden Markov model
// (Viterbi), and the other characters, grouped into Latin/number pieces and what lies between.
#pragma once

#include "engines/segmenter/segmenter_data.hpp"

#include <cstddef>
#include <functional>
#include <string_view>

namespace rag::segmenter {

//! Receives one piece as [begin, end) code-point positions within the run.
using RangeSink = std::function<void(std::size_t begin, std::size_t end)>;

//! Cuts a run of characters into pieces, in order.
void cut_unknown(const SegmenterData& data, std::u32string_view run, const RangeSink& sink);

}  // namespace rag::segmenter
