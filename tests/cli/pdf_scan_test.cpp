#include "cli/pdf_scan.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace rag::cli {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> relative_files(const ImportScan& scan, const fs::path& base) {
  std::vector<std::string> out;
  for (const ScannedFile& file : scan.files) out.push_back(fs::relative(file.path, base).generic_string());
  return out;
}

// A library folder that holds every kind of entry the scan has a rule for.
class PdfScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("lib/b.pdf", "%PDF b");
    dir.write("lib/A.PDF", "%PDF a");
    dir.write("lib/notes.txt", "not a paper");
    dir.write("lib/pdf", "a name without the extension");
    dir.write("lib/.hidden.pdf", "%PDF hidden");
    dir.write("lib/.cache/c.pdf", "%PDF in a hidden folder");
    dir.write("lib/2019/deep/er/d.Pdf", "%PDF d");
    dir.write("outside/e.pdf", "%PDF e");
    fs::create_symlink(dir.path() / "lib/b.pdf", dir.path() / "lib/2019/link-to-b.pdf");
    fs::create_symlink(dir.path() / "outside/e.pdf", dir.path() / "lib/link-out.pdf");
    fs::create_symlink(dir.path() / "outside", dir.path() / "lib/folder-out");
    fs::create_symlink(dir.path() / "lib", dir.path() / "lib/2019/loop");
    fs::create_symlink(dir.path() / "nowhere.pdf", dir.path() / "lib/dangling.pdf");
  }

  test::TempDir dir;
};

TEST_F(PdfScanTest, FolderRules) {
  const ImportScan scan = scan_import_paths({dir.path() / "lib"});
  // Sorted by path; the link to b.pdf inside the folder and the loop find nothing new; links
  // that lead out, hidden entries and non-PDFs are left out.
  EXPECT_EQ(relative_files(scan, dir.path() / "lib"),
            (std::vector<std::string>{"2019/deep/er/d.Pdf", "A.PDF", "b.pdf"}));
  EXPECT_EQ(scan.ignored, 2u);  // notes.txt and "pdf"
  EXPECT_TRUE(scan.problems.empty());
  EXPECT_EQ(scan.files[2].size, 6u);
}

TEST_F(PdfScanTest, NamedPaths) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> files;
    std::vector<std::string> problem_codes;
  };
  const Case cases[] = {
      {{"lib/b.pdf"}, {"lib/b.pdf"}, {}},
      {{"lib/.hidden.pdf"}, {"lib/.hidden.pdf"}, {}},                  // named, so taken
      {{"outside/e.pdf", "lib/link-out.pdf"}, {"outside/e.pdf"}, {}},  // one file, two names
      {{"lib/b.pdf", "lib"}, {"lib/b.pdf", "lib/2019/deep/er/d.Pdf", "lib/A.PDF"}, {}},
      {{"lib/.cache"}, {"lib/.cache/c.pdf"}, {}},  // a named hidden folder is searched
      {{"missing.pdf", "lib/notes.txt", "lib/b.pdf"}, {"lib/b.pdf"}, {"file_not_found", "not_pdf"}},
  };
  for (const Case& c : cases) {
    std::vector<fs::path> args;
    for (const std::string& arg : c.args) args.push_back(dir.path() / arg);
    const ImportScan scan = scan_import_paths(args);
    EXPECT_EQ(relative_files(scan, dir.path()), c.files) << c.args[0];
    std::vector<std::string> codes;
    for (const PathProblem& problem : scan.problems) codes.push_back(problem.error_code);
    EXPECT_EQ(codes, c.problem_codes) << c.args[0];
  }
}

TEST(PdfExtension, AnyCaseOfDotPdf) {
  EXPECT_TRUE(has_pdf_extension("a.pdf"));
  EXPECT_TRUE(has_pdf_extension("dir.x/A.PdF"));
  EXPECT_FALSE(has_pdf_extension("a.pdf.txt"));
  EXPECT_FALSE(has_pdf_extension("pdf"));
  EXPECT_FALSE(has_pdf_extension(".pdf"));  // a hidden file named "pdf", no extension
}

}  // namespace
}  // namespace rag::cli
