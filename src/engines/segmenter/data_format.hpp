// Layout of the segmenter's data file, shared by the build-time converter that writes it and
// the loader that reads it. Both run on the build machine's byte order.
//
//   FileHeader
//   uint32 labels[node_count]           code point on the edge into each trie node (root: 0)
//   uint32 first_child[node_count + 1]  children of node i are first_child[i] .. first_child[i+1]-1,
//                                       sorted by label (the nodes are in breadth-first order)
//   uint32 frequency[node_count]        word frequency; 0 for a node that is only a prefix
//   double start[kStates]
//   double transition[kStates][kStates]
//   EmitEntry emit[emit_count]          sorted by code point
#pragma once

#include <array>
#include <cstdint>

namespace rag::segmenter::data {

inline constexpr std::array<char, 8> kMagic = {'R', 'A', 'G', 'S', 'E', 'G', '0', '1'};

//! HMM states in alphabetical order, so that a larger index is the larger state letter.
enum State : int { kBegin = 0, kEnd = 1, kMiddle = 2, kSingle = 3 };
inline constexpr int kStates = 4;

//! The log probability that stands for an impossible event in the HMM tables.
inline constexpr double kMinLogProbability = -3.14e100;

struct FileHeader {
  std::array<char, 8> magic;
  std::uint32_t node_count;
  std::uint32_t emit_count;
  std::uint64_t total_frequency;  //!< sum of every dictionary line's frequency
};

struct EmitEntry {
  std::uint32_t code_point;
  std::uint32_t reserved;
  double log_probability[kStates];  //!< kMinLogProbability where the state never emits it
};

}  // namespace rag::segmenter::data
