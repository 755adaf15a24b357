/*
 * Checks how a text that is a single Markdown image gets its address rewritten to
 * images/<id>/<name>, and how the address is read back. Text with anything else around the image
 * is left alone.
 */
#include "ingestion/parser/image_placeholder.hpp"

#include <gtest/gtest.h>

namespace rag {
namespace {

struct RewriteCase {
  const char* input;
  const char* expected;
};

// The name is the last path segment: directories, a scheme and another id in front of it are
// dropped, while the alt text and a query such as ?raw=1 stay. A trailing slash and "." segments
// are skipped, but ".." counts as a name.
TEST(ImagePlaceholder, RewritesToCanonicalForm) {
  const RewriteCase cases[] = {
      {"![Fig 1](images/foo.png)", "![Fig 1](images/p1/foo.png)"},
      {"![](attachment://abc123)", "![](images/p1/abc123)"},
      {"![alt text](image)", "![alt text](images/p1/image)"},
      {"![x](../media/a.jpg)", "![x](images/p1/a.jpg)"},
      {"![x](figs/a.png?raw=1)", "![x](images/p1/a.png?raw=1)"},
      {"![x](images/p2/a.jpg)", "![x](images/p1/a.jpg)"},
      {"![x](a/..)", "![x](images/p1/..)"},
      {"  \n\n ![x]( dir/./b.png/ ) \n\n", "![x](images/p1/b.png)"},
      {"![two\nlines](a.png)", "![two\nlines](images/p1/a.png)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_image_placeholder(c.input, "p1"), c.expected) << c.input;
  }
}

// "/" and "." leave no name to use, and images/p1 is the target folder itself, so none of these
// are rewritten.
TEST(ImagePlaceholder, LeavesOtherTextsUnchanged) {
  const char* unchanged[] = {
      "",
      "![x](images/p1/a.jpg)",
      "![x](images/p1)",
      "![x]()",
      "![x](/)",
      "![x]( . )",
      "see ![x](a.png)",
      "Intro line\n![x](a.png)\nmore text",
      "plain text",
  };
  for (const char* text : unchanged) EXPECT_EQ(normalize_image_placeholder(text, "p1"), text) << text;
}

TEST(ImagePlaceholder, RewriteIsIdempotent) {
  const std::string once = normalize_image_placeholder("![a](x/y/z.png)", "p9");
  EXPECT_EQ(normalize_image_placeholder(once, "p9"), once);
}

// Only whitespace is trimmed; the scheme stays. An empty result means either an empty address or
// no image, and callers can't tell which.
TEST(ImagePlaceholder, ExtractsTrimmedAddress) {
  EXPECT_EQ(extract_image_url("\n  ![a]( images/p1/x.png )  \n"), "images/p1/x.png");
  EXPECT_EQ(extract_image_url("![a](attachment://h)"), "attachment://h");
  EXPECT_EQ(extract_image_url("![a]()"), "");
  EXPECT_EQ(extract_image_url("plain text"), "");
  EXPECT_EQ(extract_image_url(""), "");
}

}  // namespace
}  // namespace rag
