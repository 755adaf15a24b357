/*
 * Checks how names of uploaded files are cleaned and turned into names for storage. Cleaning
 * repairs invalid UTF-8 and drops control characters; the stored name adds a prefix, drops
 * directories and is cut to a byte limit.
 */
#include "api/stored_name.hpp"

#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace rag::api {
namespace {

TEST(CleanFileName, MakesValidUtf8WithoutControlCharacters) {
  // The explicit length of 14 in the last row keeps the embedded NUL, at which a plain literal
  // would end.
  const std::pair<std::string, std::string> cases[] = {
      {"paper.pdf", "paper.pdf"},
      {"論文 v2.pdf", "論文 v2.pdf"},
      {"bad\xff\xfe.pdf", "bad\uFFFD\uFFFD.pdf"},
      {std::string("a\0b\r\n\tc\x7f\xc2\x85.pdf", 14), "abc.pdf"},  // NUL, CR, LF, TAB, DEL, U+0085
  };
  for (const auto& [raw, clean] : cases) EXPECT_EQ(clean_file_name(raw), clean) << raw;
}

TEST(StoredFileName, FitsTheFileSystemAndKeepsTheExtension) {
  struct Case {
    std::string name;
    std::string kept_start;  // the stored name after its twelve hexadecimal characters and "_"
    std::string kept_end;
  };
  // Each character takes three bytes, so the 120 of them make 360 bytes, well over the limit.
  std::string long_chinese;
  for (int i = 0; i < 120; ++i) long_chinese += "論";
  // In the last row the 13 bytes of the prefix and 242 of the name make 255, so nothing is cut.
  const Case cases[] = {
      {"../../dir\\Paper.PDF", "Paper.PDF", "Paper.PDF"},
      {std::string(300, 'a') + ".pdf", "aaaa", "a.pdf"},
      {long_chinese + ".pdf", "論論", "論.pdf"},                              // cut between code points
      {"a." + std::string(300, 'x'), "a.xxx", "xxx"},                         // no real extension: plain cut
      {std::string(242, 'b'), std::string(242, 'b'), std::string(242, 'b')},  // exactly the limit: kept
  };
  for (const auto& c : cases) {
    const std::string stored = stored_file_name(c.name);
    EXPECT_LE(stored.size(), kMaxFileNameBytes) << c.name;
    EXPECT_TRUE(utf8::is_valid(stored)) << c.name;
    EXPECT_EQ(stored[12], '_') << c.name;
    EXPECT_TRUE(stored.substr(13).starts_with(c.kept_start)) << stored;
    EXPECT_TRUE(stored.ends_with(c.kept_end)) << stored;
  }
  // One-byte characters fill the limit exactly, whereas a name of three-byte characters may end a
  // byte or two short.
  EXPECT_EQ(stored_file_name(std::string(300, 'a') + ".pdf").size(), kMaxFileNameBytes);
}

}  // namespace
}  // namespace rag::api
