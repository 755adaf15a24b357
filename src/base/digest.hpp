// SHA-256 of texts and files as lowercase hexadecimal.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace rag {

//! SHA-256 of bytes given in parts.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  //! The digest as 64 lowercase hexadecimal characters; call once, after the last update.
  std::string hex();

 private:
  evp_md_ctx_st* ctx_;
};

//! SHA-256 of bytes, 64 lowercase hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

//! SHA-256 of a file's whole content, read in blocks of 8192 bytes; throws
//! std::filesystem::filesystem_error when the file cannot be opened or read.
std::string compute_file_hash(const std::filesystem::path& path);

}  // namespace rag
