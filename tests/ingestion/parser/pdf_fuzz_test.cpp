// Deterministic mutation fuzzing of the local PDF route (the page limit, then the parse with its
// limits), run with the tests: seeds include the hostile files (a page tree that holds itself,
// many pages, a page of many text operators and a small deflated one of more, a textless page of
// an image that declares 40000 x 40000 samples, a truncated upload), and every input ends in a
// result or a failure, never in a crash. RAG_FUZZ_ITERATIONS overrides the count; the input
// that brings the process down is printed in hexadecimal.
#include "ingestion/parser/page_limit.hpp"

#include "ingestion/parser/pdf_inspector_parser.hpp"
#include "support/byte_mutator.hpp"
#include "support/fuzz_budget.hpp"
#include "support/input_in_flight.hpp"
#include "support/paper_fixtures.hpp"
#include "support/pdf_writer.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace rag {
namespace {

std::vector<std::string> seed_documents() {
  const std::string paper = test::write_pdf(test::chinese_paper());
  return {paper,
          paper.substr(0, paper.size() / 2),
          test::write_pdf(test::scanned_page()),
          test::declared_image_pdf(40000, 40000),
          test::page_tree_cycle_pdf(),
          test::many_pages_pdf(120),
          test::text_operators_pdf(3000),
          test::text_operators_pdf(30000, true)};
}

constexpr std::size_t kIterations = 400;

TEST(PdfRouteFuzz, MutatedDocumentsEndInAResultOrAFailure) {
  ParserConfig limits;
  limits.max_pages = 100;
  limits.max_page_glyphs = 2000;
  const PdfInspectorParser parser(make_mupdf_engine(engine_options(limits)));
  test::ByteMutator mutator(seed_documents(), "<>[]()/\\%\n 0R", 20261218);
  test::TempDir dir;
  const std::string path = (dir.path() / "input.pdf").string();
  test::InputInFlight in_flight;
  const std::size_t iterations = test::fuzz_iterations(kIterations);
  std::size_t parsed = 0;
  for (std::size_t iteration = 0; iteration < iterations; ++iteration) {
    const std::string input = mutator.next();
    in_flight.set(iteration, input);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << input;
    try {
      check_page_limit(path, limits.max_pages, "parser.max_pages");
      parser.parse_with_probe(path);
      ++parsed;
    } catch (const std::exception&) {
      // A refusal or a damaged file: what matters is that the process lives on.
    }
  }
  RecordProperty("parsed", static_cast<int>(parsed));
  EXPECT_GT(iterations, 0u);
}

}  // namespace
}  // namespace rag
