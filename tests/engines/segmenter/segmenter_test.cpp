/*
 * Cuts every text of a recorded corpus, one JSON object per line, and requires exactly the
 * recorded tokens.
 */
#include "engines/segmenter/segmenter.hpp"

#include "base/py_json.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace rag::segmenter {
namespace {

using Tokens = std::vector<std::string>;

TEST(Segmenter, MatchesGoldenCorpus) {
  std::ifstream in(std::string(RAG_TEST_FIXTURES) + "/segmenter/golden.jsonl");
  ASSERT_TRUE(in) << "golden corpus missing";
  const auto& segmenter = Segmenter::shared();
  std::string line;
  int cases = 0;
  int failures = 0;
  while (std::getline(in, line)) {
    const auto record = pyjson::loads(line).as_object();
    const std::string text(record.at("text").as_string());
    Tokens expected;
    for (const auto& token : record.at("tokens").as_array()) expected.emplace_back(token.as_string());
    const Tokens actual = segmenter.cut(text);
    ++cases;
    // The counter rises only on a mismatch, because && skips it otherwise. The first ten are
    // printed in full; later ones are just counted.
    if (actual != expected && ++failures <= 10) {
      std::string got;
      for (const auto& t : actual) got += "[" + t + "]";
      std::string want;
      for (const auto& t : expected) want += "[" + t + "]";
      ADD_FAILURE() << "line " << cases << "\n got: " << got << "\nwant: " << want;
    }
  }
  // Guards against a corpus that is empty or cut short, which would otherwise pass with no
  // failures.
  EXPECT_GT(cases, 300);
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace rag::segmenter
