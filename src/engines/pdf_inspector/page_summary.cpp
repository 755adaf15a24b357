/*
 * Reduces a page to text elements in reading order plus counts for classification. summarize_page
 * walks blocks and lines once, counting glyphs and emitting either the line's text or, at the
 * first line of a table, the whole rendered table. Image coverage is worked out afterwards from
 * the image boxes and the page size.
 */
#include "engines/pdf_inspector/page_summary.hpp"

#include "base/utf8.hpp"
#include "engines/pdf_inspector/glyph_runs.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace rag::pdf_inspector {
namespace {

// The size most of a line's glyphs are set in (by count, sizes rounded to a tenth of a point).
double dominant_size(const TextLine& line) {
  // Integer keys keep tiny differences in size from splitting the vote: 9.96 and 10.04 both land
  // on 100.
  std::map<long, std::size_t> votes;
  for (const Glyph& g : line.glyphs)
    if (!is_blank(g.c)) ++votes[std::lround(g.size * 10)];
  long best = 0;
  std::size_t best_votes = 0;
  // Sizes come in ascending order and only a higher count wins, so a tie goes to the smaller size;
  // a line of blanks gives 0.
  for (auto [size, count] : votes)
    if (count > best_votes) best = size, best_votes = count;
  return static_cast<double>(best) / 10.0;
}

std::string line_text(const TextLine& line) {
  std::string text;
  for (const Glyph& g : line.glyphs) utf8::append(text, is_blank(g.c) ? U' ' : g.c);
  return utf8::trim(text);
}

double clipped_area(const Box& box, const PageContent& page) {
  // A box wholly off the page gets a negative side here, which area() turns into 0.
  Box clipped{std::max(box.x0, 0.0), std::max(box.y0, 0.0), std::min(box.x1, page.width),
              std::min(box.y1, page.height)};
  return clipped.area();
}

}  // namespace

PageSummary summarize_page(const PageContent& page, const std::vector<FoundTable>& tables) {
  PageSummary summary;
  summary.stats.has_tables = !tables.empty();
  std::vector<bool> table_emitted(tables.size(), false);

  for (std::size_t b = 0; b < page.blocks.size(); ++b) {
    const TextBlock& block = page.blocks[b];
    for (std::size_t l = 0; l < block.lines.size(); ++l) {
      const TextLine& line = block.lines[l];
      // Counted before the table check, so glyphs inside tables reach the statistics too.
      for (const Glyph& g : line.glyphs) {
        if (is_unreadable(g.c))
          ++summary.stats.unreadable_chars;
        else if (!is_blank(g.c))
          ++summary.stats.readable_chars;
      }
      // A table takes the place of the first of its lines in reading order.
      auto table = std::find_if(tables.begin(), tables.end(), [&](const FoundTable& t) {
        return t.lines.count({b, l}) > 0;
      });
      if (table != tables.end()) {
        std::size_t index = static_cast<std::size_t>(table - tables.begin());
        if (!table_emitted[index]) {
          summary.elements.push_back({PageElement::Kind::kTable, render_pipe_table(*table), 0, b});
          table_emitted[index] = true;
        }
        continue;
      }
      std::string text = line_text(line);
      if (!text.empty())
        summary.elements.push_back({PageElement::Kind::kLine, std::move(text), dominant_size(line), b});
    }
  }

  const double page_area = page.width * page.height;
  // A page without area keeps both shares at 0 instead of dividing by zero.
  if (page_area > 0) {
    double covered = 0;
    for (const Box& image : page.images) {
      double share = clipped_area(image, page) / page_area;
      covered += share;
      summary.stats.largest_image_share = std::max(summary.stats.largest_image_share, share);
    }
    // Overlapping images are summed in full, so the total can pass 1: two at 0.7 give 1.4, stored
    // as 1, with 0.7 as the largest share.
    summary.stats.image_coverage = std::min(covered, 1.0);
  }
  return summary;
}

}  // namespace rag::pdf_inspector
