// Writes a small BPE rank file: the 256 single bytes (rank = byte value), then the given merged
// tokens with ranks 256, 257, ... in order.
#pragma once

#include "support/temp_dir.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace rag::test {

inline std::string base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (const unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(buffer >> bits) & 0x3F];
    }
  }
  if (bits > 0) out += alphabet[(buffer << (6 - bits)) & 0x3F];
  while (out.size() % 4) out += '=';
  return out;
}

inline std::filesystem::path write_rank_file(const TempDir& dir, const std::vector<std::string>& merges) {
  std::string content;
  for (int b = 0; b < 256; ++b)
    content += base64(std::string(1, static_cast<char>(b))) + " " + std::to_string(b) + "\n";
  int rank = 256;
  for (const std::string& token : merges) content += base64(token) + " " + std::to_string(rank++) + "\n";
  return dir.write("ranks.tiktoken", content);
}

}  // namespace rag::test
