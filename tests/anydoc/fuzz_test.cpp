// Deterministic mutation fuzzing of the converter, run with the tests (under AddressSanitizer in the
// sanitizer build, where it runs for a minute; RAG_FUZZ_SECONDS overrides the duration).
#include "anydoc/fuzz/fuzz_input.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/zip_files.hpp"

namespace rag::anydoc {
namespace {

// GCC names an AddressSanitizer build with a macro, clang with a feature test.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kUnderAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

double fuzz_seconds() {
  if (const char* env = std::getenv("RAG_FUZZ_SECONDS")) return std::atof(env);
  return kUnderAddressSanitizer ? 60 : 4;
}

std::vector<std::string> seed_documents() {
  std::vector<std::string> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(RAG_TEST_FIXTURES) + "/anydoc")) {
    if (entry.path().extension() != ".py") seeds.push_back(test::read_file(entry.path()));
  }
  seeds.push_back("{\\rtf1\\ansi\\ansicpg936{\\fonttbl{\\f0\\fcharset134 A;}}\\f0\\'d6\\'d0\\u25991?\\trowd\\pard\\intbl a\\cell\\row}");
  seeds.push_back(",a,\"b\"\"c\",\r\n1,2,3\n");
  return seeds;
}

class Mutator {
 public:
  explicit Mutator(std::vector<std::string> seeds) : seeds_(std::move(seeds)) {
    for (const auto& seed : seeds_) {
      try {
        if (seed.rfind("PK", 0) == 0) packages_.push_back(test::zip_entries(seed));
      } catch (const std::exception&) {
        // A broken package is only a byte-level seed.
      }
    }
  }

  // One mutated input: bit flips, interesting bytes, cuts, duplications, splices; for zip seeds
  // sometimes a mutated part re-zipped, so the XML and record parsers see damaged content too.
  std::string next() {
    if (!packages_.empty() && pick(3) == 0) return mutate_part(packages_[pick(packages_.size())]);
    return mutate(seeds_[pick(seeds_.size())], 1 + pick(8));
  }

 private:
  std::size_t pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  std::string mutate(std::string data, std::size_t rounds) {
    static const unsigned char kInteresting[] = {0x00, 0xFF, 0x7F, 0x80, 0x01, '<', '>', '{', '}', '\\', '"', ','};
    for (std::size_t r = 0; r < rounds && !data.empty(); ++r) {
      std::size_t at = pick(data.size());
      switch (pick(6)) {
        case 0: data[at] = static_cast<char>(data[at] ^ (1 << pick(8))); break;
        case 1: data[at] = static_cast<char>(kInteresting[pick(sizeof kInteresting)]); break;
        case 2: data.resize(at); break;
        case 3: data.erase(at, 1 + pick(64)); break;
        case 4: data.insert(at, data.substr(pick(data.size()), 1 + pick(256))); break;
        default: {
          const std::string& other = seeds_[pick(seeds_.size())];
          data.replace(at, 1 + pick(64), other.substr(pick(other.size()), 1 + pick(64)));
        }
      }
    }
    return data;
  }

  std::string mutate_part(test::ZipEntries entries) {
    if (entries.empty()) return {};
    auto& part = entries[pick(entries.size())].second;
    part = mutate(part, 1 + pick(4));
    return test::zip_bytes(entries);
  }

  std::vector<std::string> seeds_;
  std::vector<test::ZipEntries> packages_;
  std::mt19937_64 rng_{20261215};
};

TEST(Fuzz, MutatedDocumentsNeverCrashOrLeak) {
  Mutator mutator(seed_documents());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(fuzz_seconds());
  std::size_t runs = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    convert_fuzz_input(mutator.next());
    ++runs;
  }
  RecordProperty("runs", static_cast<int>(runs));
  EXPECT_GT(runs, 0u);
}

}  // namespace
}  // namespace rag::anydoc
