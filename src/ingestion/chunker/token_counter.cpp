#include "ingestion/chunker/token_counter.hpp"

#include "base/log.hpp"
#include "base/program_dir.hpp"
#include "base/utf8.hpp"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

namespace rag {
namespace {

constexpr const char* kRanksVariable = "RAG_TOKENIZER_RANKS";
constexpr const char* kRanksFileName = "cl100k_base.tiktoken";

// The process-wide tokenizer state: not yet tried, unavailable, or available with its encoder.
struct TokenizerState {
  std::mutex mutex;
  bool settled = false;                 //!< guarded by mutex
  std::unique_ptr<BpeEncoder> encoder;  //!< guarded by mutex; null when unavailable
};

TokenizerState& state() {
  static TokenizerState s;
  return s;
}

// The rank file: the one the variable names (set but empty: none), else the one the build
// installs beside the binaries.
std::filesystem::path ranks_path() {
  if (const char* path = std::getenv(kRanksVariable)) return path;
  return program_dir() / kRanksFileName;
}

// Loads the encoder on the first call. No rank file means no tokenizer; a rank file that is
// present but broken throws and leaves the state unsettled, so a later call tries again.
const Encoder* settle() {
  TokenizerState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.settled) return s.encoder.get();
  const std::filesystem::path path = ranks_path();
  std::error_code ec;
  if (path.empty() || !std::filesystem::exists(path, ec)) {
    log::larkspur().warn(
        "精确 tokenizer 未安装(安装方法: export {}=/path/to/cl100k_base.tiktoken),token 计数使用字符估算",
        kRanksVariable);
  } else {
    s.encoder = std::make_unique<BpeEncoder>(BpeEncoder::load(path));
  }
  s.settled = true;
  return s.encoder.get();
}

}  // namespace

int estimate_tokens(std::string_view text) {
  std::size_t cjk = 0;
  std::size_t other = 0;
  for (const char32_t cp : utf8::decode(text)) {
    if (cp >= 0x4E00 && cp <= 0x9FFF) {
      ++cjk;
    } else {
      ++other;
    }
  }
  return static_cast<int>(static_cast<double>(cjk) / 1.5 + static_cast<double>(other) / 4);
}

int count_tokens(std::string_view text) {
  if (text.empty()) return 0;
  if (const Encoder* encoder = settle()) return static_cast<int>(encoder->encode(text).size());
  return estimate_tokens(text);
}

const Encoder* get_encoder() { return settle(); }

void reset_tokenizer_state() {
  TokenizerState& s = state();
  std::lock_guard lock(s.mutex);
  s.settled = false;
  s.encoder.reset();
}

}  // namespace rag
