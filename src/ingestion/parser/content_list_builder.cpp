/*
 * Turns positioned items into content blocks: items are gathered by page, each page is cut into
 * columns, each column is grouped into lines, and runs of lines become typed blocks with scaled
 * boxes. Lines of the whole document are collected before noise is dropped, because a running
 * header shows itself only by repeating across pages. The body size of a page is measured on the
 * lines that survive, and heading and paragraph limits are derived from it. Lines hold pointers
 * into the caller's items, which must stay in place until the build ends.
 */
#include "ingestion/parser/content_list_builder.hpp"

#include "base/py_json.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "ingestion/parser/column_split.hpp"
#include "ingestion/parser/gline.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace rag {
namespace {

constexpr std::pair<double, double> kDefaultPageSize{612.0, 792.0};
constexpr std::size_t kMinHeaderPages = 3;
constexpr std::size_t kMaxSignatureChars = 60;
constexpr double kBoldHeadingRatio = 1.06;
const char* const kPageNumberSignature = "<page-no>";
// Thresholds are decimal ratios of sizes and heights, computed in binary floating point: a value
// meant to lie exactly on one may miss it by a rounding error, so it is met within this share.
constexpr double kRoundingTolerance = 1e-9;

// The slack is relative for thresholds above 1 and a fixed 1e-9 below that. With a body size of 10
// the heading limit 10 * 1.16 still admits a size of 11.6 whichever way the product rounds.
bool at_least(double value, double threshold) {
  return value >= threshold - kRoundingTolerance * std::max(1.0, std::abs(threshold));
}
bool at_most(double value, double threshold) {
  return value <= threshold + kRoundingTolerance * std::max(1.0, std::abs(threshold));
}

// Anchored at the start only, so "Table 2 shows" matches as well as "Table 2"; classify adds a
// length limit for that reason.
const Regex& caption_re() {
  static const Regex re(
      R"(^(?:[图表]\s*[0-9０-９]+(?:[.．][0-9]+)*|Fig(?:ure)?\.?\s*\d+|Table\s*\d+|Chart\s*\d+|Graph\s*\d+))",
      Regex::kIgnoreCase);
  return re;
}

// Must cover the whole line: "12" and "iv." match, while "Page 3" does not and has to repeat
// across pages to be dropped.
const Regex& page_no_re() {
  static const Regex re(R"(^[\s]*[0-9ivxlcIVXLC]+[\s.·—-]*$)");
  return re;
}

const Regex& digits_re() {
  static const Regex re(R"(\d+)");
  return re;
}

struct PageLines {
  int page = 0;
  double width = 0, height = 0;
  std::vector<GLine> lines;
};

// Intermediate block: PDF coordinates, before normalisation.
struct RawBlock {
  std::string type;
  std::string text;
  double x0 = 0, x1 = 0, ytop = 0, ybot = 0;
  int level = 0;
};

enum class LineKind { kBody, kHeading, kCaption, kTable };

// PDF y grows upwards, and one edge inside a band is enough. On a page 792 high, a line counts
// when its top is at 736.56 or higher, or its bottom at 55.44 or lower.
bool in_band(const GLine& line, double height) {
  return at_least(line.y1, height * (1 - EDGE_BAND)) || at_most(line.y0, height * EDGE_BAND);
}

// The signature under which a band line may repeat across pages; "" when it has none.
std::string band_signature(const GLine& line) {
  // Tested before digits are masked; otherwise "12" would become "#" and have to repeat on three
  // pages.
  if (page_no_re().match(line.text)) return kPageNumberSignature;
  // Masking lets counters repeat: "Page 3 of 12" and "Page 4 of 12" both become "Page # of #".
  std::string signature = digits_re().sub(utf8::trim(line.text), "#");
  return utf8::length(signature) > kMaxSignatureChars ? "" : signature;
}

// Works in two passes, since no line can be judged before the signatures of all pages are counted.
void drop_edge_noise(std::vector<PageLines>& pages) {
  std::map<std::string, std::set<int>> pages_of;
  std::vector<std::vector<std::string>> signatures(pages.size());
  for (std::size_t p = 0; p < pages.size(); ++p)
    for (const GLine& line : pages[p].lines) {
      std::string signature = in_band(line, pages[p].height) ? band_signature(line) : "";
      // A set of page numbers, so a text standing twice on one page, say in header and footer,
      // counts once.
      if (!signature.empty()) pages_of[signature].insert(pages[p].page);
      // Pushed even when empty, so that signatures[p][i] stays matched to line i in the second
      // pass.
      signatures[p].push_back(std::move(signature));
    }
  for (std::size_t p = 0; p < pages.size(); ++p) {
    std::vector<GLine> kept;
    for (std::size_t i = 0; i < pages[p].lines.size(); ++i) {
      const std::string& signature = signatures[p][i];
      bool noise =
          !signature.empty() && (signature == kPageNumberSignature || pages_of[signature].size() >= kMinHeaderPages);
      if (!noise) kept.push_back(std::move(pages[p].lines[i]));
    }
    pages[p].lines = std::move(kept);
  }
}

// Flags runs of neighbouring lines that have enough items and share column centres. On a page 612
// wide, centres may differ by 7.344 points.
std::vector<bool> table_lines(const std::vector<GLine>& lines, double page_width) {
  std::vector<bool> flagged(lines.size(), false);
  auto candidate = [&](std::size_t i) { return lines[i].items.size() >= TABLE_MIN_ITEMS; };
  const double tolerance = TABLE_X_TOL * page_width;
  std::size_t i = 0;
  while (i < lines.size()) {
    std::size_t end = i + 1;
    // Each line is compared with the one just before it, not with the first of the run, so columns
    // may drift gradually down a table.
    if (candidate(i))
      while (end < lines.size() && candidate(end) &&
             aligned_columns(lines[end - 1], lines[end], tolerance) >= TABLE_MIN_ALIGNED)
        ++end;
    // A single candidate gives end - i == 1 and stays unflagged, so one line of scattered items is
    // treated as ordinary text.
    if (end - i >= 2) std::fill(flagged.begin() + static_cast<long>(i), flagged.begin() + static_cast<long>(end), true);
    i = end;
  }
  return flagged;
}

// Captions are tested first, so that a large or bold "Figure 3" does not become a title. With a
// body size of 10, a short line is a heading from 11.6, or from 10.6 when bold.
LineKind classify(const GLine& line, double body) {
  std::size_t length = utf8::length(line.text);
  if (caption_re().match(utf8::trim(line.text)) && length <= CAPTION_MAX_CHARS) return LineKind::kCaption;
  if (at_least(line.size, body * BODY_SIZE_RATIO) && length <= HEADING_MAX_CHARS) return LineKind::kHeading;
  if (line.bold && at_least(line.size, body * kBoldHeadingRatio) && length <= HEADING_MAX_CHARS)
    return LineKind::kHeading;
  return LineKind::kBody;
}

// Needs at least one line, as the box starts from the first and grows to enclose the rest.
// Coordinates stay in PDF space, so ytop is the largest y.
RawBlock block_over(const std::string& type, const std::vector<const GLine*>& lines, std::string text) {
  RawBlock block{type, std::move(text), lines.front()->x0, lines.front()->x1, lines.front()->y1, lines.front()->y0, 0};
  for (const GLine* line : lines) {
    block.x0 = std::min(block.x0, line->x0);
    block.x1 = std::max(block.x1, line->x1);
    block.ytop = std::max(block.ytop, line->y1);
    block.ybot = std::min(block.ybot, line->y0);
  }
  return block;
}

std::string table_row(const GLine& line) {
  std::vector<const TextItem*> members = line.items;
  // Members are in the order they joined the line, which follows height before x, so cells must be
  // sorted from left to right here.
  std::stable_sort(members.begin(), members.end(), [](const TextItem* a, const TextItem* b) { return a->x < b->x; });
  std::string row;
  bool first = true;
  for (const TextItem* item : members) {
    std::string cell = item->text ? utf8::trim(*item->text) : "";
    // Blank cells leave no separator, so a row with an empty middle cell reads "a | c" and has
    // fewer cells than its neighbours.
    if (cell.empty()) continue;
    if (!first) row += " | ";
    row += cell;
    first = false;
  }
  return row;
}

std::vector<RawBlock> assemble(const std::vector<GLine>& lines, double body, double page_width) {
  std::vector<bool> is_table = table_lines(lines, page_width);
  std::vector<RawBlock> blocks;
  std::vector<const GLine*> paragraph;
  // Does nothing when no paragraph is open, so every branch may call it before adding its own
  // block and keep blocks in reading order.
  auto close_paragraph = [&] {
    if (paragraph.empty()) return;
    std::string text;
    for (const GLine* line : paragraph) {
      if (line != paragraph.front()) text.push_back('\n');
      text.append(line->text);
    }
    blocks.push_back(block_over("text", paragraph, std::move(text)));
    paragraph.clear();
  };
  std::size_t i = 0;
  while (i < lines.size()) {
    const GLine& line = lines[i];
    // Checked before classify, so a bold or large header row stays in its table.
    if (is_table[i]) {
      close_paragraph();
      std::vector<const GLine*> rows;
      std::string text;
      // Only flags are seen here, so two aligned runs that touch come out as one table.
      for (; i < lines.size() && is_table[i]; ++i) {
        if (!rows.empty()) text.push_back('\n');
        text.append(table_row(lines[i]));
        rows.push_back(&lines[i]);
      }
      blocks.push_back(block_over("table", rows, std::move(text)));
      // The inner loop has already moved i past the table; the increment below would skip a line.
      continue;
    }
    switch (classify(line, body)) {
      case LineKind::kHeading: {
        close_paragraph();
        RawBlock title = block_over("title", {&line}, line.text);
        title.level = at_least(line.size, body * HEADING_H1_RATIO) ? 1 : 2;
        blocks.push_back(std::move(title));
        break;
      }
      case LineKind::kCaption:
        close_paragraph();
        blocks.push_back(block_over("caption", {&line}, line.text));
        break;
      default:
        if (!paragraph.empty()) {
          const GLine& last = *paragraph.back();
          // A line whose top is above the last one's bottom, as at the jump to the right column,
          // starts a new paragraph. So does a wide gap: at size 10 the limit is 17 points, so a
          // bottom at 700 and a next top at 690 stay together.
          if (line.y1 > last.y0 || last.y0 - line.y1 > PARA_GAP * std::max(line.size, body)) close_paragraph();
        }
        paragraph.push_back(&line);
    }
    ++i;
  }
  close_paragraph();
  return blocks;
}

// Subtracting from h moves the origin to the top. On a 612 x 792 page, x0 = 72 gives 117.65 and
// ytop = 720 gives 90.91.
ContentBlock normalise(const RawBlock& block, double w, double h, int page_idx) {
  auto scaled = [](double value, double extent) { return pyjson::round_half_even(value / extent * 1000, 2); };
  std::array<double, 4> bbox{scaled(block.x0, w), scaled(h - block.ytop, h), scaled(block.x1, w),
                             scaled(h - block.ybot, h)};
  // Keeps the box from having zero or negative extent after rounding, or when items have no width
  // or height.
  if (bbox[2] <= bbox[0]) bbox[2] = bbox[0] + 1.0;
  if (bbox[3] <= bbox[1]) bbox[3] = bbox[1] + 1.0;
  ContentBlock out;
  out.type = block.type;
  out.text = block.text;
  out.bbox = bbox;
  out.page_idx = page_idx;
  if (block.type == "title") out.text_level = block.level;
  return out;
}

// The page's size; a page of zero width or height has no size to measure against, like a
// page without a known size.
std::pair<double, double> page_size(const PageDims& page_dims, int page) {
  auto dims = page_dims.find(page);
  // normalise divides by both values, so neither may be zero.
  if (dims == page_dims.end() || dims->second.first == 0 || dims->second.second == 0) return kDefaultPageSize;
  return dims->second;
}

// Weights each line by its length, so running text outvotes titles: twenty lines of 50 characters
// weigh 1020, one title of 30 weighs 31. A page left without lines gets 10.0.
double body_size(const std::vector<GLine>& lines) {
  std::vector<SizeVote> votes;
  votes.reserve(lines.size());
  for (const GLine& line : lines) votes.push_back({line.size, utf8::length(line.text) + 1});
  return winning_size(votes);
}

}  // namespace

