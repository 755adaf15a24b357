#include "base/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace rag {
namespace {

// OpenSSL loads its configuration on first use and keeps per-thread state of the thread that
// did it. Loading it while the program starts puts that state on the main thread, which
// OpenSSL's own clean-up at exit releases, instead of on a worker thread.
[[maybe_unused]] const int kOpenSslLoaded = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }

std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0x0F];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 md;
  md.update(bytes);
  return md.hex();
}

std::string compute_file_hash(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) {
    throw std::filesystem::filesystem_error("cannot open file", path, std::error_code(errno, std::generic_category()));
  }
  Sha256 md;
  char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) md.update(std::string_view(buf, n));
  if (std::ferror(f.get())) {
    throw std::filesystem::filesystem_error("cannot read file", path, std::error_code(EIO, std::generic_category()));
  }
  return md.hex();
}

}  // namespace rag
