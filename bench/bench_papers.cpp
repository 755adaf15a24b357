// Writes the generated papers that the whole-service benchmarks import into a folder:
// en-6.pdf and en-12.pdf (English, two columns), cn.pdf (Chinese, with a table) and
// probe.pdf (a two-page Chinese paper that shares no topic with the others).
//   bench_papers DIR
#include "support/paper_fixtures.hpp"

#include <filesystem>
#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: bench_papers DIR\n";
    return 2;
  }
  const std::filesystem::path dir(argv[1]);
  std::filesystem::create_directories(dir);
  const auto write = [&](const char* name, const std::vector<rag::test::PdfPage>& pages) {
    std::ofstream(dir / name, std::ios::binary) << rag::test::write_pdf(pages);
  };
  write("en-6.pdf", rag::test::english_two_column_paper(6));
  write("en-12.pdf", rag::test::english_two_column_paper(12));
  write("cn.pdf", rag::test::chinese_paper());
  write("probe.pdf", rag::test::chinese_irrigation_paper());
  return 0;
}
