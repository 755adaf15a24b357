/*
 * Checks how the shared segmenter cuts unusual text, and how its data file is located, loaded and
 * refused.
 */
#include "engines/segmenter/segmenter.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace rag::segmenter {
namespace {

using Tokens = std::vector<std::string>;

TEST(Segmenter, EdgeCases) {
  const struct {
    std::string text;
    Tokens expected;
  } cases[] = {
      {"", {}},
      {"\r\n", {"\r\n"}},
      {"\r\r\n\n\r", {"\r", "\r\n", "\n", "\r"}},
      {"a\xff"
       "中文",
       {"a", "\xef\xbf\xbd", "中文"}},  // invalid byte read as U+FFFD
      {"😀😀", {"😀", "😀"}},
      {"  ", {" ", " "}},
      {"x", {"x"}},
  };
  // Carriage return and line feed pair up only when adjacent: \r\r\n\n\r gives \r, \r\n, \n, \r.
  // Repeated spaces and emoji stay separate tokens.
  for (const auto& c : cases) EXPECT_EQ(Segmenter::shared().cut(c.text), c.expected) << c.text;
}

TEST(SegmenterData, LocatesAndRejectsFiles) {
  test::TempDir dir;
  {
    // The override is returned as given, although no such file exists; only loading checks the
    // file.
    test::ScopedEnv env("RAG_SEGMENTER_DATA", (dir.path() / "elsewhere.bin").c_str());
    EXPECT_EQ(SegmenterData::default_path(), dir.path() / "elsewhere.bin");
  }
  {
    test::ScopedEnv env("RAG_SEGMENTER_DATA", nullptr);
    EXPECT_EQ(SegmenterData::default_path().filename(), "segmenter_data.bin");
    EXPECT_TRUE(std::filesystem::exists(SegmenterData::default_path())) << "the build puts it beside the binaries";
  }
  const std::string real = test::read_file(std::string(RAG_BIN_DIR) + "/segmenter_data.bin");
  // One file is foreign from its first byte, the other is a real one cut in half, so a correct
  // beginning alone must not be accepted.
  for (const auto& bad : {std::string("not a data file at all, really"), real.substr(0, real.size() / 2)}) {
    const auto path = dir.write("bad.bin", bad);
    EXPECT_THROW(SegmenterData::load(path), SegmenterDataError);
  }
  EXPECT_THROW(SegmenterData::load(dir.path() / "missing.bin"), SegmenterDataError);
}

}  // namespace
}  // namespace rag::segmenter
