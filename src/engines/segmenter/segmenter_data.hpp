// The segmenter's loaded model: the prefix dictionary as a trie with each word's log
// probability, and the HMM tables used for words the dictionary lacks. Loaded once per
// process from the data file the build writes beside the binaries.
#pragma once

#include "engines/segmenter/data_format.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace rag::segmenter {

//! The data file is missing or not a segmenter data file.
class SegmenterDataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SegmenterData {
 public:
  //! Trie node index; kNoNode when a path does not exist.
  using Node = std::uint32_t;
  static constexpr Node kNoNode = 0;  // the root is never anyone's child

  //! Reads a data file; throws SegmenterDataError when it cannot.
  static SegmenterData load(const std::filesystem::path& path);

  //! The process's model, loaded on first use (thread-safe) from default_path().
  static const SegmenterData& shared();

  //! RAG_SEGMENTER_DATA when set, else segmenter_data.bin beside the running executable.
  static std::filesystem::path default_path();

  //! Child of node along code point cp, or kNoNode.
  Node child(Node node, char32_t cp) const;
  //! Child of the root along cp, or kNoNode.
  Node root_child(char32_t cp) const { return cp < root_table_.size() ? root_table_[cp] : child(0, cp); }
  //! True when the path to node spells a dictionary word (frequency above 0).
  bool is_word(Node node) const { return !std::isnan(log_weight_[node]); }
  //! log(frequency) - log(total) of the word at node.
  double log_weight(Node node) const { return log_weight_[node]; }
  //! log(1) - log(total): the weight of a single character that is not a word.
  double unknown_char_weight() const { return unknown_char_weight_; }

  double start(int state) const { return start_[static_cast<std::size_t>(state)]; }
  double transition(int from, int to) const {
    return transition_[static_cast<std::size_t>(from) * data::kStates + static_cast<std::size_t>(to)];
  }
  //! Emission log probability of a CJK unified ideograph (U+4E00..U+9FD5) in a state.
  double emission(int state, char32_t cp) const {
    return emission_[(cp - kFirstHan) * data::kStates + static_cast<std::size_t>(state)];
  }

  static constexpr char32_t kFirstHan = 0x4E00;
  static constexpr char32_t kLastHan = 0x9FD5;

 private:
  SegmenterData() = default;

  std::vector<std::uint32_t> labels_;       //!< edge label into each node
  std::vector<std::uint32_t> first_child_;  //!< node_count + 1 child-run starts
  std::vector<double> log_weight_;          //!< NaN for prefix-only nodes
  std::vector<Node> root_table_;            //!< root children of the Basic Multilingual Plane
  double unknown_char_weight_ = 0;
  std::array<double, data::kStates> start_{};
  std::array<double, data::kStates * data::kStates> transition_{};
  //! Dense emission table over the HMM's ideograph range (the only characters it sees).
  std::vector<double> emission_;
};

}  // namespace rag::segmenter
