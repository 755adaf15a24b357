/*
 * Classifies a page line by line and groups neighbouring lines into elements. split_elements tests
 * each line in a fixed order (open formula, blank, heading, image, formula opening, table row,
 * paragraph) and feeds an ElementCollector, whose buffers hold the block still being read. A line
 * of another kind flushes the open block before its own text is added, which keeps the elements in
 * page order. After the last line the buffers are flushed, and only then are the elements taken.
 */
#include "ingestion/chunker/page_elements.hpp"

#include "base/regex.hpp"
#include "base/split.hpp"
#include "base/utf8.hpp"

namespace rag {
namespace {

// Heading lines. Lines are trimmed before the test, so "(.+)" ends without white space just as
// a lazy title followed by optional white space would, without the lazy search's backtracking.
const Regex& heading_re() {
  static const Regex re(R"(^(#{1,6})\s+(.+)$)");
  return re;
}
// A row needs a pipe at both ends, so "a | b" is paragraph text while "| a | b |" is a row.
const Regex& table_row_re() {
  static const Regex re(R"(^\s*\|.*\|\s*$)");
  return re;
}
const Regex& image_re() {
  static const Regex re(R"(^\s*!\[[^\]]*\]\([^)]*\)\s*$)");
  return re;
}
const Regex& formula_open_re() {
  static const Regex re(R"(^\s*\$\$)");
  return re;
}

// Marks do not overlap, since the search resumes two characters on: "$$$" counts one, "$$$$" two.
std::size_t count_formula_marks(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = text.find("$$"); at != std::string_view::npos; at = text.find("$$", at + 2)) ++count;
  return count;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// The buffers of the open paragraph, table and formula block of one page.
class ElementCollector {
 public:
  void add_para_line(std::string line) { para_.push_back(std::move(line)); }
  void add_table_line(std::string line) { table_.push_back(std::move(line)); }
  void open_formula(std::string line) {
    formula_.push_back(std::move(line));
    in_formula_ = true;
  }
  void add_formula_line(std::string line) { formula_.push_back(std::move(line)); }
  bool in_formula() const { return in_formula_; }
  bool table_open() const { return !table_.empty(); }
  void add(ElementKind kind, std::string text, int level = 0) { out_.push_back({kind, std::move(text), level}); }

  void flush_para() {
    if (para_.empty()) return;
    std::string text = utf8::trim(join_lines(para_));
    para_.clear();
    if (!text.empty()) add(ElementKind::kPara, std::move(text));
  }
  void flush_table() {
    if (table_.empty()) return;
    add(ElementKind::kTable, join_lines(table_));
    table_.clear();
  }
  void flush_formula() {
    if (!in_formula_) return;
    add(ElementKind::kFormula, join_lines(formula_));
    formula_.clear();
    in_formula_ = false;
  }
  std::vector<PageElement> take() { return std::move(out_); }

 private:
  std::vector<std::string> para_;
  std::vector<std::string> table_;
  std::vector<std::string> formula_;
  bool in_formula_ = false;
  std::vector<PageElement> out_;
};

}  // namespace

std::vector<PageElement> split_elements(std::string_view page_markdown) {
  ElementCollector c;
  for (const std::string_view line : split_at(page_markdown, "\n")) {
    // Inside a formula no other test applies, so blank lines and lines such as "# x" stay part of
    // it, untrimmed, until a line holding "$$" closes it.
    if (c.in_formula()) {
      c.add_formula_line(std::string(line));
      if (line.find("$$") != std::string_view::npos) c.flush_formula();
      continue;
    }
    std::string t = utf8::trim(line);
    if (t.empty()) {
      c.flush_table();
      c.flush_para();
    } else if (const auto heading = heading_re().match(t)) {
      c.flush_para();
      c.flush_table();
      c.add(ElementKind::kHeading, utf8::trim(heading->group(2)), static_cast<int>(heading->group(1).size()));
    } else if (image_re().match(t)) {
      c.flush_para();
      c.flush_table();
      c.add(ElementKind::kImage, std::move(t));
    } else if (formula_open_re().match(t)) {
      c.flush_para();
      c.flush_table();
      // "$$ x $$" has two marks and is complete on its line; a single mark leaves the block open
      // for the lines that follow.
      if (count_formula_marks(t) >= 2) {
        c.add(ElementKind::kFormula, std::move(t));
      } else {
        c.open_formula(std::string(line));
      }
    } else if (table_row_re().match(line)) {
      c.flush_para();
      c.add_table_line(std::string(line));
    } else {
      if (c.table_open()) c.flush_table();
      c.add_para_line(std::move(t));
    }
  }
  // At most one of the three buffers holds lines here, because starting one block flushes the
  // others, so the order of these flushes does not affect the result.
  c.flush_para();
  c.flush_table();
  c.flush_formula();
  return c.take();
}

}  // namespace rag
