/*
 * Cleans Markdown in nine independent passes, each taking the whole text by reference, rewriting
 * it and returning a count for the caller. The line-based passes split the text into views, choose
 * or rebuild lines, and assign a freshly joined string at the end. Those views point into the text
 * itself, so it must stay untouched until the join has built its result. The character-based
 * passes walk the bytes one code point at a time instead.
 */
#include "ingestion/cleaner/cleaning_passes.hpp"

#include "base/regex.hpp"
#include "base/split.hpp"
#include "base/utf8.hpp"
#include "ingestion/cleaner/code_point_scan.hpp"

#include <string_view>
#include <unordered_set>
#include <vector>

namespace rag::cleaning {
namespace {

// Lines split at line feeds only; a carriage return stays at the end of its line.
std::vector<std::string_view> split_lines(std::string_view text) { return split_at(text, "\n"); }

// Puts line feeds between lines only, never after the last, so lines that were split and kept
// unchanged come back byte for byte. Accepts views as well as owned strings.
template <typename Lines>
std::string join_lines(const Lines& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

bool is_blank(std::string_view line) { return utf8::trim(line).empty(); }

// Group 1 is the hashes and group 2 the title. White space after the hashes is required, so
// "#Title" and a line with seven hashes are ordinary text.
const Regex& heading_re() {
  static const Regex re(R"(^(#{1,6})\s+(.+)$)");
  return re;
}
// Accepts 日 in place of 目 and 求 in place of 录, with optional white space between, so "日 求" opens a
// contents block just as "目录" does.
const Regex& toc_heading_re() {
  static const Regex re(R"(^[日目]\s*[求录]\s*$)");
  return re;
}
const Regex& toc_chapter_re() {
  static const Regex re(R"(^第[一二三四五六七八九十百千\d]+[篇章节部])");
  return re;
}
// Takes Chinese numerals only: "三、" matches, "3." does not.
const Regex& numbered_list_re() {
  static const Regex re(R"(^[一二三四五六七八九十]+[、.])");
  return re;
}
// "^\|[\s\-:]+(\|[\s\-:]+)+" tested at the start of a line: one repetition decides it, and
// the repeated group would cost the engine stack per repetition on a long rule.
const Regex& separator_row_re() {
  static const Regex re(R"(^\|[\s\-:]+\|[\s\-:]+)");
  return re;
}

bool is_ideograph(char32_t cp) { return cp >= 0x4E00 && cp <= 0x9FFF; }

// "([一-鿿])(?:\s+([一-鿿]))+" replaced by itself without its white space.
std::string remove_ideograph_spacing(std::string_view text, std::size_t& matches) {
  // A chain of spaced ideographs counts once: "中 国 人" is one match, while "中 国人 民" is two, because
  // the missing space between 国 and 人 ends the first chain.
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t width = 0;
    const char32_t cp = code_point_at(text, i, width);
    out.append(text.substr(i, width));
    i += width;
    if (!is_ideograph(cp)) continue;
    bool joined = false;
    while (i < text.size()) {
      std::size_t j = i;
      std::size_t w = 0;
      while (j < text.size() && utf8::is_space(code_point_at(text, j, w))) j += w;
      // Leaving here keeps i in front of the white space, so the outer loop copies it unchanged
      // when no ideograph follows.
      if (j == i || j >= text.size() || !is_ideograph(code_point_at(text, j, w))) break;
      out.append(text.substr(j, w));
      i = j + w;
      joined = true;
    }
    if (joined) ++matches;
  }
  return out;
}

// The trimmed cells of a table line: outer bars and trailing white space removed, split at bars.
std::vector<std::string> cells_of(std::string_view trimmed) {
  // For "| a | b |" the inner text is " a | b" and the cells are "a" and "b". A line made of bars
  // alone has no cells.
  const std::size_t first = trimmed.find_first_not_of('|');
  if (first == std::string_view::npos) return {};
  const std::size_t last = trimmed.find_last_not_of('|');
  const std::string inner = utf8::trim_right(trimmed.substr(first, last - first + 1));
  std::vector<std::string> cells;
  std::size_t start = 0;
  // The comparison includes the end so that a last empty cell is taken: "|a| |" trims to "a|" and
  // yields "a" and "".
  while (start <= inner.size()) {
    std::size_t cut = inner.find('|', start);
    if (cut == std::string::npos) cut = inner.size();
    cells.push_back(utf8::trim(std::string_view(inner).substr(start, cut - start)));
    start = cut + 1;
  }
  return cells;
}

// Cuts text into consecutive pieces of `size` code points (the last may be shorter), in one walk.
void append_pieces(std::string_view text, std::size_t size, std::vector<std::string>& out) {
  std::size_t start = 0;
  std::size_t in_piece = 0;
  for (std::size_t i = 0, width = 0; i < text.size(); i += width) {
    code_point_at(text, i, width);
    if (++in_piece == size) {
      out.emplace_back(text.substr(start, i + width - start));
      start = i + width;
      in_piece = 0;
    }
  }
  // With a size of 80, 170 code points give pieces of 80, 80 and 10. An exact multiple leaves
  // start at the end, so no empty piece is added.
  if (start < text.size()) out.emplace_back(text.substr(start));
}

}  // namespace

// Rules see the trimmed line, but the line is kept untrimmed. The index passed to a rule is the
// position in the incoming text, so lines already dropped still count towards it. Blank lines are
// kept without asking any rule.
std::size_t filter_lines(std::string& text, const Cleaner& cleaner) {
  const std::vector<std::string_view> lines = split_lines(text);
  std::vector<std::string_view> kept;
  kept.reserve(lines.size());
  std::size_t removed = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string trimmed = utf8::trim(lines[i]);
    bool drop = false;
    if (!trimmed.empty()) {
      for (const LineRule& rule : cleaner.line_rules()) {
        if (rule.removes(trimmed, i)) {
          drop = true;
          break;
        }
      }
    }
    if (drop) {
      ++removed;
    } else {
      kept.push_back(lines[i]);
    }
  }
  if (removed) text = join_lines(kept);
  return removed;
}

