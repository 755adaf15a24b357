/*
 * Loads the segmenter's model from its binary file and answers trie lookups on it. load reads the
 * sections strictly in file order and checks the header and child ranges. It then derives what the
 * cutting code queries: log weights, a direct table for the root's children and a dense emission
 * table. shared keeps one loaded model for the process; if load throws, the next call tries again.
 */
#include "engines/segmenter/segmenter_data.hpp"

#include "base/program_dir.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>

namespace rag::segmenter {
namespace {

constexpr const char* kFileName = "segmenter_data.bin";

template <class T>
void read_into(std::ifstream& in, T* out, std::size_t count, const std::filesystem::path& path) {
  const auto bytes = static_cast<std::streamsize>(count * sizeof(T));
  if (!in.read(reinterpret_cast<char*>(out), bytes))
    throw SegmenterDataError("segmenter data file is truncated: " + path.string());
}

}  // namespace

std::filesystem::path SegmenterData::default_path() {
  if (const char* env = std::getenv("RAG_SEGMENTER_DATA"); env && *env) return env;
  return program_dir() / kFileName;
}

const SegmenterData& SegmenterData::shared() {
  static const SegmenterData data = load(default_path());
  return data;
}

SegmenterData SegmenterData::load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw SegmenterDataError("segmenter data file not found: " + path.string());
  data::FileHeader header{};
  read_into(in, &header, 1, path);
  // A zero total would make log_total minus infinity, and without a node there would be no root
  // whose children could be read.
  if (header.magic != data::kMagic || header.node_count == 0 || header.total_frequency == 0)
    throw SegmenterDataError("not a segmenter data file: " + path.string());

  SegmenterData out;
  const std::size_t nodes = header.node_count;
  out.labels_.resize(nodes);
  out.first_child_.resize(nodes + 1);
  std::vector<std::uint32_t> frequency(nodes);
  read_into(in, out.labels_.data(), nodes, path);
  read_into(in, out.first_child_.data(), nodes + 1, path);
  read_into(in, frequency.data(), nodes, path);
  read_into(in, out.start_.data(), out.start_.size(), path);
  read_into(in, out.transition_.data(), out.transition_.size(), path);
  std::vector<data::EmitEntry> emit(header.emit_count);
  read_into(in, emit.data(), emit.size(), path);
  // child() turns these offsets into iterators unchecked, so runs may neither go backwards nor
  // pass the node count. With 3 nodes, the offsets 1, 3, 3, 3 pass: the root owns nodes 1 and 2,
  // both leaves.
  for (std::size_t i = 0; i < nodes; ++i) {
    if (out.first_child_[i] > out.first_child_[i + 1] || out.first_child_[i + 1] > nodes)
      throw SegmenterDataError("segmenter data file is corrupt: " + path.string());
  }

  // log(freq) - log(total), in this order, exactly as python3-jieba computes a word's weight:
  // routes must tie and break the same way.
  const double log_total = std::log(static_cast<double>(header.total_frequency));
  out.unknown_char_weight_ = std::log(1.0) - log_total;
  out.log_weight_.resize(nodes);
  for (std::size_t i = 0; i < nodes; ++i) {
    // NaN marks a prefix-only node, and is_word() tests for exactly that.
    out.log_weight_[i] = frequency[i] == 0 ? std::numeric_limits<double>::quiet_NaN()
                                           : std::log(static_cast<double>(frequency[i])) - log_total;
  }

  // One slot per code point below 0x10000; root_child() searches the labels for higher ones.
  out.root_table_.assign(0x10000, kNoNode);
  for (std::uint32_t c = out.first_child_[0]; c < out.first_child_[1]; ++c)
    if (out.labels_[c] < out.root_table_.size()) out.root_table_[out.labels_[c]] = c;

  // Ideographs without an entry keep the impossible value in all states. U+4E01 in kMiddle sits at
  // 1 * 4 + 2 = 6.
  out.emission_.assign((kLastHan - kFirstHan + 1) * data::kStates, data::kMinLogProbability);
  for (const auto& entry : emit) {
    if (entry.code_point < kFirstHan || entry.code_point > kLastHan) continue;
    for (int s = 0; s < data::kStates; ++s)
      out.emission_[(entry.code_point - kFirstHan) * data::kStates + static_cast<std::size_t>(s)] =
          entry.log_probability[s];
  }
  return out;
}

SegmenterData::Node SegmenterData::child(Node node, char32_t cp) const {
  const auto begin = labels_.begin() + first_child_[node];
  const auto end = labels_.begin() + first_child_[node + 1];
  // Binary search relies on each child run being sorted by label. A leaf has an empty run and
  // gives kNoNode.
  const auto found = std::lower_bound(begin, end, static_cast<std::uint32_t>(cp));
  if (found == end || *found != cp) return kNoNode;
  return static_cast<Node>(found - labels_.begin());
}

}  // namespace rag::segmenter
