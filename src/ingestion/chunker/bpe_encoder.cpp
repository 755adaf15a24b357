/*
 * Turns text into token ids by byte-pair merging, and ids back into text. load reads the rank file
 * into two tables, bytes to rank and rank to bytes, which the const methods then only read. encode
 * repairs ill-formed UTF-8, splits the text with the pattern and lets encode_piece merge each
 * piece on its own, so no token spans two pieces. decode joins the tokens' bytes first and decodes
 * them afterwards.
 */
#include "ingestion/chunker/bpe_encoder.hpp"

#include "base/regex.hpp"
#include "base/utf8.hpp"

#include <array>
#include <fstream>
#include <queue>
#include <stdexcept>

namespace rag {
namespace {

// The cl100k_base split pattern.
const Regex& split_re() {
  // Compiled once, on first use. The order of the alternatives matters: digits go in groups of up
  // to three ("12345" gives "123" and "45"), and \s+(?!\S) leaves the last space of a run to the
  // word after it, so "a  b" splits into "a", " " and " b".
  static const Regex re(
      R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)");
  return re;
}

// Collects six bits per character and emits a byte whenever eight are there. "IQ==" gives 8 and
// 16, so buffer is 528 with 12 bits; 528 >> 4 is 33, the byte "!", and the four bits left over are
// dropped at the padding.
std::string base64_decode(std::string_view text) {
  static const std::array<int, 256> table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    return t;
  }();
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (const char c : text) {
    if (c == '=') break;
    const int value = table[static_cast<unsigned char>(c)];
    if (value < 0) throw std::runtime_error("bad base64 token in rank file");
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

// Length of the well-formed UTF-8 sequence at bytes[i], or of its maximal ill-formed prefix
// (at least 1) when it is not well formed; valid is set accordingly.
std::size_t sequence_at(std::string_view bytes, std::size_t i, bool& valid) {
  const auto b0 = static_cast<unsigned char>(bytes[i]);
  valid = true;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  // lo and hi bound the next continuation byte. Some lead bytes narrow them for the second byte:
  // E0 and F0 to exclude overlong forms, ED to exclude surrogates, F4 to stay within U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    valid = false;
    return 1;
  }
  std::size_t len = 1;
  // The narrowed range holds for the second byte only; the loop step restores 80 to BF for the
  // rest.
  for (std::size_t k = 0; k < need; ++k, lo = 0x80, hi = 0xBF) {
    if (i + len >= bytes.size()) {
      valid = false;
      return len;
    }
    const auto b = static_cast<unsigned char>(bytes[i + len]);
    // The offending byte is not counted, so it is examined again as a possible start: E2 82 41
    // gives length 2, and "A" survives.
    if (b < lo || b > hi) {
      valid = false;
      return len;
    }
    ++len;
  }
  return len;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    bool valid = true;
    const std::size_t len = sequence_at(bytes, i, valid);
    if (valid) {
      out.append(bytes.substr(i, len));
    } else {
      utf8::append(out, 0xFFFD);
    }
    i += len;
  }
  return out;
}

// Steps with the same sequence_at as decode_utf8_lossy, which keeps offsets and characters in
// step. The bytes 61 E2 82 62 give 0, 1 and 3.
std::vector<std::size_t> utf8_lossy_starts(std::string_view bytes) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < bytes.size();) {
    starts.push_back(i);
    bool valid = true;
    i += sequence_at(bytes, i, valid);
  }
  return starts;
}

BpeEncoder BpeEncoder::load(const std::filesystem::path& rank_file) {
  std::ifstream in(rank_file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read tokenizer rank file " + rank_file.string());
  RankMap ranks;
  std::vector<std::string> tokens;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) throw std::runtime_error("malformed rank file line: " + line);
    std::string bytes = base64_decode(std::string_view(line).substr(0, space));
    int rank = 0;
    try {
      rank = std::stoi(line.substr(space + 1));
    } catch (const std::exception&) {
      throw std::runtime_error("malformed rank file line: " + line);
    }
    if (rank < 0) throw std::runtime_error("negative rank in rank file");
    // Ranks may come in any order. Ids that are skipped keep an empty string, which bytes_of
    // treats as unknown.
    if (static_cast<std::size_t>(rank) >= tokens.size()) tokens.resize(static_cast<std::size_t>(rank) + 1);
    tokens[static_cast<std::size_t>(rank)] = bytes;
    // The bytes are moved only after the copy into tokens. For a repeated token emplace keeps the
    // first rank, though each of its ids still decodes.
    ranks.emplace(std::move(bytes), rank);
  }
  if (ranks.empty()) throw std::runtime_error("empty tokenizer rank file " + rank_file.string());
  return BpeEncoder(std::move(ranks), std::move(tokens));
}