// Each rule works on the output of the one before it, so the order of the list is part of the
// result.
std::size_t substitute(std::string& text, const Cleaner& cleaner) {
  std::size_t count = 0;
  for (const auto& rule : cleaner.regex_rules()) count += rule->apply(text);
  return count;
}

// Twelve tokens with 3 distinct values give 0.25 and the line goes; with 4 distinct values the
// ratio is 0.33 and it stays. Empty tokens are discarded first, so doubled separators do not help
// a line reach the minimum.
std::size_t drop_repeated_token_lines(std::string& text) {
  constexpr std::size_t kMinTokens = 12;
  constexpr double kMaxUniqueRatio = 0.3;
  static const Regex separator_re("[·•・]");
  const std::vector<std::string_view> lines = split_lines(text);
  std::vector<std::string_view> kept;
  kept.reserve(lines.size());
  std::size_t removed = 0;
  for (const std::string_view line : lines) {
    std::vector<std::string> tokens;
    std::size_t last = 0;
    const auto add_token = [&](std::string_view piece) {
      std::string token = utf8::trim(piece);
      if (!token.empty()) tokens.push_back(std::move(token));
    };
    separator_re.for_each(line, [&](const Regex::Match& m) {
      add_token(line.substr(last, m.start() - last));
      last = m.end();
    });
    // The text after the last separator is a token too; a line without separators is a single
    // token and stays.
    add_token(line.substr(last));
    if (tokens.size() >= kMinTokens) {
      const std::unordered_set<std::string> distinct(tokens.begin(), tokens.end());
      if (static_cast<double>(distinct.size()) / static_cast<double>(tokens.size()) < kMaxUniqueRatio) {
        ++removed;
        continue;
      }
    }
    kept.push_back(line);
  }
  if (removed) text = join_lines(kept);
  return removed;
}