ContentList build_content_list(const std::vector<pdf_inspector::TextItem>& items, const PageDims& page_dims) {
  std::vector<int> page_order;
  std::map<int, std::vector<const TextItem*>> items_of;
  for (const TextItem& item : items) {
    auto [it, added] = items_of.try_emplace(item.page);
    if (added) page_order.push_back(item.page);
    it->second.push_back(&item);
  }
  std::vector<PageLines> pages;
  bool any_lines = false;
  for (int page : page_order) {
    auto [w, h] = page_size(page_dims, page);
    PageLines page_lines{page, w, h, {}};
    // Columns are grouped separately, so lines at the same height left and right of the cut do not
    // merge.
    for (const auto& column : split_columns(items_of[page], w))
      for (GLine& line : group_lines(column)) page_lines.lines.push_back(std::move(line));
    any_lines = any_lines || !page_lines.lines.empty();
    pages.push_back(std::move(page_lines));
  }
  if (any_lines) drop_edge_noise(pages);

  std::stable_sort(pages.begin(), pages.end(), [](const PageLines& a, const PageLines& b) { return a.page < b.page; });
  ContentList out;
  for (const PageLines& page : pages) {
    const double body = body_size(page.lines);
    // Page numbers start at 1, page_idx at 0.
    for (const RawBlock& block : assemble(page.lines, body, page.width))
      out.push_back(normalise(block, page.width, page.height, page.page - 1));
  }
  return out;
}

}  // namespace rag
