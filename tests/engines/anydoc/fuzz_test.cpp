// Deterministic mutation fuzzing of the converter, run with the tests (under AddressSanitizer in the
// sanitizer build): a fixed number of inputs (RAG_FUZZ_ITERATIONS overrides it), the same in every
// run, and the input that brings the process down is printed in hexadecimal.
#include "engines/anydoc/fuzz/fuzz_input.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/byte_mutator.hpp"
#include "support/fuzz_budget.hpp"
#include "support/input_in_flight.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_files.hpp"

namespace rag::anydoc {
namespace {

std::vector<std::string> seed_documents() {
  std::vector<std::string> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(RAG_TEST_FIXTURES) + "/anydoc")) {
    if (entry.path().extension() != ".py") seeds.push_back(test::read_file(entry.path()));
  }
  seeds.push_back(
      "{\\rtf1\\ansi\\ansicpg936{\\fonttbl{\\f0\\fcharset134 A;}}\\f0\\'d6\\'d0\\u25991?\\trowd\\pard\\intbl a\\cell\\row}");
  seeds.push_back(",a,\"b\"\"c\",\r\n1,2,3\n");
  return seeds;
}

// Byte mutations of every seed; for zip seeds sometimes a mutated part re-zipped, so the XML and
// record parsers see damaged content too.
class Mutator {
 public:
  explicit Mutator(const std::vector<std::string>& seeds)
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

// About four seconds of a Release build; the sanitizer build tries the same inputs, more slowly.
constexpr std::size_t kIterations = 6000;

TEST(Fuzz, MutatedDocumentsNeverCrashOrLeak) {
  Mutator mutator(seed_documents());
  test::InputInFlight in_flight;
  const std::size_t iterations = test::fuzz_iterations(kIterations);
  for (std::size_t iteration = 0; iteration < iterations; ++iteration) {
    const std::string input = mutator.next();
    in_flight.set(iteration, input);
    convert_fuzz_input(input);
  }
  RecordProperty("runs", static_cast<int>(iterations));
  EXPECT_GT(iterations, 0u);
}

// A converter that aborts or faults on an input takes the process down: the input is printed first.
TEST(Fuzz, TheInputThatBringsTheProcessDownIsPrinted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string input(
      "\x00\xff"
      "A",
      3);
  const auto die_on = [&](int signal) {
    test::InputInFlight in_flight;
    in_flight.set(7, input);
    if (signal == SIGABRT) std::abort();
    std::raise(signal);
  };
  for (const int signal : {SIGABRT, SIGSEGV}) {
    SCOPED_TRACE(signal);
    EXPECT_DEATH(die_on(signal), ::testing::HasSubstr("fuzz input of iteration 7 (3 bytes), hexadecimal:\n00ff41\n"));
  }
}

}  // namespace
}  // namespace rag::anydoc