// A block is the contents heading plus the chapter and numbered lines after it. A heading with 9
// entries makes 10 lines and is removed, with 8 it is kept. A line such as "# 第一章" starts with a
// hash, so it ends the block and survives.
std::size_t drop_table_of_contents(std::string& text) {
  constexpr std::size_t kMinBlockLines = 10;
  const std::vector<std::string_view> lines = split_lines(text);
  const auto is_chapter = [&](std::size_t i) { return toc_chapter_re().search(utf8::trim(lines[i])).has_value(); };
  std::vector<std::string_view> kept;
  kept.reserve(lines.size());
  std::size_t removed = 0;
  std::size_t i = 0;
  while (i < lines.size()) {
    if (!toc_heading_re().search(utf8::trim(lines[i]))) {
      kept.push_back(lines[i++]);
      continue;
    }
    std::size_t end = i + 1;
    while (end < lines.size()) {
      const std::string t = utf8::trim(lines[end]);
      if (toc_chapter_re().search(t) || numbered_list_re().search(t)) {
        ++end;
        continue;
      }
      if (!t.empty()) break;
      // Blank lines belong to the block only when a chapter line follows them; a numbered item
      // after a gap does not continue it. Blank lines crossed this way count towards the minimum
      // length.
      std::size_t next = end;
      while (next < lines.size() && is_blank(lines[next])) ++next;
      if (next >= lines.size() || !is_chapter(next)) break;
      end = next;
    }
    if (end - i >= kMinBlockLines) {
      removed += end - i;
    } else {
      kept.insert(kept.end(), lines.begin() + static_cast<std::ptrdiff_t>(i),
                  lines.begin() + static_cast<std::ptrdiff_t>(end));
    }
    // Scanning resumes at the line that ended the block, which may itself be a contents heading.
    i = end;
  }
  if (removed) text = join_lines(kept);
  return removed;
}

// Works on runs of lines that open with a bar, together with the blank lines among them. The
// decision is made afresh at each table line from the rows still ahead, so a table can keep its
// head and lose its tail: rows of 120, 20 and 20 characters average 53 from the first, which is
// kept, and 20 from the second, which is merged with the third.
std::size_t merge_table_residue(std::string& text) {
  constexpr double kMinAverageRow = 50;
  constexpr std::size_t kPieceChars = 80;
  const std::vector<std::string_view> lines = split_lines(text);
  const std::size_t n = lines.size();
  std::vector<std::string> trimmed(n);
  for (std::size_t i = 0; i < n; ++i) trimmed[i] = utf8::trim(lines[i]);
  const auto opens = [&](std::size_t i) { return !trimmed[i].empty() && trimmed[i].front() == '|'; };

  // Every start inside one run of table and blank lines shares the run's end; suffix sums over
  // the run give each start's data-row figures at once, so kept tables are judged in linear time.
  std::size_t run_end = 0;
  std::vector<std::size_t> data_rows;    // data lines from index to run end
  std::vector<std::size_t> data_length;  // their total row length
  std::size_t run_start = 0;
  const auto load_run = [&](std::size_t start) {
    run_start = start;
    run_end = start + 1;
    while (run_end < n && (opens(run_end) || trimmed[run_end].empty())) ++run_end;
    // The extra last element stays zero and is what the backward sums start from.
    data_rows.assign(run_end - start + 1, 0);
    data_length.assign(run_end - start + 1, 0);
    for (std::size_t k = run_end; k-- > start;) {
      std::size_t rows = 0;
      std::size_t length = 0;
      // Blank lines and separator rows add neither a row nor length, so they cannot pull the
      // average down.
      if (!trimmed[k].empty() && !separator_row_re().search(trimmed[k])) {
        rows = 1;
        for (const std::string& cell : cells_of(trimmed[k])) length += utf8::length(cell);
      }
      data_rows[k - start] = data_rows[k - start + 1] + rows;
      data_length[k - start] = data_length[k - start + 1] + length;
    }
  };

  std::vector<std::string> out;
  out.reserve(n);
  long long count = 0;
  bool merged_any = false;
  std::size_t i = 0;
  while (i < n) {
    if (!opens(i)) {
      out.emplace_back(lines[i++]);
      continue;
    }
    // A start inside the loaded run reuses its sums. The initial run_end of 0 makes the first
    // table line load one.
    if (i >= run_end) load_run(i);
    const std::size_t rows = data_rows[i - run_start];
    const double average =
        static_cast<double>(data_length[i - run_start]) / static_cast<double>(std::max<std::size_t>(rows, 1));
    // At least two data rows are needed, so a single line that opens with a bar is kept however
    // short it is.
    if (!(average < kMinAverageRow && rows >= 2)) {
      out.emplace_back(lines[i++]);
      continue;
    }
    std::size_t table_lines = 0;
    std::size_t fragments = 0;
    std::string merged;
    // Cells are joined with nothing between them, and blank lines up to the end of the run
    // disappear with the table.
    for (std::size_t k = i; k < run_end; ++k) {
      if (trimmed[k].empty()) continue;
      ++table_lines;
      for (const std::string& cell : cells_of(trimmed[k])) {
        if (cell.empty()) continue;
        merged += cell;
        ++fragments;
      }
    }
    append_pieces(merged, kPieceChars, out);
    count +=
        static_cast<long long>(table_lines) - (fragments ? static_cast<long long>(fragments / kPieceChars + 1) : 0);
    merged_any = true;
    i = run_end;
  }
  // The flag decides the rewrite because the count cannot: two rows holding 160 short cells add 2
  // - 3 = -1, which is returned as 0 although the text changed.
  if (merged_any) text = join_lines(out);
  return count > 0 ? static_cast<std::size_t>(count) : 0;
}

