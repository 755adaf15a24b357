// Deterministic mutation fuzzing of the converter, run with the tests (under AddressSanitizer in the
// sanitizer build, where it runs for a minute; RAG_FUZZ_SECONDS overrides the duration).
#include "anydoc/fuzz/fuzz_input.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/byte_mutator.hpp"
#include "support/fuzz_budget.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_files.hpp"

namespace rag::anydoc {
namespace {

std::vector<std::string> seed_documents() {
  std::vector<std::string> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(RAG_TEST_FIXTURES) + "/anydoc")) {
    if (entry.path().extension() != ".py") seeds.push_back(test::read_file(entry.path()));
  }
  seeds.push_back("{\\rtf1\\ansi\\ansicpg936{\\fonttbl{\\f0\\fcharset134 A;}}\\f0\\'d6\\'d0\\u25991?\\trowd\\pard\\intbl a\\cell\\row}");
  seeds.push_back(",a,\"b\"\"c\",\r\n1,2,3\n");
  return seeds;
}

// Byte mutations of every seed; for zip seeds sometimes a mutated part re-zipped, so the XML and
// record parsers see damaged content too.
class Mutator {
 public:
  explicit Mutator(std::vector<std::string> seeds)
      : bytes_(seeds, std::string("\x00\xFF\x7F\x80\x01<>{}\\\",", 12), 20261215) {
    for (const auto& seed : seeds) {
      try {
        if (seed.rfind("PK", 0) == 0) packages_.push_back(test::zip_entries(seed));
      } catch (const std::exception&) {
        // A broken package is only a byte-level seed.
      }
    }
  }

  std::string next() {
    if (!packages_.empty() && bytes_.pick(3) == 0) return mutate_part(packages_[bytes_.pick(packages_.size())]);
    return bytes_.next();
  }

 private:
  std::string mutate_part(test::ZipEntries entries) {
    if (entries.empty()) return {};
    auto& part = entries[bytes_.pick(entries.size())].second;
    part = bytes_.mutate(part, 1 + bytes_.pick(4));
    return test::zip_bytes(entries);
  }

  test::ByteMutator bytes_;
  std::vector<test::ZipEntries> packages_;
};

TEST(Fuzz, MutatedDocumentsNeverCrashOrLeak) {
  Mutator mutator(seed_documents());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(test::fuzz_seconds());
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