int BpeEncoder::rank_of(std::string_view bytes) const {
  const auto it = ranks_.find(bytes);
  return it == ranks_.end() ? -1 : it->second;
}

std::vector<int> BpeEncoder::encode(std::string_view text) const {
  // The repaired text is well formed, so the inner call goes straight on to splitting.
  if (!utf8::is_valid(text)) return encode(decode_utf8_lossy(text));
  std::vector<int> out;
  split_re().for_each(text, [&](const Regex::Match& m) { encode_piece(m.group(), out); });
  return out;
}

void BpeEncoder::encode_piece(std::string_view piece, std::vector<int>& out) const {
  // A piece that is itself a token needs no merging.
  if (const int whole = rank_of(piece); whole >= 0) {
    out.push_back(whole);
    return;
  }
  // Parts form a linked list over the piece's bytes; a heap yields the adjacent pair of lowest
  // rank (leftmost on ties), and stale heap entries are recognised by part versions.
  const std::size_t n = piece.size();
  std::vector<std::size_t> start(n), next(n), prev(n);
  std::vector<unsigned> version(n, 0);
  std::vector<bool> alive(n, true);
  for (std::size_t i = 0; i < n; ++i) {
    start[i] = i;
    next[i] = i + 1;
    // n means "no neighbour" in both directions. A part is named by the index of its first byte,
    // which merging into its left neighbour's part never changes.
    prev[i] = i == 0 ? n : i - 1;
  }
  struct Pair {
    int rank;
    std::size_t left;
    unsigned left_version;
    unsigned right_version;
    // With std::greater this puts the lowest rank on top of the heap, and the leftmost pair among
    // equal ranks.
    bool operator>(const Pair& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
  };
  std::priority_queue<Pair, std::vector<Pair>, std::greater<>> heap;
  const auto end_of = [&](std::size_t i) { return next[i] < n ? start[next[i]] : n; };
  const auto push_pair = [&](std::size_t left) {
    if (left >= n || next[left] >= n) return;
    const std::size_t right = next[left];
    const int rank = rank_of(piece.substr(start[left], end_of(right) - start[left]));
    if (rank >= 0) heap.push({rank, left, version[left], version[right]});
  };
  for (std::size_t i = 0; i + 1 < n; ++i) push_pair(i);
  while (!heap.empty()) {
    const Pair top = heap.top();
    heap.pop();
    const std::size_t left = top.left;
    // An entry is stale once its left part was absorbed or either part has grown. Say "bc" has
    // rank 5, "ab" rank 10 and "abc" none: merging "bc" raises the version of part 1, so the
    // queued "ab" is dropped and the result is "a", "bc".
    if (!alive[left] || version[left] != top.left_version || next[left] >= n) continue;
    const std::size_t right = next[left];
    if (version[right] != top.right_version) continue;
    alive[right] = false;
    next[left] = next[right];
    if (next[right] < n) prev[next[right]] = left;
    // Outdates the queued pairs that include this part at its old length; the two calls below
    // queue its new pairs with both neighbours.
    ++version[left];
    if (prev[left] < n) push_pair(prev[left]);
    push_pair(left);
  }
  // Part 0 has no left neighbour to absorb it, so the list always starts there.
  for (std::size_t i = 0; i < n; i = next[i]) {
    const int rank = rank_of(piece.substr(start[i], end_of(i) - start[i]));
    // Merged parts have a rank, or they would not have been queued; only a single byte can fail
    // here.
    if (rank < 0) throw std::runtime_error("byte missing from the tokenizer vocabulary");
    out.push_back(rank);
  }
}

const std::string& BpeEncoder::bytes_of(int token) const {
  if (token < 0 || static_cast<std::size_t>(token) >= tokens_.size() ||
      tokens_[static_cast<std::size_t>(token)].empty()) {
    throw std::out_of_range("unknown token id " + std::to_string(token));
  }
  return tokens_[static_cast<std::size_t>(token)];
}

std::string BpeEncoder::decode(std::span<const int> tokens) const {
  std::string bytes;
  // Joining before decoding keeps a character whole when its bytes are spread over several tokens.
  for (const int id : tokens) bytes += bytes_of(id);
  return decode_utf8_lossy(bytes);
}

}  // namespace rag