std::size_t join_ideograph_spacing(std::string& text) {
  std::size_t matches = 0;
  std::string joined = remove_ideograph_spacing(text, matches);
  if (matches) text = std::move(joined);
  return matches;
}

// Every heading is rebuilt, but only a changed title counts: "#   中文" becomes "# 中文" with a count
// of 0, while "# 中 文" counts 1.
std::size_t fix_heading_spacing(std::string& text) {
  const std::vector<std::string_view> lines = split_lines(text);
  std::vector<std::string> out;
  out.reserve(lines.size());
  std::size_t changed = 0;
  for (const std::string_view line : lines) {
    const auto m = heading_re().match(line);
    if (!m) {
      out.emplace_back(line);
      continue;
    }
    std::size_t matches = 0;
    const std::string title = remove_ideograph_spacing(m->group(2), matches);
    if (title != m->group(2)) ++changed;
    out.push_back(std::string(m->group(1)) + " " + title);
  }
  text = join_lines(out);
  return changed;
}

// Five line feeds become 2, so 3 are removed and the result is 1. A run of three loses one and
// reports 0 although the text changed. Any other character between line feeds, even a space, ends
// the run.
std::size_t compress_empty_lines(std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\n') {
      out += text[i++];
      continue;
    }
    std::size_t run = 0;
    while (i < text.size() && text[i] == '\n') {
      ++run;
      ++i;
    }
    out.append(run >= 3 ? 2 : run, '\n');
  }
  const std::size_t removed = text.size() - out.size();
  text = std::move(out);
  return removed / 2;
}

// The first heading keeps its level whatever it is, and moving back up is not limited.
std::size_t normalize_heading_levels(std::string& text) {
  const std::vector<std::string_view> lines = split_lines(text);
  std::vector<std::string> out;
  out.reserve(lines.size());
  std::size_t lowered = 0;
  std::size_t previous = 0;
  for (const std::string_view line : lines) {
    const auto m = heading_re().match(line);
    if (!m) {
      out.emplace_back(line);
      continue;
    }
    std::size_t level = m->group(1).size();
    if (previous > 0 && level > previous + 1) {
      level = previous + 1;
      ++lowered;
    }
    // The comparison uses the level written out, not the one read: levels 1, 4, 4 become 1, 2, 3
    // and count 2.
    previous = level;
    out.push_back(std::string(level, '#') + " " + utf8::trim(m->group(2)));
  }
  text = join_lines(out);
  return lowered;
}

}  // namespace rag::cleaning
