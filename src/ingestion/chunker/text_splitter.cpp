/*
 * Cuts text into chunks in two ways: split_oversized_text makes overlapping windows sized by a
 * token budget, and chunk_by_paragraphs makes one chunk per non-blank paragraph, whatever its
 * size. The first cleans up the text's UTF-8, then cuts on token positions when get_encoder yields
 * an encoder and on estimated character positions otherwise. Both cutters try to end a window just
 * after a sentence end, step back by the overlap for the next one, and hand the pieces to a
 * PieceMaker, which numbers them and fills in their anchors.
 */
#include "ingestion/chunker/text_splitter.hpp"

#include "base/digest.hpp"
#include "base/split.hpp"
#include "base/utf8.hpp"
#include "ingestion/chunker/token_counter.hpp"

#include <spdlog/fmt/fmt.h>

#include <algorithm>

namespace rag {
namespace {

constexpr std::u32string_view kSentenceEnds = U"。！？.!?;";
constexpr double kFallbackCharsPerToken = 1.5;
constexpr int kLookBackChars = 200;
// The character look-back expressed in tokens: 200 / 1.5 truncates to 133.
constexpr int kLookBackTokens = static_cast<int>(kLookBackChars / kFallbackCharsPerToken);
constexpr int kProbeTokens = 20;

bool is_sentence_end(char32_t cp) { return kSentenceEnds.find(cp) != std::u32string_view::npos; }

std::string text_hash(std::string_view text) { return sha256_hex(text).substr(0, 16); }

// Makes the pieces of one split, numbering them in the order they are emitted.
class PieceMaker {
 public:
  // Keeps views only, so the three strings must outlive the maker.
  PieceMaker(std::string_view source_file_path, std::string_view parent_anchor_id, std::string_view parent_chunk_id)
      : source_(source_file_path), parent_anchor_(parent_anchor_id), parent_chunk_(parent_chunk_id) {}

  // Ids derive from the parent's: the second piece of "chunk_m0003" is "chunk_m0003_r001", or
  // "chunk_r_0001" when the parent id is empty. Hash and token count are taken before content is
  // moved into the chunk.
  void emit(std::string content, int char_start, int char_end) {
    const int i = static_cast<int>(pieces_.size());
    Chunk chunk;
    chunk.chunk_id =
        parent_chunk_.empty() ? fmt::format("chunk_r_{:04d}", i) : fmt::format("{}_r{:03d}", parent_chunk_, i);
    Anchor anchor;
    anchor.anchor_id = fmt::format("{}_sub{:03d}", parent_anchor_, i);
    anchor.source_file_path = std::string(source_);
    anchor.char_start = char_start;
    anchor.char_end = char_end;
    anchor.parent_anchor_id = std::string(parent_anchor_);
    anchor.source_text_hash = text_hash(content);
    chunk.anchors.push_back(std::move(anchor));
    chunk.token_count = count_tokens(content);
    chunk.parent_chunk_id = std::string(parent_chunk_);
    chunk.content = std::move(content);
    pieces_.push_back(std::move(chunk));
  }

  std::vector<Chunk> take() { return std::move(pieces_); }

