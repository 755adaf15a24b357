// An exact byte-pair encoder for the cl100k_base encoding: the encoding's split pattern runs on
// PCRE2, and the merge ranks come from the encoding's rank file (one "base64-token rank" a line).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace rag {

//! Text to token ids and back; what the splitter needs of an exact tokenizer.
class Encoder {
 public:
  virtual ~Encoder() = default;
  //! Token ids of a text (special-token texts are encoded as ordinary text).
  virtual std::vector<int> encode(std::string_view text) const = 0;
  //! Text of any run of token ids; a character cut by the run's ends decodes as U+FFFD.
  virtual std::string decode(std::span<const int> tokens) const = 0;
  //! Number of bytes of one token.
  virtual std::size_t token_size(int token) const = 0;
};

class BpeEncoder final : public Encoder {
 public:
  //! Reads a rank file; throws std::runtime_error when it cannot be read or is malformed.
  static BpeEncoder load(const std::filesystem::path& rank_file);

  std::vector<int> encode(std::string_view text) const override;
  std::string decode(std::span<const int> tokens) const override;
  std::size_t token_size(int token) const override { return bytes_of(token).size(); }

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using RankMap = std::unordered_map<std::string, int, StringHash, std::equal_to<>>;

  BpeEncoder(RankMap ranks, std::vector<std::string> tokens) : ranks_(std::move(ranks)), tokens_(std::move(tokens)) {}
  // Appends the tokens of one pre-tokenized piece, merging lowest-ranked pairs first.
  void encode_piece(std::string_view piece, std::vector<int>& out) const;
  int rank_of(std::string_view bytes) const;
  // Bytes of a token id; throws std::out_of_range for an unknown id.
  const std::string& bytes_of(int token) const;

  RankMap ranks_;                    //!< token bytes to rank (= token id)
  std::vector<std::string> tokens_;  //!< token id to bytes; empty where an id is unused
};

//! Decodes UTF-8 bytes, replacing each maximal ill-formed subsequence with one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

//! Byte offsets where the characters of decode_utf8_lossy(bytes) begin, so that the decoding of
//! any prefix of n bytes has as many characters as there are offsets below n.
std::vector<std::size_t> utf8_lossy_starts(std::string_view bytes);

}  // namespace rag