 private:
  std::string_view source_;
  std::string_view parent_anchor_;
  std::string_view parent_chunk_;
  std::vector<Chunk> pieces_;
};

// Cuts on code-point positions, max_tokens * 1.5 characters a window.
void split_by_chars_estimate(std::string_view text, int max_tokens, int overlap_tokens, PieceMaker& maker) {
  const std::u32string cps = utf8::decode(text);
  std::vector<std::size_t> offsets;  // byte offset of every code point, and of the end
  offsets.reserve(cps.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a code point and any other byte starts one. This lines
    // up with cps only for valid UTF-8, which the caller's lossy decoding provides.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) offsets.push_back(i);
  }
  offsets.push_back(text.size());
  const auto length = static_cast<long>(cps.size());
  const auto max_chars = static_cast<long>(max_tokens * kFallbackCharsPerToken);
  const auto overlap_chars = static_cast<long>(overlap_tokens * kFallbackCharsPerToken);
  long pos = 0;
  while (pos < length) {
    long end = std::min(pos + max_chars, length);
    if (end < length) {
      // Looks back at most 200 characters and not into the first half of the window. For 512
      // tokens a window has 768 characters, so from pos 0 the floor is max(384, 568) = 568.
      const long floor = std::max(pos + max_chars / 2, end - kLookBackChars);
      for (long i = end; i > floor; --i) {
        if (is_sentence_end(cps[static_cast<std::size_t>(i)])) {
          end = i + 1;
          break;
        }
      }
    }
    const std::size_t from = offsets[static_cast<std::size_t>(pos)];
    const std::size_t to = offsets[static_cast<std::size_t>(end)];
    std::string piece = utf8::trim(text.substr(from, to - from));
    if (piece.empty()) {
      pos = end;
      continue;
    }
    maker.emit(std::move(piece), static_cast<int>(pos), static_cast<int>(end));
    // The overlap is at most half the budget and a shortened window keeps more than half its
    // characters, so pos still advances. An overlap of 100 tokens starts the next window 150
    // characters before this end.
    pos = end < length ? end - overlap_chars : end;
  }
}

// Moves a window end back to just after a sentence end, probing the last characters decoded.
std::size_t backtrack_to_sentence(const Encoder& encoder, const std::vector<int>& tokens, std::size_t pos,
                                  std::size_t end, std::size_t max_tokens) {
  // Up to 20 tokens are decoded, not just the last, because the bytes of one character may be
  // spread over several tokens.
  const std::size_t width = std::min<std::size_t>(kProbeTokens, end - pos);
  // With pos 0 and both end and max_tokens 512, lower is max(256, 379), so b runs from 512 down to
  // 380. Staying above half the window leaves more tokens than the overlap, which split_by_tokens
  // needs to advance.
  const std::size_t lower = std::max(pos + max_tokens / 2, end > kLookBackTokens ? end - kLookBackTokens : 0);
  const std::size_t stop = std::max(lower, pos + 1);
  for (std::size_t b = end; b > stop; --b) {
    const std::size_t from = b > width ? b - width : 0;
    const std::u32string probe = utf8::decode(encoder.decode(std::span<const int>(tokens).subspan(from, b - from)));
    if (!probe.empty() && is_sentence_end(probe.back())) return b;
  }
  return end;
}

// Cuts on token positions.
void split_by_tokens(const Encoder& encoder, std::string_view text, std::size_t max_tokens, std::size_t overlap_tokens,
                     PieceMaker& maker) {
  const std::vector<int> tokens = encoder.encode(text);
  const std::size_t n = tokens.size();
  if (n <= max_tokens) {
    maker.emit(std::string(text), 0, static_cast<int>(utf8::length(text)));
    return;
  }
  // Characters before a token position: the character starts below its byte offset.
  const std::vector<std::size_t> char_starts = utf8_lossy_starts(text);
  std::vector<std::size_t> byte_offset(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) byte_offset[i + 1] = byte_offset[i] + encoder.token_size(tokens[i]);
  const auto chars_before = [&](std::size_t pos) {
    // A token boundary inside a character counts that character as before it: with characters
    // starting at bytes 0, 3 and 6, an offset of 4 gives 2.
    return std::lower_bound(char_starts.begin(), char_starts.end(), byte_offset[pos]) - char_starts.begin();
  };
  std::size_t pos = 0;
  while (pos < n) {
    std::size_t end = std::min(pos + max_tokens, n);
    if (end < n) end = backtrack_to_sentence(encoder, tokens, pos, end, max_tokens);
    std::string piece = utf8::trim(encoder.decode(std::span<const int>(tokens).subspan(pos, end - pos)));
    if (!piece.empty()) {
      const auto start = static_cast<int>(chars_before(pos));
      const auto piece_length = static_cast<int>(utf8::length(piece));
      maker.emit(std::move(piece), start, start + piece_length);
    }
    pos = end < n ? end - overlap_tokens : end;
  }
}

}  // namespace

std::vector<Chunk> split_oversized_text(std::string_view text, std::string_view source_file_path,
                                        std::string_view parent_anchor_id, std::string_view parent_chunk_id,
                                        int max_tokens, int overlap_tokens) {
  if (utf8::trim(text).empty()) return {};
  const std::string valid = decode_utf8_lossy(text);  // positions below count code points of valid text
  const int budget = std::max(max_tokens, 1);
  // Holding the overlap to half the budget is what lets both cutters move forward: budget 100 with
  // overlap 80 gives 50.
  const int overlap = std::clamp(overlap_tokens, 0, budget / 2);
  PieceMaker maker(source_file_path, parent_anchor_id, parent_chunk_id);
  if (const Encoder* encoder = get_encoder()) {
    split_by_tokens(*encoder, valid, static_cast<std::size_t>(budget), static_cast<std::size_t>(overlap), maker);
  } else {
    split_by_chars_estimate(valid, budget, overlap, maker);
  }
  return maker.take();
}

std::vector<Chunk> chunk_by_paragraphs(std::string_view markdown, std::string_view source_file_path) {
  std::vector<Chunk> chunks;
  for (const std::string_view part : split_at(markdown, "\n\n")) {
    std::string paragraph = utf8::trim(part);
    if (paragraph.empty()) continue;
    // The index counts chunks made so far, so blank parts leave no gap in the numbering.
    const int i = static_cast<int>(chunks.size());
    Anchor anchor;
    anchor.anchor_id = fmt::format("para_{:04d}", i);
    anchor.source_file_path = std::string(source_file_path);
    anchor.char_end = static_cast<int>(utf8::length(paragraph));
    anchor.source_text_hash = text_hash(paragraph);
    Chunk chunk;
    chunk.chunk_id = fmt::format("chunk_p{:04d}", i);
    chunk.anchors.push_back(std::move(anchor));
    chunk.token_count = count_tokens(paragraph);
    chunk.content = std::move(paragraph);
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

}  // namespace rag
